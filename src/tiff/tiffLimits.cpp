/*
 * Bounds on what a directory's data can decode to (tiffLimits.h).
 */
#include "tiffLimits.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "tiffCodec.h"

/* a * b, or UINT64_MAX when that does not fit. */
static uint64_t Times(uint64_t a, uint64_t b)
{
    return (b != 0 && a > UINT64_MAX / b) ? UINT64_MAX : a * b;
}

/* a / b rounded up; b > 0. */
static uint64_t Over(uint64_t a, uint64_t b)
{
    return a / b + (a % b != 0);
}

uint64_t ImageLayout::PieceWidth() const
{
    return tiled ? tileWidth : width;
}

uint64_t ImageLayout::PieceHeight() const
{
    if (tiled) return tileLength;
    return rowsPerStrip == 0 || rowsPerStrip > height ? height : rowsPerStrip;
}

uint64_t ImageLayout::Pieces() const
{
    const uint64_t w = PieceWidth();
    const uint64_t h = PieceHeight();
    if (w == 0 || h == 0 || width == 0 || height == 0) return 0;
    const uint64_t planes =
        planar == PLANARCONFIG_SEPARATE && samplesPerPixel > 0 ? samplesPerPixel : 1;
    const uint64_t across = tiled ? Over(width, w) : 1;
    return Times(Times(across, Over(height, h)), planes);
}

/*
 * Most schemes are bounded by the ratio their best case reaches: the TIFF
 * library's own encoder (tiffcp -c SCHEME) on a page of one colour, in one
 * strip, which is where a scheme compresses best, measured on 8-bit grey
 * pages of 4096 x 4096 and 16384 x 8192 pixels (16 and 128 MiB of
 * samples), bilevel pages of 16384 x 16384 alike; each bound leaves a
 * margin over the best measured, and over what the decoder's own structure
 * allows where that is known:
 *
 *   LZW      1242:1 at 16 MiB, 1346:1 at 128 MiB; a table of at most 5119
 *            codes of 9 to 12 bits, reset by each clear code, cannot give
 *            more than about 1890:1                       -> 2048:1
 *   ZSTD     31715:1 and 32634:1; no block decodes to more than 128 KiB and
 *            none is coded in fewer than 4 bytes          -> 32768:1
 *   LZMA     6533:1 and 6829:1 (presets 6 and 9 alike)    -> 16384:1
 *   Deflate  1028:1 (level 9); a match of 258 bytes costs at least a bit
 *            or two                                       -> 1100:1
 *   WebP     lossless 71700:1 at 4096 x 4096 RGB, 76700:1 at 16383 x 4096
 *            (lossy 1684:1)                               -> 131072:1
 *
 * and the rest by what their coding cannot do in less: a PackBits run of
 * 128 bytes takes 2; a G4 row at least one bit (a blank 16384-row page as
 * tiffcp writes it holds 4 bytes in each strip of 4 rows), a Group 3 row
 * its end-of-line code of 12 bits, which the decoder looks for before
 * every row (a blank one, as tiffcp writes it, takes 9 bytes in 2-D coding
 * and 15 in 1-D at 16384 pixels wide), a byte-aligned CCITT RLE row a byte
 * and a word-aligned one a word; a NeXT row a byte; a
 * ThunderScan byte at most 63 pixels; a LogLuv run of 129 bytes of a
 * plane 2, and LogLuv 24 three bytes a pixel; a JPEG 8 x 8 block of the
 * full-resolution component one bit of its first scan. JBIG and LERC code
 * a page of one colour in a few hundred bytes whatever its size: their
 * pieces' headers say what they decode to instead.
 */
