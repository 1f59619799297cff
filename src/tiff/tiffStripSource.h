/*
 * A strip's samples made on demand by the writer that owns the handle,
 * instead of handed over packed in one buffer.
 *
 * A photo write would otherwise pack a copy of the whole strip before the
 * codec's worker threads could start, and hold it to the end: three bytes a
 * pixel, packed on one thread, touched fresh. With a source, each worker
 * packs the rows of its own piece as it compresses them. The format sets a
 * source around one TIFFWriteEncodedStrip call made without data, and only
 * on a handle whose codec takes sources; the codec either reads its pieces'
 * rows from the source or, where it codes the strip in one go, asks for
 * the whole strip packed. No other user of the codecs sees a source.
 *
 * The two sides never name each other: a codec declares the strip method
 * that takes sources when it hooks itself into a handle, and the writer
 * asks the handle.
 */
#ifndef TIFFSTRIPSOURCE_H
#define TIFFSTRIPSOURCE_H

#include <cstddef>
#include <cstdint>

#include "tiffio.h"

struct StripSource {
    TIFF *tiff;
    uint32_t strip;
    uint32_t rows;
    size_t rowBytes;
    void *context;
    /* Packs count rows from first (counted from the strip's first) into
     * out. Runs on any thread: no Tcl, no TIFF library call. */
    void (*pack)(void *context, uint32_t first, uint32_t count, uint8_t *out);
    /* The whole strip packed, kept by the writer until the write is over;
     * null when there is no memory for it, which the writer reports (the
     * codec fails without a message). The calling thread only. */
    const uint8_t *(*whole)(void *context);
};

/* Sets a source on the calling thread for as long as the scope lasts. */
class StripSourceScope {
public:
    explicit StripSourceScope(const StripSource *source);
    ~StripSourceScope();
    StripSourceScope(const StripSourceScope &) = delete;
    StripSourceScope &operator=(const StripSourceScope &) = delete;

private:
    const StripSource *saved_;
};

/* The writer's side. */

/* Whether the handle's strips go to a strip method that a codec declared
 * as taking a source. A predictor's methods, put in front of the codec's
 * once encoding is set up, read the data themselves: the writer asks only
 * for handles without a predictor. */
bool CodecTakesStripSource(TIFF *tif);

/* The codec's side. */

/* A strip-encoding method, of the library's TIFFCodeMethod type. */
using CodecStripMethod = int (*)(TIFF *tif, uint8_t *data, tmsize_t size, uint16_t sample);

/* Declares method, a codec's strip-encoding method, as one that looks for
 * a source (CodecStripSourceFor) before it takes data. Called from the
 * codec's init, as often as it likes; holds for the process. */
void CodecDeclareSourceMethod(CodecStripMethod method);

/* The source of the handle's current strip when the codec is asked for
 * size bytes of it, all of it, in rows of the directory's size; null
 * otherwise. */
const StripSource *CodecStripSourceFor(TIFF *tif, tmsize_t size);

/* The whole strip from the source, for a coder that wants it in one go;
 * null when there is no memory for it, which the source's writer reports:
 * the coder fails without a message of its own. */
const uint8_t *CodecSourceWhole(const StripSource *source);

/* The rows packed from a source at a time, in bytes: well inside a
 * second-level cache. */
constexpr uint64_t kCodecSourceBatch = 256 * 1024;

#endif /* TIFFSTRIPSOURCE_H */
