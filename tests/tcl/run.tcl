# Driver of one tcltest suite: loads Tk and the shared test helpers, runs the
# suite, and exits non-zero when a test failed, when the suite itself broke,
# or when it ran no test at all (tcltest alone would exit 0 in all cases).
#
#   run.tcl SUITE ?tcltest option value ...?
#
# The options after the suite, then those in PIXL_TEST_ARGS (a Tcl list, so
# that they reach a suite run by ctest), go to tcltest::configure: with
# -match or -skip only the cases chosen run.
package require Tk
wm withdraw .
package require tcltest 2.5

namespace eval ::pixl {
    variable failures 0
    variable ranTests 0
    variable passed 0
    variable options {}
}

# tcltest resets its counters in cleanupTests, and with Tk loaded it then
# calls [exit] itself, always with 0; a suite may also exit on its own. So
# the counters are folded in at cleanup (before tcltest resets them) and at
# exit (a suite that never cleaned up), and every exit goes through the
# verdict.
proc ::tcltest::cleanupTestsHook {} {
    ::pixl::FoldCounters
}
proc ::pixl::FoldCounters {} {
    variable failures
    variable ranTests
    variable passed
    incr failures $::tcltest::numTests(Failed)
    incr ranTests $::tcltest::numTests(Total)
    incr passed $::tcltest::numTests(Passed)
}
rename ::exit ::pixl::RealExit
proc ::exit {{code 0}} {
    ::pixl::FoldCounters
    if {$code == 0 && $::pixl::failures > 0} {
        set code 1
    } elseif {$code == 0 && $::pixl::ranTests == 0} {
        puts stderr "suite ran no test"
        set code 3
    } elseif {$code == 0 && [llength $::pixl::options] && $::pixl::passed == 0} {
        # A chosen case whose name is mistyped must not pass unnoticed.
        puts stderr "no test ran with the options $::pixl::options"
        set code 3
    }
    # The suite's scratch folder goes with a passing run; a failing one
    # leaves it for a look at the fixtures.
    if {$code == 0 && [info exists ::pixl::scratchDir]} {
        catch {file delete -force $::pixl::scratchDir}
    }
    ::pixl::RealExit $code
}

set suite [file normalize [lindex $argv 0]]
set ::pixl::options [lrange $argv 1 end]
if {[info exists ::env(PIXL_TEST_ARGS)]} {
    lappend ::pixl::options {*}$::env(PIXL_TEST_ARGS)
}
if {[catch {::tcltest::configure -verbose {body error skip} -testdir [file dirname $suite] \
                {*}$::pixl::options} msg]} {
    puts stderr "bad tcltest options \"$::pixl::options\": $msg"
    ::pixl::RealExit 2
}
source [file join [file dirname [info script]] common.tcl]
if {[catch {uplevel #0 [list source $suite]} msg opts]} {
    puts stderr "suite $suite broke: $msg\n[dict get $opts -errorinfo]"
    ::pixl::RealExit 2
}
if {$::tcltest::numTests(Total) > 0} {
    # Prints the summary (and exits through the verdict above).
    ::tcltest::cleanupTests
}
exit 0
