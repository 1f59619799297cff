#!/bin/sh
# The tclsh of the child processes in the sanitizer run: the runtime goes
# into them as into the suite's own process, and no further.
LD_PRELOAD="$PIXL_PRELOAD"
export LD_PRELOAD
exec "${TCLSH:-tclsh8.6}" "$@"
