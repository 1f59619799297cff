/*
 * The inside of the PixarLog codec that its unit shares with the C++ tests:
 * the state block, the companding tables and the row routines that move
 * samples between the caller's data format and the stored 11-bit codes.
 * Nothing else includes this header; the format unit knows only
 * TIFFInitPixarLog.
 */
#ifndef TIFFPIXAR_H
#define TIFFPIXAR_H

#include <cstdint>

#include "tiffCodec.h"

/* Entries of the tables indexed by code: codes 0 to 2047, and 2048 again so
 * that a code one past the top still finds a value. */
constexpr int kPixarCodeEntries = 2049;
/* The highest code, and the mask that reduces a sum to a code. */
constexpr unsigned kPixarCodeMask = 0x7ff;
/* Entries of smallFloatToCode: trunc(2 / s + 1), s being the linear step of
 * the lowest codes. The float encoder looks the table up at
 * trunc(v * kSmallFloatScale) for 0 <= v < 2, which stays below this. */
constexpr int kSmallFloatEntries = 27300;
/* Entries of top14ToCode: a 16-bit sample without its two lowest bits. */
constexpr int kTop14Entries = 16384;

/* The float encoder's scales, single precision: half the entries of
 * smallFloatToCode; the codes per unit of natural logarithm (250); and the
 * single nearest to exp(5), which takes linear white (1.0) to code 1250's
 * place on the logarithmic scale. Constants, so that no handle writes
 * process-wide state. */
constexpr float kSmallFloatScale = static_cast<float>(kSmallFloatEntries / 2);
constexpr float kLogCodeScale = 250.0f;
constexpr float kLogValueScale = 148.4131622314453125f;

/* The codec state block, hung on tif_data. */
struct PixarLogState {
    TIFFPredictorState predict;    /* the predictor layer's state: must come first */
    CodecZlibStream zlib;          /* the stored values' zlib stream */
    CodecLibdeflate libdeflate;    /* whole strips on one thread */
    uint16_t *workBuffer;          /* stored values of up to one strip or tile */
    tmsize_t workValues;           /* room in workBuffer, in values */
    uint16_t stride;               /* samples per pixel when contiguous, else 1 */
    int dataFormat;                /* PIXARLOGDATAFMT_* of the caller's samples; -1: unchosen */
    int quality;                   /* zlib level for writing; -1: zlib's default */
    TIFFVGetMethod savedVGetField; /* the handle's get-field method found at init */
    TIFFVSetMethod savedVSetField; /* the handle's set-field method found at init */
    float *codeToFloat;            /* code -> linear value (2049 entries) */
    uint16_t *codeTo16;            /* code -> 16-bit linear sample (2049) */
    uint8_t *codeTo8;              /* code -> 8-bit linear sample (2049) */
    uint16_t *smallFloatToCode;    /* trunc(v * 13650) for 0 <= v < 2 -> code */
    uint16_t *top14ToCode;         /* 16-bit sample >> 2 -> code */
    uint16_t *byteToCode;          /* 8-bit sample -> code */
};

/* Builds the six tables of the block. 1 when all are in place; 0 when memory
 * ran out, and then none is. */
int PixarLogBuildTables(PixarLogState *sp);
/* Releases those of the six tables that are present. */
void PixarLogReleaseTables(PixarLogState *sp);

/*
 * Row routines. A row holds n values, n a multiple of stride; component t of
 * pixel p is at p * stride + t. Stored values: rows of 3 or 4 samples a
 * pixel keep pixel 0 as plain codes, other strides pixels 0 and 1; every
 * later pixel holds its difference to the pixel before, mod 2048. A row
 * shorter than one pixel is left alone. The accumulators use their input
 * row as scratch.
 */
void AccumulateRowF(uint16_t *wp, tmsize_t n, int stride, float *op, const float *codeToFloat);
void AccumulateRow16(uint16_t *wp, tmsize_t n, int stride, uint16_t *op, const uint16_t *codeTo16);
void AccumulateRow12(uint16_t *wp, tmsize_t n, int stride, int16_t *op, const float *codeToFloat);
void AccumulateRow11(uint16_t *wp, tmsize_t n, int stride, uint16_t *op);
void AccumulateRow8(uint16_t *wp, tmsize_t n, int stride, uint8_t *op, const uint8_t *codeTo8);
/* Stride 3 or 4: four bytes a pixel, alpha (0 without a fourth component)
 * then components 2, 1, 0. Other strides: as AccumulateRow8. */
void AccumulateRow8ABGR(uint16_t *wp, tmsize_t n, int stride, uint8_t *op, const uint8_t *codeTo8);
void DifferenceRowF(const float *ip, tmsize_t n, int stride, uint16_t *wp,
                    const uint16_t *smallFloatToCode);
void DifferenceRow16(const uint16_t *ip, tmsize_t n, int stride, uint16_t *wp,
                     const uint16_t *top14ToCode);
void DifferenceRow8(const uint8_t *ip, tmsize_t n, int stride, uint16_t *wp,
                    const uint16_t *byteToCode);

#endif /* TIFFPIXAR_H */
