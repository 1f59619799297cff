/*
 * The system libtiff as the PixarLog reference.
 *
 *   pixarlog_ref write OUT KIND ORDER LAYOUT
 *       writes a PixarLog image with the system libtiff and the caller's
 *       samples it was given to OUT.samples (row-major, contiguous, the
 *       machine's byte order). KIND: grey8 greya8 rgb8 rgba8 grey16 rgb16
 *       greyf rgbf; ORDER: l or b; LAYOUT: strip (one strip), strips
 *       (three rows a strip), tiled (16 x 16 tiles; RowsPerStrip is set as
 *       well, which the library's PixarLog writer needs to size its buffer),
 *       planar (one plane a sample, three rows a strip).
 *   pixarlog_ref rgba IN OUT
 *       writes the system libtiff's RGBA reading of IN to OUT: 4 bytes a
 *       pixel, top row first.
 *
 * Exits 0 on success; on failure prints the library's message.
 */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <tiffio.h>

enum { kWidth = 32, kHeight = 20 };

static void ReportError(const char *module, const char *fmt, va_list ap)
{
    if (module != NULL) fprintf(stderr, "%s: ", module);
    vfprintf(stderr, fmt, ap);
    fputc('\n', stderr);
}

/* The pattern: every sample differs from its neighbours, rises and falls
 * along the row, and (for floats) leaves the 0..1 range on both sides. */
static unsigned Base(unsigned x, unsigned y, unsigned c)
{
    unsigned v = (x * 37 + y * 23 + c * 71) % 512;
    return v < 256 ? v : 511 - v;
}

static int WriteSamples(const char *path, const void *data, size_t bytes)
{
    FILE *f = fopen(path, "wb");
    if (f == NULL) return 0;
    int ok = fwrite(data, 1, bytes, f) == bytes;
    return fclose(f) == 0 && ok;
}

