/*
 * Capture of the TIFF library's messages (tiffMessage.h). Codec errors
 * reported through the library's error function arrive here too.
 */
#include "tiffMessage.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

thread_local char *libraryMessage = nullptr;

/* The record this thread's reports go to; NULL outside any operation. */
static thread_local LibraryMessages *routedRecord = nullptr;

/* "module: text", or the text alone without a module, cut to the buffer;
 * returns how many of its bytes name the module (-1: none). errno is kept,
 * so that a failed open can still report the system's reason after the
 * library's own error. */
static int FormatMessage(char (&buffer)[kMessageBufferSize], const char *module, const char *format,
                         va_list args)
{
    int savedErrno = errno;
    int used = 0;
    int moduleLength = -1;
    buffer[0] = '\0';
    if (module != nullptr) {
        used = std::snprintf(buffer, sizeof buffer, "%s: ", module);
        if (used < 0) used = 0;
        if (used > kMessageBufferSize - 1) used = kMessageBufferSize - 1;
        /* All of the module, or as much of it as the buffer holds. */
        size_t named = std::strlen(module);
        size_t held = std::strlen(buffer);
        moduleLength = static_cast<int>(named < held ? named : held);
    }
    std::vsnprintf(buffer + used, sizeof buffer - static_cast<size_t>(used), format, args);
    errno = savedErrno;
    return moduleLength;
}

/* Appends a library message to the result; when it is the whole message,
 * its code is the library's, with the module it names. */
static void AppendLibraryText(Tcl_Interp *interp, const char *text, int moduleLength,
                              const char *name = nullptr)
{
    bool alone = Tcl_GetStringResult(interp)[0] == '\0';
    if (name != nullptr && name[0] != '\0') {
        size_t length = std::strlen(name);
        if (std::strncmp(text, name, length) != 0 || text[length] != ':') {
            Tcl_AppendResult(interp, name, ": ", (char *)nullptr);
        }
    }
    Tcl_AppendResult(interp, text, (char *)nullptr);
    if (!alone) return;
    std::string module(text, moduleLength > 0 ? size_t(moduleLength) : 0);
    SetErrorKind(interp, ErrorKind::kLibrary, moduleLength >= 0 ? module.c_str() : nullptr);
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
    int moduleLength = FormatMessage(buffer, module, format, args);
    ReleaseLibraryMessage();
    /* Behind the text's NUL, the bytes of it that name the module: the
     * message stays one C string in one allocation. */
    size_t length = std::strlen(buffer);
    libraryMessage = static_cast<char *>(std::malloc(length + 1 + sizeof moduleLength));
    if (libraryMessage != nullptr) {
        std::memcpy(libraryMessage, buffer, length + 1);
        std::memcpy(libraryMessage + length + 1, &moduleLength, sizeof moduleLength);
    }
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
    if (routedRecord == nullptr) return;
    if (DataEnded(format)) {
        routedRecord->Capture(module, format, args);
    } else {
        routedRecord->CaptureWarning(module, format, args);
    }
}

/* A handle's own error handler: into the record it was opened for, and no
 * further (a non-zero result keeps the process-wide handler out of it). */
extern "C" int CaptureHandleError(TIFF *, void *userData, const char *module, const char *format,
                                  va_list args)
{
    static_cast<LibraryMessages *>(userData)->Capture(module, format, args);
    return 1;
}

/* A handle's own warning handler, the same way into its record. */
extern "C" int CaptureHandleWarning(TIFF *, void *userData, const char *module, const char *format,
                                    va_list args)
{
    if (userData == nullptr) return 1;
    if (DataEnded(format)) {
        static_cast<LibraryMessages *>(userData)->Capture(module, format, args);
    } else {
        static_cast<LibraryMessages *>(userData)->CaptureWarning(module, format, args);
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

void LibraryMessages::Keep(Kept &kept, const char *module, const char *format, va_list args)
{
    /* Formatted outside the lock: a long text costs no other thread time. */
    char buffer[kMessageBufferSize];
    int moduleLength = FormatMessage(buffer, module, format, args);
    std::lock_guard<std::mutex> lock(mutex_);
    std::memcpy(kept.text, buffer, sizeof kept.text);
    kept.moduleLength = moduleLength;
    kept.pending = true;
}

bool LibraryMessages::Take(Kept &kept, char *text, int *moduleLength)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (!kept.pending) return false;
    std::memcpy(text, kept.text, sizeof kept.text);
    *moduleLength = kept.moduleLength;
    kept.pending = false;
    return true;
}

void LibraryMessages::Capture(const char *module, const char *format, va_list args)
{
    Keep(error_, module, format, args);
}

void LibraryMessages::CaptureWarning(const char *module, const char *format, va_list args)
{
    Keep(warning_, module, format, args);
}

bool LibraryMessages::Pending()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return error_.pending;
}

void LibraryMessages::Clear()
{
    std::lock_guard<std::mutex> lock(mutex_);
    error_.pending = false;
}

void LibraryMessages::Report(Tcl_Interp *interp, const char *name)
{
    char text[kMessageBufferSize];
    int moduleLength;
    if (Take(error_, text, &moduleLength)) AppendLibraryText(interp, text, moduleLength, name);
}

bool LibraryMessages::ReportWarning(Tcl_Interp *interp)
{
    char text[kMessageBufferSize];
    int moduleLength;
    if (!Take(warning_, text, &moduleLength)) return false;
    AppendLibraryText(interp, text, moduleLength);
    return true;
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

bool ReportLibraryWarning(Tcl_Interp *interp)
{
    return routedRecord != nullptr && routedRecord->ReportWarning(interp);
}

void ReportLibraryMessage(Tcl_Interp *interp, const char *name)
{
    if (routedRecord != nullptr) {
        routedRecord->Report(interp, name);
    } else if (libraryMessage != nullptr) {
        int moduleLength;
        std::memcpy(&moduleLength, libraryMessage + std::strlen(libraryMessage) + 1,
                    sizeof moduleLength);
        AppendLibraryText(interp, libraryMessage, moduleLength, name);
        ReleaseLibraryMessage();
    }
}

/* ------------------------------------------------------------------------
 * Error codes
 * ------------------------------------------------------------------------ */

/* The words of the kinds, in ErrorKind's order. */
static const char *const kErrorKindWords[] = {
    "FORMAT", "INDEX", "DATA", "LIMIT", "MEMORY", "LIBRARY", "APPEND", "SAFE",
};
static_assert(sizeof kErrorKindWords / sizeof kErrorKindWords[0] ==
                  static_cast<size_t>(ErrorKind::kSafe) + 1,
              "a word for every kind");

void SetErrorKind(Tcl_Interp *interp, ErrorKind kind, const char *detail)
{
    if (interp == nullptr) return;
    Tcl_SetErrorCode(interp, "PIXL", "TIFF", kErrorKindWords[static_cast<int>(kind)], detail,
                     (char *)nullptr);
}

void SetValueError(Tcl_Interp *interp, const char *name)
{
    if (interp == nullptr) return;
    if (name[0] == '-') name++;
    std::string word;
    for (; *name != '\0' && *name != ' '; name++) {
        word += static_cast<char>(std::toupper(static_cast<unsigned char>(*name)));
    }
    Tcl_SetErrorCode(interp, "TCL", "VALUE", word.c_str(), (char *)nullptr);
}

void SetMissingValue(Tcl_Interp *interp)
{
    if (interp != nullptr) Tcl_SetErrorCode(interp, "TCL", "ARGUMENT", "MISSING", (char *)nullptr);
}
