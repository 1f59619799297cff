/*
 * The JPEG codec on handles of the bundled TIFF library, with the codecs
 * registered as the package registers them: its tags, its default sizes,
 * raw clumps and colour-converted rows in both directions against the
 * system's libtiff (the jpegref helper, same libjpeg-turbo underneath), its
 * refusals and its messages, and its life on a handle.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "libraries.h"
#include "memoryFile.h"

using namespace pixltest;

namespace {

using Bytes = std::vector<uint8_t>;

// Drives the JPEG codec through small TIFFs kept in a MemoryFile: a test writes one, closes the
// handle so that the directory reaches file.bytes, then reopens it or passes the bytes to the
// jpegref command through temporary files. Picture and Clumps make the source pixels, and the
// distance functions compare what comes back within a tolerance. The library's messages are state
// shared by all steps: SetUp registers the codecs and drains what is pending, and tests drain
// again around expected failures so that a later check for "" sees just its own step.
class Jpeg : public ::testing::Test {
protected:
    void SetUp() override
    {
        SetUpLibraries();
        TakeLibraryMessage();
    }
};

// Without PIXL_HELPER_DIR the helper is looked for in the current directory.
std::string Helper()
{
    const char *dir = std::getenv("PIXL_HELPER_DIR");
    return std::string(dir != nullptr ? dir : ".") + "/jpegref";
}

void WriteFile(const std::string &path, const Bytes &bytes)
{
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char *>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

// A file that cannot be opened gives an empty vector, which the callers notice by its size or
// contents.
Bytes ReadFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

/* Runs a command; its standard output, and whether it exited 0. */
Bytes RunCommand(const std::string &command, bool *ok = nullptr)
{
    Bytes out;
    FILE *pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        if (ok != nullptr) *ok = false;
        return out;
    }
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
        out.insert(out.end(), buffer, buffer + n);
    int status = pclose(pipe);
    if (ok != nullptr) *ok = status == 0;
    return out;
}

int MaxDiff(const Bytes &a, const Bytes &b)
{
    // Two bytes differ by at most 255, so 1000 fails any tolerance used here. Different lengths
    // thus count as a mismatch without a separate check, and the loop never indexes past the
    // shorter one.
    if (a.size() != b.size()) return 1000;
    int worst = 0;
    for (size_t i = 0; i < a.size(); i++) worst = std::max(worst, std::abs(a[i] - b[i]));
    return worst;
}

/* Smooth RGB that changes quickly across and down, kept away from the
 * ends of the range so that colour conversion does not clip. */
Bytes Picture(uint32_t width, uint32_t height)
{
    Bytes rgb;
    for (uint32_t y = 0; y < height; y++) {
        for (uint32_t x = 0; x < width; x++) {
            // Red runs from 68 to 188 with a period of about 25 pixels across, green over the same
            // range with about 19 rows down, blue from 88 to 168 along the diagonal. A swapped or
            // shifted sample therefore changes the values noticeably.
            rgb.push_back(static_cast<uint8_t>(std::lround(128 + 60 * std::sin(x / 4.0))));
            rgb.push_back(static_cast<uint8_t>(std::lround(128 + 60 * std::cos(y / 3.0))));
            rgb.push_back(static_cast<uint8_t>(std::lround(128 + 40 * std::sin((x + y) / 6.0))));
        }
    }
    return rgb;
}

/* The luma and chroma of an RGB pixel, as JPEG's colour conversion has
 * them. */
double Luma(const uint8_t *p)
{
    // The weights add up to 1, so a grey pixel's luma is its grey value. The result stays a
    // double, so that no rounding of the expected value is added to the measured distance.
    return 0.299 * p[0] + 0.587 * p[1] + 0.114 * p[2];
}
double Cb(const uint8_t *p)
{
    // The negative weights add up to -0.5 and cancel the positive one for a grey pixel, which
    // leaves the neutral 128; the same holds for Cr.
    return 128 - 0.168736 * p[0] - 0.331264 * p[1] + 0.5 * p[2];
}
double Cr(const uint8_t *p)
{
    return 128 + 0.5 * p[0] - 0.418688 * p[1] - 0.081312 * p[2];
}

/* How far rows of clumps (2 x 2 subsampling, clumpsPerLine of them a row)
 * are from RGB rows of the same image (width x height): each clump's luma
 * against its four pixels', its chroma against their mean. */
int ClumpDistance(const Bytes &clumps, uint32_t clumpsPerLine, const Bytes &rgb, uint32_t width,
                  uint32_t height)
{
    double worst = 0;
    for (uint32_t cy = 0; 2 * cy < height; cy++) {
        for (uint32_t cx = 0; cx < clumpsPerLine; cx++) {
            // A clump takes 6 bytes: four luma samples row by row, then Cb and Cr for the whole 2
            // x 2 square.
            const uint8_t *clump = &clumps[6 * (cy * clumpsPerLine + cx)];
            double cb = 0, cr = 0;
            int n = 0;
            for (int k = 0; k < 4; k++) {
                // k = 0, 1, 2, 3 gives the offsets (0,0), (1,0), (0,1), (1,1), so clump[2] is the
                // left pixel of the second row.
                uint32_t x = 2 * cx + k % 2, y = 2 * cy + k / 2;
                // Samples past the right or bottom edge are padding with no pixel to compare. With
                // a width of 19 the tenth clump covers columns 18 and 19, and just column 18
                // counts, in the luma check as in the chroma mean.
                if (x >= width || y >= height) continue;
                const uint8_t *p = &rgb[3 * (width * y + x)];
                worst = std::max(worst, std::fabs(Luma(p) - clump[k]));
                cb += Cb(p);
                cr += Cr(p);
                n++;
            }
            // n is at least 1 as long as clumpsPerLine is the width halved and rounded up, because
            // the top left pixel of each clump then lies inside the image.
            worst = std::max(worst, std::fabs(cb / n - clump[4]));
            worst = std::max(worst, std::fabs(cr / n - clump[5]));
        }
    }
    return static_cast<int>(std::lround(worst));
}

