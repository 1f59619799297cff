/*
 * jpegref: JPEG-in-TIFF as the system's libtiff writes and decodes it, for
 * the tests to compare with.
 *
 *   jpegref write OUT IN WIDTH HEIGHT KIND [OPTION=VALUE...]
 *       Writes one JPEG-compressed directory from IN, which holds
 *       WIDTH x HEIGHT pixels, top-down: 1 byte each for KIND "grey", 3
 *       (R G B) for "rgb" and "ycbcr". "ycbcr" has the library convert the
 *       RGB pixels to subsampled YCbCr (as tiffcp does). Options:
 *         rows=N         RowsPerStrip (default: the library's default)
 *         tile=WxH       tiles instead of strips
 *         sub=HxV        YCbCr subsampling (default 2x2)
 *         quality=N      JPEG quality
 *         tables=N       JPEGTABLESMODE: 3 tables in JPEGTables (default),
 *                        0 tables in every strip or tile
 *         planar=2       separate planes ("rgb" only)
 *   jpegref strip FILE STRIP raw|rgb
 *       The decoded bytes of one strip (TIFFReadEncodedStrip), with the
 *       codec's colour mode raw (YCbCr clumps as stored) or RGB.
 *   jpegref tables FILE
 *       The byte count of the JPEGTables tag, and its first and last two
 *       bytes in hex.
 *
 * Failures print the library's last error (or a reason) on stderr and exit
 * 1; usage errors exit 2.
 */
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <tiffio.h>

#include "liberrors.h"

static int Fail(const char *fallback)
{
    fprintf(stderr, "%s\n", errorSeen ? lastError : fallback);
    return 1;
}

static int Usage(void)
{
    fprintf(stderr, "usage: jpegref write OUT IN WIDTH HEIGHT grey|rgb|ycbcr [OPTION=VALUE...]\n"
                    "       jpegref strip FILE STRIP raw|rgb\n"
                    "       jpegref tables FILE\n");
    return 2;
}

static unsigned char *ReadAll(const char *name, size_t want)
{
    FILE *in = fopen(name, "rb");
    if (in == NULL) return NULL;
    unsigned char *bytes = malloc(want ? want : 1);
    if (bytes != NULL && fread(bytes, 1, want, in) != want) {
        free(bytes);
        bytes = NULL;
    }
    fclose(in);
    return bytes;
}

struct Options {
    long rows, tileWidth, tileHeight, subH, subV, quality, tables, planar;
};

static int ParseOptions(int argc, char **argv, struct Options *o)
{
    o->rows = 0;
    o->tileWidth = o->tileHeight = 0;
    o->subH = o->subV = 2;
    o->quality = -1;
    o->tables = -1;
    o->planar = 1;
    for (int i = 0; i < argc; i++) {
        const char *a = argv[i];
        if (sscanf(a, "rows=%ld", &o->rows) == 1) continue;
        if (sscanf(a, "tile=%ldx%ld", &o->tileWidth, &o->tileHeight) == 2) continue;
        if (sscanf(a, "sub=%ldx%ld", &o->subH, &o->subV) == 2) continue;
        if (sscanf(a, "quality=%ld", &o->quality) == 1) continue;
        if (sscanf(a, "tables=%ld", &o->tables) == 1) continue;
        if (sscanf(a, "planar=%ld", &o->planar) == 1) continue;
        fprintf(stderr, "bad option %s\n", a);
        return 0;
    }
    return 1;
}

/* Copies the rectangle (x, y, w, h) of one plane (or of all samples when
 * plane < 0) into out, padding past the image edge with zeros. */
static void Cut(const unsigned char *pixels, uint32_t width, uint32_t height, int spp, int plane,
                uint32_t x0, uint32_t y0, uint32_t w, uint32_t h, unsigned char *out)
{
    int n = plane < 0 ? spp : 1;
    for (uint32_t y = 0; y < h; y++) {
        for (uint32_t x = 0; x < w; x++) {
            for (int c = 0; c < n; c++) {
                unsigned char v = 0;
                if (x0 + x < width && y0 + y < height) {
                    size_t at = ((size_t)(y0 + y) * width + x0 + x) * spp + (plane < 0 ? c : plane);
                    v = pixels[at];
                }
                *out++ = v;
            }
        }
    }
}

