# Fixture builders for the hostile-input suites: TIFF files laid out byte by
# byte with binary format, so that every field can be made wrong on purpose.
namespace eval ::hostile {}
source [file join [file dirname [info script]] readfixtures.tcl]

# Packs the values of one field in the file's byte order. ASCII values are a
# string; RATIONAL values come as numerator, denominator pairs.
proc ::hostile::pack {order type values} {
    set le [expr {$order eq "II"}]
    switch -- $type {
        1 - 7 { return [binary format c* $values] }
        2 { return [binary format a*x $values] }
        3 { return [binary format [expr {$le ? "s*" : "S*"}] $values] }
        4 - 5 { return [binary format [expr {$le ? "i*" : "I*"}] $values] }
        default { error "type $type" }
    }
}

proc ::hostile::u16 {order v} { binary format [expr {$order eq "II" ? "s" : "S"}] $v }
proc ::hostile::u32 {order v} { binary format [expr {$order eq "II" ? "i" : "I"}] $v }

# Builds a TIFF file. Each directory is a list {tags data ?next?}: tags is a
# dict from tag number to {type values}; data is the one strip, placed before
# the directory, whose StripOffsets and StripByteCounts are filled in unless
# the tags give them. next, when given, replaces the offset of the next
# directory: "self", "dir N" (the offset of directory N) or a number.
proc ::hostile::tiff {dirs {order II}} {
    set out [binary format a2 $order][u16 $order 42][u32 $order 0]
    set ifdPos {}
    set nextAt {}
    foreach dir $dirs {
        lassign $dir tags data
        if {[string length $out] % 2} {append out \0}
        set stripOffset [string length $out]
        append out $data
        # A tiled directory (TileOffsets given) gets no strip fields.
        if {![dict exists $tags 324]} {
            if {![dict exists $tags 273]} {dict set tags 273 [list 4 $stripOffset]}
            if {![dict exists $tags 279]} {dict set tags 279 [list 4 [string length $data]]}
        }
        # Values that do not fit in an entry go between the strip and the
        # directory.
        set entries {}
        foreach tag [lsort -integer [dict keys $tags]] {
            lassign [dict get $tags $tag] type values
            set bytes [pack $order $type $values]
            set count [llength $values]
            if {$type == 2} {set count [string length $bytes]}
            if {$type == 5} {set count [expr {$count / 2}]}
            if {$type == 7} {set count [string length $bytes]}
            if {[string length $bytes] > 4} {
                if {[string length $out] % 2} {append out \0}
                set field [u32 $order [string length $out]]
                append out $bytes
            } else {
                set field [binary format a4 $bytes]
            }
            lappend entries [u16 $order $tag][u16 $order $type][u32 $order $count]$field
        }
        if {[string length $out] % 2} {append out \0}
        lappend ifdPos [string length $out]
        append out [u16 $order [llength $entries]] [join $entries ""]
        lappend nextAt [string length $out]
        append out [u32 $order 0]
    }
    # Link the directories: the header to the first, each to the next.
    set out [string replace $out 4 7 [u32 $order [lindex $ifdPos 0]]]
    for {set i 0} {$i < [llength $dirs]} {incr i} {
        set next [lindex $dirs $i 2]
        set at [lindex $nextAt $i]
        if {$next eq ""} {
            set value [expr {$i + 1 < [llength $dirs] ? [lindex $ifdPos [expr {$i + 1}]] : 0}]
        } elseif {$next eq "self"} {
            set value [lindex $ifdPos $i]
        } elseif {[lindex $next 0] eq "dir"} {
            set value [lindex $ifdPos [lindex $next 1]]
        } else {
            set value $next
        }
        set out [string replace $out $at [expr {$at + 3}] [u32 $order $value]]
    }
    return [binary format a* $out]
}

# The tags of an uncompressed 8-bit RGB image of w x h pixels, one strip, and
# its pixel bytes; extra is a dict of tags that replace or add to them.
proc ::hostile::rgb {w h {extra {}}} {
    set tags [dict create 256 [list 4 $w] 257 [list 4 $h] 258 {3 {8 8 8}} \
                  259 {3 1} 262 {3 2} 277 {3 3} 278 [list 4 $h] 284 {3 1}]
    set data ""
    for {set i 0} {$i < $w * $h * 3} {incr i} {append data [binary format c [expr {($i * 37 + 5) & 255}]]}
    return [list [dict merge $tags $extra] $data]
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