/* Clumps of 2 x 2 subsampled YCbCr: smooth luma, two slow chroma ramps. */
Bytes Clumps(uint32_t clumpsPerLine, uint32_t clumpRows)
{
    Bytes out;
    for (uint32_t cy = 0; cy < clumpRows; cy++) {
        for (uint32_t cx = 0; cx < clumpsPerLine; cx++) {
            for (int r = 0; r < 2; r++) {
                for (int c = 0; c < 2; c++) {
                    // In pixel terms the luma is 60 + 4x + 3y. The largest strip used here, 11
                    // clumps by 16 rows of clumps, reaches 60 + 4 * 21 + 3 * 31 = 237, so nothing
                    // wraps at 256. A bigger one would need gentler slopes.
                    out.push_back(static_cast<uint8_t>(60 + 4 * (2 * cx + c) + 3 * (2 * cy + r)));
                }
            }
            // Over the same strip Cb climbs from 100 to 130 and Cr falls from 150 to 90.
            out.push_back(static_cast<uint8_t>(100 + 3 * cx));
            out.push_back(static_cast<uint8_t>(150 - 4 * cy));
        }
    }
    return out;
}

// For tags whose getter stores an int. The two odd values tell failures apart: -99999 when the tag
// is refused, -12345 when the getter reports success but stores nothing.
int GetInt(TIFF *tif, uint32_t tag)
{
    int value = -12345;
    if (!TIFFGetField(tif, tag, &value)) return -99999;
    return value;
}

/* A write handle with the fields of an 8-bit image; the caller adds the
 * rest. */
TIFF *StartImage(MemoryFile &file, uint32_t width, uint32_t height, uint16_t samples,
                 uint16_t photometric)
{
    TIFF *tif = file.Open("w");
    // An expectation, not an assertion: ASSERT_ macros return without a value and cannot be used
    // in a function that returns one.
    EXPECT_NE(tif, nullptr);
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, width);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, height);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, samples);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, photometric);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    // Setting the compression runs the codec's init function, so the JPEG pseudo-tags are known on
    // the handle from here on and callers can set them straight away.
    TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_JPEG);
    return tif;
}

/* Writes an RGB picture as JPEG strips with our codec and closes. */
void WriteRgb(MemoryFile &file, uint32_t width, uint32_t height, uint32_t rows, int tablesMode,
              const Bytes &rgb)
{
    TIFF *tif = StartImage(file, width, height, 3, PHOTOMETRIC_RGB);
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, rows);
    TIFFSetField(tif, TIFFTAG_JPEGTABLESMODE, tablesMode);
    for (uint32_t y = 0; y < height; y++) {
        // Rows go in ascending order because a strip is encoded as one stream. The assertion
        // leaves just this function; the handle then stays open and the caller carries on.
        ASSERT_EQ(TIFFWriteScanline(tif, const_cast<uint8_t *>(&rgb[3 * width * y]), y, 0), 1);
    }
    TIFFClose(tif);
}

Bytes ReadStrip(TIFF *tif, uint32_t strip, tmsize_t *got = nullptr)
{
    // The strip size follows the colour mode in force at the call: a 19 x 14 strip takes 420 bytes
    // as clumps and 798 as RGB rows. Callers must set the mode before they read.
    Bytes buffer(static_cast<size_t>(TIFFStripSize(tif)) + 64);
    // -1 asks for the whole strip. On failure the count is negative: got receives it and the
    // returned vector is empty.
    tmsize_t n = TIFFReadEncodedStrip(tif, strip, buffer.data(), -1);
    if (got != nullptr) *got = n;
    buffer.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return buffer;
}

Bytes RawStrip(TIFF *tif, uint32_t strip)
{
    Bytes buffer(static_cast<size_t>(TIFFRawStripSize(tif, strip)));
    // Fetches the compressed bytes as stored, without running the decoder, so tests can look at
    // the markers or reuse the stream in another file.
    tmsize_t n = TIFFReadRawStrip(tif, strip, buffer.data(), static_cast<tmsize_t>(buffer.size()));
    buffer.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return buffer;
}

bool HasMarker(const Bytes &stream, uint8_t marker)
{
    // Comparing i + 1 with the size keeps an empty stream from underflowing. In entropy-coded data
    // 0xFF is followed by 0x00 or a restart marker, so the markers searched for here do not turn
    // up there by chance.
    for (size_t i = 0; i + 1 < stream.size(); i++) {
        if (stream[i] == 0xFF && stream[i + 1] == marker) return true;
    }
    return false;
}

/* A reference file of the system library's making, read into memory. */
Bytes ReferenceFile(const std::string &name, uint32_t width, uint32_t height, const Bytes &rgb,
                    const std::string &kindAndOptions)
{
    std::string raw = TempPath(name + ".raw");
    std::string tif = TempPath(name + ".tif");
    WriteFile(raw, rgb);
    bool ok = false;
    RunCommand(Helper() + " write " + tif + " " + raw + " " + std::to_string(width) + " " +
                   std::to_string(height) + " " + kindAndOptions,
               &ok);
    EXPECT_TRUE(ok) << "jpegref could not write " << name;
    Bytes bytes = ReadFile(tif);
    std::remove(raw.c_str());
    std::remove(tif.c_str());
    return bytes;
}

/* The system library's decoding of one strip of a file in memory. */
Bytes ReferenceStrip(const std::string &name, const Bytes &file, uint32_t strip, const char *mode)
{
    std::string path = TempPath(name + ".tif");
    WriteFile(path, file);
    bool ok = false;
    Bytes out =
        RunCommand(Helper() + " strip " + path + " " + std::to_string(strip) + " " + mode, &ok);
    EXPECT_TRUE(ok) << "jpegref could not decode " << name;
    std::remove(path.c_str());
    return out;
}

/* ------------------------------------------------------------------------
 * Tags
 * ------------------------------------------------------------------------ */

