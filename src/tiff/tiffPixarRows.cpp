/*
 * The PixarLog codec's arithmetic: the companding tables that take samples
 * to 11-bit codes and back, and the row routines that turn a row of the
 * caller's samples into differenced codes and back (tiffPixar.h). Nothing
 * here touches a TIFF handle or zlib.
 */
#include <cmath>
#include <cstring>

#include "tiffPixar.h"

/* ------------------------------------------------------------------------
 * Conversion tables
 * ------------------------------------------------------------------------ */

/*
 * The companding law: code k stands for k * s below code 250 and for
 * b * exp(k * c) from 250 up, with c = 1/250 the step of the logarithm per
 * code, b = exp(-1250 c) putting linear 1.0 at code 1250, and s chosen so
 * that both segments meet at code 250. A value maps to the code whose
 * neighbourhood holds it, the border between two codes being the geometric
 * mean of their values; each table from values to codes is filled in one
 * forward pass in which the code only grows.
 */
int PixarLogBuildTables(PixarLogState *sp)
{
    const double c0 = std::log(1.004);
    const int linearCodes = static_cast<int>(1.0 / c0); /* 250 */
    const double c = 1.0 / linearCodes;
    const double b = std::exp(c * -1250.0);
    const double e = std::exp(1.0);
    const double s = e * (b * c);

    /* All six are asked for before any answer is looked at, so that a
     * shortage leaves nothing behind. */
    auto *smallFloatToCode =
        static_cast<uint16_t *>(CodecAlloc(kSmallFloatEntries * sizeof(uint16_t)));
    auto *top14ToCode = static_cast<uint16_t *>(CodecAlloc(kTop14Entries * sizeof(uint16_t)));
    auto *byteToCode = static_cast<uint16_t *>(CodecAlloc(256 * sizeof(uint16_t)));
    auto *codeToFloat = static_cast<float *>(CodecAlloc(kPixarCodeEntries * sizeof(float)));
    auto *codeTo16 = static_cast<uint16_t *>(CodecAlloc(kPixarCodeEntries * sizeof(uint16_t)));
    auto *codeTo8 = static_cast<uint8_t *>(CodecAlloc(kPixarCodeEntries));
    sp->smallFloatToCode = smallFloatToCode;
    sp->top14ToCode = top14ToCode;
    sp->byteToCode = byteToCode;
    sp->codeToFloat = codeToFloat;
    sp->codeTo16 = codeTo16;
    sp->codeTo8 = codeTo8;
    if (smallFloatToCode == nullptr || top14ToCode == nullptr || byteToCode == nullptr ||
        codeToFloat == nullptr || codeTo16 == nullptr || codeTo8 == nullptr) {
        PixarLogReleaseTables(sp);
        return 0;
    }

    int k;
    for (k = 0; k < linearCodes; k++) {
        codeToFloat[k] = static_cast<float>(static_cast<double>(k) * s);
    }
    for (; k < kPixarCodeEntries - 1; k++) {
        codeToFloat[k] = static_cast<float>(std::exp(static_cast<double>(k) * c) * b);
    }
    codeToFloat[kPixarCodeEntries - 1] = codeToFloat[kPixarCodeEntries - 2];

    /* Halves round up and both saturate; no value is negative. */
    for (k = 0; k < kPixarCodeEntries; k++) {
        double v = static_cast<double>(codeToFloat[k]) * 65535.0 + 0.5;
        codeTo16[k] = v > 65535.0 ? 65535 : static_cast<uint16_t>(v);
        double w = static_cast<double>(codeToFloat[k]) * 255.0 + 0.5;
        codeTo8[k] = w > 255.0 ? 255 : static_cast<uint8_t>(w);
    }

    /* x lies above code j when x squared exceeds the single-precision
     * product of the values of codes j and j + 1. */
    auto above = [codeToFloat](double x, int j) {
        float product = codeToFloat[j] * codeToFloat[j + 1];
        return x * x > static_cast<double>(product);
    };
    int j = 0;
    for (int i = 0; i < kSmallFloatEntries; i++) {
        /* Spaced at s, finer than the codes: one step at most. */
        if (j < kPixarCodeEntries - 2 && above(i * s, j)) j++;
        smallFloatToCode[i] = static_cast<uint16_t>(j);
    }
    j = 0;
    for (int i = 0; i < kTop14Entries; i++) {
        double x = i / 16383.0;
        while (j < kPixarCodeEntries - 2 && above(x, j)) j++;
        top14ToCode[i] = static_cast<uint16_t>(j);
    }
    j = 0;
    for (int i = 0; i < 256; i++) {
        double x = i / 255.0;
        while (j < kPixarCodeEntries - 2 && above(x, j)) j++;
        byteToCode[i] = static_cast<uint16_t>(j);
    }
    return 1;
}

