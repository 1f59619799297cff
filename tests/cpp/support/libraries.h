/*
 * Shared set-up of the C++ suites: the libraries the format and codec units
 * reach through their tables, made ready in this process.
 *
 * The units are compiled against Tcl's stubs and call libtiff, libjpeg and
 * zlib through tiffTable, jpegTable and zlibTable. SetUpLibraries() (once
 * per process, idempotent) creates a real Tcl interpreter and sets Tcl's
 * stub pointer, fills the tables from the libraries linked into the test
 * (the bundled libtiff, the system's libjpeg and zlib), installs the
 * format's message handlers and registers the codecs with the bundled
 * libtiff exactly as the package does. SetUpTk() does the same and also
 * initialises Tk (needs a display).
 */
#ifndef PIXL_TEST_LIBRARIES_H
#define PIXL_TEST_LIBRARIES_H

#include <string>

#include <tcl.h>

#include "tiffCodec.h"
#include "dctpak.h"

/* The format unit's pending message of the TIFF library (one per thread). */
extern thread_local char *libraryMessage;

namespace pixltest {

/* The tables as filled from the linked libraries; tests may point
 * tiffTable/zlibTable at a modified copy and back. */
extern RastpakTable rastpakTable;
extern FlatepakTable flatepakTable;
extern DctpakTable dctpakTable;

void SetUpLibraries();
void SetUpTk();
Tcl_Interp *Interp();

/* Takes the pending library message ("" when none) and clears it. */
std::string TakeLibraryMessage();

/* A file name in the test's temporary folder (PIXL_TEST_TMP, else /tmp),
 * unique to this process. */
std::string TempPath(const std::string &name);

} // namespace pixltest

#endif