TEST_F(Jpeg, PseudoTagsDefaultSetAndStayOffTheFile)
{
    MemoryFile file;
    TIFF *tif = StartImage(file, 16, 16, 3, PHOTOMETRIC_RGB);
    EXPECT_EQ(GetInt(tif, TIFFTAG_JPEGQUALITY), 75);
    EXPECT_EQ(GetInt(tif, TIFFTAG_JPEGCOLORMODE), JPEGCOLORMODE_RAW);
    EXPECT_EQ(GetInt(tif, TIFFTAG_JPEGTABLESMODE), JPEGTABLESMODE_QUANT | JPEGTABLESMODE_HUFF);
    unsigned dirtyBefore = tif->tif_flags & TIFF_DIRTYDIRECT;
    EXPECT_EQ(TIFFSetField(tif, TIFFTAG_JPEGQUALITY, 40), 1);
    EXPECT_EQ(TIFFSetField(tif, TIFFTAG_JPEGTABLESMODE, 0), 1);
    EXPECT_EQ(GetInt(tif, TIFFTAG_JPEGQUALITY), 40);
    EXPECT_EQ(GetInt(tif, TIFFTAG_JPEGTABLESMODE), 0);
    EXPECT_EQ(tif->tif_flags & TIFF_DIRTYDIRECT, dirtyBefore);
    EXPECT_FALSE(TIFFFieldSet(tif, FIELD_CODEC));
    /* A tag that is not the codec's goes on to the library, refusals
     * included. */
    EXPECT_EQ(TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 16), 1);
    EXPECT_EQ(TIFFSetField(tif, TIFFTAG_PLANARCONFIG, 7), 0);
    TakeLibraryMessage();
    Bytes rgb = Picture(16, 16);
    for (uint32_t y = 0; y < 16; y++) TIFFWriteScanline(tif, &rgb[48 * y], y, 0);
    TIFFClose(tif);

    tif = file.Open("r");
    ASSERT_NE(tif, nullptr);
    EXPECT_EQ(GetInt(tif, TIFFTAG_JPEGQUALITY), 75);
    EXPECT_EQ(GetInt(tif, TIFFTAG_JPEGTABLESMODE), 3);
    uint32_t count = 0;
    void *tables = nullptr;
    EXPECT_EQ(TIFFGetField(tif, TIFFTAG_JPEGTABLES, &count, &tables), 0)
        << "tables mode 0 writes no JPEGTables";
    TIFFClose(tif);
    EXPECT_EQ(TakeLibraryMessage(), "");
}

TEST_F(Jpeg, JPEGTablesReadsBackWithTheEncodersLength)
{
    MemoryFile file;
    TIFF *tif = StartImage(file, 16, 16, 3, PHOTOMETRIC_YCBCR);
    TIFFSetField(tif, TIFFTAG_YCBCRSUBSAMPLING, 2, 2);
    // The directory says YCbCr but the caller hands over RGB rows of 48 bytes; the codec does the
    // conversion and the subsampling.
    TIFFSetField(tif, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 16);
    Bytes rgb = Picture(16, 16);
    for (uint32_t y = 0; y < 16; y++) ASSERT_EQ(TIFFWriteScanline(tif, &rgb[48 * y], y, 0), 1);
    uint32_t written = 0;
    uint8_t *writtenBytes = nullptr;
    ASSERT_EQ(TIFFGetField(tif, TIFFTAG_JPEGTABLES, &written, &writtenBytes), 1);
    // Copied because the pointer leads into memory that belongs to the handle and does not outlive
    // TIFFClose.
    Bytes generated(writtenBytes, writtenBytes + written);
    TIFFClose(tif);
    /* The library converted the RGB rows: the system's decoding gives them
     * back, up to what subsampling the chroma costs. */
    Bytes decoded = ReferenceStrip("rgb-to-ycbcr", file.bytes, 0, "rgb");
    // A loose bound: each 2 x 2 square shares one chroma pair, and the picture's colours change
    // inside it.
    EXPECT_LE(MaxDiff(decoded, rgb), 24);
    /* Two quantisation and four Huffman tables, between SOI and EOI. */
    ASSERT_GT(written, 400u);
    EXPECT_EQ(generated[0], 0xFF);
    EXPECT_EQ(generated[1], 0xD8);
    EXPECT_EQ(generated[written - 2], 0xFF);
    EXPECT_EQ(generated[written - 1], 0xD9);

    tif = file.Open("r");
    ASSERT_NE(tif, nullptr);
    uint32_t count = 0;
    uint8_t *bytes = nullptr;
    // The stored count must equal the encoder's length exactly. A count taken from a larger output
    // buffer would append bytes after the end marker and fail the comparison.
    ASSERT_EQ(TIFFGetField(tif, TIFFTAG_JPEGTABLES, &count, &bytes), 1);
    EXPECT_EQ(Bytes(bytes, bytes + count), generated);
    /* The block's own buffer, not a copy. */
    uint8_t *again = nullptr;
    TIFFGetField(tif, TIFFTAG_JPEGTABLES, &count, &again);
    EXPECT_EQ(again, bytes);
    /* A count of 0 is refused without a message, and changes nothing. */
    EXPECT_EQ(TIFFSetField(tif, TIFFTAG_JPEGTABLES, 0u, bytes), 0);
    EXPECT_EQ(TakeLibraryMessage(), "");
    TIFFGetField(tif, TIFFTAG_JPEGTABLES, &count, &again);
    EXPECT_EQ(count, written);
    TIFFClose(tif);
}

TEST_F(Jpeg, TablesModesDecideWhatTravelsInEachStrip)
{
    struct Case {
        int mode;
        bool tablesTag, dqtInStrip, dhtInStrip;
    } cases[] = {{3, true, false, false},
                 {1, true, false, true},
                 {2, true, true, false},
                 {0, false, true, true}};
    Bytes rgb = Picture(16, 32);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.mode);
        MemoryFile file;
        WriteRgb(file, 16, 32, 16, c.mode, rgb);
        TIFF *tif = file.Open("r");
        ASSERT_NE(tif, nullptr);
        uint32_t count = 0;
        uint8_t *tables = nullptr;
        TIFFGetField(tif, TIFFTAG_JPEGTABLES, &count, &tables);
        EXPECT_EQ(count > 0, c.tablesTag);
        if (count > 0) {
            Bytes t(tables, tables + count);
            EXPECT_EQ(HasMarker(t, 0xDB), (c.mode & 1) != 0);
            EXPECT_EQ(HasMarker(t, 0xC4), (c.mode & 2) != 0);
        }
        for (uint32_t s = 0; s < 2; s++) {
            Bytes stream = RawStrip(tif, s);
            EXPECT_EQ(HasMarker(stream, 0xDB), c.dqtInStrip);
            EXPECT_EQ(HasMarker(stream, 0xC4), c.dhtInStrip);
            /* No JFIF or Adobe marker: the components are coded as they
             * are. */
            EXPECT_FALSE(HasMarker(stream, 0xE0));
            EXPECT_FALSE(HasMarker(stream, 0xEE));
            tmsize_t got = 0;
            Bytes rows = ReadStrip(tif, s, &got);
            EXPECT_EQ(got, 16 * 16 * 3);
            Bytes want(rgb.begin() + s * 768, rgb.begin() + (s + 1) * 768);
            EXPECT_LE(MaxDiff(rows, want), 12);
        }
        TIFFClose(tif);
        EXPECT_EQ(TakeLibraryMessage(), "");
    }
}

