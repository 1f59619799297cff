/*
 * The PixarLog codec: its companding tables and row routines pinned to
 * their numbers, its behaviour on handles of the bundled TIFF library (with
 * the codecs registered as the package registers them), and its streams
 * against those of the system libtiff (the pixarlog_ref helper).
 */
#include <gtest/gtest.h>

#include <tcl.h>
#include <zlib.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include <unistd.h>

#include "libraries.h"
#include "tiffPixar.h"

namespace {

using pixltest::TempPath;

/* The tables as the codec builds them for a block, for expected values. */
PixarLogState tables;

// Runs once around the whole program, not around each test, so all tests share one set of tables
// and must leave it unchanged. A fatal failure here keeps googletest from running the tests at
// all, and so none of them sees null tables.
class Libraries : public ::testing::Environment {
public:
    void SetUp() override
    {
        pixltest::SetUpLibraries();
        std::memset(&tables, 0, sizeof tables);
        ASSERT_EQ(PixarLogBuildTables(&tables), 1);
    }
    void TearDown() override { PixarLogReleaseTables(&tables); }
};

// The variable exists for its initialiser, which registers the environment before main starts the
// tests. Googletest takes ownership of the object, so nothing here may delete it.
const auto *const registered = ::testing::AddGlobalTestEnvironment(new Libraries);

// Tests use this in two ways: to compare the text of a call that should fail, and, with the result
// dropped, to clear what a call has left so that the next comparison sees only its own message.
std::string TakeMessage()
{
    return pixltest::TakeLibraryMessage();
}

// A variable that is set but empty counts as unset and gives the fallback.
std::string Env(const char *name, const char *fallback = "")
{
    const char *v = std::getenv(name);
    return v != nullptr && *v != '\0' ? v : fallback;
}

// A file that cannot be opened gives an empty vector and no error, so callers notice it only
// through a later check of size or content.
std::vector<uint8_t> ReadBytes(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Replaces the whole file. The stream is closed when the function returns, so a TIFFOpen right
// after it finds all the bytes on disk.
void WriteBytes(const std::string &path, const std::vector<uint8_t> &bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(bytes.data()), std::streamsize(bytes.size()));
}

/* ------------------------------------------------------------------------
 * Tables
 * ------------------------------------------------------------------------ */

TEST(PixarLogTables, EntriesAtTheirPinnedValues)
{
    // The pinned entries show the two parts of the curve. Up to code 250 it is a straight line:
    // entry 250, exp(-4), is 250 times entry 1. Above, each code multiplies the value by
    // exp(0.004), which gives 1.0 at code 1250 and exp(0.004 * 797), about 24.24, at 2047. Entry
    // 2048 repeats the last one.
    const float *f = tables.codeToFloat;
    EXPECT_EQ(f[0], 0.0f);
    EXPECT_EQ(f[1], static_cast<float>(7.326255555493672e-05));
    EXPECT_EQ(f[250], static_cast<float>(std::exp(-4.0)));
    EXPECT_EQ(f[1250], 1.0f);
    EXPECT_EQ(f[2047], 24.239898681640625f);
    EXPECT_EQ(f[2048], 24.239898681640625f);

    EXPECT_EQ(tables.codeTo16[0], 0);
    // Entry 1 is about 0.0000733, and times 65535 that is 4.8, rounded to 5.
    EXPECT_EQ(tables.codeTo16[1], 5);
    EXPECT_LT(tables.codeTo16[1249], 65535);
    // Codes from 1250 on stand for values of 1.0 and more, which integer samples cannot hold, so
    // they all clip to full scale.
    for (int k = 1250; k <= 2048; k++) ASSERT_EQ(tables.codeTo16[k], 65535) << k;

    // The 8-bit table rounds to the nearest: code 26 gives 26 * 0.00007326 * 255 = 0.486 and so 0,
    // while code 27 gives 0.504 and so 1.
    for (int k = 0; k <= 26; k++) ASSERT_EQ(tables.codeTo8[k], 0) << k;
    EXPECT_EQ(tables.codeTo8[27], 1);
    EXPECT_LT(tables.codeTo8[1249], 255);
    for (int k = 1250; k <= 2048; k++) ASSERT_EQ(tables.codeTo8[k], 255) << k;

    EXPECT_EQ(tables.byteToCode[0], 0);
    // One part in 255 is 53.5 steps of the straight part of the curve, and the nearest code is 54.
    // Its way back is 54 * 0.00007326 * 255 = 1.009, which rounds to 1 again.
    EXPECT_EQ(tables.byteToCode[1], 54);
    EXPECT_EQ(tables.byteToCode[255], 1250);
    EXPECT_EQ(tables.top14ToCode[0], 0);
    EXPECT_EQ(tables.top14ToCode[16383], 1250);
    // An entry stands for a value of i / 13650, and that step is almost exactly the step of the
    // lowest codes, so index and code agree at the start. The last entry holds the code of 2.0:
    // 1250 + ln(2) / 0.004 = 1423.3.
    for (int i = 0; i <= 9; i++) EXPECT_EQ(tables.smallFloatToCode[i], i);
    EXPECT_EQ(tables.smallFloatToCode[kSmallFloatEntries - 1], 1423);
}

// A larger sample must never get a smaller code. Equal neighbours are allowed, since many entries
// share a code where the table is finer than the codes. With the ends pinned and no fall in
// between, every entry lies between 0 and the top.
TEST(PixarLogTables, ValueToCodeTablesRiseWithinTheirRanges)
{
    struct Case {
        const char *name;
        const uint16_t *table;
        int entries;
        int top;
    } cases[] = {{"smallFloatToCode", tables.smallFloatToCode, kSmallFloatEntries, 1423},
                 {"top14ToCode", tables.top14ToCode, kTop14Entries, 1250},
                 {"byteToCode", tables.byteToCode, 256, 1250}};
    for (const Case &c : cases) {
        EXPECT_EQ(c.table[0], 0) << c.name;
        EXPECT_EQ(c.table[c.entries - 1], c.top) << c.name;
        for (int i = 1; i < c.entries; i++) {
            ASSERT_LE(c.table[i - 1], c.table[i]) << c.name << " at " << i;
        }
    }
}

// Eight-bit samples come through the codec unchanged although 16-bit and float samples do not. The
// file tests below depend on this wherever they compare a decoded strip directly with the bytes
// that were written.
TEST(PixarLogTables, EveryByteSurvivesTheCompanding)
{
    for (int v = 0; v < 256; v++) {
        EXPECT_EQ(tables.codeTo8[tables.byteToCode[v]], v) << v;
    }
}

// Together the last two scales give the code of a value v as 250 * ln(v * 148.413): for 1.0 the
// logarithm is 5 and the code 1250. The exact float is pinned because a different last bit could
// move a value that lies on the edge between two codes.
TEST(PixarLogTables, ScalesOfTheFloatEncoder)
{
    EXPECT_EQ(kSmallFloatScale, 13650.0f);
    EXPECT_EQ(kLogCodeScale, 250.0f);
    EXPECT_EQ(kLogValueScale, static_cast<float>(1.0 / std::exp(-0.004 * 1250.0)));
    EXPECT_EQ(static_cast<double>(kLogValueScale), 148.4131622314453125);
}

/* A TIFF allocator that refuses the n-th request from now on (counting from
 * 1), and every later one when sticky. */
int allocationsLeft = -1;
// The counter and this flag steer the allocator below. A counter of -1 lets every request through,
// 0 refuses the next one, and a positive number counts down the requests still granted before
// that.
bool failSticky = false;
void *FailingMalloc(tmsize_t size)
{
    if (allocationsLeft == 0) {
        // Back to granting everything after a single refusal. In the sticky mode the counter stays
        // at 0, and so each later request is refused too.
        if (!failSticky) allocationsLeft = -1;
        return nullptr;
    }
    if (allocationsLeft > 0) allocationsLeft--;
    // Goes to the library's own table, not through tiffTable, which points at the failing copy at
    // this time and would lead back into this function.
    return pixltest::rastpakTable._TIFFmalloc(size);
}

// Swaps the allocator for as long as the object lives. It puts a copy of the function table in
// place with only the malloc entry changed, so other allocation entries are neither counted nor
// refused. Since tiffTable then points into the object, the destructor has to restore it before
// the copy is gone.
struct FailingAllocator {
    RastpakTable table = pixltest::rastpakTable;
    explicit FailingAllocator(int nth, bool sticky = false)
    {
        table._TIFFmalloc = FailingMalloc;
        // The count is of requests that still pass: the third request is refused by starting at 2,
        // and the very next one by starting at 0.
        allocationsLeft = nth - 1;
        failSticky = sticky;
        tiffTable = &table;
    }
    ~FailingAllocator()
    {
        tiffTable = &pixltest::rastpakTable;
        allocationsLeft = -1;
    }
};

// Refuses one request at a time, from the first to the sixth, while those after it would succeed
// again. The build must report 0 each time and leave all six pointers null, whether their table
// was obtained before the refusal or not, so that no later call works with half a set.
TEST(PixarLogTables, AnyFailedRequestLeavesNoTable)
{
    for (int nth = 1; nth <= 6; nth++) {
        PixarLogState sp;
        std::memset(&sp, 0, sizeof sp);
        {
            FailingAllocator failing(nth);
            EXPECT_EQ(PixarLogBuildTables(&sp), 0) << nth;
        }
        EXPECT_EQ(sp.codeToFloat, nullptr) << nth;
        EXPECT_EQ(sp.codeTo16, nullptr) << nth;
        EXPECT_EQ(sp.codeTo8, nullptr) << nth;
        EXPECT_EQ(sp.smallFloatToCode, nullptr) << nth;
        EXPECT_EQ(sp.top14ToCode, nullptr) << nth;
        EXPECT_EQ(sp.byteToCode, nullptr) << nth;
    }
}

/* ------------------------------------------------------------------------
 * Row routines
 * ------------------------------------------------------------------------ */

std::vector<uint16_t> Difference8(const std::vector<uint8_t> &row, int stride)
{
    // The filler is no possible code or difference, all of which are at most 2047, so a value the
    // routine did not write stands out in the result.
    std::vector<uint16_t> stored(row.size(), 0xdead);
    DifferenceRow8(row.data(), tmsize_t(row.size()), stride, stored.data(), tables.byteToCode);
    return stored;
}

// Takes the stored values by copy, because the row routine gets a writable pointer and the
// caller's vector is used again for comparisons.
std::vector<uint8_t> Accumulate8(std::vector<uint16_t> stored, int stride)
{
    std::vector<uint8_t> row(stored.size(), 0xee);
    AccumulateRow8(stored.data(), tmsize_t(stored.size()), stride, row.data(), tables.codeTo8);
    return row;
}

// Checks each case in both directions, so an error made alike in encoder and decoder still shows
// against the pinned numbers. For the grey row the third value is 715 - 614 = 101 and the fourth
// 787 - 715 = 72; in the rgb row the blue falls by 56, stored as 2048 - 56 = 1992.
TEST(PixarLogRows, EightBitRowsStoredAsTheirPinnedValues)
{
    struct Case {
        const char *name;
        int stride;
        std::vector<uint8_t> samples;
        std::vector<uint16_t> stored;
    } cases[] = {
        /* codes 440, 614, 715, 787: two plain pixels for a grey row */
        {"grey", 1, {10, 20, 30, 40}, {440, 614, 101, 72}},
        /* codes 1189 1016 843, 1176 1040 787: a fall of 13 is stored as 2035 */
        {"rgb", 3, {200, 100, 50, 190, 110, 40}, {1189, 1016, 843, 2035, 24, 1992}},
        /* rgba keeps one plain pixel as well */
        {"rgba",
         4,
         {200, 100, 50, 0, 190, 110, 40, 255},
         {1189, 1016, 843, 0, 2035, 24, 1992, 1250}},
        /* grey with alpha: two plain pixels, then differences */
        {"grey-alpha", 2, {10, 255, 20, 0, 30, 255}, {440, 1250, 614, 0, 101, 1250}},
        {"one rgb pixel", 3, {10, 20, 30}, {440, 614, 715}},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(Difference8(c.samples, c.stride), c.stored) << c.name;
        EXPECT_EQ(Accumulate8(c.stored, c.stride), c.samples) << c.name;
    }
}

// Covers the strides that have loops of their own and those that do not. The row of 1536 samples
// is cut to whole pixels, which matters at stride 5 only, where 1535 remain.
TEST(PixarLogRows, EightBitRowsSurviveEveryStride)
{
    std::vector<uint8_t> row(256 * 6);
    for (size_t i = 0; i < row.size(); i++) row[i] = uint8_t((i * 167 + i / 256) % 256);
    for (int stride = 1; stride <= 6; stride++) {
        std::vector<uint8_t> whole(row.begin(), row.begin() + (row.size() / stride) * stride);
        std::vector<uint16_t> stored = Difference8(whole, stride);
        // Negative differences must already be reduced: nothing above 11 bits may get into the
        // stream.
        for (uint16_t v : stored) ASSERT_LE(v, 2047) << stride;
        EXPECT_EQ(Accumulate8(stored, stride), whole) << stride;
    }
}

// With less than one pixel in the row neither routine may write, so both fillers must remain.
TEST(PixarLogRows, RowShorterThanAPixelIsLeftAlone)
{
    std::vector<uint16_t> stored = {100, 200};
    EXPECT_EQ(Accumulate8(stored, 3), (std::vector<uint8_t>{0xee, 0xee}));
    EXPECT_EQ(Difference8({10, 20}, 3), (std::vector<uint16_t>{0xdead, 0xdead}));
}

// Gets the code of one float by encoding a row of a single sample. The first value of a row is
// stored plain, so what comes out is the code itself and not a difference.
uint16_t FloatCodeOf(float v)
{
    uint16_t code = 0xdead;
    DifferenceRowF(&v, 1, 1, &code, tables.smallFloatToCode);
    return code;
}

TEST(PixarLogRows, FloatCodes)
{
    // The cases take in what floats allow beyond the range: negative values, minus infinity and
    // NaN become 0, and values at or above the top of the curve, infinity included, become 2047.
    // For 10.0 the code is 1250 + ln(10) / 0.004 = 1825.6, rounded to 1826.
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        float value;
        uint16_t code;
    } cases[] = {{-1.0f, 0},        {0.0f, 0},          {-0.0f, 0},    {0.5f, 1077},
                 {1.0f, 1250},      {2.0f, 1423},       {10.0f, 1826}, {24.2f, 2047},
                 {1000.0f, 2047},   {std::nanf(""), 0}, {inf, 2047},   {-inf, 0},
                 {1.9999999f, 1423}};
    for (const Case &c : cases) EXPECT_EQ(FloatCodeOf(c.value), c.code) << c.value;

