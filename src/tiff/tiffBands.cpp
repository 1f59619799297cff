/*
 * Band reading (tiffBands.h). A band is one strip, or one row of tiles; the
 * RGBA reader converts each strip or tile on its own, exactly as it does
 * when it reads the whole image, since the whole-image read goes strip by
 * strip and tile by tile too. Pages of every orientation are read so: the
 * pieces are converted as a top-left page's and placed flipped where the
 * whole-image read would have them.
 *
 * With workers, bands are handed out in order; each worker decodes through
 * its own handle into a slot of a small ring, and the interpreter's thread
 * puts the bands into the photo in order as they become ready. A worker
 * never runs more than the ring's size ahead of the put, so memory stays at
 * a few bands whatever the image's size. The first failure stops them all.
 */
#include "tiffBands.h"

#include <atomic>
#include <climits>
#include <condition_variable>
#include <cstdio>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "tiffLibraries.h"
#include "tiffMessage.h"
#include "tiffWorkers.h"

/* The memory the ring of band buffers may take: an eighth of the image's
 * raster (the photo holds one), at most this much, and never less than two
 * bands. */
constexpr uint64_t kRingBudget = uint64_t(64) << 20;

namespace {

/* Where the page's stored rows and columns go in the photo. */
struct Flips {
    bool rows;    /* stored row r is photo row height - 1 - r */
    bool columns; /* stored column c is photo column width - 1 - c */
};

/* How the directory's pieces cover the image. */
struct Layout {
    bool tiled;
    uint32_t bandRows;  /* rows of a band: strips per band times rows per strip, or the
                           tile length */
    uint32_t stripRows; /* rows per strip */
    uint32_t tileWidth; /* tiles only */
    Flips flips;
};

/*
 * The RGBA reader set up once for a handle, converting one strip or one
 * tile at a time as the library's TIFFReadRGBAStrip and TIFFReadRGBATile
 * do: the reader's row and column offsets moved to the piece, then its get
 * routine over the piece's rows and the columns the image has there. Those
 * two set the reader up afresh for every piece, which for CIE L*a*b* builds
 * its colour tables each time. The reader is told that the page is top left
 * whatever it says, so that every piece comes out bottom-up and unmirrored;
 * the band reader flips it as it places it.
 */
class PieceConverter {
public:
    PieceConverter() = default;
    PieceConverter(const PieceConverter &) = delete;
    PieceConverter &operator=(const PieceConverter &) = delete;
    ~PieceConverter() { End(); }

    /* Sets the reader up on the handle; false with the library's reason
     * reported as its error. */
    bool Begin(TIFF *tiff)
    {
        char reason[1024] = "";
        if (!tiffTable->TIFFRGBAImageBegin(&img_, tiff, 0, reason)) {
            tiffTable->TIFFError(tiff->tif_name, "%s", reason);
            return false;
        }
        begun_ = true;
        if (img_.get == nullptr || img_.put.any == nullptr) {
            tiffTable->TIFFError(tiff->tif_name, "%s", "cannot convert the image's samples");
            return false;
        }
        img_.orientation = ORIENTATION_TOPLEFT;
        img_.req_orientation = ORIENTATION_BOTLEFT;
        return true;
    }

    /* Releases what Begin set up; before the handle closes. */
    void End()
    {
        if (begun_) tiffTable->TIFFRGBAImageEnd(&img_);
        begun_ = false;
    }

    /* The strip whose first row is row, rows rows of it, into a raster as
     * wide as the image, its last row first. */
    bool Strip(uint32_t row, uint32_t rows, uint32_t *raster)
    {
        img_.row_offset = int(row);
        img_.col_offset = 0;
        return (*img_.get)(&img_, raster, img_.width, rows) != 0;
    }

