/*
 * A TIFF file in memory for the C++ suites: TIFFClientOpen over a byte
 * vector that grows on writes, so a test can write an image, look at or
 * patch its bytes, and read it again without touching the disk.
 */
#ifndef PIXL_TEST_MEMORY_FILE_H
#define PIXL_TEST_MEMORY_FILE_H

#include <cstdint>
#include <vector>

#include "tiffio.h"

namespace pixltest {

class MemoryFile {
public:
    std::vector<uint8_t> bytes;

    /* Opens a handle on the bytes (mode as for TIFFOpen; "w" empties them
     * first). name becomes the handle's file name, which the codecs' messages
     * show. NULL when the library refuses. */
    TIFF *Open(const char *mode, const char *name = "memory.tif");

    uint64_t position = 0;

    /* Writes that would end beyond this size fail, as on a full disk. */
    uint64_t writeLimit = UINT64_MAX;

    /* Offers the bytes to the library as a mapped file (read-only use). */
    bool mappable = false;
};

} // namespace pixltest

#endif
