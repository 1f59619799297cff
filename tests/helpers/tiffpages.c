/*
 * tiffpages: the system libtiff's reading of one page of a file, for the
 * collection suite and report to compare with.
 *
 *   tiffpages FILE INDEX [rgba|ppm]
 *
 * Line 1 of the output is the number of pages: the directories of the main
 * chain, as far as TIFFReadDirectory follows it (the walk -index makes).
 * Then the page INDEX as TIFFReadRGBAImageOriented(..., ORIENTATION_TOPLEFT)
 * gives it: with "rgba" (the default) a PAM image (TUPLTYPE RGB_ALPHA,
 * rows top-down), with "ppm" a binary PPM ("P6\n<w> <h>\n255\n") of the same
 * pixels, alpha dropped. Exit 0.
 *
 * A page that cannot be read (no such page, an unusable size, or an error
 * the library reported during the read, even one it went on past) prints
 * the library's last error text on stderr and exits 1, after line 1; a file
 * that cannot be opened prints nothing on stdout and exits 1. A usage error
 * exits 2.
 */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <tiffio.h>

#include "liberrors.h"

/* Beyond this many directories the chain is taken for endless. */
#define MAX_PAGES 65536

static int Fail(const char *fallback)
{
    fprintf(stderr, "%s\n", errorSeen ? lastError : fallback);
    return 1;
}

static long CountPages(TIFF *tif)
{
    long pages = 1;
    while (pages < MAX_PAGES && TIFFReadDirectory(tif) == 1) pages++;
    return pages;
}

/* Errors while opening and walking to the page count, as they do for a
 * reader that takes any pending message for a failure. */
static int DumpPage(TIFF *tif, long index, int ppm)
{
    for (long i = 0; i < index; i++) {
        if (TIFFReadDirectory(tif) != 1) return Fail("no such page");
    }
    uint32_t width = 0, height = 0;
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width);
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &height);
    if (width == 0 || height == 0 || (uint64_t)width * height > (UINT64_C(1) << 28)) {
        return Fail("unusable image size");
    }
    uint32_t *raster = malloc((size_t)width * height * sizeof(uint32_t));
    if (raster == NULL) return Fail("out of memory");
    int ok = TIFFReadRGBAImageOriented(tif, width, height, raster, ORIENTATION_TOPLEFT, 0);
    if (!ok || errorSeen) {
        free(raster);
        return Fail("the RGBA reader failed");
    }
    const int channels = ppm ? 3 : 4;
    unsigned char *row = malloc((size_t)width * channels);
    if (row == NULL) {
        free(raster);
        return Fail("out of memory");
    }
    if (ppm) {
        printf("P6\n%lu %lu\n255\n", (unsigned long)width, (unsigned long)height);
    } else {
        printf("P7\nWIDTH %lu\nHEIGHT %lu\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n",
               (unsigned long)width, (unsigned long)height);
    }
    for (uint32_t y = 0; y < height; y++) {
        const uint32_t *src = raster + (size_t)y * width;
        for (uint32_t x = 0; x < width; x++) {
            unsigned char *p = row + (size_t)x * channels;
            p[0] = (unsigned char)TIFFGetR(src[x]);
            p[1] = (unsigned char)TIFFGetG(src[x]);
            p[2] = (unsigned char)TIFFGetB(src[x]);
            if (!ppm) p[3] = (unsigned char)TIFFGetA(src[x]);
        }
        fwrite(row, channels, width, stdout);
    }
    free(row);
    free(raster);
    return 0;
}

int main(int argc, char **argv)
{
    if (argc < 3 || argc > 4 ||
        (argc == 4 && strcmp(argv[3], "rgba") != 0 && strcmp(argv[3], "ppm") != 0)) {
        fprintf(stderr, "usage: tiffpages FILE INDEX [rgba|ppm]\n");
        return 2;
    }
    char *end;
    long index = strtol(argv[2], &end, 10);
    if (*end != '\0' || index < 0) {
        fprintf(stderr, "bad index %s\n", argv[2]);
        return 2;
    }
    KeepLibraryErrors();
    /* The count on a handle of its own, so that the errors of pages past
     * the one read do not count against it. */
    TIFF *tif = TIFFOpen(argv[1], "r");
    if (tif == NULL) return Fail("cannot open");
    printf("%ld\n", CountPages(tif));
    TIFFClose(tif);
    errorSeen = 0;
    tif = TIFFOpen(argv[1], "r");
    if (tif == NULL) return Fail("cannot open");
    int result = DumpPage(tif, index, argc == 4 && strcmp(argv[3], "ppm") == 0);
    TIFFClose(tif);
    fflush(stdout);
    return result;
}
