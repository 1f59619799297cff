/*
 * The PixarLog codec (scheme 32909): every sample becomes an 11-bit code on
 * a companding scale (linear for the darkest 250 codes, logarithmic above,
 * with linear white at code 1250 and room up to about 24 times white); the
 * codes of a row are differenced pixel to pixel and the 16-bit stored values
 * are compressed with zlib, one zlib stream per strip or tile.
 *
 * The caller's side, the data format, is the pseudo-tag 65549 or, when
 * nobody chose one, follows from the directory's bits per sample and sample
 * format; the zlib level for writing is the pseudo-tag 65558. Whatever the
 * data format, a directory written by this codec declares 8-bit unsigned
 * samples, so that a reader without the pseudo-tag receives 8-bit samples.
 * The predictor layer of the TIFF library sits in front of the methods.
 */
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "tiffPixar.h"
#include "tiffStripSource.h"
#include "tiffWorkers.h"

/* The codec's own bit of the stream's setupFlags: the strip was coded
 * without the zlib stream and lies whole in the raw-data buffer. */
constexpr int kChunkWhole = kStreamCodecFlags;

/* A work buffer larger than this many values would not fit zlib's 32-bit
 * counts in one piece (2 bytes a value). */
constexpr uint64_t kMaxWorkValues = UINT_MAX / 2;

/* The two pseudo-tags, not to be changed once an image is being written. */
static const TIFFField pixarLogFields[] = {
    CodecFixedPseudoTag(TIFFTAG_PIXARLOGDATAFMT),
    CodecFixedPseudoTag(TIFFTAG_PIXARLOGQUALITY),
};

extern "C" {
static int PixarLogSetupDecode(TIFF *tif);
static int PixarLogPreDecode(TIFF *tif, uint16_t sample);
static int PixarLogDecode(TIFF *tif, uint8_t *buffer, tmsize_t size, uint16_t sample);
static int PixarLogSetupEncode(TIFF *tif);
static int PixarLogPreEncode(TIFF *tif, uint16_t sample);
static int PixarLogEncode(TIFF *tif, uint8_t *data, tmsize_t size, uint16_t sample);
static int PixarLogPostEncode(TIFF *tif);
static void PixarLogClose(TIFF *tif);
static void PixarLogCleanup(TIFF *tif);
static int PixarLogVSetField(TIFF *tif, uint32_t tag, va_list ap);
static int PixarLogVGetField(TIFF *tif, uint32_t tag, va_list ap);
}

static PixarLogState *PState(TIFF *tif)
{
    return reinterpret_cast<PixarLogState *>(tif->tif_data);
}

/* ------------------------------------------------------------------------
 * Helpers of the coding methods
 * ------------------------------------------------------------------------ */

/* Bytes of one caller's sample in a data format; 0 for a value that is no
 * data format. */
static int SampleBytes(int dataFormat)
{
    switch (dataFormat) {
    case PIXARLOGDATAFMT_8BIT:
    case PIXARLOGDATAFMT_8BITABGR:
        return 1;
    case PIXARLOGDATAFMT_11BITLOG:
    case PIXARLOGDATAFMT_12BITPICIO:
    case PIXARLOGDATAFMT_16BIT:
        return 2;
    case PIXARLOGDATAFMT_FLOAT:
        return 4;
    default:
        return 0;
    }
}

/* The data format that the directory's bits per sample and sample format
 * imply, -1 when none fits. Never the ABGR format: only the pseudo-tag asks
 * for that. */
static int PixarLogFormatFromDirectory(const TIFFDirectory *td)
{
    const int format = td->td_sampleformat;
    switch (td->td_bitspersample) {
    case 8:
        if (format == SAMPLEFORMAT_UINT || format == SAMPLEFORMAT_VOID) return PIXARLOGDATAFMT_8BIT;
        break;
    case 11:
        if (format == SAMPLEFORMAT_UINT || format == SAMPLEFORMAT_VOID) {
            return PIXARLOGDATAFMT_11BITLOG;
        }
        break;
    case 12:
        if (format == SAMPLEFORMAT_INT || format == SAMPLEFORMAT_VOID) {
            return PIXARLOGDATAFMT_12BITPICIO;
        }
        break;
    case 16:
        if (format == SAMPLEFORMAT_UINT || format == SAMPLEFORMAT_VOID)
            return PIXARLOGDATAFMT_16BIT;
        break;
    case 32:
        if (format == SAMPLEFORMAT_IEEEFP) return PIXARLOGDATAFMT_FLOAT;
        break;
    }
    return -1;
}

/* Samples per pixel as the rows see them: all of a pixel's when the
 * samples are contiguous, one plane's otherwise. */
static uint16_t RowStride(const TIFFDirectory *td)
{
    return td->td_planarconfig == PLANARCONFIG_CONTIG ? td->td_samplesperpixel : 1;
}

/*
 * Gives the block a work buffer for the stored values of one strip (or
 * tile) of the directory: stride x image width x rows per strip values, or
 * the samples of one tile. The size is computed without overflow and must
 * fit zlib's 32-bit counts; otherwise, or when memory runs out, the set-up
 * fails here with its message.
 */
