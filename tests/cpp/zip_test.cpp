/*
 * The Deflate codec on handles of the bundled TIFF library, with the codecs
 * registered as the package registers them: its pseudo-tag, its coding
 * methods, its messages and its life on a handle.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <zlib.h>

#include "libraries.h"
#include "memoryFile.h"

using namespace pixltest;

namespace {

using Bytes = std::vector<uint8_t>;

/* Compressible but not trivial: runs, ramps and a little noise. */
Bytes Pattern(size_t n, unsigned seed = 0)
{
    Bytes b(n);
    uint32_t noise = 12345 + seed;
    for (size_t i = 0; i < n; i++) {
        noise = noise * 1103515245u + 12345u;
        uint8_t ramp = static_cast<uint8_t>(i / 3 + seed);
        b[i] = (i / 64) % 3 == 0 ? static_cast<uint8_t>(seed * 7) : ramp ^ ((noise >> 28) & 3);
    }
    return b;
}

Bytes Compress(const Bytes &data, int level)
{
    uLongf size = compressBound(data.size());
    Bytes out(size);
    EXPECT_EQ(compress2(out.data(), &size, data.data(), data.size(), level), Z_OK);
    out.resize(size);
    return out;
}

/* What the codec makes of a strip written whole at a zlib level (0 to 9):
 * libdeflate's stream at the same level. */
Bytes CompressWhole(const Bytes &data, int level)
{
    libdeflate_compressor *c = flatepakTable.libdeflate_alloc_compressor(level);
    EXPECT_NE(c, nullptr);
    Bytes out(data.size() + 64);
    size_t size =
        flatepakTable.libdeflate_zlib_compress(c, data.data(), data.size(), out.data(), out.size());
    flatepakTable.libdeflate_free_compressor(c);
    EXPECT_NE(size, 0u);
    out.resize(size);
    return out;
}

/* A grey 8-bit image of width x height in strips of rowsPerStrip rows. */
TIFF *StartImage(MemoryFile &file, uint32_t width, uint32_t height, uint32_t rowsPerStrip,
                 uint16_t scheme, const char *mode = "w")
{
    TIFF *tif = file.Open(mode);
    EXPECT_NE(tif, nullptr);
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, width);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, height);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, rowsPerStrip);
    EXPECT_EQ(TIFFSetField(tif, TIFFTAG_COMPRESSION, scheme), 1);
    return tif;
}

Bytes RawStrip(TIFF *tif, uint32_t strip)
{
    Bytes raw(static_cast<size_t>(TIFFRawStripSize(tif, strip)));
    EXPECT_EQ(TIFFReadRawStrip(tif, strip, raw.data(), static_cast<tmsize_t>(raw.size())),
              static_cast<tmsize_t>(raw.size()));
    return raw;
}

Bytes ReadStrip(TIFF *tif, uint32_t strip, tmsize_t size)
{
    Bytes out(static_cast<size_t>(size));
    tmsize_t got = TIFFReadEncodedStrip(tif, strip, out.data(), size);
    if (got < 0) return {};
    out.resize(static_cast<size_t>(got));
    return out;
}

/* A file whose single strip holds the given compressed bytes for a grey
 * image of width x height. */
void WriteRawImage(MemoryFile &file, uint32_t width, uint32_t height, const Bytes &raw,
                   uint16_t scheme = COMPRESSION_ADOBE_DEFLATE)
{
    TIFF *tif = StartImage(file, width, height, height, scheme);
    Bytes copy = raw;
    ASSERT_EQ(TIFFWriteRawStrip(tif, 0, copy.data(), static_cast<tmsize_t>(copy.size())),
              static_cast<tmsize_t>(copy.size()));
    TIFFClose(tif);
}

/* zlib's table with counted set-up and end calls, so a test sees which
 * streams the codec really makes and ends. */
struct ZlibCalls {
    int inflateInits = 0, inflateEnds = 0, inflates = 0, deflateInits = 0, deflateEnds = 0;
};
ZlibCalls zlibCalls;

extern "C" int CountInflateInit(z_streamp s, const char *v, int n)
{
    zlibCalls.inflateInits++;
    return flatepakTable.inflateInit_(s, v, n);
}
extern "C" int CountInflateEnd(z_streamp s)
{
    zlibCalls.inflateEnds++;
    return flatepakTable.inflateEnd(s);
}
extern "C" int CountInflate(z_streamp s, int flush)
{
    zlibCalls.inflates++;
    return flatepakTable.inflate(s, flush);
}
extern "C" int CountDeflateInit(z_streamp s, int level, const char *v, int n)
{
    zlibCalls.deflateInits++;
    return flatepakTable.deflateInit_(s, level, v, n);
}
extern "C" int CountDeflateEnd(z_streamp s)
{
    zlibCalls.deflateEnds++;
    return flatepakTable.deflateEnd(s);
}

