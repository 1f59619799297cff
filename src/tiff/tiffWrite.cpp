/*
 * Writing a photo block as TIFF: the write options, and the directory with
 * one strip of 8-bit grey or RGB samples.
 */
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "tiffFormat.h"
#include "tiffLibraries.h"
#include "tiffMessage.h"
#include "tiffPrefault.h"

static const char *const kModeNative = "w";
static const char *const kModeLittle = "wl";
static const char *const kModeBig = "wb";

/* True when the text equals the first n characters of the keyword. */
static bool IsPrefixOf(const char *text, size_t n, const char *keyword)
{
    return n <= std::strlen(keyword) && std::strncmp(text, keyword, n) == 0;
}

/*
 * ParseWriteOptions: turns the format value into a compression scheme and an
 * open mode. Defaults: no compression, the machine's byte order.
 */
int ParseWriteOptions(Tcl_Interp *interp, Tcl_Obj *format, WriteOptions *optionsPtr)
{
    static const char *const optionNames[] = {"-compression", "-byteorder", "-append", nullptr};
    WriteOptions &options = *optionsPtr;
    options.scheme = COMPRESSION_NONE;
    options.mode = kModeNative;
    options.append = false;
    int count = 0;
    Tcl_Obj **elements = nullptr;
    if (baseTable->pixlListElements(interp, format, &count, &elements) != TCL_OK) {
        return TCL_ERROR;
    }
    if (count == 0) return TCL_OK;

    const char *compression = "none";
    const char *byteOrder = "";
    for (int i = 1; i < count; i += 2) {
        int index;
        if (Tcl_GetIndexFromObj(interp, elements[i], optionNames, "format option", 0, &index) !=
            TCL_OK) {
            return TCL_ERROR;
        }
        if (i == count - 1) {
            Tcl_AppendResult(interp, "No value for option \"",
                             Tcl_GetStringFromObj(elements[i], nullptr), "\"", (char *)nullptr);
            return TCL_ERROR;
        }
        if (index == 0) {
            compression = Tcl_GetStringFromObj(elements[i + 1], nullptr);
        } else if (index == 1) {
            byteOrder = Tcl_GetStringFromObj(elements[i + 1], nullptr);
        } else {
            int append;
            if (Tcl_GetBooleanFromObj(interp, elements[i + 1], &append) != TCL_OK) {
                return TCL_ERROR;
            }
            options.append = append != 0;
        }
    }

    size_t n = std::strlen(compression);
    int scheme = -1;
    switch (compression[0]) {
    case 'n':
        if (IsPrefixOf(compression, n, "none")) scheme = COMPRESSION_NONE;
        break;
    case 'd':
        if (IsPrefixOf(compression, n, "deflate")) scheme = COMPRESSION_DEFLATE;
        break;
    case 'j':
        if (IsPrefixOf(compression, n, "jpeg")) scheme = COMPRESSION_JPEG;
        break;
    case 'l':
        if (n >= 2) {
            if (IsPrefixOf(compression, n, "logluv")) {
                scheme = COMPRESSION_SGILOG;
            } else if (IsPrefixOf(compression, n, "lzw")) {
                scheme = COMPRESSION_LZW;
            }
        }
        break;
    case 'p':
        if (n >= 2) {
            if (IsPrefixOf(compression, n, "packbits")) {
                scheme = COMPRESSION_PACKBITS;
            } else if (IsPrefixOf(compression, n, "pixarlog")) {
                scheme = COMPRESSION_PIXARLOG;
            }
        }
        break;
    default:
        break;
    }
    if (scheme < 0) {
        Tcl_AppendResult(interp, "invalid compression mode \"", compression,
                         "\": should be deflate, jpeg, logluv, lzw, packbits, pixarlog, or none",
                         (char *)nullptr);
        return TCL_ERROR;
    }
    options.scheme = scheme;

    n = std::strlen(byteOrder);
    const char *mode = nullptr;
    switch (byteOrder[0]) {
    case '\0': mode = kModeNative; break;
    case 's':
        if (IsPrefixOf(byteOrder, n, "smallendian")) mode = kModeLittle;
        break;
    case 'l':
        if (IsPrefixOf(byteOrder, n, "littleendian")) mode = kModeLittle;
        break;
    case 'b':
        if (IsPrefixOf(byteOrder, n, "bigendian")) mode = kModeBig;
        break;
    case 'n':
        if (IsPrefixOf(byteOrder, n, "network")) mode = kModeBig;
        break;
    default:
        break;
    }
    if (mode == nullptr) {
        Tcl_AppendResult(interp, "invalid byteorder \"", byteOrder,
                         "\": should be bigendian, littleendian, network, smallendian, or {}",
                         (char *)nullptr);
        return TCL_ERROR;
    }
    options.mode = mode;
    return TCL_OK;
}