static int AllocateWorkBuffer(TIFF *tif, PixarLogState *sp, const char *module)
{
    const TIFFDirectory *td = &tif->tif_dir;
    uint64_t values;
    bool overflow;
    if (isTiled(tif)) {
        uint64_t depth = td->td_tiledepth > 0 ? td->td_tiledepth : 1;
        overflow = __builtin_mul_overflow(uint64_t(td->td_tilewidth), td->td_tilelength, &values) ||
                   __builtin_mul_overflow(values, depth, &values) ||
                   __builtin_mul_overflow(values, uint64_t(sp->stride), &values);
    } else {
        /* Rows per strip may exceed the image (its default is 2^32 - 1). */
        uint64_t rows =
            td->td_rowsperstrip < td->td_imagelength ? td->td_rowsperstrip : td->td_imagelength;
        if (rows == 0) rows = 1;
        overflow = __builtin_mul_overflow(uint64_t(sp->stride), td->td_imagewidth, &values) ||
                   __builtin_mul_overflow(values, rows, &values);
    }
    if (overflow || values > kMaxWorkValues) {
        tiffTable->TIFFError(module, "%s: Strip or tile too large for the PixarLog work buffer",
                             tif->tif_name);
        return 0;
    }
    if (sp->workBuffer != nullptr) CodecFree(sp->workBuffer);
    sp->workValues = 0;
    sp->workBuffer = static_cast<uint16_t *>(
        CodecAlloc(static_cast<tmsize_t>((values > 0 ? values : 1) * sizeof(uint16_t))));
    if (sp->workBuffer == nullptr) {
        tiffTable->TIFFError(module, "%s: No space for PixarLog work buffer (%llu samples)",
                             tif->tif_name, static_cast<unsigned long long>(values));
        return 0;
    }
    sp->workValues = static_cast<tmsize_t>(values);
    return 1;
}

/* What both set-ups fix before their stream: the stride, the work buffer
 * and, unless the pseudo-tag chose one, the data format, which stays -1
 * when the directory implies none (each set-up words that refusal its own
 * way). The samples travel in the machine's order on both sides, so the
 * library's swap of decoded samples is switched off. Returns 0 when the
 * work buffer cannot be had (reported under module). */
static int SetupRows(TIFF *tif, PixarLogState *sp, const char *module)
{
    const TIFFDirectory *td = &tif->tif_dir;
    tif->tif_postdecode = tiffTable->_TIFFNoPostDecode;
    sp->stride = RowStride(td);
    if (!AllocateWorkBuffer(tif, sp, module)) return 0;
    if (sp->dataFormat == -1) sp->dataFormat = PixarLogFormatFromDirectory(td);
    return 1;
}

/* Stored values a call converts at a time, decoding or encoding: 128 KiB,
 * which stays in the cache between zlib and the row routines; and the
 * values of a long strip never need the whole work buffer in memory. */
constexpr tmsize_t kChunkValues = 65536;

/* The values of the whole rows of n values that make up one such piece: at
 * least one row. */
static tmsize_t ChunkOfRows(tmsize_t n)
{
    return n >= kChunkValues ? n : kChunkValues / n * n;
}

/* The shape of one decode or encode request. */
struct RowRequest {
    tmsize_t rowValues; /* stored values in a row: stride x image width */
    tmsize_t rowBytes;  /* the caller's bytes in a row */
    tmsize_t count;     /* stored values of the whole request */
};

/*
 * Checks a request of size bytes of the caller's samples: it must cover
 * whole rows of stride x image width samples and fit the work buffer;
 * otherwise it is refused with a message under module, and nothing beyond
 * the caller's size bytes is ever touched. For the ABGR format with 3 or 4
 * samples a pixel, a row takes four bytes a pixel in the caller's buffer.
 */
static int ShapeRequest(TIFF *tif, PixarLogState *sp, const char *module, tmsize_t size,
                        RowRequest *request)
{
    const int stride = sp->stride;
    const int bytes = SampleBytes(sp->dataFormat);
    const uint64_t width = tif->tif_dir.td_imagewidth;
    uint64_t rowValues = width * static_cast<uint64_t>(stride); /* below 2^48 */
    uint64_t rowBytes = (sp->dataFormat == PIXARLOGDATAFMT_8BITABGR && (stride == 3 || stride == 4))
                            ? 4 * width
                            : rowValues * static_cast<uint64_t>(bytes);
    request->count = 0;
    if (size <= 0) return 1;
    if (rowBytes == 0 || static_cast<uint64_t>(size) % rowBytes != 0) {
        tiffTable->TIFFError(module,
                             "%s: Request of %lld bytes at scanline %d is not a whole number "
                             "of rows of %llu bytes",
                             tif->tif_name, static_cast<long long>(size),
                             static_cast<int>(tif->tif_row),
                             static_cast<unsigned long long>(rowBytes));
        return 0;
    }
    /* rowValues <= rowBytes, so the count is at most size. */
    uint64_t count = static_cast<uint64_t>(size) / rowBytes * rowValues;
    if (count > static_cast<uint64_t>(sp->workValues)) {
        tiffTable->TIFFError(module,
                             "%s: Request of %llu samples at scanline %d exceeds the PixarLog "
                             "work buffer of %lld samples",
                             tif->tif_name, static_cast<unsigned long long>(count),
                             static_cast<int>(tif->tif_row),
                             static_cast<long long>(sp->workValues));
        return 0;
    }
    request->rowValues = static_cast<tmsize_t>(rowValues);
    request->rowBytes = static_cast<tmsize_t>(rowBytes);
    request->count = static_cast<tmsize_t>(count);
    return 1;
}