class Deflate : public ::testing::Test {
protected:
    void SetUp() override
    {
        SetUpLibraries();
        TakeLibraryMessage();
        counting = flatepakTable;
        counting.inflateInit_ = CountInflateInit;
        counting.inflateEnd = CountInflateEnd;
        counting.inflate = CountInflate;
        counting.deflateInit_ = CountDeflateInit;
        counting.deflateEnd = CountDeflateEnd;
        zlibTable = &counting;
        zlibCalls = ZlibCalls();
    }
    void TearDown() override
    {
        zlibTable = &flatepakTable;
        tiffTable = &rastpakTable;
        TakeLibraryMessage();
    }
    FlatepakTable counting;
};

/* ------------------------------------------------------------------------ */

TEST_F(Deflate, LevelPseudoTagDefaultsSetsAndGetsOneInt)
{
    MemoryFile file;
    TIFF *tif = StartImage(file, 8, 4, 4, COMPRESSION_DEFLATE);
    const TIFFField *field = TIFFFieldWithTag(tif, TIFFTAG_ZIPQUALITY);
    ASSERT_NE(field, nullptr);
    EXPECT_EQ(field->set_field_type, TIFF_SETGET_INT);
    EXPECT_EQ(field->get_field_type, TIFF_SETGET_INT);

    /* Guard words around the int catch a getter that stores more than one. */
    int got[3] = {0x5a5a5a5a, 0, 0x5a5a5a5a};
    ASSERT_EQ(TIFFGetField(tif, TIFFTAG_ZIPQUALITY, &got[1]), 1);
    EXPECT_EQ(got[1], -1);

    uint32_t fieldsBefore[FIELD_SETLONGS];
    std::memcpy(fieldsBefore, tif->tif_dir.td_fieldsset, sizeof fieldsBefore);
    ASSERT_EQ(TIFFSetField(tif, TIFFTAG_ZIPQUALITY, 9), 1);
    EXPECT_EQ(std::memcmp(fieldsBefore, tif->tif_dir.td_fieldsset, sizeof fieldsBefore), 0)
        << "a pseudo-tag marks no field of the directory";
    ASSERT_EQ(TIFFGetField(tif, TIFFTAG_ZIPQUALITY, &got[1]), 1);
    EXPECT_EQ(got[1], 9);
    EXPECT_EQ(got[0], 0x5a5a5a5a);
    EXPECT_EQ(got[2], 0x5a5a5a5a);

    /* The value really reaches the compressor: the strip, written whole, is
     * what libdeflate makes at 9. */
    Bytes data = Pattern(32);
    ASSERT_EQ(TIFFWriteEncodedStrip(tif, 0, data.data(), 32), 32);
    TIFFClose(tif);
    tif = file.Open("r");
    ASSERT_NE(tif, nullptr);
    EXPECT_EQ(RawStrip(tif, 0), CompressWhole(data, 9));
    ASSERT_EQ(TIFFGetField(tif, TIFFTAG_ZIPQUALITY, &got[1]), 1);
    EXPECT_EQ(got[1], -1) << "the level is never stored in the file";
    /* On a reading handle the level is only stored. */
    EXPECT_EQ(TIFFSetField(tif, TIFFTAG_ZIPQUALITY, 3), 1);
    ASSERT_EQ(TIFFGetField(tif, TIFFTAG_ZIPQUALITY, &got[1]), 1);
    EXPECT_EQ(got[1], 3);
    EXPECT_EQ(ReadStrip(tif, 0, 32), data);
    TIFFClose(tif);
    EXPECT_EQ(TakeLibraryMessage(), "");
}

TEST_F(Deflate, OtherTagsPassThroughWithTheLibrarysResult)
{
    MemoryFile file;
    TIFF *tif = StartImage(file, 8, 4, 4, COMPRESSION_DEFLATE);
    EXPECT_EQ(TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, 5), 1);
    uint32_t width = 0;
    EXPECT_EQ(TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width), 1);
    EXPECT_EQ(width, 5u);
    /* A refusal by the library comes back as it is. */
    EXPECT_EQ(TIFFSetField(tif, TIFFTAG_FILLORDER, 7), 0);
    EXPECT_NE(TakeLibraryMessage().find("FillOrder"), std::string::npos);
    uint16_t predictor = 0;
    EXPECT_EQ(TIFFSetField(tif, TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL), 1);
    EXPECT_EQ(TIFFGetField(tif, TIFFTAG_PREDICTOR, &predictor), 1);
    EXPECT_EQ(predictor, PREDICTOR_HORIZONTAL);
    TIFFClose(tif);
}

/* Both scheme numbers go through the same codec and give plain zlib streams,
 * in strips and in tiles, with and without the predictor. */
