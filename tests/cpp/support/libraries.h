/*
 * Shared set-up of the C++ suites: the libraries the format and codec units
 * reach through their tables, made ready in this process, in one of two
 * ways.
 *
 * The units are compiled against Tcl's stubs and call libtiff, libjpeg and
 * zlib through tiffTable, jpegTable and zlibTable.
 *
 * Linked directly, for the suites that drive the codecs and the format's
 * operations: SetUpLibraries() (once per process, idempotent) creates a
 * real Tcl interpreter and sets Tcl's stub pointer, fills the tables from
 * the libraries linked into the test (the bundled libtiff, the system's
 * libjpeg and zlib), points pixl::base's table at its real operations,
 * installs the format's message handlers and registers the codecs with the
 * bundled libtiff as the package does. No display is needed.
 *
 * Through the package loader, for the suites that check what loading the
 * package does (its registration, its handlers, its allocator choice):
 * NewInterp() and LoadedInterp() give Tk interpreters in which "package
 * require pixl::tiff" loads the format unit linked into the test program,
 * with pixl::base, dctpak and flatepak as static packages and rastpak
 * handing out a table the test may edit before the first load. These need
 * a display (the suite runs under Xvfb).
 */
#ifndef PIXL_TEST_LIBRARIES_H
#define PIXL_TEST_LIBRARIES_H

#include <string>

#include <tcl.h>
#include <tk.h>

#include "tiffCodec.h"
#include "dctpak.h"
#include "pixlbase.h"

/* The format unit's pending message of the TIFF library (one per thread). */
extern thread_local char *libraryMessage;

namespace pixltest {

/* The tables as filled from the linked libraries; tests may point
 * tiffTable/zlibTable at a modified copy and back. */
extern RastpakTable rastpakTable;
extern FlatepakTable flatepakTable;
extern DctpakTable dctpakTable;

void SetUpLibraries();
Tcl_Interp *Interp();

/* A new interpreter with Tk loaded, the stub tables set and the packages
 * known; the format is not loaded yet. Never NULL (ends the test program
 * when Tk cannot start). */
Tcl_Interp *NewInterp();

/* A new interpreter as above with pixl::tiff loaded into it. */
Tcl_Interp *LoadedInterp();

/* The table the rastpak stand-in hands out, filled from the bundled library
 * on first use. Edits take effect for the loads that follow. A table of its
 * own, so that the direct set-up never undoes them. */
RastpakTable &RastpakTableForLoads();

/* Takes the pending library message ("" when none) and clears it. */
std::string TakeLibraryMessage();

/* The pending library message of the calling thread (NULL when none, which
 * an empty message is not), and its release. */
const char *PendingMessage();
void DropPendingMessage();

/* A file name in the test's temporary folder (PIXL_TEST_TMP, else /tmp),
 * unique to this process. */
std::string TempPath(const std::string &name);

} // namespace pixltest

#endif
