/*
 * What the C bench programs share: the clock, binary PPM loading, the
 * compression names, peak memory, and a growable in-memory file for
 * TIFFClientOpen, so that codec figures carry no disk traffic.
 */
#ifndef BENCHUTIL_H
#define BENCHUTIL_H

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "tiffio.h"

static inline double NowMs(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

/* This process's processor time: what the codec figures compare, as it
 * leaves out the time other work on a shared machine takes the processor
 * away (the end-to-end figures keep the wall clock a user waits on). */
static inline double CpuMs(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

/* Peak resident size of this process in KiB (VmHWM), -1 when unknown. */
static inline long PeakKiB(void)
{
    FILE *f = fopen("/proc/self/status", "r");
    char line[256];
    long kib = -1;
    if (f == NULL) return -1;
    while (fgets(line, sizeof line, f) != NULL) {
        if (strncmp(line, "VmHWM:", 6) == 0) kib = strtol(line + 6, NULL, 10);
    }
    fclose(f);
    return kib;
}

typedef struct Image {
    uint32_t width, height;
    uint8_t *rgb; /* width * height * 3 bytes, top row first */
} Image;

/* Reads the P6 files that bench_gen writes (no comments, maxval 255). */
static inline int LoadPpm(const char *path, Image *image)
{
    FILE *f = fopen(path, "rb");
    unsigned w, h, maxval;
    if (f == NULL) {
        perror(path);
        return 0;
    }
    if (fscanf(f, "P6 %u %u %u", &w, &h, &maxval) != 3 || maxval != 255 || fgetc(f) == EOF) {
        fprintf(stderr, "%s: not a plain P6 file\n", path);
        fclose(f);
        return 0;
    }
    size_t bytes = (size_t)w * h * 3;
    image->width = w;
    image->height = h;
    image->rgb = malloc(bytes);
    if (image->rgb == NULL || fread(image->rgb, 1, bytes, f) != bytes) {
        fprintf(stderr, "%s: short file or no memory\n", path);
        fclose(f);
        return 0;
    }
    fclose(f);
    return 1;
}

static inline int SchemeOf(const char *name)
{
    static const struct { const char *name; int scheme; } kSchemes[] = {
        {"none", COMPRESSION_NONE},        {"lzw", COMPRESSION_LZW},
        {"packbits", COMPRESSION_PACKBITS}, {"deflate", COMPRESSION_ADOBE_DEFLATE},
        {"jpeg", COMPRESSION_JPEG},        {"pixarlog", COMPRESSION_PIXARLOG},
    };
    for (size_t i = 0; i < sizeof kSchemes / sizeof kSchemes[0]; i++) {
        if (strcmp(name, kSchemes[i].name) == 0) return kSchemes[i].scheme;
    }
    fprintf(stderr, "unknown compression %s\n", name);
    exit(2);
}

/* The directory the format's writer makes, with a choice of strip height
 * (0: one strip, as the writer does). */
static inline void SetRgbTags(TIFF *tif, const Image *image, int scheme, uint32_t rowsPerStrip)
{
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, image->width);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, image->height);
    /* A library without the codec keeps the old scheme and would write
     * uncompressed data, which must not pass for the scheme's figure. */
    uint16_t set = 0;
    if (!TIFFSetField(tif, TIFFTAG_COMPRESSION, scheme) ||
        !TIFFGetField(tif, TIFFTAG_COMPRESSION, &set) || set != scheme) {
        fprintf(stderr, "compression %d is not available\n", scheme);
        exit(1);
    }
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tif, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT);
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, rowsPerStrip == 0 ? image->height : rowsPerStrip);
    TIFFSetField(tif, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
    TIFFSetField(tif, TIFFTAG_XRESOLUTION, 1200.0);
    TIFFSetField(tif, TIFFTAG_YRESOLUTION, 1200.0);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 3);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
}

/* Writes every strip of the image; returns 0 on a failed strip. */
static inline int WriteStrips(TIFF *tif, const Image *image)
{
    uint32_t rows = 0;
    TIFFGetField(tif, TIFFTAG_ROWSPERSTRIP, &rows);
    size_t rowBytes = (size_t)image->width * 3;
    uint32_t strip = 0;
    for (uint32_t y = 0; y < image->height; y += rows, strip++) {
        uint32_t n = image->height - y < rows ? image->height - y : rows;
        if (TIFFWriteEncodedStrip(tif, strip, image->rgb + y * rowBytes,
                                  (tmsize_t)(n * rowBytes)) < 0) {
            return 0;
        }
    }
    return 1;
}

/* A file in memory. Reads are served from the map, so strips are decoded
 * straight out of the buffer as from a mapped file. */
typedef struct MemFile {
    uint8_t *data;
    uint64_t size, capacity, position;
} MemFile;

static inline tmsize_t MemRead(thandle_t h, void *buf, tmsize_t n)
{
    MemFile *m = (MemFile *)h;
    uint64_t left = m->position < m->size ? m->size - m->position : 0;
    if ((uint64_t)n > left) n = (tmsize_t)left;
    memcpy(buf, m->data + m->position, (size_t)n);
    m->position += (uint64_t)n;
    return n;
}

static inline tmsize_t MemWrite(thandle_t h, void *buf, tmsize_t n)
{
    MemFile *m = (MemFile *)h;
    uint64_t end = m->position + (uint64_t)n;
    if (end > m->capacity) {
        uint64_t cap = m->capacity ? m->capacity : 1 << 20;
        while (cap < end) cap *= 2;
        uint8_t *p = realloc(m->data, (size_t)cap);
        if (p == NULL) return -1;
        m->data = p;
        m->capacity = cap;
    }
    memcpy(m->data + m->position, buf, (size_t)n);
    m->position = end;
    if (end > m->size) m->size = end;
    return n;
}

static inline toff_t MemSeek(thandle_t h, toff_t off, int whence)
{
    MemFile *m = (MemFile *)h;
    int64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? (int64_t)m->position
                                                               : (int64_t)m->size;
    int64_t target = base + (int64_t)off;
    if (target < 0) return (toff_t)-1;
    m->position = (uint64_t)target;
    return m->position;
}

static inline int MemClose(thandle_t h) { (void)h; return 0; }
static inline toff_t MemSize(thandle_t h) { return ((MemFile *)h)->size; }

static inline int MemMap(thandle_t h, void **base, toff_t *size)
{
    MemFile *m = (MemFile *)h;
    *base = m->data;
    *size = m->size;
    return 1;
}

static inline void MemUnmap(thandle_t h, void *base, toff_t size)
{
    (void)h; (void)base; (void)size;
}

static inline TIFF *MemOpen(MemFile *m, const char *mode)
{
    m->position = 0;
    return TIFFClientOpen("memory", mode, (thandle_t)m, MemRead, MemWrite, MemSeek,
                          MemClose, MemSize, MemMap, MemUnmap);
}

static inline int LoadFile(const char *path, MemFile *m)
{
    FILE *f = fopen(path, "rb");
    if (f == NULL) {
        perror(path);
        return 0;
    }
    fseek(f, 0, SEEK_END);
    long size = ftell(f);
    fseek(f, 0, SEEK_SET);
    m->data = malloc((size_t)size);
    m->size = m->capacity = (uint64_t)size;
    m->position = 0;
    if (m->data == NULL || fread(m->data, 1, (size_t)size, f) != (size_t)size) {
        fprintf(stderr, "%s: cannot load\n", path);
        fclose(f);
        return 0;
    }
    fclose(f);
    return 1;
}

#endif /* BENCHUTIL_H */
