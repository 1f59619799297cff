/*
 * What the format unit and the three codec units share: the entry tables of
 * the libraries, the allocation routines, the zlib memory hooks and the
 * codecs' init functions. The codecs are written against libtiff's
 * codec-author interface (the TIFF handle's members, TIFFField,
 * TIFFPredictorState), whose definitions come from the private headers of the
 * fetched libtiff tree; every libtiff, libjpeg and zlib function is reached
 * through the tables, never linked.
 */
#ifndef TIFFCODEC_H
#define TIFFCODEC_H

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

/* zlib's memory hooks over the routines above (opaque is unused). */
voidpf CodecZAlloc(voidpf opaque, uInt items, uInt size);
void CodecZFree(voidpf opaque, voidpf address);

/* The codecs' init functions (TIFFInitMethod). */
int TIFFInitZIP(TIFF *tif, int scheme);
int TIFFInitJPEG(TIFF *tif, int scheme);
int TIFFInitPixarLog(TIFF *tif, int scheme);

} /* extern "C" */

#endif /* TIFFCODEC_H */
