/*
 * The string write of the "tiff" format with photo blocks that Tk's own
 * commands do not produce but other callers of the photo API may: other
 * channel orders, padded pixels and rows, grey blocks with alpha. Each
 * result is decoded and read back with the bundled library.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tiffInternal.h"
#include "libraries.h"
#include "memoryFile.h"

namespace {

/* What a write produced: the directory's sample count and photometric
 * value, and the bytes of all its strips. */
struct Written {
    int code = TCL_ERROR;
    std::string message;
    uint16_t samples = 0;
    uint16_t photometric = 0;
    std::vector<uint8_t> strip;
};

Written WriteBlock(Tk_PhotoImageBlock &block, const char *format = "tiff")
{
    pixltest::SetUpLibraries();
    Tcl_Interp *interp = pixltest::Interp();
    Tcl_ResetResult(interp);
    Tcl_Obj *formatObj = Tcl_NewStringObj(format, -1);
    Tcl_IncrRefCount(formatObj);
    Written out;
    out.code = tiffFormat.stringWriteProc(interp, formatObj, &block);
    Tcl_DecrRefCount(formatObj);
    out.message = Tcl_GetStringResult(interp);
    if (out.code != TCL_OK) return out;

    /* The result is base64 text: decode it with Tcl's own command. */
    Tcl_Obj *cmd = Tcl_NewListObj(0, nullptr);
    Tcl_IncrRefCount(cmd);
    Tcl_ListObjAppendElement(nullptr, cmd, Tcl_NewStringObj("binary", -1));
    Tcl_ListObjAppendElement(nullptr, cmd, Tcl_NewStringObj("decode", -1));
    Tcl_ListObjAppendElement(nullptr, cmd, Tcl_NewStringObj("base64", -1));
    Tcl_ListObjAppendElement(nullptr, cmd, Tcl_GetObjResult(interp));
    int decoded = Tcl_EvalObjEx(interp, cmd, TCL_EVAL_DIRECT);
    Tcl_DecrRefCount(cmd);
    if (decoded != TCL_OK) {
        out.code = TCL_ERROR;
        out.message = "not base64";
        return out;
    }
    Tcl_Size length = 0;
    unsigned char *bytes = Tcl_GetByteArrayFromObj(Tcl_GetObjResult(interp), &length);
    pixltest::MemoryFile file;
    file.bytes.assign(bytes, bytes + length);
    /* "c": the library would cut a large uncompressed strip into pieces. */
    TIFF *tiff = file.Open("rc");
    if (tiff == nullptr) {
        out.code = TCL_ERROR;
        out.message = "unreadable: " + pixltest::TakeLibraryMessage();
        return out;
    }
    tiffTable->TIFFGetField(tiff, TIFFTAG_SAMPLESPERPIXEL, &out.samples);
    tiffTable->TIFFGetField(tiff, TIFFTAG_PHOTOMETRIC, &out.photometric);
    uint32_t height = 0, rows = 0;
    tiffTable->TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &height);
    tiffTable->TIFFGetFieldDefaulted(tiff, TIFFTAG_ROWSPERSTRIP, &rows);
    std::vector<uint8_t> piece(static_cast<size_t>(tiffTable->TIFFStripSize(tiff)));
    for (uint32_t strip = 0; rows > 0 && strip * uint64_t(rows) < height; strip++) {
        tmsize_t got = tiffTable->TIFFReadEncodedStrip(tiff, strip, piece.data(),
                                                       static_cast<tmsize_t>(piece.size()));
        if (got < 0) {
            out.strip.clear();
            break;
        }
        out.strip.insert(out.strip.end(), piece.begin(), piece.begin() + got);
    }
    tiffTable->TIFFClose(tiff);
    return out;
}

/* A block over pixels; a negative pitch walks it bottom up, as the read
 * side's blocks do: its first row is the last one in memory. */
Tk_PhotoImageBlock Block(std::vector<unsigned char> &pixels, int width, int height, int pixelSize,
                         int pitch, int r, int g, int b, int a)
{
    Tk_PhotoImageBlock block;
    block.pixelPtr = pixels.data();
    if (pitch < 0) block.pixelPtr += size_t(height - 1) * size_t(-pitch);
    block.width = width;
    block.height = height;
    block.pixelSize = pixelSize;
    block.pitch = pitch;
    block.offset[0] = r;
    block.offset[1] = g;
    block.offset[2] = b;
    block.offset[3] = a;
    return block;
}

/* n bytes start, start + step, ...: pixels that are their own strip when
 * the block is packed. */
std::vector<unsigned char> Ramp(size_t n, unsigned step, unsigned start)
{
    std::vector<unsigned char> bytes(n);
    for (size_t i = 0; i < n; i++) bytes[i] = static_cast<unsigned char>(start + i * step);
    return bytes;
}

