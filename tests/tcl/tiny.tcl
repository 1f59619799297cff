# Small TIFF fixtures built byte by byte, shared by the suites that need a
# file whose every byte they know.

# The bytes of a TIFF with one directory at ifdOffset (the gap after the
# header is zero-filled), then the image data. entries is a list of
# {tag type value}: type 1 (BYTE), 3 (SHORT), 4 (LONG) or 5 (RATIONAL, value
# taken as the offset of the fraction); a value DATA stands for the offset
# of the image data. next is the offset of the next directory.
proc ::pixl::tiffBytes {order ifdOffset entries data {next 0}} {
    if {$order eq "II"} {
        lassign {s i} s i
    } else {
        lassign {S I} s i
    }
    set dataOffset [expr {$ifdOffset + 2 + 12 * [llength $entries] + 4}]
    set bytes [binary format a2${s}${i} $order 42 $ifdOffset]
    append bytes [binary format x[expr {$ifdOffset - 8}]]
    append bytes [binary format $s [llength $entries]]
    foreach entry $entries {
        lassign $entry tag type value
        if {$value eq "DATA"} {set value $dataOffset}
        switch -- $type {
            1 {set field [binary format cx3 $value]}
            3 {set field [binary format ${s}x2 $value]}
            default {set field [binary format $i $value]}
        }
        append bytes [binary format ${s}${s}${i} $tag $type 1] $field
    }
    append bytes [binary format $i $next] $data
    return $bytes
}

# The directory entries of an uncompressed 8-bit grey image in one strip.
proc ::pixl::greyEntries {width height} {
    return [list [list 256 3 $width] [list 257 3 $height] {258 3 8} {259 3 1} \
                {262 3 1} {273 4 DATA} {277 3 1} [list 278 3 $height] \
                [list 279 4 [expr {$width * $height}]]]
}

# An uncompressed 8-bit grey TIFF whose pixels are the given bytes, row by
# row.
proc ::pixl::greyTiff {order width height pixels {next 0}} {
    return [::pixl::tiffBytes $order 8 [::pixl::greyEntries $width $height] $pixels $next]
}

# The grey levels of a photo image, row by row.
proc ::pixl::greyLevels {img} {
    set levels {}
    foreach row [$img data] {
        foreach pixel $row {
            lappend levels [expr {"0x[string range $pixel 1 2]"}]
        }
    }
    return $levels
}