    /* Differenced like the others, and back through the float table. */
    std::vector<float> row = {0.5f, 1.0f, 2.0f, 10.0f};
    // At stride 1 the first two codes are plain, 1077 and 1250; then come 1423 - 1250 = 173 and
    // 1826 - 1423 = 403.
    std::vector<uint16_t> stored(4);
    DifferenceRowF(row.data(), 4, 1, stored.data(), tables.smallFloatToCode);
    EXPECT_EQ(stored, (std::vector<uint16_t>{1077, 1250, 173, 403}));
    std::vector<float> back(4);
    AccumulateRowF(stored.data(), 4, 1, back.data(), tables.codeToFloat);
    EXPECT_EQ(back[1], 1.0f);
    // Neighbouring codes are 0.4 percent apart here, so the nearest code is off by about half of
    // that at most, well within the tolerance.
    EXPECT_NEAR(back[0], 0.5f, 0.5f * 0.004f);
    EXPECT_NEAR(back[3], 10.0f, 10.0f * 0.004f);
}

// All four samples form one pixel at stride 4, so the stored values are plain codes. The table is
// indexed by the upper 14 bits: 32768 looks up entry 8192, 65535 the last entry, 16383, and 4
// entry 1. The two lowest bits of a sample are therefore lost.
TEST(PixarLogRows, SixteenBitCodes)
{
    std::vector<uint16_t> samples = {0, 32768, 65535, 4};
    std::vector<uint16_t> stored(4);
    DifferenceRow16(samples.data(), 4, 4, stored.data(), tables.top14ToCode);
    EXPECT_EQ(stored, (std::vector<uint16_t>{0, 1077, 1250, tables.top14ToCode[1]}));
    std::vector<uint16_t> back(4);
    AccumulateRow16(stored.data(), 4, 4, back.data(), tables.codeTo16);
    EXPECT_EQ(back[0], 0);
    EXPECT_EQ(back[2], 65535);
    EXPECT_NEAR(back[1], 32768, 32768 * 0.004);
}

// Pins both sides of the cap. Code 1351 is exp(0.404) = 1.4978, and times 2048 that is 3067.5, cut
// to 3067; code 1352 would give 3079 and is held at 3071.
TEST(PixarLogRows, TwelveBitLimits)
{
    struct Case {
        uint16_t code;
        int16_t value;
    } cases[] = {{0, 0}, {1250, 2048}, {1351, 3067}, {1352, 3071}, {2047, 3071}};
    for (const Case &c : cases) {
        uint16_t stored = c.code;
        int16_t out = -1;
        AccumulateRow12(&stored, 1, 1, &out, tables.codeToFloat);
        EXPECT_EQ(out, c.value) << c.code;
    }
    // No code above the first capped one may escape the cap; the largest would reach 49643 and
    // overflow the 16-bit result.
    for (uint16_t code = 1352; code <= 2047; code++) {
        uint16_t stored = code;
        int16_t out = -1;
        AccumulateRow12(&stored, 1, 1, &out, tables.codeToFloat);
        ASSERT_EQ(out, 3071) << code;
    }
}

// The codes go out without a table here, so the reduction to 11 bits is visible. At stride 3 the
// fourth value is 3000 + 2040 = 5040, reduced to 944, and the sixth 2047 + 2 = 2049, reduced to 1.
// At stride 1 the row starts at 952 and ends with 4 + 2047 = 2051, reduced to 3.
TEST(PixarLogRows, ElevenBitCodesReduceAllButAPlainFirstPixel)
{
    /* Stride 3: the first pixel goes out as stored; sums wrap to 11 bits. */
    std::vector<uint16_t> stored = {3000, 5, 2047, 2040, 10, 2};
    std::vector<uint16_t> out(6);
    AccumulateRow11(stored.data(), 6, 3, out.data());
    EXPECT_EQ(out, (std::vector<uint16_t>{3000, 5, 2047, (3000 + 2040) & 0x7ff, 15, 1}));
    /* Stride 1: two plain pixels, reduced. */
    stored = {3000, 2049, 3, 2047};
    out.assign(4, 0);
    AccumulateRow11(stored.data(), 4, 1, out.data());
    EXPECT_EQ(out, (std::vector<uint16_t>{3000 & 0x7ff, 1, 4, 3}));
}

// Damaged data can hold a first pixel above 2047, which no encoder here writes. Used as an index
// unreduced, 3298 would lie beyond the last table entry, 2048; reduced it is 1250 and gives 255.
// In the same way 2048 becomes code 0.
TEST(PixarLogRows, OutOfRangeFirstPixelIsReducedBeforeLookup)
{
    std::vector<uint16_t> stored = {2048 + 1250, 2048, 54};
    EXPECT_EQ(Accumulate8(stored, 3), (std::vector<uint8_t>{255, 0, 1}));
}

// At stride 3 the output is larger than the input in count, 4 bytes for 3 values, because the
// alpha byte is added. The caller's buffer has to be sized by pixels, not by stored values.
TEST(PixarLogRows, AbgrBytes)
{
    /* Width 1, stride 3: alpha 0, then the components in reverse. */
    std::vector<uint16_t> stored = {440, 614, 715};
    std::vector<uint8_t> out(4, 0xee);
    AccumulateRow8ABGR(stored.data(), 3, 3, out.data(), tables.codeTo8);
    EXPECT_EQ(out, (std::vector<uint8_t>{0, 30, 20, 10}));
    /* Stride 4: alpha from the fourth component; the second pixel is a
     * difference. */
    stored = Difference8({10, 20, 30, 255, 40, 50, 60, 1}, 4);
    out.assign(8, 0xee);
    AccumulateRow8ABGR(stored.data(), 8, 4, out.data(), tables.codeTo8);
    EXPECT_EQ(out, (std::vector<uint8_t>{255, 30, 20, 10, 1, 60, 50, 40}));
    /* Other strides: as plain 8-bit. */
    stored = Difference8({10, 20, 30, 40}, 2);
    out.assign(4, 0xee);
    AccumulateRow8ABGR(stored.data(), 4, 2, out.data(), tables.codeTo8);
    EXPECT_EQ(out, (std::vector<uint8_t>{10, 20, 30, 40}));
}

/* ------------------------------------------------------------------------
 * Files through the bundled library
 * ------------------------------------------------------------------------ */

/* What an image is written with. */
struct Layout {
    uint32_t width = 8, height = 4;
    uint16_t spp = 1;
    uint16_t bits = 8;         /* of the caller's samples */
    int dataFormat = -1;       /* set as the pseudo-tag when not -1 */
    uint16_t sampleFormat = 0; /* set when not 0 */
    char order = 'l';          /* 'l' or 'b' */
    uint32_t rowsPerStrip = 0; /* 0: the height */
    uint32_t tile = 0;         /* tile width and length when not 0 */
};

