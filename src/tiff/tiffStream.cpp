/*
 * Stream adapters, the temporary-file fallback and the read and write
 * streams built on them (tiffStream.h).
 */
#include "tiffStream.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tiffChain.h"
#include "tiffLibraries.h"
#include "tiffMessage.h"

/* The fallback copies in pieces of this size. */
constexpr int kCopyChunk = 1024;
/* Reading handles defer loading a directory's strip and tile arrays to
 * their first use: the read checks them against the data first
 * (CheckStoredData), and directories stepped over never load theirs. */
static const char kReadMode[] = "rD";

/* ------------------------------------------------------------------------
 * Adapters
 * ------------------------------------------------------------------------ */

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
    case SEEK_SET:
        position = delta;
        break;
    case SEEK_CUR:
        position += delta;
        break;
    case SEEK_END:
        position = static_cast<int64_t>(handle->length) + delta;
        break;
    default:
        break;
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

/*
 * Plain-file adapters. A read asks for bytes the file held when the read
 * began; getting fewer means it was cut short since (or the system failed
 * the read), which is recorded for the read to fail with, whatever the
 * library makes of the short count. Reads past that size come back short
 * as they would have at the start: they are the library's own business.
 */
extern "C" tmsize_t PreadReadProc(thandle_t clientData, void *buffer, tmsize_t size)
{
    FileReader *reader = static_cast<FileReader *>(clientData);
    if (size <= 0) return 0;
    unsigned char *to = static_cast<unsigned char *>(buffer);
    const uint64_t want = uint64_t(size);
    uint64_t got = 0;
    int error = 0;
    while (got < want) {
        /* Linux moves at most 0x7ffff000 bytes a call. */
        uint64_t piece = want - got < (uint64_t(1) << 30) ? want - got : uint64_t(1) << 30;
        if (reader->position + got > uint64_t(INT64_MAX)) break;
        ssize_t n = pread(reader->fd, to + got, size_t(piece), off_t(reader->position + got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) error = errno;
        if (n <= 0) break;
        got += uint64_t(n);
    }
    if (got < want && reader->position + got < reader->size) reader->failure->Record(error);
    reader->position += got;
    return tmsize_t(got);
}

extern "C" toff_t PreadSeekProc(thandle_t clientData, toff_t offset, int whence)
{
    FileReader *reader = static_cast<FileReader *>(clientData);
    /* libtiff passes relative offsets as unsigned 64-bit values. */
    const int64_t delta = static_cast<int64_t>(offset);
    int64_t base = 0;
    switch (whence) {
    case SEEK_SET:
        base = 0;
        break;
    case SEEK_CUR:
        base = int64_t(reader->position);
        break;
    case SEEK_END:
        base = int64_t(reader->size);
        break;
    default:
        return static_cast<toff_t>(-1);
    }
    if ((delta > 0 && base > INT64_MAX - delta) || base + delta < 0) {
        return static_cast<toff_t>(-1);
    }
    reader->position = uint64_t(base + delta);
    return static_cast<toff_t>(reader->position);
}

extern "C" toff_t PreadSizeProc(thandle_t clientData)
{
    return static_cast<toff_t>(static_cast<FileReader *>(clientData)->size);
}

void FileFailure::Record(int error)
{
    bool expected = false;
    if (!claimed_.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) return;
    error_ = error;
    failed_.store(true, std::memory_order_release);
}

/* Serves as close and as map procedure: nothing is closed or mapped, the
 * memory and the channel belong to the caller. */
extern "C" int NoCloseProc(thandle_t)
{
    return 0;
}

extern "C" int MemMapProc(thandle_t clientData, void **base, toff_t *size)
{
    PixlHandle *handle = static_cast<PixlHandle *>(clientData);
    if (handle->dstring != nullptr || handle->length <= 0) return 0;
    *base = handle->data;
    *size = static_cast<toff_t>(handle->length);
    return 1;
}

extern "C" int NoMapProc(thandle_t, void **, toff_t *)
{
    return 0;
}

extern "C" void NoUnmapProc(thandle_t, void *, toff_t) {}

TIFF *ClientOpen(const char *name, const char *mode, thandle_t clientData,
                 TIFFReadWriteProc readProc, TIFFReadWriteProc writeProc, TIFFSeekProc seekProc,
                 TIFFSizeProc sizeProc, TIFFOpenOptions *openOptions, TIFFMapFileProc mapProc)
{
    if (tiffTable->TIFFClientOpenExt != nullptr) {
        return tiffTable->TIFFClientOpenExt(name, mode, clientData, readProc, writeProc, seekProc,
                                            NoCloseProc, sizeProc, mapProc, NoUnmapProc,
                                            openOptions);
    }
    return tiffTable->TIFFClientOpen(name, mode, clientData, readProc, writeProc, seekProc,
                                     NoCloseProc, sizeProc, mapProc, NoUnmapProc);
}

TIFF *OpenByName(const char *name, const char *mode, TIFFOpenOptions *openOptions)
{
    if (tiffTable->TIFFOpenExt != nullptr) return tiffTable->TIFFOpenExt(name, mode, openOptions);
    return tiffTable->TIFFOpen(name, mode);
}

TIFF *OpenMemory(const char *mode, PixlHandle *handle, TIFFOpenOptions *openOptions,
                 const char *name)
{
    return ClientOpen(name, mode, handle, MemReadProc, MemWriteProc, MemSeekProc, MemSizeProc,
                      openOptions, MemMapProc);
}

/* The size the library gives a strip's or tile's raw buffer when it reads
 * one of `count` bytes that decodes to `piece`: it reads no more than ten
 * times the decoded size and a little (of a count over a megabyte), and
 * rounds its buffer up to 1 KiB. */
static uint64_t RawBufferFor(uint64_t count, uint64_t piece)
{
    if (count > (uint64_t(1) << 20) && piece != 0 && (count - 4096) / 10 > piece) {
        count = piece * 10 + 4096;
    }
    return (count + 1023) / 1024 * 1024;
}

/*
 * The buffer is sized once, for the largest piece, no larger than the data:
 * grown piece by piece, the library faults in fresh pages at every step.
 * Large buffers are asked to be backed by huge pages, which is what makes
 * reading a piece of a hundred megabytes into memory cost about what reading
 * it through a map did.
 *
 * An uncompressed tile is the exception: the library's check compares its
 * raw buffer's size with the tile's, so the buffer is the tile's size
 * exactly where every tile's count is that size (the check then passes, as
 * it does over a map for such tiles; with other counts it fails alike).
 *
 * The buffer is the library's to free and to grow (a later directory's
 * bigger pieces), so it comes from the library's allocator, and nothing is
 * done without one.
 */
void FitRawBuffer(TIFF *tiff)
{
    const TIFFDirectory &td = tiff->tif_dir;
    const bool tiled = tiffTable->TIFFIsTiled(tiff) != 0;
    uint64_t *counts = nullptr;
    if (tiffTable->_TIFFmalloc == nullptr || tiffTable->_TIFFfree == nullptr ||
        (tiff->tif_flags & TIFF_MAPPED) != 0 || (tiff->tif_flags & TIFF_MYBUFFER) == 0 ||
        !tiffTable->TIFFGetField(tiff, tiled ? TIFFTAG_TILEBYTECOUNTS : TIFFTAG_STRIPBYTECOUNTS,
                                 &counts) ||
        counts == nullptr || td.td_nstrips == 0) {
        return;
    }
    const tmsize_t decoded = tiled ? tiffTable->TIFFTileSize(tiff) : tiffTable->TIFFStripSize(tiff);
    const uint64_t piece = decoded > 0 ? uint64_t(decoded) : 0;
    uint64_t largest = 0;
    bool allWhole = piece > 0;
    for (uint32_t i = 0; i < td.td_nstrips; i++) {
        if (counts[i] > largest) largest = counts[i];
        if (counts[i] != piece) allWhole = false;
    }
    /* Counts are claims: a piece must fit in what the data holds. */
    if (largest == 0 || largest > uint64_t(tiff->tif_sizeproc(tiff->tif_clientdata))) return;
    const bool exact = tiled && td.td_compression == COMPRESSION_NONE && allWhole;
    const uint64_t size = exact ? piece : RawBufferFor(largest, piece);
    const uint64_t have = tiff->tif_rawdatasize > 0 ? uint64_t(tiff->tif_rawdatasize) : 0;
    if (exact ? have == size : have >= size) return;
    void *raw = tiffTable->_TIFFmalloc(tmsize_t(size));
    /* Without it the library sizes its buffer as ever, and says so. */
    if (raw == nullptr) return;
#ifdef MADV_HUGEPAGE
    constexpr uintptr_t kHugePage = uintptr_t(2) << 20;
    const uintptr_t from = (reinterpret_cast<uintptr_t>(raw) + kHugePage - 1) & ~(kHugePage - 1);
    const uintptr_t to = (reinterpret_cast<uintptr_t>(raw) + size) & ~(kHugePage - 1);
    if (to > from) madvise(reinterpret_cast<void *>(from), to - from, MADV_HUGEPAGE);
#endif
    tiffTable->_TIFFfree(tiff->tif_rawdata);
    tiff->tif_rawdata = static_cast<uint8_t *>(raw);
    tiff->tif_rawdatasize = tmsize_t(size);
    tiff->tif_rawdataoff = 0;
    tiff->tif_rawdataloaded = 0;
    /* No strip or tile is loaded any more. */
    tiff->tif_curstrip = static_cast<uint32_t>(-1);
    tiff->tif_curtile = static_cast<uint32_t>(-1);
}

/* ------------------------------------------------------------------------
 * Temporary files
 * ------------------------------------------------------------------------ */

bool TemporaryFile::Create(Tcl_Interp *interp)
{
    const char *dir = std::getenv("TMPDIR");
    if (dir == nullptr || *dir == '\0') dir = P_tmpdir;
    int n = std::snprintf(name_, sizeof name_, "%s/pixltiffXXXXXX", dir);
    if (n < 0 || n >= static_cast<int>(sizeof name_)) {
        Tcl_AppendResult(interp, "cannot create a temporary file: path too long", (char *)nullptr);
        /* The code the system gives a name too long for it. */
        Tcl_SetErrno(ENAMETOOLONG);
        Tcl_PosixError(interp);
        name_[0] = '\0';
        return false;
    }
    int fd = mkstemp(name_);
    if (fd < 0) {
        Tcl_AppendResult(interp, "cannot create a temporary file: ", Tcl_PosixError(interp),
                         (char *)nullptr);
        name_[0] = '\0';
        return false;
    }
    close(fd);
    return true;
}

void TemporaryFile::Remove()
{
    if (name_[0] != '\0') {
        unlink(name_);
        name_[0] = '\0';
    }
}

/* Moves bytes in pieces of kCopyChunk: read(chunk) delivers up to that many
 * and returns the count; a short piece is the last. */
template <typename Read, typename Write>
static void CopyInChunks(Read read, Write write)
{
    char chunk[kCopyChunk];
    for (;;) {
        int got = read(chunk);
        if (got > 0) write(chunk, got);
        if (got != kCopyChunk) break;
    }
}

/* ------------------------------------------------------------------------
 * Read streams
 * ------------------------------------------------------------------------ */

ReadStream::ReadStream(Tcl_Channel chan, const char *fileName) : chan_(chan), fileName_(fileName) {}

/* Data values are raw bytes or base64 text and may start with either
 * byte-order mark. */
ReadStream::ReadStream(Tcl_Obj *dataObj)
{
    valid_ = baseTable->pixlReaderInit(dataObj, 'M', &source_) ||
             baseTable->pixlReaderInit(dataObj, 'I', &source_);
}

ReadStream::~ReadStream()
{
    if (decoded_ != nullptr) Tcl_Free(reinterpret_cast<char *>(decoded_));
}

/*
 * A channel on a plain file is read with pread on its descriptor instead:
 * every handle then has a position of its own, so several can read at
 * once, at any size of file, and a file cut short while it is read gives
 * short reads, never a fault, as a map of it would. Pipes, sockets and
 * channels of other types (a transform stacked on a file among them) stay
 * channels.
 */
bool ReadStream::UseFile()
{
    const Tcl_ChannelType *type = Tcl_GetChannelType(chan_);
    ClientData handle = nullptr;
    if (type == nullptr || std::strcmp(type->typeName, "file") != 0 ||
        Tcl_GetChannelHandle(chan_, TCL_READABLE, &handle) != TCL_OK) {
        return false;
    }
    int fd = static_cast<int>(reinterpret_cast<intptr_t>(handle));
    struct stat info;
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size <= 0) return false;
    fd_ = fd;
    fileSize_ = uint64_t(info.st_size);
    return true;
}

