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
 * Also home of the zlib memory hooks, which the PixarLog codec shares.
 */
#include <climits>
#include <cstdarg>
#include <cstring>

#include "tiffCodec.h"

/* Bits of setupFlags. */
constexpr int kStreamSetUp = 1;   /* the zlib stream is initialised */
constexpr int kStreamEncodes = 2; /* ... as a compressor (else as a decompressor) */
constexpr int kStreamInStrip = 4; /* the compressor is between pre- and post-encode */
constexpr int kChunkFresh = 8;    /* no data of this strip or tile has been coded yet */
constexpr int kChunkWhole = 16;   /* libdeflate coded all of this strip or tile */

/* The version text handed to zlib's init calls, as its own macros do. */
static const char kZlibVersion[] = "1.2.5";

/* The codec state block, hung on tif_data. */
struct ZIPState {
    TIFFPredictorState predict;    /* the predictor layer's state: must come first */
    z_stream stream;               /* inflates when reading, deflates when writing */
    int quality;                   /* level for zlib: -1 (its default) or 0 to 9; tag 65557 */
    int setupFlags;                /* kStreamSetUp, kStreamEncodes, kStreamInStrip, kChunk... */
    tmsize_t inputLeft;            /* bytes of the current input not yet in avail_in */
    libdeflate_decompressor *decompressor; /* whole-chunk decoding; made at first use */
    libdeflate_compressor *compressor;     /* whole-chunk encoding, at compressorLevel */
    int compressorLevel;                   /* libdeflate's level of compressor */
    TIFFVGetMethod savedVGetField; /* the handle's get-field method found at init */
    TIFFVSetMethod savedVSetField; /* the handle's set-field method found at init */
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

/* zlib counts in 32 bits, the TIFF library in tmsize_t: a count is handed
 * over in pieces of at most this many bytes. */
static uInt ZlibPiece(tmsize_t count)
{
    if (count <= 0) return 0;
    return count > static_cast<tmsize_t>(UINT_MAX) ? UINT_MAX : static_cast<uInt>(count);
}

/* Points the stream's input at count bytes, the first piece of them in
 * avail_in and the rest kept in inputLeft. */
static void SetInput(ZIPState *sp, uint8_t *data, tmsize_t count)
{
    sp->stream.next_in = data;
    sp->stream.avail_in = ZlibPiece(count);
    sp->inputLeft = count - sp->stream.avail_in;
}

/* Moves the next piece of the input into avail_in once zlib has used up the
 * one it has; next_in already stands behind it. */
static void RefillInput(ZIPState *sp)
{
    if (sp->stream.avail_in == 0 && sp->inputLeft > 0) {
        sp->stream.avail_in = ZlibPiece(sp->inputLeft);
        sp->inputLeft -= sp->stream.avail_in;
    }
}

/* Room in the raw-data buffer as zlib sees it. */
static uInt RawRoom(TIFF *tif)
{
    return ZlibPiece(tif->tif_rawdatasize);
}

/* Points the compressor's output at the empty raw-data buffer. */
static void ResetOutput(TIFF *tif, ZIPState *sp)
{
    sp->stream.next_out = tif->tif_rawdata;
    sp->stream.avail_out = RawRoom(tif);
}

/* Writes out what the compressor has put into the raw-data buffer and
 * empties it. Returns 0 when the TIFF library could not write (it has
 * reported why). */
static int FlushOutput(TIFF *tif, ZIPState *sp)
{
    tif->tif_rawcc = static_cast<tmsize_t>(RawRoom(tif) - sp->stream.avail_out);
    int ok = tiffTable->TIFFFlushData1(tif);
    ResetOutput(tif, sp);
    return ok;
}

/* Ends the zlib stream, in whichever direction it was set up. */
static void EndStream(ZIPState *sp)
{
    if (sp->setupFlags & kStreamSetUp) {
        if (sp->setupFlags & kStreamEncodes) {
            zlibTable->deflateEnd(&sp->stream);
        } else {
            zlibTable->inflateEnd(&sp->stream);
        }
    }
    sp->setupFlags = 0;
}

/* ------------------------------------------------------------------------
 * libdeflate
 * ------------------------------------------------------------------------ */

static bool HaveLibdeflate()
{
    return zlibTable->libdeflate_alloc_decompressor != nullptr &&
           zlibTable->libdeflate_zlib_decompress_ex != nullptr &&
           zlibTable->libdeflate_free_decompressor != nullptr &&
           zlibTable->libdeflate_alloc_compressor != nullptr &&
           zlibTable->libdeflate_zlib_compress != nullptr &&
           zlibTable->libdeflate_free_compressor != nullptr;
}

/* libdeflate's level for the level pseudo-tag: zlib's default (-1) is level
 * 6 in both, and 0 to 9 mean the same trade in both (0 stores). Any other
 * value is zlib's to refuse, with its message: -1 here. */
static int LibdeflateLevel(int quality)
{
    if (quality == Z_DEFAULT_COMPRESSION) return 6;
    if (quality >= 0 && quality <= 9) return quality;
    return -1;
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
    if (sp->compressor != nullptr) zlibTable->libdeflate_free_compressor(sp->compressor);
    sp->decompressor = nullptr;
    sp->compressor = nullptr;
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
    CODEC_ASSERT((scheme == COMPRESSION_DEFLATE) || (scheme == COMPRESSION_ADOBE_DEFLATE));
    (void)scheme;
    tif->tif_data = static_cast<uint8_t *>(CodecAlloc(sizeof(ZIPState)));
    if (tif->tif_data == nullptr) {
        tiffTable->TIFFError("TIFFInitZIP", "No space for ZIP state block");
        return 0;
    }
    ZIPState *sp = ZState(tif);
    /* Zeroed whole: cleanup tells from the predictor state whether the
     * predictor was hooked in. */
    std::memset(sp, 0, sizeof *sp);
    sp->stream.opaque = nullptr;
    sp->stream.data_type = Z_BINARY;
    sp->stream.zalloc = CodecZAlloc;
    sp->stream.zfree = CodecZFree;

    CodecMergeFields(tif, zipFields);
    CodecChainTagMethods(tif, ZIPVGetField, ZIPVSetField, &sp->savedVGetField,
                         &sp->savedVSetField);
    sp->quality = Z_DEFAULT_COMPRESSION;
    sp->setupFlags = 0;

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
    ZIPState *sp = ZState(tif);
    CODEC_ASSERT(sp != NULL);
    if ((sp->setupFlags & (kStreamSetUp | kStreamEncodes)) == kStreamSetUp) return 1;
    EndStream(sp);
    if (zlibTable->inflateInit_(&sp->stream, kZlibVersion, static_cast<int>(sizeof(z_stream))) !=
        Z_OK) {
        tiffTable->TIFFError("ZIPSetupDecode", "%s: %s", tif->tif_name,
                             CodecZlibMessage(sp->stream));
        return 0;
    }
    sp->setupFlags = kStreamSetUp;
    return 1;
}

/* ZIPPreDecode: the strip's or tile's compressed bytes, which the TIFF
 * library has just read, become the stream's input (the library has put
 * tif_rawcp at their start; the position then lives in the stream, the
 * library's counters stay as they are). */
extern "C" int ZIPPreDecode(TIFF *tif, uint16_t)
{
    ZIPState *sp = ZState(tif);
    CODEC_ASSERT(sp != NULL);
    if ((sp->setupFlags & (kStreamSetUp | kStreamEncodes)) != kStreamSetUp &&
        !tif->tif_setupdecode(tif)) {
        return 0;
    }
    SetInput(sp, tif->tif_rawcp, tif->tif_rawcc);
    sp->setupFlags = (sp->setupFlags & ~kChunkWhole) | kChunkFresh;
    return zlibTable->inflateReset(&sp->stream) == Z_OK;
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
    ZIPState *sp = ZState(tif);
    CODEC_ASSERT(sp != NULL);
    sp->setupFlags &= ~kChunkFresh;
    if (sp->setupFlags & kChunkWhole) {
        /* libdeflate decoded the whole stream already: from here on it is at
         * its end, as zlib's would be. */
        if (size == 0) return 1;
        tiffTable->TIFFError("ZIPDecode", "%s: Not enough data at scanline %d (short %lld bytes)",
                             tif->tif_name, static_cast<int>(tif->tif_row),
                             static_cast<long long>(size));
        return 0;
    }
    z_stream &stream = sp->stream;
    stream.next_out = buffer;
    stream.avail_out = ZlibPiece(size);
    tmsize_t outputLeft = size - stream.avail_out;
    for (;;) {
        RefillInput(sp);
        int r = zlibTable->inflate(&stream, Z_PARTIAL_FLUSH);
        if (r == Z_STREAM_END) break;
        if (r == Z_DATA_ERROR) {
            tiffTable->TIFFError("ZIPDecode", "%s: Decoding error at scanline %d, %s",
                                 tif->tif_name, static_cast<int>(tif->tif_row),
                                 CodecZlibMessage(stream));
            RefillInput(sp);
            if (zlibTable->inflateSync(&stream) != Z_OK) return 0;
        } else if (r != Z_OK) {
            tiffTable->TIFFError("ZIPDecode", "%s: zlib error: %s", tif->tif_name,
                                 CodecZlibMessage(stream));
            return 0;
        }
        if (stream.avail_out == 0) {
            if (outputLeft == 0) break;
            stream.avail_out = ZlibPiece(outputLeft);
            outputLeft -= stream.avail_out;
        }
    }
    tmsize_t missing = outputLeft + stream.avail_out;
    if (missing != 0) {
        tiffTable->TIFFError("ZIPDecode", "%s: Not enough data at scanline %d (short %lld bytes)",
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
    if ((sp->setupFlags & kChunkFresh) && size > 0 && HaveLibdeflate() &&
        size == WholeChunkSize(tif)) {
        if (sp->decompressor == nullptr) {
            sp->decompressor = zlibTable->libdeflate_alloc_decompressor();
        }
        if (sp->decompressor != nullptr) {
            size_t used = 0;
            size_t produced = 0;
            size_t available = static_cast<size_t>(sp->stream.avail_in) +
                               static_cast<size_t>(sp->inputLeft);
            libdeflate_result r = zlibTable->libdeflate_zlib_decompress_ex(
                sp->decompressor, sp->stream.next_in, available, buffer,
                static_cast<size_t>(size), &used, &produced);
            if (r == LIBDEFLATE_SUCCESS && produced == static_cast<size_t>(size)) {
                sp->setupFlags = (sp->setupFlags & ~kChunkFresh) | kChunkWhole;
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
    ZIPState *sp = ZState(tif);
    CODEC_ASSERT(sp != NULL);
    if ((sp->setupFlags & (kStreamSetUp | kStreamEncodes)) == (kStreamSetUp | kStreamEncodes)) {
        return 1;
    }
    EndStream(sp);
    if (zlibTable->deflateInit_(&sp->stream, sp->quality, kZlibVersion,
                                static_cast<int>(sizeof(z_stream))) != Z_OK) {
        tiffTable->TIFFError("ZIPSetupEncode", "%s: %s", tif->tif_name,
                             CodecZlibMessage(sp->stream));
        return 0;
    }
    sp->setupFlags = kStreamSetUp | kStreamEncodes;
    return 1;
}

/* ZIPPreEncode: a new zlib stream for the strip or tile, written into the
 * empty raw-data buffer. */
extern "C" int ZIPPreEncode(TIFF *tif, uint16_t)
{
    ZIPState *sp = ZState(tif);
    CODEC_ASSERT(sp != NULL);
    if ((sp->setupFlags & (kStreamSetUp | kStreamEncodes)) != (kStreamSetUp | kStreamEncodes) &&
        !tif->tif_setupencode(tif)) {
        return 0;
    }
    ResetOutput(tif, sp);
    if (zlibTable->deflateReset(&sp->stream) != Z_OK) return 0;
    sp->setupFlags = (sp->setupFlags & ~kChunkWhole) | kStreamInStrip | kChunkFresh;
    return 1;
}

/* ZIPEncode: compresses all of the data, writing the raw-data buffer out
 * each time it fills. */
extern "C" int ZIPEncode(TIFF *tif, uint8_t *data, tmsize_t size, uint16_t)
{
    ZIPState *sp = ZState(tif);
    CODEC_ASSERT(sp != NULL);
    CODEC_ASSERT(!(sp->setupFlags & kChunkWhole));
    sp->setupFlags &= ~kChunkFresh;
    z_stream &stream = sp->stream;
    SetInput(sp, data, size);
    do {
        RefillInput(sp);
        /* zlib refuses a call without room; a level change may have left
         * the buffer full. */
        if (stream.avail_out == 0 && !FlushOutput(tif, sp)) return 0;
        if (zlibTable->deflate(&stream, Z_NO_FLUSH) != Z_OK) {
            tiffTable->TIFFError("ZIPEncode", "%s: Encoder error: %s", tif->tif_name,
                                 CodecZlibMessage(stream));
            return 0;
        }
        if (stream.avail_out == 0 && !FlushOutput(tif, sp)) return 0;
    } while (stream.avail_in > 0 || sp->inputLeft > 0);
    return 1;
}

/*
 * ZIPEncodeWhole: the strip and tile entry, which the library calls once
 * with all of a chunk. When nothing of the chunk has been coded yet and the
 * level is one libdeflate has, libdeflate compresses it straight into the
 * empty raw-data buffer (which the library makes a tenth larger than the
 * chunk); post-encode then leaves it there for the library to write. Data
 * that would not fit, a level zlib must judge, or no libdeflate: ZIPEncode.
 */
extern "C" int ZIPEncodeWhole(TIFF *tif, uint8_t *data, tmsize_t size, uint16_t sample)
{
    ZIPState *sp = ZState(tif);
    CODEC_ASSERT(sp != NULL);
    int level = LibdeflateLevel(sp->quality);
    if ((sp->setupFlags & kChunkFresh) && size > 0 && level >= 0 && HaveLibdeflate() &&
        tif->tif_rawcc == 0) {
        if (sp->compressor != nullptr && sp->compressorLevel != level) {
            zlibTable->libdeflate_free_compressor(sp->compressor);
            sp->compressor = nullptr;
        }
        if (sp->compressor == nullptr) {
            sp->compressor = zlibTable->libdeflate_alloc_compressor(level);
            sp->compressorLevel = level;
        }
        if (sp->compressor != nullptr) {
            size_t written = zlibTable->libdeflate_zlib_compress(
                sp->compressor, data, static_cast<size_t>(size), tif->tif_rawdata,
                static_cast<size_t>(tif->tif_rawdatasize));
            if (written != 0) {
                tif->tif_rawcc = static_cast<tmsize_t>(written);
                tif->tif_rawcp = tif->tif_rawdata + written;
                sp->setupFlags = (sp->setupFlags & ~kChunkFresh) | kChunkWhole;
                return 1;
            }
        }
    }
    return ZIPEncode(tif, data, size, sample);
}

/* ZIPPostEncode: finishes the stream and writes all of it out; the raw-data
 * buffer is empty afterwards. A chunk libdeflate compressed is complete in
 * the raw-data buffer already, and the library writes it from there. */
extern "C" int ZIPPostEncode(TIFF *tif)
{
    ZIPState *sp = ZState(tif);
    CODEC_ASSERT(sp != NULL);
    z_stream &stream = sp->stream;
    if (sp->setupFlags & kChunkWhole) {
        /* The zlib stream is finished too, empty, so that it stands where it
         * would after coding the chunk itself: data sent after the end of a
         * strip meets the same refusal either way. */
        Bytef sink[64];
        stream.next_in = nullptr;
        stream.avail_in = 0;
        sp->inputLeft = 0;
        stream.next_out = sink;
        stream.avail_out = sizeof sink;
        zlibTable->deflate(&stream, Z_FINISH);
        ResetOutput(tif, sp);
        sp->setupFlags &= ~(kChunkWhole | kStreamInStrip);
        return 1;
    }
    stream.avail_in = 0;
    sp->inputLeft = 0;
    int r;
    do {
        r = zlibTable->deflate(&stream, Z_FINISH);
        if (r != Z_OK && r != Z_STREAM_END) {
            tiffTable->TIFFError("ZIPPostEncode", "%s: zlib error: %s", tif->tif_name,
                                 CodecZlibMessage(stream));
            return 0;
        }
        if (stream.avail_out != RawRoom(tif) && !FlushOutput(tif, sp)) return 0;
    } while (r != Z_STREAM_END);
    sp->setupFlags &= ~kStreamInStrip;
    return 1;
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
    EndStream(sp);
    FreeLibdeflate(sp);
    CodecFree(sp);
    tif->tif_data = nullptr;
    CodecResetMethods(tif);
}

/* ------------------------------------------------------------------------
 * Tag methods
 * ------------------------------------------------------------------------ */

/*
 * The level of a live compressor changes at once. Inside a strip the data
 * compressed so far keeps the old level; zlib may need room in the raw-data
 * buffer to finish that part, so a full buffer is written out and the change
 * tried again. Between strips the finished stream is reset first (the next
 * pre-encode resets it anyway), since zlib refuses new parameters on a
 * stream that has ended.
 */
static int ChangeLevel(TIFF *tif, ZIPState *sp)
{
    z_stream &stream = sp->stream;
    int r;
    if (sp->setupFlags & kStreamInStrip) {
        while ((r = zlibTable->deflateParams(&stream, sp->quality, Z_DEFAULT_STRATEGY)) ==
                   Z_BUF_ERROR &&
               stream.avail_out == 0) {
            if (!FlushOutput(tif, sp)) return 0;
        }
    } else {
        r = zlibTable->deflateReset(&stream);
        if (r == Z_OK) r = zlibTable->deflateParams(&stream, sp->quality, Z_DEFAULT_STRATEGY);
    }
    if (r != Z_OK) {
        tiffTable->TIFFError("ZIPVSetField", "%s: zlib error: %s", tif->tif_name,
                             CodecZlibMessage(stream));
        return 0;
    }
    /* The finishing deflate of post-encode needs room too. */
    if (stream.avail_out == 0 && !FlushOutput(tif, sp)) return 0;
    return 1;
}

/* ZIPVSetField: keeps the level (one int); every other tag goes on to the
 * methods found at init, whose result comes back unchanged. The level stays
 * stored even when a live compressor refuses it. */
extern "C" int ZIPVSetField(TIFF *tif, uint32_t tag, va_list ap)
{
    ZIPState *sp = ZState(tif);
    if (tag != TIFFTAG_ZIPQUALITY) return sp->savedVSetField(tif, tag, ap);
    sp->quality = va_arg(ap, int);
    if (tif->tif_mode != O_RDONLY &&
        (sp->setupFlags & (kStreamSetUp | kStreamEncodes)) == (kStreamSetUp | kStreamEncodes)) {
        return ChangeLevel(tif, sp);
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

/* ------------------------------------------------------------------------
 * zlib memory hooks
 * ------------------------------------------------------------------------ */

extern "C" voidpf CodecZAlloc(voidpf, uInt items, uInt size)
{
    return CodecAlloc(static_cast<tmsize_t>(uint64_t(items) * size));
}

extern "C" void CodecZFree(voidpf, voidpf address)
{
    CodecFree(address);
}
