# Driver of one tcltest suite: loads Tk and the shared test helpers, runs the
# suite, and exits non-zero when a test failed or the suite itself broke
# (tcltest alone would exit 0 in both cases).
package require Tk
wm withdraw .
package require tcltest 2.5

set suite [file normalize [lindex $argv 0]]
namespace eval ::pixl {}
set ::pixl::failures 0
# Suites call cleanupTests at their end or not at all; either way the
# failures are counted before tcltest resets its counters.
proc ::tcltest::cleanupTestsHook {} {
    incr ::pixl::failures $::tcltest::numTests(Failed)
}
# With Tk loaded, tcltest's cleanupTests ends the process itself with
# [exit 0]: that exit must still report the failures.
rename ::exit ::pixl::Exit
proc ::exit {{code 0}} {
    if {$code == 0 && $::pixl::failures > 0} {set code 1}
    ::pixl::Exit $code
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
exit
