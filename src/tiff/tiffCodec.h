/*
 * What the format unit and the three codec units share: the entry tables of
 * the libraries, the allocation routines, the zlib memory hooks, the codecs'
 * init functions and the small pieces of machinery every codec needs (its
 * assertion, its field descriptions, its tag-method chain).
 *
 * The codecs are written against libtiff's codec-author interface (the TIFF
 * handle's members, TIFFField, TIFFPredictorState), whose definitions come
 * from the private headers of the fetched libtiff tree; every libtiff,
 * libjpeg and zlib function is reached through the tables, never linked.
 *
 * The interface is libtiff 4's: sizes and counts are tmsize_t and the method
 * slots have its signatures (TIFFCodeMethod takes a tmsize_t size); field
 * descriptions are TIFFField records merged with _TIFFMergeFields.
 */
#ifndef TIFFCODEC_H
#define TIFFCODEC_H

#include <cstdio>
#include <cstdlib>

extern "C" {
#include "tiffiop.h"
#include "tif_predict.h"
}

#include "rastpak.h"
#include "flatepak.h"

struct DctpakTable;

extern "C" {

/* Process-wide entry tables, written by every initialisation with the same
 * values. */
extern const RastpakTable *tiffTable;
extern const struct DctpakTable *jpegTable;
extern const FlatepakTable *zlibTable;

/* Allocation through the TIFF library's allocator when its table offers one,
 * else through Tcl's. Sizes are checked, never truncated: a size Tcl's
 * allocator cannot take yields NULL. */
void *CodecAlloc(tmsize_t size);
void *CodecRealloc(void *pointer, tmsize_t size);
void CodecFree(void *pointer);

/* zlib's memory hooks over the routines above (opaque is unused). The
 * product items x size is taken in 64 bits, so a request zlib cannot have
 * fails instead of being cut short. */
voidpf CodecZAlloc(voidpf opaque, uInt items, uInt size);
void CodecZFree(voidpf opaque, voidpf address);

/* The codecs' init functions (TIFFInitMethod). */
int TIFFInitZIP(TIFF *tif, int scheme);
int TIFFInitJPEG(TIFF *tif, int scheme);
int TIFFInitPixarLog(TIFF *tif, int scheme);

} /* extern "C" */

/* ------------------------------------------------------------------------
 * Assertions
 *
 * Invariants that no input can break (a method without its state block, an
 * init called for a foreign scheme). They hold in every build, release
 * included, and name the codec's source file, the line and the condition as
 * written, e.g. CODEC_ASSERT(sp != NULL).
 * ------------------------------------------------------------------------ */

[[noreturn]] inline void CodecAssertFailed(const char *condition, const char *file, int line)
{
    std::fprintf(stderr, "%s:%d: assertion \"%s\" failed\n", file, line, condition);
    std::fflush(stderr);
    std::abort();
}

