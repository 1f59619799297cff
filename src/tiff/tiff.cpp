/*
 * The "tiff" photo image format and the package entry of pixl::tiff.
 *
 * Loaded into a Tk interpreter, the library acquires Tcl, Tk, pixl::base and
 * the companion packages that carry the TIFF library (rastpak), the JPEG
 * library (dctpak) and zlib (flatepak), registers its own codecs with the
 * TIFF library once per process, and adds the format "tiff" to Tk's photo
 * images. Reading goes through the TIFF library's RGBA reader; writing
 * produces one directory with one strip of 8-bit grey or RGB samples.
 *
 * Every call into another library goes through an entry table acquired at
 * initialisation; nothing here is linked against libtiff, libjpeg or zlib.
 */
#include <tcl.h>
#include <tk.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>
#if defined(__linux__)
#include <sys/mman.h>
#endif

#include "pixlbase.h"
#include "tiffCodec.h"
#include "dctpak.h"
#include "tiffInternal.h"

#define PIXL_EXPORT __attribute__((visibility("default")))

/* Sizes of the message buffer and of the copy chunks of the temporary-file
 * fallback. */
constexpr int kMessageBufferSize = 2048;
constexpr int kCopyChunk = 1024;

/* Process-wide state. The tables are written by every initialisation, always
 * with the same values. */
const PixlBaseTable *baseTable = nullptr; /* pixl::base's operations */
const RastpakTable *tiffTable = nullptr;  /* the TIFF library, from rastpak */
const DctpakTable *jpegTable = nullptr;   /* the JPEG library, from dctpak */
const FlatepakTable *zlibTable = nullptr; /* zlib, from flatepak */

/* The pending message of the TIFF library: one per thread, so that the
 * operations of interpreters in different threads never see each other's
 * errors. Allocated with Tcl_Alloc; NULL when nothing is pending. */
thread_local char *libraryMessage = nullptr;

/* Set the first time an initialisation reaches the codec registration,
 * whatever comes of it; guarded by registrationMutex. */
static int codecsRegistered = 0;
#ifndef TCL_THREADS
#error "build with TCL_THREADS: without it tcl.h makes the registration mutex a no-op"
#endif
TCL_DECLARE_MUTEX(registrationMutex)

/* Declarations of the unit's own functions. */
extern "C" {
void CaptureLibraryError(const char *module, const char *format, va_list args);
void IgnoreLibraryWarning(const char *module, const char *format, va_list args);
static int MatchChannel(Tcl_Channel chan, const char *fileName, Tcl_Obj *format,
                        int *widthPtr, int *heightPtr, Tcl_Interp *interp);
static int MatchString(Tcl_Obj *dataObj, Tcl_Obj *format, int *widthPtr,
                       int *heightPtr, Tcl_Interp *interp);
static int ReadFromChannel(Tcl_Interp *interp, Tcl_Channel chan, const char *fileName,
                           Tcl_Obj *format, Tk_PhotoHandle photo, int destX, int destY,
                           int width, int height, int srcX, int srcY);
static int ReadFromString(Tcl_Interp *interp, Tcl_Obj *dataObj, Tcl_Obj *format,
                          Tk_PhotoHandle photo, int destX, int destY, int width,
                          int height, int srcX, int srcY);
static int WriteToFile(Tcl_Interp *interp, const char *fileName, Tcl_Obj *format,
                       Tk_PhotoImageBlock *blockPtr);
static int WriteToString(Tcl_Interp *interp, Tcl_Obj *format, Tk_PhotoImageBlock *blockPtr);
}
int ProbeHeader(PixlHandle *handle, int *widthPtr, int *heightPtr);
static int DecodeIntoPhoto(Tcl_Interp *interp, TIFF *tiff, Tcl_Obj *format,
                           Tk_PhotoHandle photo, int destX, int destY, int width,
                           int height, int srcX, int srcY);
static int ParseWriteOptions(Tcl_Interp *interp, Tcl_Obj *format, int *schemePtr,
                             const char **modePtr);
static int EncodeFromBlock(Tcl_Interp *interp, TIFF *tiff, int scheme,
                           Tk_PhotoImageBlock *blockPtr);
static int InitCompanionLibraries(Tcl_Interp *interp);

/* The format record: Tk links it into its list and owns the next member. */
Tk_PhotoImageFormat tiffFormat = {
    const_cast<char *>("tiff"), /* name */
    MatchChannel,               /* file match */
    MatchString,                /* string match */
    ReadFromChannel,            /* file read */
    ReadFromString,             /* string read */
    WriteToFile,                /* file write */
    WriteToString,              /* string write */
    nullptr                     /* next */
};

/* ------------------------------------------------------------------------
 * Package entry
 * ------------------------------------------------------------------------ */

/*
 * Requires pixl::base and keeps its entry table. Returns the version Tcl
 * reports, or NULL (Tcl's message in the result, or none when the package
 * hands out no table).
 */
static const char *AcquireBaseTable(Tcl_Interp *interp, const char *version, int exact)
{
    void *clientData = nullptr;
    const char *actual = Tcl_PkgRequireEx(interp, "pixl::base", version, exact, &clientData);
    if (actual == nullptr || clientData == nullptr) return nullptr;
    baseTable = static_cast<const PixlBaseTable *>(clientData);
    return actual;
}

/*
 * Tkpixltiff_Init: hooks the library up to Tcl, Tk, pixl::base and the
 * companion libraries, registers the format and provides pixl::tiff 1.4.
 * Stops at the first failure, leaving what was done before it in force and
 * that step's own message in the result.
 */
extern "C" PIXL_EXPORT int Tkpixltiff_Init(Tcl_Interp *interp)
{
    if (Tcl_InitStubs(interp, "8.3", 0) == nullptr) return TCL_ERROR;
    if (Tk_InitStubs(interp, "8.3", 0) == nullptr) return TCL_ERROR;
    if (AcquireBaseTable(interp, "1.4.0.4", 0) == nullptr) return TCL_ERROR;
    if (InitCompanionLibraries(interp) != TCL_OK) return TCL_ERROR;
    Tk_CreatePhotoImageFormat(&tiffFormat);
    return Tcl_PkgProvide(interp, "pixl::tiff", "1.4") == TCL_OK ? TCL_OK : TCL_ERROR;
}

/* A safe interpreter gets exactly the same: the format touches no file that
 * Tk has not opened for it, except its own temporary files. */
extern "C" PIXL_EXPORT int Tkpixltiff_SafeInit(Tcl_Interp *interp)
{
    return Tkpixltiff_Init(interp);
}

/* ------------------------------------------------------------------------
 * Companion libraries and codec registration
 * ------------------------------------------------------------------------ */

