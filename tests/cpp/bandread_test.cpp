/*
 * What the band reader asks of the TIFF library, counted through the
 * library's table while the format reads data as Tk would have it read: the
 * RGBA reader is set up once for each handle, not once for each strip or
 * tile (CIE L*a*b* builds colour tables at every set-up); worker handles
 * reach a deep page by its offset instead of walking the chain to it again,
 * and walk it as before when the table has no way to go there directly.
 * Every photo is the library's whole-image raster of the same page.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "libraries.h"
#include "memoryFile.h"
#include "tiffInternal.h"
#include "tiffWorkers.h"

using namespace pixltest;

namespace {

using Bytes = std::vector<uint8_t>;

/* ------------------------------------------------------------------------
 * The library's table, counting
 * ------------------------------------------------------------------------ */

struct Counts {
    std::atomic<int> opens{0};       /* handles opened */
    std::atomic<int> setUps{0};      /* RGBA reader set-ups, however reached */
    std::atomic<int> directories{0}; /* directories read by walking the chain */
    void Reset()
    {
        opens = 0;
        setUps = 0;
        directories = 0;
    }
};
Counts counts;

TIFF *CountingClientOpen(const char *name, const char *mode, thandle_t h, TIFFReadWriteProc r,
                         TIFFReadWriteProc w, TIFFSeekProc s, TIFFCloseProc c, TIFFSizeProc z,
                         TIFFMapFileProc m, TIFFUnmapFileProc u)
{
    counts.opens++;
    return rastpakTable.TIFFClientOpen(name, mode, h, r, w, s, c, z, m, u);
}

TIFF *CountingClientOpenExt(const char *name, const char *mode, thandle_t h, TIFFReadWriteProc r,
                            TIFFReadWriteProc w, TIFFSeekProc s, TIFFCloseProc c, TIFFSizeProc z,
                            TIFFMapFileProc m, TIFFUnmapFileProc u, TIFFOpenOptions *o)
{
    counts.opens++;
    return rastpakTable.TIFFClientOpenExt(name, mode, h, r, w, s, c, z, m, u, o);
}

int CountingReadDirectory(TIFF *tif)
{
    counts.directories++;
    return rastpakTable.TIFFReadDirectory(tif);
}

int CountingBegin(TIFFRGBAImage *img, TIFF *tif, int stop, char reason[1024])
{
    counts.setUps++;
    return rastpakTable.TIFFRGBAImageBegin(img, tif, stop, reason);
}

/* The library's one-piece readers set the RGBA reader up inside. */
int CountingReadStrip(TIFF *tif, uint32_t row, uint32_t *raster)
{
    counts.setUps++;
    return rastpakTable.TIFFReadRGBAStrip(tif, row, raster);
}

int CountingReadTile(TIFF *tif, uint32_t col, uint32_t row, uint32_t *raster)
{
    counts.setUps++;
    return rastpakTable.TIFFReadRGBATile(tif, col, row, raster);
}

/* ------------------------------------------------------------------------
 * The photo: each block put lands in a raster of the region
 * ------------------------------------------------------------------------ */

struct Photo {
    int width = 0, height = 0;
    Bytes rgba;
};
Photo photo;

int CapturePut(Tcl_Interp *, Tk_PhotoHandle, Tk_PhotoImageBlock *block, int x, int y, int width,
               int height, int)
{
    for (int row = 0; row < height; row++) {
        const unsigned char *p = block->pixelPtr + int64_t(row) * block->pitch;
        for (int col = 0; col < width; col++, p += block->pixelSize) {
            uint8_t *out = &photo.rgba[(size_t(y + row) * photo.width + size_t(x + col)) * 4];
            for (int c = 0; c < 3; c++) out[c] = p[block->offset[c]];
            /* An alpha offset that is the red one: a block without alpha. */
            out[3] = block->offset[3] == block->offset[0] ? 255 : p[block->offset[3]];
        }
    }
    return TCL_OK;
}
PixlBaseTable captureBase = PixlBaseOperations(CapturePut);
Tk_PhotoHandle const kPhoto = reinterpret_cast<Tk_PhotoHandle>(&photo);

class BandRead : public ::testing::Test {
protected:
    void SetUp() override
    {
        SetUpLibraries();
        TakeLibraryMessage();
        savedThreads_ = WorkerThreads();
        savedGrain_ = WorkGrain();
        savedBase_ = baseTable;
        table_ = rastpakTable;
        table_.TIFFClientOpen = CountingClientOpen;
        table_.TIFFClientOpenExt = CountingClientOpenExt;
        table_.TIFFReadDirectory = CountingReadDirectory;
        table_.TIFFRGBAImageBegin = CountingBegin;
        table_.TIFFReadRGBAStrip = CountingReadStrip;
        table_.TIFFReadRGBATile = CountingReadTile;
    }
    void TearDown() override
    {
        tiffTable = &rastpakTable;
        baseTable = savedBase_;
        SetWorkerThreads(savedThreads_);
        SetWorkGrain(savedGrain_);
        TakeLibraryMessage();
    }

