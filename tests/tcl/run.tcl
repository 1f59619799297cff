# Driver of one tcltest suite: loads Tk and the shared test helpers, runs the
# suite, and exits non-zero when a test failed or the suite itself broke
# (tcltest alone would exit 0 in both cases).
package require Tk
wm withdraw .
package require tcltest 2.5

set suite [file normalize [lindex $argv 0]]
# tcltest would take the suite's name for one of its own options.
set argv {}
set argc 0
# With Tk present, cleanupTests ends the process with status 0 unless the
# run counts as interactive: claim it is, so the status below is the one.
::tcltest::testConstraint interactive 1
namespace eval ::pixl {}
set ::pixl::failures 0
# Suites call cleanupTests at their end or not at all; either way the
# failures are counted before tcltest resets its counters.
proc ::tcltest::cleanupTestsHook {} {
    incr ::pixl::failures $::tcltest::numTests(Failed)
}
::tcltest::configure -verbose {body error skip} -testdir [file dirname $suite]
source [file join [file dirname [info script]] common.tcl]
if {[catch {uplevel #0 [list source $suite]} msg opts]} {
    puts stderr "suite $suite broke: $msg\n[dict get $opts -errorinfo]"
    exit 2
}
if {$::tcltest::numTests(Total) > 0} {
    ::tcltest::cleanupTests
}
exit [expr {$::pixl::failures > 0 ? 1 : 0}]