/* One write of a block and what its strips must hold. */
struct BlockCase {
    const char *name; /* what the case shows, as the test's name */
    std::vector<unsigned char> pixels;
    int width, height, pixelSize, pitch;
    int red, green, blue, alpha; /* the block's channel offsets */
    const char *format;
    uint16_t samples, photometric;
    std::vector<uint8_t> strip; /* all strips' bytes, decoded */
};

void PrintTo(const BlockCase &c, std::ostream *os)
{
    *os << c.name << " (" << c.format << ")";
}

class Layout : public ::testing::TestWithParam<BlockCase> {};

TEST_P(Layout, Strips)
{
    BlockCase c = GetParam();
    Tk_PhotoImageBlock block =
        Block(c.pixels, c.width, c.height, c.pixelSize, c.pitch, c.red, c.green, c.blue, c.alpha);
    Written w = WriteBlock(block, c.format);
    ASSERT_EQ(w.code, TCL_OK) << w.message;
    EXPECT_EQ(w.samples, c.samples);
    EXPECT_EQ(w.photometric, c.photometric);
    EXPECT_EQ(w.strip, c.strip);
}

const uint16_t RGB = PHOTOMETRIC_RGB, GREY = PHOTOMETRIC_MINISBLACK;

INSTANTIATE_TEST_SUITE_P(
    WriteBlocks, Layout,
    ::testing::Values(
        /* Two pixels in B, G, R, A order: one opaque, one fully transparent,
     * which is written as the 217 grey. */
        BlockCase{"BlueGreenRedAlphaTakesAlphaFromTheFourthByte",
                  {30, 20, 10, 255, 60, 50, 40, 0},
                  2,
                  1,
                  4,
                  8,
                  2,
                  1,
                  0,
                  3,
                  "tiff",
                  3,
                  RGB,
                  {10, 20, 30, 217, 217, 217}},
        /* Offsets 0, 1, 3 in 4-byte pixels: the byte after the larger of the red
     * and blue offsets lies outside the pixel, so nothing turns grey. */
        BlockCase{"AFourthByteBehindTheBlueOffsetIsNoAlpha",
                  {1, 2, 0, 3, 4, 5, 0, 6},
                  2,
                  1,
                  4,
                  8,
                  0,
                  1,
                  3,
                  2,
                  "tiff",
                  3,
                  RGB,
                  {1, 2, 3, 4, 5, 6}},
        BlockCase{"PackedRgbIsWrittenAsItIs", Ramp(3 * 5 * 3, 11, 0), 5, 3, 3, 15, 0, 1, 2, 0,
                  "tiff", 3, RGB, Ramp(3 * 5 * 3, 11, 0)},
        /* Rows of 2 RGB pixels padded to 8 bytes. */
        BlockCase{"PaddedRowsAreWrittenWithoutThePadding",
                  {1, 2, 3, 4, 5, 6, 99, 99, 7, 8, 9, 10, 11, 12, 99, 99},
                  2,
                  2,
                  3,
                  8,
                  0,
                  1,
                  2,
                  0,
                  "tiff -compression lzw -byteorder bigendian",
                  3,
                  RGB,
                  {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}},
        /* Grey with alpha, as Tk's -grayscale hands it over: value, alpha. */
        BlockCase{"EqualColourOffsetsWriteGreyWhateverTheAlpha",
                  {10, 0, 20, 255, 30, 128},
                  3,
                  1,
                  2,
                  6,
                  0,
                  0,
                  0,
                  1,
                  "tiff -compression packbits",
                  1,
                  GREY,
                  {10, 20, 30}},
        /* Blue, green, red, alpha: with -alpha the transparent pixel keeps its
     * colour, and the alpha byte follows red, green and blue. */
        BlockCase{"AlphaIsWrittenBehindTheColoursInTiffOrder",
                  {30, 20, 10, 255, 60, 50, 40, 0, 90, 80, 70, 128},
                  3,
                  1,
                  4,
                  12,
                  2,
                  1,
                  0,
                  3,
                  "tiff -alpha 1",
                  4,
                  RGB,
                  {10, 20, 30, 255, 40, 50, 60, 0, 70, 80, 90, 128}},
        BlockCase{"GreyWithAlphaKeepsBothSamples",
                  {10, 0, 20, 255, 30, 128},
                  3,
                  1,
                  2,
                  6,
                  0,
                  0,
                  0,
                  1,
                  "tiff -alpha 1 -compression packbits",
                  2,
                  GREY,
                  {10, 0, 20, 255, 30, 128}},
        BlockCase{"ABlockWithoutAlphaBytesIsWrittenOpaque",
                  {1, 2, 3, 4, 5, 6},
                  2,
                  1,
                  3,
                  6,
                  0,
                  1,
                  2,
                  0,
                  "tiff -alpha 1 -compression lzw",
                  4,
                  RGB,
                  {1, 2, 3, 255, 4, 5, 6, 255}},
        BlockCase{"ABlockWalkedBottomUpIsWrittenTopDown",
                  {1, 2, 3, 255, 4, 5, 6, 255},
                  1,
                  2,
                  4,
                  -4,
                  0,
                  1,
                  2,
                  3,
                  "tiff",
                  3,
                  RGB,
                  {4, 5, 6, 1, 2, 3}},
        /* Packed RGB and packed RGBA are the strips already: each strip starts
     * at its first row of the block, the last one shorter. */
        BlockCase{"PackedRgbStripsComeFromItsOwnRows", Ramp(4 * 3 * 5, 7, 1), 4, 5, 3, 12, 0, 1, 2,
                  3, "tiff -rowsperstrip 2 -compression none", 3, RGB, Ramp(4 * 3 * 5, 7, 1)},
        BlockCase{"PackedRgbStripsComeFromItsOwnRowsDeflated", Ramp(4 * 3 * 5, 7, 1), 4, 5, 3, 12,
                  0, 1, 2, 3, "tiff -rowsperstrip 2 -compression deflate", 3, RGB,
                  Ramp(4 * 3 * 5, 7, 1)},
        BlockCase{"PackedRgbaStripsComeFromItsOwnRows", Ramp(4 * 3 * 5, 7, 1), 3, 5, 4, 12, 0, 1, 2,
                  3, "tiff -rowsperstrip 2 -compression none -alpha 1", 4, RGB,
                  Ramp(4 * 3 * 5, 7, 1)},
        BlockCase{"PackedRgbaStripsComeFromItsOwnRowsDeflated", Ramp(4 * 3 * 5, 7, 1), 3, 5, 4, 12,
                  0, 1, 2, 3, "tiff -rowsperstrip 2 -compression deflate -alpha 1", 4, RGB,
                  Ramp(4 * 3 * 5, 7, 1)}),
    [](const ::testing::TestParamInfo<BlockCase> &info) { return std::string(info.param.name); });

