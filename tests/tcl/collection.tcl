# The collection of real TIFF files (gathered by scripts/fetch-collection.sh)
# and what the "tiff" format makes of each page against the system's
# libtiff: shared by tests/tcl/collection.test and
# scripts/collection-report.tcl. The caller sets ::pixl::collection::helper
# to the tiffpages program and loads Tk and pixl::tiff.

source [file join [file dirname [info script]] readfixtures.tcl]

namespace eval ::pixl::collection {
    variable helper ""
}

# The collection's files in the manifest's order: a list of
# {path package version origin}.
proc ::pixl::collection::files {dir} {
    set fd [open [file join $dir MANIFEST] r]
    set lines [split [string trimright [read $fd] \n] \n]
    close $fd
    set out {}
    foreach line $lines {
        lassign [split $line \t] name package version origin
        lappend out [list [file join $dir files $name] $package $version $origin]
    }
    return $out
}

# The system library's reading of a page: {pages ok width height rgb} or
# {pages fail message}; pages is 0 when the library cannot open the file.
proc ::pixl::collection::reference {file index} {
    variable helper
    set fd [open [list | {*}[::pixl::peer $helper $file $index ppm] 2>@1] rb]
    set out [read $fd]
    set failed [catch {close $fd}]
    # Only the first bytes are looked at as text (see ::pixl::ppmPixels).
    set head [string range $out 0 63]
    set nl [string first \n $head]
    set first [string range $head 0 [expr {$nl - 1}]]
    if {$nl < 0 || ![string is integer -strict $first]} {
        return [list 0 fail [string trim $out]]
    }
    set rest [string range $out [expr {$nl + 1}] end]
    if {$failed} {return [list $first fail [string trim $rest]]}
    regexp {^P6\n(\d+) (\d+)\n} [string range $rest 0 63] - width height
    return [list $first ok $width $height [::pixl::ppmPixels $rest]]
}

# The format's reading of a page, from the file or from its bytes as a data
# value: {ok width height rgb} or {fail message}.
proc ::pixl::collection::ours {file index how} {
    lassign [::pixl::readPage $how $file $index] code img
    if {$code} {return [list fail $img]}
    set result [list ok [image width $img] [image height $img] [::pixl::photoRgb $img]]
    image delete $img
    return $result
}

# Compares one reading of ours with the reference's: {identical}, {worse
# reason}, {bothfail message} (a failure with a message where the library
# fails too), {better} (we read what the library cannot), or {silent} (we
# fail without a message).
proc ::pixl::collection::verdict {ref got} {
    set refOk [expr {[lindex $ref 1] eq "ok"}]
    if {[lindex $got 0] eq "fail"} {
        set message [lindex $got 1]
        if {$message eq ""} {return silent}
        if {$refOk} {return [list worse "error where the library reads: $message"]}
        return [list bothfail $message]
    }
    if {!$refOk} {return better}
    lassign $ref - - width height want
    lassign $got - w h rgb
    if {$w != $width || $h != $height} {
        return [list worse "size ${w}x$h, the library's ${width}x$height"]
    }
    if {$rgb ne $want} {
        return [list worse "pixels differ: [::pixl::compareRgb $rgb $want $width]"]
    }
    return identical
}

# Every page of a file: a list of {index how verdict}, each page from the
# file and from data. A file the library cannot open is one page. At most
# limit pages are read.
proc ::pixl::collection::pages {file {limit 64}} {
    set out {}
    set ref [reference $file 0]
    set pages [expr {max(1, min([lindex $ref 0], $limit))}]
    for {set index 0} {$index < $pages} {incr index} {
        if {$index > 0} {set ref [reference $file $index]}
        foreach how {file data} {
            lappend out [list $index $how [verdict $ref [ours $file $index $how]]]
        }
    }
    return $out
}