TEST_F(Deflate, BothSchemesRoundTripThroughTheCodec)
{
    struct Case {
        uint16_t scheme;
        uint16_t predictor;
        bool tiled;
    } cases[] = {
        {COMPRESSION_DEFLATE, PREDICTOR_NONE, false},
        {COMPRESSION_ADOBE_DEFLATE, PREDICTOR_NONE, false},
        {COMPRESSION_DEFLATE, PREDICTOR_HORIZONTAL, false},
        {COMPRESSION_ADOBE_DEFLATE, PREDICTOR_HORIZONTAL, true},
        {COMPRESSION_DEFLATE, PREDICTOR_NONE, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "scheme " << c.scheme << " predictor " << c.predictor
                                        << (c.tiled ? " tiles" : " strips"));
        zlibCalls = ZlibCalls();
        MemoryFile file;
        const uint32_t width = 48, height = 40;
        TIFF *tif = StartImage(file, width, height, 16, c.scheme);
        TIFFSetField(tif, TIFFTAG_PREDICTOR, c.predictor);
        Bytes image = Pattern(width * height, c.scheme + c.predictor);
        std::vector<Bytes> pieces;
        if (c.tiled) {
            TIFFSetField(tif, TIFFTAG_TILEWIDTH, 16);
            TIFFSetField(tif, TIFFTAG_TILELENGTH, 16);
            for (uint32_t t = 0; t < TIFFNumberOfTiles(tif); t++) {
                Bytes tile = Pattern(256, t);
                ASSERT_EQ(TIFFWriteEncodedTile(tif, t, tile.data(), 256), 256);
                pieces.push_back(tile);
            }
        } else {
            for (uint32_t s = 0; s < 3; s++) {
                size_t rows = s < 2 ? 16 : 8;
                Bytes strip(image.begin() + s * 16 * width,
                            image.begin() + (s * 16 + rows) * width);
                ASSERT_EQ(TIFFWriteEncodedStrip(tif, s, strip.data(), strip.size()),
                          static_cast<tmsize_t>(strip.size()));
                pieces.push_back(strip);
            }
        }
        TIFFClose(tif);
        EXPECT_EQ(zlibCalls.deflateInits, 1);
        EXPECT_EQ(zlibCalls.deflateEnds, 1);

        tif = file.Open("r");
        ASSERT_NE(tif, nullptr);
        uint16_t scheme = 0;
        TIFFGetField(tif, TIFFTAG_COMPRESSION, &scheme);
        EXPECT_EQ(scheme, c.scheme);
        for (uint32_t i = 0; i < pieces.size(); i++) {
            Bytes out(pieces[i].size());
            tmsize_t got = c.tiled ? TIFFReadEncodedTile(tif, i, out.data(), out.size())
                                   : TIFFReadEncodedStrip(tif, i, out.data(), out.size());
            EXPECT_EQ(got, static_cast<tmsize_t>(out.size()));
            EXPECT_EQ(out, pieces[i]) << "piece " << i;
            if (c.predictor == PREDICTOR_NONE && !c.tiled) {
                Bytes raw = RawStrip(tif, i);
                Bytes plain(out.size());
                uLongf size = plain.size();
                EXPECT_EQ(uncompress(plain.data(), &size, raw.data(), raw.size()), Z_OK);
                EXPECT_EQ(plain, pieces[i]);
            }
        }
        TIFFClose(tif);
        EXPECT_EQ(zlibCalls.inflateInits, 1);
        EXPECT_EQ(zlibCalls.inflateEnds, 1);
        EXPECT_EQ(TakeLibraryMessage(), "");
    }
}

TEST_F(Deflate, LevelChangesOnALiveCompressor)
{
    MemoryFile file;
    const uint32_t width = 64;
    TIFF *tif = StartImage(file, width, 64, 16, COMPRESSION_DEFLATE);
    TIFFSetField(tif, TIFFTAG_ZIPQUALITY, 9);
    Bytes strip = Pattern(16 * width, 3);
    ASSERT_EQ(TIFFWriteEncodedStrip(tif, 0, strip.data(), strip.size()), 16 * width);
    /* Between strips: the next strip is made at the new level. */
    ASSERT_EQ(TIFFSetField(tif, TIFFTAG_ZIPQUALITY, 1), 1);
    ASSERT_EQ(TIFFWriteEncodedStrip(tif, 1, strip.data(), strip.size()), 16 * width);
    ASSERT_EQ(TIFFSetField(tif, TIFFTAG_ZIPQUALITY, 0), 1);
    ASSERT_EQ(TIFFWriteEncodedStrip(tif, 2, strip.data(), strip.size()), 16 * width);
    TIFFClose(tif);
    EXPECT_EQ(TakeLibraryMessage(), "");

    tif = file.Open("r");
    ASSERT_NE(tif, nullptr);
    EXPECT_EQ(RawStrip(tif, 0), CompressWhole(strip, 9));
    EXPECT_EQ(RawStrip(tif, 1), CompressWhole(strip, 1));
    EXPECT_EQ(RawStrip(tif, 2), CompressWhole(strip, 0));
    EXPECT_NE(CompressWhole(strip, 9), CompressWhole(strip, 1));
    TIFFClose(tif);

    /* Inside a strip, row by row, with a raw-data buffer far smaller than
     * the strip so that it is full when the level changes. */
    const uint32_t rows = 64;
    Bytes image = Pattern(rows * width, 5);
    tif = StartImage(file, width, rows, rows, COMPRESSION_DEFLATE);
    ASSERT_TRUE(TIFFWriteBufferSetup(tif, nullptr, 64));
    for (uint32_t row = 0; row < rows; row++) {
        if (row % 8 == 4) {
            ASSERT_EQ(TIFFSetField(tif, TIFFTAG_ZIPQUALITY, static_cast<int>(row % 10)), 1)
                << TakeLibraryMessage();
        }
        Bytes copy(image.begin() + row * width, image.begin() + (row + 1) * width);
        ASSERT_EQ(TIFFWriteScanline(tif, copy.data(), row, 0), 1) << TakeLibraryMessage();
    }
    TIFFClose(tif);
    EXPECT_EQ(TakeLibraryMessage(), "");
    tif = file.Open("r");
    ASSERT_NE(tif, nullptr);
    EXPECT_EQ(ReadStrip(tif, 0, rows * width), image);
    TIFFClose(tif);
}

