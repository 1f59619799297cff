# The benchmark driver: runs every measurement in a process of its own,
# interleaving each of ours with its references round after round, and
# prints one markdown report of ratios (median and spread over the rounds),
# which it also writes to a file.
#
#   tclsh8.6 bench/run.tcl BUILD_DIR
#
# Environment (all optional):
#   BENCH_SIZES         image sides to measure end to end (default 1024 4096 8192)
#   BENCH_CODEC_SIZES   sides for the codec-only figures (default: those of
#                       BENCH_SIZES up to 4096; "none" for none)
#   BENCH_COMPRESSIONS  default: none lzw packbits deflate jpeg pixarlog
#   BENCH_ROUNDS        rounds for every cell (default: by size, see Rounds)
#   BENCH_OUT           the report (default BUILD_DIR/bench/RESULTS.md; the
#                       committed bench/RESULTS.md only when asked for)
#   BENCH_DATA          cache of generated images (default BUILD_DIR/bench/data)
#   BENCH_BEFORE        the lib/ folder of an earlier build: its writes are
#                       measured beside ours on one thread
#
# Tk's processes need a display; `make bench` provides one.

set here [file dirname [file normalize [info script]]]
if {[llength $argv] != 1} {
    puts stderr "usage: tclsh8.6 bench/run.tcl BUILD_DIR"
    exit 2
}
set build [file normalize [lindex $argv 0]]
set bin [file join $build bench]
set lib [file join $build lib]
set env(TCLLIBPATH) $lib
set env(BENCH_HANDOUT) [file join $bin libbenchhandout.so]

proc Setting {name default} {
    global env
    if {[info exists env($name)] && [string trim $env($name)] ne ""} {
        return [string trim $env($name)]
    }
    return $default
}

set sizes [Setting BENCH_SIZES {1024 4096 8192}]
set codecSizes [Setting BENCH_CODEC_SIZES [lmap s $sizes {expr {$s <= 4096 ? $s : [continue]}}]]
if {$codecSizes eq "none"} {set codecSizes {}}
set comps [Setting BENCH_COMPRESSIONS {none lzw packbits deflate jpeg pixarlog}]
set out [file normalize [Setting BENCH_OUT [file join $bin RESULTS.md]]]
set data [Setting BENCH_DATA [file join $bin data]]
set memSize [tcl::mathfunc::max {*}$sizes]
set before [Setting BENCH_BEFORE ""]
if {$before ne ""} {set before [file normalize $before]}
set processors [exec nproc]
# The threads an operation takes by default: the processors, at most 16.
set threadsDefault [expr {min($processors, 16)}]
set python /usr/bin/python3
set havePillow [expr {[file executable $python] &&
                      ![catch {exec $python -c "import PIL"}]}]
set valgrind [auto_execok valgrind]
# Strip height of the files read and of the codec-only figures.
set stripRows 64

# Rounds per cell, and repetitions inside each measuring process (of which
# the fastest counts: the least disturbed by the machine's other work). Big
# images get fewer: the machine is shared, and a full run must stay within a
# quarter of an hour. PixarLog's encoder is by far the slowest thing measured
# (zlib's match search on 16-bit differences), so its writes get fewer
# still.
proc Rounds {kind size comp} {
    set fixed [Setting BENCH_ROUNDS ""]
    if {$fixed ne ""} {return $fixed}
    set slowWrite [expr {$comp eq "pixarlog" && $kind in {write codec}}]
    # The quick cells (a copy and a write of tens of megabytes) vary the
    # most from run to run with the machine's other work and the kernel's
    # file system: they get more rounds, as they cost little.
    # So do the codec figures, whose differences are a few hundredths: all
    # but PixarLog's slow encoder get more rounds too.
    set quick [expr {($comp in {none packbits jpeg} && $kind in {read write}) ||
                     ($comp ne "pixarlog" && $kind eq "codec")}]
    if {$size <= 1024} {return [expr {$slowWrite ? 5 : $quick ? 9 : 7}]}
    if {$size <= 4096} {return [expr {$slowWrite ? 3 : $quick ? 9 : 5}]}
    return [expr {$slowWrite ? 1 : $quick ? 4 : 2}]
}

proc Reps {kind size comp} {
    # End to end, one operation a process: what a script's first read or
    # write of a file costs. A process that repeats a C reference's small
    # read finds its memory warm, which Tk's photo never is.
    if {$kind ne "codec"} {return 1}
    if {$comp eq "-"} {return 5}
    if {$comp eq "pixarlog" && $size > 1024} {return 1}
    return [expr {$size <= 1024 ? 5 : 3}]
}

# The codec programs all run on one processor, the last, so that ours and
# the system's meet the same caches and clock; without taskset, wherever
# the kernel puts them.
set taskset [auto_execok taskset]
proc Pinned {cmd} {
    global taskset
    if {$taskset eq ""} {return $cmd}
    return [list {*}$taskset -c [expr {[exec nproc] - 1}] {*}$cmd]
}