    /* The tile whose top left pixel is (col, row), as far as the image
     * reaches: width x rows pixels, into a raster that wide, its last row
     * first. */
    bool Tile(uint32_t col, uint32_t row, uint32_t width, uint32_t rows, uint32_t *raster)
    {
        img_.row_offset = int(row);
        img_.col_offset = int(col);
        return (*img_.get)(&img_, raster, width, rows) != 0;
    }

private:
    TIFFRGBAImage img_;
    bool begun_ = false;
};

/* Pixels src[0 .. n - 1] into dst[n - 1 .. 0]. */
void CopyReversed(uint32_t *dst, const uint32_t *src, uint32_t n)
{
    for (uint32_t k = 0; k < n; k++) dst[k] = src[n - 1 - k];
}

void Reverse(uint32_t *row, uint32_t n)
{
    for (uint32_t a = 0, b = n; a + 1 < b; a++, b--) std::swap(row[a], row[b - 1]);
}

class BandReader {
public:
    BandReader(TIFF *tiff, const BandRead &read, const Layout &layout)
        : tiff_(tiff), read_(read), photo_(read.photo), region_(read.photo.Region()),
          layout_(layout)
    {
        const PageRegion &region = region_;
        const uint32_t width = photo_.Width();
        const uint32_t height = photo_.Height();
        /* The pieces that hold the region lie where the flips take it
         * from. */
        stored_ = region;
        if (layout.flips.rows) {
            stored_.y0 = height - region.y1;
            stored_.y1 = height - region.y0;
        }
        if (layout.flips.columns) {
            stored_.x0 = width - region.x1;
            stored_.x1 = width - region.x0;
        }
        first_ = stored_.y0 / layout.bandRows;
        count_ = (stored_.y1 - 1) / layout.bandRows + 1 - first_;
        bandWidth_ = layout.tiled ? region.x1 - region.x0 : width;
        slotPixels_ = uint64_t(bandWidth_) * layout.bandRows;
        tmsize_t piece =
            layout.tiled ? tiffTable->TIFFTileSize(tiff) : tiffTable->TIFFStripSize(tiff);
        pieceBytes_ = piece > 0 ? uint64_t(piece) : 0;
        if (layout.tiled) {
            tilePixels_ = uint64_t(layout.tileWidth) * layout.bandRows;
            firstColumn_ = stored_.x0 / layout.tileWidth;
            jobsPerBand_ = (stored_.x1 - 1) / layout.tileWidth + 1 - firstColumn_;
        }
    }

    int Run()
    {
        unsigned workers = read_.threads;
        uint64_t jobs = uint64_t(count_) * jobsPerBand_;
        if (workers > jobs - 1) workers = unsigned(jobs - 1);
        /* A tenth of the photo for the bands in flight, and a tenth for what
         * each worker holds besides (its piece decoded and converted, its
         * stack, its share of the C library's arenas, reckoned as half a
         * grain: 512 KiB at the default): small images take fewer workers. */
        const uint64_t photo = uint64_t(photo_.Width()) * photo_.Height() * 4;
        const uint64_t perWorker = tilePixels_ * 4 + uint64_t(pieceBytes_) + WorkGrain() / 2;
        if (uint64_t(workers) * perWorker > photo / 10) workers = unsigned(photo / 10 / perWorker);
        uint64_t slotBytes = slotPixels_ * 4;
        uint64_t budget = photo / 10;
        if (budget > kRingBudget) budget = kRingBudget;
        uint64_t ring = slotBytes > 0 ? budget / slotBytes : 1;
        if (ring < 2) ring = 2;
        if (ring > 2 * uint64_t(workers + 1)) ring = 2 * uint64_t(workers + 1);
        if (ring > count_) ring = count_;
        if (!Allocate(unsigned(ring), workers)) return photo_.NoMemory();

        /* Converter 0 is the first handle's, for the read on this thread;
         * converter i + 1 that of handles[i]. */
        converters_.reset(new PieceConverter[workers + 1]);
        if (!converters_[0].Begin(tiff_)) return TCL_ERROR;
        std::vector<TIFF *> handles;
        for (unsigned i = 0; i < workers; i++) {
            TIFF *h = read_.openReader ? read_.openReader() : nullptr;
            if (h == nullptr) break;
            if (!converters_[i + 1].Begin(h)) {
                /* The first handle took the same set-up: fewer workers, not
                 * a failed read. */
                converters_[i + 1].End();
                tiffTable->TIFFClose(h);
                DropLibraryMessage();
                break;
            }
            handles.push_back(h);
        }
        int result = handles.empty() ? Serially() : InParallel(handles);
        for (unsigned i = 0; i <= workers; i++) converters_[i].End();
        for (TIFF *h : handles) tiffTable->TIFFClose(h);
#if defined(__GLIBC__)
        /* What the workers' handles took came from the C library's arenas
         * of those threads, which keep freed memory for threads that will
         * never come back: give it back now. */
        if (!handles.empty()) malloc_trim(0);
#endif
        return result;
    }

private:
    bool Allocate(unsigned ring, unsigned workers)
    {
        slots_.resize(ring);
        for (auto &slot : slots_) {
            slot.reset(new (std::nothrow) uint32_t[slotPixels_]);
            if (!slot) return false;
        }
        if (layout_.tiled) {
            tiles_.resize(workers + 1);
            for (auto &t : tiles_) {
                t.reset(new (std::nothrow) uint32_t[tilePixels_]);
                if (!t) return false;
            }
        }
        return true;
    }

