/*
 * The Deflate codec: TIFF strips and tiles compressed with zlib, one
 * complete zlib stream (header, deflate data, Adler-32) per strip or tile.
 * One init serves the schemes 32946 ("Deflate") and 8 ("AdobeDeflate"),
 * which differ only in their number. The compression level is the
 * pseudo-tag 65557; the predictor layer of the TIFF library sits in front of
 * the codec's methods and handles the Predictor tag.
 *
 * A request that covers a whole strip or tile in one call (the usual case:
 * TIFFReadEncodedStrip, TIFFWriteEncodedStrip, the RGBA reader) is coded by
 * libdeflate, which flatepak carries beside zlib: it decodes about twice as
 * fast as zlib's inflate and encodes well ahead of deflate at the same
 * level, and the system's libtiff uses it the same way. Everything else
 * stays with the zlib stream: requests for part of a strip (rows), a level
 * that zlib must judge, a stream libdeflate finds damaged or of the wrong
 * length (zlib then decodes it from the start, resynchronises and reports as
 * ever, so the messages users see are zlib's). Without libdeflate in the
 * table everything goes through zlib.
 *
 * With enough worker threads, a big chunk written in one call is compressed
 * in pieces instead (tiffCodec.h), zlib on every thread being faster than
 * libdeflate on one; the file still holds one zlib stream per chunk.
 */
#include <cstdarg>
#include <cstring>

#include "tiffCodec.h"
#include "tiffStripSource.h"
#include "tiffWorkers.h"

/* The codec's own bits of the stream's setupFlags. */
constexpr int kChunkFresh = kStreamCodecFlags;      /* no data of this strip or tile coded yet */
constexpr int kChunkWhole = kStreamCodecFlags << 1; /* coded whole, without the zlib stream */

/* The codec state block, hung on tif_data. */
struct ZIPState {
    TIFFPredictorState predict; /* the predictor layer's state: must come first */
    CodecZlibStream zlib;       /* the stream; its flags carry kChunkFresh, kChunkWhole */
    int quality;                /* level for zlib: -1 (its default) or 0 to 9; tag 65557 */
    libdeflate_decompressor *decompressor; /* whole-chunk decoding; made at first use */
    CodecLibdeflate libdeflate;            /* whole-chunk encoding */
    TIFFVGetMethod savedVGetField;         /* the handle's get-field method found at init */
    TIFFVSetMethod savedVSetField;         /* the handle's set-field method found at init */
};

/* The codec's one field description: the compression level. */
static const TIFFField zipFields[] = {
    CodecPseudoTag(TIFFTAG_ZIPQUALITY),
};

extern "C" {
static int ZIPSetupDecode(TIFF *tif);
static int ZIPPreDecode(TIFF *tif, uint16_t sample);
static int ZIPDecode(TIFF *tif, uint8_t *buffer, tmsize_t size, uint16_t sample);
static int ZIPDecodeWhole(TIFF *tif, uint8_t *buffer, tmsize_t size, uint16_t sample);
static int ZIPSetupEncode(TIFF *tif);
static int ZIPPreEncode(TIFF *tif, uint16_t sample);
static int ZIPEncode(TIFF *tif, uint8_t *data, tmsize_t size, uint16_t sample);
static int ZIPEncodeWhole(TIFF *tif, uint8_t *data, tmsize_t size, uint16_t sample);
static int ZIPPostEncode(TIFF *tif);
static void ZIPCleanup(TIFF *tif);
static int ZIPVSetField(TIFF *tif, uint32_t tag, va_list ap);
static int ZIPVGetField(TIFF *tif, uint32_t tag, va_list ap);
}

static ZIPState *ZState(TIFF *tif)
{
    return reinterpret_cast<ZIPState *>(tif->tif_data);
}

/* ------------------------------------------------------------------------
 * libdeflate
 * ------------------------------------------------------------------------ */

