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
if [ -n "${PIXL_PRELOAD:-}" ]; then
  LD_PRELOAD="$PIXL_PRELOAD"
  export LD_PRELOAD
fi
exec "${TCLSH:-tclsh8.6}" "$here/run.tcl" "$@"
