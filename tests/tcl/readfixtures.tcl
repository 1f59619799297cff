# Fixtures and comparisons shared by the read, write, options and
# conformance suites. Every TIFF here is built by tiffBytes.

source [file join [file dirname [info script]] tiffbytes.tcl]

# Builds an uncompressed TIFF with one directory per element of dirs, each a
# dict with width, height, samples (1 grey, 3 RGB, 4 RGBA) and pixels (the
# strip's bytes; may be shorter than the image when only the directory
# matters), and optionally compression and photometric (the strip is taken
# as it is). order is "II" or "MM".
proc ::pixl::tiffFile {order dirs} {
    set built {}
    foreach d $dirs {
        set spp [dict get $d samples]
        set photometric [expr {$spp == 1 ? 1 : 2}]
        if {[dict exists $d photometric]} {set photometric [dict get $d photometric]}
        set compression 1
        if {[dict exists $d compression]} {set compression [dict get $d compression]}
        set height [dict get $d height]
        set entries [list [list 256 4 [dict get $d width]] [list 257 4 $height] {258 3 8} \
                         [list 259 3 $compression] [list 262 3 $photometric] \
                         [list 277 3 $spp] [list 278 4 $height]]
        if {$spp == 4} {lappend entries {338 3 2}}
        lappend built [dict create entries $entries strip [dict get $d pixels]]
    }
    return [::pixl::tiffBytes -order $order {*}$built]
}

# Pixel bytes of a width x height test pattern with the given samples per
# pixel: each sample a function of its position, so that a shifted or
# mirrored read shows.
proc ::pixl::pattern {width height samples {seed 0}} {
    set out {}
    for {set y 0} {$y < $height} {incr y} {
        for {set x 0} {$x < $width} {incr x} {
            for {set c 0} {$c < $samples} {incr c} {
                append out [binary format c [expr {($x * 7 + $y * 13 + $c * 61 + $seed) & 255}]]
            }
        }
    }
    return $out
}