// Opens a file for writing and sets up its directory. The data format comes after the compression
// because its pseudo-tag is known to the handle only while the codec is in place. The caller
// closes the handle; null means that the file could not be opened.
TIFF *Create(const std::string &path, const Layout &l)
{
    char mode[] = {'w', l.order, 0};
    TIFF *tif = TIFFOpen(path.c_str(), mode);
    if (tif == nullptr) return nullptr;
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, l.width);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, l.height);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, l.spp);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, l.bits);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, l.spp >= 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK);
    // With 2 or 4 samples the last one is not a colour of the chosen photometric and has to be
    // declared as an extra sample.
    if (l.spp == 2 || l.spp == 4) {
        uint16_t extra = EXTRASAMPLE_UNASSALPHA;
        TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, 1, &extra);
    }
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    if (l.sampleFormat != 0) TIFFSetField(tif, TIFFTAG_SAMPLEFORMAT, l.sampleFormat);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_PIXARLOG);
    if (l.dataFormat != -1) TIFFSetField(tif, TIFFTAG_PIXARLOGDATAFMT, l.dataFormat);
    if (l.tile != 0) {
        TIFFSetField(tif, TIFFTAG_TILEWIDTH, l.tile);
        TIFFSetField(tif, TIFFTAG_TILELENGTH, l.tile);
    } else {
        TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, l.rowsPerStrip != 0 ? l.rowsPerStrip : l.height);
    }
    return tif;
}

/* Writes samples (row-major, contiguous, bits/8 bytes each) as strips or
 * tiles. The buffer is copied first: the library may swap it in place. */
bool WriteImage(const std::string &path, const Layout &l, const void *samples)
{
    TIFF *tif = Create(path, l);
    if (tif == nullptr) return false;
    const size_t bytesPer = l.bits / 8, pixelBytes = bytesPer * l.spp;
    const size_t rowBytes = pixelBytes * l.width;
    const auto *src = static_cast<const uint8_t *>(samples);
    bool ok = true;
    if (l.tile != 0) {
        std::vector<uint8_t> tile(size_t(l.tile) * l.tile * pixelBytes);
        uint32_t index = 0;
        for (uint32_t ty = 0; ok && ty < l.height; ty += l.tile) {
            for (uint32_t tx = 0; ok && tx < l.width; tx += l.tile, index++) {
                // Tiles that reach past the right or bottom edge are only partly covered by the
                // image. Without clearing, the rest would still hold samples of the tile before.
                std::fill(tile.begin(), tile.end(), 0);
                for (uint32_t y = ty; y < ty + l.tile && y < l.height; y++) {
                    for (uint32_t x = tx; x < tx + l.tile && x < l.width; x++) {
                        std::memcpy(&tile[((y - ty) * l.tile + (x - tx)) * pixelBytes],
                                    src + y * rowBytes + x * pixelBytes, pixelBytes);
                    }
                }
                ok = TIFFWriteEncodedTile(tif, index, tile.data(), tmsize_t(tile.size())) >= 0;
            }
        }
    } else {
        const uint32_t rows = l.rowsPerStrip != 0 ? l.rowsPerStrip : l.height;
        std::vector<uint8_t> copy(src, src + rowBytes * l.height);
        for (uint32_t y = 0, strip = 0; ok && y < l.height; y += rows, strip++) {
            // The last strip holds only the rows that remain: with 9 rows in strips of 4 the
            // counts are 4, 4 and 1.
            uint32_t n = std::min(rows, l.height - y);
            ok =
                TIFFWriteEncodedStrip(tif, strip, &copy[y * rowBytes], tmsize_t(n * rowBytes)) >= 0;
        }
    }
    TIFFClose(tif);
    return ok;
}

// Makes a wave that rises and falls without a jump from 255 to 0: the running number is taken
// modulo 512 and its upper half is folded back, so 256 gives 255, 300 gives 211 and 511 gives 0.
// The same count and seed give the same bytes, which the callers use to make a pattern again for
// comparison.
std::vector<uint8_t> Pattern8(size_t count, unsigned seed = 0)
{
    std::vector<uint8_t> v(count);
    for (size_t i = 0; i < count; i++) {
        unsigned b = unsigned(i * 37 + seed * 11 + i / 7) % 512;
        v[i] = uint8_t(b < 256 ? b : 511 - b);
    }
    return v;
}

/* The stored values of a compressed strip or tile, in the given byte order. */
/* The bytes zlib inflates from a stream, all it can, whether or not the
 * stream is complete. */
std::vector<uint8_t> InflatedBytes(const std::vector<uint8_t> &compressed)
{
    std::vector<uint8_t> out(1 << 22);
    z_stream z{};
    inflateInit(&z);
    z.next_in = const_cast<Bytef *>(compressed.data());
    z.avail_in = uInt(compressed.size());
    z.next_out = out.data();
    z.avail_out = uInt(out.size());
    inflate(&z, Z_SYNC_FLUSH);
    out.resize(z.total_out);
    inflateEnd(&z);
    return out;
}

/* The stored values in a stream, as far as it holds whole ones. */
std::vector<uint16_t> Inflated(const std::vector<uint8_t> &compressed, char order)
{
    const std::vector<uint8_t> out = InflatedBytes(compressed);
    // An odd byte at the end, as a cut stream can leave, is dropped.
    std::vector<uint16_t> values(out.size() / 2);
    for (size_t i = 0; i < values.size(); i++) {
        values[i] = order == 'b' ? uint16_t(out[2 * i] << 8 | out[2 * i + 1])
                                 : uint16_t(out[2 * i + 1] << 8 | out[2 * i]);
    }
    return values;
}

/* The raw (compressed) bytes of strip or tile index. */
std::vector<uint8_t> RawChunk(TIFF *tif, uint32_t index)
{
    std::vector<uint8_t> raw(1 << 20);
    tmsize_t n = TIFFIsTiled(tif) ? TIFFReadRawTile(tif, index, raw.data(), tmsize_t(raw.size()))
                                  : TIFFReadRawStrip(tif, index, raw.data(), tmsize_t(raw.size()));
    raw.resize(n > 0 ? size_t(n) : 0);
    return raw;
}

/* The codes of stored values, worked out from the stream layout alone:
 * rows of rowValues, the first pixel (strides 3 and 4) or the first two
 * (any other stride) plain, every later value a difference mod 2048. */
std::vector<uint16_t> CodesOfStream(const std::vector<uint16_t> &stored, size_t rowValues,
                                    int stride)
{
    std::vector<uint16_t> codes(stored.size());
    // The number of plain values at the start of a row: 2 at stride 1, 4 at stride 2, 3 at stride
    // 3 and 4 at stride 4.
    const size_t plain = (stride == 3 || stride == 4) ? stride : 2 * size_t(stride);
    for (size_t i = 0; i < stored.size(); i++) {
        size_t inRow = i % rowValues;
        // The position in the row, not in the stream, decides, so the sums start anew with each
        // row and never reach back into the one before. For a plain 1189 followed by a difference
        // of 2035 the sum is 3224, which reduces to code 1176.
        codes[i] = inRow < plain ? stored[i] & 0x7ff : (codes[i - stride] + stored[i]) & 0x7ff;
    }
    return codes;
}

/* Offset of a directory entry of the first directory, or 0. */
size_t FindEntry(const std::vector<uint8_t> &b, uint16_t tag)
{
    const bool big = b[0] == 'M';
    auto u16 = [&](size_t at) {
        return big ? unsigned(b[at] << 8 | b[at + 1]) : unsigned(b[at + 1] << 8 | b[at]);
    };
    auto u32 = [&](size_t at) {
        return big ? (uint32_t(u16(at)) << 16 | u16(at + 2))
                   : (uint32_t(u16(at + 2)) << 16 | u16(at));
    };
    size_t ifd = u32(4);
    unsigned entries = u16(ifd);
    for (unsigned e = 0; e < entries; e++) {
        size_t at = ifd + 2 + 12 * e;
        if (u16(at) == tag) return at;
    }
    return 0;
}

/* Puts value into the (inline, one-valued) entry of tag, SHORT or LONG. */
void PatchEntry(std::vector<uint8_t> &b, uint16_t tag, uint32_t value)
{
    size_t at = FindEntry(b, tag);
    ASSERT_NE(at, 0u) << "no tag " << tag;
    const bool big = b[0] == 'M';
    unsigned type =
        big ? unsigned(b[at + 2] << 8 | b[at + 3]) : unsigned(b[at + 3] << 8 | b[at + 2]);
    size_t bytes = type == TIFF_SHORT ? 2 : 4;
    // A SHORT takes the first two bytes of the four-byte value field in either byte order, so the
    // field is filled from its start. In a big-endian file the value 11 becomes the bytes 0 and
    // 11, in a little-endian one 11 and 0.
    for (size_t i = 0; i < bytes; i++) {
        unsigned shift = unsigned(8 * (big ? bytes - 1 - i : i));
        b[at + 8 + i] = uint8_t(value >> shift);
    }
}

// Gives each test a file named after it, and removes that file even when the test fails. Messages
// left over are dropped first, so the comparisons in a test see only what its own calls report.
class PixarLogCodec : public ::testing::Test {
protected:
    std::string path = TempPath(::testing::UnitTest::GetInstance()->current_test_info()->name());
    void SetUp() override { TakeMessage(); }
    void TearDown() override { std::remove(path.c_str()); }
};

