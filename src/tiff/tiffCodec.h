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

#define CODEC_ASSERT(condition)                                                          \
    ((condition) ? static_cast<void>(0)                                                  \
                 : CodecAssertFailed(#condition, __FILE_NAME__, __LINE__))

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
    return TIFFField{tag,           0,    0, TIFF_ANY,           0, TIFF_SETGET_INT,
                     TIFF_SETGET_INT, FIELD_PSEUDO, 1, 0, codecPseudoTagName, nullptr};
}

/* The same for a setting that may not change once an image is being
 * written. */
constexpr TIFFField CodecFixedPseudoTag(uint32_t tag)
{
    return TIFFField{tag,           0,    0, TIFF_ANY,           0, TIFF_SETGET_INT,
                     TIFF_SETGET_INT, FIELD_PSEUDO, 0, 0, codecPseudoTagName, nullptr};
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
                                 TIFFVGetMethod *savedVGetField,
                                 TIFFVSetMethod *savedVSetField)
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
constexpr int kStreamSetUp = 1;   /* the zlib stream is initialised */
constexpr int kStreamEncodes = 2; /* ... as a compressor (else as a decompressor) */
constexpr int kStreamInStrip = 4; /* the compressor is between pre- and post-encode */
constexpr int kStreamCodecFlags = 8;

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
 * that has ended. */
int CodecZlibChangeLevel(TIFF *tif, CodecZlibStream *zs, int level, const char *module);

#endif /* TIFFCODEC_H */