/* A handle over the plain file, with a position of its own. */
TIFF *ReadStream::OpenFile()
{
    std::unique_ptr<FileReader> reader(new (std::nothrow) FileReader{fd_, fileSize_, 0, &failure_});
    if (!reader) return nullptr;
    TIFF *tiff = ClientOpen(fileName_, kReadMode, reader.get(), PreadReadProc, ChanWriteProc,
                            PreadSeekProc, PreadSizeProc, openOptions_);
    if (tiff != nullptr) readers_.push_back(std::move(reader));
    return tiff;
}

/* The file is named as Tcl names it in its own read errors. */
void ReadStream::ReportReadFailure(Tcl_Interp *interp)
{
    if (!failure_.Failed()) return;
    Tcl_ResetResult(interp);
    DropLibraryMessage();
    char text[160];
    if (failure_.Error() != 0) {
        std::snprintf(text, sizeof text, "%s", Tcl_ErrnoMsg(failure_.Error()));
    } else {
        struct stat info;
        unsigned long long now =
            fstat(fd_, &info) == 0 ? static_cast<unsigned long long>(info.st_size) : 0;
        std::snprintf(text, sizeof text,
                      "the file was cut short while it was read (%llu bytes, %llu when the "
                      "read began)",
                      now, static_cast<unsigned long long>(fileSize_));
    }
    Tcl_AppendResult(interp, "error reading \"", fileName_, "\": ", text, (char *)nullptr);
}