TEST_F(PixarLogCodec, PseudoTagsStartUnsetAndStayOnTheHandle)
{
    Layout l;
    l.bits = 16;
    TIFF *tif = Create(path, l);
    ASSERT_NE(tif, nullptr);
    // Starting from 7 shows that the getters really write -1 and do not just leave the variable
    // alone.
    int format = 7, quality = 7;
    ASSERT_EQ(TIFFGetField(tif, TIFFTAG_PIXARLOGDATAFMT, &format), 1);
    ASSERT_EQ(TIFFGetField(tif, TIFFTAG_PIXARLOGQUALITY, &quality), 1);
    EXPECT_EQ(format, -1);
    EXPECT_EQ(quality, -1);
    EXPECT_EQ(TIFFSetField(tif, TIFFTAG_PIXARLOGQUALITY, 9), 1);
    EXPECT_EQ(TIFFSetField(tif, TIFFTAG_PIXARLOGDATAFMT, PIXARLOGDATAFMT_16BIT), 1);
    TIFFGetField(tif, TIFFTAG_PIXARLOGDATAFMT, &format);
    TIFFGetField(tif, TIFFTAG_PIXARLOGQUALITY, &quality);
    EXPECT_EQ(format, PIXARLOGDATAFMT_16BIT);
    EXPECT_EQ(quality, 9);
    std::vector<uint16_t> samples(l.width * l.height, 40000);
    ASSERT_GT(TIFFWriteEncodedStrip(tif, 0, samples.data(), tmsize_t(samples.size() * 2)), 0);
    TIFFClose(tif);
    EXPECT_EQ(TakeMessage(), "");

    /* The file declares 8-bit unsigned samples and carries no setting. */
    tif = TIFFOpen(path.c_str(), "r");
    ASSERT_NE(tif, nullptr);
    uint16_t bits = 0, sampleFormat = 0;
    TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bits);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLEFORMAT, &sampleFormat);
    EXPECT_EQ(bits, 8);
    EXPECT_EQ(sampleFormat, SAMPLEFORMAT_UINT);
    TIFFGetField(tif, TIFFTAG_PIXARLOGDATAFMT, &format);
    TIFFGetField(tif, TIFFTAG_PIXARLOGQUALITY, &quality);
    EXPECT_EQ(format, -1);
    EXPECT_EQ(quality, -1);
    // The buffer has one byte a sample although 16-bit samples were written, because the file says
    // 8 bits and no format has been asked for.
    std::vector<uint8_t> strip(l.width * l.height);
    ASSERT_EQ(TIFFReadEncodedStrip(tif, 0, strip.data(), -1), tmsize_t(strip.size()));
    // The first decode has settled the format from the directory; before it the tag still read -1.
    TIFFGetField(tif, TIFFTAG_PIXARLOGDATAFMT, &format);
    EXPECT_EQ(format, PIXARLOGDATAFMT_8BIT);
    // What the reader gets is the 16-bit sample 40000 taken to its code through entry 10000 and
    // then out through the 8-bit table.
    uint8_t expected = tables.codeTo8[tables.top14ToCode[40000 >> 2]];
    for (uint8_t v : strip) ASSERT_EQ(v, expected);
    TIFFClose(tif);
}

// Asking for floats on a handle that reads an 8-bit file changes what the handle says of its
// samples and so all sizes derived from that, including the scanline size the handle caches. If
// the cached size stayed behind, whole strips would be sized for one byte a sample and not four.
TEST_F(PixarLogCodec, FloatFormatOnAReadingHandle)
{
    for (char order : {'l', 'b'}) {
        Layout l;
        l.width = 256;
        l.height = 2;
        l.order = order;
        std::vector<uint8_t> samples(512);
        // Since 7 is odd, each run of 256 samples takes every byte value once.
        for (size_t i = 0; i < samples.size(); i++) samples[i] = uint8_t(i * 7);
        ASSERT_TRUE(WriteImage(path, l, samples.data()));
        TIFF *tif = TIFFOpen(path.c_str(), "r");
        ASSERT_NE(tif, nullptr);
        const tmsize_t scanline = TIFFScanlineSize(tif);
        EXPECT_EQ(TIFFSetField(tif, TIFFTAG_PIXARLOGDATAFMT, PIXARLOGDATAFMT_FLOAT), 1);
        uint16_t bits = 0, sampleFormat = 0;
        TIFFGetField(tif, TIFFTAG_BITSPERSAMPLE, &bits);
        TIFFGetField(tif, TIFFTAG_SAMPLEFORMAT, &sampleFormat);
        EXPECT_EQ(bits, 32);
        EXPECT_EQ(sampleFormat, SAMPLEFORMAT_IEEEFP);
        EXPECT_EQ(TIFFScanlineSize(tif), 4 * scanline);
        EXPECT_EQ(tif->tif_scanlinesize, 4 * scanline);
        std::vector<float> strip(512);
        ASSERT_EQ(TIFFReadEncodedStrip(tif, 0, strip.data(), -1), tmsize_t(512 * 4))
            << TakeMessage();
        for (size_t i = 0; i < strip.size(); i++) {
            ASSERT_EQ(strip[i], tables.codeToFloat[tables.byteToCode[samples[i]]]) << order << i;
        }
        TIFFClose(tif);
    }
}

// Setting a format out of range is accepted and only the decode fails. The handle still describes
// 8-bit unsigned samples meanwhile, and the error is not final: a valid format set on the same
// handle makes the next read of the same strip work.
TEST_F(PixarLogCodec, DataFormatOutsideTheRangeFailsTheNextDecode)
{
    Layout l;
    std::vector<uint8_t> samples = Pattern8(l.width * l.height);
    ASSERT_TRUE(WriteImage(path, l, samples.data()));
    TIFF *tif = TIFFOpen(path.c_str(), "r");
    ASSERT_NE(tif, nullptr);
    EXPECT_EQ(TIFFSetField(tif, TIFFTAG_PIXARLOGDATAFMT, 9), 1);
    uint16_t bits = 0, sampleFormat = 0;
    TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bits);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLEFORMAT, &sampleFormat);
    EXPECT_EQ(bits, 8);
    EXPECT_EQ(sampleFormat, SAMPLEFORMAT_UINT);
    std::vector<uint8_t> strip(samples.size());
    EXPECT_EQ(TIFFReadEncodedStrip(tif, 0, strip.data(), -1), -1);
    EXPECT_EQ(TakeMessage(), path + ": 8 bit input not supported in PixarLog");
    /* A format back in range serves the next call. */
    TIFFSetField(tif, TIFFTAG_PIXARLOGDATAFMT, PIXARLOGDATAFMT_8BIT);
    EXPECT_EQ(TIFFReadEncodedStrip(tif, 0, strip.data(), -1), tmsize_t(strip.size()));
    EXPECT_EQ(strip, samples);
    TIFFClose(tif);
}

// Three of the data formats exist for decoding only. The tag can be set on a writing handle, but
// the first strip is refused, with the bit depth belonging to the format in the message. The
// buffer holds two bytes a sample, enough for the widest of the three.
TEST_F(PixarLogCodec, EncodingRefusesTheDecodeOnlyFormats)
{
    struct Case {
        int format;
        int bits;
    } cases[] = {{PIXARLOGDATAFMT_8BITABGR, 8},
                 {PIXARLOGDATAFMT_11BITLOG, 16},
                 {PIXARLOGDATAFMT_12BITPICIO, 16}};
    for (const Case &c : cases) {
        Layout l;
        l.dataFormat = c.format;
        TIFF *tif = Create(path, l);
        ASSERT_NE(tif, nullptr);
        std::vector<uint8_t> data(l.width * l.height * 2);
        EXPECT_EQ(
            TIFFWriteEncodedStrip(tif, 0, data.data(), tmsize_t(l.width * l.height * c.bits / 8)),
            -1);
        EXPECT_EQ(TakeMessage(),
                  path + ": " + std::to_string(c.bits) + " bit input not supported in PixarLog")
            << c.format;
        TIFFClose(tif);
        // Drops what closing the handle may have reported, so the next case compares only its own
        // message.
        TakeMessage();
    }
}

// Signed 16-bit samples have no data format in the codec. No format is set here, so it has to be
// chosen from the directory, and that is where both set-ups, for writing and for reading, must
// give up before any sample is touched.
TEST_F(PixarLogCodec, SignedSixteenBitIsRefusedAtSetUp)
{
    Layout l;
    l.bits = 16;
    l.sampleFormat = SAMPLEFORMAT_INT;
    TIFF *tif = Create(path, l);
    ASSERT_NE(tif, nullptr);
    std::vector<int16_t> data(l.width * l.height);
    EXPECT_EQ(TIFFWriteEncodedStrip(tif, 0, data.data(), tmsize_t(data.size() * 2)), -1);
    EXPECT_EQ(TakeMessage(),
              "PixarLogSetupEncode: PixarLog compression can't handle 16 bit linear encodings");
    TIFFClose(tif);
    TakeMessage();

    /* A file declaring them: one of ours, its directory patched. */
    Layout ok;
    // The sample format is set explicitly to have its entry written to the file; the patch below
    // needs an entry to change.
    ok.sampleFormat = SAMPLEFORMAT_UINT;
    std::vector<uint8_t> samples = Pattern8(ok.width * ok.height);
    ASSERT_TRUE(WriteImage(path, ok, samples.data()));
    std::vector<uint8_t> bytes = ReadBytes(path);
    PatchEntry(bytes, TIFFTAG_BITSPERSAMPLE, 16);
    PatchEntry(bytes, TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_INT);
    WriteBytes(path, bytes);
    tif = TIFFOpen(path.c_str(), "r");
    ASSERT_NE(tif, nullptr);
    std::vector<uint8_t> strip(ok.width * ok.height * 2);
    EXPECT_EQ(TIFFReadEncodedStrip(tif, 0, strip.data(), -1), -1);
    EXPECT_EQ(TakeMessage(),
              "PixarLogSetupDecode: PixarLog compression can't handle bits depth/data format "
              "combination (depth: 16)");
    TIFFClose(tif);
}

// A depth of 11 bits makes the set-up deliver raw codes. The library then asks for 4 rows of 64 *
// 11 / 8 = 88 bytes, 352 in all, while a row of codes takes 128 bytes. As 352 is no multiple of
// 128, the request fails without a byte written, which the filler shows.
TEST_F(PixarLogCodec, ElevenBitDirectoryDeliversTheCodes)
{
    for (char order : {'l', 'b'}) {
        Layout l;
        l.width = 64;
        l.order = order;
        std::vector<uint8_t> samples = Pattern8(l.width * l.height);
        ASSERT_TRUE(WriteImage(path, l, samples.data()));
        std::vector<uint8_t> bytes = ReadBytes(path);
        PatchEntry(bytes, TIFFTAG_BITSPERSAMPLE, 11);
        WriteBytes(path, bytes);
        TIFF *tif = TIFFOpen(path.c_str(), "r");
        ASSERT_NE(tif, nullptr);
        /* The library sizes an 11-bit strip at 11 bits a sample (88 bytes a
         * row here), the codes take 16: such a request is refused whole
         * rather than served past its end. The set-up has chosen the codes
         * as the data format all the same. */
        std::vector<uint8_t> packed(size_t(TIFFStripSize(tif)) + 64, 0xee);
        EXPECT_EQ(TIFFStripSize(tif), 4 * 88);
        EXPECT_EQ(TIFFReadEncodedStrip(tif, 0, packed.data(), -1), -1);
        EXPECT_EQ(TakeMessage(), "PixarLogDecode: " + path +
                                     ": Request of 352 bytes at scanline 0 is not a whole number "
                                     "of rows of 128 bytes");
        for (uint8_t b : packed) ASSERT_EQ(b, 0xee);
        int format = -1;
        TIFFGetField(tif, TIFFTAG_PIXARLOGDATAFMT, &format);
        EXPECT_EQ(format, PIXARLOGDATAFMT_11BITLOG);
        /* Asked for by the pseudo-tag, the sizes follow (16 bits). */
        TIFFSetField(tif, TIFFTAG_PIXARLOGDATAFMT, PIXARLOGDATAFMT_11BITLOG);
        std::vector<uint16_t> strip(samples.size());
        ASSERT_EQ(TIFFReadEncodedStrip(tif, 0, strip.data(), -1), tmsize_t(strip.size() * 2))
            << TakeMessage();
        for (size_t i = 0; i < samples.size(); i++) {
            ASSERT_EQ(strip[i], tables.byteToCode[samples[i]]) << order << i;
        }
        TIFFClose(tif);
    }
}