    /* Band b counted from the region's first: its first stored row and its
     * rows within the image. */
    uint32_t Top(uint32_t b) const
    {
        return (first_ + b) * layout_.bandRows;
    }
    uint32_t Rows(uint32_t b) const
    {
        uint32_t top = Top(b);
        return photo_.Height() - top < layout_.bandRows ? photo_.Height() - top : layout_.bandRows;
    }

    /* Decodes part `part` of band b (its strips, or one of its tiles) into
     * the band's slot with converter `worker`, which also picks the tile
     * buffer; false when the library failed or reported an error. */
    bool Decode(uint32_t b, uint32_t part, unsigned worker)
    {
        const uint32_t top = Top(b);
        const uint32_t rows = Rows(b);
        const uint32_t width = photo_.Width();
        PieceConverter &converter = converters_[worker];
        uint32_t *slot = slots_[b % slots_.size()].get();
        bool ok = true;
        if (!layout_.tiled) {
            /* The reader leaves each strip bottom-up: strip after strip down
             * the band, they go from the slot's end towards its start, so
             * that the slot holds the band bottom-up as one raster. */
            for (uint32_t at = top; ok && at < top + rows; at += layout_.stripRows) {
                uint32_t n =
                    top + rows - at < layout_.stripRows ? top + rows - at : layout_.stripRows;
                if (at + n <= stored_.y0 || at >= stored_.y1) continue;
                uint32_t *place = slot + uint64_t(width) * (rows - (at - top) - n);
                ok = converter.Strip(at, n, place);
                for (uint32_t i = 0; ok && i < n; i++) {
                    uint32_t *row = place + uint64_t(width) * i;
                    if (read_.divideAlpha) {
                        DivideAlpha(reinterpret_cast<unsigned char *>(row), width);
                    }
                    if (layout_.flips.columns) Reverse(row, width);
                }
            }
        } else {
            const uint32_t tw = layout_.tileWidth;
            const uint32_t col = (firstColumn_ + part) * tw;
            /* The reader converts only what lies inside the image: an edge
             * tile is narrower, or shorter. */
            const uint32_t across = width - col < tw ? width - col : tw;
            uint32_t *tile = tiles_[worker].get();
            ok = converter.Tile(col, top, across, rows, tile);
            const uint32_t xs = col > stored_.x0 ? col : stored_.x0;
            const uint32_t xe = col + across < stored_.x1 ? col + across : stored_.x1;
            /* Where stored column xs lands in the slot, which holds the
             * region's columns as the photo has them: with columns flipped,
             * stored column xe - 1 comes first. */
            const uint32_t to = layout_.flips.columns ? width - xe - region_.x0 : xs - region_.x0;
            /* Tile row i sits at raster row rows - 1 - i. */
            for (uint32_t i = 0; ok && i < rows; i++) {
                uint32_t *dst = slot + uint64_t(i) * bandWidth_ + to;
                const uint32_t *src = tile + uint64_t(rows - 1 - i) * across + (xs - col);
                if (layout_.flips.columns) {
                    CopyReversed(dst, src, xe - xs);
                } else {
                    std::memcpy(dst, src, (xe - xs) * sizeof(uint32_t));
                }
                if (read_.divideAlpha) {
                    DivideAlpha(reinterpret_cast<unsigned char *>(dst), xe - xs);
                }
            }
        }
        return ok && !LibraryMessagePending();
    }