static int Write(const char *out, const char *kind, const char *order, const char *layout)
{
    int spp, bits;
    if (!strcmp(kind, "grey8")) spp = 1, bits = 8;
    else if (!strcmp(kind, "greya8")) spp = 2, bits = 8;
    else if (!strcmp(kind, "rgb8")) spp = 3, bits = 8;
    else if (!strcmp(kind, "rgba8")) spp = 4, bits = 8;
    else if (!strcmp(kind, "grey16")) spp = 1, bits = 16;
    else if (!strcmp(kind, "rgb16")) spp = 3, bits = 16;
    else if (!strcmp(kind, "greyf")) spp = 1, bits = 32;
    else if (!strcmp(kind, "rgbf")) spp = 3, bits = 32;
    else {
        fprintf(stderr, "unknown kind %s\n", kind);
        return 0;
    }
    const int tiled = !strcmp(layout, "tiled"), planar = !strcmp(layout, "planar");
    const size_t bytesPer = (size_t)bits / 8, count = (size_t)kWidth * kHeight * spp;
    uint8_t *samples = malloc(count * bytesPer);
    for (unsigned y = 0; y < kHeight; y++) {
        for (unsigned x = 0; x < kWidth; x++) {
            for (unsigned c = 0; c < (unsigned)spp; c++) {
                size_t i = ((size_t)y * kWidth + x) * spp + c;
                unsigned b = Base(x, y, c);
                if (bits == 8) samples[i] = (uint8_t)b;
                else if (bits == 16) ((uint16_t *)samples)[i] = (uint16_t)(b * 257 + (x & 3) * 61);
                else ((float *)samples)[i] = (float)b / 200.0f - 0.1f;
            }
        }
    }
    char mode[4] = {'w', order[0] == 'b' ? 'b' : 'l', 0, 0};
    TIFF *tif = TIFFOpen(out, mode);
    if (tif == NULL) return 0;
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, kWidth);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, kHeight);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, spp);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, bits);
    TIFFSetField(tif, TIFFTAG_SAMPLEFORMAT, bits == 32 ? SAMPLEFORMAT_IEEEFP : SAMPLEFORMAT_UINT);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, spp >= 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK);
    if (spp == 2 || spp == 4) {
        uint16_t extra = EXTRASAMPLE_UNASSALPHA;
        TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, 1, &extra);
    }
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, planar ? PLANARCONFIG_SEPARATE : PLANARCONFIG_CONTIG);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_PIXARLOG);
    int ok = 1;
    if (tiled) {
        TIFFSetField(tif, TIFFTAG_TILEWIDTH, 16);
        TIFFSetField(tif, TIFFTAG_TILELENGTH, 16);
        TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 16);
        const size_t tileBytes = 16 * 16 * spp * bytesPer;
        uint8_t *tile = malloc(tileBytes);
        for (unsigned ty = 0; ok && ty < kHeight; ty += 16) {
            for (unsigned tx = 0; ok && tx < kWidth; tx += 16) {
                memset(tile, 0, tileBytes);
                for (unsigned y = ty; y < ty + 16 && y < kHeight; y++) {
                    for (unsigned x = tx; x < tx + 16 && x < kWidth; x++) {
                        memcpy(tile + (((y - ty) * 16 + (x - tx)) * spp) * bytesPer,
                               samples + (((size_t)y * kWidth + x) * spp) * bytesPer,
                               spp * bytesPer);
                    }
                }
                ok = TIFFWriteTile(tif, tile, tx, ty, 0, 0) >= 0;
            }
        }
        free(tile);
    } else if (planar) {
        TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 3);
        uint8_t *row = malloc(kWidth * bytesPer);
        for (int c = 0; ok && c < spp; c++) {
            for (unsigned y = 0; ok && y < kHeight; y++) {
                for (unsigned x = 0; x < kWidth; x++) {
                    memcpy(row + x * bytesPer,
                           samples + (((size_t)y * kWidth + x) * spp + c) * bytesPer, bytesPer);
                }
                ok = TIFFWriteScanline(tif, row, y, (uint16_t)c) >= 0;
            }
        }
        free(row);
    } else {
        const int rows = !strcmp(layout, "strips") ? 3 : kHeight;
        TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, rows);
        const size_t rowBytes = (size_t)kWidth * spp * bytesPer;
        /* The library may swap the data it is given in place: hand it a
         * copy, so the samples file keeps the machine's order. */
        uint8_t *copy = malloc(count * bytesPer);
        memcpy(copy, samples, count * bytesPer);
        for (unsigned y = 0, strip = 0; ok && y < kHeight; y += rows, strip++) {
            unsigned n = y + rows > kHeight ? kHeight - y : (unsigned)rows;
            ok = TIFFWriteEncodedStrip(tif, strip, copy + y * rowBytes, n * rowBytes) >= 0;
        }
        free(copy);
    }
    TIFFClose(tif);
    char path[4096];
    snprintf(path, sizeof path, "%s.samples", out);
    ok = ok && WriteSamples(path, samples, count * bytesPer);
    free(samples);
    return ok;
}

static int Rgba(const char *in, const char *out)
{
    TIFF *tif = TIFFOpen(in, "r");
    if (tif == NULL) return 0;
    uint32_t w = 0, h = 0;
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w);
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h);
    uint32_t *raster = malloc((size_t)w * h * 4 + 4);
    int ok = TIFFReadRGBAImageOriented(tif, w, h, raster, ORIENTATION_TOPLEFT, 1);
    TIFFClose(tif);
    uint8_t *bytes = malloc((size_t)w * h * 4 + 4);
    for (size_t i = 0; i < (size_t)w * h; i++) {
        bytes[4 * i] = (uint8_t)TIFFGetR(raster[i]);
        bytes[4 * i + 1] = (uint8_t)TIFFGetG(raster[i]);
        bytes[4 * i + 2] = (uint8_t)TIFFGetB(raster[i]);
        bytes[4 * i + 3] = (uint8_t)TIFFGetA(raster[i]);
    }
    ok = ok && WriteSamples(out, bytes, (size_t)w * h * 4);
    free(bytes);
    free(raster);
    return ok;
}

int main(int argc, char **argv)
{
    TIFFSetErrorHandler(ReportError);
    TIFFSetWarningHandler(NULL);
    int ok;
    if (argc == 6 && !strcmp(argv[1], "write")) ok = Write(argv[2], argv[3], argv[4], argv[5]);
    else if (argc == 4 && !strcmp(argv[1], "rgba")) ok = Rgba(argv[2], argv[3]);
    else {
        fprintf(stderr, "usage: pixarlog_ref write OUT KIND ORDER LAYOUT | rgba IN OUT\n");
        return 2;
    }
    return ok ? 0 : 1;
}