/*
 * One row in a photo's own layout (four bytes a pixel: red, green, blue,
 * alpha) as RGB, fully transparent pixels light grey: the same bytes as the
 * general copy below. Nearly every write goes through here, so on a
 * little-endian machine four pixels at a time become three words.
 */
static void PackPhotoRow(const unsigned char *pixel, uint32_t width, unsigned char *out)
{
    uint32_t col = 0;
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    constexpr uint32_t kGrey = 0x00d9d9d9; /* 217, 217, 217 */
    for (; col + 4 <= width; col += 4, pixel += 16, out += 12) {
        uint32_t p[4];
        std::memcpy(p, pixel, sizeof p);
        for (uint32_t &v : p) v = (v >> 24) == 0 ? kGrey : v;
        /* Stored word by word: gathered in an array first, the compiler
         * reads the array back in wider pieces than it wrote it, which stalls
         * the store buffer on every four pixels. */
        uint32_t w0 = (p[0] & 0xffffff) | (p[1] << 24);
        uint32_t w1 = ((p[1] >> 8) & 0xffff) | (p[2] << 16);
        uint32_t w2 = ((p[2] >> 16) & 0xff) | (p[3] << 8);
        std::memcpy(out, &w0, 4);
        std::memcpy(out + 4, &w1, 4);
        std::memcpy(out + 8, &w2, 4);
    }
#endif
    for (; col < width; col++, pixel += 4, out += 3) {
        bool clear = pixel[3] == 0;
        out[0] = clear ? 217 : pixel[0];
        out[1] = clear ? 217 : pixel[1];
        out[2] = clear ? 217 : pixel[2];
    }
}

/* The piece of an uncompressed strip packed and handed over at a time: well
 * inside a second-level cache. */
constexpr uint64_t kWritePieceBytes = 256 * 1024;

/*
 * PackRows: rows first .. first + count - 1 of the block into out, n bytes a
 * pixel in TIFF order (grey, or red, green, blue).
 */
static void PackRows(const Tk_PhotoImageBlock &block, int n, uint32_t first, uint32_t count,
                     unsigned char *out)
{
    const uint32_t width = static_cast<uint32_t>(block.width);
    const size_t rowBytes = size_t(n) * width;
    Prefaulter prefaulter(out, uint64_t(count) * rowBytes);
    int green = block.offset[1] - block.offset[0];
    int blue = block.offset[2] - block.offset[0];
    int m = block.offset[0] > block.offset[2] ? block.offset[0] : block.offset[2];
    int alpha = (m + 1 < block.pixelSize) ? m + 1 - block.offset[0] : 0;
    for (uint32_t row = first; row < first + count; row++) {
        const unsigned char *pixel =
            block.pixelPtr + block.offset[0] + int64_t(row) * block.pitch;
        prefaulter.Ahead(out + rowBytes);
        if (n == 1) {
            for (uint32_t col = 0; col < width; col++, pixel += block.pixelSize) {
                *out++ = pixel[0];
            }
        } else if (block.pixelSize == 4 && green == 1 && blue == 2 && alpha == 3) {
            PackPhotoRow(pixel, width, out);
            out += rowBytes;
        } else {
            for (uint32_t col = 0; col < width; col++, pixel += block.pixelSize) {
                if (alpha != 0 && pixel[alpha] == 0) {
                    out[0] = out[1] = out[2] = 217;
                } else {
                    out[0] = pixel[0];
                    out[1] = pixel[green];
                    out[2] = pixel[blue];
                }
                out += 3;
            }
        }
    }
}

/*
 * EncodeFromBlock: sets the directory's tags and writes the block as one
 * strip of 8-bit grey (when red, green and blue offsets coincide) or RGB
 * samples. Fully transparent RGB pixels become 217, 217, 217. Returns
 * TCL_ERROR when the strip write fails or the TIFF library reported an error
 * (left pending for the caller), or when the strip buffer cannot be had.
 */