static int Write(int argc, char **argv)
{
    if (argc < 7) return Usage();
    const char *outName = argv[2];
    uint32_t width = (uint32_t)strtoul(argv[4], NULL, 10);
    uint32_t height = (uint32_t)strtoul(argv[5], NULL, 10);
    const char *kind = argv[6];
    int spp = strcmp(kind, "grey") == 0 ? 1 : 3;
    struct Options o;
    if (!ParseOptions(argc - 7, argv + 7, &o)) return 2;
    if (width == 0 || height == 0 || width > 10000 || height > 10000) return Usage();
    unsigned char *pixels = ReadAll(argv[3], (size_t)width * height * spp);
    if (pixels == NULL) return Fail("cannot read the pixels");

    TIFF *tif = TIFFOpen(outName, "w");
    if (tif == NULL) {
        free(pixels);
        return Fail("cannot open the output");
    }
    int ycbcr = strcmp(kind, "ycbcr") == 0;
    int planes = o.planar == 2 ? spp : 1;
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, width);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, height);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, spp);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, o.planar == 2 ? PLANARCONFIG_SEPARATE
                                                          : PLANARCONFIG_CONTIG);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_JPEG);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC,
                 spp == 1 ? PHOTOMETRIC_MINISBLACK : ycbcr ? PHOTOMETRIC_YCBCR : PHOTOMETRIC_RGB);
    if (ycbcr) {
        TIFFSetField(tif, TIFFTAG_YCBCRSUBSAMPLING, (uint16_t)o.subH, (uint16_t)o.subV);
        TIFFSetField(tif, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
    }
    if (o.quality >= 0) TIFFSetField(tif, TIFFTAG_JPEGQUALITY, (int)o.quality);
    if (o.tables >= 0) TIFFSetField(tif, TIFFTAG_JPEGTABLESMODE, (int)o.tables);

    int ok = 1;
    if (o.tileWidth > 0) {
        uint32_t tw = (uint32_t)o.tileWidth, th = (uint32_t)o.tileHeight;
        TIFFSetField(tif, TIFFTAG_TILEWIDTH, tw);
        TIFFSetField(tif, TIFFTAG_TILELENGTH, th);
        unsigned char *tile = malloc((size_t)tw * th * spp);
        for (int p = 0; ok && p < planes; p++) {
            for (uint32_t y = 0; ok && y < height; y += th) {
                for (uint32_t x = 0; ok && x < width; x += tw) {
                    Cut(pixels, width, height, spp, planes > 1 ? p : -1, x, y, tw, th, tile);
                    ok = TIFFWriteTile(tif, tile, x, y, 0, (uint16_t)p) >= 0;
                }
            }
        }
        free(tile);
    } else {
        TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP,
                     o.rows > 0 ? (uint32_t)o.rows : TIFFDefaultStripSize(tif, 0));
        unsigned char *row = malloc((size_t)width * spp);
        for (int p = 0; ok && p < planes; p++) {
            for (uint32_t y = 0; ok && y < height; y++) {
                Cut(pixels, width, height, spp, planes > 1 ? p : -1, 0, y, width, 1, row);
                ok = TIFFWriteScanline(tif, row, y, (uint16_t)p) >= 0;
            }
        }
        free(row);
    }
    if (ok) ok = TIFFWriteDirectory(tif);
    TIFFClose(tif);
    free(pixels);
    if (!ok || errorSeen) return Fail("the write failed");
    return 0;
}

static int Strip(int argc, char **argv)
{
    if (argc != 5) return Usage();
    TIFF *tif = TIFFOpen(argv[2], "r");
    if (tif == NULL) return Fail("cannot open");
    uint32_t strip = (uint32_t)strtoul(argv[3], NULL, 10);
    int mode = strcmp(argv[4], "rgb") == 0 ? JPEGCOLORMODE_RGB : JPEGCOLORMODE_RAW;
    TIFFSetField(tif, TIFFTAG_JPEGCOLORMODE, mode);
    tmsize_t size = TIFFStripSize(tif);
    unsigned char *buffer = malloc(size > 0 ? (size_t)size : 1);
    tmsize_t got = buffer != NULL ? TIFFReadEncodedStrip(tif, strip, buffer, size) : -1;
    TIFFClose(tif);
    if (got < 0 || errorSeen) {
        free(buffer);
        return Fail("the strip read failed");
    }
    fwrite(buffer, 1, (size_t)got, stdout);
    free(buffer);
    return 0;
}

static int Tables(int argc, char **argv)
{
    if (argc != 3) return Usage();
    TIFF *tif = TIFFOpen(argv[2], "r");
    if (tif == NULL) return Fail("cannot open");
    uint32_t count = 0;
    unsigned char *bytes = NULL;
    int has = TIFFGetField(tif, TIFFTAG_JPEGTABLES, &count, &bytes);
    if (!has || bytes == NULL || count < 4) {
        TIFFClose(tif);
        return Fail("no JPEGTables");
    }
    printf("%lu %02x%02x %02x%02x\n", (unsigned long)count, bytes[0], bytes[1], bytes[count - 2],
           bytes[count - 1]);
    TIFFClose(tif);
    return 0;
}

int main(int argc, char **argv)
{
    if (argc < 2) return Usage();
    KeepLibraryErrors();
    int result;
    if (strcmp(argv[1], "write") == 0) {
        result = Write(argc, argv);
    } else if (strcmp(argv[1], "strip") == 0) {
        result = Strip(argc, argv);
    } else if (strcmp(argv[1], "tables") == 0) {
        result = Tables(argc, argv);
    } else {
        result = Usage();
    }
    fflush(stdout);
    return result;
}