/* Without client open the library can only open a file by name: the source
 * is copied into a temporary file first. With it, base64 text is decoded
 * once, so that every handle reads bytes in memory. */
bool ReadStream::Prepare(Tcl_Interp *interp)
{
    prepared_ = true;
    if (tiffTable->TIFFClientOpen == nullptr) {
        if (!file_.Create(interp)) return false;
        Tcl_Channel out = baseTable->pixlOpenChannel(interp, file_.Name(), 0644);
        if (out == nullptr) return false;
        uint64_t *copied = &copied_;
        auto write = [out, copied](char *chunk, int count) {
            Tcl_Write(out, chunk, count);
            *copied += uint64_t(count);
        };
        if (chan_ != nullptr) {
            Tcl_Channel in = chan_;
            CopyInChunks([in](char *chunk) { return Tcl_Read(in, chunk, kCopyChunk); }, write);
        } else {
            PixlHandle *source = &source_;
            CopyInChunks(
                [source](char *chunk) {
                    return baseTable->pixlReadBytes(
                        source, reinterpret_cast<unsigned char *>(chunk), kCopyChunk);
                },
                write);
        }
        return Tcl_Close(interp, out) != TCL_ERROR;
    }
    if (chan_ != nullptr && UseFile()) return true;
    if (chan_ == nullptr && source_.state != PIXL_RAW_BYTES) {
        int64_t size = (3 * static_cast<int64_t>(source_.length)) / 4 + 2;
        decoded_ =
            reinterpret_cast<unsigned char *>(Tcl_AttemptAlloc(static_cast<unsigned int>(size)));
        if (decoded_ == nullptr) {
            Tcl_AppendResult(interp, "not enough memory to decode the data", (char *)nullptr);
            SetErrorKind(interp, ErrorKind::kMemory);
            return false;
        }
        int got = baseTable->pixlReadBytes(&source_, decoded_, source_.length);
        source_.data = decoded_;
        source_.length = got < 0 ? 0 : got;
    }
    return true;
}

