/*
 * Bounds on what a directory's data can decode to (tiffLimits.h).
 */
#include "tiffLimits.h"

#include <cstdio>

#include "tiffCodec.h"

/* a * b, or UINT64_MAX when that does not fit. */
static uint64_t Times(uint64_t a, uint64_t b)
{
    return (b != 0 && a > UINT64_MAX / b) ? UINT64_MAX : a * b;
}

uint64_t LeastStoredBytes(const ImageLayout &l)
{
    const uint64_t width = l.width;
    const uint64_t height = l.height;
    const uint64_t samples = l.samplesPerPixel == 0 ? 1 : l.samplesPerPixel;
    const uint64_t bits = l.bitsPerSample == 0 ? 1 : l.bitsPerSample;
    /* Uncompressed YCbCr may be subsampled: only its luma plane is certain
     * to be there in full. */
    const bool lumaOnly = l.photometric == PHOTOMETRIC_YCBCR;
    uint64_t rowBytes;
    if (lumaOnly) {
        rowBytes = (Times(width, bits) + 7) / 8;
    } else if (l.planar == PLANARCONFIG_SEPARATE) {
        rowBytes = Times((Times(width, bits) + 7) / 8, samples);
    } else {
        rowBytes = (Times(Times(width, samples), bits) + 7) / 8;
    }
    const uint64_t decoded = Times(rowBytes, height);
    switch (l.compression) {
    case COMPRESSION_NONE:
        return decoded;
    case COMPRESSION_PACKBITS:
        /* A run of 128 equal bytes takes 2. */
        return decoded / 64;
    case COMPRESSION_ADOBE_DEFLATE:
    case COMPRESSION_DEFLATE:
        /* Deflate's longest match, 258 bytes, in about two bits: at best
         * some 1032 to 1; rounded down further for the stream's framing. */
        return decoded / 1100;
    case COMPRESSION_PIXARLOG:
        /* Two bytes a stored sample, deflated. */
        return Times(Times(Times(width, height), samples), 2) / 1100;
    case COMPRESSION_JPEG:
        /* Every 8 x 8 block of the full-resolution component costs at least
         * one bit of its first scan. */
        return Times((width + 7) / 8, (height + 7) / 8) / 8;
    default:
        return 0;
    }
}

ImageSizeText::ImageSizeText(uint64_t width, uint64_t height)
{
    std::snprintf(text, sizeof text, "%llu x %llu", static_cast<unsigned long long>(width),
                  static_cast<unsigned long long>(height));
}
