/*
 * The streams the TIFF library reads and writes through: client procedures
 * over memory, over Tcl channels and over plain files (read with pread),
 * and the temporary file that stands in when the library's table offers no
 * client open. A read stream or a write stream hides that choice from the
 * format: it opens TIFF handles and releases, on every path, whatever it
 * took to do so.
 */
#ifndef TIFFSTREAM_H
#define TIFFSTREAM_H

#include <tcl.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "pixlbase.h"
#include "tiffCodec.h"
#include "tiffFormat.h"

extern "C" {
/* Memory adapters over a PixlHandle: state is the position, length the end
 * of the data, data the bytes (or the dynamic string's storage). */
tmsize_t MemReadProc(thandle_t clientData, void *buffer, tmsize_t size);
tmsize_t MemWriteProc(thandle_t clientData, void *buffer, tmsize_t size);
toff_t MemSeekProc(thandle_t clientData, toff_t offset, int whence);
toff_t MemSizeProc(thandle_t clientData);
/* Channel adapters: the handle's data is the channel, state PIXL_CHANNEL;
 * the TIFF data starts at position 0 of the channel. */
tmsize_t ChanReadProc(thandle_t clientData, void *buffer, tmsize_t size);
tmsize_t ChanWriteProc(thandle_t clientData, void *buffer, tmsize_t size);
toff_t ChanSeekProc(thandle_t clientData, toff_t offset, int whence);
toff_t ChanSizeProc(thandle_t clientData);
/* Plain-file adapters: the handle is a FileReader (below), read with
 * pread. */
tmsize_t PreadReadProc(thandle_t clientData, void *buffer, tmsize_t size);
toff_t PreadSeekProc(thandle_t clientData, toff_t offset, int whence);
toff_t PreadSizeProc(thandle_t clientData);
/* Nothing is closed: the memory and the channel belong to the caller. */
int NoCloseProc(thandle_t clientData);
/* Memory being read is handed to the library as its map, so that it reads
 * strips and tiles in place; a writing handle and a channel map nothing. */
int MemMapProc(thandle_t clientData, void **base, toff_t *size);
int NoMapProc(thandle_t clientData, void **base, toff_t *size);
void NoUnmapProc(thandle_t clientData, void *base, toff_t size);
}

/* The TIFF library's client open, with the open options when its table
 * takes them (openOptions may be NULL); nothing is closed, and only what
 * mapProc maps is mapped. */
TIFF *ClientOpen(const char *name, const char *mode, thandle_t clientData,
                 TIFFReadWriteProc readProc, TIFFReadWriteProc writeProc, TIFFSeekProc seekProc,
                 TIFFSizeProc sizeProc, TIFFOpenOptions *openOptions,
                 TIFFMapFileProc mapProc = NoMapProc);
/* The TIFF library's open of a file by its native name, the same way. */
TIFF *OpenByName(const char *name, const char *mode, TIFFOpenOptions *openOptions);

/* A TIFF handle over memory through the adapters above, under the name
 * "inline data" or the one given, with the open options (may be NULL). */
TIFF *OpenMemory(const char *mode, PixlHandle *handle, TIFFOpenOptions *openOptions,
                 const char *name = "inline data");

/* Once the handle stands at the directory it will read: gives a handle
 * that reads without a map (a plain file, a channel) the raw buffer its
 * strips or tiles are read into, at once for the largest of them, where
 * the library would grow one piece by piece. An uncompressed tile's buffer
 * is the tile's size exactly: the library's check of such a tile compares
 * the two, and without this, tiles whose size is no multiple of 1 KiB fail
 * ("Invalid tile byte count") that read over a map. */
void FitRawBuffer(TIFF *tiff);

/* Closes a TIFF handle when it goes out of scope. */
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
    bool Create(Tcl_Interp *interp);
    const char *Name() const { return name_; }
    void Remove();

private:
    char name_[4096] = "";
};

/*
 * What went wrong when a plain file was read: the first failure of any
 * handle over it, on any thread. A read that ends before the size the file
 * had when the read began means the file was cut short under the reader.
 */
class FileFailure {
public:
    /* Any thread; the first record stays. error is errno, or 0 for a read
     * that found the file shorter than it was. */
    void Record(int error);
    bool Failed() const { return failed_.load(std::memory_order_acquire); }
    int Error() const { return error_; }

private:
    std::atomic<bool> claimed_{false}; /* a record is being made */
    std::atomic<bool> failed_{false};  /* ... and is complete */
    int error_ = 0;
};

/* One TIFF handle's reading of a plain file: its own position, so that
 * handles on several threads read at once. */
struct FileReader {
    int fd;               /* the channel's descriptor, not owned */
    uint64_t size;        /* the file's size when the read began */
    uint64_t position;    /* where the handle's next read starts */
    FileFailure *failure; /* where a read that fails says so */
};

/*
 * Where a read takes its TIFF data from: a channel, or a data value (raw
 * bytes read in place, base64 text decoded into memory once). A channel on
 * a plain file is read with pread on its descriptor. Over memory and over
 * a plain file every Open gives a handle with a position of its own, so
 * several handles can read the same bytes at once; over another channel
 * there is one position, and one handle at a time.
 */