    /* Puts the region's part of decoded band b into the photo. A row of
     * tiles lies top-down in its slot from the region's first column,
     * strips as the reader stores them, bottom-up; flipped rows turn
     * either upside down, the band's last stored row the photo's upper
     * one. */
    int Put(uint32_t b)
    {
        const uint32_t *pixels = slots_[b % slots_.size()].get();
        const uint32_t rows = Rows(b);
        const uint32_t top = layout_.flips.rows ? photo_.Height() - Top(b) - rows : Top(b);
        const uint32_t column = layout_.tiled ? region_.x0 : 0;
        const bool lastSlotRowFirst = layout_.tiled == layout_.flips.rows;
        if (lastSlotRowFirst) {
            return photo_.PutRows(pixels + uint64_t(bandWidth_) * (rows - 1), -int64_t(bandWidth_),
                                  column, top, rows);
        }
        return photo_.PutRows(pixels, int64_t(bandWidth_), column, top, rows);
    }

    int Serially()
    {
        for (uint32_t b = 0; b < count_; b++) {
            for (uint32_t part = 0; part < jobsPerBand_; part++) {
                if (!Decode(b, part, 0)) return TCL_ERROR;
            }
            if (Put(b) != TCL_OK) return TCL_ERROR;
        }
        return TCL_OK;
    }

    /* Workers take the parts of the bands in order; band b goes to slot
     * b % ring, once the band that held it has been put. The interpreter's
     * thread puts each band when all its parts are done. */
    int InParallel(const std::vector<TIFF *> &handles)
    {
        const uint32_t ring = uint32_t(slots_.size());
        const uint64_t jobs = uint64_t(count_) * jobsPerBand_;
        std::vector<uint32_t> left(count_, jobsPerBand_); /* parts of each band to do */
        uint32_t put = 0;                                 /* bands put so far */
        bool failed = false; /* a decode failed, or a put: everybody stops */
        std::atomic<uint64_t> next{0};
        std::mutex mutex;
        std::condition_variable changed;

        LibraryMessages *record = CurrentMessages();
        auto work = [&](unsigned worker) {
            /* What the codecs report on this thread belongs to the read. */
            std::unique_ptr<MessageRoute> route;
            if (record != nullptr) route.reset(new MessageRoute(*record));
            for (;;) {
                uint64_t j = next.fetch_add(1);
                if (j >= jobs) return;
                uint32_t b = uint32_t(j / jobsPerBand_);
                {
                    std::unique_lock<std::mutex> lock(mutex);
                    changed.wait(lock, [&] { return failed || b < put + ring; });
                    if (failed) return;
                }
                bool ok = Decode(b, uint32_t(j % jobsPerBand_), worker);
                std::lock_guard<std::mutex> lock(mutex);
                if (!ok) failed = true;
                if (--left[b] == 0 || !ok) changed.notify_all();
                if (!ok) return;
            }
        };
        std::vector<std::thread> threads;
        for (size_t i = 0; i < handles.size(); i++) {
            threads.emplace_back(work, unsigned(i + 1));
        }
        int result = TCL_OK;
        for (uint32_t b = 0; b < count_; b++) {
            {
                std::unique_lock<std::mutex> lock(mutex);
                changed.wait(lock, [&] { return failed || left[b] == 0; });
                if (failed) {
                    result = TCL_ERROR;
                    break;
                }
            }
            if (Put(b) != TCL_OK) {
                std::lock_guard<std::mutex> lock(mutex);
                failed = true;
                changed.notify_all();
                result = TCL_ERROR;
                break;
            }
            std::lock_guard<std::mutex> lock(mutex);
            put = b + 1;
            changed.notify_all();
        }
        for (std::thread &t : threads) t.join();
        return result;
    }

    TIFF *tiff_;
    const BandRead &read_;
    PhotoSink &photo_;
    const PageRegion &region_;
    Layout layout_;
    PageRegion stored_{0, 0, 0, 0}; /* the region in stored rows and columns */
    uint32_t first_ = 0;            /* the first band the region touches */
    uint32_t count_ = 0;            /* bands from there to the region's last row */
    uint32_t bandWidth_ = 0;        /* pixels a slot row holds */
    uint64_t slotPixels_ = 0;       /* pixels of one slot */
    uint64_t tilePixels_ = 0;       /* pixels of one tile raster */
    uint64_t pieceBytes_ = 0;       /* one strip or tile as the library decodes it */
    uint32_t firstColumn_ = 0;      /* tiles: the first tile column the region touches */
    uint32_t jobsPerBand_ = 1;      /* tiles: the tile columns the region touches */
    std::vector<std::unique_ptr<uint32_t[]>> slots_; /* the ring of band buffers */
    std::vector<std::unique_ptr<uint32_t[]>> tiles_; /* a tile raster per thread */
    std::unique_ptr<PieceConverter[]> converters_;   /* the reader set up per handle */
};

} // namespace

