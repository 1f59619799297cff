/*
 * Capture of the TIFF library's messages (tiffMessage.h). Codec errors
 * reported through the library's error function arrive here too.
 */
#include "tiffMessage.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

/* Room for 2047 characters and the terminating NUL. */
constexpr int kMessageBufferSize = 2048;

thread_local char *libraryMessage = nullptr;

/*
 * The TIFF library's error handler: keeps "module: text" (or the text alone
 * without a module) as the pending message, replacing an older one. Text
 * beyond the buffer is cut at 2047 characters. errno is kept, so that a
 * failed open can still report the system's reason.
 */
extern "C" void CaptureLibraryError(const char *module, const char *format, va_list args)
{
    int savedErrno = errno;
    char buffer[kMessageBufferSize];
    int used = 0;
    buffer[0] = '\0';
    if (module != nullptr) {
        used = std::snprintf(buffer, sizeof buffer, "%s: ", module);
        if (used < 0) used = 0;
        if (used > kMessageBufferSize - 1) used = kMessageBufferSize - 1;
    }
    std::vsnprintf(buffer + used, sizeof buffer - static_cast<size_t>(used), format, args);
    ReleaseLibraryMessage();
    size_t length = std::strlen(buffer);
    libraryMessage = Tcl_Alloc(static_cast<unsigned int>(length + 1));
    std::memcpy(libraryMessage, buffer, length + 1);
    errno = savedErrno;
}

/* Warnings of the TIFF library are dropped. */
extern "C" void IgnoreLibraryWarning(const char *, const char *, va_list)
{
}

bool LibraryMessagePending()
{
    return libraryMessage != nullptr;
}

void ReleaseLibraryMessage()
{
    if (libraryMessage != nullptr) {
        Tcl_Free(libraryMessage);
        libraryMessage = nullptr;
    }
}

void ReportLibraryMessage(Tcl_Interp *interp)
{
    if (libraryMessage != nullptr) {
        Tcl_AppendResult(interp, libraryMessage, (char *)nullptr);
        ReleaseLibraryMessage();
    }
}
