/*
 * Strip sources (tiffStripSource.h): the source a writer sets on its
 * thread, and the strip methods that codecs declared as taking one.
 */
#include "tiffStripSource.h"

#include <atomic>

#include "tiffCodec.h"

/* Set by a writer around one strip write; the codec runs on the same
 * thread, inside that call. */
static thread_local const StripSource *currentSource = nullptr;

/* The methods declared so far: one per codec that takes sources, added
 * once and never removed. More codecs than slots would only lose the
 * sources' saving, never correctness: an undeclared method gets data. */
constexpr int kSourceMethodSlots = 8;
static std::atomic<CodecStripMethod> sourceMethods[kSourceMethodSlots];

StripSourceScope::StripSourceScope(const StripSource *source) : saved_(currentSource)
{
    currentSource = source;
}

StripSourceScope::~StripSourceScope()
{
    currentSource = saved_;
}

void CodecDeclareSourceMethod(CodecStripMethod method)
{
    for (std::atomic<CodecStripMethod> &slot : sourceMethods) {
        CodecStripMethod seen = slot.load(std::memory_order_acquire);
        if (seen == method) return;
        if (seen == nullptr &&
            (slot.compare_exchange_strong(seen, method, std::memory_order_acq_rel) ||
             seen == method)) {
            return;
        }
    }
}

bool CodecTakesStripSource(TIFF *tif)
{
    if (isTiled(tif) || tif->tif_encodestrip == nullptr) return false;
    for (const std::atomic<CodecStripMethod> &slot : sourceMethods) {
        CodecStripMethod method = slot.load(std::memory_order_acquire);
        if (method == nullptr) return false;
        if (method == tif->tif_encodestrip) return true;
    }
    return false;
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