template <typename Table>
static const char *AcquireTable(Tcl_Interp *interp, const char *package,
                                const char *version, int exact, const Table **tablePtr)
{
    void *clientData = nullptr;
    const char *actual = Tcl_PkgRequireEx(interp, package, version, exact, &clientData);
    if (actual == nullptr || clientData == nullptr) return nullptr;
    *tablePtr = static_cast<const Table *>(clientData);
    return actual;
}

static const char *AcquireTiffTable(Tcl_Interp *interp, const char *version, int exact)
{
    return AcquireTable(interp, "rastpak", version, exact, &tiffTable);
}

static const char *AcquireJpegTable(Tcl_Interp *interp, const char *version, int exact)
{
    return AcquireTable(interp, "dctpak", version, exact, &jpegTable);
}

static const char *AcquireZlibTable(Tcl_Interp *interp, const char *version, int exact)
{
    return AcquireTable(interp, "flatepak", version, exact, &zlibTable);
}

static void ReleaseLibraryMessage()
{
    if (libraryMessage != nullptr) {
        Tcl_Free(libraryMessage);
        libraryMessage = nullptr;
    }
}

/* Moves a pending message into the interpreter result, directly behind what
 * the result already holds. */
static void ReportLibraryMessage(Tcl_Interp *interp)
{
    if (libraryMessage != nullptr) {
        Tcl_AppendResult(interp, libraryMessage, (char *)nullptr);
        ReleaseLibraryMessage();
    }
}

/* The eleven entries without which no codec can work, in the order tested. */
static bool CodecInterfaceComplete(const RastpakTable *t)
{
    return t->TIFFRegisterCODEC != nullptr && t->TIFFError != nullptr &&
           t->TIFFPredictorInit != nullptr && t->_TIFFMergeFields != nullptr &&
           t->TIFFFlushData1 != nullptr && t->_TIFFNoPostDecode != nullptr &&
           t->TIFFTileRowSize != nullptr && t->TIFFScanlineSize != nullptr &&
           t->_TIFFsetByteArray != nullptr && t->TIFFPredictorCleanup != nullptr &&
           t->TIFFSwabArrayOfShort != nullptr;
}

/*
 * Registers the codecs once per process. The flag is set before anything can
 * fail, so a registration that stops is never attempted again. The mutex
 * makes the check-and-set safe when interpreters in several threads load the
 * package at the same moment; later initialisations return TCL_OK at once.
 */
static int RegisterCodecs(Tcl_Interp *interp)
{
    int result = TCL_OK;
    Tcl_MutexLock(&registrationMutex);
    if (!codecsRegistered) {
        codecsRegistered = 1;
        if (CodecInterfaceComplete(tiffTable)) {
            if (AcquireZlibTable(interp, "1.2.5.0.3", 0) == nullptr) {
                result = TCL_ERROR;
            } else {
                tiffTable->TIFFRegisterCODEC(COMPRESSION_DEFLATE, "Deflate", TIFFInitZIP);
                tiffTable->TIFFRegisterCODEC(COMPRESSION_ADOBE_DEFLATE, "AdobeDeflate",
                                             TIFFInitZIP);
                if (AcquireJpegTable(interp, "8.2", 0) == nullptr) {
                    result = TCL_ERROR;
                } else {
                    tiffTable->TIFFRegisterCODEC(COMPRESSION_JPEG, "JPEG", TIFFInitJPEG);
                    tiffTable->TIFFRegisterCODEC(COMPRESSION_PIXARLOG, "PixarLog",
                                                 TIFFInitPixarLog);
                }
            }
        }
    }
    Tcl_MutexUnlock(&registrationMutex);
    return result;
}

/*
 * Acquires the TIFF and JPEG tables, drops a pending message, installs the
 * TIFF library's message handlers and registers the codecs (once).
 */
static int InitCompanionLibraries(Tcl_Interp *interp)
{
    if (AcquireTiffTable(interp, "3.9.4", 0) == nullptr) return TCL_ERROR;
    ReleaseLibraryMessage();
    if (tiffTable->TIFFSetErrorHandler != nullptr) {
        tiffTable->TIFFSetErrorHandler(CaptureLibraryError);
    }
    if (tiffTable->TIFFSetWarningHandler != nullptr) {
        tiffTable->TIFFSetWarningHandler(IgnoreLibraryWarning);
    }
    if (AcquireJpegTable(interp, "8.2", 0) == nullptr) return TCL_ERROR;
    return RegisterCodecs(interp);
}

/*
 * The raster and the strip buffer are big and written through once, right
 * after they are taken. Left to fault in page by page, a 4096 x 4096 strip
 * takes 12288 faults, which on a virtual machine cost more than the copy
 * itself; on Linux a call maps a stretch of pages at once. A megabyte at a
 * time: one call for the whole buffer was as often twice as slow as fast,
 * and pages mapped just before they are written are still in the cache.
 * Huge pages would need fewer faults, but asking for them lets the kernel
 * stop to compact memory. A hint only: a kernel without it refuses the call
 * and the pages fault in as before.
 */
class Prefaulter {
public:
    Prefaulter(void *buffer, uint64_t bytes)
    {
        uintptr_t first = reinterpret_cast<uintptr_t>(buffer);
        next_ = (first + kPage - 1) & ~(kPage - 1);
        end_ = (first + bytes) & ~(kPage - 1);
        if (buffer == nullptr || bytes < 256 * kPage) end_ = next_;
    }
    /* Maps the pages up to upTo that are not mapped yet. */
    void Ahead(const void *upTo)
    {
#if defined(__linux__) && defined(MADV_POPULATE_WRITE)
        uintptr_t target = reinterpret_cast<uintptr_t>(upTo);
        while (next_ < end_ && next_ < target) {
            uintptr_t size = end_ - next_ < kPiece ? end_ - next_ : kPiece;
            madvise(reinterpret_cast<void *>(next_), size, MADV_POPULATE_WRITE);
            next_ += size;
        }
#else
        (void)upTo;
#endif
    }
    void All() { Ahead(reinterpret_cast<const void *>(end_)); }

private:
    static constexpr uintptr_t kPage = 4096;
    static constexpr uintptr_t kPiece = uintptr_t(1) << 20;
    uintptr_t next_, end_;
};

/* Allocation for the codecs and the raster. Tcl's allocator takes unsigned
 * int sizes; a larger request fails instead of being cut short. */
extern "C" void *CodecAlloc(tmsize_t size)
{
    if (tiffTable != nullptr && tiffTable->_TIFFmalloc != nullptr) {
        return tiffTable->_TIFFmalloc(size);
    }
    if (size < 0 || static_cast<uint64_t>(size) > UINT_MAX) return nullptr;
    return Tcl_AttemptAlloc(static_cast<unsigned int>(size));
}

