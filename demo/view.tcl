# A small viewer: shows an image file in any photo format Tk reads, and steps
# through the pages of a TIFF file with the format option -index.
#
# Usage: wish8.6 demo/view.tcl FILE     (or: make view FILE=...)
package require Tk
package require pixl::tiff

if {$argc != 1} {
    puts stderr "usage: wish8.6 demo/view.tcl FILE"
    exit 2
}
set file [file normalize [lindex $argv 0]]
set page 0

# Whether the file starts like a TIFF file (classic or BigTIFF, either byte
# order): only those have pages to step through. Every other file is left
# to Tk to recognise.
proc isTiff {file} {
    if {[catch {open $file rb} fd]} {return 0}
    set head [read $fd 4]
    close $fd
    return [expr {$head in [list "II*\0" "MM\0*" "II+\0" "MM\0+"]}]
}

# The pages' information, one dict each, when pixl::tiff has the command
# that reads it from the directories alone; empty otherwise, or when it
# fails (the pages themselves may still read).
proc pageInfo {file} {
    if {[info commands ::pixl::tiff::info] eq ""} {return {}}
    if {[catch {::pixl::tiff::info $file} pages]} {return {}}
    return $pages
}

set tiff [isTiff $file]
set pages [expr {$tiff ? [pageInfo $file] : {}}]

wm title . "[file tail $file] - pixl::tiff viewer"
ttk::frame .bar
ttk::button .bar.prev -text "< Previous" -command {show [expr {$page - 1}]}
ttk::button .bar.next -text "Next >" -command {show [expr {$page + 1}]}
ttk::label .bar.info -anchor w
ttk::button .bar.quit -text Quit -command exit
pack .bar.prev .bar.next -side left
pack .bar.quit -side right
pack .bar.info -side left -fill x -expand 1 -padx 8
pack .bar -side top -fill x
canvas .view -background gray50 -highlightthickness 0
pack .view -side top -fill both -expand 1
bind . <Left> {.bar.prev invoke}
bind . <Right> {.bar.next invoke}
bind . <q> exit
.bar.prev state disabled
if {!$tiff} {.bar.next state disabled}

# A resolution as people write it: 300, not 300.0; 72.5 stays.
proc number {x} {
    if {[string is double -strict $x] && $x == round($x)} {return [expr {round($x)}]}
    return $x
}

# The information on page n, or an empty dict.
proc pageDict {n} {
    foreach info $::pages {
        if {[dict exists $info index] && [dict get $info index] == $n} {return $info}
    }
    return {}
}

# The size of page n as shown in photo img: the directory's where known,
# since a photo made from a later page keeps the first page's size when
# that one is larger.
proc pageSize {n img} {
    set info [pageDict $n]
    if {[dict exists $info width] && [dict exists $info height]} {
        return [list [dict get $info width] [dict get $info height]]
    }
    return [list [image width $img] [image height $img]]
}

# The status of page n: its size and, from the page information, its
# compression and resolution, and the number of pages.
proc pageText {n img} {
    lassign [pageSize $n $img] w h
    set text "page $n: $w x $h"
    set info [pageDict $n]
    if {![dict size $info]} {return $text}
    if {[dict exists $info compression]} {
        append text ", [dict get $info compression]"
    }
    if {[dict exists $info xresolution]} {
        set x [number [dict get $info xresolution]]
        set y [expr {[dict exists $info yresolution] ? [number [dict get $info yresolution]] : $x}]
        set unit [expr {[dict exists $info resolutionunit] ? [dict get $info resolutionunit] : "inch"}]
        # The TIFF numbers, should the unit come as one.
        switch -- $unit {1 {set unit none} 2 {set unit inch} 3 {set unit cm}}
        set res [expr {$x == $y ? $x : "$x x $y"}]
        append text ", " [expr {$unit eq "none" ? "$res (no unit)" : "$res per $unit"}]
    }
    return "$text ([llength $::pages] pages)"
}

# Shows page n (for a file that is not TIFF, its one image); a page that
# cannot be read keeps the current one and says why in the status line.
proc show {n} {
    global file page tiff pages
    if {$n < 0 || (!$tiff && $n > 0)} return
    set format [expr {$tiff ? [list -format [list tiff -index $n]] : {}}]
    if {[catch {image create photo -file $file {*}$format} img]} {
        if {[info exists ::current]} {
            .bar.info configure -text "[pageText $page $::current] -- page $n: $img"
        } else {
            .bar.info configure -text $img
        }
        return
    }
    if {[info exists ::current]} {image delete $::current}
    set ::current $img
    set page $n
    .view delete all
    .view create image 0 0 -anchor nw -image $img
    lassign [pageSize $page $img] w h
    .view configure -width $w -height $h
    .bar.info configure -text [expr {$tiff ? [pageText $page $img] : "$w x $h"}]
    .bar.prev state [expr {$page == 0 ? "disabled" : "!disabled"}]
    set last [expr {!$tiff || ([llength $pages] && $page == [llength $pages] - 1)}]
    .bar.next state [expr {$last ? "disabled" : "!disabled"}]
}

show 0