void PixarLogReleaseTables(PixarLogState *sp)
{
    void **tables[] = {
        reinterpret_cast<void **>(&sp->codeToFloat),
        reinterpret_cast<void **>(&sp->codeTo16),
        reinterpret_cast<void **>(&sp->codeTo8),
        reinterpret_cast<void **>(&sp->smallFloatToCode),
        reinterpret_cast<void **>(&sp->top14ToCode),
        reinterpret_cast<void **>(&sp->byteToCode),
    };
    for (void **table : tables) {
        if (*table != nullptr) CodecFree(*table);
        *table = nullptr;
    }
}

/* ------------------------------------------------------------------------
 * Row conversion
 * ------------------------------------------------------------------------ */

/* Rows of 3 or 4 samples a pixel keep one pixel of plain codes, all others
 * two: the first stored value that is a difference. */
static tmsize_t FirstDifference(int stride)
{
    return (stride == 3 || stride == 4) ? stride : 2 * static_cast<tmsize_t>(stride);
}

/* Turns the stored values of a row into running sums in place; the low 11
 * bits of each are then the sample's code (uint16 arithmetic wraps, which
 * leaves those bits intact). Returns the samples of the row's whole pixels,
 * 0 for a row shorter than one pixel. */
static tmsize_t AccumulateCodes(uint16_t *wp, tmsize_t n, int stride)
{
    if (stride <= 0 || n < stride) return 0;
    n -= n % stride;
    for (tmsize_t i = FirstDifference(stride); i < n; i++) {
        wp[i] = static_cast<uint16_t>(wp[i] + wp[i - stride]);
    }
    return n;
}

/*
 * Running sums and conversion in one pass over the row, for the strides of
 * nearly every image (3 or 4 samples a pixel): the sums of a pixel's
 * samples stay in registers and each sample is converted as soon as its
 * code is known, where the plain loop would walk the row twice and wait on
 * memory for every sum. The row is only read (it is scratch to the
 * callers either way). Returns false for other strides, which take the plain loop.
 */
template <typename Convert>
static bool AccumulateFused(uint16_t *wp, tmsize_t n, int stride, Convert convert)
{
    if (stride == 3) {
        n -= n % 3;
        if (n == 0) return true;
        uint16_t c0 = wp[0], c1 = wp[1], c2 = wp[2];
        convert(0, c0);
        convert(1, c1);
        convert(2, c2);
        for (tmsize_t i = 3; i < n; i += 3) {
            c0 = static_cast<uint16_t>(c0 + wp[i]);
            c1 = static_cast<uint16_t>(c1 + wp[i + 1]);
            c2 = static_cast<uint16_t>(c2 + wp[i + 2]);
            convert(i, c0);
            convert(i + 1, c1);
            convert(i + 2, c2);
        }
        return true;
    }
    if (stride == 4) {
        n -= n % 4;
        if (n == 0) return true;
        uint16_t c0 = wp[0], c1 = wp[1], c2 = wp[2], c3 = wp[3];
        convert(0, c0);
        convert(1, c1);
        convert(2, c2);
        convert(3, c3);
        for (tmsize_t i = 4; i < n; i += 4) {
            c0 = static_cast<uint16_t>(c0 + wp[i]);
            c1 = static_cast<uint16_t>(c1 + wp[i + 1]);
            c2 = static_cast<uint16_t>(c2 + wp[i + 2]);
            c3 = static_cast<uint16_t>(c3 + wp[i + 3]);
            convert(i, c0);
            convert(i + 1, c1);
            convert(i + 2, c2);
            convert(i + 3, c3);
        }
        return true;
    }
    return false;
}

