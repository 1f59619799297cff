# One timed photo operation in a fresh Tk, for the bench driver.
#
#   tclsh8.6 tkside.tcl read FILE FORMAT ?REPS?
#   tclsh8.6 tkside.tcl write PPM OUT FORMAT ?REPS?
#
# BENCH_THREADS, when set, is the package's thread setting for the run
# (pixl::tiff::configure -threads; a build without the setting ignores it).
# FORMAT is a photo format value ("tiff", {tiff -compression lzw}, "ppm",
# "png", or "handout": the bench's format that writes nothing, from the
# library named by BENCH_HANDOUT, which shows Tk's own share of a write). A
# write first loads the photo from PPM, untimed. Prints "ms" for
# each repetition, "base" (resident KiB before any image) and "peak" (the
# process's maximum resident KiB; repetitions free what they take, so it is
# that of one operation).
package require Tk
wm withdraw .
package require pixl::tiff
if {[info exists env(BENCH_THREADS)] && [info commands ::pixl::tiff::configure] ne ""} {
    pixl::tiff::configure -threads $env(BENCH_THREADS)
}
if {[info exists env(BENCH_HANDOUT)]} {load $env(BENCH_HANDOUT) Benchhandout}

proc Status {key} {
    set f [open /proc/self/status]
    set text [read $f]
    close $f
    if {[regexp -line "^$key:\\s+(\\d+)" $text -> kib]} {return $kib}
    return -1
}

lassign $argv op
if {$op eq "read"} {set repsAt 3} else {set repsAt 4}
set reps [lindex $argv $repsAt]
if {$reps eq ""} {set reps 1}
set base [Status VmRSS]
switch -- $op {
    read {
        lassign $argv - file format
        for {set i 0} {$i < max(1, $reps)} {incr i} {
            set t0 [clock microseconds]
            set img [image create photo -file $file -format $format]
            set t1 [clock microseconds]
            puts "ms [expr {($t1 - $t0) / 1000.0}]"
            # A photo of the wrong size would make every figure a lie.
            puts "size [image width $img] [image height $img]"
            image delete $img
        }
    }
    write {
        lassign $argv - ppm out format
        set img [image create photo -file $ppm -format ppm]
        for {set i 0} {$i < max(1, $reps)} {incr i} {
            set t0 [clock microseconds]
            $img write $out -format $format
            set t1 [clock microseconds]
            puts "ms [expr {($t1 - $t0) / 1000.0}]"
        }
        if {[file isfile $out]} {puts "bytes [file size $out]"}
    }
    default {
        puts stderr "usage: tkside.tcl read FILE FORMAT | write PPM OUT FORMAT"
        exit 2
    }
}
puts "base $base"
puts "peak [Status VmHWM]"
exit 0
