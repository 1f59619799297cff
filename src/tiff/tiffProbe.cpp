/*
 * The header probe behind both match operations: it reads the TIFF header
 * and the first directory itself, through pixl::base, without the TIFF
 * library, and answers the image's width and height.
 */
#include <cstdint>
#include <cstring>

#include "tiffFormat.h"
#include "tiffLibraries.h"

static uint32_t Get16(const unsigned char *p, bool big)
{
    return big ? (uint32_t(p[0]) << 8 | p[1]) : (uint32_t(p[1]) << 8 | p[0]);
}

static int32_t Get32(const unsigned char *p, bool big)
{
    uint32_t v = big ? (uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3])
                     : (uint32_t(p[3]) << 24 | uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0]);
    return static_cast<int32_t>(v);
}

/*
 * ProbeHeader: reads the header and the first directory through the handle
 * and returns 1 with the width and height stored when both are positive, 0
 * otherwise. Consumes what it reads; read counts after the header are not
 * checked, the probe goes on with what the buffer holds.
 */
int ProbeHeader(PixlHandle *handle, int *widthPtr, int *heightPtr)
{
    unsigned char buffer[4096];
    std::memset(buffer, 0, sizeof buffer);
    if (baseTable->pixlReadBytes(handle, buffer, 8) != 8) return 0;
    if (buffer[0] != buffer[1] || (buffer[0] != 'I' && buffer[0] != 'M')) return 0;
    bool big = buffer[0] == 'M';
    if (Get16(buffer + 2, big) != 42) return 0;

    /* Skip to the directory; the 8 header bytes are consumed already. */
    int32_t offset = Get32(buffer + 4, big);
    int32_t rest = offset;
    if (offset > 4104) {
        int32_t pieces = (offset - 4105) / 4096 + 1;
        /* A short piece means the data has ended: every later read delivers
         * nothing, the entry count reads as 0 and the data is refused. Stop
         * there, so a directory offset near 2 GB in a tiny file does not
         * cost half a million empty reads. */
        for (int32_t i = 0; i < pieces; i++) {
            if (baseTable->pixlReadBytes(handle, buffer, 4096) != 4096) return 0;
        }
        rest = offset - 4096 * pieces;
    }
    if (rest > 8) baseTable->pixlReadBytes(handle, buffer, rest - 8);

    std::memset(buffer, 0, 2);
    baseTable->pixlReadBytes(handle, buffer, 2);
    uint32_t entries = Get16(buffer, big);
    if (entries == 0) return 0;

    int32_t width = 0;
    int32_t height = 0;
    while (entries > 0) {
        baseTable->pixlReadBytes(handle, buffer, 12);
        entries--;
        uint32_t tag = Get16(buffer, big);
        if (tag == 256 || tag == 257) {
            int32_t value;
            switch (Get16(buffer + 2, big)) {
            case 1: value = buffer[8]; break;
            case 3: value = static_cast<int32_t>(Get16(buffer + 8, big)); break;
            case 4: value = Get32(buffer + 8, big); break;
            default: value = -1; break;
            }
            if (tag == 256) {
                width = value;
                if (height > 0) break;
            } else {
                height = value;
                if (width > 0) break;
            }
        }
    }
    if (width <= 0 || height <= 0) return 0;
    *widthPtr = width;
    *heightPtr = height;
    return 1;
}

