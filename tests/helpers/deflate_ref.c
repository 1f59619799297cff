/*
 * Reference side of the Deflate interop tests, on the system's libtiff.
 *
 *   deflate_ref make KIND FILE   writes an uncompressed image for tiffcp to
 *                                recompress: rgb8 (61x37 RGB), gray16
 *                                (48x29 16-bit grey: whole tiles across,
 *                                since the RGBA reader mis-steps through a
 *                                clipped 16-bit tile), float32 (23x19 one
 *                                float sample), pages (three 16x8 RGB
 *                                images, page n filled with value 40*n)
 *   deflate_ref rows FILE [INDEX] prints the image as the RGBA reader sees
 *                                it, top row first, one line per row of
 *                                "#rrggbb" words (the shape of a photo's
 *                                data), or the library's message and exit 1
 */
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <tiffio.h>

#include "liberrors.h"

static int fail(const char *what)
{
    fprintf(stderr, "%s%s%s\n", what, lastError[0] ? ": " : "", lastError);
    return 1;
}

static void commonTags(TIFF *tif, uint32_t w, uint32_t h, int spp, int bps, int format)
{
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, w);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, h);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, spp);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, bps);
    TIFFSetField(tif, TIFFTAG_SAMPLEFORMAT, format);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, spp == 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
    /* Several strips, so that strip boundaries are exercised. */
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 8);
}

static int make(const char *kind, const char *file)
{
    TIFF *tif = TIFFOpen(file, "w");
    if (tif == NULL) return fail("cannot create");
    int pages = 1;
    if (strcmp(kind, "pages") == 0) pages = 3;
    for (int page = 0; page < pages; page++) {
        if (strcmp(kind, "rgb8") == 0 || strcmp(kind, "pages") == 0) {
            uint32_t w = pages > 1 ? 16 : 61, h = pages > 1 ? 8 : 37;
            commonTags(tif, w, h, 3, 8, SAMPLEFORMAT_UINT);
            unsigned char row[61 * 3];
            for (uint32_t y = 0; y < h; y++) {
                for (uint32_t x = 0; x < w; x++) {
                    if (pages > 1) {
                        row[3 * x] = row[3 * x + 1] = row[3 * x + 2] = (unsigned char)(40 * page);
                    } else {
                        row[3 * x] = (unsigned char)(x * 4);
                        row[3 * x + 1] = (unsigned char)(y * 7);
                        row[3 * x + 2] = (unsigned char)((x * y * 13) ^ (x + y));
                    }
                }
                if (TIFFWriteScanline(tif, row, y, 0) < 0) return fail("write");
            }
        } else if (strcmp(kind, "gray16") == 0) {
            commonTags(tif, 48, 29, 1, 16, SAMPLEFORMAT_UINT);
            uint16_t row[48];
            for (uint32_t y = 0; y < 29; y++) {
                for (uint32_t x = 0; x < 48; x++) row[x] = (uint16_t)(x * 1451 + y * 2011);
                if (TIFFWriteScanline(tif, row, y, 0) < 0) return fail("write");
            }
        } else if (strcmp(kind, "float32") == 0) {
            commonTags(tif, 23, 19, 1, 32, SAMPLEFORMAT_IEEEFP);
            float row[23];
            for (uint32_t y = 0; y < 19; y++) {
                for (uint32_t x = 0; x < 23; x++) row[x] = (float)x * 0.37f - (float)y * 1.5f;
                if (TIFFWriteScanline(tif, row, y, 0) < 0) return fail("write");
            }
        } else {
            fprintf(stderr, "unknown kind %s\n", kind);
            return 2;
        }
        if (!TIFFWriteDirectory(tif)) return fail("directory");
    }
    TIFFClose(tif);
    return 0;
}

static int rows(const char *file, int index)
{
    TIFF *tif = TIFFOpen(file, "r");
    if (tif == NULL) return fail("cannot open");
    if (index > 0 && !TIFFSetDirectory(tif, (tdir_t)index)) return fail("no such image");
    uint32_t w = 0, h = 0;
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w);
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h);
    uint32_t *raster = (uint32_t *)_TIFFmalloc((tmsize_t)w * h * 4);
    if (raster == NULL) return fail("no memory");
    if (!TIFFReadRGBAImageOriented(tif, w, h, raster, ORIENTATION_TOPLEFT, 0)) {
        return fail("read");
    }
    for (uint32_t y = 0; y < h; y++) {
        for (uint32_t x = 0; x < w; x++) {
            uint32_t p = raster[y * w + x];
            printf("%s#%02x%02x%02x", x ? " " : "", TIFFGetR(p), TIFFGetG(p), TIFFGetB(p));
        }
        printf("\n");
    }
    _TIFFfree(raster);
    TIFFClose(tif);
    return 0;
}

int main(int argc, char **argv)
{
    KeepLibraryErrors();
    if (argc == 4 && strcmp(argv[1], "make") == 0) return make(argv[2], argv[3]);
    if ((argc == 3 || argc == 4) && strcmp(argv[1], "rows") == 0) {
        return rows(argv[2], argc == 4 ? atoi(argv[3]) : 0);
    }
    fprintf(stderr, "usage: deflate_ref make KIND FILE | rows FILE [INDEX]\n");
    return 2;
}