# A photo whose pixel at (x, y) is the colour {red green blue} (each 0 to
# 255) that the command prefix colourOf returns for x and y.
proc ::pixl::photoFrom {width height colourOf} {
    set img [image create photo -width $width -height $height]
    for {set y 0} {$y < $height} {incr y} {
        set row {}
        for {set x 0} {$x < $width} {incr x} {
            lappend row [format #%02x%02x%02x {*}[{*}$colourOf $x $y]]
        }
        $img put [list $row] -to 0 $y
    }
    return $img
}

proc ::pixl::writeBinary {name bytes} {
    set fd [open $name wb]
    puts -nonewline $fd $bytes
    close $fd
    return $name
}

proc ::pixl::readBinary {name} {
    set fd [open $name rb]
    set bytes [read $fd]
    close $fd
    return $bytes
}

# The entries of the first directory of a classic TIFF in either byte
# order: a dict from tag to {type count value at}, where value is the inline
# value of a single SHORT and the 32-bit field (a LONG, or the offset of the
# values) otherwise, and at is the offset of the entry itself (its value
# field lies at at + 8).
proc ::pixl::entries {bytes} {
    set order [string range $bytes 0 1]
    set s [expr {$order eq "II" ? "s" : "S"}]
    set i [expr {$order eq "II" ? "i" : "I"}]
    binary scan $bytes @4${i}u ifd
    binary scan $bytes @${ifd}${s}u count
    set out {}
    for {set k 0} {$k < $count} {incr k} {
        set at [expr {$ifd + 2 + 12 * $k}]
        binary scan $bytes @${at}${s}u${s}u${i}u${i}u tag type n value
        if {$type == 3 && $n == 1} {binary scan $bytes @[expr {$at + 8}]${s}u value}
        dict set out $tag [list $type $n $value $at]
    }
    return $out
}

# The samples of a binary PPM whose header is "P6\n<w> <h>\n255\n", as
# both Tk and the reference helper write it.
proc ::pixl::ppmPixels {ppm} {
    # The header's end is looked for in its first bytes only: string first
    # on the whole image would copy megabytes of bytes as text.
    set head [string range $ppm 0 63]
    set at 0
    for {set k 0} {$k < 3} {incr k} {set at [expr {[string first \n $head $at] + 1}]}
    return [string range $ppm $at end]
}

# The pixels of a photo as top-down RGB bytes.
proc ::pixl::photoRgb {img} {
    return [::pixl::ppmPixels [$img data -format ppm]]
}

# The RGB bytes of the sub-rectangle (x, y, w, h) of top-down RGB bytes of
# an image fullWidth pixels wide.
proc ::pixl::cropRgb {rgb fullWidth x y w h} {
    set out {}
    for {set r $y} {$r < $y + $h} {incr r} {
        set from [expr {3 * ($r * $fullWidth + $x)}]
        append out [string range $rgb $from [expr {$from + 3 * $w - 1}]]
    }
    return $out
}

# Expands grey or RGBA pattern bytes to the RGB bytes a photo shows (alpha
# dropped).
proc ::pixl::toRgb {pixels samples} {
    if {$samples == 3} {return $pixels}
    set out {}
    binary scan $pixels cu* values
    if {$samples == 1} {
        foreach v $values {append out [binary format ccc $v $v $v]}
    } else {
        foreach {r g b a} $values {append out [binary format ccc $r $g $b]}
    }
    return $out
}

# Compares two RGB byte strings of the same image; returns "equal" or where
# they first differ.
proc ::pixl::compareRgb {got want width} {
    if {$got eq $want} {return equal}
    if {[string length $got] != [string length $want]} {
        return "lengths differ: [string length $got] != [string length $want]"
    }
    for {set k 0} {$k < [string length $got]} {incr k 3} {
        if {[string range $got $k $k+2] ne [string range $want $k $k+2]} {
            set p [expr {$k / 3}]
            binary scan [string range $got $k $k+2] cu3 g
            binary scan [string range $want $k $k+2] cu3 w
            return "pixel [expr {$p % $width}],[expr {$p / $width}]: $g != $w"
        }
    }
}

# The command prefix that runs a peer program (the system's tools, the
# helpers, Pillow) without the sanitizer runtime that the sanitized build
# preloads into the test's own process: it is not the program under test.
proc ::pixl::peer {args} {
    return [list /usr/bin/env -u LD_PRELOAD {*}$args]
}

# The first directory of a file as the system's tiffdump shows it: a dict
# of tag name -> value list, plus "magic" and the number of "directories".
proc ::pixl::dumpTags {file} {
    set out [exec {*}[::pixl::peer /usr/bin/tiffdump $file]]
    set tags {}
    regexp {Magic: (0x[0-9a-f]+)} $out -> magic
    dict set tags magic $magic
    dict set tags directories [regexp -all {Directory [0-9]+:} $out]
    foreach line [split $out \n] {
        if {[regexp {^(\w+) \((\d+)\) \w+ \(\d+\) (\d+)<(.*)>$} $line -> name tag count values]} {
            if {![dict exists $tags $name]} {dict set tags $name $values}
        }
    }
    return $tags
}

# The system libtiff's reading of a file's directory: {0 ppm} or {1 error}.
proc ::pixl::reference {file index} {
    set helper [file join $::pixl::helperDir tiffref]
    set fd [open [list | {*}[::pixl::peer $helper rgb $file $index] 2>@1] rb]
    set out [read $fd]
    if {[catch {close $fd}]} {return [list 1 [string trim $out]]}
    return [list 0 $out]
}

# Reads a page (a directory) through the format, from the file or from the
# file's bytes as a data value. Returns {0 photo} or {1 message}.
proc ::pixl::readPage {how file index} {
    set format [list tiff -index $index]
    if {$how eq "file"} {
        set code [catch {image create photo -file $file -format $format} res]
    } else {
        set code [catch {image create photo -data [::pixl::readBinary $file] \
                             -format $format} res]
    }
    return [list $code $res]
}

# The system libtiff's RGBA reading of a page as top-down RGB bytes, or
# "unreadable: " and its message, which no comparison takes for pixels.
proc ::pixl::referenceRgb {file {index 0}} {
    lassign [::pixl::reference $file $index] code ppm
    if {$code} {return "unreadable: $ppm"}
    return [::pixl::ppmPixels $ppm]
}

# A photo of one colour that depends on seed, with a white rectangle from
# (1, 1) to the middle: pages of different seeds differ, and a shifted or
# mirrored read shows.
proc ::pixl::seededPhoto {width height seed} {
    set img [image create photo -width $width -height $height]
    $img put [list [list [format #%02x%02x%02x [expr {$seed * 40 & 255}] 120 30]]] \
        -to 0 0 $width $height
    $img put {{#ffffff}} -to 1 1 [expr {$width / 2}] [expr {$height / 2}]
    return $img
}

# The directories of a file as the system libtiff follows the main chain:
# a list of {compression width height}; empty when it cannot open the file.
proc ::pixl::directories {file} {
    set helper [file join $::pixl::helperDir tiffref]
    if {[catch {exec {*}[::pixl::peer $helper info $file] 2>@1} out]} {return {}}
    set dirs {}
    foreach line [split [string trim $out] \n] {
        lappend dirs [lrange $line 1 3]
    }
    return $dirs
}

# The largest difference of two byte strings of equal length.
proc ::pixl::maxDiff {a b} {
    if {[string length $a] != [string length $b]} {
        return "lengths differ: [string length $a] != [string length $b]"
    }
    binary scan $a cu* va
    binary scan $b cu* vb
    set worst 0
    foreach p $va q $vb {
        set d [expr {abs($p - $q)}]
        if {$d > $worst} {set worst $d}
    }
    return $worst
}

# Peak signal-to-noise ratio in dB of two RGB byte strings (1000 when they
# are equal), for lossy schemes.
proc ::pixl::psnr {got want} {
    if {[string length $got] != [string length $want]} {return 0}
    binary scan $got cu* a
    binary scan $want cu* b
    set squares 0
    foreach x $a y $b {incr squares [expr {($x - $y) * ($x - $y)}]}
    if {$squares == 0} {return 1000}
    return [expr {10.0 * log10(255.0 * 255.0 * [llength $a] / $squares)}]
}

# A JPEG-in-TIFF at path whose one strip is a whole progressive JPEG stream
# of Pillow's, with the stream's last scan repeated extra times before its
# end, and the directory claiming claim x claim pixels when given. Returns
# the path.
proc ::pixl::progressiveJpegTiff {path width height extra {claim {}}} {
    exec {*}[::pixl::peer /usr/bin/python3 -c {
import io, struct, sys
from PIL import Image
w, h, extra = int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
claim = int(sys.argv[5]) if len(sys.argv) > 5 else None
im = Image.new("RGB", (w, h))
im.putdata([((x * 9) & 255, (y * 7) & 255, (x * y) & 255) for y in range(h) for x in range(w)])
buf = io.BytesIO()
im.save(buf, "JPEG", progressive=True, quality=90, subsampling=0)
jpeg = buf.getvalue()
# The last scan: from the last SOS marker to the EOI marker.
last = jpeg.rindex(b"\xff\xda")
scan = jpeg[last:-2]
jpeg = jpeg[:-2] + scan * extra + b"\xff\xd9"
if claim:
    w = h = claim
entries = []
def e(tag, typ, count, value): entries.append((tag, typ, count, value))
data_at = 8
ifd = data_at + len(jpeg) + (len(jpeg) & 1)
n = 11
bps_at = ifd + 2 + 12 * n + 4
e(256, 4, 1, w); e(257, 4, 1, h); e(258, 3, 3, bps_at); e(259, 3, 1, 7); e(262, 3, 1, 2)
e(273, 4, 1, data_at); e(277, 3, 1, 3); e(278, 4, 1, h); e(279, 4, 1, len(jpeg))
e(284, 3, 1, 1); e(530, 3, 2, 1 | (1 << 16))
out = b"II*\0" + struct.pack("<I", ifd) + jpeg + (b"\0" if len(jpeg) & 1 else b"")
out += struct.pack("<H", len(entries))
for tag, typ, count, value in entries:
    if typ == 3 and count == 1:
        out += struct.pack("<HHIHH", tag, typ, count, value, 0)
    elif tag == 530:
        out += struct.pack("<HHIHH", tag, typ, count, 1, 1)
    else:
        out += struct.pack("<HHII", tag, typ, count, value)
out += struct.pack("<I", 0) + struct.pack("<3H", 8, 8, 8)
open(sys.argv[1], "wb").write(out)
} $path $width $height $extra {*}$claim] 2>@1
    return $path
}