extern "C" void *CodecRealloc(void *pointer, tmsize_t size)
{
    if (tiffTable != nullptr && tiffTable->_TIFFrealloc != nullptr) {
        return tiffTable->_TIFFrealloc(pointer, size);
    }
    if (size < 0 || static_cast<uint64_t>(size) > UINT_MAX) return nullptr;
    return Tcl_AttemptRealloc(static_cast<char *>(pointer), static_cast<unsigned int>(size));
}

extern "C" void CodecFree(void *pointer)
{
    if (tiffTable != nullptr && tiffTable->_TIFFfree != nullptr) {
        tiffTable->_TIFFfree(pointer);
    } else if (pointer != nullptr) {
        Tcl_Free(static_cast<char *>(pointer));
    }
}

/* ------------------------------------------------------------------------
 * Library message capture
 * ------------------------------------------------------------------------ */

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

/* ------------------------------------------------------------------------
 * Stream adapters
 * ------------------------------------------------------------------------ */

/* Memory adapters over a PixlHandle: state is the position, length the end
 * of the data, data the bytes (or the dynamic string's storage). */
extern "C" tmsize_t MemReadProc(thandle_t clientData, void *buffer, tmsize_t size)
{
    PixlHandle *handle = static_cast<PixlHandle *>(clientData);
    if (size <= 0 || handle->state >= handle->length) return 0;
    tmsize_t count = handle->length - handle->state;
    if (count > size) count = size;
    std::memcpy(buffer, static_cast<unsigned char *>(handle->data) + handle->state,
                static_cast<size_t>(count));
    handle->state += static_cast<int>(count);
    return count;
}

/*
 * Grows the dynamic string only past its end, to exactly the new end. Bytes
 * skipped by a seek past the end are zeroed, so no stale memory reaches the
 * output. A handle without a dynamic string (a reading handle) takes no
 * writes.
 */
extern "C" tmsize_t MemWriteProc(thandle_t clientData, void *buffer, tmsize_t size)
{
    PixlHandle *handle = static_cast<PixlHandle *>(clientData);
    if (handle->dstring == nullptr || size < 0) return 0;
    if (size > INT_MAX - handle->state) return 0;
    int end = handle->state + static_cast<int>(size);
    if (end > handle->length) {
        int oldLength = handle->length;
        Tcl_DStringSetLength(handle->dstring, end);
        handle->data = Tcl_DStringValue(handle->dstring);
        if (handle->state > oldLength) {
            std::memset(static_cast<unsigned char *>(handle->data) + oldLength, 0,
                        static_cast<size_t>(handle->state - oldLength));
        }
        handle->length = end;
    }
    std::memcpy(static_cast<unsigned char *>(handle->data) + handle->state, buffer,
                static_cast<size_t>(size));
    handle->state = end;
    return size;
}

extern "C" toff_t MemSeekProc(thandle_t clientData, toff_t offset, int whence)
{
    PixlHandle *handle = static_cast<PixlHandle *>(clientData);
    /* libtiff passes relative offsets as unsigned 64-bit values. */
    int64_t delta = static_cast<int64_t>(offset);
    int64_t position = handle->state;
    switch (whence) {
    case SEEK_SET: position = delta; break;
    case SEEK_CUR: position += delta; break;
    case SEEK_END: position = static_cast<int64_t>(handle->length) + delta; break;
    default: break;
    }
    if (position < 0) {
        handle->state = 0;
        return static_cast<toff_t>(-1);
    }
    if (position > INT_MAX) return static_cast<toff_t>(-1);
    handle->state = static_cast<int>(position);
    return static_cast<toff_t>(position);
}

extern "C" toff_t MemSizeProc(thandle_t clientData)
{
    return static_cast<toff_t>(static_cast<PixlHandle *>(clientData)->length);
}

/* Channel adapters: the handle's data is the channel; the TIFF data starts
 * at position 0 of the channel. */
extern "C" tmsize_t ChanReadProc(thandle_t clientData, void *buffer, tmsize_t size)
{
    int count = size > INT_MAX ? INT_MAX : static_cast<int>(size);
    return baseTable->pixlReadBytes(static_cast<PixlHandle *>(clientData),
                                    static_cast<unsigned char *>(buffer), count);
}

extern "C" tmsize_t ChanWriteProc(thandle_t, void *, tmsize_t size)
{
    return size;
}

extern "C" toff_t ChanSeekProc(thandle_t clientData, toff_t offset, int whence)
{
    Tcl_Channel chan = static_cast<Tcl_Channel>(static_cast<PixlHandle *>(clientData)->data);
    return static_cast<toff_t>(Tcl_Seek(chan, static_cast<Tcl_WideInt>(offset), whence));
}

/* Leaves the channel positioned at its end. */
extern "C" toff_t ChanSizeProc(thandle_t clientData)
{
    Tcl_Channel chan = static_cast<Tcl_Channel>(static_cast<PixlHandle *>(clientData)->data);
    return static_cast<toff_t>(Tcl_Seek(chan, 0, SEEK_END));
}

/* Serves as close and as map procedure: nothing is closed or mapped, the
 * memory and the channel belong to the caller. */
extern "C" int NoCloseProc(thandle_t)
{
    return 0;
}

extern "C" int NoMapProc(thandle_t, void **, toff_t *)
{
    return 0;
}

extern "C" void NoUnmapProc(thandle_t, void *, toff_t)
{
}

static TIFF *OpenMemory(const char *mode, PixlHandle *handle)
{
    return tiffTable->TIFFClientOpen("inline data", mode, handle, MemReadProc, MemWriteProc,
                                     MemSeekProc, NoCloseProc, MemSizeProc, NoMapProc,
                                     NoUnmapProc);
}

/*
 * A temporary file, created atomically with a unique name in the system's
 * temporary folder and removed when the object goes out of scope, on every
 * path.
 */
class TemporaryFile {
public:
    TemporaryFile() = default;
    TemporaryFile(const TemporaryFile &) = delete;
    TemporaryFile &operator=(const TemporaryFile &) = delete;
    ~TemporaryFile() { Remove(); }