/* The request takes the whole strip that starts at the current row, from
 * the start of its stream. Tiles are never taken whole this way. */
static bool WholeStripRequest(TIFF *tif, const PixarLogState *sp, const RowRequest &request)
{
    if (isTiled(tif)) return false;
    if (sp->zlib.stream.total_in != 0 || sp->zlib.stream.total_out != 0) return false;
    const TIFFDirectory *td = &tif->tif_dir;
    if (tif->tif_row >= td->td_imagelength) return false;
    uint64_t rows = td->td_imagelength - tif->tif_row;
    if (td->td_rowsperstrip < rows) rows = td->td_rowsperstrip;
    return static_cast<uint64_t>(request.count) == rows * static_cast<uint64_t>(request.rowValues);
}

/* The message for a value of the data format that the method cannot serve;
 * the file name stands in the module's place. */
static void RefuseDataFormat(TIFF *tif)
{
    tiffTable->TIFFError(tif->tif_name, "%d bit input not supported in PixarLog",
                         static_cast<int>(tif->tif_dir.td_bitspersample));
}

/* ------------------------------------------------------------------------
 * Init
 * ------------------------------------------------------------------------ */

/*
 * TIFFInitPixarLog: hangs a cleared PixarLogState on the handle, fills the
 * method slots, makes the two pseudo-tags known, chains the tag methods,
 * hooks the predictor layer in front (it must come after the codec's own
 * methods to sit in front of them) and builds the tables of both
 * directions. Returns 1, or 0 with the handle as it was when no block or
 * no tables can be had.
 */
extern "C" int TIFFInitPixarLog(TIFF *tif, int scheme)
{
    static const char module[] = "TIFFInitPixarLog";
    CODEC_ASSERT(scheme == COMPRESSION_PIXARLOG);
    (void)scheme;
    tif->tif_data = static_cast<uint8_t *>(CodecAlloc(sizeof(PixarLogState)));
    if (tif->tif_data == nullptr) {
        tiffTable->TIFFError(module, "No space for PixarLog state block");
        return 0;
    }
    PixarLogState *sp = PState(tif);
    /* Zeroed whole: cleanup tells from the predictor state whether the
     * predictor was hooked in, and from the table pointers which exist. */
    std::memset(sp, 0, sizeof *sp);
    CodecZlibInit(&sp->zlib);
    sp->dataFormat = -1;

    tif->tif_setupdecode = PixarLogSetupDecode;
    tif->tif_predecode = PixarLogPreDecode;
    tif->tif_decoderow = PixarLogDecode;
    tif->tif_decodestrip = PixarLogDecode;
    tif->tif_decodetile = PixarLogDecode;
    tif->tif_setupencode = PixarLogSetupEncode;
    tif->tif_preencode = PixarLogPreEncode;
    tif->tif_postencode = PixarLogPostEncode;
    tif->tif_encoderow = PixarLogEncode;
    tif->tif_encodestrip = PixarLogEncode;
    tif->tif_encodetile = PixarLogEncode;
    tif->tif_close = PixarLogClose;
    tif->tif_cleanup = PixarLogCleanup;
    CodecDeclareSourceMethod(PixarLogEncode);

    CodecMergeFields(tif, pixarLogFields);
    CodecChainTagMethods(tif, PixarLogVGetField, PixarLogVSetField, &sp->savedVGetField,
                         &sp->savedVSetField);
    sp->quality = Z_DEFAULT_COMPRESSION;

    tiffTable->TIFFPredictorInit(tif);
    /* The library keeps the methods of a failed init in place while the
     * directory stays under its previous scheme; without tables they would
     * crash on the first row, so the codec takes itself out again. */
    if (!PixarLogBuildTables(sp)) {
        PixarLogCleanup(tif);
        return 0;
    }
    return 1;
}

/* ------------------------------------------------------------------------
 * Decoding
 * ------------------------------------------------------------------------ */

/*
 * PixarLogSetupDecode: fixes the stride and, unless the pseudo-tag chose
 * one, the data format; makes the work buffer and the decompressor. The
 * samples it delivers are in the machine's order already, so the library
 * must not swap them afterwards. A handle open for reading and writing may
 * hold a compressor; that one is ended first.
 */
extern "C" int PixarLogSetupDecode(TIFF *tif)
{
    static const char module[] = "PixarLogSetupDecode";
    PixarLogState *sp = PState(tif);
    CODEC_ASSERT(sp != NULL);
    if (!SetupRows(tif, sp, module)) return 0;
    if (sp->dataFormat == -1) {
        tiffTable->TIFFError(module,
                             "PixarLog compression can't handle bits depth/data format "
                             "combination (depth: %d)",
                             static_cast<int>(tif->tif_dir.td_bitspersample));
        return 0;
    }
    return CodecZlibSetupInflate(tif, &sp->zlib, module);
}