// Reads one strip twice on the same handle with different formats, so the second read has to start
// the strip over and choose the new row routine. The 12-bit check needs no cap, as bytes decode to
// 1.0 at most and so to 2048 or less.
TEST_F(PixarLogCodec, TwelveBitAndAbgrFormats)
{
    Layout l;
    l.spp = 4;
    l.width = 16;
    l.height = 3;
    std::vector<uint8_t> samples = Pattern8(l.width * l.height * 4);
    ASSERT_TRUE(WriteImage(path, l, samples.data()));
    TIFF *tif = TIFFOpen(path.c_str(), "r");
    ASSERT_NE(tif, nullptr);
    TIFFSetField(tif, TIFFTAG_PIXARLOGDATAFMT, PIXARLOGDATAFMT_12BITPICIO);
    std::vector<int16_t> twelve(samples.size());
    ASSERT_EQ(TIFFReadEncodedStrip(tif, 0, twelve.data(), -1), tmsize_t(twelve.size() * 2));
    for (size_t i = 0; i < samples.size(); i++) {
        float t = tables.codeToFloat[tables.byteToCode[samples[i]]] * 2048.0f;
        ASSERT_EQ(twelve[i], int16_t(t)) << i;
    }
    TIFFSetField(tif, TIFFTAG_PIXARLOGDATAFMT, PIXARLOGDATAFMT_8BITABGR);
    std::vector<uint8_t> abgr(samples.size());
    ASSERT_EQ(TIFFReadEncodedStrip(tif, 0, abgr.data(), -1), tmsize_t(abgr.size()));
    for (size_t p = 0; p < samples.size(); p += 4) {
        ASSERT_EQ(abgr[p], samples[p + 3]);
        ASSERT_EQ(abgr[p + 1], samples[p + 2]);
        ASSERT_EQ(abgr[p + 2], samples[p + 1]);
        ASSERT_EQ(abgr[p + 3], samples[p]);
    }
    TIFFClose(tif);
}

// The byte order of a file may change only how the stored values are laid out as bytes, never the
// values themselves. For each sample type the image is written both ways, decoded, and its streams
// are inflated and compared with each other and with the codes worked out here. Strips of 2 rows
// make the last one shorter, with a single row.
TEST_F(PixarLogCodec, BothByteOrdersHoldTheSameStoredValues)
{
    struct Case {
        const char *name;
        uint16_t bits;
        uint16_t sampleFormat;
    } cases[] = {{"8-bit", 8, SAMPLEFORMAT_UINT},
                 {"16-bit", 16, SAMPLEFORMAT_UINT},
                 {"float", 32, SAMPLEFORMAT_IEEEFP}};
    for (const Case &c : cases) {
        Layout l;
        l.spp = 3;
        l.width = 40;
        l.height = 5;
        l.rowsPerStrip = 2;
        l.bits = c.bits;
        l.sampleFormat = c.sampleFormat;
        const size_t count = l.width * l.height * l.spp;
        std::vector<uint8_t> data(count * c.bits / 8);
        std::vector<uint16_t> codes(count);
        for (size_t i = 0; i < count; i++) {
            // The pattern is made again for each sample, with the same result each time.
            unsigned b = Pattern8(count, 3)[i];
            if (c.bits == 8) {
                data[i] = uint8_t(b);
                codes[i] = tables.byteToCode[b];
            } else if (c.bits == 16) {
                uint16_t v = uint16_t(b * 257 + i % 5);
                std::memcpy(&data[2 * i], &v, 2);
                codes[i] = tables.top14ToCode[v >> 2];
            } else {
                // The floats run from -0.2 to 2.35, so they include negative values, which all
                // become code 0, and values on both sides of 2.0.
                float v = float(b) / 100.0f - 0.2f;
                std::memcpy(&data[4 * i], &v, 4);
                codes[i] = FloatCodeOf(v);
            }
        }
        std::vector<std::vector<uint16_t>> streams[2];
        for (int o = 0; o < 2; o++) {
            l.order = o == 0 ? 'l' : 'b';
            ASSERT_TRUE(WriteImage(path, l, data.data())) << c.name << TakeMessage();
            TIFF *tif = TIFFOpen(path.c_str(), "r");
            ASSERT_NE(tif, nullptr);
            /* The samples come back as the companding gives them, in the
             * machine's order. */
            int format = c.bits == 8    ? PIXARLOGDATAFMT_8BIT
                         : c.bits == 16 ? PIXARLOGDATAFMT_16BIT
                                        : PIXARLOGDATAFMT_FLOAT;
            TIFFSetField(tif, TIFFTAG_PIXARLOGDATAFMT, format);
            std::vector<uint8_t> back(data.size());
            const size_t rowBytes = l.width * l.spp * c.bits / 8;
            for (uint32_t s = 0; s < TIFFNumberOfStrips(tif); s++) {
                ASSERT_GT(TIFFReadEncodedStrip(tif, s, &back[s * 2 * rowBytes], -1), 0)
                    << TakeMessage();
                streams[o].push_back(Inflated(RawChunk(tif, s), l.order));
            }
            for (size_t i = 0; i < count; i++) {
                if (c.bits == 8) {
                    ASSERT_EQ(back[i], tables.codeTo8[codes[i]]) << c.name << l.order << i;
                } else if (c.bits == 16) {
                    uint16_t v;
                    std::memcpy(&v, &back[2 * i], 2);
                    ASSERT_EQ(v, tables.codeTo16[codes[i]]) << c.name << l.order << i;
                } else {
                    float v;
                    std::memcpy(&v, &back[4 * i], 4);
                    ASSERT_EQ(v, tables.codeToFloat[codes[i]]) << c.name << l.order << i;
                }
            }
            TIFFClose(tif);
        }
        EXPECT_EQ(streams[0], streams[1]) << c.name;
        /* And those values are the codes, differenced pixel to pixel. */
        std::vector<uint16_t> all;
        // Each strip holds whole rows, so the strips can be joined and still be split by row
        // length as if they were one stream.
        for (auto &s : streams[0]) all.insert(all.end(), s.begin(), s.end());
        EXPECT_EQ(CodesOfStream(all, l.width * l.spp, l.spp), codes) << c.name;
    }
}

// Reading by scanline leaves the codec in the middle of a strip between calls, and it has to go on
// at the right place in the stream and start over at rows 4 and 8. The result must equal both the
// samples and what whole strips give.
TEST_F(PixarLogCodec, RowsReadOneByOneEqualTheWholeStrip)
{
    for (uint16_t spp : {1, 2, 3}) {
        Layout l;
        l.spp = spp;
        l.width = 33;
        l.height = 9;
        l.rowsPerStrip = 4;
        std::vector<uint8_t> samples = Pattern8(size_t(l.width) * l.height * spp, spp);
        ASSERT_TRUE(WriteImage(path, l, samples.data()));
        TIFF *tif = TIFFOpen(path.c_str(), "r");
        ASSERT_NE(tif, nullptr);
        const size_t rowBytes = size_t(l.width) * spp;
        std::vector<uint8_t> strips(samples.size()), rows(samples.size());
        for (uint32_t s = 0; s < TIFFNumberOfStrips(tif); s++) {
            ASSERT_GT(TIFFReadEncodedStrip(tif, s, &strips[s * 4 * rowBytes], -1), 0);
        }
        TIFFClose(tif);
        // A handle opened anew makes sure that the scanlines do not profit from anything decoded
        // before.
        tif = TIFFOpen(path.c_str(), "r");
        for (uint32_t y = 0; y < l.height; y++) {
            ASSERT_EQ(TIFFReadScanline(tif, &rows[y * rowBytes], y, 0), 1) << TakeMessage();
        }
        TIFFClose(tif);
        EXPECT_EQ(strips, samples) << spp;
        EXPECT_EQ(rows, samples) << spp;
    }
}

// Rows in the stream are as long as the image is wide even when the chunks are tiles, so two rows
// of a 16-pixel tile share one stream row. Tile contents must come back in their own layout all
// the same. The lower tiles cover only 4 image rows, and the rest of them is padding that is not
// compared.
TEST_F(PixarLogCodec, TilesKeepRowsOfTheImageWidth)
{
    Layout l;
    l.spp = 3;
    l.bits = 16;
    l.width = 32;
    l.height = 20;
    l.tile = 16;
    std::vector<uint16_t> samples(l.width * l.height * 3);
    for (size_t i = 0; i < samples.size(); i++) samples[i] = uint16_t(i * 523);
    ASSERT_TRUE(WriteImage(path, l, samples.data())) << TakeMessage();
    TIFF *tif = TIFFOpen(path.c_str(), "r");
    ASSERT_NE(tif, nullptr);
    ASSERT_TRUE(TIFFIsTiled(tif));
    TIFFSetField(tif, TIFFTAG_PIXARLOGDATAFMT, PIXARLOGDATAFMT_16BIT);
    std::vector<uint16_t> tile(16 * 16 * 3);
    for (uint32_t t = 0; t < 4; t++) {
        ASSERT_EQ(TIFFReadEncodedTile(tif, t, tile.data(), -1), tmsize_t(tile.size() * 2))
            << TakeMessage();
        const uint32_t tx = (t % 2) * 16, ty = (t / 2) * 16;
        for (uint32_t y = ty; y < ty + 16 && y < l.height; y++) {
            for (uint32_t x = tx; x < tx + 16; x++) {
                for (int c = 0; c < 3; c++) {
                    uint16_t v = samples[(y * l.width + x) * 3 + c];
                    ASSERT_EQ(tile[((y - ty) * 16 + (x - tx)) * 3 + c],
                              tables.codeTo16[tables.top14ToCode[v >> 2]]);
                }
            }
        }
        /* A tile of 768 values holds 8 rows of 96 (3 x the image width):
         * pixels 0 of rows 0 to 7 are plain. */
        std::vector<uint16_t> stored = Inflated(RawChunk(tif, t), 'l');
        ASSERT_EQ(stored.size(), tile.size());
    }
    TIFFClose(tif);
}

