/*
 * The reference for the end-to-end figures: the system's libtiff (with its
 * own codecs) doing what the format does around Tk, on files.
 *
 *   bench_sysref decode FILE REPS     open, TIFFReadRGBAImage into a fresh
 *                                     raster, close
 *   bench_sysref encode PPM OUT COMPRESSION ROWS REPS [photo]
 *                                     open, the writer's tags, the strips
 *                                     (ROWS per strip, 0 for one), close;
 *                                     with "photo" the pixels start as a
 *                                     Tk photo holds them (4 bytes a pixel)
 *                                     and taking them out is timed too;
 *                                     with "tiles" the image goes in tiles
 *                                     of 256 x 256 instead of strips
 *
 * Each repetition prints "ms <time>"; the end prints "peak <KiB>".
 */
#include "benchutil.h"

static int Decode(const char *path, int reps)
{
    for (int i = 0; i < reps; i++) {
        double t0 = NowMs();
        TIFF *tif = TIFFOpen(path, "r");
        if (tif == NULL) return 1;
        uint32_t w = 0, h = 0;
        TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w);
        TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h);
        uint32_t *raster = _TIFFmalloc((tmsize_t)w * h * 4);
        if (raster == NULL || !TIFFReadRGBAImage(tif, w, h, raster, 0)) {
            fprintf(stderr, "%s: decode failed\n", path);
            return 1;
        }
        _TIFFfree(raster);
        TIFFClose(tif);
        printf("ms %.3f\n", NowMs() - t0);
    }
    return 0;
}

/* The image in tiles of 256 x 256, edge tiles padded with zeros. */
static int WriteTiles(TIFF *tif, const Image *image)
{
    const uint32_t side = 256;
    TIFFSetField(tif, TIFFTAG_TILEWIDTH, side);
    TIFFSetField(tif, TIFFTAG_TILELENGTH, side);
    uint8_t *tile = malloc((size_t)side * side * 3);
    if (tile == NULL) return 0;
    for (uint32_t y = 0; y < image->height; y += side) {
        for (uint32_t x = 0; x < image->width; x += side) {
            memset(tile, 0, (size_t)side * side * 3);
            for (uint32_t r = 0; r < side && y + r < image->height; r++) {
                uint32_t n = image->width - x < side ? image->width - x : side;
                memcpy(tile + (size_t)r * side * 3,
                       image->rgb + ((size_t)(y + r) * image->width + x) * 3, (size_t)n * 3);
            }
            if (TIFFWriteEncodedTile(tif, TIFFComputeTile(tif, x, y, 0, 0), tile,
                                     (tmsize_t)side * side * 3) < 0) {
                free(tile);
                return 0;
            }
        }
    }
    free(tile);
    return 1;
}

static int Encode(const char *ppm, const char *out, const char *compression, uint32_t rows,
                  int reps, int fromPhoto, int tiles)
{
    Image image;
    if (!LoadPpm(ppm, &image)) return 1;
    int scheme = SchemeOf(compression);
    size_t pixels = (size_t)image.width * image.height;
    uint8_t *photo = NULL;
    if (fromPhoto) {
        photo = malloc(pixels * 4);
        if (photo == NULL) return 1;
        for (size_t p = 0; p < pixels; p++) {
            memcpy(photo + 4 * p, image.rgb + 3 * p, 3);
            photo[4 * p + 3] = 255;
        }
        free(image.rgb);
    }
    for (int i = 0; i < reps; i++) {
        double t0 = NowMs();
        if (fromPhoto) {
            image.rgb = malloc(pixels * 3);
            if (image.rgb == NULL) return 1;
            for (size_t p = 0; p < pixels; p++) memcpy(image.rgb + 3 * p, photo + 4 * p, 3);
        }
        TIFF *tif = TIFFOpen(out, "w");
        if (tif == NULL) return 1;
        SetRgbTags(tif, &image, scheme, rows);
        if (!(tiles ? WriteTiles(tif, &image) : WriteStrips(tif, &image))) {
            fprintf(stderr, "%s: encode failed\n", out);
            return 1;
        }
        TIFFClose(tif);
        if (fromPhoto) free(image.rgb);
        printf("ms %.3f\n", NowMs() - t0);
    }
    if (!fromPhoto) free(image.rgb);
    free(photo);
    return 0;
}

int main(int argc, char **argv)
{
    int rc = 2;
    if (argc == 4 && strcmp(argv[1], "decode") == 0) {
        rc = Decode(argv[2], atoi(argv[3]));
    } else if ((argc == 7 || argc == 8) && strcmp(argv[1], "encode") == 0) {
        rc = Encode(argv[2], argv[3], argv[4], (uint32_t)atoi(argv[5]), atoi(argv[6]),
                    argc == 8 && strcmp(argv[7], "photo") == 0,
                    argc == 8 && strcmp(argv[7], "tiles") == 0);
    } else {
        fprintf(stderr, "usage: %s decode FILE REPS | encode PPM OUT COMPRESSION ROWS REPS [photo|tiles]\n",
                argv[0]);
    }
    if (rc == 0) printf("peak %ld\n", PeakKiB());
    return rc;
}