/* PixarLogPreDecode: the strip's or tile's compressed bytes, just read by
 * the TIFF library, become the stream's input. */
extern "C" int PixarLogPreDecode(TIFF *tif, uint16_t)
{
    PixarLogState *sp = PState(tif);
    CODEC_ASSERT(sp != NULL);
    if (!CodecZlibDecompresses(&sp->zlib) && !tif->tif_setupdecode(tif)) return 0;
    CodecZlibSetInput(&sp->zlib, tif->tif_rawcp, tif->tif_rawcc);
    if (zlibTable->inflateReset(&sp->zlib.stream) != Z_OK) return 0;
    /* A reset keeps zlib's choice to check or not: the previous chunk may
     * have left the check to the codec (TakeOverCheck). */
    if (sp->zlib.checks && zlibTable->inflateValidate != nullptr) {
        zlibTable->inflateValidate(&sp->zlib.stream, 1);
    }
    return 1;
}

/*
 * zlib sums every byte it inflates for the stream's Adler-32 check value,
 * a tenth of the time PixarLog decoding takes; libdeflate's sum is many
 * times faster. When one request takes a whole strip from its start, zlib
 * is told not to check and the codec checks instead; should anything go
 * wrong (a sum that does not match, a data error), the strip is inflated
 * again from its start with zlib checking, so that what is reported, and
 * what comes out, is exactly what zlib alone gives.
 */
static bool TakeOverCheck(TIFF *tif, PixarLogState *sp, const RowRequest &request)
{
    CodecZlibStream &zlib = sp->zlib;
    if (!zlib.checks || zlibTable->inflateValidate == nullptr ||
        zlibTable->libdeflate_adler32 == nullptr || !WholeStripRequest(tif, sp, request)) {
        return false;
    }
    return zlibTable->inflateValidate(&zlib.stream, 0) == Z_OK;
}

/* The check value closes the stream: the last four bytes inflate took,
 * most significant first. */
static bool StreamSumIs(const z_stream &stream, uint32_t sum)
{
    if (stream.total_in < 6) return false; /* no room for a header and the value */
    const Bytef *v = stream.next_in - 4;
    uint32_t stored =
        (uint32_t(v[0]) << 24) | (uint32_t(v[1]) << 16) | (uint32_t(v[2]) << 8) | v[3];
    return stored == sum;
}

/* Turns count stored values in the work buffer, whole rows, into the
 * caller's rows at op. */
static void AccumulateRows(PixarLogState *sp, const RowRequest &request, tmsize_t count,
                           uint8_t *op)
{
    const tmsize_t n = request.rowValues;
    const int stride = sp->stride;
    for (tmsize_t i = 0; i < count; i += n, op += request.rowBytes) {
        uint16_t *wp = sp->workBuffer + i;
        switch (sp->dataFormat) {
        case PIXARLOGDATAFMT_8BIT:
            AccumulateRow8(wp, n, stride, op, sp->codeTo8);
            break;
        case PIXARLOGDATAFMT_8BITABGR:
            AccumulateRow8ABGR(wp, n, stride, op, sp->codeTo8);
            break;
        case PIXARLOGDATAFMT_11BITLOG:
            AccumulateRow11(wp, n, stride, reinterpret_cast<uint16_t *>(op));
            break;
        case PIXARLOGDATAFMT_12BITPICIO:
            AccumulateRow12(wp, n, stride, reinterpret_cast<int16_t *>(op), sp->codeToFloat);
            break;
        case PIXARLOGDATAFMT_16BIT:
            AccumulateRow16(wp, n, stride, reinterpret_cast<uint16_t *>(op), sp->codeTo16);
            break;
        case PIXARLOGDATAFMT_FLOAT:
            AccumulateRowF(wp, n, stride, reinterpret_cast<float *>(op), sp->codeToFloat);
            break;
        }
    }
}

/*
 * Decodes the request into the caller's buffer, a few rows at a time
 * through the work buffer (zlib's output does not depend on how it is cut
 * into calls), reporting trouble as zlib sees it; with ownCheck
 * (TakeOverCheck), trouble only sets *retry. Returns 0 on a reported
 * failure, a request left short included.
 */