TEST_F(PixarLogCodec, RequestsThatAreNotWholeRowsOrTooLargeAreRefused)
{
    Layout l;
    l.width = 10;
    l.height = 4;
    std::vector<uint8_t> samples = Pattern8(40);
    ASSERT_TRUE(WriteImage(path, l, samples.data()));
    TIFF *tif = TIFFOpen(path.c_str(), "r");
    ASSERT_NE(tif, nullptr);
    std::vector<uint8_t> buffer(1000, 0xee);
    // This read fails, but it has already run the set-up, which made the work buffer for the 40
    // samples of the strip. The next part of the test relies on that.
    EXPECT_EQ(TIFFReadEncodedStrip(tif, 0, buffer.data(), 15), -1);
    EXPECT_EQ(TakeMessage(),
              "PixarLogDecode: " + path +
                  ": Request of 15 bytes at scanline 0 is not a whole number of rows of 10 bytes");
    EXPECT_EQ(buffer[0], 0xee);
    /* A strip now said to be longer than the buffer made for it. */
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 100);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, 100);
    EXPECT_EQ(TIFFReadEncodedStrip(tif, 0, buffer.data(), 1000), -1);
    EXPECT_EQ(TakeMessage(), "PixarLogDecode: " + path +
                                 ": Request of 1000 samples at scanline 0 exceeds the PixarLog "
                                 "work buffer of 40 samples");
    EXPECT_EQ(buffer[0], 0xee);
    TIFFClose(tif);

    /* Tiles whose samples are no whole number of image rows. */
    l.width = 40;
    l.tile = 16;
    TIFF *out = Create(path, l);
    ASSERT_NE(out, nullptr);
    std::vector<uint8_t> tile(256);
    EXPECT_EQ(TIFFWriteEncodedTile(out, 0, tile.data(), 256), -1);
    EXPECT_EQ(TakeMessage(),
              "PixarLogEncode: " + path +
                  ": Request of 256 bytes at scanline 0 is not a whole number of rows of 40 bytes");
    TIFFClose(out);
    TakeMessage();
}

TEST_F(PixarLogCodec, HugeStripsFailAtSetUp)
{
    /* A directory patched to one strip of 65535 x 65535 samples: more than
     * the work buffer can be. */
    Layout l;
    l.rowsPerStrip = 4;
    std::vector<uint8_t> samples = Pattern8(32);
    ASSERT_TRUE(WriteImage(path, l, samples.data()));
    std::vector<uint8_t> bytes = ReadBytes(path);
    PatchEntry(bytes, TIFFTAG_IMAGEWIDTH, 65535);
    PatchEntry(bytes, TIFFTAG_IMAGELENGTH, 65535);
    PatchEntry(bytes, TIFFTAG_ROWSPERSTRIP, 65535);
    WriteBytes(path, bytes);
    TIFF *tif = TIFFOpen(path.c_str(), "r");
    ASSERT_NE(tif, nullptr) << TakeMessage();
    TakeMessage();
    uint8_t row[16] = {};
    // The request itself is tiny; the failure must come from the size that the directory declares,
    // in the set-up, before any data is decoded.
    EXPECT_EQ(TIFFReadEncodedStrip(tif, 0, row, sizeof row), -1);
    EXPECT_EQ(TakeMessage(), "PixarLogSetupDecode: " + path +
                                 ": Strip or tile too large for the PixarLog work buffer");
    TIFFClose(tif);
}

// A set-up that fails for want of memory must leave the handle as if it had not been tried, so
// that a later read on it runs the whole set-up again and succeeds.
TEST_F(PixarLogCodec, SetUpWithoutMemoryFailsAndCanBeTriedAgain)
{
    Layout l;
    std::vector<uint8_t> samples = Pattern8(32);
    ASSERT_TRUE(WriteImage(path, l, samples.data()));
    TIFF *tif = TIFFOpen(path.c_str(), "r");
    ASSERT_NE(tif, nullptr);
    std::vector<uint8_t> strip(32);
    {
        // The first request of the set-up is for the work buffer, as the message shows. Below,
        // that one is granted and all after it are refused.
        FailingAllocator failing(1);
        EXPECT_EQ(TIFFReadEncodedStrip(tif, 0, strip.data(), -1), -1);
    }
    EXPECT_EQ(TakeMessage(),
              "PixarLogSetupDecode: " + path + ": No space for PixarLog work buffer (32 samples)");
    /* The decompressor's own memory (zlib asks through the same hooks). */
    {
        FailingAllocator failing(2, true);
        EXPECT_EQ(TIFFReadEncodedStrip(tif, 0, strip.data(), -1), -1);
    }
    // Only the start of the message is compared, since the rest comes from the decompressor.
    EXPECT_EQ(TakeMessage().rfind("PixarLogSetupDecode: " + path + ": ", 0), 0u);
    ASSERT_EQ(TIFFReadEncodedStrip(tif, 0, strip.data(), -1), 32) << TakeMessage();
    EXPECT_EQ(strip, samples);
    TIFFClose(tif);
}

TEST_F(PixarLogCodec, StreamThatEndsEarlyReportsTheBytesMissing)
{
    Layout l;
    l.width = 10;
    l.height = 4;
    // More rows a strip than the image has: when the height is patched to 5 the added row still
    // falls into the first strip, which then lacks 10 values of 2 bytes each.
    l.rowsPerStrip = 8;
    std::vector<uint8_t> samples = Pattern8(40);
    ASSERT_TRUE(WriteImage(path, l, samples.data()));
    /* One more row than the stream holds: 10 stored values missing. */
    std::vector<uint8_t> bytes = ReadBytes(path);
    PatchEntry(bytes, TIFFTAG_IMAGELENGTH, 5);
    WriteBytes(path, bytes);
    TIFF *tif = TIFFOpen(path.c_str(), "r");
    ASSERT_NE(tif, nullptr);
    std::vector<uint8_t> strip(50);
    EXPECT_EQ(TIFFReadEncodedStrip(tif, 0, strip.data(), -1), -1);
    EXPECT_EQ(TakeMessage(),
              "PixarLogDecode: " + path + ": Not enough data at scanline 0 (short 20 bytes)");
    TIFFClose(tif);
}

// Here the stream itself is cut, unlike in the test above. The 1600 samples take 3200 bytes of
// stored values; what zlib can still get out of the first half is measured separately, and the
// message must name exactly the difference.
TEST_F(PixarLogCodec, TruncatedStripReportsTheBytesMissing)
{
    Layout l;
    l.width = 200;
    l.height = 8;
    std::vector<uint8_t> samples = Pattern8(1600);
    ASSERT_TRUE(WriteImage(path, l, samples.data()));
    std::vector<uint8_t> bytes = ReadBytes(path);
    TIFF *tif = TIFFOpen(path.c_str(), "r");
    std::vector<uint8_t> raw = RawChunk(tif, 0);
    TIFFClose(tif);
    raw.resize(raw.size() / 2);
    const size_t delivered = InflatedBytes(raw).size();
    ASSERT_LT(delivered, 3200u);
    // Only the recorded length changes, the data stay in the file. The image is a single strip, so
    // the entry holds its one count inline, as the patch needs.
    PatchEntry(bytes, TIFFTAG_STRIPBYTECOUNTS, uint32_t(raw.size()));
    WriteBytes(path, bytes);
    tif = TIFFOpen(path.c_str(), "r");
    ASSERT_NE(tif, nullptr);
    std::vector<uint8_t> strip(1600);
    EXPECT_EQ(TIFFReadEncodedStrip(tif, 0, strip.data(), -1), -1);
    EXPECT_EQ(TakeMessage(), "PixarLogDecode: " + path + ": Not enough data at scanline 0 (short " +
                                 std::to_string(3200 - delivered) + " bytes)");
    TIFFClose(tif);
}

TEST_F(PixarLogCodec, CorruptStreamsFailCleanly)
{
    Layout l;
    l.width = 64;
    l.height = 16;
    l.spp = 3;
    std::vector<uint8_t> samples = Pattern8(64 * 16 * 3);
    ASSERT_TRUE(WriteImage(path, l, samples.data()));
    const std::vector<uint8_t> good = ReadBytes(path);
    const size_t start = 8; /* the strip follows the header */

    /* A broken zlib header cannot be resynchronised. */
    std::vector<uint8_t> bytes = good;
    // Flipping all bits of the first byte spoils the two-byte zlib header, so nothing can be
    // decoded at all.
    bytes[start] ^= 0xff;
    WriteBytes(path, bytes);
    TIFF *tif = TIFFOpen(path.c_str(), "r");
    ASSERT_NE(tif, nullptr);
    std::vector<uint8_t> strip(samples.size());
    EXPECT_EQ(TIFFReadEncodedStrip(tif, 0, strip.data(), -1), -1);
    EXPECT_EQ(TakeMessage(),
              "PixarLogDecode: " + path + ": Decoding error at scanline 0, incorrect header check");
    TIFFClose(tif);

    /* Damage anywhere else: whatever comes out, nothing is touched beyond
     * the buffer and nothing leaks (the sanitizer build checks). */
    for (size_t at = start + 2; at < start + 200; at += 7) {
        bytes = good;
        bytes[at] ^= 0x5a;
        WriteBytes(path, bytes);
        tif = TIFFOpen(path.c_str(), "r");
        ASSERT_NE(tif, nullptr);
        // The formats deliver one, two and four bytes a sample, and the buffer is sized after each
        // change so that it fits the format exactly. A read may succeed or fail, but a failure has
        // to be reported by the decoder.
        for (int format : {PIXARLOGDATAFMT_8BIT, PIXARLOGDATAFMT_11BITLOG, PIXARLOGDATAFMT_FLOAT}) {
            TIFFSetField(tif, TIFFTAG_PIXARLOGDATAFMT, format);
            std::vector<uint8_t> out(size_t(TIFFStripSize(tif)));
            tmsize_t n = TIFFReadEncodedStrip(tif, 0, out.data(), tmsize_t(out.size()));
            std::string message = TakeMessage();
            if (n < 0) {
                EXPECT_EQ(message.rfind("PixarLogDecode: ", 0), 0u) << message;
            }
        }
        TIFFClose(tif);
    }
}

/* Calls of libdeflate's Adler-32: whether the codec checked a stream itself. */
int adlerCalls = 0;

// Has C linkage because it takes the place of a C function in the table. It counts the call and
// passes it on, so the check value stays right.
extern "C" uint32_t CountingAdler(uint32_t sum, const void *data, size_t n)
{
    adlerCalls++;
    return pixltest::flatepakTable.libdeflate_adler32(sum, data, n);
}

/* What a read gives back: results, messages and bytes, in order. */
struct ReadOutcome {
    std::vector<tmsize_t> results;
    std::string messages;
    std::vector<uint8_t> bytes;
    bool operator==(const ReadOutcome &o) const
    {
        return results == o.results && messages == o.messages && bytes == o.bytes;
    }
};

// Googletest prints a differing outcome with this; the bytes are given as a count to keep the
// report readable.
std::ostream &operator<<(std::ostream &os, const ReadOutcome &o)
{
    os << "results";
    for (tmsize_t r : o.results) os << " " << r;
    return os << ", messages \"" << o.messages << "\", " << o.bytes.size() << " bytes";
}