/*
 * Where the whole-image read puts the page's stored rows and columns. It
 * asks the RGBA reader for a raster whose first row is the page's bottom
 * one and puts that raster bottom-up; to get there the reader flips the
 * rows, the columns or both of a page whose orientation is not top left,
 * and never transposes: left-top and its kin (orientations 5 to 8) read as
 * top-left and its kin (1 to 4) do, the photo as wide as the stored rows.
 * False for an orientation the reader does not know.
 */
static bool OrientationFlips(TIFF *tiff, Flips *flips)
{
    uint16_t orientation = ORIENTATION_TOPLEFT;
    tiffTable->TIFFGetFieldDefaulted(tiff, TIFFTAG_ORIENTATION, &orientation);
    switch (orientation) {
    case ORIENTATION_TOPLEFT:
    case ORIENTATION_LEFTTOP:
        *flips = {false, false};
        return true;
    case ORIENTATION_TOPRIGHT:
    case ORIENTATION_RIGHTTOP:
        *flips = {false, true};
        return true;
    case ORIENTATION_BOTRIGHT:
    case ORIENTATION_RIGHTBOT:
        *flips = {true, true};
        return true;
    case ORIENTATION_BOTLEFT:
    case ORIENTATION_LEFTBOT:
        *flips = {true, false};
        return true;
    default:
        return false;
    }
}

/* An orientation the piece readers can place, and a scheme whose strips
 * and tiles decode in any order (old-style JPEG decodes its strips in order
 * only): what both piece readers need to read as the whole-image reader
 * does. */
static bool PiecesDecodeAlone(TIFF *tiff)
{
    Flips flips;
    return OrientationFlips(tiff, &flips) && tiff->tif_dir.td_compression != COMPRESSION_OJPEG;
}

bool ReadsByBands(TIFF *tiff)
{
    if (tiffTable->TIFFRGBAImageBegin == nullptr || tiffTable->TIFFRGBAImageEnd == nullptr) {
        return false;
    }
    const TIFFDirectory &td = tiff->tif_dir;
    if (!PiecesDecodeAlone(tiff)) return false;
    if (tiffTable->TIFFIsTiled(tiff)) {
        return td.td_tilewidth > 0 && td.td_tilelength > 0 && td.td_nstrips > 1;
    }
    return td.td_rowsperstrip > 0 && td.td_stripsperimage > 1 &&
           td.td_rowsperstrip < td.td_imagelength;
}

int ReadBands(TIFF *tiff, const BandRead &read)
{
    if (read.photo.Empty()) return TCL_OK;
    const uint32_t width = read.photo.Width();
    const uint32_t height = read.photo.Height();
    Layout layout;
    layout.tiled = tiffTable->TIFFIsTiled(tiff) != 0;
    layout.stripRows = tiff->tif_dir.td_rowsperstrip;
    layout.bandRows = layout.tiled ? tiff->tif_dir.td_tilelength : layout.stripRows;
    layout.tileWidth = layout.tiled ? tiff->tif_dir.td_tilewidth : 0;
    OrientationFlips(tiff, &layout.flips);
    if (!layout.tiled) {
        /* Strips are taken several to a band when they are small (the
         * library cuts a single uncompressed strip into strips of a row or
         * so): a band of at least a grain of work keeps the hand-over
         * between threads rare. */
        uint64_t stripBytes = uint64_t(width) * layout.stripRows * 4;
        const uint64_t least = WorkGrain();
        uint64_t strips = stripBytes >= least ? 1 : least / stripBytes;
        uint64_t rows = strips * layout.stripRows;
        layout.bandRows = rows < height ? uint32_t(rows) : height;
    }
    BandReader reader(tiff, read, layout);
    return reader.Run();
}

bool ReadsAsOneStrip(TIFF *tiff)
{
    if (tiffTable->TIFFRGBAImageBegin == nullptr || tiffTable->TIFFRGBAImageEnd == nullptr) {
        return false;
    }
    const TIFFDirectory &td = tiff->tif_dir;
    return PiecesDecodeAlone(tiff) && !tiffTable->TIFFIsTiled(tiff) && td.td_nstrips == 1 &&
           td.td_planarconfig == PLANARCONFIG_CONTIG;
}