static bool HaveLibdeflateDecompressor()
{
    return zlibTable->libdeflate_alloc_decompressor != nullptr &&
           zlibTable->libdeflate_zlib_decompress_ex != nullptr &&
           zlibTable->libdeflate_free_decompressor != nullptr;
}

/* The decoded size of the strip or tile being coded, which a request must
 * ask for to cover it whole; 0 when the table cannot tell. The library set
 * tif_row to the chunk's first row before the pre-decode. */
static tmsize_t WholeChunkSize(TIFF *tif)
{
    if (isTiled(tif)) return tiffTable->TIFFTileSize(tif);
    if (tiffTable->TIFFVStripSize == nullptr) return 0;
    const TIFFDirectory &td = tif->tif_dir;
    if (tif->tif_row >= td.td_imagelength) return 0;
    uint32_t rows = td.td_rowsperstrip;
    if (rows > td.td_imagelength - tif->tif_row) rows = td.td_imagelength - tif->tif_row;
    return tiffTable->TIFFVStripSize(tif, rows);
}

static void FreeLibdeflate(ZIPState *sp)
{
    if (sp->decompressor != nullptr) zlibTable->libdeflate_free_decompressor(sp->decompressor);
    sp->decompressor = nullptr;
    CodecLibdeflateFree(&sp->libdeflate);
}

/* ------------------------------------------------------------------------
 * Init
 * ------------------------------------------------------------------------ */

/*
 * TIFFInitZIP: hangs a ZIPState on the handle, makes the level tag known,
 * chains the tag methods, fills the method slots and hooks the predictor
 * layer in front of them (it must come last to sit in front). Returns 1, or
 * 0 with the handle untouched when no block can be had.
 */
extern "C" int TIFFInitZIP(TIFF *tif, int scheme)
{
    static const char module[] = "TIFFInitZIP";
    CODEC_ASSERT((scheme == COMPRESSION_DEFLATE) || (scheme == COMPRESSION_ADOBE_DEFLATE));
    (void)scheme;
    tif->tif_data = static_cast<uint8_t *>(CodecAlloc(sizeof(ZIPState)));
    if (tif->tif_data == nullptr) {
        tiffTable->TIFFError(module, "No space for ZIP state block");
        return 0;
    }
    ZIPState *sp = ZState(tif);
    /* Zeroed whole: cleanup tells from the predictor state whether the
     * predictor was hooked in. */
    std::memset(sp, 0, sizeof *sp);
    CodecZlibInit(&sp->zlib);

    CodecMergeFields(tif, zipFields);
    CodecChainTagMethods(tif, ZIPVGetField, ZIPVSetField, &sp->savedVGetField, &sp->savedVSetField);
    sp->quality = Z_DEFAULT_COMPRESSION;

    /* Rows always go through zlib; the strip and tile entries are where a
     * whole chunk can arrive in one call. */
    tif->tif_setupdecode = ZIPSetupDecode;
    tif->tif_predecode = ZIPPreDecode;
    tif->tif_decoderow = ZIPDecode;
    tif->tif_decodestrip = ZIPDecodeWhole;
    tif->tif_decodetile = ZIPDecodeWhole;
    tif->tif_setupencode = ZIPSetupEncode;
    tif->tif_preencode = ZIPPreEncode;
    tif->tif_postencode = ZIPPostEncode;
    tif->tif_encoderow = ZIPEncode;
    tif->tif_encodestrip = ZIPEncodeWhole;
    tif->tif_encodetile = ZIPEncodeWhole;
    tif->tif_cleanup = ZIPCleanup;
    CodecDeclareSourceMethod(ZIPEncodeWhole);

    tiffTable->TIFFPredictorInit(tif);
    return 1;
}

/* ------------------------------------------------------------------------
 * Decoding
 * ------------------------------------------------------------------------ */

/*
 * ZIPSetupDecode: makes the stream a decompressor, once per handle. A handle
 * open for reading and writing may have used it as a compressor before;
 * that one is ended first.
 */