TEST_F(Jpeg, QualityMayChangeBetweenStripsWhenTablesTravelWithThem)
{
    MemoryFile file;
    TIFF *tif = StartImage(file, 32, 32, 3, PHOTOMETRIC_RGB);
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 16);
    // With mode 0 each strip brings its own quantisation table. With shared tables the strips
    // would depend on one table made for a single quality.
    TIFFSetField(tif, TIFFTAG_JPEGTABLESMODE, 0);
    Bytes rgb = Picture(32, 32);
    TIFFSetField(tif, TIFFTAG_JPEGQUALITY, 95);
    for (uint32_t y = 0; y < 32; y++) {
        // Row 16 is the first of strip 1, so the new quality arrives after the last row of strip 0
        // and must not affect the rows already handed over.
        if (y == 16) {
            ASSERT_EQ(TIFFSetField(tif, TIFFTAG_JPEGQUALITY, 10), 1);
        }
        ASSERT_EQ(TIFFWriteScanline(tif, &rgb[96 * y], y, 0), 1);
    }
    TIFFClose(tif);
    tif = file.Open("r");
    ASSERT_NE(tif, nullptr);
    // Both strips hold similar detail, so the drop from quality 95 to 10 shows as a clearly
    // smaller second strip.
    EXPECT_GT(TIFFRawStripSize(tif, 0), TIFFRawStripSize(tif, 1) + 100);
    TIFFClose(tif);
}

/* ------------------------------------------------------------------------
 * Default sizes
 * ------------------------------------------------------------------------ */

TEST_F(Jpeg, DefaultStripSizeHoldsWholeMcuRows)
{
    MemoryFile file;
    TIFF *tif = StartImage(file, 40, 100, 3, PHOTOMETRIC_YCBCR);
    TIFFSetField(tif, TIFFTAG_YCBCRSUBSAMPLING, 2, 2);
    // With vertical subsampling 2 an MCU row is 8 * 2 = 16 pixel rows high, so 10 is rounded up to
    // 16, and 17 to 32.
    EXPECT_EQ(TIFFDefaultStripSize(tif, 10), 16u);
    EXPECT_EQ(TIFFDefaultStripSize(tif, 17), 32u);
    // A request for 100 or 150 rows covers the whole 100-row image and comes back as it is; a
    // single strip may end inside an MCU row.
    EXPECT_EQ(TIFFDefaultStripSize(tif, 100), 100u);
    EXPECT_EQ(TIFFDefaultStripSize(tif, 150), 150u);
    TIFFSetField(tif, TIFFTAG_YCBCRSUBSAMPLING, 4, 4);
    // Vertical subsampling 4 makes the MCU row 8 * 4 = 32 rows high.
    EXPECT_EQ(TIFFDefaultStripSize(tif, 10), 32u);
    /* Taken from the subsampling whatever the photometric interpretation. */
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    EXPECT_EQ(TIFFDefaultStripSize(tif, 10), 32u);
    TIFFClose(tif);
}

TEST_F(Jpeg, DefaultTileSizeHoldsWholeMcus)
{
    struct Case {
        // The tile's sides must be multiples of 8 * h and 8 * v. For a factor of 4 that is 32,
        // which takes 112 to 128; for a factor of 1 it is 8, and 112 = 14 * 8 stays.
        uint16_t h, v;
        uint32_t width, height;
    } cases[] = {{1, 1, 112, 112}, {4, 1, 128, 112}, {4, 4, 128, 128}, {1, 4, 112, 128}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.h) + "x" + std::to_string(c.v));
        MemoryFile file;
        TIFF *tif = StartImage(file, 400, 400, 3, PHOTOMETRIC_YCBCR);
        TIFFSetField(tif, TIFFTAG_YCBCRSUBSAMPLING, c.h, c.v);
        /* The library's own rule makes 100 into 112 first. */
        uint32_t width = 100, height = 100;
        // Both sizes go in as wishes and come back as results through the same variables, so they
        // are set afresh for each case.
        TIFFDefaultTileSize(tif, &width, &height);
        EXPECT_EQ(width, c.width);
        EXPECT_EQ(height, c.height);
        TIFFClose(tif);
    }
}

/* ------------------------------------------------------------------------
 * Decoding: raw clumps and RGB rows against the reference
 * ------------------------------------------------------------------------ */

