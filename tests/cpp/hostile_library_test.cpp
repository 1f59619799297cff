/*
 * Hostile uses of the bundled TIFF library with this project's codecs
 * registered, as any user of the library in the process can make them. The
 * sanitizer build runs these for overflows and leaks.
 */
#include <gtest/gtest.h>

#include <vector>

#include "harness.h"
#include "libraries.h"
#include "tiffInternal.h"

namespace {

/* A TIFF written into a dynamic string through the package's memory
 * adapters. */
class MemoryTiff {
public:
    MemoryTiff()
    {
        pixlfuzz::Init();
        Tcl_DStringInit(&bytes_);
        baseTable->pixlWriterInit(&bytes_, &handle_);
        handle_.data = Tcl_DStringValue(&bytes_);
    }
    ~MemoryTiff() { Tcl_DStringFree(&bytes_); }

    TIFF *OpenWrite()
    {
        return tiffTable->TIFFClientOpen("palette", "w", &handle_, MemReadProc, MemWriteProc,
                                         MemSeekProc, NoCloseProc, MemSizeProc, NoMapProc,
                                         NoUnmapProc);
    }

    TIFF *OpenRead()
    {
        handle_.state = 0;
        return tiffTable->TIFFClientOpen("palette", "r", &handle_, MemReadProc, MemWriteProc,
                                         MemSeekProc, NoCloseProc, MemSizeProc, NoMapProc,
                                         NoUnmapProc);
    }

private:
    Tcl_DString bytes_;
    PixlHandle handle_;
};

using pixltest::TakeLibraryMessage;

/* PixarLog declares 8-bit samples when it writes a directory; a 4-bit
 * palette directory, whose strip it refuses, must keep its depth, or the
 * library writes a 256-entry colour map out of a 16-entry one. */
TEST(HostileLibrary, PixarLogKeepsTheDepthOfAPaletteItCannotEncode)
{
    MemoryTiff file;
    TIFF *tif = file.OpenWrite();
    ASSERT_NE(tif, nullptr);
    std::vector<uint16_t> map(16);
    for (size_t i = 0; i < map.size(); i++) map[i] = uint16_t(i * 4369);
    tiffTable->TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, 8u);
    tiffTable->TIFFSetField(tif, TIFFTAG_IMAGELENGTH, 2u);
    tiffTable->TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 4);
    tiffTable->TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
    tiffTable->TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_PALETTE);
    tiffTable->TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_PIXARLOG);
    tiffTable->TIFFSetField(tif, TIFFTAG_COLORMAP, map.data(), map.data(), map.data());
    tiffTable->TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 2u);
    uint8_t strip[8] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
    EXPECT_EQ(tiffTable->TIFFWriteEncodedStrip(tif, 0, strip, sizeof strip), -1);
    EXPECT_EQ(TakeLibraryMessage(),
              "PixarLogSetupEncode: PixarLog compression can't handle 4 bit linear encodings");
    tiffTable->TIFFClose(tif);
    TakeLibraryMessage();

    tif = file.OpenRead();
    ASSERT_NE(tif, nullptr);
    uint16_t bits = 0;
    uint16_t *r = nullptr, *g = nullptr, *b = nullptr;
    EXPECT_EQ(tiffTable->TIFFGetField(tif, TIFFTAG_BITSPERSAMPLE, &bits), 1);
    EXPECT_EQ(bits, 4);
    ASSERT_EQ(tiffTable->TIFFGetField(tif, TIFFTAG_COLORMAP, &r, &g, &b), 1);
    EXPECT_EQ(r[15], 65535);
    tiffTable->TIFFClose(tif);
    TakeLibraryMessage();
}

} // namespace
