/*
 * Internals of the format unit that in-process programs drive directly: the
 * C++ tests and the fuzzers call the very operations Tk calls, through the
 * format record, with the same stream adapters and message capture, instead
 * of copies of them. Nothing here is exported from the package's shared
 * object (its symbols are hidden).
 */
#ifndef TIFFINTERNAL_H
#define TIFFINTERNAL_H

#include <tcl.h>
#include <tk.h>

#include <cstdarg>

#include "pixlbase.h"
#include "tiffCodec.h"

/* pixl::base's entry table; a program that runs the format without the
 * package loader points it at a table of its own. */
extern const PixlBaseTable *baseTable;

/* The pending message of the TIFF library on this thread, or NULL. */
extern thread_local char *libraryMessage;

/* The header probe shared by both match operations. */
int ProbeHeader(PixlHandle *handle, int *widthPtr, int *heightPtr);

extern "C" {

/* The "tiff" photo format record: name and the six operations. */
extern Tk_PhotoImageFormat tiffFormat;

/* The TIFF library's message handlers. */
void CaptureLibraryError(const char *module, const char *format, va_list args);
void IgnoreLibraryWarning(const char *module, const char *format, va_list args);

/* Stream adapters over a PixlHandle, as handed to TIFFClientOpen. */
tmsize_t MemReadProc(thandle_t clientData, void *buffer, tmsize_t size);
tmsize_t MemWriteProc(thandle_t clientData, void *buffer, tmsize_t size);
toff_t MemSeekProc(thandle_t clientData, toff_t offset, int whence);
toff_t MemSizeProc(thandle_t clientData);
tmsize_t ChanReadProc(thandle_t clientData, void *buffer, tmsize_t size);
tmsize_t ChanWriteProc(thandle_t clientData, void *buffer, tmsize_t size);
toff_t ChanSeekProc(thandle_t clientData, toff_t offset, int whence);
toff_t ChanSizeProc(thandle_t clientData);
int NoCloseProc(thandle_t clientData);
int NoMapProc(thandle_t clientData, void **base, toff_t *size);
void NoUnmapProc(thandle_t clientData, void *base, toff_t size);

} /* extern "C" */

#endif /* TIFFINTERNAL_H */