proc Log {text} {
    puts stderr $text
    flush stderr
}

# Runs one measurement process; returns a dict of its "key value" lines, or
# {error message} when it failed.
proc Measure {cmd} {
    if {[catch {exec {*}$cmd 2>@1} output]} {
        set first [lindex [split [string trim $output] \n] 0]
        return [dict create error $first]
    }
    set result {}
    foreach line [split $output \n] {
        if {[regexp {^(ms|peak|base|bytes|size) (.*)$} $line -> key value]} {
            # Several repetitions: keep the fastest, the least disturbed.
            if {$key eq "ms" && [dict exists $result ms]} {
                set value [expr {min($value, [dict get $result ms])}]
            }
            dict set result $key $value
        } elseif {[string trim $line] eq "unsupported"} {
            return [dict create unsupported 1]
        }
    }
    if {![dict exists $result ms]} {
        return [dict create error "no timing in: [string range $output 0 200]"]
    }
    return $result
}

proc Tk {args} {
    global here
    return [list [info nameofexecutable] [file join $here tkside.tcl] {*}$args]
}

# The same on one thread, and with an earlier build's packages.
proc TkOneThread {args} {
    return [list env BENCH_THREADS=1 {*}[Tk {*}$args]]
}
proc TkBefore {args} {
    global before
    return [list env TCLLIBPATH=$before {*}[Tk {*}$args]]
}

# ------------------------------------------------------------------------
# Inputs, generated once and cached.

file mkdir $data
proc Stale {target args} {
    if {![file exists $target]} {return 1}
    foreach source $args {
        if {[file mtime $source] > [file mtime $target]} {return 1}
    }
    return 0
}
proc Ppm {size} {global data; file join $data img$size.ppm}
proc Tif {size comp} {global data; file join $data s$size-$comp.tif}
proc OneStrip {size comp} {global data; file join $data o$size-$comp.tif}
proc Tiled {size comp} {global data; file join $data t$size-$comp.tif}
proc Png {size} {global data; file join $data img$size.png}
proc Scratch {name} {global data; file join $data out-$name}

foreach size [lsort -unique -integer [concat $sizes $codecSizes]] {
    set ppm [Ppm $size]
    if {[Stale $ppm $bin/bench_gen]} {
        Log "generating $size x $size"
        exec $bin/bench_gen $size $size $ppm
    }
    foreach comp $comps {
        # The files read are the system library's: the same bytes for every
        # reader, in strips as most writers make them.
        if {[Stale [Tif $size $comp] $ppm $bin/bench_sysref]} {
            Log "making [file tail [Tif $size $comp]]"
            exec $bin/bench_sysref encode $ppm [Tif $size $comp] $comp $stripRows 1
        }
        # The same pixels in tiles of 256 x 256.
        if {$size in $sizes && [Stale [Tiled $size $comp] $ppm $bin/bench_sysref]} {
            Log "making [file tail [Tiled $size $comp]]"
            exec $bin/bench_sysref encode $ppm [Tiled $size $comp] $comp 0 1 tiles
        }
    }
    if {$size in $sizes && [Stale [Png $size] $ppm]} {
        Log "making [file tail [Png $size]]"
        exec {*}[Tk write $ppm [Png $size] png]
    }
}
# One-strip files, as the format's own writer makes them: the case where the
# whole decoded strip is held beside photo and raster.
set oneStripComps [lmap c {none deflate pixarlog} {expr {$c in $comps ? $c : [continue]}}]
foreach comp $oneStripComps {
    if {[Stale [OneStrip $memSize $comp] [Ppm $memSize] $bin/bench_sysref]} {
        Log "making [file tail [OneStrip $memSize $comp]]"
        exec $bin/bench_sysref encode [Ppm $memSize] [OneStrip $memSize $comp] $comp 0 1
    }
}

# ------------------------------------------------------------------------
# The groups: contenders measured back to back, in an order that turns with
# the round. Each contender is {name command}.

proc ReadGroup {size comp {layout strips}} {
    global bin python havePillow
    set tif [expr {$layout eq "tiles" ? [Tiled $size $comp] : [Tif $size $comp]}]
    set k [Reps read $size $comp]
    set group [list \
        [list ours [Tk read $tif tiff $k]] \
        [list ours1 [TkOneThread read $tif tiff $k]] \
        [list libtiff [list $bin/bench_sysref decode $tif $k]] \
        [list ppm [Tk read [Ppm $size] ppm $k]]]
    if {$::before ne ""} {
        lappend group [list before [TkBefore read $tif tiff $k]]
    }
    if {$layout eq "tiles"} {return $group}
    if {$havePillow} {
        lappend group [list pillow [list $python [file join $::here pillow.py] read $tif $k]]
    }
    return $group
}