#define CODEC_ASSERT(condition)                                                                    \
    ((condition) ? static_cast<void>(0) : CodecAssertFailed(#condition, __FILE_NAME__, __LINE__))

/* ------------------------------------------------------------------------
 * Field descriptions
 *
 * libtiff keeps pointers into a merged table for the life of the handle and
 * beyond, so every codec's table is a static array. The set/get types are
 * not derived from the data type here: a pseudo-tag carries exactly one int
 * in both directions, and TIFF_SETGET_INT says so.
 * ------------------------------------------------------------------------ */

/* The name of every pseudo-tag (libtiff wants a writable char pointer). */
inline char codecPseudoTagName[] = "";

/* A codec setting that lives only on an open handle: never read from or
 * written to a file, no field bit, changeable while an image is written. */
constexpr TIFFField CodecPseudoTag(uint32_t tag)
{
    return TIFFField{
        tag,          0, 0, TIFF_ANY,           0,      TIFF_SETGET_INT, TIFF_SETGET_INT,
        FIELD_PSEUDO, 1, 0, codecPseudoTagName, nullptr};
}

/* The same for a setting that may not change once an image is being
 * written. */
constexpr TIFFField CodecFixedPseudoTag(uint32_t tag)
{
    return TIFFField{
        tag,          0, 0, TIFF_ANY,           0,      TIFF_SETGET_INT, TIFF_SETGET_INT,
        FIELD_PSEUDO, 0, 0, codecPseudoTagName, nullptr};
}

/* Makes a codec's tags known to the handle. Tags the handle already knows
 * are skipped by the library, so merging at every init is harmless. The
 * table must be static. Returns the library's result (1, or 0 when it could
 * not grow its own table). */
template <uint32_t N>
inline int CodecMergeFields(TIFF *tif, const TIFFField (&fields)[N])
{
    return tiffTable->_TIFFMergeFields(tif, fields, N);
}

/* ------------------------------------------------------------------------
 * Tag-method chaining
 *
 * A codec puts its get-field and set-field methods in front of the handle's
 * and forwards every tag that is not its own to the saved ones. The chain is
 * a stack on the handle: whatever the codec found there must be back in
 * place when its state block is released, because the handle outlives the
 * block. Otherwise a later Compression change on the same handle (by any
 * user of the library) would chain the next codec behind methods that read
 * a freed block, or behind themselves.
 * ------------------------------------------------------------------------ */

/* Keeps the handle's methods in *savedVGetField and *savedVSetField and puts
 * the codec's in their place, getter first. */
inline void CodecChainTagMethods(TIFF *tif, TIFFVGetMethod vgetfield, TIFFVSetMethod vsetfield,
                                 TIFFVGetMethod *savedVGetField, TIFFVSetMethod *savedVSetField)
{
    *savedVGetField = tif->tif_tagmethods.vgetfield;
    tif->tif_tagmethods.vgetfield = vgetfield;
    *savedVSetField = tif->tif_tagmethods.vsetfield;
    tif->tif_tagmethods.vsetfield = vsetfield;
}

/* Puts back what CodecChainTagMethods found. */
inline void CodecRestoreTagMethods(TIFF *tif, TIFFVGetMethod savedVGetField,
                                   TIFFVSetMethod savedVSetField)
{
    tif->tif_tagmethods.vgetfield = savedVGetField;
    tif->tif_tagmethods.vsetfield = savedVSetField;
}

/* Takes the predictor layer out again, for a codec whose block begins with
 * TIFFPredictorState: the predictor chained its own tag methods, its
 * directory printer and its set-up wrappers in front of the codec's, all
 * reading that block. The block must have been zeroed at allocation, so a
 * predictor that never got hooked in (its init failed) is left alone. */
inline void CodecUnhookPredictor(TIFF *tif)
{
    auto *predictor = reinterpret_cast<TIFFPredictorState *>(tif->tif_data);
    if (predictor != nullptr && predictor->vsetparent != nullptr) {
        tiffTable->TIFFPredictorCleanup(tif);
    }
}

/* Leaves the handle's method slots as the library sets them for a scheme
 * without a codec, so nothing keeps pointing at a codec whose block is gone
 * (optional entry: without it the slots stay, guarded by the methods'
 * assertions). */
inline void CodecResetMethods(TIFF *tif)
{
    if (tiffTable->_TIFFSetDefaultCompressionState != nullptr) {
        tiffTable->_TIFFSetDefaultCompressionState(tif);
    }
}

/* ------------------------------------------------------------------------
 * zlib
 * ------------------------------------------------------------------------ */

/* The version text handed to zlib's init calls, as its own macros do. */
inline constexpr char kCodecZlibVersion[] = "1.2.5";

/* The stream's own message, or the empty text when zlib left none (as after
 * a level it refuses). */
inline const char *CodecZlibMessage(const z_stream &stream)
{
    return stream.msg != nullptr ? stream.msg : "";
}

/*
 * The Deflate and PixarLog codecs both code a strip or tile as one zlib
 * stream, in either direction on a handle open for reading and writing, and
 * feed it from the TIFF library's buffers, whose tmsize_t counts may exceed
 * zlib's 32-bit ones. A CodecZlibStream in the codec's state block holds
 * that stream and what goes with it; the routines below (tiffZlib.cpp) are
 * the moves both codecs make on it, each failure reported under the module
 * the codec passes in.
 */

/* Bits of CodecZlibStream::setupFlags. A codec may keep its own per-chunk
 * bits from kStreamCodecFlags up; ending the stream clears them too. */
constexpr int kStreamSetUp = 1;        /* the zlib stream is initialised */
constexpr int kStreamEncodes = 2;      /* ... as a compressor (else as a decompressor) */
constexpr int kStreamInStrip = 4;      /* the compressor is between pre- and post-encode */
constexpr int kStreamLevelChanged = 8; /* a level was set on the live compressor */
constexpr int kStreamCodecFlags = 16;

struct CodecZlibStream {
    z_stream stream;    /* inflates when reading, deflates when writing */
    tmsize_t inputLeft; /* bytes of the current input not yet in avail_in */
    int setupFlags;     /* kStreamSetUp, kStreamEncodes, kStreamInStrip, the codec's bits */
    uint8_t *input;     /* the current input's first byte */
    tmsize_t inputSize; /* ... and its size */
    /* The decompressor still verifies each stream's check value. zlib stops
     * doing so for good once it has resynchronised, reset or not. */
    bool checks;
};

/* Hooks the stream to the codec allocator; the block must have been zeroed. */
void CodecZlibInit(CodecZlibStream *zs);

/* A count handed to zlib: at most UINT_MAX (the rest goes in later pieces),
 * 0 for none. */
uInt CodecZlibPiece(tmsize_t count);

/* Points the stream's input at count bytes, the first piece of them in
 * avail_in and the rest kept in inputLeft; input and inputSize remember
 * them. */
void CodecZlibSetInput(CodecZlibStream *zs, uint8_t *data, tmsize_t count);

/* Moves the next piece of the input into avail_in once zlib has used up the
 * one it has; next_in already stands behind it. */
void CodecZlibRefillInput(CodecZlibStream *zs);

/* Room in the raw-data buffer as zlib sees it. */
uInt CodecZlibRawRoom(TIFF *tif);

/* Points the compressor's output at the empty raw-data buffer. */
void CodecZlibResetOutput(TIFF *tif, CodecZlibStream *zs);

/* Writes out what the compressor has put into the raw-data buffer and
 * empties it. Returns 0 when the TIFF library could not write (it has
 * reported why). */
int CodecZlibFlushOutput(TIFF *tif, CodecZlibStream *zs);

bool CodecZlibDecompresses(const CodecZlibStream *zs);
bool CodecZlibCompresses(const CodecZlibStream *zs);

/* Ends the stream, in whichever direction it was set up (a directory passed
 * over unread never set one up), and clears every flag. */
void CodecZlibEnd(CodecZlibStream *zs);

/* Makes the stream a decompressor, or a compressor at level, unless it is
 * one already; a stream of the other direction is ended first. Returns 0
 * when zlib refuses, with its message. */
int CodecZlibSetupInflate(TIFF *tif, CodecZlibStream *zs, const char *module);
int CodecZlibSetupDeflate(TIFF *tif, CodecZlibStream *zs, int level, const char *module);

/* After inflate returned r, neither Z_OK nor Z_STREAM_END: a data error is
 * reported and decoding may resume at the next point where the stream can
 * be entered afresh (a full flush); 1 when there is one. Any other result is
 * reported as a zlib error: 0. */
int CodecZlibRecover(TIFF *tif, CodecZlibStream *zs, int r, const char *module);

/* Finishes the compressor's stream and writes all of it out; the raw-data
 * buffer is empty afterwards and the strip over. */
int CodecZlibFinish(TIFF *tif, CodecZlibStream *zs, const char *module);

/* Gives a live compressor a new level at once. Inside a strip the data
 * compressed so far keeps the old level; between strips the finished
 * stream is reset first, since zlib refuses new parameters on a stream
 * that has ended. From then on the handle's chunks are compressed by the
 * zlib stream or libdeflate, never in pieces (kStreamLevelChanged). */
int CodecZlibChangeLevel(TIFF *tif, CodecZlibStream *zs, int level, const char *module);

/* For a chunk that was compressed without the stream (by libdeflate or in
 * pieces) and lies complete in the raw-data buffer: the stream is finished
 * too, empty, so that it stands where it would after coding the chunk
 * itself (data sent after the end of a strip meets the same refusal either
 * way), and the strip is over. The library writes the buffer out. */
void CodecZlibSettleWhole(TIFF *tif, CodecZlibStream *zs);

/* ------------------------------------------------------------------------
 * libdeflate for whole chunks
 *
 * libdeflate compresses a whole chunk in one call, well ahead of zlib's
 * deflate at the same level; both codecs keep one compressor for it.
 * ------------------------------------------------------------------------ */

struct CodecLibdeflate {
    libdeflate_compressor *compressor; /* made at first use, at level */
    int level;                         /* libdeflate's level of compressor */
};

/* libdeflate's level for a zlib level: zlib's default (-1) is level 6 in
 * both, and 0 to 9 mean the same trade in both (0 stores). Any other value
 * is zlib's to refuse, with its message: -1 here. */
int CodecLibdeflateLevel(int quality);

/* zlib's table carries libdeflate's compressor. */
bool CodecHaveLibdeflateCompressor();

/* Compresses count bytes at the zlib level quality straight into the empty
 * raw-data buffer, as one zlib stream, and leaves them there for the
 * library; false, with nothing written, when the output would not fit, the
 * level is not libdeflate's or no compressor can be had. */
bool CodecLibdeflateCompress(TIFF *tif, CodecLibdeflate *ld, int quality, const void *data,
                             tmsize_t count);

void CodecLibdeflateFree(CodecLibdeflate *ld);

/* ------------------------------------------------------------------------
 * A chunk compressed in pieces
 *
 * A big strip or tile is cut into pieces that worker threads compress at
 * once (tiffWorkers.h), each as raw deflate data ended on a byte boundary:
 * every piece but the last with a full flush, which leaves a point where a
 * decompressor can enter the stream afresh, the last with the end of the
 * stream. Behind one zlib header and followed by the Adler-32 of the whole
 * input, combined from the pieces' own sums, they make one standard zlib
 * stream, which every zlib decoder reads as if one compressor had written
 * it. A piece starts without its predecessor's history, which costs a
 * little output: about 0.15 % at pieces of a megabyte, 0.3 % at half one.
 * ------------------------------------------------------------------------ */

class CodecPieceSink;

/* A codec's part of a piece: hands the length bytes of the chunk's input
 * from offset to the sink, in as many Put calls as it likes. Runs on a
 * worker thread: no Tcl, no TIFF library message; false when it failed,
 * after a Put that failed or with its reason given to Fail. */
using CodecPieceFill = bool (*)(void *context, CodecPieceSink &sink, uint64_t offset,
                                uint64_t length);

/* A piece's compressor, on the thread of its job. */
class CodecPieceSink {
public:
    /* Compresses count more bytes of the piece's input; false when zlib
     * failed or memory ran out (the reason is kept). */
    bool Put(const void *data, size_t count);
    /* Keeps the reason the codec's part failed. */
    void Fail(const char *reason);

private:
    friend struct CodecPieceRun;
    z_stream stream_;
    struct CodecPiece *piece_;
    bool Grow();
};

/* The size of the pieces that pay for a chunk of bytes input bytes made of
 * units of unit bytes (a piece holds whole units), on threads threads; 0
 * when the chunk is better compressed in one go: on too few threads (with
 * libdeflate serially, about as fast as three zlib threads, when it is
 * there), a chunk too small for that many pieces, or a zlib table without
 * what pieces need. */
uint64_t CodecPieceSize(uint64_t bytes, uint64_t unit, unsigned threads, bool haveLibdeflate);

/* Where the joined stream goes, a part at a time; false when it could not
 * be taken. */
using CodecPieceWrite = bool (*)(void *context, const uint8_t *bytes, size_t count);

/* A chunk compressed in pieces, and the joined stream. */
class CodecPiecedDeflate {
public:
    CodecPiecedDeflate() = default;
    CodecPiecedDeflate(const CodecPiecedDeflate &) = delete;
    CodecPiecedDeflate &operator=(const CodecPiecedDeflate &) = delete;
    ~CodecPiecedDeflate();

    /* Compresses bytes bytes of input, which fill produces, at the zlib
     * level (-1 to 9) in pieces of pieceSize bytes (at least 1) on up to
     * threads threads. true when every piece was compressed; otherwise
     * Failure() tells why the lowest-numbered piece that failed did. */
    bool Compress(int level, uint64_t bytes, uint64_t pieceSize, unsigned threads,
                  CodecPieceFill fill, void *context);
    /* Hands the joined stream to write, in order: the zlib header, every
     * piece (each released once handed over), the check value. false when
     * write refused, or when nothing was compressed. */
    bool Join(CodecPieceWrite write, void *context);
    /* Both at once: each piece goes to write as soon as it and every piece
     * before it are compressed (write is called on this thread only), so
     * the writing overlaps the compressing. true when the whole stream was
     * handed over; false when a piece failed (Failure() tells why) or write
     * refused (Failure() is null). */
    bool CompressAndJoin(int level, uint64_t bytes, uint64_t pieceSize, unsigned threads,
                         CodecPieceFill fill, void *context, CodecPieceWrite write,
                         void *writeContext);

    size_t Pieces() const { return count_; }
    const char *Failure() const;

private:
    bool Start(int level, uint64_t bytes, uint64_t pieceSize);
    bool Hand(size_t index, CodecPieceWrite write, void *context);

    struct CodecPiece *pieces_ = nullptr;
    size_t count_ = 0;
    int level_ = 0;
    uLong adler_ = 1;
    const char *failure_ = nullptr;
};

/* The same for the chunk of a handle: compressed in pieces, each written
 * to the chunk by the library as soon as those before it are; the raw-data
 * buffer is empty afterwards. 1, or 0 when a piece failed (reported under
 * module, "%s: Encoder error: %s" with the piece's reason) or the library
 * could not write. */
int CodecZlibCompressPieces(TIFF *tif, int level, uint64_t bytes, uint64_t pieceSize,
                            unsigned threads, CodecPieceFill fill, void *context,
                            const char *module);

#endif /* TIFFCODEC_H */
