/*
 * The library tables the codecs call through, and the allocator they take
 * their state blocks and buffers from (tiffCodec.h). The package entry fills
 * the tables; the codecs only read them.
 */
#include <tcl.h>

#include <climits>
#include <cstdint>

#include "tiffCodec.h"
#include "tiffStripSource.h"

/* Process-wide, written by every initialisation with the same values. */
const RastpakTable *tiffTable = nullptr;  /* the TIFF library, from rastpak */
const struct DctpakTable *jpegTable = nullptr;/* the JPEG library, from dctpak */
const FlatepakTable *zlibTable = nullptr; /* zlib, from flatepak */

/* Tcl's allocator takes unsigned int sizes; a larger request fails instead
 * of being cut short. */
static bool FitsTclAllocator(tmsize_t size)
{
    return size >= 0 && static_cast<uint64_t>(size) <= UINT_MAX;
}

extern "C" void *CodecAlloc(tmsize_t size)
{
    if (tiffTable != nullptr && tiffTable->_TIFFmalloc != nullptr) {
        return tiffTable->_TIFFmalloc(size);
    }
    if (!FitsTclAllocator(size)) return nullptr;
    return Tcl_AttemptAlloc(static_cast<unsigned int>(size));
}

extern "C" void *CodecRealloc(void *pointer, tmsize_t size)
{
    if (tiffTable != nullptr && tiffTable->_TIFFrealloc != nullptr) {
        return tiffTable->_TIFFrealloc(pointer, size);
    }
    if (!FitsTclAllocator(size)) return nullptr;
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
 * Strip sources (tiffStripSource.h)
 * ------------------------------------------------------------------------ */

static thread_local const StripSource *currentSource = nullptr;

StripSourceScope::StripSourceScope(const StripSource *source) : saved_(currentSource)
{
    currentSource = source;
}

StripSourceScope::~StripSourceScope()
{
    currentSource = saved_;
}

bool CodecTakesStripSource(TIFF *tif)
{
    return !isTiled(tif) && (ZIPTakesStripSource(tif) || PixarLogTakesStripSource(tif));
}

const StripSource *CodecStripSourceFor(TIFF *tif, tmsize_t size)
{
    const StripSource *source = currentSource;
    if (source == nullptr || source->tiff != tif || isTiled(tif) ||
        tif->tif_curstrip != source->strip ||
        static_cast<uint64_t>(tiffTable->TIFFScanlineSize(tif)) != source->rowBytes ||
        static_cast<uint64_t>(size) != uint64_t(source->rows) * source->rowBytes) {
        return nullptr;
    }
    return source;
}

const uint8_t *CodecSourceWhole(const StripSource *source)
{
    return source->whole(source->context);
}

bool CodecPutFromSource(const StripSource &source, CodecPieceSink &sink, uint64_t offset,
                        uint64_t length)
{
    /* Whole rows are packed a few at a time; the piece may start and end
     * inside a row. */
    if (length == 0) return true;
    const uint64_t rowBytes = source.rowBytes;
    uint64_t batch = kCodecSourceBatch / rowBytes;
    if (batch == 0) batch = 1;
    const uint64_t end = offset + length;
    uint64_t row = offset / rowBytes;
    const uint64_t lastRow = (end - 1) / rowBytes;
    const uint64_t rows = lastRow - row + 1 < batch ? lastRow - row + 1 : batch;
    auto *buffer = static_cast<uint8_t *>(std::malloc(static_cast<size_t>(rows * rowBytes)));
    if (buffer == nullptr) {
        sink.Fail("no memory for the samples of a piece");
        return false;
    }
    bool ok = true;
    while (ok && row <= lastRow) {
        uint64_t n = lastRow - row + 1 < rows ? lastRow - row + 1 : rows;
        source.pack(source.context, static_cast<uint32_t>(row), static_cast<uint32_t>(n), buffer);
        uint64_t from = row * rowBytes;
        uint64_t to = from + n * rowBytes;
        uint64_t first = offset > from ? offset : from;
        uint64_t last = end < to ? end : to;
        ok = sink.Put(buffer + (first - from), static_cast<size_t>(last - first));
        row += n;
    }
    std::free(buffer);
    return ok;
}
