# The documents users read, for the suites that check them: where the
# manual page and the README are, and their text as a reader sees it.
namespace eval ::pixl {
    variable manPage [file join $::env(PIXL_SOURCE_DIR) doc tiff.n]
    variable readme [file join $::env(PIXL_SOURCE_DIR) README.md]
}

proc ::pixl::slurp {file} {
    set fd [open $file r]
    set text [read $fd]
    close $fd
    return $text
}

# Troff text as it reads: font changes dropped, escapes resolved.
proc ::pixl::untroff {text} {
    regsub -all {\\f[BIRP]} $text {} text
    return [string map [list {\-} - {\e} \\ {\(ha} ^ {\(bu} * {\\} \\] $text]
}