TEST_F(Deflate, LevelOutsideZlibsRangeFails)
{
    MemoryFile file;
    TIFF *tif = StartImage(file, 8, 4, 4, COMPRESSION_DEFLATE);
    ASSERT_EQ(TIFFSetField(tif, TIFFTAG_ZIPQUALITY, 10), 1) << "before set-up it is only stored";
    Bytes data = Pattern(32);
    EXPECT_EQ(TIFFWriteEncodedStrip(tif, 0, data.data(), 32), -1);
    EXPECT_EQ(TakeLibraryMessage(), "ZIPSetupEncode: memory.tif: ");
    TIFFClose(tif);
    TakeLibraryMessage();

    tif = StartImage(file, 8, 8, 4, COMPRESSION_DEFLATE);
    ASSERT_EQ(TIFFWriteEncodedStrip(tif, 0, data.data(), 32), 32);
    EXPECT_EQ(TIFFSetField(tif, TIFFTAG_ZIPQUALITY, 10), 0);
    EXPECT_EQ(TakeLibraryMessage(), "ZIPVSetField: memory.tif: zlib error: ");
    int level = 0;
    TIFFGetField(tif, TIFFTAG_ZIPQUALITY, &level);
    EXPECT_EQ(level, 10) << "the refused value stays stored";
    TIFFClose(tif);
}