extern "C" int ZIPSetupDecode(TIFF *tif)
{
    static const char module[] = "ZIPSetupDecode";
    ZIPState *sp = ZState(tif);
    CODEC_ASSERT(sp != NULL);
    return CodecZlibSetupInflate(tif, &sp->zlib, module);
}

/* ZIPPreDecode: the strip's or tile's compressed bytes, which the TIFF
 * library has just read, become the stream's input (the library has put
 * tif_rawcp at their start; the position then lives in the stream, the
 * library's counters stay as they are). */
extern "C" int ZIPPreDecode(TIFF *tif, uint16_t)
{
    ZIPState *sp = ZState(tif);
    CODEC_ASSERT(sp != NULL);
    CodecZlibStream &zlib = sp->zlib;
    if (!CodecZlibDecompresses(&zlib) && !tif->tif_setupdecode(tif)) return 0;
    CodecZlibSetInput(&zlib, tif->tif_rawcp, tif->tif_rawcc);
    zlib.setupFlags = (zlib.setupFlags & ~kChunkWhole) | kChunkFresh;
    return zlibTable->inflateReset(&zlib.stream) == Z_OK;
}

/*
 * ZIPDecode: fills the buffer with exactly size bytes, going on from where
 * the previous call on this strip or tile stopped. Compressed data that is
 * left when the buffer is full stays for the next call. A data error is
 * reported; decoding then resumes at the next point where the stream can be
 * entered afresh (a full flush), if there is one.
 */
extern "C" int ZIPDecode(TIFF *tif, uint8_t *buffer, tmsize_t size, uint16_t)
{
    static const char module[] = "ZIPDecode";
    ZIPState *sp = ZState(tif);
    CODEC_ASSERT(sp != NULL);
    CodecZlibStream &zlib = sp->zlib;
    zlib.setupFlags &= ~kChunkFresh;
    if (zlib.setupFlags & kChunkWhole) {
        /* libdeflate decoded the whole stream already: from here on it is at
         * its end, as zlib's would be. */
        if (size == 0) return 1;
        tiffTable->TIFFError(module, "%s: Not enough data at scanline %d (short %lld bytes)",
                             tif->tif_name, static_cast<int>(tif->tif_row),
                             static_cast<long long>(size));
        return 0;
    }
    z_stream &stream = zlib.stream;
    stream.next_out = buffer;
    stream.avail_out = CodecZlibPiece(size);
    tmsize_t outputLeft = size - stream.avail_out;
    for (;;) {
        CodecZlibRefillInput(&zlib);
        int r = zlibTable->inflate(&stream, Z_PARTIAL_FLUSH);
        if (r == Z_STREAM_END) break;
        /* A stream cut short: zlib can make no progress and says nothing,
         * so it is reported below as the data that is missing. */
        if (r == Z_BUF_ERROR && stream.avail_in == 0 && zlib.inputLeft == 0) break;
        if (r != Z_OK && !CodecZlibRecover(tif, &zlib, r, module)) return 0;
        if (stream.avail_out == 0) {
            if (outputLeft == 0) break;
            stream.avail_out = CodecZlibPiece(outputLeft);
            outputLeft -= stream.avail_out;
        }
    }
    tmsize_t missing = outputLeft + stream.avail_out;
    if (missing != 0) {
        tiffTable->TIFFError(module, "%s: Not enough data at scanline %d (short %lld bytes)",
                             tif->tif_name, static_cast<int>(tif->tif_row),
                             static_cast<long long>(missing));
        return 0;
    }
    return 1;
}

/*
 * ZIPDecodeWhole: the strip and tile entry. The first request on a chunk
 * that asks for all of it is decoded by libdeflate, whose result is taken
 * only when the stream was sound and yielded exactly the bytes asked for.
 * Anything else (part of a chunk, a damaged, short or long stream, no
 * libdeflate) is decoded by ZIPDecode from the untouched zlib stream, which
 * rewrites the buffer from its start and reports as it always has. Only the
 * bytes behind a damaged spot may then differ from a plain zlib decode;
 * they are undefined either way.
 */
