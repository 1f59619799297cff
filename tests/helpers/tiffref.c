/*
 * tiffref: what the system's libtiff makes of a TIFF file, for the tests to
 * compare with.
 *
 *   tiffref info FILE
 *       One line per directory of the main chain, as far as the library
 *       follows it: "<index> <compression> <width> <height>". Exit 0.
 *   tiffref rgb FILE INDEX
 *       The directory's pixels through the RGBA reader (alpha dropped), as a
 *       binary PPM with the header "P6\n<w> <h>\n255\n" and rows top-down.
 *       Exit 0.
 *   tiffref rgba FILE INDEX
 *       The same with alpha: the header "RGBA\n<w> <h>\n255\n", then four
 *       bytes a pixel as the reader gives them (colours premultiplied).
 *   tiffref region FILE INDEX X Y W H
 *       The W x H pixels whose top-left corner is column X, row Y, as "rgb"
 *       writes them: the RGBA reader starts at row Y (its own row offset)
 *       and reads H whole rows, which are cut to the columns here, so only
 *       that much raster is held, whatever the page's height. (Its column
 *       offset counts bytes, not pixels, in samples of less than 8 bits.)
 *
 * Any failure (open, directory, allocation, or an error the library reported
 * during the read, even one it went on past) prints the library's last error
 * text on stderr and exits 1; a usage error exits 2.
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

static int Info(TIFF *tif)
{
    int index = 0;
    do {
        uint16_t compression = 1;
        uint32_t width = 0, height = 0;
        TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &compression);
        TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width);
        TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &height);
        printf("%d %u %lu %lu\n", index, compression, (unsigned long)width,
               (unsigned long)height);
        index++;
    } while (TIFFReadDirectory(tif) == 1);
    return 0;
}

static int Rgb(TIFF *tif, long index, int withAlpha)
{
    for (long i = 0; i < index; i++) {
        if (TIFFReadDirectory(tif) != 1) return Fail("no such directory");
    }
    uint32_t width = 0, height = 0;
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width);
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &height);
    if (width == 0 || height == 0 || (uint64_t)width * height > (UINT64_C(1) << 28)) {
        return Fail("unusable image size");
    }
    uint32_t *raster = malloc((size_t)width * height * sizeof(uint32_t));
    if (raster == NULL) return Fail("out of memory");
    int ok = TIFFReadRGBAImage(tif, width, height, raster, 0);
    if (!ok || errorSeen) {
        free(raster);
        return Fail("the RGBA reader failed");
    }
    printf("%s\n%lu %lu\n255\n", withAlpha ? "RGBA" : "P6", (unsigned long)width,
           (unsigned long)height);
    const int n = withAlpha ? 4 : 3;
    unsigned char *row = malloc((size_t)width * n);
    if (row == NULL) {
        free(raster);
        return Fail("out of memory");
    }
    /* The RGBA reader stores rows bottom-up. */
    for (uint32_t y = 0; y < height; y++) {
        const uint32_t *src = raster + (size_t)(height - 1 - y) * width;
        for (uint32_t x = 0; x < width; x++) {
            row[n * x] = (unsigned char)TIFFGetR(src[x]);
            row[n * x + 1] = (unsigned char)TIFFGetG(src[x]);
            row[n * x + 2] = (unsigned char)TIFFGetB(src[x]);
            if (withAlpha) row[n * x + 3] = (unsigned char)TIFFGetA(src[x]);
        }
        fwrite(row, n, width, stdout);
    }
    free(row);
    free(raster);
    return 0;
}

static int Region(TIFF *tif, long index, char **corner)
{
    for (long i = 0; i < index; i++) {
        if (TIFFReadDirectory(tif) != 1) return Fail("no such directory");
    }
    unsigned long v[4];
    for (int k = 0; k < 4; k++) {
        char *end;
        v[k] = strtoul(corner[k], &end, 10);
        if (*end != '\0' || v[k] > UINT32_MAX) return Fail("bad region");
    }
    uint32_t w = (uint32_t)v[2], h = (uint32_t)v[3];
    if (w == 0 || h == 0 || (uint64_t)w * h > (UINT64_C(1) << 28)) return Fail("bad region");
    char reason[1024];
    TIFFRGBAImage img;
    if (!TIFFRGBAImageBegin(&img, tif, 0, reason)) return Fail(reason);
    if (v[0] + w > img.width || v[1] + h > img.height) {
        TIFFRGBAImageEnd(&img);
        return Fail("region outside the image");
    }
    /* Rows top-down, as the photo holds them. */
    img.req_orientation = ORIENTATION_TOPLEFT;
    img.row_offset = (int)v[1];
    const uint32_t across = img.width;
    if ((uint64_t)across * h > (UINT64_C(1) << 28)) {
        TIFFRGBAImageEnd(&img);
        return Fail("bad region");
    }
    uint32_t *raster = malloc((size_t)across * h * sizeof(uint32_t));
    if (raster == NULL) {
        TIFFRGBAImageEnd(&img);
        return Fail("out of memory");
    }
    int ok = TIFFRGBAImageGet(&img, raster, across, h);
    TIFFRGBAImageEnd(&img);
    if (!ok || errorSeen) {
        free(raster);
        return Fail("the RGBA reader failed");
    }
    printf("P6\n%lu %lu\n255\n", (unsigned long)w, (unsigned long)h);
    for (uint32_t y = 0; y < h; y++) {
        const uint32_t *src = raster + (size_t)y * across + v[0];
        for (uint32_t x = 0; x < w; x++) {
            unsigned char rgb[3] = {(unsigned char)TIFFGetR(src[x]), (unsigned char)TIFFGetG(src[x]),
                                    (unsigned char)TIFFGetB(src[x])};
            fwrite(rgb, 1, 3, stdout);
        }
    }
    free(raster);
    return 0;
}

int main(int argc, char **argv)
{
    int pixels = argc == 4 && (strcmp(argv[1], "rgb") == 0 || strcmp(argv[1], "rgba") == 0);
    int region = argc == 8 && strcmp(argv[1], "region") == 0;
    if (!pixels && !region && !(argc == 3 && strcmp(argv[1], "info") == 0)) {
        fprintf(stderr, "usage: tiffref info FILE | tiffref rgb|rgba FILE INDEX | "
                        "tiffref region FILE INDEX X Y W H\n");
        return 2;
    }
    KeepLibraryErrors();
    TIFF *tif = TIFFOpen(argv[2], "r");
    if (tif == NULL) return Fail("cannot open");
    int result;
    if (argv[1][0] == 'i') {
        result = Info(tif);
    } else {
        char *end;
        long index = strtol(argv[3], &end, 10);
        if (*end != '\0' || index < 0) {
            TIFFClose(tif);
            fprintf(stderr, "bad index %s\n", argv[3]);
            return 2;
        }
        result = region ? Region(tif, index, argv + 4)
                        : Rgb(tif, index, strcmp(argv[1], "rgba") == 0);
    }
    TIFFClose(tif);
    fflush(stdout);
    return result;
}