TEST_F(Deflate, StreamEndingEarlyNamesTheMissingBytes)
{
    const uint32_t width = 20, height = 5;
    Bytes data = Pattern(width * height);
    struct Case {
        size_t cut;
        std::string message;
    } cases[] = {
        {0, ""},
        {10, "ZIPDecode: short.tif: Not enough data at scanline 0 (short 10 bytes)"},
        {37, "ZIPDecode: short.tif: Not enough data at scanline 0 (short 37 bytes)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.cut);
        Bytes shortened(data.begin(), data.end() - c.cut);
        MemoryFile file;
        WriteRawImage(file, width, height, Compress(shortened, 6));
        TIFF *tif = file.Open("r", "short.tif");
        ASSERT_NE(tif, nullptr);
        Bytes out(data.size());
        tmsize_t got = TIFFReadEncodedStrip(tif, 0, out.data(), out.size());
        EXPECT_EQ(got, c.cut == 0 ? static_cast<tmsize_t>(data.size()) : -1);
        EXPECT_EQ(TakeLibraryMessage(), c.message);
        TIFFClose(tif);
    }

    /* The row shown is the first of the strip that fails. */
    MemoryFile file;
    TIFF *tif = StartImage(file, width, 3 * height, height, COMPRESSION_DEFLATE);
    for (uint32_t s = 0; s < 3; s++) {
        Bytes raw = Compress(s == 2 ? Bytes(data.begin(), data.end() - 4) : data, 6);
        ASSERT_GT(TIFFWriteRawStrip(tif, s, raw.data(), raw.size()), 0);
    }
    TIFFClose(tif);
    tif = file.Open("r", "short.tif");
    ASSERT_NE(tif, nullptr);
    Bytes out(data.size());
    EXPECT_EQ(TIFFReadEncodedStrip(tif, 1, out.data(), out.size()),
              static_cast<tmsize_t>(out.size()));
    EXPECT_EQ(TIFFReadEncodedStrip(tif, 2, out.data(), out.size()), -1);
    EXPECT_EQ(TakeLibraryMessage(),
              "ZIPDecode: short.tif: Not enough data at scanline 10 (short 4 bytes)");
    TIFFClose(tif);
}

TEST_F(Deflate, CorruptStreamReportsZlibsMessage)
{
    const uint32_t width = 16, height = 4;
    Bytes raw = Compress(Pattern(width * height), 6);
    raw[0] ^= 0x0f; /* header check fails */
    MemoryFile file;
    WriteRawImage(file, width, height, raw);
    TIFF *tif = file.Open("r", "bad.tif");
    ASSERT_NE(tif, nullptr);
    Bytes out(width * height);
    EXPECT_EQ(TIFFReadEncodedStrip(tif, 0, out.data(), out.size()), -1);
    EXPECT_EQ(TakeLibraryMessage(),
              "ZIPDecode: bad.tif: Decoding error at scanline 0, incorrect header check");
    TIFFClose(tif);

    /* A stream that simply stops: zlib can make no progress and gives no
     * reason, so what is missing is reported. */
    raw = Compress(Pattern(width * height), 6);
    raw.resize(raw.size() / 2);
    WriteRawImage(file, width, height, raw);
    tif = file.Open("r", "cut.tif");
    ASSERT_NE(tif, nullptr);
    EXPECT_EQ(TIFFReadEncodedStrip(tif, 0, out.data(), out.size()), -1);
    EXPECT_EQ(TakeLibraryMessage(),
              "ZIPDecode: cut.tif: Not enough data at scanline 0 (short 62 bytes)");
    TIFFClose(tif);
}

/* The library decodes a strip row by row through TIFFReadScanline: each call
 * goes on where the previous one stopped. */
TEST_F(Deflate, RowSizedCallsEqualOneWholeCall)
{
    for (uint16_t predictor : {PREDICTOR_NONE, PREDICTOR_HORIZONTAL}) {
        SCOPED_TRACE(predictor);
        const uint32_t width = 37, height = 30, rowsPerStrip = 12;
        MemoryFile file;
        TIFF *tif = StartImage(file, width, height, rowsPerStrip, COMPRESSION_ADOBE_DEFLATE);
        TIFFSetField(tif, TIFFTAG_PREDICTOR, predictor);
        Bytes image = Pattern(width * height, 9);
        for (uint32_t row = 0; row < height; row++) {
            /* The predictor differences the row in place. */
            Bytes copy(image.begin() + row * width, image.begin() + (row + 1) * width);
            ASSERT_EQ(TIFFWriteScanline(tif, copy.data(), row, 0), 1);
        }
        TIFFClose(tif);

        tif = file.Open("r");
        ASSERT_NE(tif, nullptr);
        Bytes whole;
        for (uint32_t s = 0; s < TIFFNumberOfStrips(tif); s++) {
            Bytes strip = ReadStrip(tif, s, TIFFStripSize(tif));
            whole.insert(whole.end(), strip.begin(), strip.end());
        }
        TIFFClose(tif);
        EXPECT_EQ(whole, image);

        tif = file.Open("r");
        ASSERT_NE(tif, nullptr);
        Bytes rows;
        Bytes row(width);
        for (uint32_t r = 0; r < height; r++) {
            ASSERT_EQ(TIFFReadScanline(tif, row.data(), r, 0), 1);
            rows.insert(rows.end(), row.begin(), row.end());
        }
        TIFFClose(tif);
        EXPECT_EQ(rows, whole);
        EXPECT_EQ(TakeLibraryMessage(), "");
    }
}

/* A full flush is a point where inflating can start afresh: after corrupt
 * data before it, decoding goes on from there, with the error reported. */
TEST_F(Deflate, DecodingResynchronisesAfterAFullFlush)
{
    Bytes before = Pattern(300, 1);
    Bytes after = Pattern(64, 2);
    Bytes raw(1024);
    z_stream z;
    std::memset(&z, 0, sizeof z);
    ASSERT_EQ(deflateInit(&z, 6), Z_OK);
    z.next_out = raw.data();
    z.avail_out = raw.size();
    z.next_in = before.data();
    z.avail_in = before.size();
    ASSERT_EQ(deflate(&z, Z_FULL_FLUSH), Z_OK);
    size_t flushEnd = raw.size() - z.avail_out;
    z.next_in = after.data();
    z.avail_in = after.size();
    ASSERT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    raw.resize(raw.size() - z.avail_out);
    deflateEnd(&z);
    ASSERT_EQ(Bytes(raw.begin() + flushEnd - 4, raw.begin() + flushEnd),
              (Bytes{0x00, 0x00, 0xff, 0xff}));

    /* The first block's header becomes a reserved block type: no byte of
     * the first part comes out, the second part fills the strip. */
    Bytes corrupt = raw;
    corrupt[2] |= 0x06;
    MemoryFile file;
    WriteRawImage(file, 8, 8, corrupt);
    TIFF *tif = file.Open("r", "sync.tif");
    ASSERT_NE(tif, nullptr);
    EXPECT_EQ(ReadStrip(tif, 0, 64), after);
    EXPECT_EQ(TakeLibraryMessage(),
              "ZIPDecode: sync.tif: Decoding error at scanline 0, invalid block type");
    TIFFClose(tif);

    /* Without a point to resume at, the call fails. */
    corrupt = Compress(after, 6);
    corrupt[2] |= 0x06;
    WriteRawImage(file, 8, 8, corrupt);
    tif = file.Open("r", "sync.tif");
    ASSERT_NE(tif, nullptr);
    EXPECT_EQ(ReadStrip(tif, 0, 64), Bytes());
    EXPECT_EQ(TakeLibraryMessage(),
              "ZIPDecode: sync.tif: Decoding error at scanline 0, invalid block type");
    TIFFClose(tif);
}

/* Directories passed over unread never set up a stream; their blocks go
 * without ending one. */
TEST_F(Deflate, CleanupOfAHandleWhoseStreamWasNeverSetUp)
{
    MemoryFile file;
    TIFF *tif = file.Open("w");
    ASSERT_NE(tif, nullptr);
    for (int page = 0; page < 3; page++) {
        TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, 8);
        TIFFSetField(tif, TIFFTAG_IMAGELENGTH, 8);
        TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
        TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
        TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
        TIFFSetField(tif, TIFFTAG_COMPRESSION,
                     page == 1 ? COMPRESSION_ADOBE_DEFLATE : COMPRESSION_DEFLATE);
        Bytes data(64, static_cast<uint8_t>(40 * page));
        ASSERT_EQ(TIFFWriteEncodedStrip(tif, 0, data.data(), 64), 64);
        ASSERT_TRUE(TIFFWriteDirectory(tif));
    }
    TIFFClose(tif);
    EXPECT_EQ(zlibCalls.deflateInits, 3);
    EXPECT_EQ(zlibCalls.deflateEnds, 3);

    zlibCalls = ZlibCalls();
    tif = file.Open("r");
    ASSERT_NE(tif, nullptr);
    ASSERT_TRUE(TIFFReadDirectory(tif));
    ASSERT_TRUE(TIFFReadDirectory(tif));
    EXPECT_EQ(ReadStrip(tif, 0, 64), Bytes(64, 80));
    TIFFClose(tif);
    EXPECT_EQ(zlibCalls.inflateInits, 1);
    EXPECT_EQ(zlibCalls.inflateEnds, 1);

    zlibCalls = ZlibCalls();
    tif = file.Open("r");
    ASSERT_NE(tif, nullptr);
    TIFFClose(tif);
    EXPECT_EQ(zlibCalls.inflateInits, 0);
    EXPECT_EQ(zlibCalls.inflateEnds, 0);
    EXPECT_EQ(TakeLibraryMessage(), "");
}

