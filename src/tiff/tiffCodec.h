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

#endif /* TIFFCODEC_H */