static int InflateRequest(TIFF *tif, PixarLogState *sp, const RowRequest &request, uint8_t *buffer,
                          bool ownCheck, bool *retry)
{
    static const char module[] = "PixarLogDecode";
    CodecZlibStream &zlib = sp->zlib;
    z_stream &stream = zlib.stream;
    uint32_t sum = 1; /* Adler-32 of nothing */
    const tmsize_t n = request.rowValues;
    const tmsize_t chunk = ChunkOfRows(n);
    uint8_t *op = buffer;
    for (tmsize_t done = 0; done < request.count;) {
        const tmsize_t values = request.count - done < chunk ? request.count - done : chunk;
        stream.next_out = reinterpret_cast<Bytef *>(sp->workBuffer);
        stream.avail_out = static_cast<uInt>(values * sizeof(uint16_t));
        do {
            CodecZlibRefillInput(&zlib);
            Bytef *before = stream.next_out;
            int r = zlibTable->inflate(&stream, Z_PARTIAL_FLUSH);
            if (ownCheck) {
                sum = zlibTable->libdeflate_adler32(sum, before, size_t(stream.next_out - before));
            }
            if (r == Z_STREAM_END) {
                if (ownCheck && !StreamSumIs(stream, sum)) {
                    *retry = true;
                    return 1;
                }
                break;
            }
            if (r == Z_BUF_ERROR && stream.avail_in == 0 && zlib.inputLeft == 0) break;
            if (r != Z_OK) {
                if (ownCheck) {
                    *retry = true;
                    return 1;
                }
                if (!CodecZlibRecover(tif, &zlib, r, module)) return 0;
            }
        } while (stream.avail_out > 0);
        if (stream.avail_out != 0) {
            /* What the whole request lacks; it fits: the request fits the
             * work buffer, whose bytes zlib's counts hold. */
            uint64_t missing = stream.avail_out + uint64_t(request.count - done - values) * 2;
            tiffTable->TIFFError(module, "%s: Not enough data at scanline %d (short %u bytes)",
                                 tif->tif_name, static_cast<int>(tif->tif_row),
                                 static_cast<unsigned>(missing));
            return 0;
        }
        /* The stored values travel in the file's byte order. */
        if (tif->tif_flags & TIFF_SWAB) {
            tiffTable->TIFFSwabArrayOfShort(sp->workBuffer, values);
        }
        AccumulateRows(sp, request, values, op);
        op += values / n * request.rowBytes;
        done += values;
    }
    return 1;
}

/*
 * PixarLogDecode: fills the buffer with exactly size bytes of samples in the
 * data format, going on where the previous call on this strip or tile
 * stopped. The request must be whole rows that fit the work buffer. A data
 * error is reported, and decoding resumes at the next point where the
 * stream can be entered afresh, if there is one. Compressed data that runs
 * out, whether the stream ends or its bytes do, leaves the request short:
 * that is reported with the bytes missing.
 */
extern "C" int PixarLogDecode(TIFF *tif, uint8_t *buffer, tmsize_t size, uint16_t)
{
    static const char module[] = "PixarLogDecode";
    PixarLogState *sp = PState(tif);
    CODEC_ASSERT(sp != NULL);
    if (SampleBytes(sp->dataFormat) == 0) {
        RefuseDataFormat(tif);
        return 0;
    }
    RowRequest request;
    if (!ShapeRequest(tif, sp, module, size, &request)) return 0;
    if (request.count == 0) return 1;

    CodecZlibStream &zlib = sp->zlib;
    z_stream &stream = zlib.stream;
    bool retry = false;
    if (!InflateRequest(tif, sp, request, buffer, TakeOverCheck(tif, sp, request), &retry)) {
        return 0;
    }
    if (retry) {
        if (zlibTable->inflateReset(&stream) != Z_OK ||
            zlibTable->inflateValidate(&stream, 1) != Z_OK) {
            tiffTable->TIFFError(module, "%s: zlib error: %s", tif->tif_name,
                                 CodecZlibMessage(stream));
            return 0;
        }
        CodecZlibSetInput(&zlib, zlib.input, zlib.inputSize);
        if (!InflateRequest(tif, sp, request, buffer, false, &retry)) return 0;
    }
    return 1;
}

/* ------------------------------------------------------------------------
 * Encoding
 * ------------------------------------------------------------------------ */

/*
 * PixarLogSetupEncode: as the decoding set-up, with a compressor at the
 * level set so far. The library would swap the caller's 16-bit and float
 * samples into the file's byte order before handing them over; the codec
 * converts them from the machine's order and swaps the stored values
 * itself, so that swap is switched off here.
 */
extern "C" int PixarLogSetupEncode(TIFF *tif)
{
    static const char module[] = "PixarLogSetupEncode";
    PixarLogState *sp = PState(tif);
    CODEC_ASSERT(sp != NULL);
    if (!SetupRows(tif, sp, module)) return 0;
    if (sp->dataFormat == -1) {
        tiffTable->TIFFError(module, "PixarLog compression can't handle %d bit linear encodings",
                             static_cast<int>(tif->tif_dir.td_bitspersample));
        return 0;
    }
    return CodecZlibSetupDeflate(tif, &sp->zlib, sp->quality, module);
}

/* PixarLogPreEncode: a new zlib stream for the strip or tile, written into
 * the empty raw-data buffer. */
extern "C" int PixarLogPreEncode(TIFF *tif, uint16_t)
{
    PixarLogState *sp = PState(tif);
    CODEC_ASSERT(sp != NULL);
    if (!CodecZlibCompresses(&sp->zlib) && !tif->tif_setupencode(tif)) return 0;
    CodecZlibResetOutput(tif, &sp->zlib);
    if (zlibTable->deflateReset(&sp->zlib.stream) != Z_OK) return 0;
    sp->zlib.setupFlags |= kStreamInStrip;
    return 1;
}

/* Whether stored values go to the file in the other byte order. */
static bool Swabs(TIFF *tif)
{
    return (tif->tif_flags & TIFF_SWAB) != 0;
}

