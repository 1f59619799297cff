/*
 * BigTIFF files whose StripByteCounts or TileByteCounts hold 64-bit values
 * beyond what the data can hold, read by the bundled TIFF library: the
 * library either takes the count for bogus and reads the image, or fails
 * with its message; in no case does it read or write outside a buffer (the
 * sanitizer build runs this), whether the bytes are read or mapped.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "libraries.h"
#include "memoryFile.h"

using namespace pixltest;

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint64_t kData = ~uint64_t(0); /* stands for the data's offset */
constexpr uint64_t k4G = uint64_t(1) << 32;

struct Entry {
    uint16_t tag;
    uint16_t type; /* 3 SHORT, 4 LONG, 16 LONG8 */
    std::vector<uint64_t> values;
};

void Put(Bytes &out, uint64_t value, int size)
{
    for (int i = 0; i < size; i++) out.push_back(uint8_t(value >> (8 * i)));
}

/* A little-endian BigTIFF: header, the data, one directory, then the values
 * that do not fit in an entry's 8 bytes. */
Bytes BigTiff(std::vector<Entry> entries, const Bytes &data)
{
    Bytes out = {'I', 'I'};
    Put(out, 43, 2);
    Put(out, 8, 2);
    Put(out, 0, 2);
    Put(out, 0, 8); /* the directory's offset, set below */
    const uint64_t dataAt = out.size();
    out.insert(out.end(), data.begin(), data.end());
    while (out.size() % 8) out.push_back(0);
    const uint64_t ifd = out.size();
    for (int i = 0; i < 8; i++) out[8 + i] = uint8_t(ifd >> (8 * i));

    std::sort(entries.begin(), entries.end(),
              [](const Entry &a, const Entry &b) { return a.tag < b.tag; });
    Bytes extra;
    const uint64_t extraAt = ifd + 8 + 20 * entries.size() + 8;
    Put(out, entries.size(), 8);
    for (const Entry &e : entries) {
        const int size = e.type == 3 ? 2 : e.type == 4 ? 4 : 8;
        Bytes raw;
        for (uint64_t v : e.values) Put(raw, v == kData ? dataAt : v, size);
        Put(out, e.tag, 2);
        Put(out, e.type, 2);
        Put(out, e.values.size(), 8);
        if (raw.size() <= 8) {
            raw.resize(8);
            out.insert(out.end(), raw.begin(), raw.end());
        } else {
            Put(out, extraAt + extra.size(), 8);
            extra.insert(extra.end(), raw.begin(), raw.end());
        }
    }
    Put(out, 0, 8);
    out.insert(out.end(), extra.begin(), extra.end());
    return out;
}

/* 8-bit grey pixels that show a shift. */
Bytes Grey(uint32_t width, uint32_t height)
{
    Bytes b(size_t(width) * height);
    for (size_t i = 0; i < b.size(); i++) b[i] = uint8_t(i % width * 7 + i / width * 13);
    return b;
}

struct Case {
    const char *name;
    uint16_t compression;
    uint32_t width, height;
    uint32_t piece; /* rows per strip, or the tile's side (tiled) */
    bool tiled;
    std::vector<uint64_t> counts; /* one per strip or tile */
    bool reads;                   /* the library recovers and reads the image */
    /* Mapped, the library refuses a tile whose count passes the end of the
     * file without a message, unless it has capped the count (with one)
     * first: a reader of its own must give the reason itself. */
    bool silentWhenMapped = false;
};