TEST_F(Jpeg, SubsampledYCbCrDecodesAsClumpsOrRgbRows)
{
    const uint32_t W = 19, H = 14; /* one strip of 7 rows of 10 clumps */
    Bytes rgb = Picture(W, H);
    // The image has 14 rows and the strips may hold 16, so there is one short strip, whose last
    // MCU row is incomplete.
    Bytes reference = ReferenceFile("clumps", W, H, rgb, "ycbcr rows=16 sub=2x2 quality=90");
    Bytes refRgb = ReferenceStrip("clumps-rgb", reference, 0, "rgb");
    ASSERT_EQ(refRgb.size(), size_t(W) * H * 3);

    MemoryFile file;
    file.bytes = reference;
    TIFF *tif = file.Open("r");
    ASSERT_NE(tif, nullptr);
    // 10 clumps of 6 bytes are 60 bytes and cover two pixel rows, which leaves 30 for one
    // scanline.
    EXPECT_EQ(tif->tif_scanlinesize, 30); /* half a row of clumps */
    tmsize_t got = 0;
    Bytes raw = ReadStrip(tif, 0, &got);
    EXPECT_EQ(got, 7 * 10 * 6);

    ASSERT_EQ(TIFFSetField(tif, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB), 1);
    // The flag tells the library that the codec hands out full-resolution pixels, so sizes are
    // reckoned from pixels, 19 * 3 = 57 bytes a row, and no longer from clumps. Flag and cached
    // sizes have to change together, or callers allocate buffers of the wrong size.
    EXPECT_NE(tif->tif_flags & TIFF_UPSAMPLED, 0u);
    EXPECT_EQ(tif->tif_scanlinesize, tmsize_t(W) * 3);
    Bytes rows = ReadStrip(tif, 0, &got);
    EXPECT_EQ(got, tmsize_t(W) * H * 3);
    // Equality rather than a tolerance, since the same libjpeg-turbo does the upsampling and
    // colour conversion on both sides.
    EXPECT_EQ(rows, refRgb);

    /* Each clump is Y(0,0) Y(0,1) Y(1,0) Y(1,1) Cb Cr: its luma samples are
     * those of the pixels it covers, row by row (the RGB decoding keeps
     * luma as it is), its chroma their mean. The picture changes fast
     * enough across and down for any other order to show. */
    EXPECT_LE(ClumpDistance(raw, 10, rows, W, H), 4);
    Bytes swapped = raw;
    // Exchanges Y(0,1) and Y(1,0) in each clump, as a decoder that walked the square column by
    // column would.
    for (size_t c = 0; c < swapped.size(); c += 6) std::swap(swapped[c + 1], swapped[c + 2]);
    EXPECT_GT(ClumpDistance(swapped, 10, rows, W, H), 8) << "the check must see a swap";

    /* And back: raw mode gives clumps again. */
    ASSERT_EQ(TIFFSetField(tif, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RAW), 1);
    EXPECT_EQ(tif->tif_flags & TIFF_UPSAMPLED, 0u);
    EXPECT_EQ(tif->tif_scanlinesize, 30);
    // Decoding the same strip a second time also shows that the mode change left no state of the
    // RGB decoding behind.
    EXPECT_EQ(ReadStrip(tif, 0), raw);
    TIFFClose(tif);
    EXPECT_EQ(TakeLibraryMessage(), "");
}