int EncodeFromBlock(Tcl_Interp *interp, TIFF *tiff, const WriteOptions &options,
                    const Tk_PhotoImageBlock &block)
{
    const int scheme = options.scheme;
    int n = (block.offset[0] == block.offset[1] && block.offset[0] == block.offset[2]) ? 1 : 3;
    uint32_t width = static_cast<uint32_t>(block.width);
    uint32_t height = static_cast<uint32_t>(block.height);

    tiffTable->TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, width);
    tiffTable->TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, height);
    tiffTable->TIFFSetField(tiff, TIFFTAG_COMPRESSION, scheme);
    tiffTable->TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    /* Set twice on purpose: codecs and other users watching the tag calls
     * see the sequence every release has made; only the second value,
     * set once the sample size is known, reaches the file. */
    tiffTable->TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, 1);
    tiffTable->TIFFSetField(tiff, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT);
    tiffTable->TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, height);
    tiffTable->TIFFSetField(tiff, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
    tiffTable->TIFFSetField(tiff, TIFFTAG_XRESOLUTION, 1200.0);
    tiffTable->TIFFSetField(tiff, TIFFTAG_YRESOLUTION, 1200.0);
    tiffTable->TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 8);
    tiffTable->TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, n);
    tiffTable->TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC,
                            n == 1 ? PHOTOMETRIC_MINISBLACK : PHOTOMETRIC_RGB);

    uint64_t stripBytes = uint64_t(n) * width * height;
    const size_t rowBytes = size_t(n) * width;
    /* The block's memory is the strip only when it holds exactly the
     * strip's bytes in red, green, blue order; a block of three-byte pixels
     * in another order goes through the copy, which honours the offsets. */
    bool inOrder = n == 1 || (block.offset[0] == 0 && block.offset[1] == 1 &&
                              block.offset[2] == 2);
    if (block.pitch == n * block.width && block.pixelSize == n && inOrder) {
        tmsize_t written = tiffTable->TIFFWriteEncodedStrip(tiff, 0, block.pixelPtr,
                                                            static_cast<tmsize_t>(stripBytes));
        return (written == -1 || LibraryMessagePending()) ? TCL_ERROR : TCL_OK;
    }

    /* Uncompressed samples go to the file as they are: instead of a copy of
     * the whole image, the strip is appended a few hundred kilobytes at a
     * time from one small buffer that stays in the cache. The file is the
     * same byte for byte; what is saved is a buffer of three bytes a pixel,
     * whose first touch costs more than packing it. */
    uint32_t pieceRows = height;
    if (scheme == COMPRESSION_NONE && tiffTable->TIFFWriteRawStrip != nullptr && rowBytes > 0) {
        uint64_t fit = kWritePieceBytes / rowBytes;
        if (fit < pieceRows) pieceRows = fit > 0 ? static_cast<uint32_t>(fit) : 1;
    }
    uint64_t bufferBytes = uint64_t(pieceRows) * rowBytes;
    char *taken;
    if (bufferBytes > UINT_MAX ||
        (taken = Tcl_AttemptAlloc(static_cast<unsigned int>(bufferBytes))) == nullptr) {
        char size[64];
        std::snprintf(size, sizeof size, "%lu x %lu", static_cast<unsigned long>(width),
                      static_cast<unsigned long>(height));
        Tcl_AppendResult(interp, "not enough memory to write an image of ", size,
                         " pixels", (char *)nullptr);
        return TCL_ERROR;
    }
    unsigned char *buffer = reinterpret_cast<unsigned char *>(taken);
    bool ok = true;
    if (pieceRows == height) {
        PackRows(block, n, 0, height, buffer);
        ok = tiffTable->TIFFWriteEncodedStrip(tiff, 0, buffer,
                                              static_cast<tmsize_t>(stripBytes)) != -1;
    } else {
        for (uint32_t row = 0; ok && row < height; row += pieceRows) {
            uint32_t rows = height - row < pieceRows ? height - row : pieceRows;
            PackRows(block, n, row, rows, buffer);
            ok = tiffTable->TIFFWriteRawStrip(tiff, 0, buffer,
                                              static_cast<tmsize_t>(rows * rowBytes)) != -1 &&
                 !LibraryMessagePending();
        }
    }
    Tcl_Free(taken);
    return (!ok || LibraryMessagePending()) ? TCL_ERROR : TCL_OK;
}