const Case kCases[] = {
    /* One uncompressed strip whose count is beyond the file: the library
     * computes the count from the image, whatever the high bits hold. */
    {"one strip, 2^32 + its size", 1, 8, 8, 8, false, {k4G + 64}, true},
    {"one strip, exactly 2^32", 1, 8, 8, 8, false, {k4G}, true},
    {"one strip, 2^33 + 16", 1, 8, 8, 8, false, {2 * k4G + 16}, true},
    /* Every other case must fail. */
    {"two strips, the first 2^32 + 16", 1, 8, 8, 4, false, {k4G + 16, 32}, false},
    {"LZW strip, 2^32 + 16", 5, 8, 8, 8, false, {k4G + 16}, false},
    {"PackBits strip, 2^32 + 16", 32773, 8, 8, 8, false, {k4G + 16}, false},
    {"uncompressed tile, 2^32 + 16", 1, 16, 16, 16, true, {k4G + 16}, false},
    {"LZW tile, 2^32 + 16", 5, 16, 16, 16, true, {k4G + 16}, false},
    {"LZW strip beyond the signed range", 5, 8, 8, 8, false, {(uint64_t(1) << 63) + 16}, false},
    /* So large an image that the library does not cap the count. */
    {"LZW strip of a 500 MB image, 2^32 + 16", 5, 20000, 25000, 25000, false, {k4G + 16}, false},
    {"LZW tile of 1 GB, 2^32 + 16", 5, 32768, 32768, 32768, true, {k4G + 16}, false, true},
};

Bytes Build(const Case &c)
{
    const bool small = uint64_t(c.width) * c.height <= 4096;
    const Bytes data = small ? Grey(c.width, c.height) : Bytes(64);
    std::vector<Entry> entries = {{256, 4, {c.width}},       {257, 4, {c.height}}, {258, 3, {8}},
                                  {259, 3, {c.compression}}, {262, 3, {1}},        {277, 3, {1}}};
    std::vector<uint64_t> offsets(c.counts.size(), kData);
    if (c.tiled) {
        entries.push_back({322, 4, {c.piece}});
        entries.push_back({323, 4, {c.piece}});
        entries.push_back({324, 16, offsets});
        entries.push_back({325, 16, c.counts});
    } else {
        entries.push_back({278, 4, {c.piece}});
        entries.push_back({273, 16, offsets});
        entries.push_back({279, 16, c.counts});
    }
    return BigTiff(entries, data);
}

class BigTiffByteCounts : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override { SetUpLibraries(); }
};

TEST_P(BigTiffByteCounts, ReadOrFailWithTheLibrarysMessage)
{
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.name);
        MemoryFile file;
        file.bytes = Build(c);
        file.mappable = GetParam();
        TakeLibraryMessage();
        TIFF *tif = file.Open("r", "bigtiff.tif");
        ASSERT_NE(tif, nullptr) << TakeLibraryMessage();

        /* The first strip or tile whole; of a huge one, its first bytes. */
        const tmsize_t size = c.tiled ? TIFFTileSize(tif) : TIFFStripSize(tif);
        const bool whole = size <= 4096;
        Bytes buffer(whole ? size_t(size) : 64);
        const tmsize_t ask = whole ? -1 : 64;
        tmsize_t got = c.tiled ? TIFFReadEncodedTile(tif, 0, buffer.data(), ask)
                               : TIFFReadEncodedStrip(tif, 0, buffer.data(), ask);
        std::string message = TakeLibraryMessage();
        if (c.reads) {
            EXPECT_EQ(got, 64) << message;
            EXPECT_EQ(buffer, Grey(8, 8));
        } else {
            EXPECT_EQ(got, -1);
            if (GetParam() && c.silentWhenMapped) {
                EXPECT_EQ(message, "");
            } else {
                EXPECT_NE(message, "");
            }
        }

        if (uint64_t(c.width) * c.height <= 4096) {
            std::vector<uint32_t> raster(size_t(c.width) * c.height);
            int ok = TIFFReadRGBAImageOriented(tif, c.width, c.height, raster.data(),
                                               ORIENTATION_TOPLEFT, 0);
            message = TakeLibraryMessage();
            if (c.reads) {
                EXPECT_EQ(ok, 1) << message;
                EXPECT_EQ(message, "");
                const Bytes want = Grey(c.width, c.height);
                for (size_t i = 0; i < raster.size(); i++) {
                    ASSERT_EQ(TIFFGetR(raster[i]), want[i]) << "pixel " << i;
                }
            } else {
                EXPECT_NE(message, "") << "the RGBA reader went past the bad count silently";
            }
        }
        TIFFClose(tif);
    }
}

INSTANTIATE_TEST_SUITE_P(ReadAndMapped, BigTiffByteCounts, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &info) {
                             return info.param ? "Mapped" : "Read";
                         });

} // namespace
