# Helpers of the suites that send small images through the worker threads:
# the settings that make them go there, and a way to see that they did.
package require Thread

namespace eval ::pixl {
    variable initialThreads [pixl::tiff::configure -threads]
    variable defaultGrain [pixl::tiff::configure -grain]
    # Small enough that a band is a strip or a few, a compressed piece a
    # kilobyte, and that a photo of a few hundred kilobytes has room for
    # several workers.
    variable smallGrain 1024
}

# Runs script in the caller with threads threads at the small grain (one
# thread: the default grain, as users have it), then puts the settings
# back.
proc ::pixl::onThreads {threads script} {
    variable smallGrain
    variable defaultGrain
    variable initialThreads
    pixl::tiff::configure -threads $threads -grain [expr {$threads > 1 ? $smallGrain : $defaultGrain}]
    try {
        uplevel 1 $script
    } finally {
        pixl::tiff::configure -threads $initialThreads -grain $defaultGrain
    }
}

# How many more threads the process had at its busiest while script ran
# than before: a watcher thread counts them (/proc/self/status) as fast as
# it can. Workers live only for the length of one operation, so the script
# runs again until the watcher has seen one, at most 50 times.
proc ::pixl::threadsDuring {script} {
    tsv::set watch stop 0
    tsv::set watch started 0
    set watcher [thread::create {
        proc count {} {
            set f [open /proc/self/status]
            set s [read $f]
            close $f
            regexp -line {^Threads:\s+(\d+)} $s -> n
            return $n
        }
        tsv::set watch most [count]
        tsv::set watch started 1
        while {![tsv::get watch stop]} {
            set n [count]
            if {$n > [tsv::get watch most]} {tsv::set watch most $n}
        }
    }]
    while {![tsv::get watch started]} {after 1}
    set before [tsv::get watch most]
    for {set k 0} {$k < 50 && [tsv::get watch most] <= $before} {incr k} {
        uplevel 1 $script
    }
    tsv::set watch stop 1
    while {[thread::exists $watcher]} {after 1}
    expr {[tsv::get watch most] - $before}
}

# The pixels of a photo as RGBA bytes, top-down: its uncompressed one-strip
# TIFF with alpha, which holds the photo's colours and alpha as they are.
proc ::pixl::photoRgba {img} {
    set bytes [binary decode base64 [$img data -format {tiff -alpha 1 -byteorder littleendian}]]
    ::pixl::stripBytes $bytes
}

# The bytes of the one strip of a classic TIFF's first directory.
proc ::pixl::stripBytes {bytes} {
    set e [::pixl::entries $bytes]
    set offset [lindex [dict get $e 273] 2]
    set count [lindex [dict get $e 279] 2]
    string range $bytes $offset [expr {$offset + $count - 1}]
}
