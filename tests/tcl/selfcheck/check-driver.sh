#!/bin/sh
# Runs the suite driver on suites with a known outcome and checks its exit
# status and that the outcome came from the suite, not from a broken start.
here=$(dirname "$0")
driver="$here/../run.sh"
status=0
# suite, expected status ("nonzero" for any failure), text the output shows
check() {
    out=$("$driver" "$here/$1" 2>&1)
    code=$?
    case $2 in
    nonzero) [ "$code" -ne 0 ] ;;
    *) [ "$code" -eq "$2" ] ;;
    esac || { echo "FAIL $1: exit status $code, expected $2"; echo "$out"; status=1; return; }
    case $out in
    *"$3"*) echo "ok   $1: exit status $code" ;;
    *) echo "FAIL $1: output lacks '$3'"; echo "$out"; status=1 ;;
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
exit $status
