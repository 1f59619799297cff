/*
 * The companion libraries: acquiring the entry tables of pixl::base, the
 * TIFF library, the JPEG library and zlib from their packages, installing
 * the TIFF library's message handlers and registering this project's codecs
 * with it.
 */
#ifndef TIFFLIBRARIES_H
#define TIFFLIBRARIES_H

#include <tcl.h>

#include "pixlbase.h"
#include "tiffCodec.h"

/* pixl::base's entry table; a program that runs the format without the
 * package loader points it at a table of its own. */
extern const PixlBaseTable *baseTable;

/* Requires pixl::base and keeps its entry table. Returns the version Tcl
 * reports, or NULL (Tcl's message in the result, or none when the package
 * hands out no table). */
const char *AcquireBaseTable(Tcl_Interp *interp, const char *version, int exact);

/* Acquires the TIFF and JPEG tables, drops a pending message, installs the
 * TIFF library's message handlers and registers the codecs once per
 * process. TCL_ERROR at the first failure, what was done before it left in
 * force. */
int InitCompanionLibraries(Tcl_Interp *interp);

/* The TIFF library's errors go to the message capture, its warnings are
 * dropped; entries the table lacks are skipped. */
void InstallLibraryHandlers(const RastpakTable *tiff);

/* Registers Deflate (32946 and 8), JPEG and PixarLog with the library behind
 * the table, in this order. */
void RegisterCodecs(const RastpakTable *tiff);

#endif /* TIFFLIBRARIES_H */
