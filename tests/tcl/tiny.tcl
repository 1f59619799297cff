# Small TIFF fixtures whose every byte the suites know: the directory right
# behind the header, the pixels right behind the directory.
source [file join [file dirname [info script]] tiffbytes.tcl]

# A TIFF of one directory laid out as above, its entries in the order given
# ({tag type values}, see tiffBytes; @strip stands for the pixels' offset).
# next is the offset of the next directory.
proc ::pixl::tinyTiff {order entries pixels {next 0}} {
    return [::pixl::tiffBytes -order $order -unsorted -strips after \
                [dict create entries $entries strip $pixels next $next]]
}

# The directory entries of an uncompressed 8-bit grey image in one strip.
proc ::pixl::greyEntries {width height} {
    return [list [list 256 3 $width] [list 257 3 $height] {258 3 8} {259 3 1} \
                {262 3 1} {273 4 @strip} {277 3 1} [list 278 3 $height] \
                [list 279 4 [expr {$width * $height}]]]
}

# An uncompressed 8-bit grey TIFF whose pixels are the given bytes, row by
# row.
proc ::pixl::greyTiff {order width height pixels {next 0}} {
    return [::pixl::tinyTiff $order [::pixl::greyEntries $width $height] $pixels $next]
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