extern "C" int ZIPDecodeWhole(TIFF *tif, uint8_t *buffer, tmsize_t size, uint16_t sample)
{
    ZIPState *sp = ZState(tif);
    CODEC_ASSERT(sp != NULL);
    CodecZlibStream &zlib = sp->zlib;
    if ((zlib.setupFlags & kChunkFresh) && size > 0 && HaveLibdeflateDecompressor() &&
        size == WholeChunkSize(tif)) {
        if (sp->decompressor == nullptr) {
            sp->decompressor = zlibTable->libdeflate_alloc_decompressor();
        }
        if (sp->decompressor != nullptr) {
            size_t used = 0;
            size_t produced = 0;
            size_t available =
                static_cast<size_t>(zlib.stream.avail_in) + static_cast<size_t>(zlib.inputLeft);
            libdeflate_result r = zlibTable->libdeflate_zlib_decompress_ex(
                sp->decompressor, zlib.stream.next_in, available, buffer, static_cast<size_t>(size),
                &used, &produced);
            if (r == LIBDEFLATE_SUCCESS && produced == static_cast<size_t>(size)) {
                zlib.setupFlags = (zlib.setupFlags & ~kChunkFresh) | kChunkWhole;
                return 1;
            }
        }
    }
    return ZIPDecode(tif, buffer, size, sample);
}

/* ------------------------------------------------------------------------
 * Encoding
 * ------------------------------------------------------------------------ */

/*
 * ZIPSetupEncode: makes the stream a compressor at the level set so far,
 * once per handle (ending a decompressor a read-write handle may hold).
 */
extern "C" int ZIPSetupEncode(TIFF *tif)
{
    static const char module[] = "ZIPSetupEncode";
    ZIPState *sp = ZState(tif);
    CODEC_ASSERT(sp != NULL);
    return CodecZlibSetupDeflate(tif, &sp->zlib, sp->quality, module);
}

/* ZIPPreEncode: a new zlib stream for the strip or tile, written into the
 * empty raw-data buffer. */
extern "C" int ZIPPreEncode(TIFF *tif, uint16_t)
{
    ZIPState *sp = ZState(tif);
    CODEC_ASSERT(sp != NULL);
    CodecZlibStream &zlib = sp->zlib;
    if (!CodecZlibCompresses(&zlib) && !tif->tif_setupencode(tif)) return 0;
    CodecZlibResetOutput(tif, &zlib);
    if (zlibTable->deflateReset(&zlib.stream) != Z_OK) return 0;
    zlib.setupFlags = (zlib.setupFlags & ~kChunkWhole) | kStreamInStrip | kChunkFresh;
    return 1;
}

/* ZIPEncode: compresses all of the data, writing the raw-data buffer out
 * each time it fills. */
extern "C" int ZIPEncode(TIFF *tif, uint8_t *data, tmsize_t size, uint16_t)
{
    static const char module[] = "ZIPEncode";
    ZIPState *sp = ZState(tif);
    CODEC_ASSERT(sp != NULL);
    CodecZlibStream &zlib = sp->zlib;
    CODEC_ASSERT(!(zlib.setupFlags & kChunkWhole));
    zlib.setupFlags &= ~kChunkFresh;
    z_stream &stream = zlib.stream;
    CodecZlibSetInput(&zlib, data, size);
    do {
        CodecZlibRefillInput(&zlib);
        /* zlib refuses a call without room; a level change that failed may
         * have left the buffer full. */
        if (stream.avail_out == 0 && !CodecZlibFlushOutput(tif, &zlib)) return 0;
        if (zlibTable->deflate(&stream, Z_NO_FLUSH) != Z_OK) {
            tiffTable->TIFFError(module, "%s: Encoder error: %s", tif->tif_name,
                                 CodecZlibMessage(stream));
            return 0;
        }
        if (stream.avail_out == 0 && !CodecZlibFlushOutput(tif, &zlib)) return 0;
    } while (stream.avail_in > 0 || zlib.inputLeft > 0);
    return 1;
}