/* Turns count values of the caller's samples, whole rows from ip, into
 * stored values at wp, in the file's byte order. */
static void DifferenceRows(bool swab, const PixarLogState *sp, const RowRequest &request,
                           const uint8_t *ip, tmsize_t count, uint16_t *wp)
{
    const tmsize_t n = request.rowValues;
    const int stride = sp->stride;
    for (tmsize_t i = 0; i < count; i += n, ip += request.rowBytes) {
        switch (sp->dataFormat) {
        case PIXARLOGDATAFMT_8BIT:
            DifferenceRow8(ip, n, stride, wp + i, sp->byteToCode);
            break;
        case PIXARLOGDATAFMT_16BIT:
            DifferenceRow16(reinterpret_cast<const uint16_t *>(ip), n, stride, wp + i,
                            sp->top14ToCode);
            break;
        case PIXARLOGDATAFMT_FLOAT:
            DifferenceRowF(reinterpret_cast<const float *>(ip), n, stride, wp + i,
                           sp->smallFloatToCode);
            break;
        }
    }
    if (swab) tiffTable->TIFFSwabArrayOfShort(wp, count);
}

/* Compresses count stored values into the strip's zlib stream, writing the
 * raw-data buffer out each time it fills. */
static int DeflateValues(TIFF *tif, PixarLogState *sp, uint16_t *values, tmsize_t count)
{
    static const char module[] = "PixarLogEncode";
    z_stream &stream = sp->zlib.stream;
    stream.next_in = reinterpret_cast<Bytef *>(values);
    uint64_t left = static_cast<uint64_t>(count) * sizeof(uint16_t);
    do {
        stream.avail_in = CodecZlibPiece(static_cast<tmsize_t>(left));
        left -= stream.avail_in;
        do {
            if (zlibTable->deflate(&stream, Z_NO_FLUSH) != Z_OK) {
                tiffTable->TIFFError(module, "%s: Encoder error: %s", tif->tif_name,
                                     CodecZlibMessage(stream));
                return 0;
            }
            if (stream.avail_out == 0 && !CodecZlibFlushOutput(tif, &sp->zlib)) return 0;
        } while (stream.avail_in > 0);
    } while (left > 0);
    return 1;
}

/* What the pieces of a strip read: the request and the caller's samples,
 * or the strip's source. Never the handle, which this thread writes to
 * while they run. */
struct PixarLogPieces {
    bool swab;
    const PixarLogState *sp;
    const RowRequest *request;
    const uint8_t *data;
    const StripSource *source;
};

/* A piece of a strip compressed on a worker thread: whole rows, converted a
 * few at a time through a buffer of its own. */
static bool PixarLogPiece(void *context, CodecPieceSink &sink, uint64_t offset, uint64_t length)
{
    const PixarLogPieces &pieces = *static_cast<const PixarLogPieces *>(context);
    const RowRequest &request = *pieces.request;
    const uint64_t n = static_cast<uint64_t>(request.rowValues);
    const uint64_t storedRow = n * sizeof(uint16_t);
    uint64_t row = offset / storedRow;
    const uint64_t end = row + length / storedRow;
    const uint64_t chunkRows = static_cast<uint64_t>(ChunkOfRows(request.rowValues)) / n;
    const uint64_t bufferRows = end - row < chunkRows ? end - row : chunkRows;
    const uint64_t rowBytes = static_cast<uint64_t>(request.rowBytes);
    auto *values = static_cast<uint16_t *>(std::malloc(bufferRows * storedRow));
    /* Rows from a source are packed here first. */
    uint8_t *samples = nullptr;
    if (values != nullptr && pieces.source != nullptr) {
        samples = static_cast<uint8_t *>(std::malloc(bufferRows * rowBytes));
    }
    if (values == nullptr || (pieces.source != nullptr && samples == nullptr)) {
        std::free(values);
        sink.Fail("no memory for the stored values of a piece");
        return false;
    }
    bool ok = true;
    while (ok && row < end) {
        uint64_t rows = end - row < bufferRows ? end - row : bufferRows;
        tmsize_t count = static_cast<tmsize_t>(rows * n);
        const uint8_t *ip = pieces.data + row * rowBytes;
        if (samples != nullptr) {
            pieces.source->pack(pieces.source->context, static_cast<uint32_t>(row),
                                static_cast<uint32_t>(rows), samples);
            ip = samples;
        }
        DifferenceRows(pieces.swab, pieces.sp, request, ip, count, values);
        ok = sink.Put(values, static_cast<size_t>(rows * storedRow));
        row += rows;
    }
    std::free(samples);
    std::free(values);
    return ok;
}

/*
 * A request for a whole strip, coded without the zlib stream when that
 * pays: in pieces on the worker threads when there are enough of them and
 * the strip keeps them busy, else by libdeflate from the stored values of
 * the whole strip, converted into the work buffer first. The result stays
 * in the raw-data buffer for the library (post-encode leaves it there).
 * Returns 1 or 0 as the encoder does, or -1 when the strip is left to the
 * zlib stream with nothing done; a strip converted for libdeflate whose
 * output did not fit goes to the zlib stream from the work buffer.
 */