proc WriteGroup {size comp} {
    global bin python havePillow
    set ppm [Ppm $size]
    set k [Reps write $size $comp]
    set format [list tiff -compression $comp]
    set group [list \
        [list ours [Tk write $ppm [Scratch ours.tif] $format $k]] \
        [list ours1 [TkOneThread write $ppm [Scratch ours1.tif] $format $k]] \
        [list libtiff [list $bin/bench_sysref encode $ppm [Scratch sys.tif] $comp 0 $k photo]]]
    if {$::before ne ""} {
        lappend group [list before [TkBefore write $ppm [Scratch before.tif] $format $k]]
    }
    if {$havePillow} {
        lappend group [list pillow [list $python [file join $::here pillow.py] write \
                                        $ppm [Scratch pil.tif] $comp $k]]
    }
    return $group
}

# Tk's own formats once per size and round: what a Tk user would pick
# instead of TIFF; and Tk's own share of any write.
proc TkGroup {size} {
    set ppm [Ppm $size]
    set k [Reps tk $size -]
    return [list \
        [list png-read [Tk read [Png $size] png $k]] \
        [list ppm-write [Tk write $ppm [Scratch tk.ppm] ppm $k]] \
        [list png-write [Tk write $ppm [Scratch tk.png] png $k]] \
        [list handout [Tk write $ppm [Scratch handout] handout $k]]]
}

proc CodecGroup {size comp} {
    global bin stripRows
    set tif [Tif $size $comp]
    set ppm [Ppm $size]
    set kd [Reps codec $size -]
    set ke [Reps codec $size $comp]
    set group [list \
        [list ours-decode [list $bin/bench_codec_ours decode $tif $kd]] \
        [list sys-decode [list $bin/bench_codec_sys decode $tif $kd]] \
        [list ours-encode [list $bin/bench_codec_ours encode $ppm $comp $stripRows $ke]] \
        [list sys-encode [list $bin/bench_codec_sys encode $ppm $comp $stripRows $ke]]]
    if {$comp eq "deflate"} {
        lappend group \
            [list zlib-decode [list $bin/bench_codec_sys decode $tif $kd zlib]] \
            [list zlib-encode [list $bin/bench_codec_sys encode $ppm $comp $stripRows $ke zlib]]
    }
    return [lmap contender $group {list [lindex $contender 0] [Pinned [lindex $contender 1]]}]
}

proc OneStripGroup {comp} {
    global bin memSize
    set tif [OneStrip $memSize $comp]
    return [list \
        [list ours [Tk read $tif tiff]] \
        [list libtiff [list $bin/bench_sysref decode $tif 1]] \
        [list ppm [Tk read [Ppm $memSize] ppm 1]]]
}

# A sixteenth of the largest tiled Deflate file, its top left quarter of
# each side, against the whole file.
proc RegionGroup {} {
    global memSize
    set tif [Tiled $memSize deflate]
    set q [expr {$memSize / 4}]
    return [list \
        [list full [Tk read $tif tiff 1]] \
        [list region [Tk region $tif tiff 0 0 $q $q]]]
}

# Before each measurement: no earlier output left to truncate, and no dirty
# pages of an earlier write for the kernel to flush meanwhile, so that every
# contender starts from the same state of the file system.
proc Settle {} {
    global data
    file delete {*}[glob -nocomplain -directory $data out-*]
    exec sync
}

# results(kind,size,comp,contender) is a list of {round dict} pairs.
proc RunGroup {kind size comp round group} {
    global results
    set n [llength $group]
    set turn [expr {$round % $n}]
    set ordered [concat [lrange $group $turn end] [lrange $group 0 [expr {$turn - 1}]]]
    foreach contender $ordered {
        lassign $contender name cmd
        Settle
        set m [Measure $cmd]
        lappend results($kind,$size,$comp,$name) [list $round $m]
        if {[dict exists $m error]} {
            Log "  $kind $size $comp $name: failed: [dict get $m error]"
        }
    }
}

set started [clock seconds]
set loadBefore [lindex [exec cat /proc/loadavg] 0]
set maxRounds 0
foreach size $sizes {
    foreach kind {read write tk codec} {
        foreach comp $comps {
            set maxRounds [expr {max($maxRounds, [Rounds $kind $size $comp])}]
        }
    }
}
foreach size $codecSizes {
    foreach comp $comps {
        set maxRounds [expr {max($maxRounds, [Rounds codec $size $comp])}]
    }
}