/*
 * A whole strip read in one request has its stream's check value verified
 * by the codec, through libdeflate; everything else leaves it to zlib. Each
 * case runs with the codec checking and with zlib alone (no inflateValidate
 * in the table) and must come out the same in results, messages and bytes.
 */
TEST_F(PixarLogCodec, StripsDecodedInPiecesAndCheckedByTheCodecAgreeWithZlibAlone)
{
    /* Strips of 64 and 16 rows; the codec decodes the first in two pieces,
     * its work buffer taking 42 rows at a time. */
    Layout l;
    l.width = 512;
    l.height = 80;
    l.spp = 3;
    l.rowsPerStrip = 64;
    const size_t rowBytes = 512 * 3;
    const std::vector<uint8_t> samples = Pattern8(rowBytes * 80, 3);
    ASSERT_TRUE(WriteImage(path, l, samples.data()));
    TIFF *tif = TIFFOpen(path.c_str(), "r");
    ASSERT_NE(tif, nullptr);
    const std::vector<uint8_t> raw0 = RawChunk(tif, 0), raw1 = RawChunk(tif, 1);
    TIFFClose(tif);
    ASSERT_GT(raw0.size(), 100u);

    /* The first strip's stored values, one row short, as a complete stream. */
    std::vector<uint16_t> stored = Inflated(raw0, 'l');
    // Takes 1536 values off the end, one row, and the compression below closes the stream
    // properly. The strip is then too short without being cut or damaged.
    stored.resize(stored.size() - rowBytes);
    uLongf shortSize = compressBound(uLong(stored.size() * 2));
    std::vector<uint8_t> rowShort(shortSize);
    ASSERT_EQ(compress2(rowShort.data(), &shortSize, reinterpret_cast<const Bytef *>(stored.data()),
                        uLong(stored.size() * 2), 6),
              Z_OK);
    rowShort.resize(shortSize);

    struct Variant {
        const char *name;
        std::vector<uint8_t> raw;
    };
    std::vector<Variant> variants = {{"as written", raw0}};
    variants.push_back({"damaged check value", raw0});
    // The last byte belongs to the Adler-32 sum that ends a zlib stream, so the data inflate
    // correctly and only the check fails.
    variants.back().raw.back() ^= 0x55;
    variants.push_back({"bytes behind the stream", raw0});
    variants.back().raw.insert(variants.back().raw.end(), 9, 0xab);
    variants.push_back({"cut in half", raw0});
    variants.back().raw.resize(raw0.size() / 2);
    variants.push_back({"a row short", rowShort});
    for (size_t at : {size_t(5), raw0.size() / 3, raw0.size() - 9}) {
        variants.push_back({"damaged data", raw0});
        variants.back().raw[at] ^= 0x5a;
    }

    FlatepakTable codecChecks = pixltest::flatepakTable;
    codecChecks.libdeflate_adler32 = CountingAdler;
    // Copied after the counting function went in, so the two tables differ in inflateValidate and
    // nothing else.
    FlatepakTable zlibAlone = codecChecks;
    zlibAlone.inflateValidate = nullptr;

    for (const Variant &v : variants) {
        SCOPED_TRACE(v.name);
        // Each variant gets a file of its own, made from ready streams that go in past the
        // encoder. Only the first strip is altered; the second must read the same after a failure
        // in the first.
        TIFF *out = Create(path, l);
        ASSERT_NE(out, nullptr);
        ASSERT_GT(
            TIFFWriteRawStrip(out, 0, const_cast<uint8_t *>(v.raw.data()), tmsize_t(v.raw.size())),
            0);
        ASSERT_GT(
            TIFFWriteRawStrip(out, 1, const_cast<uint8_t *>(raw1.data()), tmsize_t(raw1.size())),
            0);
        TIFFClose(out);

        for (bool byRows : {false, true}) {
            SCOPED_TRACE(byRows ? "row by row" : "whole strips");
            // One complete read on a handle of its own. By rows it stops at the first failure; by
            // strips it goes on to the second strip. The bar added after each call keeps the
            // messages of separate calls apart, so two strips read without a message give "||".
            auto read = [&] {
                ReadOutcome o;
                TIFF *in = TIFFOpen(path.c_str(), "r");
                if (in == nullptr) return o;
                TIFFSetField(in, TIFFTAG_PIXARLOGDATAFMT, PIXARLOGDATAFMT_8BIT);
                std::vector<uint8_t> buffer(64 * rowBytes, 0xee);
                if (byRows) {
                    for (uint32_t row = 0; row < 80; row++) {
                        tmsize_t r =
                            TIFFReadScanline(in, buffer.data(), row) == 1 ? tmsize_t(rowBytes) : -1;
                        o.results.push_back(r);
                        o.messages += TakeMessage() + "|";
                        if (r < 0) break;
                        o.bytes.insert(o.bytes.end(), buffer.begin(), buffer.begin() + rowBytes);
                    }
                } else {
                    for (uint32_t s = 0; s < 2; s++) {
                        tmsize_t r = TIFFReadEncodedStrip(in, s, buffer.data(), -1);
                        o.results.push_back(r);
                        o.messages += TakeMessage() + "|";
                        if (r > 0)
                            o.bytes.insert(o.bytes.end(), buffer.begin(), buffer.begin() + r);
                    }
                }
                TIFFClose(in);
                return o;
            };
            zlibTable = &zlibAlone;
            ReadOutcome plain = read();
            // Reset after the run with zlib alone, so that the count belongs to the second run
            // only.
            adlerCalls = 0;
            zlibTable = &codecChecks;
            ReadOutcome checked = read();
            // Back to the shared table before the checks: a failing ASSERT leaves the test at
            // once, and the pointer would be left on a table that lives only in this function.
            zlibTable = &pixltest::flatepakTable;
            EXPECT_EQ(checked, plain);
            if (byRows) {
                EXPECT_EQ(adlerCalls, 0);
            } else {
                EXPECT_GT(adlerCalls, 0);
            }
            if (std::string(v.name) == "as written") {
                EXPECT_EQ(checked.bytes, samples);
                EXPECT_EQ(checked.messages, byRows ? std::string(80, '|') : "||");
            }
            /* The bytes missing from the whole strip, counted across the
             * pieces it is decoded in. */
            const std::string shortBy =
                "PixarLogDecode: " + path + ": Not enough data at scanline 0 (short ";
            // The missing row is 1536 values, so the message has to name 3072 bytes, although the
            // shortage appears only in the last piece of the strip.
            if (std::string(v.name) == "a row short" && !byRows) {
                EXPECT_EQ(checked.messages, shortBy + std::to_string(2 * rowBytes) + " bytes)||");
            }
            // The full strip is 64 * 1536 * 2 = 196608 bytes of stored values. When the stream
            // ends within the first piece, the message has to count the pieces not yet begun as
            // missing too.
            if (std::string(v.name) == "cut in half" && !byRows) {
                const size_t delivered = InflatedBytes(v.raw).size();
                ASSERT_LT(delivered, 42 * rowBytes * 2); /* short within the first piece */
                EXPECT_EQ(checked.messages,
                          shortBy + std::to_string(64 * rowBytes * 2 - delivered) + " bytes)||");
            }
            if (std::string(v.name) == "damaged check value" && !byRows) {
                EXPECT_EQ(checked.results[0], -1);
                EXPECT_EQ(checked.messages, "PixarLogDecode: " + path +
                                                ": Decoding error at scanline 0, incorrect data "
                                                "check||");
            }
        }
    }
}

// The level set on a writing handle decides how strongly the strip is packed. On a reading handle
// it is only kept: it can be set and read back, and the strip decodes the same.
TEST_F(PixarLogCodec, LevelIsStoredOnReadingHandlesAndUsedWhenWriting)
{
    Layout l;
    l.width = 256;
    l.height = 16;
    std::vector<uint8_t> samples(256 * 16);
    for (size_t i = 0; i < samples.size(); i++) samples[i] = uint8_t((i * i) >> 5);
    size_t sizes[2];
    for (int q = 0; q < 2; q++) {
        TIFF *tif = Create(path, l);
        ASSERT_NE(tif, nullptr);
        TIFFSetField(tif, TIFFTAG_PIXARLOGQUALITY, q == 0 ? 0 : 9);
        ASSERT_GT(TIFFWriteEncodedStrip(tif, 0, samples.data(), tmsize_t(samples.size())), 0);
        TIFFClose(tif);
        tif = TIFFOpen(path.c_str(), "r");
        sizes[q] = RawChunk(tif, 0).size();
        TIFFSetField(tif, TIFFTAG_PIXARLOGQUALITY, 3);
        int quality = 0;
        TIFFGetField(tif, TIFFTAG_PIXARLOGQUALITY, &quality);
        EXPECT_EQ(quality, 3);
        std::vector<uint8_t> strip(samples.size());
        ASSERT_GT(TIFFReadEncodedStrip(tif, 0, strip.data(), -1), 0);
        EXPECT_EQ(strip, samples);
        TIFFClose(tif);
    }
    /* Level 0 stores: more than two bytes a sample. */
    EXPECT_GT(sizes[0], samples.size() * 2);
    EXPECT_LT(sizes[1], sizes[0]);
}

TEST_F(PixarLogCodec, CompressionChangesAndDirectoriesPassedOver)
{
    /* Two directories; reading the second passes over the first. */
    Layout l;
    std::vector<uint8_t> samples = Pattern8(32);
    TIFF *tif = Create(path, l);
    ASSERT_NE(tif, nullptr);
    /* Leaving the scheme and coming back gives a fresh block each time. */
    TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_DEFLATE);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_PIXARLOG);
    int format = 0;
    TIFFGetField(tif, TIFFTAG_PIXARLOGDATAFMT, &format);
    EXPECT_EQ(format, -1);
    ASSERT_GT(TIFFWriteEncodedStrip(tif, 0, samples.data(), 32), 0);
    ASSERT_EQ(TIFFWriteDirectory(tif), 1);
    // The second image is the first one inverted, so a read that returned the wrong directory
    // would not match.
    for (auto &v : samples) v = uint8_t(255 - v);
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, 8);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, 4);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_PIXARLOG);
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 4);
    ASSERT_GT(TIFFWriteEncodedStrip(tif, 0, samples.data(), 32), 0);
    TIFFClose(tif);
    EXPECT_EQ(TakeMessage(), "");

    tif = TIFFOpen(path.c_str(), "r");
    ASSERT_NE(tif, nullptr);
    // The first directory is passed over without its strip being read, so its codec is put in
    // place and taken away without a decode.
    ASSERT_EQ(TIFFSetDirectory(tif, 1), 1);
    std::vector<uint8_t> strip(32);
    ASSERT_EQ(TIFFReadEncodedStrip(tif, 0, strip.data(), -1), 32);
    EXPECT_EQ(strip, samples);
    TIFFClose(tif);
}