/* Any user of the library may change Compression on an open handle: the
 * next codec must not end up chained behind a released block. */
TEST_F(Deflate, CompressionChangeLeavesNoDanglingChain)
{
    TIFFVSetMethod originalSet;
    TIFFVGetMethod originalGet;
    {
        MemoryFile plain;
        TIFF *tif = StartImage(plain, 4, 4, 4, COMPRESSION_NONE);
        originalSet = tif->tif_tagmethods.vsetfield;
        originalGet = tif->tif_tagmethods.vgetfield;
        TIFFClose(tif);
    }

    MemoryFile file;
    TIFF *tif = StartImage(file, 32, 16, 16, COMPRESSION_DEFLATE);
    ASSERT_EQ(TIFFSetField(tif, TIFFTAG_ZIPQUALITY, 9), 1);
    ASSERT_EQ(TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE), 1);
    int level = 0;
    ASSERT_EQ(TIFFGetField(tif, TIFFTAG_ZIPQUALITY, &level), 1);
    EXPECT_EQ(level, -1) << "a fresh block for the new scheme";
    ASSERT_EQ(TIFFSetField(tif, TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL), 1);
    ASSERT_EQ(TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_NONE), 1);
    EXPECT_EQ(tif->tif_tagmethods.vsetfield, originalSet);
    EXPECT_EQ(tif->tif_tagmethods.vgetfield, originalGet);
    EXPECT_EQ(tif->tif_data, nullptr);

    /* Printing the directory must not go through the predictor's printer. */
    FILE *sink = std::fopen("/dev/null", "w");
    ASSERT_NE(sink, nullptr);
    TIFFPrintDirectory(tif, sink, 0);
    std::fclose(sink);

    /* A codec of the library itself takes over cleanly, predictor and all. */
    ASSERT_EQ(TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_LZW), 1);
    ASSERT_EQ(TIFFSetField(tif, TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL), 1);
    EXPECT_EQ(TIFFSetField(tif, TIFFTAG_ZIPQUALITY, 5), 0) << "not LZW's tag";
    TakeLibraryMessage();
    Bytes image = Pattern(32 * 16, 4);
    ASSERT_EQ(TIFFWriteEncodedStrip(tif, 0, image.data(), image.size()), 512);
    TIFFClose(tif);
    EXPECT_EQ(zlibCalls.deflateInits, 0);

    tif = file.Open("r");
    ASSERT_NE(tif, nullptr);
    uint16_t scheme = 0, predictor = 0;
    TIFFGetField(tif, TIFFTAG_COMPRESSION, &scheme);
    TIFFGetField(tif, TIFFTAG_PREDICTOR, &predictor);
    EXPECT_EQ(scheme, COMPRESSION_LZW);
    EXPECT_EQ(predictor, PREDICTOR_HORIZONTAL);
    EXPECT_EQ(ReadStrip(tif, 0, 512), image);
    TIFFClose(tif);
    EXPECT_EQ(TakeLibraryMessage(), "");
}