uint64_t ReadStream::Size()
{
    if (tiffTable->TIFFClientOpen == nullptr) return copied_;
    if (fd_ >= 0) return fileSize_;
    if (chan_ == nullptr) return uint64_t(source_.length > 0 ? source_.length : 0);
    /* The library seeks before every read, so the channel may be left at
     * its end. */
    Tcl_WideInt end = Tcl_Seek(chan_, 0, SEEK_END);
    return end < 0 ? UINT64_MAX : uint64_t(end);
}

TIFF *ReadStream::Open(Tcl_Interp *interp, int *resultPtr, TIFFOpenOptions *openOptions)
{
    *resultPtr = TCL_OK;
    openOptions_ = openOptions;
    if (!prepared_ && !Prepare(interp)) {
        *resultPtr = TCL_ERROR;
        return nullptr;
    }
    if (tiffTable->TIFFClientOpen == nullptr) {
        TIFF *tiff = OpenByName(file_.Name(), kReadMode, openOptions);
        /* Messages name what the user read, not the copy: the handle keeps
         * the name by pointer (as TIFFSetFileName sets it), and the stream
         * outlives it. */
        if (tiff != nullptr)
            tiff->tif_name = const_cast<char *>(chan_ != nullptr ? fileName_ : "inline data");
        return tiff;
    }
    if (fd_ >= 0) return OpenFile();
    if (chan_ != nullptr) {
        handle_ = PixlHandle{};
        handle_.data = chan_;
        handle_.state = PIXL_CHANNEL;
        return ClientOpen(fileName_, kReadMode, &handle_, ChanReadProc, ChanWriteProc, ChanSeekProc,
                          ChanSizeProc, openOptions);
    }
    handle_ = source_;
    handle_.state = 0;
    handle_.dstring = nullptr;
    return OpenMemory(kReadMode, &handle_, openOptions);
}