TEST(WriteBlocks, UncompressedPiecesOfAnOddBlockHoldWhatTheWholeStripHolds)
{
    /* Uncompressed strips leave in pieces; other compressions pack the whole
     * strip at once. Blue, green, red, alpha in five-byte pixels, padded
     * rows, top down and bottom up, over several pieces and a short last
     * one: both ways must give the strip worked out here. */
    const int width = 700, height = 300, pitch = 5 * width + 7;
    std::vector<unsigned char> pixels(size_t(pitch) * height);
    std::vector<uint8_t> want;
    for (int y = 0; y < height; y++) {
        for (int x = 0; x < width; x++) {
            unsigned char *p = &pixels[size_t(y) * pitch + 5 * size_t(x)];
            p[0] = static_cast<unsigned char>(x * 3 + y);     /* blue */
            p[1] = static_cast<unsigned char>(x ^ (y * 7));   /* green */
            p[2] = static_cast<unsigned char>(y * 5 + x / 3); /* red */
            p[3] = (x * 31 + y) % 97 == 0 ? 0 : 255;          /* alpha */
            p[4] = 99;
            bool clear = p[3] == 0;
            want.push_back(clear ? 217 : p[2]);
            want.push_back(clear ? 217 : p[1]);
            want.push_back(clear ? 217 : p[0]);
        }
    }
    std::vector<uint8_t> wantBottomUp;
    for (int y = height - 1; y >= 0; y--) {
        wantBottomUp.insert(wantBottomUp.end(), want.begin() + size_t(y) * 3 * width,
                            want.begin() + size_t(y + 1) * 3 * width);
    }
    for (bool bottomUp : {false, true}) {
        for (const char *format : {"tiff", "tiff -compression lzw"}) {
            SCOPED_TRACE(std::string(format) + (bottomUp ? ", bottom up" : ", top down"));
            Tk_PhotoImageBlock block =
                Block(pixels, width, height, 5, bottomUp ? -pitch : pitch, 2, 1, 0, 3);
            Written w = WriteBlock(block, format);
            ASSERT_EQ(w.code, TCL_OK) << w.message;
            const std::vector<uint8_t> &expected = bottomUp ? wantBottomUp : want;
            ASSERT_EQ(w.strip.size(), expected.size());
            size_t at = 0;
            while (at < expected.size() && w.strip[at] == expected[at]) at++;
            EXPECT_EQ(at, expected.size()) << "first difference at byte " << at;
        }
    }
}

} // namespace