uint64_t LeastStoredBytes(const ImageLayout &l)
{
    const uint64_t width = l.width;
    const uint64_t height = l.height;
    const uint64_t samples = l.samplesPerPixel == 0 ? 1 : l.samplesPerPixel;
    const uint64_t bits = l.bitsPerSample == 0 ? 1 : l.bitsPerSample;
    const uint64_t pixels = Times(width, height);
    /* Uncompressed YCbCr may be subsampled: only its luma plane is certain
     * to be there in full. */
    const bool lumaOnly = l.photometric == PHOTOMETRIC_YCBCR;
    uint64_t rowBytes;
    if (lumaOnly) {
        rowBytes = (Times(width, bits) + 7) / 8;
    } else if (l.planar == PLANARCONFIG_SEPARATE) {
        rowBytes = Times((Times(width, bits) + 7) / 8, samples);
    } else {
        rowBytes = (Times(Times(width, samples), bits) + 7) / 8;
    }
    const uint64_t decoded = Times(rowBytes, height);
    /* Rows coded one after another: each plane of a separate image has its
     * own. */
    const uint64_t rows = Times(height, l.planar == PLANARCONFIG_SEPARATE ? samples : 1);
    switch (l.compression) {
    case COMPRESSION_NONE:
        return decoded;
    case COMPRESSION_PACKBITS:
        return decoded / 64;
    case COMPRESSION_LZW:
        return decoded / 2048;
    case COMPRESSION_ZSTD:
        return decoded / 32768;
    case COMPRESSION_LZMA:
        return decoded / 16384;
    case COMPRESSION_ADOBE_DEFLATE:
    case COMPRESSION_DEFLATE:
        return decoded / 1100;
    case COMPRESSION_WEBP:
        return decoded / 131072;
    case COMPRESSION_PIXARLOG:
        /* Two bytes a stored sample, deflated. */
        return Times(Times(pixels, samples), 2) / 1100;
    case COMPRESSION_CCITTFAX3:
        return Times(rows, 12) / 8;
    case COMPRESSION_CCITTFAX4:
        return rows / 8;
    case COMPRESSION_CCITTRLE:
    case COMPRESSION_NEXT:
        return rows;
    case COMPRESSION_CCITTRLEW:
        return Times(rows, 2);
    case COMPRESSION_THUNDERSCAN:
        return pixels / 63;
    case COMPRESSION_SGILOG:
        /* At least two bytes a pixel in its planes of bytes. */
        return Times(pixels, 2) / 65;
    case COMPRESSION_SGILOG24:
        return Times(pixels, 3);
    case COMPRESSION_JPEG:
    case COMPRESSION_OJPEG:
        return Times((width + 7) / 8, (height + 7) / 8) / 8;
    default:
        return 0;
    }
}

/* ------------------------------------------------------------------------
 * Stored bytes
 * ------------------------------------------------------------------------ */

void StoredBytes::Add(uint64_t offset, uint64_t count)
{
    if (offset >= dataSize_ || count == 0) return;
    const uint64_t end = offset + std::min(count, dataSize_ - offset);
    if (!ordered_) {
        ranges_.push_back(offset);
        ranges_.push_back(end);
        return;
    }
    if (!any_) {
        start_ = offset;
        end_ = end;
        any_ = true;
        return;
    }
    if (offset < start_) {
        /* Out of order: from here on every range is kept, and the runs
         * joined so far are one of them. */
        ordered_ = false;
        ranges_.push_back(start_);
        ranges_.push_back(end_);
        ranges_.push_back(offset);
        ranges_.push_back(end);
        return;
    }
    if (offset <= end_) {
        end_ = std::max(end_, end);
        return;
    }
    total_ += end_ - start_;
    start_ = offset;
    end_ = end;
}

uint64_t StoredBytes::Total()
{
    if (ordered_) return any_ ? total_ + (end_ - start_) : 0;
    /* Sort the pairs by their start, then join overlapping ones. */
    const size_t n = ranges_.size() / 2;
    std::vector<size_t> order(n);
    for (size_t i = 0; i < n; i++) order[i] = i;
    std::sort(order.begin(), order.end(),
              [this](size_t a, size_t b) { return ranges_[2 * a] < ranges_[2 * b]; });
    uint64_t total = total_;
    uint64_t start = 0;
    uint64_t end = 0;
    bool open = false;
    for (size_t k : order) {
        const uint64_t s = ranges_[2 * k];
        const uint64_t e = ranges_[2 * k + 1];
        if (open && s <= end) {
            end = std::max(end, e);
            continue;
        }
        if (open) total += end - start;
        start = s;
        end = e;
        open = true;
    }
    return open ? total + (end - start) : total;
}

/* ------------------------------------------------------------------------
 * Pieces' own headers
 * ------------------------------------------------------------------------ */

static uint32_t BigEndian32(const unsigned char *p)
{
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

static uint32_t LittleEndian32(const unsigned char *p)
{
    return uint32_t(p[3]) << 24 | uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0];
}

static unsigned char Reversed(unsigned char b)
{
    b = static_cast<unsigned char>((b & 0xF0) >> 4 | (b & 0x0F) << 4);
    b = static_cast<unsigned char>((b & 0xCC) >> 2 | (b & 0x33) << 2);
    return static_cast<unsigned char>((b & 0xAA) >> 1 | (b & 0x55) << 1);
}

/*
 * A JBIG strip begins with its bi-level image header: DL, D, P, a reserved
 * byte, then the width and the height as 32-bit big-endian numbers. The
 * library hands the strip to the decoder bit-reversed unless its fill
 * order is LSB-first. A header that describes fewer bytes than the strip
 * holds decodes short, which the library pads; the height may be a
 * placeholder that a NEWLEN marker later lowers (never raises), so more is
 * no proof of anything, and the decoder's own report catches the rest.
 */
static bool JbigRefusal(const ImageLayout &l, const unsigned char *head, size_t length,
                        char *reason, size_t size)
{
    if (length < 12) return false;
    unsigned char bih[12];
    for (size_t i = 0; i < sizeof bih; i++) {
        bih[i] = l.fillOrder == FILLORDER_LSB2MSB ? head[i] : Reversed(head[i]);
    }
    const uint64_t xd = BigEndian32(bih + 4);
    const uint64_t yd = BigEndian32(bih + 8);
    /* What the decoder gives against what the strip must hold; more is
     * refused by the library itself. */
    if (Times((xd + 7) / 8, yd) >= Times((uint64_t(l.width) + 7) / 8, l.height)) return false;
    std::snprintf(reason, size, "its JBIG header describes %s pixels", ImageSizeText(xd, yd).text);
    return true;
}