/* A handle open for reading and writing decodes, then encodes: the stream
 * changes direction (the library sets up only once per handle), and each
 * direction is ended as it was made. */
TEST_F(Deflate, ReadWriteHandleSwitchesTheStreamsDirection)
{
    MemoryFile file;
    TIFF *tif = StartImage(file, 16, 8, 4, COMPRESSION_DEFLATE);
    Bytes first = Pattern(64, 1), second = Pattern(64, 2), replaced = Pattern(64, 3);
    ASSERT_EQ(TIFFWriteEncodedStrip(tif, 0, first.data(), 64), 64);
    ASSERT_EQ(TIFFWriteEncodedStrip(tif, 1, second.data(), 64), 64);
    TIFFClose(tif);

    zlibCalls = ZlibCalls();
    tif = file.Open("r+");
    ASSERT_NE(tif, nullptr);
    EXPECT_EQ(ReadStrip(tif, 0, 64), first);
    Bytes copy = replaced;
    EXPECT_EQ(TIFFWriteEncodedStrip(tif, 1, copy.data(), 64), 64) << TakeLibraryMessage();
    TIFFClose(tif);
    EXPECT_EQ(zlibCalls.inflateInits, 1);
    EXPECT_EQ(zlibCalls.inflateEnds, 1);
    EXPECT_EQ(zlibCalls.deflateInits, 1);
    EXPECT_EQ(zlibCalls.deflateEnds, 1);

    tif = file.Open("r");
    ASSERT_NE(tif, nullptr);
    EXPECT_EQ(ReadStrip(tif, 0, 64), first);
    EXPECT_EQ(ReadStrip(tif, 1, 64), replaced);
    TIFFClose(tif);
    EXPECT_EQ(TakeLibraryMessage(), "");
}

/* A write error while the raw-data buffer is written out fails the strip
 * (with the library's own message) instead of losing data silently. */
TEST_F(Deflate, FailedFlushFailsTheStrip)
{
    MemoryFile file;
    const uint32_t width = 64, height = 64;
    TIFF *tif = StartImage(file, width, height, height, COMPRESSION_DEFLATE);
    ASSERT_TRUE(TIFFWriteBufferSetup(tif, nullptr, 64));
    TIFFSetField(tif, TIFFTAG_ZIPQUALITY, 0); /* stored: every byte goes out */
    file.writeLimit = 2000;
    Bytes image = Pattern(width * height, 6);
    EXPECT_EQ(TIFFWriteEncodedStrip(tif, 0, image.data(), image.size()), -1);
    EXPECT_NE(TakeLibraryMessage(), "");
    TIFFClose(tif);
    TakeLibraryMessage();
}

/* The codecs' invariants hold in release builds too (NDEBUG is set there),
 * and a broken one names the file, the line and the condition. */
TEST(CodecAssertion, StopsTheProcessNamingFileAndCondition)
{
    const void *sp = nullptr;
    EXPECT_DEATH(CODEC_ASSERT(sp != NULL),
                 "^zip_test\\.cpp:[0-9]+: assertion \"sp != NULL\" failed");
    int scheme = COMPRESSION_DEFLATE;
    CODEC_ASSERT((scheme == COMPRESSION_DEFLATE) || (scheme == COMPRESSION_ADOBE_DEFLATE));
}

/* The allocator fails for the state block: the handle keeps its methods. */
namespace {
int failAllocations = 0;
extern "C" void *FailingMalloc(tmsize_t size)
{
    if (failAllocations > 0) {
        failAllocations--;
        return nullptr;
    }
    return rastpakTable._TIFFmalloc(size);
}
} // namespace

TEST_F(Deflate, NoStateBlockLeavesTheHandleAsItWas)
{
    RastpakTable failing = rastpakTable;
    failing._TIFFmalloc = FailingMalloc;
    MemoryFile file;
    TIFF *tif = StartImage(file, 8, 8, 8, COMPRESSION_NONE);
    TIFFVSetMethod set = tif->tif_tagmethods.vsetfield;
    TIFFVGetMethod get = tif->tif_tagmethods.vgetfield;
    tiffTable = &failing;
    failAllocations = 1;
    EXPECT_EQ(TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_DEFLATE), 0);
    tiffTable = &rastpakTable;
    EXPECT_EQ(TakeLibraryMessage(), "TIFFInitZIP: No space for ZIP state block");
    EXPECT_EQ(tif->tif_data, nullptr);
    EXPECT_EQ(tif->tif_tagmethods.vsetfield, set);
    EXPECT_EQ(tif->tif_tagmethods.vgetfield, get);
    TIFFClose(tif);
}

