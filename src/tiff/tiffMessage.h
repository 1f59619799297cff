/*
 * The TIFF library's messages: its error handler keeps the last error as the
 * pending message of this thread, its warning handler drops warnings, and
 * the format operations move a pending message into the interpreter result
 * when they fail.
 */
#ifndef TIFFMESSAGE_H
#define TIFFMESSAGE_H

#include <tcl.h>

#include <cstdarg>

/* The pending message: one per thread, so that the operations of
 * interpreters in different threads never see each other's errors.
 * Allocated with Tcl_Alloc; NULL when nothing is pending. */
extern thread_local char *libraryMessage;

extern "C" {
/* The handlers, of the TIFF library's TIFFErrorHandler type. */
void CaptureLibraryError(const char *module, const char *format, va_list args);
void IgnoreLibraryWarning(const char *module, const char *format, va_list args);
}

/* Whether a message is pending. */
bool LibraryMessagePending();

/* Drops a pending message unreported. */
void ReleaseLibraryMessage();
inline void DropLibraryMessage()
{
    ReleaseLibraryMessage();
}

/* Moves a pending message into the interpreter result, directly behind what
 * the result already holds. */
void ReportLibraryMessage(Tcl_Interp *interp);

#endif /* TIFFMESSAGE_H */