class ReadStream {
public:
    /* Over a channel whose TIFF data begins where it stands; fileName is the
     * name the library's messages give. */
    ReadStream(Tcl_Channel chan, const char *fileName);
    /* Over a data value; Valid() tells whether it holds TIFF data at all. */
    explicit ReadStream(Tcl_Obj *dataObj);
    ReadStream(const ReadStream &) = delete;
    ReadStream &operator=(const ReadStream &) = delete;
    ~ReadStream();

    bool Valid() const { return valid_; }
    /* The size of the TIFF data, once a handle is open; UINT64_MAX when it
     * cannot be told. */
    uint64_t Size();
    bool InMemory() const { return chan_ == nullptr && fd_ < 0; }

    /* A handle's read of the plain file failed (it was cut short while it
     * was read, or the system failed the read): whatever the library made
     * of that, the read must fail. ReportReadFailure puts the reason,
     * naming the file, into the result in place of what it held. */
    bool ReadFailed() const { return failure_.Failed(); }
    void ReportReadFailure(Tcl_Interp *interp);

    /* Opens a handle for reading with the open options (may be NULL). NULL
     * when it cannot: with a message in the result (returned TCL_ERROR in
     * *resultPtr) when the stream itself failed, or with TCL_OK there when
     * only the TIFF library refused the data (its message, if any,
     * pending). */
    TIFF *Open(Tcl_Interp *interp, int *resultPtr, TIFFOpenOptions *openOptions);
    /* Once Open has given a handle: a further one over the same bytes, with
     * a position of its own and the same open options; NULL over a
     * channel that is no plain file, or when the library refuses. */
    TIFF *OpenAnother();
    /* Open, every failure with its message in the result: the stream's,
     * the library's, or that the data names no directory at all. */
    TIFF *OpenReporting(Tcl_Interp *interp, TIFFOpenOptions *openOptions);

private:
    bool Prepare(Tcl_Interp *interp);

    bool UseFile();
    TIFF *OpenFile();
    bool BeginsAsTiff();
    /* What the data lacks when it begins as TIFF and ends before its first
     * page, in the words of messages; NULL when it does not. */
    const char *Truncated();

    Tcl_Channel chan_ = nullptr; /* the channel read, or NULL over memory */
    int fd_ = -1;                /* a plain file's descriptor, read with pread */
    uint64_t fileSize_ = 0;      /* ... and its size when the read began */
    FileFailure failure_;        /* ... and how reading it failed */
    std::vector<std::unique_ptr<FileReader>> readers_; /* the handles' positions in it */
    const char *fileName_ = "";                        /* the channel's file name */
    bool valid_ = true;                                /* the data value begins as TIFF data does */
    bool prepared_ = false;                            /* the bytes are ready for Open */
    PixlHandle source_{};                              /* the data value as pixl::base reads it */
    unsigned char *decoded_ = nullptr;                 /* base64 text decoded, owned */
    PixlHandle handle_{};                              /* the position of the first handle opened */
    std::vector<std::unique_ptr<PixlHandle>> others_;  /* ... and of further ones */
    TIFFOpenOptions *openOptions_ = nullptr;           /* what every handle is opened with */
    TemporaryFile file_;                               /* the copy read without client open */
    uint64_t copied_ = 0;                              /* ... and its size */
};

/*
 * Where a write puts its TIFF data, in the order of a write: Prepare before
 * the options are looked at, Open the handle, and once the handle is closed
 * either Finish (success) or ReportFailure. Whatever a write that does not
 * finish left behind is undone when the target goes out of scope.
 */
class WriteTarget {
public:
    virtual ~WriteTarget() = default;

    /* TCL_ERROR with Tcl's message. */
    virtual int Prepare(Tcl_Interp *interp) = 0;
    /* The handle in the options' mode, with the open options (may be NULL);
     * NULL with the message in the result. */
    virtual TIFF *Open(Tcl_Interp *interp, const WriteOptions &options,
                       TIFFOpenOptions *openOptions) = 0;
    /* Why the write failed, into the result. */
    virtual void ReportFailure(Tcl_Interp *interp) = 0;
    /* Makes the bytes the result of the write. TCL_ERROR with the message in
     * the result. */
    virtual int Finish(Tcl_Interp *interp) = 0;
};

/*
 * TIFF data as base64 text in the interpreter result, written into memory
 * (through a temporary file when the library offers no client open).
 */
class WriteStream : public WriteTarget {
public:
    WriteStream();
    WriteStream(const WriteStream &) = delete;
    WriteStream &operator=(const WriteStream &) = delete;
    ~WriteStream() override;

    /* Refuses -append: data has no pages to add to. */
    TIFF *Open(Tcl_Interp *interp, const WriteOptions &options,
               TIFFOpenOptions *openOptions) override;
    /* Puts the base64 text into the result. */
    int Finish(Tcl_Interp *interp) override;
    int Prepare(Tcl_Interp *interp) override;
    void ReportFailure(Tcl_Interp *interp) override;

private:
    Tcl_DString bytes_; /* the TIFF bytes written into memory */
    bool haveBytes_ = false;
    PixlHandle handle_{}; /* the memory handle, later the base64 writer */
    TemporaryFile file_;  /* the text's bytes without client open */
};

#endif /* TIFFSTREAM_H */
