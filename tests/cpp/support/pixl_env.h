/*
 * An in-process stand-in for the package loader: Tk interpreters in which
 * "package require pixl::tiff" loads the format unit linked into the test
 * program, with pixl::base, dctpak and flatepak as static packages and
 * rastpak handing out a table the test may edit before the first load.
 * The interpreters need a display (the suite runs under Xvfb).
 */
#ifndef PIXL_ENV_H
#define PIXL_ENV_H

#include <tcl.h>
#include <tk.h>

#include "rastpak.h"

namespace pixltest {

/* A new interpreter with Tk loaded, the stub tables set and the packages
 * known; the format is not loaded yet. Never NULL (aborts the test program
 * when Tk cannot start). */
Tcl_Interp *NewInterp();

/* A new interpreter as above with pixl::tiff loaded into it. */
Tcl_Interp *LoadedInterp();

/* The table rastpak hands out, filled from the bundled library on first
 * use. Edits take effect for the loads that follow. */
RastpakTable &RastpakTableForLoads();

/* The pending library message of the calling thread (NULL when none), and
 * its release. */
const char *PendingMessage();
void DropPendingMessage();

} // namespace pixltest

#endif /* PIXL_ENV_H */
