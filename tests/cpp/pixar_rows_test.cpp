/*
 * The PixarLog row routines on long rows of 3 and 4 samples a pixel (the
 * strides that take the one-pass loops), against the rule written out
 * plainly here: running sums mod 2^16 from the first pixel on, the low 11
 * bits the code, the code through the format's table; and for encoding,
 * each code's difference to the same sample of the pixel before, mod 2048.
 * Stored values span all 16 bits, as damaged data can.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include <zlib.h>

#include "libraries.h"
#include "memoryFile.h"
#include "tiffPixar.h"

namespace {

PixarLogState tables;

// Builds the companding tables anew for each test and gives them back after it. The tests read
// them through the shared variable above, so the pointers in it hold only between SetUp and
// TearDown.
class PixarLogLongRows : public ::testing::Test {
protected:
    void SetUp() override
    {
        pixltest::SetUpLibraries();
        // Googletest runs TearDown even after a fatal failure in SetUp, so the state has to start
        // as null pointers, not as those left by the test before.
        std::memset(&tables, 0, sizeof tables);
        ASSERT_EQ(PixarLogBuildTables(&tables), 1);
    }
    void TearDown() override { PixarLogReleaseTables(&tables); }
};

// A linear congruential generator modulo 2^32, so the same seed gives the same row on every run.
// The upper half of the state is taken because the low bits of such a generator repeat after short
// periods.
std::vector<uint16_t> Stored(size_t n, uint32_t seed)
{
    std::vector<uint16_t> v(n);
    for (size_t i = 0; i < n; i++) {
        seed = seed * 1664525u + 1013904223u;
        v[i] = static_cast<uint16_t>(seed >> 16);
    }
    return v;
}

/* The codes of a row's whole pixels, by the rule. */
std::vector<uint16_t> Codes(const std::vector<uint16_t> &stored, int stride)
{
    // Cuts off a part pixel at the end: 7 values at stride 3 leave 6, and 3 values at stride 4
    // leave none.
    size_t n = stored.size() - stored.size() % stride;
    std::vector<uint16_t> sums(stored.begin(), stored.begin() + n);
    // Each sum builds on one already finished a pixel earlier. Reducing to 11 bits can wait until
    // the end because 2048 divides 65536: 65535 + 2 wraps to 1, and 2047 + 2 masked to 11 bits is
    // 1 as well.
    for (size_t i = stride; i < n; i++) sums[i] = static_cast<uint16_t>(sums[i] + sums[i - stride]);
    for (uint16_t &s : sums) s &= 2047;
    return sums;
}

TEST_F(PixarLogLongRows, AccumulatorsFollowTheRule)
{
    for (int stride : {3, 4}) {
        // The lengths cover no whole pixel (3 at stride 4), one pixel with a value over (4 at
        // stride 3), exact rows (12), and a long row with one value over at both strides (3001).
        for (size_t n : {size_t(3), size_t(4), size_t(7), size_t(12), size_t(3001)}) {
            SCOPED_TRACE(testing::Message() << "stride " << stride << ", " << n << " values");
            std::vector<uint16_t> stored = Stored(n, static_cast<uint32_t>(n * stride));
            std::vector<uint16_t> codes = Codes(stored, stride);
            size_t whole = codes.size();

            // The routines take a pointer they may write through, so each gets its own copy of the
            // stored values.
            std::vector<uint16_t> wp = stored;
            std::vector<uint8_t> out8(n, 0xee);
            AccumulateRow8(wp.data(), tmsize_t(n), stride, out8.data(), tables.codeTo8);
            wp = stored;
            std::vector<uint16_t> out16(n, 0xeeee);
            AccumulateRow16(wp.data(), tmsize_t(n), stride, out16.data(), tables.codeTo16);
            wp = stored;
            std::vector<float> outF(n, -7.0f);
            AccumulateRowF(wp.data(), tmsize_t(n), stride, outF.data(), tables.codeToFloat);
            wp = stored;
            std::vector<int16_t> out12(n, -7);
            AccumulateRow12(wp.data(), tmsize_t(n), stride, out12.data(), tables.codeToFloat);

            for (size_t i = 0; i < n; i++) {
                if (i >= whole) {
                    /* A part pixel at the end is not written. */
                    EXPECT_EQ(out8[i], 0xee) << i;
                    EXPECT_EQ(out16[i], 0xeeee) << i;
                    EXPECT_EQ(outF[i], -7.0f) << i;
                    EXPECT_EQ(out12[i], -7) << i;
                    continue;
                }
                ASSERT_EQ(out8[i], tables.codeTo8[codes[i]]) << i;
                ASSERT_EQ(out16[i], tables.codeTo16[codes[i]]) << i;
                ASSERT_EQ(outF[i], tables.codeToFloat[codes[i]]) << i;
                // The 12-bit value is the float times 2048, cut to an integer and capped at 3071.
                // Code 1250 gives 1.0 and so 2048; code 2047 gives about 24.24, whose product
                // 49643 would not fit an int16_t without the cap.
                float t = tables.codeToFloat[codes[i]] * 2048.0f;
                ASSERT_EQ(out12[i], t < 3071.0f ? int16_t(t) : int16_t(3071)) << i;
            }
        }
    }
}

