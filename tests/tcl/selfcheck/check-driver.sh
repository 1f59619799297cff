#!/bin/sh
# Runs the suite driver on suites with a known outcome and checks its exit
# status and that the outcome came from the suite, not from a broken start.
here=$(dirname "$0")
driver="$here/../run.sh"
status=0
# The cases below choose their own tcltest options.
unset PIXL_TEST_ARGS
# suite, expected status ("nonzero" for any failure), text the output shows,
# then the driver's further arguments
check() {
    suite=$1 want=$2 text=$3
    shift 3
    label="$suite${*:+ $*}${PIXL_TEST_ARGS:+ (PIXL_TEST_ARGS $PIXL_TEST_ARGS)}"
    out=$("$driver" "$here/$suite" "$@" 2>&1)
    code=$?
    case $want in
    nonzero) [ "$code" -ne 0 ] ;;
    *) [ "$code" -eq "$want" ] ;;
    esac || { echo "FAIL $label: exit status $code, expected $want"; echo "$out"; status=1; return; }
    case $out in
    *"$text"*) echo "ok   $label: exit status $code" ;;
    *) echo "FAIL $label: output lacks '$text'"; echo "$out"; status=1 ;;
    esac
}
check passing.tcl 0 "Passed	1"
check passing-cleanup.tcl 0 "Passed	1"
check failing.tcl 1 "selfcheck-1 FAILED"
check failing-cleanup.tcl 1 "failing-cleanup-1 FAILED"
check erroring.tcl 1 "thrown on purpose"
check exiting.tcl 1 "exiting-1 FAILED"
check throwing.tcl nonzero "suite broken on purpose"
check empty.tcl nonzero "suite ran no test"
# tcltest options, from the command line or the environment: only the
# chosen case runs (here the passing one), and a choice of none fails.
check failing-cleanup.tcl 0 "Passed	1	Skipped	1	Failed	0" -match failing-cleanup-2
check failing-cleanup.tcl 1 "Passed	0	Skipped	1	Failed	1" -skip failing-cleanup-2
PIXL_TEST_ARGS="-match failing-cleanup-2"
export PIXL_TEST_ARGS
check failing-cleanup.tcl 0 "Passed	1	Skipped	1	Failed	0"
unset PIXL_TEST_ARGS
check passing.tcl nonzero "no test ran with the options -match nosuch" -match nosuch
check passing.tcl 2 "bad tcltest options" -bogus 1
exit $status
