/*
 * Codec-only figures: strips coded in memory, nothing else timed. Built
 * twice from this one source: against the system's libtiff with its built-in
 * codecs (bench_codec_sys), and against the bundled libtiff with this
 * project's codecs registered (bench_codec_ours).
 *
 *   encode PPM COMPRESSION ROWS REPS [zlib]   every strip through
 *                                             TIFFWriteEncodedStrip
 *   decode TIFF REPS [zlib]                   every strip through
 *                                             TIFFReadEncodedStrip, whole
 *                                             strips
 *
 * "zlib" makes the system library use zlib instead of libdeflate. Each
 * repetition prints "ms <processor time>"; encode also prints
 * "bytes <size>". The bench also runs them under callgrind, counting the
 * instructions inside TIFFReadEncodedStrip or TIFFWriteEncodedStrip.
 */
#include "benchutil.h"

#ifdef BENCH_OURS
void BenchRegisterCodecs(void);
#endif

static void ChooseSubcodec(TIFF *tif, int zlib)
{
    if (!zlib) return;
#if defined(TIFFTAG_DEFLATE_SUBCODEC) && !defined(BENCH_OURS)
    uint16_t scheme = 0;
    TIFFGetField(tif, TIFFTAG_COMPRESSION, &scheme);
    if (scheme == COMPRESSION_ADOBE_DEFLATE || scheme == COMPRESSION_DEFLATE) {
        TIFFSetField(tif, TIFFTAG_DEFLATE_SUBCODEC, DEFLATE_SUBCODEC_ZLIB);
    }
#else
    (void)tif;
    fprintf(stderr, "this library has no choice of Deflate library\n");
    exit(2);
#endif
}

static int Encode(const char *ppm, const char *compression, uint32_t rows, int reps, int zlib)
{
    Image image;
    if (!LoadPpm(ppm, &image)) return 1;
    int scheme = SchemeOf(compression);
    MemFile file = {0};
    for (int i = 0; i < reps; i++) {
        file.size = 0;
        TIFF *tif = MemOpen(&file, "w");
        if (tif == NULL) return 1;
        SetRgbTags(tif, &image, scheme, rows);
        ChooseSubcodec(tif, zlib);
        double t0 = CpuMs();
        if (!WriteStrips(tif, &image)) {
            fprintf(stderr, "encode failed\n");
            return 1;
        }
        double t1 = CpuMs();
        TIFFClose(tif);
        printf("ms %.3f\n", t1 - t0);
    }
    printf("bytes %llu\n", (unsigned long long)file.size);
    free(file.data);
    free(image.rgb);
    return 0;
}

static int Decode(const char *path, int reps, int zlib)
{
    MemFile file;
    if (!LoadFile(path, &file)) return 1;
    for (int i = 0; i < reps; i++) {
        TIFF *tif = MemOpen(&file, "r");
        if (tif == NULL) return 1;
        uint16_t scheme = 0;
        TIFFGetField(tif, TIFFTAG_COMPRESSION, &scheme);
        /* The RGBA reader asks PixarLog for 8-bit samples; so do we. */
        if (scheme == COMPRESSION_PIXARLOG) {
            TIFFSetField(tif, TIFFTAG_PIXARLOGDATAFMT, PIXARLOGDATAFMT_8BIT);
        }
        ChooseSubcodec(tif, zlib);
        tmsize_t stripSize = TIFFStripSize(tif);
        uint8_t *buffer = malloc((size_t)stripSize);
        uint32_t strips = TIFFNumberOfStrips(tif);
        if (buffer == NULL) return 1;
        double t0 = CpuMs();
        for (uint32_t s = 0; s < strips; s++) {
            if (TIFFReadEncodedStrip(tif, s, buffer, (tmsize_t)-1) < 0) {
                fprintf(stderr, "%s: strip %u failed\n", path, s);
                return 1;
            }
        }
        double t1 = CpuMs();
        free(buffer);
        TIFFClose(tif);
        printf("ms %.3f\n", t1 - t0);
    }
    free(file.data);
    return 0;
}

int main(int argc, char **argv)
{
#ifdef BENCH_OURS
    BenchRegisterCodecs();
#endif
    if ((argc == 6 || argc == 7) && strcmp(argv[1], "encode") == 0) {
        return Encode(argv[2], argv[3], (uint32_t)atoi(argv[4]), atoi(argv[5]),
                      argc == 7 && strcmp(argv[6], "zlib") == 0);
    }
    if ((argc == 4 || argc == 5) && strcmp(argv[1], "decode") == 0) {
        return Decode(argv[2], atoi(argv[3]), argc == 5 && strcmp(argv[4], "zlib") == 0);
    }
    fprintf(stderr, "usage: %s encode PPM COMPRESSION ROWS REPS [zlib] | decode TIFF REPS [zlib]\n",
            argv[0]);
    return 2;
}