TEST_F(PixarLogLongRows, EightBitDifferencesFollowTheRule)
{
    for (int stride : {3, 4}) {
        // Leaves the largest part pixel each stride allows: 2 samples over at stride 3, 3 at
        // stride 4.
        std::vector<uint8_t> row(3000 + stride - 1);
        for (size_t i = 0; i < row.size(); i++) row[i] = uint8_t((i * 97 + i / 7) % 256);
        size_t whole = row.size() - row.size() % stride;
        std::vector<uint16_t> codes(whole);
        for (size_t i = 0; i < whole; i++) codes[i] = tables.byteToCode[row[i]];
        // The filler lies above 2047, so it cannot pass for a code or a difference where the
        // routine should have written nothing.
        std::vector<uint16_t> expected(row.size(), 0xdead);
        for (size_t i = 0; i < whole; i++) {
            expected[i] =
                i < size_t(stride) ? codes[i] : uint16_t((codes[i] - codes[i - stride]) & 2047);
        }
        std::vector<uint16_t> stored(row.size(), 0xdead);
        DifferenceRow8(row.data(), tmsize_t(row.size()), stride, stored.data(), tables.byteToCode);
        EXPECT_EQ(stored, expected) << "stride " << stride;
    }
}

/* A strip far taller than one piece of the encoder's work: the stream holds
 * all the strip's stored values, in the file's byte order, whichever that
 * is; and it decodes to the samples. */
TEST_F(PixarLogLongRows, TallStripIsOneStreamOfAllItsRows)
{
    const uint32_t width = 301, height = 157; /* 903 values a row */
    std::vector<uint8_t> image(size_t(width) * height * 3);
    for (size_t i = 0; i < image.size(); i++) image[i] = uint8_t((i * 31 + i / 901) % 251);
    std::vector<uint16_t> stored(image.size());
    for (uint32_t row = 0; row < height; row++) {
        size_t at = size_t(row) * width * 3;
        // Each row is differenced by itself, so its first pixel is plain again and no difference
        // reaches back into the row above.
        DifferenceRow8(image.data() + at, tmsize_t(width) * 3, 3, stored.data() + at,
                       tables.byteToCode);
    }
    for (const char *mode : {"wl", "wb"}) {
        SCOPED_TRACE(mode);
        std::vector<uint16_t> inFile = stored;
        bool big = mode[1] == 'b';
        for (uint16_t &v : inFile) {
            if (big) v = uint16_t((v >> 8) | (v << 8));
        }
        std::vector<uint8_t> expected(inFile.size() * 2);
        std::memcpy(expected.data(), inFile.data(), expected.size());

        pixltest::MemoryFile file;
        TIFF *tif = file.Open(mode);
        ASSERT_NE(tif, nullptr);
        TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, width);
        TIFFSetField(tif, TIFFTAG_IMAGELENGTH, height);
        TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
        TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 3);
        TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
        TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
        TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, height);
        ASSERT_EQ(TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_PIXARLOG), 1);
        std::vector<uint8_t> copy = image;
        ASSERT_EQ(TIFFWriteEncodedStrip(tif, 0, copy.data(), tmsize_t(copy.size())),
                  tmsize_t(copy.size()));
        TIFFClose(tif);

        tif = file.Open("r");
        ASSERT_NE(tif, nullptr);
        std::vector<uint8_t> raw(size_t(TIFFRawStripSize(tif, 0)));
        ASSERT_EQ(TIFFReadRawStrip(tif, 0, raw.data(), tmsize_t(raw.size())), tmsize_t(raw.size()));
        // One byte of slack lets a stream that is too long by a byte show up in the comparison.
        std::vector<uint8_t> inflated(expected.size() + 1);
        uLongf inflatedSize = uLongf(inflated.size());
        // Z_OK means that zlib reached the end of the stream and its check value matched, so the
        // strip is one complete stream and not several pieces.
        ASSERT_EQ(uncompress(inflated.data(), &inflatedSize, raw.data(), uLong(raw.size())), Z_OK);
        inflated.resize(inflatedSize);
        EXPECT_EQ(inflated, expected);
        TIFFSetField(tif, TIFFTAG_PIXARLOGDATAFMT, PIXARLOGDATAFMT_8BIT);
        std::vector<uint8_t> back(image.size());
        ASSERT_EQ(TIFFReadEncodedStrip(tif, 0, back.data(), tmsize_t(back.size())),
                  tmsize_t(back.size()));
        EXPECT_EQ(back, image);
        TIFFClose(tif);
        EXPECT_EQ(pixltest::TakeLibraryMessage(), "");
    }
}

} // namespace
