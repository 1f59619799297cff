# A small viewer: shows a TIFF file (or any photo Tk reads) and steps
# through its images with the format option -index.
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

# Shows page n; a page that cannot be read keeps the current one and says
# why in the status line.
proc show {n} {
    global file page
    if {$n < 0} return
    if {[catch {image create photo -file $file -format [list tiff -index $n]} img]} {
        if {[info exists ::current]} {
            .bar.info configure -text "page $page: [image width $::current] x [image height $::current] -- page $n: $img"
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
    .view configure -width [image width $img] -height [image height $img]
    .bar.info configure -text "page $page: [image width $img] x [image height $img]"
    .bar.prev state [expr {$page == 0 ? "disabled" : "!disabled"}]
}

show 0