    /* Creates the file; on failure leaves a message in the result. */
    bool Create(Tcl_Interp *interp)
    {
        const char *dir = std::getenv("TMPDIR");
        if (dir == nullptr || *dir == '\0') dir = P_tmpdir;
        int n = std::snprintf(name_, sizeof name_, "%s/pixltiffXXXXXX", dir);
        if (n < 0 || n >= static_cast<int>(sizeof name_)) {
            Tcl_AppendResult(interp, "cannot create a temporary file: path too long",
                             (char *)nullptr);
            name_[0] = '\0';
            return false;
        }
        int fd = mkstemp(name_);
        if (fd < 0) {
            Tcl_AppendResult(interp, "cannot create a temporary file: ",
                             Tcl_PosixError(interp), (char *)nullptr);
            name_[0] = '\0';
            return false;
        }
        close(fd);
        return true;
    }

    const char *Name() const { return name_; }

    void Remove()
    {
        if (name_[0] != '\0') {
            unlink(name_);
            name_[0] = '\0';
        }
    }

private:
    char name_[4096] = "";
};

/*
 * The read fallback when the TIFF library offers no client open: copies the
 * source into a temporary file in chunks of 1024 bytes, then opens it.
 * `readChunk` delivers up to 1024 bytes and returns the count. Returns the
 * handle, or NULL with TCL_ERROR in *resultPtr when the file could not be
 * made, or with TCL_OK when only the TIFF open failed.
 */
template <typename ReadChunk>
static TIFF *OpenThroughTemporaryFile(Tcl_Interp *interp, TemporaryFile &file,
                                      ReadChunk readChunk, int *resultPtr)
{
    *resultPtr = TCL_OK;
    if (!file.Create(interp)) {
        *resultPtr = TCL_ERROR;
        return nullptr;
    }
    Tcl_Channel chan = baseTable->pixlOpenChannel(interp, file.Name(), 0644);
    if (chan == nullptr) {
        *resultPtr = TCL_ERROR;
        return nullptr;
    }
    char chunk[kCopyChunk];
    for (;;) {
        int got = readChunk(chunk);
        if (got == kCopyChunk) {
            Tcl_Write(chan, chunk, got);
            continue;
        }
        if (got > 0) Tcl_Write(chan, chunk, got);
        break;
    }
    if (Tcl_Close(interp, chan) == TCL_ERROR) {
        *resultPtr = TCL_ERROR;
        return nullptr;
    }
    return tiffTable->TIFFOpen(file.Name(), "r");
}

/* ------------------------------------------------------------------------
 * Header probe and match
 * ------------------------------------------------------------------------ */

static uint32_t Get16(const unsigned char *p, bool big)
{
    return big ? (uint32_t(p[0]) << 8 | p[1]) : (uint32_t(p[1]) << 8 | p[0]);
}

static int32_t Get32(const unsigned char *p, bool big)
{
    uint32_t v = big ? (uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3])
                     : (uint32_t(p[3]) << 24 | uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0]);
    return static_cast<int32_t>(v);
}

/*
 * ProbeHeader: reads the header and the first directory through the handle
 * and returns 1 with the width and height stored when both are positive, 0
 * otherwise. Consumes what it reads; read counts after the header are not
 * checked, the probe goes on with what the buffer holds.
 */
int ProbeHeader(PixlHandle *handle, int *widthPtr, int *heightPtr)
{
    unsigned char buffer[4096];
    std::memset(buffer, 0, sizeof buffer);
    if (baseTable->pixlReadBytes(handle, buffer, 8) != 8) return 0;
    if (buffer[0] != buffer[1] || (buffer[0] != 'I' && buffer[0] != 'M')) return 0;
    bool big = buffer[0] == 'M';
    if (Get16(buffer + 2, big) != 42) return 0;

    /* Skip to the directory; the 8 header bytes are consumed already. */
    int32_t offset = Get32(buffer + 4, big);
    int32_t rest = offset;
    if (offset > 4104) {
        int32_t pieces = (offset - 4105) / 4096 + 1;
        /* A short piece means the data has ended: every later read delivers
         * nothing, the entry count reads as 0 and the data is refused. Stop
         * there, so a directory offset near 2 GB in a tiny file does not
         * cost half a million empty reads. */
        for (int32_t i = 0; i < pieces; i++) {
            if (baseTable->pixlReadBytes(handle, buffer, 4096) != 4096) return 0;
        }
        rest = offset - 4096 * pieces;
    }
    if (rest > 8) baseTable->pixlReadBytes(handle, buffer, rest - 8);

    std::memset(buffer, 0, 2);
    baseTable->pixlReadBytes(handle, buffer, 2);
    uint32_t entries = Get16(buffer, big);
    if (entries == 0) return 0;

    int32_t width = 0;
    int32_t height = 0;
    while (entries > 0) {
        baseTable->pixlReadBytes(handle, buffer, 12);
        entries--;
        uint32_t tag = Get16(buffer, big);
        if (tag == 256 || tag == 257) {
            int32_t value;
            switch (Get16(buffer + 2, big)) {
            case 1: value = buffer[8]; break;
            case 3: value = static_cast<int32_t>(Get16(buffer + 8, big)); break;
            case 4: value = Get32(buffer + 8, big); break;
            default: value = -1; break;
            }
            if (tag == 256) {
                width = value;
                if (height > 0) break;
            } else {
                height = value;
                if (width > 0) break;
            }
        }
    }
    if (width <= 0 || height <= 0) return 0;
    *widthPtr = width;
    *heightPtr = height;
    return 1;
}

/* MatchChannel: the file match of the format; the channel is left where the
 * probe stopped. */
extern "C" int MatchChannel(Tcl_Channel chan, const char *, Tcl_Obj *, int *widthPtr,
                            int *heightPtr, Tcl_Interp *)
{
    PixlHandle handle;
    handle.data = chan;
    handle.state = PIXL_CHANNEL;
    return ProbeHeader(&handle, widthPtr, heightPtr);
}

/* MatchString: the string match; data values are raw bytes or base64 text
 * and may start with either byte-order mark. */
extern "C" int MatchString(Tcl_Obj *dataObj, Tcl_Obj *, int *widthPtr, int *heightPtr,
                           Tcl_Interp *)
{
    PixlHandle handle;
    if (!baseTable->pixlReaderInit(dataObj, 'I', &handle) &&
        !baseTable->pixlReaderInit(dataObj, 'M', &handle)) {
        return 0;
    }
    return ProbeHeader(&handle, widthPtr, heightPtr);
}

/* ------------------------------------------------------------------------
 * Image reading
 * ------------------------------------------------------------------------ */

/* Closes the TIFF handle when it goes out of scope. */
class TiffCloser {
public:
    explicit TiffCloser(TIFF *tiff) : tiff_(tiff) {}
    TiffCloser(const TiffCloser &) = delete;
    TiffCloser &operator=(const TiffCloser &) = delete;
    ~TiffCloser()
    {
        if (tiff_ != nullptr) tiffTable->TIFFClose(tiff_);
    }

private:
    TIFF *tiff_;
};