// Refuses memory while the compression is being chosen, first for the state block and then for a
// later request among the tables. In both cases the handle must stay usable for closing, with no
// pointer to a block that is not there.
TEST_F(PixarLogCodec, NoStateBlockLeavesTheHandleWithoutTheCodec)
{
    Layout l;
    TIFF *tif = TIFFOpen(path.c_str(), "w");
    ASSERT_NE(tif, nullptr);
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, l.width);
    {
        FailingAllocator failing(1);
        TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_PIXARLOG);
    }
    EXPECT_EQ(TakeMessage(), "TIFFInitPixarLog: No space for PixarLog state block");
    EXPECT_EQ(tif->tif_data, nullptr);
    int format = 0;
    // The pseudo-tags belong to the codec, so without it the handle does not know them and the
    // getter returns 0.
    EXPECT_EQ(TIFFGetField(tif, TIFFTAG_PIXARLOGDATAFMT, &format), 0);
    TIFFClose(tif);
    TakeMessage();

    /* Tables that cannot be had fail the init and take the codec out
     * again: nothing is left to run without them. */
    tif = TIFFOpen(path.c_str(), "w");
    ASSERT_NE(tif, nullptr);
    {
        FailingAllocator failing(3);
        EXPECT_EQ(TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_PIXARLOG), 0);
    }
    EXPECT_EQ(tif->tif_data, nullptr);
    // The handle must have the library's own entry here, since a later write call goes through
    // this pointer.
    EXPECT_NE(tif->tif_encodestrip, nullptr);
    uint16_t compression = 0;
    TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &compression);
    EXPECT_EQ(compression, COMPRESSION_NONE);
    TIFFClose(tif);
    TakeMessage();
}

/* ------------------------------------------------------------------------
 * Against the system libtiff
 * ------------------------------------------------------------------------ */

std::string Helper()
{
    return Env("PIXL_HELPER_DIR") + "/pixarlog_ref";
}

// True only if the command could be run and ended with status 0.
bool RunCommand(const std::string &command)
{
    return std::system(command.c_str()) == 0;
}

// A pixel type as the helper knows it: the name goes on its command line, and the two numbers tell
// the tests how to take apart the samples it writes.
struct RefKind {
    const char *name;
    int spp;
    int bits;
};
const RefKind kRefKinds[] = {{"grey8", 1, 8},  {"greya8", 2, 8},  {"rgb8", 3, 8},
                             {"rgba8", 4, 8},  {"grey16", 1, 16}, {"rgb16", 3, 16},
                             {"greyf", 1, 32}, {"rgbf", 3, 32}};

/* The code of a caller's sample of the given width at index i. */
uint16_t CodeOfSample(const std::vector<uint8_t> &samples, int bits, size_t i)
{
    if (bits == 8) return tables.byteToCode[samples[i]];
    if (bits == 16) {
        uint16_t v;
        std::memcpy(&v, &samples[2 * i], 2);
        return tables.top14ToCode[v >> 2];
    }
    float v;
    std::memcpy(&v, &samples[4 * i], 4);
    return FloatCodeOf(v);
}

/*
 * Every file the system libtiff writes, in every layout and both byte
 * orders, decodes here as the stream layout says: the strip's or tile's
 * stored values, taken in the file's byte order, summed from the plain
 * pixels on, through the 8-bit table. Where the system libtiff encodes by
 * that layout (3 and 4 samples a pixel, contiguous, its own byte order) the
 * result is the companding of the very samples it was given.
 */
TEST(PixarLogReference, FilesOfTheSystemLibraryDecodeByTheStreamLayout)
{
    ASSERT_EQ(access(Helper().c_str(), X_OK), 0) << "helper missing: " << Helper();
    const std::string path = TempPath("ref.tif");
    for (const RefKind &kind : kRefKinds) {
        for (const char *order : {"l", "b"}) {
            for (const char *layout : {"strip", "strips", "tiled", "planar"}) {
                SCOPED_TRACE(std::string(kind.name) + " " + order + " " + layout);
                ASSERT_TRUE(RunCommand(Helper() + " write " + path + " " + kind.name + " " + order +
                                       " " + layout));
                const std::vector<uint8_t> samples = ReadBytes(path + ".samples");
                TIFF *tif = TIFFOpen(path.c_str(), "r");
                ASSERT_NE(tif, nullptr);
                const bool tiled = TIFFIsTiled(tif), planar = !std::strcmp(layout, "planar");
                const int stride = planar ? 1 : kind.spp;
                // The row length is that of the image, 32 pixels, for tiles too. In the planar
                // layout each chunk holds a single component, so the stride is 1.
                const size_t rowValues = size_t(32) * stride;
                const uint32_t chunks = tiled ? TIFFNumberOfTiles(tif) : TIFFNumberOfStrips(tif);
                std::vector<uint8_t> decoded;
                for (uint32_t c = 0; c < chunks; c++) {
                    std::vector<uint16_t> stored = Inflated(RawChunk(tif, c), order[0]);
                    std::vector<uint16_t> codes = CodesOfStream(stored, rowValues, stride);
                    std::vector<uint8_t> out(1 << 16);
                    // No data format is asked for, so all kinds come back as bytes, including
                    // those written from 16-bit and float samples.
                    tmsize_t n = tiled ? TIFFReadEncodedTile(tif, c, out.data(), -1)
                                       : TIFFReadEncodedStrip(tif, c, out.data(), -1);
                    ASSERT_GT(n, 0) << TakeMessage();
                    ASSERT_LE(size_t(n), codes.size());
                    for (tmsize_t i = 0; i < n; i++) {
                        ASSERT_EQ(out[i], tables.codeTo8[codes[i]]) << "chunk " << c << " at " << i;
                    }
                    decoded.insert(decoded.end(), out.begin(), out.begin() + n);
                }
                if ((kind.spp == 3 || kind.spp == 4) && !planar && order[0] == 'l') {
                    for (uint32_t y = 0; y < 20; y++) {
                        for (uint32_t x = 0; x < 32; x++) {
                            for (int s = 0; s < kind.spp; s++) {
                                size_t i = (size_t(y) * 32 + x) * kind.spp + s;
                                // Tiles were appended one after another, so a pixel is found by
                                // its tile first. For x = 20 and y = 17 the tile is 1 * 2 + 1 = 3,
                                // and the pixel in it 1 * 16 + 4 = 20, which makes pixel 788 of
                                // the decoded data.
                                size_t at = tiled ? ((y / 16) * 2 + x / 16) * 16 * 16 * kind.spp +
                                                        ((y % 16) * 16 + x % 16) * kind.spp + s
                                                  : i;
                                ASSERT_EQ(decoded[at],
                                          tables.codeTo8[CodeOfSample(samples, kind.bits, i)])
                                    << x << "," << y << "," << s;
                            }
                        }
                    }
                }
                TIFFClose(tif);
            }
        }
    }
    std::remove(path.c_str());
    std::remove((path + ".samples").c_str());
}

/*
 * What this codec writes, the system libtiff reads as this codec does (its
 * RGBA reader against the bundled one's), in both byte orders; and with 3
 * and 4 samples a pixel its encoder produces the very stored values that
 * the system libtiff's encoder produces.
 */
TEST(PixarLogReference, FilesOfThisCodecReadAlikeInTheSystemLibrary)
{
    ASSERT_EQ(access(Helper().c_str(), X_OK), 0) << "helper missing: " << Helper();
    const std::string path = TempPath("ours.tif"), ref = TempPath("theirs.tif"),
                      rgba = TempPath("ours.rgba");
    for (const RefKind &kind : kRefKinds) {
        /* With 1 or 2 samples a pixel the system libtiff decodes neither its
         * own stream nor this one as their layout says: no oracle there. */
        if (kind.spp < 3) continue;
        for (const char *layout : {"strips", "tiled"}) {
            ASSERT_TRUE(RunCommand(Helper() + " write " + ref + " " + kind.name + " l " + layout));
            const std::vector<uint8_t> samples = ReadBytes(ref + ".samples");
            for (char order : {'l', 'b'}) {
                SCOPED_TRACE(std::string(kind.name) + " " + order + " " + layout);
                Layout l;
                l.width = 32;
                l.height = 20;
                l.spp = uint16_t(kind.spp);
                l.bits = uint16_t(kind.bits);
                l.sampleFormat = kind.bits == 32 ? SAMPLEFORMAT_IEEEFP : SAMPLEFORMAT_UINT;
                l.order = order;
                if (!std::strcmp(layout, "tiled"))
                    l.tile = 16;
                else
                    l.rowsPerStrip = 3;
                ASSERT_TRUE(WriteImage(path, l, samples.data())) << TakeMessage();
                ASSERT_TRUE(RunCommand(Helper() + " rgba " + path + " " + rgba));
                const std::vector<uint8_t> theirs = ReadBytes(rgba);
                TIFF *tif = TIFFOpen(path.c_str(), "r");
                ASSERT_NE(tif, nullptr);
                std::vector<uint32_t> raster(32 * 20);
                // Asks for the top row first, the order in which the helper's bytes are compared
                // below.
                ASSERT_EQ(
                    TIFFReadRGBAImageOriented(tif, 32, 20, raster.data(), ORIENTATION_TOPLEFT, 1),
                    1);
                ASSERT_EQ(theirs.size(), raster.size() * 4);
                for (size_t p = 0; p < raster.size(); p++) {
                    // The helper's file has four separate bytes a pixel, while the raster packs
                    // them into one 32-bit number. The macros take that number apart by value, so
                    // the comparison does not depend on the machine's byte order.
                    ASSERT_EQ(theirs[4 * p], TIFFGetR(raster[p])) << p;
                    ASSERT_EQ(theirs[4 * p + 1], TIFFGetG(raster[p])) << p;
                    ASSERT_EQ(theirs[4 * p + 2], TIFFGetB(raster[p])) << p;
                    ASSERT_EQ(theirs[4 * p + 3], TIFFGetA(raster[p])) << p;
                }
                // The reference file is little-endian, so only that order is compared chunk by
                // chunk. The inflated values are compared and not the compressed bytes, since two
                // builds of zlib may pack the same data differently.
                if (kind.spp >= 3 && order == 'l') {
                    TIFF *other = TIFFOpen(ref.c_str(), "r");
                    ASSERT_NE(other, nullptr);
                    const uint32_t chunks =
                        l.tile ? TIFFNumberOfTiles(tif) : TIFFNumberOfStrips(tif);
                    for (uint32_t c = 0; c < chunks; c++) {
                        EXPECT_EQ(Inflated(RawChunk(tif, c), 'l'),
                                  Inflated(RawChunk(other, c), 'l'))
                            << "chunk " << c;
                    }
                    TIFFClose(other);
                }
                TIFFClose(tif);
            }
        }
    }
    for (const std::string &p : {path, ref, ref + ".samples", rgba}) std::remove(p.c_str());
}

} // namespace