TIFF *ReadStream::OpenAnother()
{
    if (!prepared_ || tiffTable->TIFFClientOpen == nullptr) return nullptr;
    if (fd_ >= 0) return OpenFile();
    if (chan_ != nullptr) return nullptr;
    std::unique_ptr<PixlHandle> handle(new (std::nothrow) PixlHandle(source_));
    if (!handle) return nullptr;
    handle->state = 0;
    handle->dstring = nullptr;
    TIFF *tiff = OpenMemory(kReadMode, handle.get(), openOptions_);
    if (tiff != nullptr) others_.push_back(std::move(handle));
    return tiff;
}

/*
 * Whether the data begins as a TIFF header does: the byte order, then 42
 * (classic TIFF) or 43 (BigTIFF) in it. Data copied to a temporary file
 * (no client open) is not looked at: it counts as TIFF.
 */
bool ReadStream::BeginsAsTiff()
{
    unsigned char b[4];
    if (tiffTable->TIFFClientOpen == nullptr) return true;
    if (chan_ != nullptr) {
        if (Tcl_Seek(chan_, 0, SEEK_SET) < 0 ||
            Tcl_Read(chan_, reinterpret_cast<char *>(b), 4) != 4) {
            return false;
        }
    } else if (source_.length < 4) {
        return false;
    } else {
        std::memcpy(b, source_.data, 4);
    }
    return (b[0] == 'I' && b[1] == 'I' && (b[2] == 42 || b[2] == 43) && b[3] == 0) ||
           (b[0] == 'M' && b[1] == 'M' && b[2] == 0 && (b[3] == 42 || b[3] == 43));
}

/* The bytes of the stream as they are, for a look at what the library
 * refused: the channel read where it is sought to, or the data in memory. */
class StreamBytes final : public ChainBytes {
public:
    StreamBytes(Tcl_Channel chan, const PixlHandle &source) : chan_(chan), source_(source) {}
    bool Read(uint64_t offset, unsigned char *out, size_t n) override
    {
        if (chan_ == nullptr) {
            const uint64_t size = source_.length > 0 ? uint64_t(source_.length) : 0;
            if (offset > size || n > size - offset) return false;
            std::memcpy(out, static_cast<const unsigned char *>(source_.data) + offset, n);
            return true;
        }
        if (offset > uint64_t(INT64_MAX) || n > size_t(INT_MAX) ||
            Tcl_Seek(chan_, Tcl_WideInt(offset), SEEK_SET) < 0) {
            return false;
        }
        return Tcl_Read(chan_, reinterpret_cast<char *>(out), Tcl_Size(n)) == Tcl_Size(n);
    }

private:
    Tcl_Channel chan_;
    const PixlHandle &source_;
};

const char *ReadStream::Truncated()
{
    uint64_t size = Size();
    if (size == UINT64_MAX) return nullptr;
    StreamBytes bytes(chan_, source_);
    return TruncationText(FindTruncation(bytes, size));
}

/* The TIFF library refuses data whose header names no first directory
 * (offset 0) without a message of its own. Data that is no TIFF at all is
 * refused with the library's words, under the format's code. */