static int EncodeWholeStrip(TIFF *tif, PixarLogState *sp, const RowRequest &request,
                            const uint8_t *&data, const StripSource *source)
{
    static const char module[] = "PixarLogEncode";
    CodecZlibStream &zlib = sp->zlib;
    if ((zlib.setupFlags & kStreamLevelChanged) || tif->tif_rawcc != 0 ||
        CodecLibdeflateLevel(sp->quality) < 0) {
        return -1;
    }
    const uint64_t bytes = static_cast<uint64_t>(request.count) * sizeof(uint16_t);
    const unsigned threads = WorkerThreads();
    const bool haveLibdeflate = CodecHaveLibdeflateCompressor();
    uint64_t pieceSize =
        CodecPieceSize(bytes, static_cast<uint64_t>(request.rowValues) * sizeof(uint16_t), threads,
                       haveLibdeflate);
    if (pieceSize != 0) {
        PixarLogPieces pieces{Swabs(tif), sp, &request, data, source};
        if (!CodecZlibCompressPieces(tif, sp->quality, bytes, pieceSize, threads, PixarLogPiece,
                                     &pieces, module)) {
            return 0;
        }
        zlib.setupFlags |= kChunkWhole;
        return 1;
    }
    if (!haveLibdeflate) return -1;
    if (source != nullptr && (data = CodecSourceWhole(source)) == nullptr) return 0;
    DifferenceRows(Swabs(tif), sp, request, data, request.count, sp->workBuffer);
    if (CodecLibdeflateCompress(tif, &sp->libdeflate, sp->quality, sp->workBuffer,
                                static_cast<tmsize_t>(bytes))) {
        zlib.setupFlags |= kChunkWhole;
        return 1;
    }
    return DeflateValues(tif, sp, sp->workBuffer, request.count);
}

/*
 * PixarLogEncode: converts whole rows of the caller's samples into stored
 * values and compresses all of them, writing the raw-data buffer out each
 * time it fills. Only the 8-bit, 16-bit and float formats can be encoded.
 */
extern "C" int PixarLogEncode(TIFF *tif, uint8_t *data, tmsize_t size, uint16_t)
{
    static const char module[] = "PixarLogEncode";
    PixarLogState *sp = PState(tif);
    CODEC_ASSERT(sp != NULL);
    const int format = sp->dataFormat;
    if (format != PIXARLOGDATAFMT_8BIT && format != PIXARLOGDATAFMT_16BIT &&
        format != PIXARLOGDATAFMT_FLOAT) {
        RefuseDataFormat(tif);
        return 0;
    }
    RowRequest request;
    if (!ShapeRequest(tif, sp, module, size, &request)) return 0;
    if (request.count == 0) return 1;
    /* A strip with a source comes without data: pieces take their rows
     * from the source, everything else the whole strip. */
    const uint8_t *samples = data;
    const StripSource *source = CodecStripSourceFor(tif, size);
    if (WholeStripRequest(tif, sp, request)) {
        int r = EncodeWholeStrip(tif, sp, request, samples, source);
        if (r >= 0) return r;
    }
    /* Left to the zlib stream, with nothing taken from the source yet. */
    if (source != nullptr && (samples = CodecSourceWhole(source)) == nullptr) return 0;

    /* Rows are converted and compressed a few at a time, through the start
     * of the work buffer: the rest of it is never touched, so a strip as
     * tall as the image costs no second, wider copy of it in memory, and the
     * values are still in the cache when zlib reads them. zlib's output does
     * not depend on how its input is cut into calls. */
    const tmsize_t chunk = ChunkOfRows(request.rowValues);
    const uint8_t *ip = samples;
    for (tmsize_t done = 0; done < request.count;) {
        tmsize_t values = request.count - done < chunk ? request.count - done : chunk;
        DifferenceRows(Swabs(tif), sp, request, ip, values, sp->workBuffer);
        if (!DeflateValues(tif, sp, sp->workBuffer, values)) return 0;
        ip += values / request.rowValues * request.rowBytes;
        done += values;
    }
    return 1;
}

/* PixarLogPostEncode: finishes the stream and writes all of it out; the
 * raw-data buffer is empty afterwards. A strip coded whole is complete in
 * the raw-data buffer already, and the library writes it from there. */
extern "C" int PixarLogPostEncode(TIFF *tif)
{
    static const char module[] = "PixarLogPostEncode";
    PixarLogState *sp = PState(tif);
    if (sp->zlib.setupFlags & kChunkWhole) {
        CodecZlibSettleWhole(tif, &sp->zlib);
        sp->zlib.setupFlags &= ~kChunkWhole;
        return 1;
    }
    return CodecZlibFinish(tif, &sp->zlib, module);
}

/* ------------------------------------------------------------------------
 * Close and cleanup
 * ------------------------------------------------------------------------ */

/*
 * PixarLogClose: called just before the directory is written. Whatever the
 * data format of the samples given, the file declares 8-bit unsigned
 * samples, so the values go straight into the directory record: no tag
 * method runs and no field is marked.
 */