TEST_F(Jpeg, ColourModeResizesTilesOnlyForContiguousYCbCr)
{
    Bytes rgb = Picture(64, 32);
    struct Case {
        const char *name, *options;
        // Bytes in a 32 x 32 tile in either mode. Contiguous YCbCr goes from 16 * 16 clumps of 6
        // bytes, 1536, to 3072 bytes of RGB. RGB data has no clumps to expand, and a separate
        // plane holds a single sample per pixel, so both keep their size.
        tmsize_t rawTile, rgbTile;
        bool upsampled;
    } cases[] = {
        {"tiles-ycbcr", "ycbcr tile=32x32", 16 * 16 * 6, 32 * 32 * 3, true},
        {"tiles-rgb", "rgb tile=32x32", 32 * 32 * 3, 32 * 32 * 3, false},
        {"tiles-separate", "rgb tile=32x32 planar=2", 32 * 32, 32 * 32, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        MemoryFile file;
        file.bytes = ReferenceFile(c.name, 64, 32, rgb, c.options);
        TIFF *tif = file.Open("r");
        ASSERT_NE(tif, nullptr);
        EXPECT_EQ(tif->tif_tilesize, c.rawTile);
        ASSERT_EQ(TIFFSetField(tif, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB), 1);
        EXPECT_EQ((tif->tif_flags & TIFF_UPSAMPLED) != 0, c.upsampled);
        EXPECT_EQ(tif->tif_tilesize, c.rgbTile);
        Bytes tile(static_cast<size_t>(c.rgbTile));
        // The buffer has exactly the size that the colour mode promises, so a decoder working with
        // another tile size would return a different count or write past the end.
        EXPECT_EQ(TIFFReadEncodedTile(tif, 1, tile.data(), -1), c.rgbTile);
        TIFFClose(tif);
        EXPECT_EQ(TakeLibraryMessage(), "");
    }
}

TEST_F(Jpeg, RowByRowEqualsWholeStripAndPartialStripsAreDropped)
{
    const uint32_t W = 24, H = 40;
    Bytes rgb = Picture(W, H);
    MemoryFile file;
    file.bytes = ReferenceFile("rows", W, H, rgb, "ycbcr rows=16");
    TIFF *tif = file.Open("r");
    ASSERT_NE(tif, nullptr);
    TIFFSetField(tif, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
    Bytes whole;
    // 40 rows in strips of 16 make strips of 16, 16 and 8 rows.
    for (uint32_t s = 0; s < 3; s++) {
        Bytes strip = ReadStrip(tif, s);
        whole.insert(whole.end(), strip.begin(), strip.end());
    }
    ASSERT_EQ(whole.size(), size_t(W) * H * 3);
    /* A few rows of the first strip, then a jump into the next: the rest of
     * the first stream is dropped without complaint. */
    Bytes row(W * 3);
    for (uint32_t y : {0u, 1u, 2u, 16u, 17u}) {
        ASSERT_EQ(TIFFReadScanline(tif, row.data(), y, 0), 1) << y;
        EXPECT_EQ(Bytes(whole.begin() + 3 * W * y, whole.begin() + 3 * W * (y + 1)), row) << y;
    }
    // Goes on from where the jump ended and crosses into the third strip at row 32, where a new
    // stream has to be started in the middle of sequential reading.
    for (uint32_t y = 18; y < H; y++) {
        ASSERT_EQ(TIFFReadScanline(tif, row.data(), y, 0), 1) << y;
        EXPECT_EQ(Bytes(whole.begin() + 3 * W * y, whole.begin() + 3 * W * (y + 1)), row) << y;
    }
    /* A buffer smaller than one row decodes nothing and succeeds. */
    uint8_t tiny[4];
    EXPECT_EQ(TIFFReadEncodedStrip(tif, 0, tiny, sizeof tiny), tmsize_t(sizeof tiny));
    TIFFClose(tif);
    EXPECT_EQ(TakeLibraryMessage(), "");
}

/* ------------------------------------------------------------------------
 * Encoding raw clumps
 * ------------------------------------------------------------------------ */

TEST_F(Jpeg, RawClumpsEncodeAndRoundTripThroughTheReference)
{
    /* 21 pixels across (11 clumps, blocks extended past the edge) or 3
     * (2 clumps, a luma row of 4 samples extended to 8), one strip of 10
     * rows of clumps or strips of 16 and a last one of 10: post-encode
     * pads the partial buffer. */
    struct Case {
        uint32_t width, height, rows;
    } cases[] = {{21, 20, 20}, {21, 52, 32}, {3, 20, 20}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        const uint32_t W = c.width, clumps = (c.width + 1) / 2;
        MemoryFile file;
        TIFF *tif = StartImage(file, W, c.height, 3, PHOTOMETRIC_YCBCR);
        TIFFSetField(tif, TIFFTAG_YCBCRSUBSAMPLING, 2, 2);
        TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, c.rows);
        TIFFSetField(tif, TIFFTAG_JPEGQUALITY, 95);
        uint32_t strips = (c.height + c.rows - 1) / c.rows;
        std::vector<Bytes> sources;
        for (uint32_t s = 0; s < strips; s++) {
            uint32_t rows = std::min(c.rows, c.height - s * c.rows);
            Bytes source = Clumps(clumps, (rows + 1) / 2);
            ASSERT_EQ(tmsize_t(source.size()), TIFFVStripSize(tif, rows));
            ASSERT_EQ(TIFFWriteEncodedStrip(tif, s, source.data(), tmsize_t(source.size())),
                      tmsize_t(source.size()))
                << TakeLibraryMessage();
            sources.push_back(source);
        }
        TIFFClose(tif);
        ASSERT_EQ(TakeLibraryMessage(), "");

        /* The system library decodes the strips to RGB rows (raw mode is
         * no reference: its raw decoding of clumps is not usable), exactly
         * as ours does, and close to what the clumps say; our raw decoding
         * gives the clumps back. */
        tif = file.Open("r");
        ASSERT_NE(tif, nullptr);
        for (uint32_t s = 0; s < strips; s++) {
            EXPECT_LE(MaxDiff(ReadStrip(tif, s), sources[s]), 4) << "strip " << s;
        }
        TIFFSetField(tif, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
        for (uint32_t s = 0; s < strips; s++) {
            uint32_t rows = std::min(c.rows, c.height - s * c.rows);
            Bytes reference = ReferenceStrip("raw-encode", file.bytes, s, "rgb");
            ASSERT_EQ(reference.size(), size_t(W) * rows * 3) << "strip " << s;
            EXPECT_EQ(ReadStrip(tif, s), reference) << "strip " << s;
            EXPECT_LE(ClumpDistance(sources[s], clumps, reference, W, rows), 6) << "strip " << s;
        }
        TIFFClose(tif);
        /* A YCbCr image written without ReferenceBlackWhite gets the
         * default for 8 bits. */
        std::string path = TempPath("raw-encode.tif");
        WriteFile(path, file.bytes);
        Bytes info = RunCommand("tiffinfo " + path);
        std::remove(path.c_str());
        std::string text(info.begin(), info.end());
        EXPECT_NE(text.find("0:     0   255\n     1:   128   255\n     2:   128   255"),
                  std::string::npos)
            << text;
    }
}

/* ------------------------------------------------------------------------
 * Refusals
 * ------------------------------------------------------------------------ */

TEST_F(Jpeg, SetupRefusesWhatJpegCannotCarry)
{
    struct Case {
        const char *name;
        uint16_t photometric, bits, h, v;
        uint32_t height, rows, tileWidth, tileHeight;
        const char *message;
    } cases[] = {
        {"palette", PHOTOMETRIC_PALETTE, 8, 1, 1, 16, 16, 0, 0,
         "JPEGSetupEncode: PhotometricInterpretation 3 not allowed for JPEG"},
        {"mask", PHOTOMETRIC_MASK, 8, 1, 1, 16, 16, 0, 0,
         "JPEGSetupEncode: PhotometricInterpretation 4 not allowed for JPEG"},
        {"16-bit", PHOTOMETRIC_RGB, 16, 1, 1, 16, 16, 0, 0,
         "JPEGSetupEncode: BitsPerSample 16 not allowed for JPEG"},
        {"strips of 20 rows, vertical subsampling 2", PHOTOMETRIC_YCBCR, 8, 2, 2, 40, 20, 0, 0,
         "JPEGSetupEncode: RowsPerStrip must be multiple of 16 for JPEG"},
        {"RGB strips of 12 rows", PHOTOMETRIC_RGB, 8, 1, 1, 40, 12, 0, 0,
         "JPEGSetupEncode: RowsPerStrip must be multiple of 8 for JPEG"},
        {"tiles 32 high, vertical subsampling 4", PHOTOMETRIC_YCBCR, 8, 1, 4, 64, 0, 32, 48,
         "JPEGSetupEncode: JPEG tile height must be multiple of 32"},
        {"tiles 48 wide, horizontal subsampling 4", PHOTOMETRIC_YCBCR, 8, 4, 1, 64, 0, 48, 32,
         "JPEGSetupEncode: JPEG tile width must be multiple of 32"},
        {"one strip of any height", PHOTOMETRIC_YCBCR, 8, 2, 2, 20, 20, 0, 0, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        MemoryFile file;
        uint16_t samples =
            c.photometric == PHOTOMETRIC_PALETTE || c.photometric == PHOTOMETRIC_MASK ? 1 : 3;
        if (c.photometric == PHOTOMETRIC_MASK) samples = 1;
        TIFF *tif = StartImage(file, 64, c.height, samples, c.photometric);
        TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, c.bits);
        if (c.photometric == PHOTOMETRIC_YCBCR)
            TIFFSetField(tif, TIFFTAG_YCBCRSUBSAMPLING, c.h, c.v);
        if (c.tileWidth > 0) {
            TIFFSetField(tif, TIFFTAG_TILEWIDTH, c.tileWidth);
            TIFFSetField(tif, TIFFTAG_TILELENGTH, c.tileHeight);
        } else {
            TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, c.rows);
        }
        TakeLibraryMessage();
        Bytes data(static_cast<size_t>(c.tileWidth > 0 ? TIFFTileSize(tif) : TIFFStripSize(tif)),
                   128);
        tmsize_t written = c.tileWidth > 0
                               ? TIFFWriteEncodedTile(tif, 0, data.data(), tmsize_t(data.size()))
                               : TIFFWriteEncodedStrip(tif, 0, data.data(), tmsize_t(data.size()));
        std::string message = TakeLibraryMessage();
        EXPECT_EQ(message, c.message);
        EXPECT_EQ(written < 0, *c.message != '\0');
        /* A refused set-up marks no JPEGTables for writing. */
        if (*c.message != '\0') {
            EXPECT_FALSE(TIFFFieldSet(tif, FIELD_CODEC));
        }
        TIFFClose(tif);
        TakeLibraryMessage();
    }
}

TEST_F(Jpeg, SegmentsWiderThanJpegAllowsAreRefused)
{
    MemoryFile file;
    // A JPEG frame header stores the width in 16 bits, so 65536 is the first width that it cannot
    // hold. The image is one grey row in one strip, which rules out the checks on photometric
    // interpretation and strip height as the cause.
    TIFF *tif = StartImage(file, 65536, 1, 1, PHOTOMETRIC_MINISBLACK);
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 1);
    Bytes row(65536, 100);
    EXPECT_LT(TIFFWriteEncodedStrip(tif, 0, row.data(), tmsize_t(row.size())), 0);
    EXPECT_EQ(TakeLibraryMessage(), "JPEGPreEncode: Strip/tile too large for JPEG");
    TIFFClose(tif);
    TakeLibraryMessage();
}