    /* Reads page index of the bytes through the format's string read, as
     * Tk calls it, on threads threads with the least grain (so that small
     * pages reach the workers), counting what it asks of the library. */
    std::string Read(const Bytes &bytes, int index, unsigned threads, int width, int height)
    {
        SetWorkerThreads(threads);
        SetWorkGrain(kLeastWorkGrain);
        photo = Photo();
        photo.width = width;
        photo.height = height;
        photo.rgba.assign(size_t(width) * height * 4, 0);
        Tcl_Interp *interp = Interp();
        Tcl_Obj *data = Tcl_NewByteArrayObj(bytes.data(), int(bytes.size()));
        Tcl_IncrRefCount(data);
        Tcl_Obj *format = Tcl_NewStringObj(("tiff -index " + std::to_string(index)).c_str(), -1);
        Tcl_IncrRefCount(format);
        counts.Reset();
        tiffTable = &table_;
        baseTable = &captureBase;
        int code =
            tiffFormat.stringReadProc(interp, data, format, kPhoto, 0, 0, width, height, 0, 0);
        tiffTable = &rastpakTable;
        baseTable = savedBase_;
        Tcl_DecrRefCount(format);
        Tcl_DecrRefCount(data);
        std::string result = code == TCL_OK ? "" : Tcl_GetStringResult(interp);
        if (code != TCL_OK && result.empty()) result = "failed without a message";
        Tcl_ResetResult(interp);
        return result;
    }

    RastpakTable table_;

private:
    unsigned savedThreads_ = 1;
    uint64_t savedGrain_ = kDefaultWorkGrain;
    const PixlBaseTable *savedBase_ = nullptr;
};

/* ------------------------------------------------------------------------
 * Fixtures, written by the bundled library
 * ------------------------------------------------------------------------ */

struct Page {
    uint32_t width, height;
    uint16_t photometric = PHOTOMETRIC_RGB;
    uint32_t rowsPerStrip = 0; /* strips of so many rows; 0: tiles */
    uint32_t tile = 16;
};

/* Samples that differ from pixel to pixel and row to row. */
uint8_t Sample(uint32_t x, uint32_t y, uint32_t c)
{
    return uint8_t((x * 7 + y * 13 + c * 61) & 0xff);
}

bool WritePage(TIFF *tif, const Page &p)
{
    tiffTable->TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, p.width);
    tiffTable->TIFFSetField(tif, TIFFTAG_IMAGELENGTH, p.height);
    tiffTable->TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
    tiffTable->TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 3);
    tiffTable->TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, p.photometric);
    tiffTable->TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    tiffTable->TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
    if (p.rowsPerStrip != 0) {
        tiffTable->TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, p.rowsPerStrip);
        for (uint32_t s = 0; s * p.rowsPerStrip < p.height; s++) {
            Bytes strip;
            for (uint32_t y = s * p.rowsPerStrip; y < (s + 1) * p.rowsPerStrip && y < p.height;
                 y++) {
                for (uint32_t x = 0; x < p.width; x++) {
                    for (uint32_t c = 0; c < 3; c++) strip.push_back(Sample(x, y, c));
                }
            }
            if (tiffTable->TIFFWriteEncodedStrip(tif, s, strip.data(), tmsize_t(strip.size())) <
                0) {
                return false;
            }
        }
    } else {
        tiffTable->TIFFSetField(tif, TIFFTAG_TILEWIDTH, p.tile);
        tiffTable->TIFFSetField(tif, TIFFTAG_TILELENGTH, p.tile);
        uint32_t across = (p.width + p.tile - 1) / p.tile;
        uint32_t down = (p.height + p.tile - 1) / p.tile;
        for (uint32_t t = 0; t < across * down; t++) {
            Bytes tile;
            uint32_t x0 = t % across * p.tile, y0 = t / across * p.tile;
            for (uint32_t y = y0; y < y0 + p.tile; y++) {
                for (uint32_t x = x0; x < x0 + p.tile; x++) {
                    for (uint32_t c = 0; c < 3; c++) tile.push_back(Sample(x, y, c));
                }
            }
            if (tiffTable->TIFFWriteEncodedTile(tif, t, tile.data(), tmsize_t(tile.size())) < 0) {
                return false;
            }
        }
    }
    return true;
}

/* A file of the pages in order. */
Bytes WriteFile(const std::vector<Page> &pages)
{
    MemoryFile file;
    TIFF *tif = file.Open("w");
    if (tif == nullptr) return Bytes();
    bool ok = true;
    for (size_t i = 0; ok && i < pages.size(); i++) {
        ok = WritePage(tif, pages[i]) && tiffTable->TIFFWriteDirectory(tif) == 1;
    }
    tiffTable->TIFFClose(tif);
    return ok ? file.bytes : Bytes();
}