void AccumulateRowF(uint16_t *wp, tmsize_t n, int stride, float *op, const float *codeToFloat)
{
    if (AccumulateFused(wp, n, stride,
                        [=](tmsize_t i, uint16_t c) { op[i] = codeToFloat[c & kPixarCodeMask]; })) {
        return;
    }
    n = AccumulateCodes(wp, n, stride);
    for (tmsize_t i = 0; i < n; i++) op[i] = codeToFloat[wp[i] & kPixarCodeMask];
}

void AccumulateRow16(uint16_t *wp, tmsize_t n, int stride, uint16_t *op, const uint16_t *codeTo16)
{
    if (AccumulateFused(wp, n, stride,
                        [=](tmsize_t i, uint16_t c) { op[i] = codeTo16[c & kPixarCodeMask]; })) {
        return;
    }
    n = AccumulateCodes(wp, n, stride);
    for (tmsize_t i = 0; i < n; i++) op[i] = codeTo16[wp[i] & kPixarCodeMask];
}

/* 1.0 becomes 2048; the product is exact in single precision, and
 * everything from 3071 up (codes above 1351) is clipped there. */
static int16_t Picio(float value)
{
    float t = value * 2048.0f;
    return t < 3071.0f ? static_cast<int16_t>(t) : static_cast<int16_t>(3071);
}

void AccumulateRow12(uint16_t *wp, tmsize_t n, int stride, int16_t *op, const float *codeToFloat)
{
    if (AccumulateFused(wp, n, stride, [=](tmsize_t i, uint16_t c) {
            op[i] = Picio(codeToFloat[c & kPixarCodeMask]);
        })) {
        return;
    }
    n = AccumulateCodes(wp, n, stride);
    for (tmsize_t i = 0; i < n; i++) op[i] = Picio(codeToFloat[wp[i] & kPixarCodeMask]);
}

/* The codes themselves. With 3 or 4 samples a pixel the first pixel is
 * handed on as stored, unreduced. */
void AccumulateRow11(uint16_t *wp, tmsize_t n, int stride, uint16_t *op)
{
    n = AccumulateCodes(wp, n, stride);
    tmsize_t i = 0;
    if (n > 0 && (stride == 3 || stride == 4)) {
        for (; i < stride; i++) op[i] = wp[i];
    }
    for (; i < n; i++) op[i] = static_cast<uint16_t>(wp[i] & kPixarCodeMask);
}

void AccumulateRow8(uint16_t *wp, tmsize_t n, int stride, uint8_t *op, const uint8_t *codeTo8)
{
    if (AccumulateFused(wp, n, stride,
                        [=](tmsize_t i, uint16_t c) { op[i] = codeTo8[c & kPixarCodeMask]; })) {
        return;
    }
    n = AccumulateCodes(wp, n, stride);
    for (tmsize_t i = 0; i < n; i++) op[i] = codeTo8[wp[i] & kPixarCodeMask];
}

void AccumulateRow8ABGR(uint16_t *wp, tmsize_t n, int stride, uint8_t *op, const uint8_t *codeTo8)
{
    if (stride != 3 && stride != 4) {
        AccumulateRow8(wp, n, stride, op, codeTo8);
        return;
    }
    n = AccumulateCodes(wp, n, stride);
    for (tmsize_t i = 0; i < n; i += stride, op += 4) {
        op[0] = stride == 4 ? codeTo8[wp[i + 3] & kPixarCodeMask] : 0;
        op[1] = codeTo8[wp[i + 2] & kPixarCodeMask];
        op[2] = codeTo8[wp[i + 1] & kPixarCodeMask];
        op[3] = codeTo8[wp[i] & kPixarCodeMask];
    }
}