/* A file of our making whose strips are the given JPEG streams, under a
 * directory the caller describes. */
struct Directory {
    // The defaults describe exactly what SelfContainedStream makes: one 16 x 16 strip of
    // contiguous 8-bit RGB. A test changes one field at a time, and that field is then the whole
    // mismatch.
    uint32_t width = 16, height = 16, rows = 16;
    uint16_t samples = 3, bits = 8, photometric = PHOTOMETRIC_RGB, planar = PLANARCONFIG_CONTIG;
    // Written to the file just for YCbCr; for other interpretations the values are ignored.
    uint16_t h = 2, v = 2;
    // Left empty, no JPEGTables tag is written, and the streams must bring their own tables.
    Bytes tables;
};

Bytes FileWithStreams(const Directory &d, const std::vector<Bytes> &streams)
{
    MemoryFile file;
    TIFF *tif = file.Open("w");
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, d.width);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, d.height);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, d.bits);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, d.samples);
    // RGB accounts for three samples, so a fourth has to be declared as an extra one.
    if (d.samples == 4) {
        uint16_t extra = EXTRASAMPLE_UNASSALPHA;
        TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, 1, &extra);
    }
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, d.photometric);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, d.planar);
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, d.rows);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_JPEG);
    if (d.photometric == PHOTOMETRIC_YCBCR) TIFFSetField(tif, TIFFTAG_YCBCRSUBSAMPLING, d.h, d.v);
    if (!d.tables.empty()) {
        TIFFSetField(tif, TIFFTAG_JPEGTABLES, uint32_t(d.tables.size()), d.tables.data());
    }
    for (size_t s = 0; s < streams.size(); s++) {
        // Raw writing stores the bytes as they are and bypasses the encoder, which is how a stream
        // that contradicts the directory gets into a file at all.
        TIFFWriteRawStrip(tif, uint32_t(s), const_cast<uint8_t *>(streams[s].data()),
                          tmsize_t(streams[s].size()));
    }
    TIFFClose(tif);
    // Taken after TIFFClose, which writes the directory.
    return file.bytes;
}

/* A complete 16 x 16 RGB JPEG stream (its own tables) of our codec. */
Bytes SelfContainedStream()
{
    MemoryFile file;
    // Tables mode 0, so that the strip can be decoded in a file that has no JPEGTables.
    WriteRgb(file, 16, 16, 16, 0, Picture(16, 16));
    TIFF *tif = file.Open("r");
    Bytes stream = RawStrip(tif, 0);
    TIFFClose(tif);
    return stream;
}

/* Decodes strip `strip`; the message the library reported, "" when none. */
std::string DecodeMessage(const Bytes &bytes, uint32_t strip = 0, tmsize_t *got = nullptr)
{
    MemoryFile file;
    file.bytes = bytes;
    TIFF *tif = file.Open("r");
    EXPECT_NE(tif, nullptr);
    if (tif == nullptr) return TakeLibraryMessage();
    ReadStrip(tif, strip, got);
    TIFFClose(tif);
    // Read after closing, so a complaint raised by TIFFClose would be part of the result.
    return TakeLibraryMessage();
}

