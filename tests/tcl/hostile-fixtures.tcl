# Fixtures of the hostile-input suites: directories for tiffBytes in which
# any field can be made wrong on purpose.
namespace eval ::hostile {}
source [file join [file dirname [info script]] readfixtures.tcl]

# A directory for tiffBytes from a dict of tag to {type values}, the form in
# which the suites replace single fields.
proc ::hostile::directory {tags args} {
    set entries {}
    dict for {tag field} $tags {lappend entries [list $tag {*}$field]}
    return [dict create entries $entries {*}$args]
}

# An uncompressed 8-bit RGB image of w x h pixels in one strip, as a
# directory for tiffBytes; extra is a dict of tags that replace or add to
# its own.
proc ::hostile::rgb {w h {extra {}}} {
    set tags [dict create 256 [list 4 $w] 257 [list 4 $h] 258 {3 {8 8 8}} \
                  259 {3 1} 262 {3 2} 277 {3 3} 278 [list 4 $h] 284 {3 1}]
    set data ""
    for {set i 0} {$i < $w * $h * 3} {incr i} {append data [binary format c [expr {($i * 37 + 5) & 255}]]}
    return [directory [dict merge $tags $extra] strip $data]
}

# A photo holding a known pattern, larger than every fixture read into it,
# so that Tk never has to grow it.
proc ::hostile::patterned {} {
    set img [image create photo -width 8 -height 8]
    $img put {{#102030 #405060} {#708090 #a0b0c0}} -to 0 0 8 8
    return $img
}

# Files and directory entries as the other suites read them: a dict from
# tag to {type count value at} for the first directory.
interp alias {} ::hostile::writeFile {} ::pixl::writeBinary
interp alias {} ::hostile::readFile {} ::pixl::readBinary
interp alias {} ::hostile::entries {} ::pixl::entries

# The offset and length of the first strip of a file written by the package
# (one directory, one strip).
proc ::hostile::firstStrip {bytes} {
    set e [entries $bytes]
    return [list [lindex [dict get $e 273] 2] [lindex [dict get $e 279] 2]]
}

# Where the JPEGTables stream of a file lies: {offset length}.
proc ::hostile::jpegTables {bytes} {
    lassign [dict get [entries $bytes] 347] type count offset
    return [list $offset $count]
}

# True when two photo data values have the same size and their colour
# bytes differ by at most tolerance on average (for the lossy scheme).
proc ::hostile::near {a b tolerance} {
    if {[llength $a] != [llength $b] || [llength [lindex $a 0]] != [llength [lindex $b 0]]} {
        return 0
    }
    set sum 0
    set n 0
    foreach ra $a rb $b {
        foreach ca $ra cb $rb {
            scan $ca #%2x%2x%2x r1 g1 b1
            scan $cb #%2x%2x%2x r2 g2 b2
            incr sum [expr {abs($r1 - $r2) + abs($g1 - $g2) + abs($b1 - $b2)}]
            incr n 3
        }
    }
    return [expr {$sum <= $tolerance * $n}]
}