/* Replaces the codes of a row (already in wp) by the stored values: every
 * pixel after the plain ones holds its difference to the pixel before, mod
 * 2048. Backwards, so each difference still sees its neighbour's code. */
static void DifferenceCodes(uint16_t *wp, tmsize_t n, int stride)
{
    for (tmsize_t i = n - 1; i >= FirstDifference(stride); i--) {
        wp[i] = static_cast<uint16_t>((wp[i] - wp[i - stride]) & kPixarCodeMask);
    }
}

/* Whole pixels of a row of n samples; 0 for a row shorter than one pixel. */
static tmsize_t WholePixels(tmsize_t n, int stride)
{
    return (stride <= 0 || n < stride) ? 0 : n - n % stride;
}

/*
 * The code of a linear single. Negative values, -0 and NaN take code 0,
 * everything above 24.2 (the top of the scale) and +inf code 2047. Below 2
 * the table answers, at 13650 entries per unit; from 2 up the logarithm
 * does, all comparisons and the scaling into the table in single precision.
 */
static uint16_t FloatCode(float v, const uint16_t *smallFloatToCode)
{
    if (std::isnan(v) || v < 0.0f) return 0;
    if (v < 2.0f) return smallFloatToCode[static_cast<int>(v * kSmallFloatScale)];
    if (v > 24.2f) return 2047;
    double w = static_cast<double>(v * kLogValueScale);
    return static_cast<uint16_t>(std::log(w) * static_cast<double>(kLogCodeScale) + 0.5);
}

void DifferenceRowF(const float *ip, tmsize_t n, int stride, uint16_t *wp,
                    const uint16_t *smallFloatToCode)
{
    n = WholePixels(n, stride);
    if (n == 0) return;
    for (tmsize_t i = 0; i < n; i++) wp[i] = FloatCode(ip[i], smallFloatToCode);
    DifferenceCodes(wp, n, stride);
}

void DifferenceRow16(const uint16_t *ip, tmsize_t n, int stride, uint16_t *wp,
                     const uint16_t *top14ToCode)
{
    n = WholePixels(n, stride);
    if (n == 0) return;
    for (tmsize_t i = 0; i < n; i++) wp[i] = top14ToCode[ip[i] >> 2];
    DifferenceCodes(wp, n, stride);
}

void DifferenceRow8(const uint8_t *ip, tmsize_t n, int stride, uint16_t *wp,
                    const uint16_t *byteToCode)
{
    n = WholePixels(n, stride);
    if (n == 0) return;
    if (stride == 3) {
        /* One forward pass, the previous pixel's codes in registers: the
         * same values as converting first and differencing backwards. */
        uint16_t c0 = wp[0] = byteToCode[ip[0]];
        uint16_t c1 = wp[1] = byteToCode[ip[1]];
        uint16_t c2 = wp[2] = byteToCode[ip[2]];
        for (tmsize_t i = 3; i < n; i += 3) {
            uint16_t d0 = byteToCode[ip[i]], d1 = byteToCode[ip[i + 1]], d2 = byteToCode[ip[i + 2]];
            wp[i] = static_cast<uint16_t>((d0 - c0) & kPixarCodeMask);
            wp[i + 1] = static_cast<uint16_t>((d1 - c1) & kPixarCodeMask);
            wp[i + 2] = static_cast<uint16_t>((d2 - c2) & kPixarCodeMask);
            c0 = d0;
            c1 = d1;
            c2 = d2;
        }
        return;
    }
    for (tmsize_t i = 0; i < n; i++) wp[i] = byteToCode[ip[i]];
    DifferenceCodes(wp, n, stride);
}