for {set round 0} {$round < $maxRounds} {incr round} {
    Log "round [expr {$round + 1}] of $maxRounds ([expr {[clock seconds] - $started}] s)"
    foreach size $sizes {
        foreach comp $comps {
            if {$round < [Rounds read $size $comp]} {
                RunGroup read $size $comp $round [ReadGroup $size $comp]
                RunGroup tiled $size $comp $round [ReadGroup $size $comp tiles]
            }
            if {$round < [Rounds write $size $comp]} {
                RunGroup write $size $comp $round [WriteGroup $size $comp]
            }
        }
        if {$round < [Rounds tk $size -]} {
            RunGroup tk $size - $round [TkGroup $size]
        }
    }
    foreach size $codecSizes {
        foreach comp $comps {
            if {$round < [Rounds codec $size $comp]} {
                RunGroup codec $size $comp $round [CodecGroup $size $comp]
            }
        }
    }
    if {$round == 0} {
        foreach comp $oneStripComps {
            RunGroup onestrip $memSize $comp 0 [OneStripGroup $comp]
        }
    }
    if {$round < 3 && "deflate" in $comps} {
        RunGroup region $memSize deflate $round [RegionGroup]
    }
}
# Instructions the codecs execute, counted by callgrind at the smallest
# codec size: the same every run, so they settle what the timings, whose
# noise is larger than the difference, cannot when the two codecs spend
# nearly all their time in the same shared library.
proc Instructions {cmd func} {
    global valgrind
    if {[catch {exec {*}$valgrind --tool=callgrind --collect-atstart=no \
                    --toggle-collect=$func --callgrind-out-file=/dev/null {*}$cmd 2>@1} out]} {
        return ""
    }
    if {[regexp {Collected : (\d+)} $out -> n]} {return $n}
    return ""
}
set instrSize [expr {[llength $codecSizes] ? [tcl::mathfunc::min {*}$codecSizes] : ""}]
if {$valgrind ne "" && $instrSize ne ""} {
    Log "counting instructions at $instrSize x $instrSize"
    foreach comp $comps {
        set tif [Tif $instrSize $comp]
        set ppm [Ppm $instrSize]
        foreach side {ours sys} {
            set prog $bin/bench_codec_$side
            set instr($comp,$side-decode) [Instructions [list $prog decode $tif 1] TIFFReadEncodedStrip]
            set instr($comp,$side-encode) [Instructions [list $prog encode $ppm $comp $stripRows 1] \
                                               TIFFWriteEncodedStrip]
        }
    }
}

set elapsed [expr {[clock seconds] - $started}]
set loadAfter [lindex [exec cat /proc/loadavg] 0]

# ------------------------------------------------------------------------
# Figures.

# Value of a key per round: a dict round -> value, for the measurements that
# succeeded.
proc PerRound {kind size comp name {key ms}} {
    global results
    set values {}
    if {![info exists results($kind,$size,$comp,$name)]} {return {}}
    foreach entry $results($kind,$size,$comp,$name) {
        lassign $entry round m
        if {[dict exists $m $key]} {dict set values $round [dict get $m $key]}
    }
    return $values
}

proc Failure {kind size comp name} {
    global results
    if {![info exists results($kind,$size,$comp,$name)]} {return ""}
    foreach entry $results($kind,$size,$comp,$name) {
        set m [lindex $entry 1]
        if {[dict exists $m error]} {return fails}
        if {[dict exists $m unsupported]} {return n/a}
    }
    return ""
}

proc Median {values} {
    set sorted [lsort -real $values]
    set n [llength $sorted]
    if {$n == 0} {return ""}
    if {$n % 2} {return [lindex $sorted [expr {$n / 2}]]}
    return [expr {([lindex $sorted [expr {$n / 2 - 1}]] + [lindex $sorted [expr {$n / 2}]]) / 2.0}]
}

# Ratios of two per-round series (numerator ÷ the sum of the denominators),
# paired by round.
proc Ratios {num dens} {
    set ratios {}
    dict for {round value} $num {
        set sum 0.0
        set complete 1
        foreach den $dens {
            if {![dict exists $den $round]} {set complete 0; break}
            set sum [expr {$sum + [dict get $den $round]}]
        }
        if {$complete && $sum > 0} {lappend ratios [expr {$value / $sum}]}
    }
    return $ratios
}

# "median (min–max)" of a list of ratios; a failure note when there is none.
proc Show {ratios {note ""}} {
    if {[llength $ratios] == 0} {return [expr {$note eq "" ? "–" : $note}]}
    set median [format %.2f [Median $ratios]]
    if {[llength $ratios] == 1} {return "$median (1 run)"}
    set lo [format %.2f [tcl::mathfunc::min {*}$ratios]]
    set hi [format %.2f [tcl::mathfunc::max {*}$ratios]]
    return "$median ($lo–$hi)"
}

# Met when the median, as the report shows it (two decimals), is within the
# limit: a difference below that is far below the noise of any figure here.
proc Met {ratios limit} {
    if {[llength $ratios] == 0} {return "–"}
    return [expr {[format %.2f [Median $ratios]] <= $limit ? "yes" : "**no**"}]
}

