/*
 * What a read may cost: the least stored data that can decode to an image,
 * so that a small file claiming a huge image is refused before anything is
 * sized for it; and the size as messages word it.
 */
#ifndef TIFFLIMITS_H
#define TIFFLIMITS_H

#include <cstdint>

/* The directory fields the bound depends on. */
struct ImageLayout {
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t compression = 1;
    uint32_t photometric = UINT32_MAX; /* UINT32_MAX: not given */
    uint32_t bitsPerSample = 1;
    uint32_t samplesPerPixel = 1;
    uint32_t planar = 1;
};

/* The fewest bytes of strips or tiles from which the whole image can
 * decode in its scheme; 0 where the scheme has no such bound (fax, LZW,
 * JBIG and the rest). A lower bound: no real file holds less. */
uint64_t LeastStoredBytes(const ImageLayout &layout);

/* An image's size as messages give it, "width x height". */
struct ImageSizeText {
    ImageSizeText(uint64_t width, uint64_t height);
    char text[48];
};

#endif /* TIFFLIMITS_H */