/* Decodes every row of a one-sample float image. */
std::vector<float> ReadFloats(TIFF *tif, uint32_t width, uint32_t height)
{
    std::vector<float> decoded(width * height);
    for (uint32_t row = 0; row < height; row++) {
        if (TIFFReadScanline(tif, decoded.data() + row * width, row, 0) != 1) return {};
    }
    return decoded;
}

/* Floating-point samples with the floating-point predictor, written by the
 * system's tiffcp, decode to the very bytes it was given. */
TEST_F(Deflate, FloatingPointPredictorFromTheSystemsTools)
{
    const uint32_t width = 29, height = 21;
    std::vector<float> samples(width * height);
    for (size_t i = 0; i < samples.size(); i++) {
        samples[i] = float(i % width) * 0.25f - float(i / width) * 3.5f;
    }
    /* From sources in either byte order. tiffcp writes the machine's order:
     * asked for the other one while it applies this predictor, it writes
     * samples that the system's own reader does not get back either. */
    for (const char *mode : {"wb", "wl"}) {
        SCOPED_TRACE(mode);
        std::string source = TempPath("float-source.tif");
        std::string target = TempPath("float-zip.tif");
        TIFF *tif = TIFFOpen(source.c_str(), mode);
        ASSERT_NE(tif, nullptr);
        TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, width);
        TIFFSetField(tif, TIFFTAG_IMAGELENGTH, height);
        TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 32);
        TIFFSetField(tif, TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_IEEEFP);
        TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
        TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
        TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 8);
        for (uint32_t row = 0; row < height; row++) {
            /* Uncompressed rows are swapped in place for the file's order. */
            std::vector<float> copy(samples.begin() + row * width,
                                    samples.begin() + (row + 1) * width);
            ASSERT_EQ(TIFFWriteScanline(tif, copy.data(), row, 0), 1);
        }
        TIFFClose(tif);
        std::string command = "/usr/bin/tiffcp -c zip:3 " + source + " " + target;
        ASSERT_EQ(std::system(command.c_str()), 0) << command;

        tif = TIFFOpen(target.c_str(), "r");
        ASSERT_NE(tif, nullptr);
        uint16_t scheme = 0, predictor = 0;
        TIFFGetField(tif, TIFFTAG_COMPRESSION, &scheme);
        TIFFGetField(tif, TIFFTAG_PREDICTOR, &predictor);
        EXPECT_EQ(scheme, COMPRESSION_ADOBE_DEFLATE);
        EXPECT_EQ(predictor, PREDICTOR_FLOATINGPOINT);
        std::vector<float> decoded = ReadFloats(tif, width, height);
        TIFFClose(tif);
        ASSERT_EQ(decoded.size(), samples.size());
        EXPECT_EQ(std::memcmp(decoded.data(), samples.data(), samples.size() * sizeof(float)), 0);
        EXPECT_EQ(TakeLibraryMessage(), "");
        std::remove(source.c_str());
        std::remove(target.c_str());
    }

    /* A big-endian file made by hand: the predictor stores each row as the
     * samples' byte planes, most significant first, differenced byte by
     * byte along the row, in either byte order. */
    MemoryFile file;
    TIFF *tif = file.Open("wb");
    ASSERT_NE(tif, nullptr);
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, width);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, height);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 32);
    TIFFSetField(tif, TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_IEEEFP);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, height);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE);
    TIFFSetField(tif, TIFFTAG_PREDICTOR, PREDICTOR_FLOATINGPOINT);
    Bytes encoded;
    for (uint32_t row = 0; row < height; row++) {
        Bytes planes(4 * width);
        for (uint32_t x = 0; x < width; x++) {
            uint32_t bits;
            std::memcpy(&bits, &samples[row * width + x], 4);
            for (int b = 0; b < 4; b++) {
                planes[b * width + x] = static_cast<uint8_t>(bits >> (24 - 8 * b));
            }
        }
        for (size_t k = planes.size() - 1; k > 0; k--) planes[k] -= planes[k - 1];
        encoded.insert(encoded.end(), planes.begin(), planes.end());
    }
    Bytes raw = Compress(encoded, 6);
    ASSERT_GT(TIFFWriteRawStrip(tif, 0, raw.data(), raw.size()), 0);
    TIFFClose(tif);
    tif = file.Open("r");
    ASSERT_NE(tif, nullptr);
    EXPECT_TRUE(TIFFIsBigEndian(tif));
    std::vector<float> decoded = ReadFloats(tif, width, height);
    TIFFClose(tif);
    ASSERT_EQ(decoded.size(), samples.size());
    EXPECT_EQ(std::memcmp(decoded.data(), samples.data(), samples.size() * sizeof(float)), 0);
    EXPECT_EQ(TakeLibraryMessage(), "");
}

} // namespace