proc Note {kind size comp names} {
    foreach name $names {
        set failure [Failure $kind $size $comp $name]
        if {$failure ne ""} {return "$name $failure"}
    }
    return ""
}

proc Ms {series} {
    set values [dict values $series]
    if {[llength $values] == 0} {return –}
    set m [Median $values]
    return [format [expr {$m < 100 ? "%.1f" : "%.0f"}] $m]
}

set report {}
proc Line {text} {global report; append report $text \n}

set cpu [lindex [split [exec grep -m1 {model name} /proc/cpuinfo] :] 1]
set memTotal [lindex [exec grep MemTotal /proc/meminfo] 1]
Line "# Benchmark results"
Line ""
Line "Machine: [string trim $cpu], $processors CPUs, [expr {$memTotal / 1048576}] GiB,\
      [exec uname -sr]; load average [format %.1f $loadBefore] before,\
      [format %.1f $loadAfter] after (shared machine). Run\
      [clock format $started -format {%Y-%m-%d %H:%M} -gmt 1] UTC, $elapsed s."
if {![catch {exec dpkg-query -W -f {${Version}} libtiff6} v]} {
    Line "Reference: system libtiff6 $v (libdeflate, zlib, libjpeg-turbo);\
          Tk [package provide Tcl]\
          [expr {$havePillow ? "; Pillow [exec $python -c {import PIL; print(PIL.__version__)}]" : "; no Pillow"}]."
}
Line ""
Line "Every figure is a ratio of times, ours ÷ reference, measured in separate\
      processes back to back, one operation a process end to end (the codec-only\
      programs take the fastest of a few repetitions): the median over the\
      rounds, with the lowest and highest in brackets. Below 1 means we are\
      faster. Photo-like RGB images\
      of the given side; the files read are written by the system libtiff in\
      strips of $stripRows rows; our writes are one strip, as the format writes."
Line ""

Line "## End to end: read (file → photo)"
Line ""
Line "Target: ours ≤ 1.15 × (system libtiff's TIFFReadRGBAImage of the file + Tk's ppm read of the same pixels)."
Line ""
Line "| size | compression | ours ms | ÷ (libtiff + Tk ppm) | met | ÷ libtiff decode | ÷ Tk ppm read | ÷ Tk png read | ÷ Pillow |"
Line "|---|---|---|---|---|---|---|---|---|"
foreach size $sizes {
    foreach comp $comps {
        set ours [PerRound read $size $comp ours]
        set sys [PerRound read $size $comp libtiff]
        set ppm [PerRound read $size $comp ppm]
        set target [Ratios $ours [list $sys $ppm]]
        set note [Note read $size $comp {ours libtiff ppm}]
        Line "| $size² | $comp | [Ms $ours] | [Show $target $note] | [Met $target 1.15] |\
              [Show [Ratios $ours [list $sys]]] | [Show [Ratios $ours [list $ppm]]] |\
              [Show [Ratios $ours [list [PerRound tk $size - png-read]]]] |\
              [Show [Ratios $ours [list [PerRound read $size $comp pillow]]] [Note read $size $comp pillow]] |"
    }
}
Line ""

Line "## End to end: write (photo → file)"
Line ""
Line "Target: ours ≤ 1.15 × (the system libtiff's write of the same pixels, one\
      strip, starting from the photo's 4-byte pixels, + Tk's hand-out: what\
      Tk spends on a write before any format's code runs, measured with a\
      format that writes nothing)."
Line ""
Line "| size | compression | ours ms | ÷ (libtiff + hand-out) | met | ÷ libtiff write | hand-out ms | ÷ Tk ppm write | ÷ Tk png write | ÷ Pillow |"
Line "|---|---|---|---|---|---|---|---|---|---|"
foreach size $sizes {
    foreach comp $comps {
        set ours [PerRound write $size $comp ours]
        set sys [PerRound write $size $comp libtiff]
        set handout [PerRound tk $size - handout]
        set target [Ratios $ours [list $sys $handout]]
        set note [Note write $size $comp {ours libtiff}]
        Line "| $size² | $comp | [Ms $ours] | [Show $target $note] | [Met $target 1.15] |\
              [Show [Ratios $ours [list $sys]]] | [Ms $handout] |\
              [Show [Ratios $ours [list [PerRound tk $size - ppm-write]]]] |\
              [Show [Ratios $ours [list [PerRound tk $size - png-write]]]] |\
              [Show [Ratios $ours [list [PerRound write $size $comp pillow]]] [Note write $size $comp pillow]] |"
    }
}
Line ""

