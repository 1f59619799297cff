#!/bin/sh
# Runs one tcltest suite in a fresh tclsh with Tk. Under the sanitizer build
# the runtime is preloaded into this process only.
here=$(dirname "$0")
# The Debian package test installs the packages into the system, where every
# tclsh on the machine (any checkout's suites, interpreters a suite creates
# itself) would find them: suites hold this lock shared for their run, that
# test holds it alone. The descriptor stays open in tclsh.
lock=/tmp/pixltiff-deb-test.lock
[ -e "$lock" ] || : 2>/dev/null >>"$lock"
if [ -r "$lock" ]; then
  exec 9<"$lock"
  flock -s -w 900 9 || echo "run.sh: waited 15 minutes for $lock; running anyway" >&2
fi
if [ -z "${PIXL_PRELOAD:-}" ]; then
  exec "${TCLSH:-tclsh8.6}" "$here/run.tcl" "$@"
fi
# Sanitized: LeakSanitizer's exit-time scan itself now and then crashes on
# this kind of machine ("LeakSanitizer has encountered a fatal error",
# after "Tracer caught signal 11"), with every test passed and no leak
# reported. That is the tool failing, not the suite: the suite runs once
# more, and only a second such crash fails it. A leak report, a failed test
# or any other error fails it at once.
LD_PRELOAD="$PIXL_PRELOAD"
export LD_PRELOAD
log=$(mktemp)
for attempt in 1 2; do
  "${TCLSH:-tclsh8.6}" "$here/run.tcl" "$@" 2>"$log"
  status=$?
  cat "$log" >&2
  if [ "$status" -ne 0 ] && [ "$attempt" -eq 1 ] &&
     grep -q "LeakSanitizer has encountered a fatal error" "$log" &&
     ! grep -q "ERROR: LeakSanitizer: detected memory leaks" "$log"; then
    echo "run.sh: LeakSanitizer itself crashed at exit; running the suite once more" >&2
    continue
  fi
  break
done
rm -f "$log"
exit "$status"
