/*
 * Band reading (tiffBands.h). A band is one strip, or one row of tiles; the
 * RGBA reader converts each strip or tile on its own, exactly as it does
 * when it reads the whole image, since the whole-image read goes strip by
 * strip and tile by tile too.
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
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "tiffLibraries.h"
#include "tiffMessage.h"

/* The memory the ring of band buffers may take, unless one band alone is
 * larger. */
constexpr uint64_t kRingBudget = uint64_t(64) << 20;

namespace {

/* The part of the image Tk asked for, clipped to the image. */
struct Region {
    uint32_t x0, y0, x1, y1; /* columns x0 .. x1 - 1, rows y0 .. y1 - 1 */
};

/* How the directory's pieces cover the image. */
struct Layout {
    bool tiled;
    uint32_t bandRows;  /* rows per strip, or the tile length */
    uint32_t tileWidth; /* tiles only */
};

/* One band's buffer: a strip's raster as the reader leaves it (bottom-up,
 * the image's width), or the region's columns of a row of tiles top-down. */
struct Slot {
    std::unique_ptr<uint32_t[]> pixels;
    uint32_t top = 0;  /* the band's first image row */
    uint32_t rows = 0; /* the band's rows within the image */
};

/*
 * Puts image rows top .. top + rows - 1, as far as the region reaches, into
 * the photo. firstRow is the pixel of row top in column firstColumn; the
 * next row lies pitch pixels further (negative for rows stored bottom-up).
 */
int PutRows(const BandRead &read, const Region &region, const uint32_t *firstRow,
            int64_t pitch, uint32_t firstColumn, uint32_t top, uint32_t rows)
{
    uint32_t ya = top > region.y0 ? top : region.y0;
    uint32_t yb = top + rows < region.y1 ? top + rows : region.y1;
    if (ya >= yb) return TCL_OK;
    Tk_PhotoImageBlock block;
    block.pixelSize = 4;
    block.offset[0] = 0;
    block.offset[1] = 1;
    block.offset[2] = 2;
    /* Without alpha, the alpha offset is the red one: the block carries no
     * alpha and every pixel is put opaque. */
    block.offset[3] = read.keepAlpha ? 3 : 0;
    block.width = static_cast<int>(region.x1 - region.x0);
    block.height = static_cast<int>(yb - ya);
    block.pitch = static_cast<int>(4 * pitch);
    block.pixelPtr = const_cast<unsigned char *>(reinterpret_cast<const unsigned char *>(
        firstRow + pitch * int64_t(ya - top) + (region.x0 - firstColumn)));
    const ReadRequest &r = *read.request;
    return baseTable->pixlPutBlock(read.interp, r.photo, &block,
                                   r.destX + int(region.x0 - uint32_t(r.srcX)),
                                   r.destY + int(ya - uint32_t(r.srcY)), block.width,
                                   block.height, TK_PHOTO_COMPOSITE_SET) == TCL_ERROR
               ? TCL_ERROR
               : TCL_OK;
}

/* The region Tk asked for, clipped to the image; false when nothing of the
 * image is in it. */
bool ClipRegion(const BandRead &read, Region *region)
{
    const ReadRequest &r = *read.request;
    if (r.srcX < 0 || r.srcY < 0 || uint32_t(r.srcX) >= read.width ||
        uint32_t(r.srcY) >= read.height || r.width <= 0 || r.height <= 0) {
        return false;
    }
    region->x0 = uint32_t(r.srcX);
    region->y0 = uint32_t(r.srcY);
    region->x1 = uint64_t(region->x0) + uint32_t(r.width) < read.width
                     ? region->x0 + uint32_t(r.width)
                     : read.width;
    region->y1 = uint64_t(region->y0) + uint32_t(r.height) < read.height
                     ? region->y0 + uint32_t(r.height)
                     : read.height;
    return true;
}

/* As when the whole image's raster cannot be had: the documented line on
 * standard output, and the size in the result. */
int OutOfMemory(const BandRead &read)
{
    std::printf("cannot malloc\n");
    std::fflush(stdout);
    char text[96];
    std::snprintf(text, sizeof text, "not enough memory for a %lu x %lu image",
                  static_cast<unsigned long>(read.width), static_cast<unsigned long>(read.height));
    Tcl_AppendResult(read.interp, text, (char *)nullptr);
    return TCL_ERROR;
}

class BandReader {
public:
    BandReader(TIFF *tiff, const BandRead &read, const Region &region, const Layout &layout)
        : tiff_(tiff), read_(read), region_(region), layout_(layout)
    {
        first_ = region.y0 / layout.bandRows;
        count_ = (region.y1 - 1) / layout.bandRows + 1 - first_;
        bandWidth_ = layout.tiled ? region.x1 - region.x0 : read.width;
        slotPixels_ = uint64_t(bandWidth_) * layout.bandRows;
        if (layout.tiled) tilePixels_ = uint64_t(layout.tileWidth) * layout.bandRows;
    }