Line "## Reads on the worker threads"
Line ""
Line "Files in strips of $stripRows rows and in tiles of 256², both written by\
      the system libtiff, read with the threads a read uses by default\
      (N = $processors) and with one. Ratios to the system libtiff's\
      TIFFReadRGBAImage of the same file plus Tk's ppm read of the same pixels.\
      Targets with N threads: LZW, Deflate and PixarLog ≤ 0.60, JPEG and\
      PackBits ≤ 0.80, every read ≤ 0.90; one-strip files ≤ 0.90; one\
      thread ≤ the earlier build's read of the same file\
      ([expr {$before ne "" ? $before : "no earlier build given (BENCH_BEFORE)"}])."
Line ""
Line "| size | layout | compression | ours ms | ÷ (libtiff + Tk ppm) | target | met | 1 thread ÷ (libtiff + Tk ppm) | 1 thread ÷ before | met |"
Line "|---|---|---|---|---|---|---|---|---|---|"
foreach size $sizes {
    foreach {layout kind} {strips read tiles tiled} {
        foreach comp $comps {
            set ours [PerRound $kind $size $comp ours]
            set one [PerRound $kind $size $comp ours1]
            set den [list [PerRound $kind $size $comp libtiff] [PerRound $kind $size $comp ppm]]
            set limit [expr {$comp in {lzw deflate pixarlog} ? 0.6 :
                             $comp in {jpeg packbits} ? 0.8 : 0.9}]
            set target [Ratios $ours $den]
            set vsBefore [Ratios $one [list [PerRound $kind $size $comp before]]]
            Line "| $size² | $layout | $comp | [Ms $ours] |\
                  [Show $target [Note $kind $size $comp {ours libtiff ppm}]] |\
                  ≤ [format %.2f $limit] | [Met $target $limit] |\
                  [Show [Ratios $one $den] [Note $kind $size $comp ours1]] |\
                  [Show $vsBefore [Note $kind $size $comp {ours1 before}]] | [Met $vsBefore 1.0] |"
        }
    }
}
foreach comp $oneStripComps {
    set ours [PerRound onestrip $memSize $comp ours]
    set target [Ratios $ours [list [PerRound onestrip $memSize $comp libtiff] \
                                   [PerRound onestrip $memSize $comp ppm]]]
    Line "| $memSize² | one strip | $comp | [Ms $ours] |\
          [Show $target [Note onestrip $memSize $comp {ours libtiff ppm}]] | ≤ 0.90 |\
          [Met $target 0.9] | – | – | – |"
}
Line ""
if {"deflate" in $comps} {
    set region [Ratios [PerRound region $memSize deflate region] \
                       [list [PerRound region $memSize deflate full]]]
    Line "Region read: a sixteenth of the $memSize² tiled Deflate file (\-from 0 0\
          [expr {$memSize / 4}] [expr {$memSize / 4}]) ÷ the whole file:\
          [Show $region [Note region $memSize deflate {full region}]] (target ≤ 0.10:\
          [Met $region 0.1])."
    Line ""
}

Line "## Writes on the worker threads"
Line ""
Line "N = $processors processors, the threads a write uses by default\
      (pixl::tiff::configure -threads, at most 16). Ratios to the system\
      libtiff's write of the same pixels plus Tk's hand-out, as above.\
      Targets: Deflate ≤ max(0.25, 2.2/N), PixarLog ≤ max(0.1, 1/N), the\
      other compressions ≤ 1.00; on one thread\
      ([expr {$before ne "" ? "ours ÷ the earlier build's write, $before" : "no earlier build given (BENCH_BEFORE)"}])\
      ≤ 1.00."
Line ""
Line "| size | compression | ours ms, N threads | ÷ (libtiff + hand-out) | target | met | 1 thread ms | 1 thread ÷ (libtiff + hand-out) | 1 thread ÷ before | met | before ÷ (libtiff + hand-out) |"
Line "|---|---|---|---|---|---|---|---|---|---|---|"
set deflateTarget [expr {max(0.25, 2.2 / $processors)}]
set pixarTarget [expr {max(0.1, 1.0 / $processors)}]
foreach size $sizes {
    foreach comp $comps {
        set ours [PerRound write $size $comp ours]
        set one [PerRound write $size $comp ours1]
        set sys [PerRound write $size $comp libtiff]
        set handout [PerRound tk $size - handout]
        switch $comp {
            deflate {set limit $deflateTarget}
            pixarlog {set limit $pixarTarget}
            default {set limit 1.0}
        }
        set target [Ratios $ours [list $sys $handout]]
        set vsBefore [Ratios $one [list [PerRound write $size $comp before]]]
        Line "| $size² | $comp | [Ms $ours] | [Show $target [Note write $size $comp {ours libtiff}]] |\
              ≤ [format %.2f $limit] | [Met $target $limit] | [Ms $one] |\
              [Show [Ratios $one [list $sys $handout]] [Note write $size $comp {ours1 libtiff}]] |\
              [Show $vsBefore [Note write $size $comp {ours1 before}]] | [Met $vsBefore 1.0] |\
              [Show [Ratios [PerRound write $size $comp before] [list $sys $handout]]] |"
    }
}
Line ""

