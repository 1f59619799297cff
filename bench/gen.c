/*
 * Writes a photo-like RGB test image as binary PPM: smooth lighting, a few
 * hard-edged shapes, fine texture and sensor-like noise, so that every
 * compression meets data that behaves like a photograph (neither flat nor
 * random). The image depends only on its size, so every run measures the
 * same bytes.
 *
 * usage: bench_gen width height out.ppm
 */
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

static uint32_t rngState = 0x9e3779b9u;

static uint32_t Next(void)
{
    /* xorshift32: fast and good enough to look like sensor noise. */
    uint32_t x = rngState;
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return rngState = x;
}

/* Roughly normal noise from the sum of four uniform bytes, centred on 0. */
static int Noise(int amplitude)
{
    uint32_t r = Next();
    int sum = (int)(r & 255) + (int)((r >> 8) & 255) + (int)((r >> 16) & 255) +
              (int)(r >> 24) - 510;
    return sum * amplitude / 256;
}

static uint8_t Clamp(int v)
{
    return (uint8_t)(v < 0 ? 0 : v > 255 ? 255 : v);
}

int main(int argc, char **argv)
{
    if (argc != 4) {
        fprintf(stderr, "usage: %s width height out.ppm\n", argv[0]);
        return 2;
    }
    int width = atoi(argv[1]);
    int height = atoi(argv[2]);
    if (width <= 0 || height <= 0) {
        fprintf(stderr, "bad size\n");
        return 2;
    }
    FILE *out = fopen(argv[3], "wb");
    if (out == NULL) {
        perror(argv[3]);
        return 1;
    }
    fprintf(out, "P6\n%d %d\n255\n", width, height);

    /* Separable lighting terms, computed once per column and per row; the
     * sizes are scale-free so every size shows the same scene. */
    float *colLight = malloc(sizeof(float) * (size_t)width);
    float *colTexture = malloc(sizeof(float) * (size_t)width);
    float *rowLight = malloc(sizeof(float) * (size_t)height);
    float *rowTexture = malloc(sizeof(float) * (size_t)height);
    uint8_t *row = malloc((size_t)width * 3);
    if (!colLight || !colTexture || !rowLight || !rowTexture || !row) {
        fprintf(stderr, "out of memory\n");
        return 1;
    }
    for (int x = 0; x < width; x++) {
        double u = (double)x / width;
        colLight[x] = (float)(60.0 * sin(u * 3.1 + 0.4) + 25.0 * cos(u * 7.3));
        colTexture[x] = (float)(6.0 * sin(x * 0.37) + 4.0 * sin(x * 0.091 + 1.0));
    }
    for (int y = 0; y < height; y++) {
        double v = (double)y / height;
        rowLight[y] = (float)(50.0 * cos(v * 2.7 - 0.3) + 20.0 * sin(v * 9.1));
        rowTexture[y] = (float)(5.0 * cos(y * 0.29) + 3.0 * sin(y * 0.113));
    }

    for (int y = 0; y < height; y++) {
        double v = (double)y / height;
        for (int x = 0; x < width; x++) {
            double u = (double)x / width;
            int base = 120 + (int)(colLight[x] + rowLight[y]);
            int texture = (int)(colTexture[x] * rowTexture[y] * 0.2f);
            int r = base + 20, g = base, b = base - 25;
            /* A sky band, a bright disc and a dark box: hard edges that
             * photographs have and smooth fields lack. */
            if (v < 0.25) {
                r = 90 + (int)(v * 200); g = 140 + (int)(v * 150); b = 220;
            }
            double dx = u - 0.68, dy = v - 0.42;
            if (dx * dx + dy * dy < 0.018) {
                r = 235; g = 210; b = 120 + (int)(dx * 300);
            }
            if (u > 0.12 && u < 0.38 && v > 0.55 && v < 0.9) {
                r = 45 + (int)(u * 60); g = 60; b = 50 + (int)(v * 40);
            }
            int n = Noise(5);
            row[3 * x] = Clamp(r + texture + n + Noise(2));
            row[3 * x + 1] = Clamp(g + texture + n + Noise(2));
            row[3 * x + 2] = Clamp(b + texture + n + Noise(2));
        }
        if (fwrite(row, 3, (size_t)width, out) != (size_t)width) {
            perror(argv[3]);
            return 1;
        }
    }
    if (fclose(out) != 0) {
        perror(argv[3]);
        return 1;
    }
    free(colLight);
    free(colTexture);
    free(rowLight);
    free(rowTexture);
    free(row);
    return 0;
}
