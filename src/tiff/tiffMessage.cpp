/*
 * Capture of the TIFF library's messages (tiffMessage.h). Codec errors
 * reported through the library's error function arrive here too.
 */
#include "tiffMessage.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

thread_local char *libraryMessage = nullptr;

/* The record this thread's reports go to; NULL outside any operation. */
static thread_local LibraryMessages *routedRecord = nullptr;

/* "module: text", or the text alone without a module, cut to the buffer.
 * errno is kept, so that a failed open can still report the system's
 * reason after the library's own error. */
static void FormatMessage(char (&buffer)[kMessageBufferSize], const char *module,
                          const char *format, va_list args)
{
    int savedErrno = errno;
    int used = 0;
    buffer[0] = '\0';
    if (module != nullptr) {
        used = std::snprintf(buffer, sizeof buffer, "%s: ", module);
        if (used < 0) used = 0;
        if (used > kMessageBufferSize - 1) used = kMessageBufferSize - 1;
    }
    std::vsnprintf(buffer + used, sizeof buffer - static_cast<size_t>(used), format, args);
    errno = savedErrno;
}

/*
 * The TIFF library's process-wide error handler: what a thread working for
 * an operation reports goes to that operation's record; anything else
 * becomes the thread's pending message, replacing an older one.
 */
extern "C" void CaptureLibraryError(const char *module, const char *format, va_list args)
{
    if (routedRecord != nullptr) {
        routedRecord->Capture(module, format, args);
        return;
    }
    int savedErrno = errno;
    char buffer[kMessageBufferSize];
    FormatMessage(buffer, module, format, args);
    ReleaseLibraryMessage();
    size_t length = std::strlen(buffer);
    libraryMessage = static_cast<char *>(std::malloc(length + 1));
    if (libraryMessage != nullptr) std::memcpy(libraryMessage, buffer, length + 1);
    errno = savedErrno;
}

/*
 * The warnings by which a decoder says that its data ended before the rows
 * did, by the start of their format: the fax decoders' end of data inside
 * a row, and a JBIG strip that decoded to fewer bytes than it holds. Other
 * warnings (a damaged fax row that the decoder mends, tags it corrects)
 * leave the page read as the library reads it.
 */
static bool DataEnded(const char *format)
{
    static const char *const kStarts[] = {
        "Premature EOF at line", /* Fax3Decode1D, Fax3Decode2D, Fax4Decode */
        "Only decoded ",         /* JBIG */
    };
    if (format == nullptr) return false;
    for (const char *start : kStarts) {
        if (std::strncmp(format, start, std::strlen(start)) == 0) return true;
    }
    return false;
}

/* The process-wide warning handler: a warning that the data ended, on a
 * thread working for an operation, becomes that operation's error; the rest
 * are dropped. */
extern "C" void CaptureLibraryWarning(const char *module, const char *format, va_list args)
{
    if (routedRecord != nullptr && DataEnded(format)) {
        routedRecord->Capture(module, format, args);
    }
}

/* A handle's own error handler: into the record it was opened for, and no
 * further (a non-zero result keeps the process-wide handler out of it). */
extern "C" int CaptureHandleError(TIFF *, void *userData, const char *module,
                                  const char *format, va_list args)
{
    static_cast<LibraryMessages *>(userData)->Capture(module, format, args);
    return 1;
}

/* A handle's own warning handler, the same way into its record. */
extern "C" int CaptureHandleWarning(TIFF *, void *userData, const char *module,
                                    const char *format, va_list args)
{
    if (userData != nullptr && DataEnded(format)) {
        static_cast<LibraryMessages *>(userData)->Capture(module, format, args);
    }
    return 1;
}

void ReleaseLibraryMessage()
{
    std::free(libraryMessage);
    libraryMessage = nullptr;
}

/* ------------------------------------------------------------------------
 * An operation's record
 * ------------------------------------------------------------------------ */

void LibraryMessages::Capture(const char *module, const char *format, va_list args)
{
    /* Formatted outside the lock: a long text costs no other thread time. */
    char buffer[kMessageBufferSize];
    FormatMessage(buffer, module, format, args);
    std::lock_guard<std::mutex> lock(mutex_);
    std::memcpy(text_, buffer, sizeof text_);
    pending_ = true;
}

bool LibraryMessages::Pending()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return pending_;
}

void LibraryMessages::Clear()
{
    std::lock_guard<std::mutex> lock(mutex_);
    pending_ = false;
}

void LibraryMessages::Report(Tcl_Interp *interp)
{
    char text[kMessageBufferSize];
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!pending_) return;
        std::memcpy(text, text_, sizeof text);
        pending_ = false;
    }
    Tcl_AppendResult(interp, text, (char *)nullptr);
}

/* ------------------------------------------------------------------------
 * Routes
 * ------------------------------------------------------------------------ */

/* The largest single allocation the TIFF library may make for a handle of
 * a format operation. */
constexpr tmsize_t kMaxLibraryAllocation = tmsize_t(1) << 30;

OperationMessages::OperationMessages() : outer_(routedRecord)
{
    routedRecord = &record_;
    const RastpakTable *t = tiffTable;
    if (t != nullptr && t->TIFFOpenOptionsAlloc != nullptr && t->TIFFOpenOptionsFree != nullptr &&
        t->TIFFOpenOptionsSetErrorHandlerExtR != nullptr &&
        t->TIFFOpenOptionsSetWarningHandlerExtR != nullptr) {
        options_ = t->TIFFOpenOptionsAlloc();
        if (options_ != nullptr) {
            t->TIFFOpenOptionsSetErrorHandlerExtR(options_, CaptureHandleError, &record_);
            t->TIFFOpenOptionsSetWarningHandlerExtR(options_, CaptureHandleWarning, &record_);
            /* No strip, tile or directory array of a real file needs more
             * in one piece; a crafted one that claims more is refused by the
             * library with its message instead of taking the memory. */
            if (t->TIFFOpenOptionsSetMaxSingleMemAlloc != nullptr) {
                t->TIFFOpenOptionsSetMaxSingleMemAlloc(options_, kMaxLibraryAllocation);
            }
        }
    }
}

OperationMessages::~OperationMessages()
{
    if (options_ != nullptr) tiffTable->TIFFOpenOptionsFree(options_);
    routedRecord = outer_;
}

MessageRoute::MessageRoute(LibraryMessages &record) : outer_(routedRecord)
{
    routedRecord = &record;
}

MessageRoute::~MessageRoute()
{
    routedRecord = outer_;
}

LibraryMessages *CurrentMessages()
{
    return routedRecord;
}

bool LibraryMessagePending()
{
    return routedRecord != nullptr ? routedRecord->Pending() : libraryMessage != nullptr;
}

void DropLibraryMessage()
{
    if (routedRecord != nullptr) {
        routedRecord->Clear();
    } else {
        ReleaseLibraryMessage();
    }
}

void ReportLibraryMessage(Tcl_Interp *interp)
{
    if (routedRecord != nullptr) {
        routedRecord->Report(interp);
    } else if (libraryMessage != nullptr) {
        Tcl_AppendResult(interp, libraryMessage, (char *)nullptr);
        ReleaseLibraryMessage();
    }
}