/*
 * A LERC blob stored as it is begins with "Lerc2 ", its version (32-bit
 * little-endian), from version 3 on a checksum, then its rows and columns.
 * Blobs with an additional compression show nothing without inflating.
 */
static bool LercRefusal(const ImageLayout &l, const unsigned char *head, size_t length,
                        char *reason, size_t size)
{
    if (length < 22 || std::memcmp(head, "Lerc2 ", 6) != 0) return false;
    const uint32_t version = LittleEndian32(head + 6);
    const size_t at = version >= 3 ? 14 : 10;
    const uint32_t rows = LittleEndian32(head + at);
    const uint32_t columns = LittleEndian32(head + at + 4);
    if (columns == l.PieceWidth() && rows == l.PieceHeight()) return false;
    std::snprintf(reason, size, "its first LERC blob holds %s pixels of its %s",
                  ImageSizeText(columns, rows).text,
                  ImageSizeText(l.PieceWidth(), l.PieceHeight()).text);
    return true;
}

/*
 * An old-style JPEG stream's frame header (SOF0, SOF1 or SOF3, the frames
 * the library decodes): the page is refused where the library would refuse
 * it, but before a photo is sized for it, and where the frame is larger
 * than the image's strips or tiles could hold. Markers are walked from SOI
 * by their lengths; a stream that shows no frame before its scan, or
 * within the bytes given, is left to the library.
 */
static bool OldJpegRefusal(const ImageLayout &l, const unsigned char *head, size_t length,
                           char *reason, size_t size)
{
    if (length < 4 || head[0] != 0xFF || head[1] != 0xD8) return false;
    size_t at = 2;
    while (at + 4 <= length) {
        if (head[at] != 0xFF) return false;
        const unsigned char marker = head[at + 1];
        if (marker == 0xFF) {
            at++;
            continue;
        }
        if (marker == 0xDA || marker == 0xD9) return false;
        if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {
            at += 2;
            continue;
        }
        const size_t segment = size_t(head[at + 2]) << 8 | head[at + 3];
        if (marker == 0xC0 || marker == 0xC1 || marker == 0xC3) {
            if (at + 9 > length) return false;
            const uint32_t y = uint32_t(head[at + 5]) << 8 | head[at + 6];
            const uint32_t x = uint32_t(head[at + 7]) << 8 | head[at + 8];
            const uint64_t stripWidth = l.PieceWidth();
            /* The library's rows: a tiled image's whole columns of tiles,
             * else the page's. */
            const uint64_t allRows = l.tiled && l.tileLength > 0
                                         ? Over(l.height, l.tileLength) * l.tileLength
                                         : l.height;
            const bool shortRows = y < l.height && y < allRows;
            const bool badWidth = (x < l.width && x < stripWidth) || x > stripWidth;
            if (!shortRows && !badWidth) return false;
            std::snprintf(reason, size, "its JPEG frame header describes %s pixels",
                          ImageSizeText(x, y).text);
            return true;
        }
        if (segment < 2) return false;
        at += 2 + segment;
    }
    return false;
}

bool PieceHeaderRefusal(const ImageLayout &layout, const unsigned char *head, size_t length,
                        char *reason, size_t size)
{
    switch (layout.compression) {
    case COMPRESSION_JBIG:
        return JbigRefusal(layout, head, length, reason, size);
    case COMPRESSION_LERC:
        return LercRefusal(layout, head, length, reason, size);
    case COMPRESSION_OJPEG:
        return OldJpegRefusal(layout, head, length, reason, size);
    default:
        return false;
    }
}

bool HasPieceHeader(uint32_t compression)
{
    return compression == COMPRESSION_JBIG || compression == COMPRESSION_LERC ||
           compression == COMPRESSION_OJPEG;
}

bool PieceSizeRefusal(const ImageLayout &layout, char *reason, size_t size)
{
    /* WebP's bitstream codes each side in 14 bits. */
    constexpr uint64_t kWebpSide = 16383;
    if (layout.compression != COMPRESSION_WEBP ||
        (layout.PieceWidth() <= kWebpSide && layout.PieceHeight() <= kWebpSide)) {
        return false;
    }
    std::snprintf(reason, size, "its WebP %s of %s pixels exceed 16383 a side",
                  layout.tiled ? "tiles" : "strips",
                  ImageSizeText(layout.PieceWidth(), layout.PieceHeight()).text);
    return true;
}

ImageSizeText::ImageSizeText(uint64_t width, uint64_t height)
{
    std::snprintf(text, sizeof text, "%llu x %llu", static_cast<unsigned long long>(width),
                  static_cast<unsigned long long>(height));
}