if {[llength $codecSizes]} {
    Line "## Codec only (strips of $stripRows rows coded in memory)"
    Line ""
    Line "Ours: the bundled libtiff with this project's codecs; reference: the\
          system libtiff with its built-in codecs, each timed by its processor\
          time, the fastest of a few repetitions, all on the same processor (Deflate through libdeflate\
          by default; \"zlib\" forces its zlib path). Target: ≤ 1.00 for each\
          of our codecs. none, lzw and packbits run libtiff's own code in both\
          libraries: they show the noise of the machine."
    Line ""
    Line "Met: the median at or below 1.00; or \"level\": the median within the\
          noise that the rows of the same code show at that size, and the codec\
          executing no more instructions than the system's (counted below)."
    Line ""
    Line "| size | compression | decode ÷ system | encode ÷ system | met | decode ÷ system zlib | encode ÷ system zlib | output size ÷ system |"
    Line "|---|---|---|---|---|---|---|---|"
    foreach size $codecSizes {
        # Both libraries run libtiff's own code for these: how far their
        # medians stray from 1 is the noise of the figures at this size.
        set noise 0 ;# hundredths
        foreach comp [lmap c {none lzw packbits} {expr {$c in $comps ? $c : [continue]}}] {
            foreach op {decode encode} {
                set r [Ratios [PerRound codec $size $comp ours-$op] [list [PerRound codec $size $comp sys-$op]]]
                if {[llength $r]} {
                    set noise [expr {max($noise, abs(round(100 * [Median $r]) - 100))}]
                }
            }
        }
        foreach comp $comps {
            set dec [Ratios [PerRound codec $size $comp ours-decode] [list [PerRound codec $size $comp sys-decode]]]
            set enc [Ratios [PerRound codec $size $comp ours-encode] [list [PerRound codec $size $comp sys-encode]]]
            if {$comp in {none lzw packbits}} {
                set met "(same code)"
            } elseif {[llength $dec] && [llength $enc]} {
                set met yes
                foreach op {decode encode} ratios [list $dec $enc] {
                    if {[Met $ratios 1.0] eq "yes"} continue
                    set fewer [expr {[info exists instr($comp,ours-$op)] &&
                                     $instr($comp,ours-$op) ne "" && $instr($comp,sys-$op) ne "" &&
                                     $instr($comp,ours-$op) <= $instr($comp,sys-$op)}]
                    if {$fewer && round(100 * [Median $ratios]) - 100 <= $noise} {
                        if {$met eq "yes"} {set met "level"}
                    } else {
                        set met "**no**"
                        break
                    }
                }
            } else {
                set met –
            }
            set zdec –
            set zenc –
            if {$comp eq "deflate"} {
                set zdec [Show [Ratios [PerRound codec $size $comp ours-decode] [list [PerRound codec $size $comp zlib-decode]]]]
                set zenc [Show [Ratios [PerRound codec $size $comp ours-encode] [list [PerRound codec $size $comp zlib-encode]]]]
            }
            set bytes [Ratios [PerRound codec $size $comp ours-encode bytes] [list [PerRound codec $size $comp sys-encode bytes]]]
            set bytes [if {[llength $bytes]} {format %.3f [Median $bytes]} else {list –}]
            Line "| $size² | $comp | [Show $dec [Note codec $size $comp {ours-decode sys-decode}]] |\
                  [Show $enc [Note codec $size $comp {ours-encode sys-encode}]] | $met | $zdec | $zenc | $bytes |"
        }
    }
    Line ""
    if {[array size instr]} {
        Line "Instructions inside the strip calls (callgrind), $instrSize², one\
              repetition: exact counts, the same every run. Where both libraries\
              spend nearly all their time in the same shared library (libjpeg-turbo,\
              zlib), the difference between the codecs is smaller than the\
              timings' noise, and this is what settles it. Deflate's default level\
              is libdeflate's 6 here and its 7 in the system library, which maps\
              zlib's 6 there: its encode counts are of different work."
        Line ""
        Line "| compression | decode ÷ system | encode ÷ system | ours decode | ours encode | fewer or equal |"
        Line "|---|---|---|---|---|---|"
        foreach comp $comps {
            set cells {}
            set fewer yes
            foreach op {decode encode} {
                set o $instr($comp,ours-$op)
                set y $instr($comp,sys-$op)
                if {$o eq "" || $y eq ""} {
                    lappend cells –
                    set fewer –
                } else {
                    lappend cells [format %.4f [expr {double($o) / $y}]]
                    if {$o > $y && $fewer ne "–"} {set fewer **no**}
                }
            }
            set counts [lmap op {decode encode} {
                expr {$instr($comp,ours-$op) eq "" ? "–" : [format %.1fM [expr {$instr($comp,ours-$op) / 1e6}]]}
            }]
            if {$comp in {none lzw packbits}} {set fewer "(same code)"}
            Line "| $comp | [join $cells { | }] | [join $counts { | }] | $fewer |"
        }
        Line ""
    }
}