/* The library's whole-image raster of page index, top row first, as RGBA
 * bytes: what the photo must hold. */
Bytes WholeImage(const Bytes &bytes, int index, uint32_t width, uint32_t height)
{
    MemoryFile file;
    file.bytes = bytes;
    /* As a mapped file, as the format's own data handles are: read
     * otherwise, this library refuses uncompressed tiles whose size is not
     * a multiple of its buffer's rounding. */
    file.mappable = true;
    TIFF *tif = file.Open("r");
    if (tif == nullptr) return Bytes();
    for (int i = 0; i < index; i++) tiffTable->TIFFReadDirectory(tif);
    std::vector<uint32_t> raster(size_t(width) * height);
    int ok = tiffTable->TIFFReadRGBAImage(tif, width, height, raster.data(), 0);
    tiffTable->TIFFClose(tif);
    if (!ok) {
        ADD_FAILURE() << "the whole-image read failed: " << TakeLibraryMessage();
        return Bytes();
    }
    Bytes out;
    for (uint32_t y = 0; y < height; y++) {
        for (uint32_t x = 0; x < width; x++) {
            uint32_t p = raster[size_t(height - 1 - y) * width + x];
            out.push_back(uint8_t(TIFFGetR(p)));
            out.push_back(uint8_t(TIFFGetG(p)));
            out.push_back(uint8_t(TIFFGetB(p)));
            out.push_back(uint8_t(TIFFGetA(p)));
        }
    }
    return out;
}

/* ------------------------------------------------------------------------
 * Set-ups
 * ------------------------------------------------------------------------ */

/* 2400 one-row strips, and 16 x 16 tiles; CIE L*a*b*, whose set-up builds
 * the colour tables, and RGB. */
TEST_F(BandRead, TheReaderIsSetUpOncePerHandleNotPerStripOrTile)
{
    const uint32_t width = 9;
    const uint32_t height = 2400;
    for (uint16_t photometric : {uint16_t(PHOTOMETRIC_CIELAB), uint16_t(PHOTOMETRIC_RGB)}) {
        for (uint32_t rows : {1u, 0u}) {
            Page page{width, height, photometric, rows};
            Bytes bytes = WriteFile({page});
            ASSERT_FALSE(bytes.empty());
            Bytes want = WholeImage(bytes, 0, width, height);
            ASSERT_FALSE(want.empty());
            for (unsigned threads : {1u, 4u}) {
                SCOPED_TRACE("photometric " + std::to_string(photometric) +
                             (rows ? ", strips" : ", tiles") + ", threads " +
                             std::to_string(threads));
                EXPECT_EQ(Read(bytes, 0, threads, int(width), int(height)), "");
                EXPECT_TRUE(photo.rgba == want);
                EXPECT_GE(counts.setUps, 1);
                EXPECT_LE(counts.setUps, counts.opens);
                if (threads > 1) {
                    EXPECT_GT(counts.opens, 1);
                }
            }
        }
    }
}

/* ------------------------------------------------------------------------
 * Deep pages
 * ------------------------------------------------------------------------ */

/* 300 pages of one pixel, then a page of many strips or tiles. */
std::vector<Page> Chain(const Page &last)
{
    std::vector<Page> pages(300, Page{1, 1, PHOTOMETRIC_RGB, 1});
    pages.push_back(last);
    return pages;
}

TEST_F(BandRead, WorkersReachADeepPageByItsOffsetWithoutWalkingTheChain)
{
    for (uint32_t rows : {4u, 0u}) {
        Page last{160, 120, PHOTOMETRIC_RGB, rows};
        Bytes bytes = WriteFile(Chain(last));
        ASSERT_FALSE(bytes.empty());
        Bytes want = WholeImage(bytes, 300, last.width, last.height);
        ASSERT_FALSE(want.empty());
        SCOPED_TRACE(rows ? "strips" : "tiles");
        EXPECT_EQ(Read(bytes, 300, 4, int(last.width), int(last.height)), "");
        EXPECT_TRUE(photo.rgba == want);
        EXPECT_GT(counts.opens, 1);
        /* The walk of the first handle, and no other. */
        EXPECT_EQ(counts.directories, 300);
    }
}

TEST_F(BandRead, WithoutTheDirectOffsetWorkersWalkTheChainAndReadAlike)
{
    table_.TIFFSetSubDirectory = nullptr;
    Page last{160, 120, PHOTOMETRIC_RGB, 4};
    Bytes bytes = WriteFile(Chain(last));
    ASSERT_FALSE(bytes.empty());
    Bytes want = WholeImage(bytes, 300, last.width, last.height);
    EXPECT_EQ(Read(bytes, 300, 4, int(last.width), int(last.height)), "");
    EXPECT_TRUE(photo.rgba == want);
    EXPECT_GT(counts.opens, 1);
    EXPECT_EQ(counts.directories, 300 * counts.opens);
}

} // namespace