TIFF *ReadStream::OpenReporting(Tcl_Interp *interp, TIFFOpenOptions *openOptions)
{
    int openResult;
    TIFF *tiff = Open(interp, &openResult, openOptions);
    const char *truncation = nullptr;
    if (tiff == nullptr && openResult == TCL_OK && tiffTable->TIFFClientOpen != nullptr) {
        truncation = Truncated();
    }
    if (truncation != nullptr) {
        /* The library's words for it ("Cannot read TIFF header", "Failed to
         * read directory") leave the user to guess that the file is cut. */
        DropLibraryMessage();
        Tcl_AppendResult(interp, chan_ != nullptr || fd_ >= 0 ? fileName_ : "inline data",
                         ": truncated: ", truncation, (char *)nullptr);
        SetErrorKind(interp, ErrorKind::kData);
    } else if (tiff == nullptr) {
        if (openResult == TCL_OK && !LibraryMessagePending()) {
            Tcl_AppendResult(interp, "no image directory in the TIFF data", (char *)nullptr);
            SetErrorKind(interp, ErrorKind::kFormat);
        }
        ReportLibraryMessage(interp);
        if (openResult == TCL_OK && !BeginsAsTiff()) SetErrorKind(interp, ErrorKind::kFormat);
    }
    return tiff;
}

/* ------------------------------------------------------------------------
 * Write streams
 * ------------------------------------------------------------------------ */

WriteStream::WriteStream() {}

WriteStream::~WriteStream()
{
    if (haveBytes_) Tcl_DStringFree(&bytes_);
}

int WriteStream::Prepare(Tcl_Interp *)
{
    return TCL_OK;
}

TIFF *WriteStream::Open(Tcl_Interp *interp, const WriteOptions &options,
                        TIFFOpenOptions *openOptions)
{
    if (options.append) {
        Tcl_AppendResult(interp, "-append needs a file: data has no pages to add to",
                         (char *)nullptr);
        SetValueError(interp, "-append");
        return nullptr;
    }
    TIFF *tiff;
    if (tiffTable->TIFFClientOpen != nullptr) {
        Tcl_DStringInit(&bytes_);
        haveBytes_ = true;
        baseTable->pixlWriterInit(&bytes_, &handle_);
        handle_.data = Tcl_DStringValue(&bytes_);
        tiff = OpenMemory(options.mode, &handle_, openOptions);
    } else {
        if (!file_.Create(interp)) return nullptr;
        tiff = OpenByName(file_.Name(), options.mode, openOptions);
    }
    if (tiff == nullptr) ReportLibraryMessage(interp);
    return tiff;
}

void WriteStream::ReportFailure(Tcl_Interp *interp)
{
    ReportLibraryMessage(interp);
}

int WriteStream::Finish(Tcl_Interp *interp)
{
    Tcl_DString output;
    Tcl_DStringInit(&output);
    int result = TCL_OK;
    if (haveBytes_) {
        int length = handle_.length;
        baseTable->pixlWriterInit(&output, &handle_);
        baseTable->pixlWriteBytes(
            &handle_, reinterpret_cast<const unsigned char *>(Tcl_DStringValue(&bytes_)), length);
        Tcl_DStringFree(&bytes_);
        haveBytes_ = false;
    } else {
        Tcl_Channel chan = baseTable->pixlOpenChannel(interp, file_.Name(), 0644);
        if (chan == nullptr) {
            Tcl_DStringFree(&output);
            return TCL_ERROR;
        }
        baseTable->pixlWriterInit(&output, &handle_);
        PixlHandle *writer = &handle_;
        CopyInChunks([chan](char *chunk) { return Tcl_Read(chan, chunk, kCopyChunk); },
                     [writer](char *chunk, int count) {
                         baseTable->pixlWriteBytes(writer, reinterpret_cast<unsigned char *>(chunk),
                                                   count);
                     });
        result = Tcl_Close(interp, chan);
        file_.Remove();
    }
    baseTable->pixlPutByte(PIXL_END_OUTPUT, &handle_);
    if (result == TCL_OK) {
        Tcl_DStringResult(interp, &output);
    } else {
        Tcl_DStringFree(&output);
    }
    return result;
}
