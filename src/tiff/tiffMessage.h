/*
 * The TIFF library's messages. Each format operation keeps the errors raised
 * while it runs in a record of its own, which dies with the operation: a
 * message never outlives the call that caused it, and never reaches another
 * one. The record is plain memory under a lock, so any thread working for
 * the operation may report into it; only the interpreter's thread moves it
 * into a result.
 *
 * Errors reach the record two ways: through the handle's own handlers (the
 * open options of every handle the operation opens), and through the
 * process-wide handler, which sends what a thread reports to the record
 * that thread works for. What is reported outside any operation (by other
 * users of the library) stays in the thread's pending message, as ever.
 * Warnings are dropped, except a decoder's word that its data ended before
 * the rows did: the library pads the rows left and reports success, so
 * such a warning is kept as the operation's error.
 *
 * Every error the format raises itself also sets the interpreter's error
 * code, {PIXL TIFF kind ?detail?}, at the point where its message is
 * written: scripts tell failures apart by the code, whatever the text.
 */
#ifndef TIFFMESSAGE_H
#define TIFFMESSAGE_H

#include <tcl.h>

#include <cstdarg>
#include <mutex>

#include "tiffCodec.h"

/* Room for 2047 characters and the terminating NUL. */
constexpr int kMessageBufferSize = 2048;

/* The pending message of a thread outside any operation: allocated with the
 * C library's malloc (no Tcl call, whatever thread reports), the length of
 * its module (an int, -1 for none) stored behind its NUL; NULL when nothing
 * is pending. */
extern thread_local char *libraryMessage;

extern "C" {
/* The process-wide handlers, of the TIFF library's TIFFErrorHandler type. */
void CaptureLibraryError(const char *module, const char *format, va_list args);
void CaptureLibraryWarning(const char *module, const char *format, va_list args);
/* The per-handle handlers (TIFFErrorHandlerExtR); userData is the record. */
int CaptureHandleError(TIFF *tiff, void *userData, const char *module, const char *format,
                       va_list args);
int CaptureHandleWarning(TIFF *tiff, void *userData, const char *module, const char *format,
                         va_list args);
}

/* Drops the thread's pending message unreported. */
void ReleaseLibraryMessage();

/*
 * The messages of one operation: the last error reported, as "module: text"
 * (the text alone without a module), cut at 2047 characters; a new error
 * replaces the one before.
 */
class LibraryMessages {
public:
    LibraryMessages() = default;
    LibraryMessages(const LibraryMessages &) = delete;
    LibraryMessages &operator=(const LibraryMessages &) = delete;

    /* Any thread. */
    void Capture(const char *module, const char *format, va_list args);
    bool Pending();
    void Clear();
    /* The interpreter's thread: appends the message directly behind what the
     * result holds, and clears it; see ReportLibraryMessage for name. */
    void Report(Tcl_Interp *interp, const char *name = nullptr);
    /* The last warning, kept aside: the only word the library may have for
     * a failure it reports no error for. ReportWarning appends it as the
     * whole result (false when there is none) and clears it. */
    void CaptureWarning(const char *module, const char *format, va_list args);
    bool ReportWarning(Tcl_Interp *interp);

private:
    /* One kept message: the last error, or the last warning. */
    struct Kept {
        bool pending = false;               /* text holds a message */
        char text[kMessageBufferSize] = ""; /* the message */
        int moduleLength = -1;              /* the bytes of text that name its module; -1: none */
    };
    void Keep(Kept &kept, const char *module, const char *format, va_list args);
    /* Moves a kept message out under the lock; false when there is none. */
    bool Take(Kept &kept, char *text, int *moduleLength);

    std::mutex mutex_;
    Kept error_;
    Kept warning_;
};

/*
 * What a format operation sets up first, on the interpreter's thread: its
 * record, the route of this thread's reports into it, and the open options
 * that give each handle it opens the record as its handlers' target. The
 * route lasts as long as the object; routes nest (the inner one wins).
 */
class OperationMessages {
public:
    OperationMessages();
    OperationMessages(const OperationMessages &) = delete;
    OperationMessages &operator=(const OperationMessages &) = delete;
    ~OperationMessages();

    LibraryMessages &Record() { return record_; }
    /* NULL when the TIFF library's table offers no open options: the route
     * then catches the handles' messages too, on this thread. */
    TIFFOpenOptions *Options() const { return options_; }

private:
    LibraryMessages record_;
    LibraryMessages *outer_;             /* the route this one hides */
    TIFFOpenOptions *options_ = nullptr; /* owned */
};

/*
 * For a thread that works for an operation it did not start (a worker): its
 * reports through the process-wide handler go to the operation's record for
 * the object's lifetime.
 */
class MessageRoute {
public:
    explicit MessageRoute(LibraryMessages &record);
    MessageRoute(const MessageRoute &) = delete;
    MessageRoute &operator=(const MessageRoute &) = delete;
    ~MessageRoute();

private:
    LibraryMessages *outer_;
};

/* The messages of the operation running on this thread: whether one is
 * pending, dropping it, and moving it into the result. Outside any
 * operation they act on the thread's pending message. A message that is
 * the whole result sets the code {PIXL TIFF LIBRARY ?module?}; one that
 * follows a message of the format's own, or of Tcl's, adds to that failure
 * and leaves its code. */
bool LibraryMessagePending();
void DropLibraryMessage();
/* Appends the last warning of the operation running on this thread to an
 * empty result, with the library's code; false when it had none. */
bool ReportLibraryWarning(Tcl_Interp *interp);
/* With a name, the message goes behind "name: " unless it begins with the
 * name already (the library names the file in some messages, not in
 * others), and counts as the whole result for its code. */
void ReportLibraryMessage(Tcl_Interp *interp, const char *name = nullptr);
/* The record of the operation running on this thread, for its workers to
 * route into; NULL outside any operation. */
LibraryMessages *CurrentMessages();

/*
 * The kinds of failure an error code of the format names, as the manual
 * page's ERROR CODES section describes them. Option errors take Tcl's codes
 * instead, and failures of the system POSIX ones.
 */
enum class ErrorKind {
    kFormat,  /* not TIFF data, or TIFF data without an image */
    kIndex,   /* no image at the index asked for */
    kData,    /* damaged or truncated data, as the format finds it */
    kLimit,   /* beyond what the format supports */
    kMemory,  /* not enough memory */
    kLibrary, /* the TIFF library's own message; detail: its module */
    kAppend,  /* the file cannot take another page; detail: why */
    kSafe,    /* refused in a safe interpreter; the last */
};
/* Sets {PIXL TIFF kind ?detail?}; nothing when interp is NULL (the match
 * asks silently). */
void SetErrorKind(Tcl_Interp *interp, ErrorKind kind, const char *detail = nullptr);
/* Tcl's codes for option errors worded by the package: {TCL VALUE NAME} for
 * a value refused, NAME the first word of name (the option, or the metadata
 * key, as the message words it) in capitals, without its dash; {TCL ARGUMENT
 * MISSING} for an option without its value. */
void SetValueError(Tcl_Interp *interp, const char *name);
void SetMissingValue(Tcl_Interp *interp);

#endif /* TIFFMESSAGE_H */