    int Run()
    {
        unsigned workers = read_.threads;
        if (workers > count_ - 1) workers = count_ - 1;
        uint64_t slotBytes = slotPixels_ * 4 + tilePixels_ * 4;
        uint64_t ring = slotBytes > 0 ? kRingBudget / slotBytes : 1;
        if (ring < 1) ring = 1;
        if (ring > 2 * uint64_t(workers + 1)) ring = 2 * uint64_t(workers + 1);
        /* Every worker needs a slot to fill while the next band is put. */
        if (workers + 1 > ring) workers = ring > 1 ? unsigned(ring - 1) : 0;
        if (!Allocate(unsigned(ring), workers)) return OutOfMemory(read_);

        std::vector<TIFF *> handles;
        for (unsigned i = 0; i < workers; i++) {
            TIFF *h = read_.openReader ? read_.openReader() : nullptr;
            if (h == nullptr) break;
            handles.push_back(h);
        }
        int result;
        if (handles.empty()) {
            result = Serially();
        } else {
            result = InParallel(handles);
        }
        for (TIFF *h : handles) tiffTable->TIFFClose(h);
        return result;
    }

private:
    bool Allocate(unsigned ring, unsigned workers)
    {
        slots_.resize(ring);
        for (Slot &s : slots_) {
            s.pixels.reset(new (std::nothrow) uint32_t[slotPixels_]);
            if (!s.pixels) return false;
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

    /* Decodes band b (counted from the first band of the region) into the
     * slot through the handle; false when the library failed or reported
     * an error. worker picks the tile buffer. */
    bool Decode(TIFF *tiff, uint32_t b, Slot &slot, unsigned worker)
    {
        const uint32_t top = (first_ + b) * layout_.bandRows;
        slot.top = top;
        slot.rows = read_.height - top < layout_.bandRows ? read_.height - top : layout_.bandRows;
        bool ok;
        if (!layout_.tiled) {
            ok = tiffTable->TIFFReadRGBAStrip(tiff, top, slot.pixels.get()) != 0;
        } else {
            ok = true;
            const uint32_t tw = layout_.tileWidth;
            const uint32_t th = layout_.bandRows;
            uint32_t *tile = tiles_[worker].get();
            for (uint32_t col = region_.x0 / tw * tw; ok && col < region_.x1; col += tw) {
                ok = tiffTable->TIFFReadRGBATile(tiff, col, top, tile) != 0;
                uint32_t xs = col > region_.x0 ? col : region_.x0;
                uint32_t xe = col + tw < region_.x1 ? col + tw : region_.x1;
                /* Tile row i sits at raster row th - 1 - i, edge tiles
                 * included (the reader moves their rows there). */
                for (uint32_t i = 0; ok && i < slot.rows; i++) {
                    std::memcpy(slot.pixels.get() + uint64_t(i) * bandWidth_ + (xs - region_.x0),
                                tile + uint64_t(th - 1 - i) * tw + (xs - col),
                                (xe - xs) * sizeof(uint32_t));
                }
            }
        }
        if (ok && read_.divideAlpha) {
            DivideAlpha(reinterpret_cast<unsigned char *>(slot.pixels.get()),
                        uint64_t(slot.rows) * bandWidth_);
        }
        return ok && !LibraryMessagePending();
    }

    /* Puts the region's part of a decoded band into the photo: a row of
     * tiles top-down from the region's first column, a strip as the reader
     * stores it, bottom-up. */
    int Put(const Slot &slot)
    {
        const uint32_t *pixels = slot.pixels.get();
        if (layout_.tiled) {
            return PutRows(read_, region_, pixels, bandWidth_, region_.x0, slot.top, slot.rows);
        }
        return PutRows(read_, region_, pixels + uint64_t(bandWidth_) * (slot.rows - 1),
                       -int64_t(bandWidth_), 0, slot.top, slot.rows);
    }

    int Serially()
    {
        Slot &slot = slots_[0];
        for (uint32_t b = 0; b < count_; b++) {
            if (!Decode(tiff_, b, slot, 0)) return TCL_ERROR;
            if (Put(slot) != TCL_OK) return TCL_ERROR;
        }
        return TCL_OK;
    }

    /* Workers take bands in order; band b goes to slot b % ring, once the
     * band that held it has been put. The interpreter's thread puts each
     * band when its worker is done with it. */
    int InParallel(const std::vector<TIFF *> &handles)
    {
        const uint32_t ring = uint32_t(slots_.size());
        std::vector<char> done(count_, 0);
        uint32_t put = 0;        /* bands put so far */
        bool failed = false;     /* a decode failed, or a put: everybody stops */
        std::atomic<uint32_t> next{0};
        std::mutex mutex;
        std::condition_variable changed;

        LibraryMessages *record = CurrentMessages();
        auto work = [&](TIFF *tiff, unsigned worker) {
            /* What the codecs report on this thread belongs to the read. */
            std::unique_ptr<MessageRoute> route;
            if (record != nullptr) route.reset(new MessageRoute(*record));
            for (;;) {
                uint32_t b = next.fetch_add(1);
                if (b >= count_) return;
                {
                    std::unique_lock<std::mutex> lock(mutex);
                    changed.wait(lock, [&] { return failed || b < put + ring; });
                    if (failed) return;
                }
                bool ok = Decode(tiff, b, slots_[b % ring], worker);
                std::lock_guard<std::mutex> lock(mutex);
                if (!ok) failed = true;
                done[b] = 1;
                changed.notify_all();
                if (!ok) return;
            }
        };
        std::vector<std::thread> threads;
        for (size_t i = 0; i < handles.size(); i++) {
            threads.emplace_back(work, handles[i], unsigned(i + 1));
        }
        int result = TCL_OK;
        for (uint32_t b = 0; b < count_; b++) {
            {
                std::unique_lock<std::mutex> lock(mutex);
                changed.wait(lock, [&] { return failed || done[b]; });
                if (failed) {
                    result = TCL_ERROR;
                    break;
                }
            }
            if (Put(slots_[b % ring]) != TCL_OK) {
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
    Region region_;
    Layout layout_;
    uint32_t first_ = 0;      /* the first band the region touches */
    uint32_t count_ = 0;      /* bands from there to the region's last row */
    uint32_t bandWidth_ = 0;  /* pixels a slot row holds */
    uint64_t slotPixels_ = 0; /* pixels of one slot */
    uint64_t tilePixels_ = 0; /* pixels of one tile raster */
    std::vector<Slot> slots_;
    std::vector<std::unique_ptr<uint32_t[]>> tiles_; /* a tile raster per thread */
};

} // namespace

void DivideAlpha(unsigned char *p, uint64_t count)
{
    for (uint64_t i = 0; i < count; i++, p += 4) {
        unsigned a = p[3];
        if (a == 0 || a == 255) continue;
        for (int c = 0; c < 3; c++) {
            unsigned v = (255u * p[c]) / a;
            p[c] = static_cast<unsigned char>(v > 255 ? 255 : v);
        }
    }
}

bool ReadsByBands(TIFF *tiff)
{
    if (tiffTable->TIFFReadRGBAStrip == nullptr || tiffTable->TIFFReadRGBATile == nullptr) {
        return false;
    }
    const TIFFDirectory &td = tiff->tif_dir;
    uint16_t orientation = ORIENTATION_TOPLEFT;
    tiffTable->TIFFGetFieldDefaulted(tiff, TIFFTAG_ORIENTATION, &orientation);
    /* Old-style JPEG decodes its strips in order only. */
    if (orientation != ORIENTATION_TOPLEFT || td.td_compression == COMPRESSION_OJPEG) {
        return false;
    }
    if (tiffTable->TIFFIsTiled(tiff)) {
        return td.td_tilewidth > 0 && td.td_tilelength > 0 && td.td_nstrips > 1;
    }
    return td.td_rowsperstrip > 0 && td.td_stripsperimage > 1 &&
           td.td_rowsperstrip < td.td_imagelength;
}

int ReadBands(TIFF *tiff, const BandRead &read)
{
    Region region;
    if (!ClipRegion(read, &region)) return TCL_OK;
    Layout layout;
    layout.tiled = tiffTable->TIFFIsTiled(tiff) != 0;
    layout.bandRows = layout.tiled ? tiff->tif_dir.td_tilelength : tiff->tif_dir.td_rowsperstrip;
    layout.tileWidth = layout.tiled ? tiff->tif_dir.td_tilewidth : 0;
    BandReader reader(tiff, read, region, layout);
    return reader.Run();
}

bool ReadsAsOneStrip(TIFF *tiff)
{
    if (tiffTable->TIFFRGBAImageBegin == nullptr || tiffTable->TIFFRGBAImageEnd == nullptr) {
        return false;
    }
    const TIFFDirectory &td = tiff->tif_dir;
    uint16_t orientation = ORIENTATION_TOPLEFT;
    tiffTable->TIFFGetFieldDefaulted(tiff, TIFFTAG_ORIENTATION, &orientation);
    return orientation == ORIENTATION_TOPLEFT && td.td_compression != COMPRESSION_OJPEG &&
           !tiffTable->TIFFIsTiled(tiff) && td.td_nstrips == 1 &&
           td.td_planarconfig == PLANARCONFIG_CONTIG;
}

/*
 * The whole-image read converts a strip's rows with the reader's put
 * routine, a run of rows at a time from the decoded strip; so does this,
 * with the same routine and the same offsets into the strip, only into a
 * band of rows instead of the whole raster, top-down (no skew between rows).
 */
int ReadOneStrip(TIFF *tiff, const BandRead &read)
{
    Region region;
    if (!ClipRegion(read, &region)) return TCL_OK;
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
    if (!img.isContig || img.put.contig == nullptr || vs == 0 || scanline <= 0 ||
        stripSize <= 0) {
        tiffTable->TIFFRGBAImageEnd(&img);
        tiffTable->TIFFError(tiff->tif_name, "%s", "cannot convert the strip's samples");
        return TCL_ERROR;
    }
    /* Rows of clumps are whole: a band starts on one, and the decode goes
     * down to the end of the one holding the region's last row. */
    const uint32_t first = region.y0 / vs * vs;
    uint64_t needRows = (uint64_t(region.y1) + vs - 1) / vs * vs;
    uint64_t needBytes = needRows * uint64_t(scanline);
    tmsize_t readSize = needBytes < uint64_t(stripSize) ? tmsize_t(needBytes) : stripSize;
    const uint32_t bandRows = (64 + vs - 1) / vs * vs;
    unsigned char *strip = static_cast<unsigned char *>(CodecAlloc(readSize));
    std::unique_ptr<uint32_t[]> band(new (std::nothrow) uint32_t[uint64_t(read.width) * bandRows]);
    int result = TCL_OK;
    if (strip == nullptr || !band) {
        result = OutOfMemory(read);
    } else if (tiffTable->TIFFReadEncodedStrip(tiff, 0, strip, readSize) == -1 ||
               LibraryMessagePending()) {
        result = TCL_ERROR;
    } else {
        /* Rows are converted only as far as they were decoded. */
        const uint32_t decodedRows = uint32_t(readSize / scanline) < read.height
                                         ? uint32_t(readSize / scanline)
                                         : read.height;
        for (uint32_t top = first; result == TCL_OK && top < region.y1; top += bandRows) {
            uint32_t end = top + bandRows < decodedRows ? top + bandRows : decodedRows;
            if (end <= top) break;
            uint32_t rows = end - top;
            (*img.put.contig)(&img, band.get(), 0, 0, read.width, rows, 0, 0,
                              strip + tmsize_t(top) * scanline);
            if (read.divideAlpha) {
                DivideAlpha(reinterpret_cast<unsigned char *>(band.get()),
                            uint64_t(rows) * read.width);
            }
            result = PutRows(read, region, band.get(), read.width, 0, top, rows);
        }
        if (result == TCL_OK && LibraryMessagePending()) result = TCL_ERROR;
    }
    if (strip != nullptr) CodecFree(strip);
    tiffTable->TIFFRGBAImageEnd(&img);
    return result;
}