/*
 * The TIFF library refuses data whose header names no first directory
 * (offset 0) without a message of its own; the read must still say why.
 */
static void ReportSilentOpenFailure(Tcl_Interp *interp)
{
    if (libraryMessage == nullptr) {
        Tcl_AppendResult(interp, "no image directory in the TIFF data", (char *)nullptr);
    }
}

/*
 * ReadFromChannel: the file read of the format. Opens the TIFF data over the
 * channel (or, without client open, through a temporary file) and decodes
 * the chosen image into the photo. A failure ends with the pending library
 * message appended to the result.
 */
extern "C" int ReadFromChannel(Tcl_Interp *interp, Tcl_Channel chan, const char *fileName,
                               Tcl_Obj *format, Tk_PhotoHandle photo, int destX, int destY,
                               int width, int height, int srcX, int srcY)
{
    int result = TCL_ERROR;
    TemporaryFile file;
    TIFF *tiff;
    int openResult = TCL_OK;
    PixlHandle handle;
    if (tiffTable->TIFFClientOpen != nullptr) {
        handle.data = chan;
        handle.state = PIXL_CHANNEL;
        tiff = tiffTable->TIFFClientOpen(fileName, "r", &handle, ChanReadProc, ChanWriteProc,
                                         ChanSeekProc, NoCloseProc, ChanSizeProc, NoMapProc,
                                         NoUnmapProc);
    } else {
        tiff = OpenThroughTemporaryFile(
            interp, file, [chan](char *chunk) { return Tcl_Read(chan, chunk, kCopyChunk); },
            &openResult);
    }
    if (tiff != nullptr) {
        result = DecodeIntoPhoto(interp, tiff, format, photo, destX, destY, width, height,
                                 srcX, srcY);
    } else if (openResult == TCL_OK) {
        ReportSilentOpenFailure(interp);
    }
    file.Remove();
    if (result == TCL_ERROR) ReportLibraryMessage(interp);
    return result;
}

/*
 * ReadFromString: the string read of the format, for raw bytes (read in
 * place) or base64 text (decoded into a buffer first).
 */
extern "C" int ReadFromString(Tcl_Interp *interp, Tcl_Obj *dataObj, Tcl_Obj *format,
                              Tk_PhotoHandle photo, int destX, int destY, int width,
                              int height, int srcX, int srcY)
{
    PixlHandle handle;
    if (!baseTable->pixlReaderInit(dataObj, 'M', &handle) &&
        !baseTable->pixlReaderInit(dataObj, 'I', &handle)) {
        Tcl_AppendResult(interp, "data is not in TIFF format", (char *)nullptr);
        return TCL_ERROR;
    }
    int result = TCL_ERROR;
    unsigned char *decoded = nullptr;
    TemporaryFile file;
    TIFF *tiff = nullptr;
    int openResult = TCL_OK;
    if (tiffTable->TIFFClientOpen != nullptr) {
        if (handle.state != PIXL_RAW_BYTES) {
            int64_t size = (3 * static_cast<int64_t>(handle.length)) / 4 + 2;
            decoded = reinterpret_cast<unsigned char *>(
                Tcl_AttemptAlloc(static_cast<unsigned int>(size)));
            if (decoded == nullptr) {
                Tcl_AppendResult(interp, "not enough memory to decode the data",
                                 (char *)nullptr);
                return TCL_ERROR;
            }
            int got = baseTable->pixlReadBytes(&handle, decoded, handle.length);
            handle.data = decoded;
            handle.length = got < 0 ? 0 : got;
        }
        handle.state = 0;
        handle.dstring = nullptr;
        tiff = OpenMemory("r", &handle);
    } else {
        tiff = OpenThroughTemporaryFile(
            interp, file,
            [&handle](char *chunk) {
                return baseTable->pixlReadBytes(
                    &handle, reinterpret_cast<unsigned char *>(chunk), kCopyChunk);
            },
            &openResult);
    }
    if (tiff != nullptr) {
        result = DecodeIntoPhoto(interp, tiff, format, photo, destX, destY, width, height,
                                 srcX, srcY);
    } else if (openResult == TCL_OK) {
        ReportSilentOpenFailure(interp);
    }
    file.Remove();
    if (result == TCL_ERROR) ReportLibraryMessage(interp);
    if (decoded != nullptr) Tcl_Free(reinterpret_cast<char *>(decoded));
    return result;
}

/* True when the option name is "-index" or an abbreviation of at least two
 * characters. */
static bool IsIndexOption(const char *name)
{
    size_t length = std::strlen(name);
    return length >= 2 && length <= 6 && std::strncmp(name, "-index", length) == 0;
}

/*
 * DecodeIntoPhoto: steps to the directory that "-index" names, has the RGBA
 * reader fill a raster and puts the requested region into the photo, fully
 * opaque. Closes the TIFF handle on every path. The photo is untouched by
 * every failure before the put.
 */