Line "## Peak memory at $memSize² (whole-process maximum resident size)"
Line ""
set n [expr {$memSize * $memSize}]
Line "N = $memSize² pixels. \"Over base\" is the peak less the resident size of\
      the interpreter with Tk and the package loaded, before any image. Read\
      allowance: photo 4N + raster 4N + largest decoded strip + file size,\
      + 10%. Write allowance (the writes use the default threads, T = $threadsDefault):\
      photo 4N + compressed output + the workers' buffers, 4 MiB a thread (a\
      piece's input and its output of a megabyte each, zlib's state, a batch\
      of packed rows, and room for a finished piece waiting its turn), +\
      10%. MiB = 2²⁰ bytes; medians over the rounds."
Line ""
Line "| operation | compression | peak MiB | over base MiB | allowance MiB | within | system libtiff peak MiB |"
Line "|---|---|---|---|---|---|---|"
proc MiB {kib} {format %.0f [expr {$kib / 1024.0}]}
proc MemRow {label kind comp file stripBytes outBytes} {
    global memSize n threadsDefault
    set peak [dict values [PerRound $kind $memSize $comp ours peak]]
    set base [dict values [PerRound $kind $memSize $comp ours base]]
    set sysPeak [dict values [PerRound $kind $memSize $comp libtiff peak]]
    if {[llength $peak] == 0} {
        Line "| $label | $comp | [Note $kind $memSize $comp ours] | | | | |"
        return
    }
    set peakKiB [Median $peak]
    set over [expr {$peakKiB - [Median $base]}]
    if {$kind eq "write"} {
        # The compressed output is the file our write produced.
        set outBytes [Median [dict values [PerRound $kind $memSize $comp ours bytes]]]
        set allowance [expr {1.1 * (4.0 * $n + $outBytes + $threadsDefault * 4.0 * 1048576) / 1024}]
    } else {
        set allowance [expr {1.1 * (8.0 * $n + $stripBytes + [file size $file]) / 1024}]
    }
    set within [expr {$over <= $allowance ? "yes" : "**no**"}]
    set sysText [expr {[llength $sysPeak] ? [MiB [Median $sysPeak]] : "–"}]
    Line "| $label | $comp | [MiB $peakKiB] | [MiB $over] | [MiB $allowance] | $within | $sysText |"
}
if {$memSize in $sizes} {
    foreach comp $comps {
        MemRow "read, $stripRows-row strips" read $comp [Tif $memSize $comp] \
            [expr {$stripRows * $memSize * 3}] 0
    }
    foreach comp $oneStripComps {
        MemRow "read, one strip" onestrip $comp [OneStrip $memSize $comp] [expr {3 * $n}] 0
    }
    foreach comp $comps {
        MemRow "write, one strip" write $comp "" 0 0
    }
}
Line ""

Line "## Peak anonymous memory of reads at $memSize²"
Line ""
Line "The peak above: the file is read, not mapped, so none of the resident\
      size is the file's pages.\
      Targets: strips and tiles ≤ 1.2 × the photo (4N); one strip ≤ photo +\
      decoded strip (3N) + 10%."
Line ""
Line "| read | compression | anonymous over base MiB | target MiB | within |"
Line "|---|---|---|---|---|"
proc AnonRow {label kind comp file limitBytes} {
    global memSize
    set peak [dict values [PerRound $kind $memSize $comp ours peak]]
    set base [dict values [PerRound $kind $memSize $comp ours base]]
    if {[llength $peak] == 0} {
        Line "| $label | $comp | [Note $kind $memSize $comp ours] | | |"
        return
    }
    set anon [expr {[Median $peak] - [Median $base]}]
    set limit [expr {$limitBytes / 1024.0}]
    Line "| $label | $comp | [MiB $anon] | [MiB $limit] | [expr {$anon <= $limit ? "yes" : "**no**"}] |"
}
if {$memSize in $sizes} {
    foreach comp $comps {
        AnonRow "$stripRows-row strips" read $comp [Tif $memSize $comp] [expr {1.2 * 4 * $n}]
        AnonRow "256² tiles" tiled $comp [Tiled $memSize $comp] [expr {1.2 * 4 * $n}]
    }
    foreach comp $oneStripComps {
        AnonRow "one strip" onestrip $comp [OneStrip $memSize $comp] [expr {1.1 * 7 * $n}]
    }
}
Line ""

puts -nonewline $report
file mkdir [file dirname $out]
set f [open $out w]
puts -nonewline $f $report
close $f
Log "written to $out"