extern "C" void PixarLogClose(TIFF *tif)
{
    /* Below 8 bits no data format fits, so no strip was encoded; and the
     * directory's colour map and transfer function hold 2^bits entries, which
     * the TIFF library would read as 2^8 once the depth said 8. Such a
     * directory is written as it stands. */
    if (tif->tif_dir.td_bitspersample < 8) return;
    tif->tif_dir.td_bitspersample = 8;
    tif->tif_dir.td_sampleformat = SAMPLEFORMAT_UINT;
}

/*
 * PixarLogCleanup: releases the tables, the zlib stream (only when a set-up
 * made one: a directory passed over unread never did), the work buffer and
 * the block. The handle outlives the block, so everything that points into
 * it goes first: the predictor's hooks, the codec's tag methods (the ones
 * found at init are back) and the method slots.
 */
extern "C" void PixarLogCleanup(TIFF *tif)
{
    PixarLogState *sp = PState(tif);
    if (sp == nullptr) return;
    CodecUnhookPredictor(tif);
    CodecRestoreTagMethods(tif, sp->savedVGetField, sp->savedVSetField);
    PixarLogReleaseTables(sp);
    CodecZlibEnd(&sp->zlib);
    CodecLibdeflateFree(&sp->libdeflate);
    if (sp->workBuffer != nullptr) CodecFree(sp->workBuffer);
    CodecFree(sp);
    tif->tif_data = nullptr;
    CodecResetMethods(tif);
}

/* ------------------------------------------------------------------------
 * Tag methods
 * ------------------------------------------------------------------------ */

/* Bits per sample and sample format that go with a data format; false for
 * a value that is no data format. */
static bool DirectoryFormat(int dataFormat, int *bits, int *sampleFormat)
{
    switch (dataFormat) {
    case PIXARLOGDATAFMT_8BIT:
    case PIXARLOGDATAFMT_8BITABGR:
        *bits = 8, *sampleFormat = SAMPLEFORMAT_UINT;
        return true;
    case PIXARLOGDATAFMT_11BITLOG:
    case PIXARLOGDATAFMT_16BIT:
        *bits = 16, *sampleFormat = SAMPLEFORMAT_UINT;
        return true;
    case PIXARLOGDATAFMT_12BITPICIO:
        *bits = 16, *sampleFormat = SAMPLEFORMAT_INT;
        return true;
    case PIXARLOGDATAFMT_FLOAT:
        *bits = 32, *sampleFormat = SAMPLEFORMAT_IEEEFP;
        return true;
    default:
        return false;
    }
}

/*
 * PixarLogVSetField: the data format (one int, stored without a range test:
 * a value that is none is refused by the next decode or encode) also sets
 * BitsPerSample and SampleFormat through the handle's whole chain, and the
 * library's row and tile sizes follow, so that it sizes its requests for
 * the new format. The level (one int) reaches a live compressor at once.
 * Every other tag goes on to the methods found at init.
 */
extern "C" int PixarLogVSetField(TIFF *tif, uint32_t tag, va_list ap)
{
    static const char module[] = "PixarLogVSetField";
    PixarLogState *sp = PState(tif);
    switch (tag) {
    case TIFFTAG_PIXARLOGDATAFMT: {
        sp->dataFormat = va_arg(ap, int);
        int bits, sampleFormat;
        if (DirectoryFormat(sp->dataFormat, &bits, &sampleFormat)) {
            tiffTable->TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, bits);
            tiffTable->TIFFSetField(tif, TIFFTAG_SAMPLEFORMAT, sampleFormat);
            /* Setting BitsPerSample on a handle of the other byte order
             * installs the library's swap of decoded samples; the codec
             * delivers them in the machine's order already. */
            tif->tif_postdecode = tiffTable->_TIFFNoPostDecode;
        }
        /* Sizes of a directory that has none yet (no width, no tiles) are
         * left alone: the library would only complain of a zero size. */
        const TIFFDirectory *td = &tif->tif_dir;
        if (isTiled(tif) && td->td_tilewidth != 0 && td->td_tilelength != 0) {
            tif->tif_tilesize = tiffTable->TIFFTileSize(tif);
        }
        if (td->td_imagewidth != 0) tif->tif_scanlinesize = tiffTable->TIFFScanlineSize(tif);
        return 1;
    }
    case TIFFTAG_PIXARLOGQUALITY:
        sp->quality = va_arg(ap, int);
        if (tif->tif_mode != O_RDONLY && CodecZlibCompresses(&sp->zlib)) {
            return CodecZlibChangeLevel(tif, &sp->zlib, sp->quality, module);
        }
        return 1;
    default:
        return sp->savedVSetField(tif, tag, ap);
    }
}

/* PixarLogVGetField: the two pseudo-tags through their int pointers; every
 * other tag from the methods found at init. */
extern "C" int PixarLogVGetField(TIFF *tif, uint32_t tag, va_list ap)
{
    PixarLogState *sp = PState(tif);
    switch (tag) {
    case TIFFTAG_PIXARLOGDATAFMT:
        *va_arg(ap, int *) = sp->dataFormat;
        return 1;
    case TIFFTAG_PIXARLOGQUALITY:
        *va_arg(ap, int *) = sp->quality;
        return 1;
    default:
        return sp->savedVGetField(tif, tag, ap);
    }
}