static int DecodeIntoPhoto(Tcl_Interp *interp, TIFF *tiff, Tcl_Obj *format,
                           Tk_PhotoHandle photo, int destX, int destY, int width, int height,
                           int srcX, int srcY)
{
    TiffCloser closer(tiff);
    int count = 0;
    Tcl_Obj **elements = nullptr;
    if (baseTable->pixlListElements(interp, format, &count, &elements) != TCL_OK) {
        return TCL_ERROR;
    }
    int index = 0;
    if (count > 1) {
        const char *option = Tcl_GetString(elements[1]);
        if (count > 3 || (count == 3 && !IsIndexOption(option))) {
            Tcl_AppendResult(interp, "invalid format: \"",
                             baseTable->pixlObjString(format, nullptr), "\"", (char *)nullptr);
            return TCL_ERROR;
        }
        if (Tcl_GetIntFromObj(interp, elements[count - 1], &index) != TCL_OK) {
            return TCL_ERROR;
        }
    }
    /* A negative index reads directories until none is left, then fails. */
    for (int i = 0; i != index; i++) {
        if (tiffTable->TIFFReadDirectory(tiff) != 1) {
            Tcl_AppendResult(interp, "no image data for this index", (char *)nullptr);
            return TCL_ERROR;
        }
    }

    uint32_t imageWidth = 0;
    uint32_t imageHeight = 0;
    tiffTable->TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &imageWidth);
    tiffTable->TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &imageHeight);
    /* The raster is width x height 32-bit pixels: its size in bytes must fit
     * 32 bits, and a row must fit the photo block's int pitch. */
    uint64_t rasterBytes = uint64_t(imageWidth) * imageHeight * 4;
    if (imageWidth == 0 || imageHeight == 0 || rasterBytes > UINT32_MAX ||
        uint64_t(imageWidth) * 4 > INT_MAX) {
        char size[64];
        std::snprintf(size, sizeof size, "%lu x %lu", static_cast<unsigned long>(imageWidth),
                      static_cast<unsigned long>(imageHeight));
        Tcl_AppendResult(interp, "image size ", size, " pixels is not supported",
                         (char *)nullptr);
        return TCL_ERROR;
    }
    uint32_t *raster = static_cast<uint32_t *>(CodecAlloc(static_cast<tmsize_t>(rasterBytes)));
    if (raster == nullptr) {
        std::printf("cannot malloc\n");
        std::fflush(stdout);
        return TCL_ERROR;
    }
    Prefaulter(raster, rasterBytes).All();
    int ok = tiffTable->TIFFReadRGBAImage(tiff, imageWidth, imageHeight, raster, 0);
    if (!ok || libraryMessage != nullptr) {
        CodecFree(raster);
        /* Over a memory-mapped file (the temporary-file fallback) the TIFF
         * library fails a strip or tile that lies past the end of the file
         * without a message of its own. */
        if (libraryMessage == nullptr) {
            Tcl_AppendResult(interp, "cannot read the image data", (char *)nullptr);
        }
        ReportLibraryMessage(interp);
        return TCL_ERROR;
    }

    /* The RGBA reader stores rows bottom-up: start at the last raster row and
     * walk backwards, so the block goes down the image from its top row. */
    Tk_PhotoImageBlock block;
    block.width = static_cast<int>(imageWidth);
    block.height = static_cast<int>(imageHeight);
    block.pixelSize = 4;
    block.pitch = -static_cast<int>(4 * imageWidth);
    block.offset[0] = 0;
    block.offset[1] = 1;
    block.offset[2] = 2;
    /* Alpha at the red offset: the block carries no alpha, every pixel is
     * put opaque. */
    block.offset[3] = 0;
    block.pixelPtr = reinterpret_cast<unsigned char *>(raster) +
                     uint64_t(4) * imageWidth * (imageHeight - 1);

    /* Tk's region comes from the first image's size; keep it inside the
     * chosen one. */
    int result = TCL_OK;
    if (srcX >= 0 && srcY >= 0 && uint32_t(srcX) < imageWidth && uint32_t(srcY) < imageHeight) {
        int64_t putWidth = width;
        int64_t putHeight = height;
        if (putWidth > int64_t(imageWidth) - srcX) putWidth = int64_t(imageWidth) - srcX;
        if (putHeight > int64_t(imageHeight) - srcY) putHeight = int64_t(imageHeight) - srcY;
        block.pixelPtr += 4 * int64_t(srcX) + int64_t(block.pitch) * srcY;
        block.width = static_cast<int>(putWidth);
        block.height = static_cast<int>(putHeight);
        if (putWidth > 0 && putHeight > 0) {
            result = baseTable->pixlPutBlock(interp, photo, &block, destX, destY,
                                             static_cast<int>(putWidth),
                                             static_cast<int>(putHeight),
                                             TK_PHOTO_COMPOSITE_SET);
        }
    }
    CodecFree(raster);
    return result == TCL_ERROR ? TCL_ERROR : TCL_OK;
}

/* ------------------------------------------------------------------------
 * Write options
 * ------------------------------------------------------------------------ */

static const char *const kModeNative = "w";
static const char *const kModeLittle = "wl";
static const char *const kModeBig = "wb";

/* True when the text equals the first n characters of the keyword. */
static bool IsPrefixOf(const char *text, size_t n, const char *keyword)
{
    return n <= std::strlen(keyword) && std::strncmp(text, keyword, n) == 0;
}

/*
 * ParseWriteOptions: turns the format value into a compression scheme and an
 * open mode. Defaults: no compression, the machine's byte order.
 */
static int ParseWriteOptions(Tcl_Interp *interp, Tcl_Obj *format, int *schemePtr,
                             const char **modePtr)
{
    static const char *const options[] = {"-compression", "-byteorder", nullptr};
    *schemePtr = COMPRESSION_NONE;
    *modePtr = kModeNative;
    int count = 0;
    Tcl_Obj **elements = nullptr;
    if (baseTable->pixlListElements(interp, format, &count, &elements) != TCL_OK) {
        return TCL_ERROR;
    }
    if (count == 0) return TCL_OK;

    const char *compression = "none";
    const char *byteOrder = "";
    for (int i = 1; i < count; i += 2) {
        int index;
        if (Tcl_GetIndexFromObj(interp, elements[i], options, "format option", 0, &index) !=
            TCL_OK) {
            return TCL_ERROR;
        }
        if (i == count - 1) {
            Tcl_AppendResult(interp, "No value for option \"",
                             Tcl_GetStringFromObj(elements[i], nullptr), "\"", (char *)nullptr);
            return TCL_ERROR;
        }
        if (index == 0) {
            compression = Tcl_GetStringFromObj(elements[i + 1], nullptr);
        } else {
            byteOrder = Tcl_GetStringFromObj(elements[i + 1], nullptr);
        }
    }

    size_t n = std::strlen(compression);
    int scheme = -1;
    switch (compression[0]) {
    case 'n':
        if (IsPrefixOf(compression, n, "none")) scheme = COMPRESSION_NONE;
        break;
    case 'd':
        if (IsPrefixOf(compression, n, "deflate")) scheme = COMPRESSION_DEFLATE;
        break;
    case 'j':
        if (IsPrefixOf(compression, n, "jpeg")) scheme = COMPRESSION_JPEG;
        break;
    case 'l':
        if (n >= 2) {
            if (IsPrefixOf(compression, n, "logluv")) {
                scheme = COMPRESSION_SGILOG;
            } else if (IsPrefixOf(compression, n, "lzw")) {
                scheme = COMPRESSION_LZW;
            }
        }
        break;
    case 'p':
        if (n >= 2) {
            if (IsPrefixOf(compression, n, "packbits")) {
                scheme = COMPRESSION_PACKBITS;
            } else if (IsPrefixOf(compression, n, "pixarlog")) {
                scheme = COMPRESSION_PIXARLOG;
            }
        }
        break;
    default:
        break;
    }
    if (scheme < 0) {
        Tcl_AppendResult(interp, "invalid compression mode \"", compression,
                         "\": should be deflate, jpeg, logluv, lzw, packbits, pixarlog, or none",
                         (char *)nullptr);
        return TCL_ERROR;
    }
    *schemePtr = scheme;

    n = std::strlen(byteOrder);
    const char *mode = nullptr;
    switch (byteOrder[0]) {
    case '\0': mode = kModeNative; break;
    case 's':
        if (IsPrefixOf(byteOrder, n, "smallendian")) mode = kModeLittle;
        break;
    case 'l':
        if (IsPrefixOf(byteOrder, n, "littleendian")) mode = kModeLittle;
        break;
    case 'b':
        if (IsPrefixOf(byteOrder, n, "bigendian")) mode = kModeBig;
        break;
    case 'n':
        if (IsPrefixOf(byteOrder, n, "network")) mode = kModeBig;
        break;
    default:
        break;
    }
    if (mode == nullptr) {
        Tcl_AppendResult(interp, "invalid byteorder \"", byteOrder,
                         "\": should be bigendian, littleendian, network, smallendian, or {}",
                         (char *)nullptr);
        return TCL_ERROR;
    }
    *modePtr = mode;
    return TCL_OK;
}

