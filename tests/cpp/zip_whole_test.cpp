/*
 * The Deflate codec's two engines: strips and tiles coded whole in one call
 * go through libdeflate, everything else through the zlib stream. Every case
 * runs twice, with libdeflate in zlib's table and without it, and must come
 * out the same, messages included; where the whole-chunk engine should take
 * the data, zlib's inflate and deflate must see none of it.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <zlib.h>

#include "libraries.h"
#include "memoryFile.h"

using namespace pixltest;

namespace {

using Bytes = std::vector<uint8_t>;

Bytes Pattern(size_t n, unsigned seed)
{
    Bytes b(n);
    uint32_t noise = 777 + seed;
    for (size_t i = 0; i < n; i++) {
        noise = noise * 1103515245u + 12345u;
        b[i] = static_cast<uint8_t>(i / 5 + seed) ^ ((noise >> 27) & 7);
    }
    return b;
}

Bytes Zlib(const Bytes &data, int level = 6)
{
    uLongf size = compressBound(data.size());
    Bytes out(size);
    EXPECT_EQ(compress2(out.data(), &size, data.data(), data.size(), level), Z_OK);
    out.resize(size);
    return out;
}

Bytes Concat(Bytes a, const Bytes &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

/* zlib calls that carry data: a whole chunk coded by libdeflate makes none. */
int inflateCalls = 0;
int deflateDataCalls = 0;

extern "C" int CountingInflate(z_streamp s, int flush)
{
    inflateCalls++;
    return flatepakTable.inflate(s, flush);
}

extern "C" int CountingDeflate(z_streamp s, int flush)
{
    if (s->avail_in > 0) deflateDataCalls++;
    return flatepakTable.deflate(s, flush);
}

/* What a case gives back: the library's result, the message, the bytes. */
struct Outcome {
    tmsize_t result = 0;
    std::string message;
    Bytes bytes;
    bool operator==(const Outcome &o) const
    {
        return result == o.result && message == o.message && bytes == o.bytes;
    }
};

std::ostream &operator<<(std::ostream &os, const Outcome &o)
{
    return os << "result " << o.result << ", message \"" << o.message << "\", " << o.bytes.size()
              << " bytes";
}

TIFF *StartGrey(MemoryFile &file, uint32_t width, uint32_t height, uint32_t rowsPerStrip,
                uint32_t tileSide = 0)
{
    TIFF *tif = file.Open("w");
    EXPECT_NE(tif, nullptr);
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, width);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, height);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE);
    if (tileSide != 0) {
        TIFFSetField(tif, TIFFTAG_TILEWIDTH, tileSide);
        TIFFSetField(tif, TIFFTAG_TILELENGTH, tileSide);
    } else {
        TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, rowsPerStrip);
    }
    return tif;
}

class DeflateEngines : public ::testing::Test {
protected:
    void SetUp() override
    {
        SetUpLibraries();
        TakeLibraryMessage();
        withLibdeflate = flatepakTable;
        withLibdeflate.inflate = CountingInflate;
        withLibdeflate.deflate = CountingDeflate;
        zlibOnly = withLibdeflate;
        zlibOnly.libdeflate_alloc_decompressor = nullptr;
        zlibOnly.libdeflate_zlib_decompress_ex = nullptr;
        zlibOnly.libdeflate_free_decompressor = nullptr;
        zlibOnly.libdeflate_alloc_compressor = nullptr;
        zlibOnly.libdeflate_zlib_compress = nullptr;
        zlibOnly.libdeflate_free_compressor = nullptr;
    }
    void TearDown() override
    {
        zlibTable = &flatepakTable;
        TakeLibraryMessage();
    }

    /* Runs a case with libdeflate and without; both must agree. Returns
     * whether zlib saw data in the run with libdeflate. */
    bool RunBoth(const std::function<Outcome()> &run, Outcome *outcome = nullptr)
    {
        zlibTable = &zlibOnly;
        Outcome plain = run();
        zlibTable = &withLibdeflate;
        inflateCalls = deflateDataCalls = 0;
        Outcome fast = run();
        bool zlibUsed = inflateCalls > 0 || deflateDataCalls > 0;
        zlibTable = &flatepakTable;
        EXPECT_EQ(fast, plain);
        if (outcome != nullptr) *outcome = fast;
        return zlibUsed;
    }

    FlatepakTable withLibdeflate;
    FlatepakTable zlibOnly;
};

/* ------------------------------------------------------------------------ */

/* Strips of a 40-pixel-wide image, 10 rows each but for a last one of 5,
 * decoded from raw streams made to measure. */
