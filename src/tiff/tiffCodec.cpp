/*
 * The library tables the codecs call through, and the allocator they take
 * their state blocks and buffers from (tiffCodec.h). The package entry fills
 * the tables; the codecs only read them.
 */
#include <tcl.h>

#include <climits>
#include <cstdint>

#include "tiffCodec.h"

/* Process-wide, written by every initialisation with the same values. */
const RastpakTable *tiffTable = nullptr;       /* the TIFF library, from rastpak */
const struct DctpakTable *jpegTable = nullptr; /* the JPEG library, from dctpak */
const FlatepakTable *zlibTable = nullptr;      /* zlib, from flatepak */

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