/* ------------------------------------------------------------------------
 * Image writing
 * ------------------------------------------------------------------------ */

/*
 * One row in a photo's own layout (four bytes a pixel: red, green, blue,
 * alpha) as RGB, fully transparent pixels light grey: the same bytes as the
 * general copy below. Nearly every write goes through here, so on a
 * little-endian machine four pixels at a time become three words.
 */
static void PackPhotoRow(const unsigned char *pixel, uint32_t width, unsigned char *out)
{
    uint32_t col = 0;
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    constexpr uint32_t kGrey = 0x00d9d9d9; /* 217, 217, 217 */
    for (; col + 4 <= width; col += 4, pixel += 16, out += 12) {
        uint32_t p[4];
        std::memcpy(p, pixel, sizeof p);
        for (uint32_t &v : p) v = (v >> 24) == 0 ? kGrey : v;
        /* Stored word by word: gathered in an array first, the compiler
         * reads the array back in wider pieces than it wrote it, which stalls
         * the store buffer on every four pixels. */
        uint32_t w0 = (p[0] & 0xffffff) | (p[1] << 24);
        uint32_t w1 = ((p[1] >> 8) & 0xffff) | (p[2] << 16);
        uint32_t w2 = ((p[2] >> 16) & 0xff) | (p[3] << 8);
        std::memcpy(out, &w0, 4);
        std::memcpy(out + 4, &w1, 4);
        std::memcpy(out + 8, &w2, 4);
    }
#endif
    for (; col < width; col++, pixel += 4, out += 3) {
        bool clear = pixel[3] == 0;
        out[0] = clear ? 217 : pixel[0];
        out[1] = clear ? 217 : pixel[1];
        out[2] = clear ? 217 : pixel[2];
    }
}

/* The piece of an uncompressed strip packed and handed over at a time: well
 * inside a second-level cache. */
constexpr uint64_t kWritePieceBytes = 256 * 1024;

/*
 * PackRows: rows first .. first + count - 1 of the block into out, n bytes a
 * pixel in TIFF order (grey, or red, green, blue).
 */
static void PackRows(const Tk_PhotoImageBlock &block, int n, uint32_t first, uint32_t count,
                     unsigned char *out)
{
    const uint32_t width = static_cast<uint32_t>(block.width);
    const size_t rowBytes = size_t(n) * width;
    Prefaulter prefaulter(out, uint64_t(count) * rowBytes);
    int green = block.offset[1] - block.offset[0];
    int blue = block.offset[2] - block.offset[0];
    int m = block.offset[0] > block.offset[2] ? block.offset[0] : block.offset[2];
    int alpha = (m + 1 < block.pixelSize) ? m + 1 - block.offset[0] : 0;
    for (uint32_t row = first; row < first + count; row++) {
        const unsigned char *pixel =
            block.pixelPtr + block.offset[0] + int64_t(row) * block.pitch;
        prefaulter.Ahead(out + rowBytes);
        if (n == 1) {
            for (uint32_t col = 0; col < width; col++, pixel += block.pixelSize) {
                *out++ = pixel[0];
            }
        } else if (block.pixelSize == 4 && green == 1 && blue == 2 && alpha == 3) {
            PackPhotoRow(pixel, width, out);
            out += rowBytes;
        } else {
            for (uint32_t col = 0; col < width; col++, pixel += block.pixelSize) {
                if (alpha != 0 && pixel[alpha] == 0) {
                    out[0] = out[1] = out[2] = 217;
                } else {
                    out[0] = pixel[0];
                    out[1] = pixel[green];
                    out[2] = pixel[blue];
                }
                out += 3;
            }
        }
    }
}

/*
 * EncodeFromBlock: sets the directory's tags and writes the block as one
 * strip of 8-bit grey (when red, green and blue offsets coincide) or RGB
 * samples. Fully transparent RGB pixels become 217, 217, 217. Returns
 * TCL_ERROR when the strip write fails or the TIFF library reported an error
 * (left pending for the caller), or when the strip buffer cannot be had.
 */