/* A piece of a chunk compressed on the worker threads: its bytes as they
 * are, or as the strip's source packs them. */
static bool ZIPPiece(void *data, CodecPieceSink &sink, uint64_t offset, uint64_t length)
{
    return sink.Put(static_cast<const uint8_t *>(data) + offset, static_cast<size_t>(length));
}

/* Whole rows are packed a few at a time; the piece may start and end
 * inside a row. */
static bool ZIPSourcePiece(void *context, CodecPieceSink &sink, uint64_t offset, uint64_t length)
{
    if (length == 0) return true;
    const StripSource &source = *static_cast<const StripSource *>(context);
    const uint64_t rowBytes = source.rowBytes;
    uint64_t batch = kCodecSourceBatch / rowBytes;
    if (batch == 0) batch = 1;
    const uint64_t end = offset + length;
    uint64_t row = offset / rowBytes;
    const uint64_t lastRow = (end - 1) / rowBytes;
    const uint64_t rows = lastRow - row + 1 < batch ? lastRow - row + 1 : batch;
    auto *buffer = static_cast<uint8_t *>(std::malloc(static_cast<size_t>(rows * rowBytes)));
    if (buffer == nullptr) {
        sink.Fail("no memory for the samples of a piece");
        return false;
    }
    bool ok = true;
    while (ok && row <= lastRow) {
        uint64_t n = lastRow - row + 1 < rows ? lastRow - row + 1 : rows;
        source.pack(source.context, static_cast<uint32_t>(row), static_cast<uint32_t>(n), buffer);
        uint64_t from = row * rowBytes;
        uint64_t to = from + n * rowBytes;
        uint64_t first = offset > from ? offset : from;
        uint64_t last = end < to ? end : to;
        ok = sink.Put(buffer + (first - from), static_cast<size_t>(last - first));
        row += n;
    }
    std::free(buffer);
    return ok;
}

/*
 * ZIPEncodeWhole: the strip and tile entry, which the library calls once
 * with all of a chunk. When nothing of the chunk has been coded yet and the
 * level is one libdeflate has, the chunk goes into the empty raw-data
 * buffer in one go, where post-encode leaves it for the library to write:
 * in pieces on the worker threads when enough of them are there and the
 * chunk is big enough to keep them busy, else by libdeflate on this thread
 * (into the buffer, which the library makes a tenth larger than the chunk).
 * Data that would not fit, a level zlib must judge or one set on the live
 * compressor, or no libdeflate and too few threads: ZIPEncode. A strip with
 * a source comes without data: pieces take their rows from the source,
 * everything else the whole strip.
 */
