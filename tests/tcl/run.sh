#!/bin/sh
# Runs one tcltest suite in a fresh tclsh with Tk. Under the sanitizer build
# the runtime is preloaded into this process only.
here=$(dirname "$0")
if [ -n "${PIXL_PRELOAD:-}" ]; then
  LD_PRELOAD="$PIXL_PRELOAD"
  export LD_PRELOAD
fi
exec "${TCLSH:-tclsh8.6}" "$here/run.tcl" "$@"
