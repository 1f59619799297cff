# The one TIFF byte builder of the Tcl suites: classic TIFF files laid out
# field by field with binary format, so that a fixture can hold any layout,
# wrong ones included.
namespace eval ::pixl {}

# Returns the bytes of a TIFF file with one directory per dir argument.
#
#   ::pixl::tiffBytes ?-order II|MM? ?-unsorted? ?-strips before|after? dir ...
#
# -order is the byte order (II, the default, or MM). The entries of each
# directory are sorted by tag unless -unsorted keeps them in the order given
# (duplicates included). -strips says whether each directory's strip lies
# before it (the default, as libtiff writes files) or right behind it.
#
# Each dir is a dict:
#   entries  a list of {tag type values ?count?}. values are numbers for the
#            numeric types (RATIONAL and SRATIONAL as numerator, denominator
#            pairs), a string for ASCII (the NUL is added), and the raw bytes
#            of the field for a type number outside 1 to 13. count defaults
#            to the number of values; a given one is written as it is. For
#            the integer types a value @strip stands for the offset of the
#            strip, @size for its length.
#   strip    optional: the bytes of the directory's one strip. Missing
#            StripOffsets and StripByteCounts entries are then added for it.
#   at       optional: the offset of the directory; the bytes between what
#            precedes it and it are zeros.
#   next     optional: the offset of the next directory: "self", "dir N"
#            (the offset of directory N, 0 the first) or a number. Without
#            it, each directory links to the one after it, the last to none.
#
# Values of more than four bytes go out of line, between the directory and
# its strip. Strip, values and directory start at even offsets, except a
# directory placed with at.
proc ::pixl::tiffBytes {args} {
    set order II
    set sorted 1
    set strips before
    while {[string match -* [lindex $args 0]]} {
        set args [lassign $args option]
        switch -- $option {
            -order {set args [lassign $args order]}
            -unsorted {set sorted 0}
            -strips {set args [lassign $args strips]}
            default {error "bad option \"$option\": must be -order, -unsorted or -strips"}
        }
    }
    if {$order ni {II MM}} {error "bad byte order \"$order\": must be II or MM"}
    if {$strips ni {before after}} {error "bad strip place \"$strips\": must be before or after"}
    set out [binary format a2[TiffCode $order 3][TiffCode $order 4] $order 42 0]
    set dirAt {}
    set nextAt {}
    foreach dir $args {
        set entries [TiffStripEntries $dir]
        if {$sorted} {set entries [lsort -integer -index 0 $entries]}
        set strip [expr {[dict exists $dir strip] ? [dict get $dir strip] : ""}]
        set size [string length $strip]
        if {$strips eq "before"} {
            TiffAlign out
            set stripAt [string length $out]
            append out $strip
            TiffAlign out
            lassign [TiffDirectory $order $entries $stripAt $size [string length $out]] \
                directory values
            append out $values
            TiffPlace out $dir
        } else {
            TiffPlace out $dir
            # The strip lies behind the values, whose length does not depend
            # on where the strip lies: measure them first.
            set valuesAt [expr {[string length $out] + 2 + 12 * [llength $entries] + 4}]
            lassign [TiffDirectory $order $entries 0 $size $valuesAt] directory values
            set stripAt [expr {$valuesAt + [string length $values]}]
            incr stripAt [expr {$stripAt % 2}]
            lassign [TiffDirectory $order $entries $stripAt $size $valuesAt] directory values
        }
        lappend dirAt [string length $out]
        append out $directory
        lappend nextAt [expr {[string length $out] - 4}]
        if {$strips eq "after"} {
            append out $values
            TiffAlign out
            append out $strip
        }
    }
    if {[llength $dirAt]} {
        set out [string replace $out 4 7 [binary format [TiffCode $order 4] [lindex $dirAt 0]]]
    }
    for {set k 0} {$k < [llength $args]} {incr k} {
        set dir [lindex $args $k]
        set at [lindex $nextAt $k]
        set next [expr {$k + 1 < [llength $args] ? [lindex $dirAt $k+1] : 0}]
        if {[dict exists $dir next]} {
            set next [dict get $dir next]
            if {$next eq "self"} {
                set next [lindex $dirAt $k]
            } elseif {[lindex $next 0] eq "dir"} {
                set n [lindex $next 1]
                if {$n < 0 || $n >= [llength $dirAt]} {error "no directory $n to link to"}
                set next [lindex $dirAt $n]
            }
        }
        set out [string replace $out $at $at+3 [binary format [TiffCode $order 4] $next]]
    }
    return $out
}

# The binary format code of one value of a field type in a byte order.
proc ::pixl::TiffCode {order type} {
    set le [expr {$order eq "II"}]
    switch -- $type {
        1 - 6 - 7 {return c}
        3 - 8 {return [expr {$le ? "s" : "S"}]}
        4 - 5 - 9 - 10 - 13 {return [expr {$le ? "i" : "I"}]}
        11 {return [expr {$le ? "r" : "R"}]}
        12 {return [expr {$le ? "q" : "Q"}]}
    }
    return ""
}

# A directory's entries with the strip's entries added where it has a strip
# and its entries lack them.
proc ::pixl::TiffStripEntries {dir} {
    if {![dict exists $dir entries]} {error "a directory needs entries: $dir"}
    set entries [dict get $dir entries]
    if {[dict exists $dir strip]} {
        foreach {tag value} {273 @strip 279 @size} {
            if {[lsearch -index 0 -exact $entries $tag] < 0} {
                lappend entries [list $tag 4 $value]
            }
        }
    }
    return $entries
}

# Pads the named byte string to an even length.
proc ::pixl::TiffAlign {var} {
    upvar 1 $var out
    if {[string length $out] % 2} {append out \0}
}

# Moves the end of the named byte string to where the directory goes: the
# directory's own offset (zeros up to it), or the next even offset.
proc ::pixl::TiffPlace {var dir} {
    upvar 1 $var out
    if {![dict exists $dir at]} {
        TiffAlign out
        return
    }
    set gap [expr {[dict get $dir at] - [string length $out]}]
    if {$gap < 0} {
        error "directory offset [dict get $dir at] lies inside the [string length $out] bytes before it"
    }
    append out [binary format x$gap]
}

# One directory's bytes (its next offset 0) and its out-of-line values, which
# start at valuesAt: {directory values}.
proc ::pixl::TiffDirectory {order entries stripAt size valuesAt} {
    set s [TiffCode $order 3]
    set i [TiffCode $order 4]
    set directory [binary format $s [llength $entries]]
    set values ""
    foreach entry $entries {
        lassign $entry tag type data count
        set code [TiffCode $order $type]
        if {$code in {s S i I}} {
            set data [lmap v $data {
                switch -- $v {@strip {set stripAt} @size {set size} default {set v}}
            }]
        }
        if {$type == 2} {
            set bytes [binary format a*x $data]
            set n [string length $bytes]
        } elseif {$code eq ""} {
            set bytes $data
            set n [string length $bytes]
        } else {
            set bytes [binary format $code* $data]
            set n [llength $data]
            if {$type in {5 10}} {set n [expr {$n / 2}]}
        }
        if {$count eq ""} {set count $n}
        if {[string length $bytes] > 4} {
            if {($valuesAt + [string length $values]) % 2} {append values \0}
            set field [binary format $i [expr {$valuesAt + [string length $values]}]]
            append values $bytes
        } else {
            set field [binary format a4 $bytes]
        }
        append directory [binary format $s$s$i $tag $type $count] $field
    }
    append directory [binary format $i 0]
    return [list $directory $values]
}
