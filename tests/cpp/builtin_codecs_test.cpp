/*
 * Which codec serves which scheme in the bundled TIFF library. The library
 * decodes old-style JPEG, JBIG, LERC, LZMA, ZSTD and WebP by itself; JPEG,
 * both Deflate numbers and PixarLog it leaves "not configured" until our
 * registration, and from then on they are ours alone. A program of its
 * own, since the first test must run before the registration.
 */
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "libraries.h"
#include "memoryFile.h"

using namespace pixltest;

namespace {

const std::vector<uint16_t> ourSchemes = {COMPRESSION_JPEG, COMPRESSION_ADOBE_DEFLATE,
                                          COMPRESSION_DEFLATE, COMPRESSION_PIXARLOG};

/* A 4 x 4 grey handle in memory, compression set. */
TIFF *GreyHandle(MemoryFile &file, uint16_t scheme)
{
    TIFF *tif = file.Open("w");
    EXPECT_NE(tif, nullptr);
    if (tif == nullptr) return nullptr;
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, 4);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, 4);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 4);
    EXPECT_EQ(TIFFSetField(tif, TIFFTAG_COMPRESSION, scheme), 1) << scheme;
    return tif;
}

/* The last error before the format's handlers are installed; warnings
 * are dropped. */
std::string earlyError;
extern "C" void KeepEarlyError(const char *, const char *format, va_list args)
{
    char text[512];
    vsnprintf(text, sizeof text, format, args);
    earlyError = text;
}
extern "C" void DropEarlyWarning(const char *, const char *, va_list) {}

/* Runs first (tests run in the order of the file): nothing is registered
 * yet in this process, and the built-in table must not stand in. */
TEST(BuiltinCodecs, OurSchemesAreNotConfiguredWithoutTheRegistration)
{
    TIFFErrorHandler oldError = TIFFSetErrorHandler(KeepEarlyError);
    TIFFErrorHandler oldWarning = TIFFSetWarningHandler(DropEarlyWarning);
    for (uint16_t scheme : ourSchemes) {
        EXPECT_FALSE(TIFFIsCODECConfigured(scheme)) << scheme;
        MemoryFile file;
        TIFF *tif = GreyHandle(file, scheme);
        ASSERT_NE(tif, nullptr);
        uint8_t pixels[16] = {};
        earlyError.clear();
        EXPECT_EQ(TIFFWriteEncodedStrip(tif, 0, pixels, sizeof pixels), -1) << scheme;
        EXPECT_NE(earlyError.find("compression support is not configured"), std::string::npos)
            << scheme << ": " << earlyError;
        TIFFClose(tif);
    }
    TIFFSetErrorHandler(oldError);
    TIFFSetWarningHandler(oldWarning);
}

TEST(BuiltinCodecs, TheLibraryDecodesTheOtherSchemesItself)
{
    for (uint16_t scheme : {COMPRESSION_OJPEG, COMPRESSION_JBIG, COMPRESSION_LERC, COMPRESSION_LZMA,
                            COMPRESSION_ZSTD, COMPRESSION_WEBP}) {
        EXPECT_TRUE(TIFFIsCODECConfigured(scheme)) << scheme;
    }
}

TEST(BuiltinCodecs, AfterTheRegistrationOurInitServesEachOfOurSchemes)
{
    SetUpLibraries();
    const std::vector<std::pair<uint16_t, TIFFInitMethod>> expected = {
        {COMPRESSION_JPEG, TIFFInitJPEG},
        {COMPRESSION_ADOBE_DEFLATE, TIFFInitZIP},
        {COMPRESSION_DEFLATE, TIFFInitZIP},
        {COMPRESSION_PIXARLOG, TIFFInitPixarLog}};
    for (const auto &[scheme, init] : expected) {
        const TIFFCodec *codec = TIFFFindCODEC(scheme);
        ASSERT_NE(codec, nullptr) << scheme;
        EXPECT_EQ(codec->init, init) << scheme;
        EXPECT_TRUE(TIFFIsCODECConfigured(scheme)) << scheme;
    }
}

/* The library's own Deflate codec knows a pseudo-tag that ours does not
 * (which of zlib and libdeflate decodes): on a handle of either Deflate
 * number it is unknown, while our level tag is taken. */
TEST(BuiltinCodecs, DeflateHandlesRefuseTheLibrarysOwnSubcodecTag)
{
    SetUpLibraries();
    for (uint16_t scheme : {COMPRESSION_ADOBE_DEFLATE, COMPRESSION_DEFLATE}) {
        MemoryFile file;
        TIFF *tif = GreyHandle(file, scheme);
        ASSERT_NE(tif, nullptr);
        TakeLibraryMessage();
        EXPECT_EQ(TIFFSetField(tif, TIFFTAG_DEFLATE_SUBCODEC, DEFLATE_SUBCODEC_ZLIB), 0) << scheme;
        EXPECT_NE(TakeLibraryMessage().find("65570"), std::string::npos) << scheme;
        EXPECT_EQ(TIFFSetField(tif, TIFFTAG_ZIPQUALITY, 6), 1) << scheme;
        EXPECT_EQ(TakeLibraryMessage(), "") << scheme;
        TIFFClose(tif);
    }
}

} // namespace