TEST_F(Jpeg, StreamsThatDoNotMatchTheDirectoryAreRefused)
{
    Bytes stream = SelfContainedStream();
    ASSERT_FALSE(stream.empty());
    struct Case {
        const char *name;
        Directory d;
        uint32_t strip;
        const char *message;
    } cases[] = {
        {"as written", Directory{}, 0, ""},
        {"wider directory",
         [] {
             Directory d;
             d.width = 24;
             return d;
         }(),
         0, "JPEGPreDecode: Improper JPEG strip/tile size"},
        {"last strip shorter than the stream",
         [] {
             Directory d;
             d.height = 24;
             return d;
         }(),
         1, "JPEGPreDecode: Improper JPEG strip/tile size"},
        {"four samples",
         [] {
             Directory d;
             d.samples = 4;
             return d;
         }(),
         0, "JPEGPreDecode: Improper JPEG component count"},
        {"separate planes",
         [] {
             Directory d;
             d.planar = PLANARCONFIG_SEPARATE;
             return d;
         }(),
         0, "JPEGPreDecode: Improper JPEG component count"},
        {"16 bits",
         [] {
             Directory d;
             d.bits = 16;
             return d;
         }(),
         0, "JPEGPreDecode: Improper JPEG data precision"},
        {"subsampled YCbCr",
         [] {
             Directory d;
             d.photometric = PHOTOMETRIC_YCBCR;
             return d;
         }(),
         0, "JPEGPreDecode: Improper JPEG sampling factors"},
        {"JPEGTables that hold an image",
         [&] {
             Directory d;
             d.tables = stream;
             return d;
         }(),
         0, "JPEGSetupDecode: Bogus JPEGTables field"},
        {"JPEGTables of garbage",
         [] {
             Directory d;
             d.tables = Bytes(50, 0x5A);
             return d;
         }(),
         0, "JPEGSetupDecode: Bogus JPEGTables field"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Bytes bytes = FileWithStreams(c.d, {stream, stream});
        TakeLibraryMessage();
        tmsize_t got = 0;
        EXPECT_EQ(DecodeMessage(bytes, c.strip, &got), c.message);
        EXPECT_EQ(got < 0, *c.message != '\0');
    }
}

TEST_F(Jpeg, ABrokenStripFailsWithTheLibrarysMessageAndTheNextStillReads)
{
    Bytes stream = SelfContainedStream();
    Bytes notJpeg = stream;
    notJpeg[0] = notJpeg[1] = 0;
    Bytes cutHeader(stream.begin(), stream.begin() + 30);
    Bytes empty;
    struct Case {
        const char *name;
        Bytes first;
        const char *message;
    } cases[] = {
        {"not a JPEG stream", notJpeg, "JPEGLib: Not a JPEG file: starts with 0x00 0x00"},
        {"cut inside the header", cutHeader, "JPEGLib: JPEG datastream contains no image"},
        {"a stray end of image", Bytes{0xFF, 0xD8, 0xFF, 0xD9},
         "JPEGLib: JPEG datastream contains no image"},
    };
    Directory d;
    d.height = 32;
    Bytes good = DecodeMessage(FileWithStreams(d, {stream, stream}), 1) == "" ? stream : Bytes{};
    ASSERT_FALSE(good.empty());
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        MemoryFile file;
        file.bytes = FileWithStreams(d, {c.first, stream});
        TakeLibraryMessage();
        TIFF *tif = file.Open("r");
        ASSERT_NE(tif, nullptr);
        tmsize_t got = 0;
        ReadStrip(tif, 0, &got);
        EXPECT_LT(got, 0);
        EXPECT_EQ(TakeLibraryMessage(), c.message);
        /* The library object was aborted, not destroyed: it goes on. */
        Bytes second = ReadStrip(tif, 1, &got);
        EXPECT_EQ(got, 16 * 16 * 3);
        EXPECT_LE(MaxDiff(second, Picture(16, 16)), 12);
        TIFFClose(tif);
        EXPECT_EQ(TakeLibraryMessage(), "");
    }
}

/* ------------------------------------------------------------------------
 * Life on a handle
 * ------------------------------------------------------------------------ */

TEST_F(Jpeg, CleanupPutsTheHandleBackAsItFoundIt)
{
    MemoryFile file;
    TIFF *tif = file.Open("w");
    ASSERT_NE(tif, nullptr);
    TIFFVGetMethod getter = tif->tif_tagmethods.vgetfield;
    TIFFVSetMethod setter = tif->tif_tagmethods.vsetfield;
    TIFFStripMethod stripSize = tif->tif_defstripsize;
    TIFFTileMethod tileSize = tif->tif_deftilesize;
    ASSERT_EQ(TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_JPEG), 1);
    EXPECT_NE(tif->tif_tagmethods.vgetfield, getter);
    EXPECT_NE(tif->tif_defstripsize, stripSize);
    EXPECT_NE(tif->tif_flags & TIFF_NOBITREV, 0u);
    ASSERT_EQ(TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_NONE), 1);
    EXPECT_EQ(tif->tif_data, nullptr);
    EXPECT_EQ(tif->tif_tagmethods.vgetfield, getter);
    EXPECT_EQ(tif->tif_tagmethods.vsetfield, setter);
    EXPECT_EQ(tif->tif_defstripsize, stripSize);
    EXPECT_EQ(tif->tif_deftilesize, tileSize);
    EXPECT_EQ(tif->tif_flags & TIFF_NOBITREV, 0u);
    /* Through another codec and back to none: the chain is the one found.
     * (Its field descriptions stay on the handle, and the predictor's
     * field bit is the one JPEGTables is marked by: such a handle is not
     * used for a JPEG image here.) */
    ASSERT_EQ(TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_DEFLATE), 1);
    ASSERT_EQ(TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_NONE), 1);
    EXPECT_EQ(tif->tif_tagmethods.vgetfield, getter);
    EXPECT_EQ(tif->tif_tagmethods.vsetfield, setter);
    TIFFClose(tif);

    /* JPEG, none, JPEG again, then an image is written. */
    tif = file.Open("w");
    ASSERT_NE(tif, nullptr);
    ASSERT_EQ(TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_JPEG), 1);
    ASSERT_EQ(TIFFSetField(tif, TIFFTAG_JPEGQUALITY, 20), 1);
    ASSERT_EQ(TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_NONE), 1);
    ASSERT_EQ(TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_JPEG), 1);
    EXPECT_EQ(GetInt(tif, TIFFTAG_JPEGQUALITY), 75);
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, 16);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, 16);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 3);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 16);
    Bytes rgb = Picture(16, 16);
    EXPECT_EQ(TIFFWriteEncodedStrip(tif, 0, rgb.data(), tmsize_t(rgb.size())),
              tmsize_t(rgb.size()));
    TIFFClose(tif);
    EXPECT_EQ(TakeLibraryMessage(), "");
    tif = file.Open("r");
    ASSERT_NE(tif, nullptr);
    EXPECT_LE(MaxDiff(ReadStrip(tif, 0), rgb), 12);
    TIFFClose(tif);
}

TEST_F(Jpeg, HandlesClosedUnreadReleaseEverything)
{
    /* Directories passed over, a handle closed before any strip: the
     * leak checker of the sanitized build watches these. */
    Bytes stream = SelfContainedStream();
    Directory d;
    // The same garbage that decoding refuses as a bogus JPEGTables field. It is checked when
    // decoding is set up, so opening, asking for the tag and closing go through without a message.
    d.tables = Bytes(50, 0x5A);
    MemoryFile file;
    file.bytes = FileWithStreams(d, {stream});
    TIFF *tif = file.Open("r");
    ASSERT_NE(tif, nullptr);
    uint32_t count = 0;
    void *tables = nullptr;
    EXPECT_EQ(TIFFGetField(tif, TIFFTAG_JPEGTABLES, &count, &tables), 1);
    // The getter returns the bytes as stored, with their full count, whether or not they make
    // sense as JPEG.
    EXPECT_EQ(count, 50u);
    TIFFClose(tif);
    EXPECT_EQ(TakeLibraryMessage(), "");
}

} // namespace