TEST_F(DeflateEngines, DecodingAgreesAndWholeStripsSkipZlib)
{
    const uint32_t width = 40, height = 25, rows = 10;
    const Bytes strip = Pattern(width * rows, 1);
    const Bytes last = Pattern(width * 5, 2);
    Bytes badCheck = Zlib(strip);
    badCheck.back() ^= 0x55;
    Bytes badHeader = Zlib(strip);
    badHeader[0] ^= 0x0f;
    Bytes cut = Zlib(strip);
    cut.resize(cut.size() / 2);
    struct Case {
        const char *name;
        uint32_t index;  /* the strip read */
        Bytes raw;       /* its compressed bytes */
        tmsize_t size;   /* the request */
        bool wholeChunk; /* libdeflate is expected to take it */
    } cases[] = {
        {"whole strip", 0, Zlib(strip), 400, true},
        {"whole last strip, shorter", 2, Zlib(last), 200, true},
        {"bytes behind the stream's end", 0, Concat(Zlib(strip), Bytes(9, 0xab)), 400, true},
        {"part of a strip", 0, Zlib(strip), 150, false},
        {"stream decoding to more than the strip", 0, Zlib(Concat(strip, Bytes(60, 7))), 400,
         false},
        {"stream ending early", 0, Zlib(Bytes(strip.begin(), strip.end() - 13)), 400, false},
        {"stream cut in the middle", 0, cut, 400, false},
        {"damaged checksum", 0, badCheck, 400, false},
        {"damaged header", 0, badHeader, 400, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        MemoryFile file;
        TIFF *tif = StartGrey(file, width, height, rows);
        for (uint32_t s = 0; s < 3; s++) {
            Bytes raw = s == c.index ? c.raw : Zlib(s == 2 ? last : strip);
            ASSERT_GT(TIFFWriteRawStrip(tif, s, raw.data(), static_cast<tmsize_t>(raw.size())), 0);
        }
        TIFFClose(tif);
        Outcome outcome;
        bool zlibUsed = RunBoth(
            [&] {
                Outcome o;
                TIFF *in = file.Open("r", "engines.tif");
                if (in == nullptr) return o;
                /* A buffer full of a marker: what a call leaves in it shows. */
                o.bytes.assign(static_cast<size_t>(c.size), 0xee);
                o.result = TIFFReadEncodedStrip(in, c.index, o.bytes.data(), c.size);
                o.message = TakeLibraryMessage();
                if (o.result < 0) o.bytes.clear(); /* undefined after a failure */
                TIFFClose(in);
                return o;
            },
            &outcome);
        EXPECT_EQ(zlibUsed, !c.wholeChunk);
        if (c.wholeChunk) {
            EXPECT_EQ(outcome.bytes, c.index == 2 ? last : strip);
            EXPECT_EQ(outcome.message, "");
        }
    }
}

/* Rows through TIFFReadScanline are parts of strips: always zlib. Tiles,
 * edge tiles included, are whole chunks. */
TEST_F(DeflateEngines, RowsGoThroughZlibTilesDoNot)
{
    const uint32_t width = 40, height = 25;
    const Bytes image = Pattern(width * height, 3);
    MemoryFile strips;
    TIFF *tif = StartGrey(strips, width, height, 10);
    for (uint32_t s = 0; s < 3; s++) {
        Bytes piece(image.begin() + s * 10 * width,
                    image.begin() + std::min<uint32_t>((s + 1) * 10, height) * width);
        ASSERT_GT(TIFFWriteEncodedStrip(tif, s, piece.data(), static_cast<tmsize_t>(piece.size())),
                  0);
    }
    TIFFClose(tif);
    bool zlibUsed = RunBoth([&] {
        Outcome o;
        TIFF *in = strips.Open("r");
        if (in == nullptr) return o;
        Bytes row(width);
        for (uint32_t r = 0; r < height; r++) {
            if (TIFFReadScanline(in, row.data(), r, 0) != 1) break;
            o.bytes.insert(o.bytes.end(), row.begin(), row.end());
        }
        o.message = TakeLibraryMessage();
        TIFFClose(in);
        return o;
    });
    EXPECT_TRUE(zlibUsed);

    MemoryFile tiles;
    tif = StartGrey(tiles, width, height, 0, 16);
    std::vector<Bytes> written;
    for (uint32_t t = 0; t < TIFFNumberOfTiles(tif); t++) {
        written.push_back(Pattern(256, 10 + t));
        ASSERT_EQ(TIFFWriteEncodedTile(tif, t, written.back().data(), 256), 256);
    }
    TIFFClose(tif);
    Outcome outcome;
    zlibUsed = RunBoth(
        [&] {
            Outcome o;
            TIFF *in = tiles.Open("r");
            if (in == nullptr) return o;
            for (uint32_t t = 0; t < TIFFNumberOfTiles(in); t++) {
                Bytes tile(256);
                o.result += TIFFReadEncodedTile(in, t, tile.data(), 256);
                o.bytes.insert(o.bytes.end(), tile.begin(), tile.end());
            }
            o.message = TakeLibraryMessage();
            TIFFClose(in);
            return o;
        },
        &outcome);
    EXPECT_FALSE(zlibUsed);
    Bytes all;
    for (const Bytes &t : written) all.insert(all.end(), t.begin(), t.end());
    EXPECT_EQ(outcome.bytes, all);
}

/* Writing: whole strips and tiles are libdeflate's, at the level of the
 * pseudo-tag, with or without the predictor; rows are zlib's. Both engines'
 * files decode to what was written, and failures read the same. */
TEST_F(DeflateEngines, EncodingWholeChunksSkipsZlibAndDecodesTheSame)
{
    const uint32_t width = 48, height = 32;
    const Bytes image = Pattern(width * height, 4);
    struct Case {
        const char *name;
        int level; /* the pseudo-tag, or -2 to leave it alone */
        uint16_t predictor;
        bool rows; /* written with TIFFWriteScanline */
        bool tiles;
        bool zlibSeesData; /* with libdeflate in the table */
    } cases[] = {
        {"default level", -2, PREDICTOR_NONE, false, false, false},
        {"level 1", 1, PREDICTOR_NONE, false, false, false},
        {"level 9", 9, PREDICTOR_NONE, false, false, false},
        {"level 0 stores", 0, PREDICTOR_NONE, false, false, false},
        {"predictor", -2, PREDICTOR_HORIZONTAL, false, false, false},
        {"tiles", 6, PREDICTOR_NONE, false, true, false},
        {"rows", -2, PREDICTOR_NONE, true, false, true},
        /* Set-up fails before any data: neither engine codes a byte. */
        {"level zlib refuses", 10, PREDICTOR_NONE, false, false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Outcome outcome;
        bool zlibUsed = RunBoth(
            [&] {
                Outcome o;
                MemoryFile file;
                TIFF *tif = StartGrey(file, width, height, 16, c.tiles ? 16 : 0);
                TIFFSetField(tif, TIFFTAG_PREDICTOR, c.predictor);
                if (c.level != -2) TIFFSetField(tif, TIFFTAG_ZIPQUALITY, c.level);
                if (c.rows) {
                    for (uint32_t r = 0; r < height; r++) {
                        Bytes row(image.begin() + r * width, image.begin() + (r + 1) * width);
                        o.result += TIFFWriteScanline(tif, row.data(), r, 0);
                    }
                } else if (c.tiles) {
                    for (uint32_t t = 0; t < TIFFNumberOfTiles(tif); t++) {
                        Bytes tile(image.begin() + t * 256, image.begin() + (t + 1) * 256);
                        o.result += TIFFWriteEncodedTile(tif, t, tile.data(), 256);
                    }
                } else {
                    for (uint32_t s = 0; s < 2; s++) {
                        Bytes strip(image.begin() + s * 16 * width,
                                    image.begin() + (s + 1) * 16 * width);
                        o.result += TIFFWriteEncodedStrip(tif, s, strip.data(),
                                                          static_cast<tmsize_t>(strip.size()));
                    }
                }
                o.message = TakeLibraryMessage();
                TIFFClose(tif);
                TakeLibraryMessage();
                /* What comes back, not the compressed bytes: those are each
                 * engine's own. */
                TIFF *in = file.Open("r");
                if (in == nullptr) return o;
                for (uint32_t i = 0; o.message.empty() && i < 6; i++) {
                    Bytes piece(static_cast<size_t>(c.tiles ? 256 : 16 * width));
                    tmsize_t got = c.tiles ? TIFFReadEncodedTile(in, i, piece.data(), 256)
                                           : TIFFReadEncodedStrip(in, i, piece.data(), -1);
                    if (got < 0) break;
                    piece.resize(static_cast<size_t>(got));
                    o.bytes.insert(o.bytes.end(), piece.begin(), piece.end());
                }
                TIFFClose(in);
                TakeLibraryMessage();
                return o;
            },
            &outcome);
        EXPECT_EQ(zlibUsed, c.zlibSeesData);
        if (c.level != 10) {
            EXPECT_EQ(outcome.message, "");
            EXPECT_EQ(outcome.bytes, image);
        } else {
            EXPECT_EQ(outcome.message, "ZIPSetupEncode: memory.tif: ");
        }
    }
}

/* Data sent into a strip after it was written whole meets the end of the
 * stream, whichever engine wrote the strip. */
TEST_F(DeflateEngines, RowsAfterAWholeStripAreRefusedAlike)
{
    const uint32_t width = 16, height = 8;
    const Bytes image = Pattern(width * height, 5);
    Outcome outcome;
    RunBoth(
        [&] {
            Outcome o;
            MemoryFile file;
            TIFF *tif = StartGrey(file, width, height, height);
            Bytes copy = image;
            o.result =
                TIFFWriteEncodedStrip(tif, 0, copy.data(), static_cast<tmsize_t>(copy.size()));
            Bytes row(image.begin(), image.begin() + width);
            o.result += 1000 * TIFFWriteScanline(tif, row.data(), 0, 0);
            o.message = TakeLibraryMessage();
            TIFFClose(tif);
            TakeLibraryMessage();
            return o;
        },
        &outcome);
    EXPECT_EQ(outcome.message, "ZIPEncode: memory.tif: Encoder error: stream error");
    EXPECT_EQ(outcome.result, static_cast<tmsize_t>(image.size())) << "the row write returns 0";
}

} // namespace
