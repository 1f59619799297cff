# The main job: load pixl::tiff into Tk, show what it brings, then write a
# generated photo in every compression and byte order, read each file back
# and print what it cost and how close it came.
#
# Usage: tclsh8.6 demo/demo.tcl BUILD_DIR   (the files go to BUILD_DIR/demo)
package require Tk
wm withdraw .
set version [package require pixl::tiff]
puts "pixl::tiff   $version"
foreach pkg {pixl::base rastpak dctpak flatepak} {
    puts [format "%-12s %s" $pkg [package present $pkg]]
}
puts "libtiff      [lindex [split $::rastpak::library \n] 0] (Debian $::rastpak::debianVersion)"
puts "libjpeg      $::dctpak::library (API $::dctpak::apiVersion)"
puts "zlib         $::flatepak::library"
# Tk 8.6 has no command that lists photo formats: ask each known one.
set probe [image create photo -width 2 -height 2]
set formats {}
foreach f {gif png ppm tiff} {
    if {![catch {$probe data -format $f}]} {lappend formats $f}
}
image delete $probe
puts "photo formats: $formats"

set buildDir [file normalize [expr {$argc > 0 ? [lindex $argv 0] : "build"}]]
set outDir [file join $buildDir demo]
file mkdir $outDir

# JPEG is lossy: it passes when its peak signal-to-noise ratio against the
# source reaches this many decibels.
set psnrThreshold 30.0

# The test photo: colour gradients, a checkerboard and thin lines (hard
# edges), and a disc of fully transparent pixels.
set width 192
set height 128
image create photo source -width $width -height $height
set rows {}
for {set y 0} {$y < $height} {incr y} {
    set row {}
    for {set x 0} {$x < $width} {incr x} {
        if {$x < 96} {
            set r [expr {$x * 255 / 95}]
            set g [expr {$y * 255 / 127}]
            set b [expr {255 - ($x + $y) * 255 / 222}]
        } elseif {$y < 64} {
            set v [expr {((($x / 8) + ($y / 8)) % 2) ? 240 : 16}]
            set r $v; set g $v; set b [expr {255 - $v}]
        } else {
            set line [expr {$x % 12 == 0 || $y % 10 == 0}]
            set r [expr {$line ? 0 : 250}]
            set g [expr {$line ? 0 : 200}]
            set b [expr {$line ? 0 : 40}]
        }
        lappend row [format #%02x%02x%02x $r $g $b]
    }
    lappend rows $row
}
source put $rows
for {set y 0} {$y < $height} {incr y} {
    for {set x 0} {$x < $width} {incr x} {
        if {($x - 140) ** 2 + ($y - 96) ** 2 < 18 ** 2} {source transparency set $x $y 1}
    }
}

# The reference: the source's samples with every fully transparent pixel
# made 217, 217, 217, as the format writes it.
proc samples {img} {
    set ppm [$img data -format ppm]
    set at 0
    for {set k 0} {$k < 3} {incr k} {set at [expr {[string first \n $ppm $at] + 1}]}
    binary scan [string range $ppm $at end] cu* values
    return $values
}
set reference {}
set k 0
foreach {r g b} [samples source] {
    if {[source transparency get [expr {$k % $width}] [expr {$k / $width}]]} {
        lappend reference 217 217 217
    } else {
        lappend reference $r $g $b
    }
    incr k
}

# Largest sample difference and PSNR (dB; Inf when equal) of two sample
# lists.
proc compare {got want} {
    set max 0
    set squares 0
    foreach a $got b $want {
        set d [expr {abs($a - $b)}]
        if {$d > $max} {set max $d}
        incr squares [expr {$d * $d}]
    }
    if {$squares == 0} {return [list $max Inf]}
    set mse [expr {double($squares) / [llength $want]}]
    return [list $max [expr {10.0 * log10(255.0 * 255.0 / $mse)}]]
}

# compression, lossless?
set compressions {none 1 lzw 1 packbits 1 deflate 1 jpeg 0 pixarlog 1 logluv 1}
set byteOrders {{} littleendian bigendian}

set lineFormat "%-9s %-12s %8s %9s %8s %7s  %s"
puts ""
puts "Round trip of a ${width} x ${height} photo (gradients, edges, transparent disc) through $outDir"
puts [format $lineFormat compress byteorder bytes write-ms read-ms maxerr result]
foreach {compression lossless} $compressions {
    foreach order $byteOrders {
        set orderName [expr {$order eq "" ? "native" : $order}]
        set file [file join $outDir $compression-$orderName.tif]
        file delete $file
        set format [list tiff -compression $compression -byteorder $order]
        set t0 [clock microseconds]
        set failed [catch {source write $file -format $format} msg]
        set writeMs [format %.2f [expr {([clock microseconds] - $t0) / 1000.0}]]
        if {$failed} {
            # The library may have left a partial file behind; it is no result.
            puts [format $lineFormat $compression $orderName - $writeMs - - $msg]
            continue
        }
        set bytes [file size $file]
        set t0 [clock microseconds]
        set failed [catch {image create photo -file $file -format tiff} back]
        set readMs [format %.2f [expr {([clock microseconds] - $t0) / 1000.0}]]
        if {$failed} {
            puts [format $lineFormat $compression $orderName $bytes $writeMs $readMs - $back]
            continue
        }
        lassign [compare [samples $back] $reference] maxErr psnr
        image delete $back
        if {$lossless} {
            set result [expr {$maxErr == 0 ? "ok" : "differs (lossless scheme)"}]
        } elseif {$psnr >= $psnrThreshold} {
            set result [format "ok (PSNR %.1f dB >= %.0f dB)" $psnr $psnrThreshold]
        } else {
            set result [format "too lossy (PSNR %.1f dB < %.0f dB)" $psnr $psnrThreshold]
        }
        puts [format $lineFormat $compression $orderName $bytes $writeMs $readMs $maxErr $result]
    }
}
exit 0