extern "C" int ZIPEncodeWhole(TIFF *tif, uint8_t *data, tmsize_t size, uint16_t sample)
{
    static const char module[] = "ZIPEncode";
    ZIPState *sp = ZState(tif);
    CODEC_ASSERT(sp != NULL);
    CodecZlibStream &zlib = sp->zlib;
    const StripSource *source = CodecStripSourceFor(tif, size);
    const bool whole = (zlib.setupFlags & kChunkFresh) && size > 0 && tif->tif_rawcc == 0 &&
                       CodecLibdeflateLevel(sp->quality) >= 0;
    if (whole) {
        const unsigned threads = WorkerThreads();
        uint64_t pieceSize = 0;
        if (!(zlib.setupFlags & kStreamLevelChanged)) {
            pieceSize = CodecPieceSize(static_cast<uint64_t>(size), 1, threads,
                                       CodecHaveLibdeflateCompressor());
        }
        if (pieceSize != 0) {
            CodecPieceFill fill = source != nullptr ? ZIPSourcePiece : ZIPPiece;
            void *context =
                source != nullptr ? const_cast<StripSource *>(source) : static_cast<void *>(data);
            if (!CodecZlibCompressPieces(tif, sp->quality, static_cast<uint64_t>(size), pieceSize,
                                         threads, fill, context, module)) {
                return 0;
            }
            zlib.setupFlags = (zlib.setupFlags & ~kChunkFresh) | kChunkWhole;
            return 1;
        }
    }
    if (source != nullptr) {
        data = const_cast<uint8_t *>(CodecSourceWhole(source));
        if (data == nullptr) return 0;
    }
    if (whole && CodecLibdeflateCompress(tif, &sp->libdeflate, sp->quality, data, size)) {
        zlib.setupFlags = (zlib.setupFlags & ~kChunkFresh) | kChunkWhole;
        return 1;
    }
    return ZIPEncode(tif, data, size, sample);
}

/* ZIPPostEncode: finishes the stream and writes all of it out; the raw-data
 * buffer is empty afterwards. A chunk compressed whole is complete in the
 * raw-data buffer already, and the library writes it from there. */
extern "C" int ZIPPostEncode(TIFF *tif)
{
    static const char module[] = "ZIPPostEncode";
    ZIPState *sp = ZState(tif);
    CODEC_ASSERT(sp != NULL);
    CodecZlibStream &zlib = sp->zlib;
    if (zlib.setupFlags & kChunkWhole) {
        CodecZlibSettleWhole(tif, &zlib);
        zlib.setupFlags &= ~kChunkWhole;
        return 1;
    }
    return CodecZlibFinish(tif, &zlib, module);
}

/* ------------------------------------------------------------------------
 * Cleanup
 * ------------------------------------------------------------------------ */

/*
 * ZIPCleanup: releases the block, ending the zlib stream only when a set-up
 * made one (a directory passed over unread never did). The handle outlives
 * the block, so everything that points into it goes first: the predictor's
 * hooks, the codec's tag methods (the ones found at init are back) and the
 * method slots.
 */
extern "C" void ZIPCleanup(TIFF *tif)
{
    ZIPState *sp = ZState(tif);
    if (sp == nullptr) return;
    CodecUnhookPredictor(tif);
    CodecRestoreTagMethods(tif, sp->savedVGetField, sp->savedVSetField);
    CodecZlibEnd(&sp->zlib);
    FreeLibdeflate(sp);
    CodecFree(sp);
    tif->tif_data = nullptr;
    CodecResetMethods(tif);
}

/* ------------------------------------------------------------------------
 * Tag methods
 * ------------------------------------------------------------------------ */

/* ZIPVSetField: keeps the level (one int); every other tag goes on to the
 * methods found at init, whose result comes back unchanged. The level stays
 * stored even when a live compressor refuses it. */
extern "C" int ZIPVSetField(TIFF *tif, uint32_t tag, va_list ap)
{
    static const char module[] = "ZIPVSetField";
    ZIPState *sp = ZState(tif);
    if (tag != TIFFTAG_ZIPQUALITY) return sp->savedVSetField(tif, tag, ap);
    sp->quality = va_arg(ap, int);
    if (tif->tif_mode != O_RDONLY && CodecZlibCompresses(&sp->zlib)) {
        return CodecZlibChangeLevel(tif, &sp->zlib, sp->quality, module);
    }
    return 1;
}

/* ZIPVGetField: the level through the int pointer; every other tag from the
 * methods found at init. */
extern "C" int ZIPVGetField(TIFF *tif, uint32_t tag, va_list ap)
{
    ZIPState *sp = ZState(tif);
    if (tag != TIFFTAG_ZIPQUALITY) return sp->savedVGetField(tif, tag, ap);
    *va_arg(ap, int *) = sp->quality;
    return 1;
}