/*
 * The whole-image read converts a strip's rows with the reader's put
 * routine, a run of rows at a time from the decoded strip; so does this,
 * with the same routine and the same offsets into the strip, only into a
 * band of rows instead of the whole raster, top-down (no skew between rows),
 * then placed as the page's orientation asks.
 */
int ReadOneStrip(TIFF *tiff, const BandRead &read)
{
    PhotoSink &photo = read.photo;
    if (photo.Empty()) return TCL_OK;
    const PageRegion &region = photo.Region();
    const uint32_t width = photo.Width();
    const uint32_t height = photo.Height();
    char reason[1024] = "";
    TIFFRGBAImage img;
    if (!tiffTable->TIFFRGBAImageBegin(&img, tiff, 0, reason)) {
        tiffTable->TIFFError(tiff->tif_name, "%s", reason);
        return TCL_ERROR;
    }
    uint16_t hs = 1, vs = 1;
    tiffTable->TIFFGetFieldDefaulted(tiff, TIFFTAG_YCBCRSUBSAMPLING, &hs, &vs);
    const tmsize_t scanline = tiffTable->TIFFScanlineSize(tiff);
    const tmsize_t stripSize = tiffTable->TIFFStripSize(tiff);
    if (!img.isContig || img.put.contig == nullptr || vs == 0 || scanline <= 0 || stripSize <= 0) {
        tiffTable->TIFFRGBAImageEnd(&img);
        tiffTable->TIFFError(tiff->tif_name, "%s", "cannot convert the strip's samples");
        return TCL_ERROR;
    }
    Flips flips;
    OrientationFlips(tiff, &flips);
    /* The stored rows that hold the region's. */
    const uint32_t y0 = flips.rows ? height - region.y1 : region.y0;
    const uint32_t y1 = flips.rows ? height - region.y0 : region.y1;
    /* Rows of clumps are whole: a band starts on one, and the decode goes
     * down to the end of the one holding the region's last row. */
    const uint32_t first = y0 / vs * vs;
    uint64_t needRows = (uint64_t(y1) + vs - 1) / vs * vs;
    uint64_t needBytes = needRows * uint64_t(scanline);
    tmsize_t readSize = needBytes < uint64_t(stripSize) ? tmsize_t(needBytes) : stripSize;
    const uint32_t bandRows = (64 + vs - 1) / vs * vs;
    unsigned char *strip = static_cast<unsigned char *>(CodecAlloc(readSize));
    std::unique_ptr<uint32_t[]> band(new (std::nothrow) uint32_t[uint64_t(width) * bandRows]);
    int result = TCL_OK;
    if (strip == nullptr || !band) {
        result = photo.NoMemory();
    } else if (tiffTable->TIFFReadEncodedStrip(tiff, 0, strip, readSize) == -1 ||
               LibraryMessagePending()) {
        result = TCL_ERROR;
    } else {
        /* Rows are converted only as far as they were decoded. */
        const uint32_t decodedRows =
            uint32_t(readSize / scanline) < height ? uint32_t(readSize / scanline) : height;
        for (uint32_t top = first; result == TCL_OK && top < y1; top += bandRows) {
            uint32_t end = top + bandRows < decodedRows ? top + bandRows : decodedRows;
            if (end <= top) break;
            uint32_t rows = end - top;
            (*img.put.contig)(&img, band.get(), 0, 0, width, rows, 0, 0,
                              strip + tmsize_t(top) * scanline);
            if (read.divideAlpha) {
                DivideAlpha(reinterpret_cast<unsigned char *>(band.get()), uint64_t(rows) * width);
            }
            if (flips.columns) {
                for (uint32_t i = 0; i < rows; i++)
                    Reverse(band.get() + uint64_t(width) * i, width);
            }
            if (flips.rows) {
                result = photo.PutRows(band.get() + uint64_t(width) * (rows - 1), -int64_t(width),
                                       0, height - end, rows);
            } else {
                result = photo.PutRows(band.get(), width, 0, top, rows);
            }
        }
        if (result == TCL_OK && LibraryMessagePending()) result = TCL_ERROR;
    }
    if (strip != nullptr) CodecFree(strip);
    tiffTable->TIFFRGBAImageEnd(&img);
    return result;
}