static int EncodeFromBlock(Tcl_Interp *interp, TIFF *tiff, int scheme,
                           Tk_PhotoImageBlock *blockPtr)
{
    const Tk_PhotoImageBlock &block = *blockPtr;
    int n = (block.offset[0] == block.offset[1] && block.offset[0] == block.offset[2]) ? 1 : 3;
    uint32_t width = static_cast<uint32_t>(block.width);
    uint32_t height = static_cast<uint32_t>(block.height);

    tiffTable->TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, width);
    tiffTable->TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, height);
    tiffTable->TIFFSetField(tiff, TIFFTAG_COMPRESSION, scheme);
    tiffTable->TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    tiffTable->TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, 1);
    tiffTable->TIFFSetField(tiff, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT);
    tiffTable->TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, height);
    tiffTable->TIFFSetField(tiff, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
    tiffTable->TIFFSetField(tiff, TIFFTAG_XRESOLUTION, 1200.0);
    tiffTable->TIFFSetField(tiff, TIFFTAG_YRESOLUTION, 1200.0);
    tiffTable->TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 8);
    tiffTable->TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, n);
    tiffTable->TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC,
                            n == 1 ? PHOTOMETRIC_MINISBLACK : PHOTOMETRIC_RGB);

    uint64_t stripBytes = uint64_t(n) * width * height;
    const size_t rowBytes = size_t(n) * width;
    /* The block's memory is the strip only when it holds exactly the
     * strip's bytes in red, green, blue order; a block of three-byte pixels
     * in another order goes through the copy, which honours the offsets. */
    bool inOrder = n == 1 || (block.offset[0] == 0 && block.offset[1] == 1 &&
                              block.offset[2] == 2);
    if (block.pitch == n * block.width && block.pixelSize == n && inOrder) {
        tmsize_t written = tiffTable->TIFFWriteEncodedStrip(tiff, 0, block.pixelPtr,
                                                            static_cast<tmsize_t>(stripBytes));
        return (written == -1 || libraryMessage != nullptr) ? TCL_ERROR : TCL_OK;
    }

    /* Uncompressed samples go to the file as they are: instead of a copy of
     * the whole image, the strip is appended a few hundred kilobytes at a
     * time from one small buffer that stays in the cache. The file is the
     * same byte for byte; what is saved is a buffer of three bytes a pixel,
     * whose first touch costs more than packing it. */
    uint32_t pieceRows = height;
    if (scheme == COMPRESSION_NONE && tiffTable->TIFFWriteRawStrip != nullptr && rowBytes > 0) {
        uint64_t fit = kWritePieceBytes / rowBytes;
        if (fit < pieceRows) pieceRows = fit > 0 ? static_cast<uint32_t>(fit) : 1;
    }
    uint64_t bufferBytes = uint64_t(pieceRows) * rowBytes;
    char *taken;
    if (bufferBytes > UINT_MAX ||
        (taken = Tcl_AttemptAlloc(static_cast<unsigned int>(bufferBytes))) == nullptr) {
        char size[64];
        std::snprintf(size, sizeof size, "%lu x %lu", static_cast<unsigned long>(width),
                      static_cast<unsigned long>(height));
        Tcl_AppendResult(interp, "not enough memory to write an image of ", size,
                         " pixels", (char *)nullptr);
        return TCL_ERROR;
    }
    unsigned char *buffer = reinterpret_cast<unsigned char *>(taken);
    bool ok = true;
    if (pieceRows == height) {
        PackRows(block, n, 0, height, buffer);
        ok = tiffTable->TIFFWriteEncodedStrip(tiff, 0, buffer,
                                              static_cast<tmsize_t>(stripBytes)) != -1;
    } else {
        for (uint32_t row = 0; ok && row < height; row += pieceRows) {
            uint32_t rows = height - row < pieceRows ? height - row : pieceRows;
            PackRows(block, n, row, rows, buffer);
            ok = tiffTable->TIFFWriteRawStrip(tiff, 0, buffer,
                                              static_cast<tmsize_t>(rows * rowBytes)) != -1 &&
                 libraryMessage == nullptr;
        }
    }
    Tcl_Free(taken);
    return (!ok || libraryMessage != nullptr) ? TCL_ERROR : TCL_OK;
}

/*
 * WriteToFile: the file write of the format. A file that the TIFF library
 * created stays on disk after a failed encode.
 */
extern "C" int WriteToFile(Tcl_Interp *interp, const char *fileName, Tcl_Obj *format,
                           Tk_PhotoImageBlock *blockPtr)
{
    Tcl_DString nameString;
    const char *translated = Tcl_TranslateFileName(interp, fileName, &nameString);
    if (translated == nullptr) return TCL_ERROR;
    int scheme;
    const char *mode;
    if (ParseWriteOptions(interp, format, &scheme, &mode) != TCL_OK) {
        Tcl_DStringFree(&nameString);
        return TCL_ERROR;
    }
    TIFF *tiff = tiffTable->TIFFOpen(translated, mode);
    if (tiff == nullptr) {
        Tcl_AppendResult(interp, fileName, ": ", Tcl_PosixError(interp), (char *)nullptr);
        ReleaseLibraryMessage();
        Tcl_DStringFree(&nameString);
        return TCL_ERROR;
    }
    Tcl_DStringFree(&nameString);
    int result = EncodeFromBlock(interp, tiff, scheme, blockPtr);
    tiffTable->TIFFClose(tiff);
    if (result != TCL_OK) {
        ReportLibraryMessage(interp);
        return TCL_ERROR;
    }
    return TCL_OK;
}

/*
 * WriteToString: the string write of the format; on TCL_OK the result is the
 * TIFF data as base64 text. Writes into memory, or through a temporary file
 * when the TIFF library offers no client open.
 */
extern "C" int WriteToString(Tcl_Interp *interp, Tcl_Obj *format, Tk_PhotoImageBlock *blockPtr)
{
    Tcl_DString output;
    Tcl_DStringInit(&output);
    int scheme;
    const char *mode;
    if (ParseWriteOptions(interp, format, &scheme, &mode) != TCL_OK) return TCL_ERROR;

    Tcl_DString bytes;
    PixlHandle handle;
    TemporaryFile file;
    TIFF *tiff;
    bool inMemory = tiffTable->TIFFClientOpen != nullptr;
    if (inMemory) {
        Tcl_DStringInit(&bytes);
        baseTable->pixlWriterInit(&bytes, &handle);
        handle.data = Tcl_DStringValue(&bytes);
        tiff = OpenMemory(mode, &handle);
    } else {
        if (!file.Create(interp)) return TCL_ERROR;
        tiff = tiffTable->TIFFOpen(file.Name(), mode);
    }
    if (tiff == nullptr) {
        if (inMemory) Tcl_DStringFree(&bytes);
        ReportLibraryMessage(interp);
        return TCL_ERROR;
    }
    int result = EncodeFromBlock(interp, tiff, scheme, blockPtr);
    tiffTable->TIFFClose(tiff);
    if (result != TCL_OK) {
        if (inMemory) Tcl_DStringFree(&bytes);
        ReportLibraryMessage(interp);
        return TCL_ERROR;
    }

    if (inMemory) {
        int length = handle.length;
        baseTable->pixlWriterInit(&output, &handle);
        baseTable->pixlWriteBytes(
            &handle, reinterpret_cast<const unsigned char *>(Tcl_DStringValue(&bytes)), length);
        Tcl_DStringFree(&bytes);
    } else {
        Tcl_Channel chan = baseTable->pixlOpenChannel(interp, file.Name(), 0644);
        if (chan == nullptr) {
            Tcl_DStringFree(&output);
            return TCL_ERROR;
        }
        baseTable->pixlWriterInit(&output, &handle);
        char chunk[kCopyChunk];
        for (;;) {
            int got = Tcl_Read(chan, chunk, kCopyChunk);
            if (got == kCopyChunk) {
                baseTable->pixlWriteBytes(&handle, reinterpret_cast<unsigned char *>(chunk),
                                          got);
                continue;
            }
            if (got > 0) {
                baseTable->pixlWriteBytes(&handle, reinterpret_cast<unsigned char *>(chunk),
                                          got);
            }
            break;
        }
        result = Tcl_Close(interp, chan);
        file.Remove();
    }
    baseTable->pixlPutByte(PIXL_END_OUTPUT, &handle);
    if (result == TCL_OK) {
        Tcl_DStringResult(interp, &output);
    } else {
        Tcl_DStringFree(&output);
    }
    return result;
}
