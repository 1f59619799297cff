/*
 * The zlib side that the Deflate and PixarLog codecs share: the memory
 * hooks and the moves on a codec's CodecZlibStream (tiffCodec.h).
 */
#include <climits>

#include "tiffCodec.h"

// zlib calls this for its internal state. The product is taken in 64 bits, so two 32-bit factors
// cannot wrap before the cast.
extern "C" voidpf CodecZAlloc(voidpf, uInt items, uInt size)
{
    return CodecAlloc(static_cast<tmsize_t>(uint64_t(items) * size));
}

extern "C" void CodecZFree(voidpf, voidpf address)
{
    CodecFree(address);
}

// Sets only what zlib reads before an init call; the other stream fields keep what the caller left
// there, which is zero after TIFFInitZIP's memset. The hooks must be in place before inflateInit_
// or deflateInit_, since both allocate through them.
void CodecZlibInit(CodecZlibStream *zs)
{
    zs->stream.opaque = nullptr;
    zs->stream.data_type = Z_BINARY;
    zs->stream.zalloc = CodecZAlloc;
    zs->stream.zfree = CodecZFree;
    zs->setupFlags = 0;
    zs->checks = false;
}

// zlib counts in uInt while the TIFF library counts in tmsize_t, so larger counts are handed over
// in slices. Zero and negative counts give 0.
uInt CodecZlibPiece(tmsize_t count)
{
    if (count <= 0) return 0;
    return count > static_cast<tmsize_t>(UINT_MAX) ? UINT_MAX : static_cast<uInt>(count);
}

void CodecZlibSetInput(CodecZlibStream *zs, uint8_t *data, tmsize_t count)
{
    zs->input = data;
    zs->inputSize = count;
    zs->stream.next_in = data;
    zs->stream.avail_in = CodecZlibPiece(count);
    // What does not fit in avail_in waits here. With a 32-bit uInt, a count of 5368709120 gives
    // avail_in 4294967295 and inputLeft 1073741825.
    zs->inputLeft = count - zs->stream.avail_in;
}

void CodecZlibRefillInput(CodecZlibStream *zs)
{
    // next_in is left alone: zlib has advanced it to the end of the last slice, where the next one
    // begins. Calling this with input still pending changes nothing.
    if (zs->stream.avail_in == 0 && zs->inputLeft > 0) {
        zs->stream.avail_in = CodecZlibPiece(zs->inputLeft);
        zs->inputLeft -= zs->stream.avail_in;
    }
}

uInt CodecZlibRawRoom(TIFF *tif)
{
    return CodecZlibPiece(tif->tif_rawdatasize);
}

void CodecZlibResetOutput(TIFF *tif, CodecZlibStream *zs)
{
    zs->stream.next_out = tif->tif_rawdata;
    zs->stream.avail_out = CodecZlibRawRoom(tif);
}

int CodecZlibFlushOutput(TIFF *tif, CodecZlibStream *zs)
{
    // Bytes produced are the room at reset less the room left: 8192 with 192 left gives 8000. This
    // holds only if output began at CodecZlibResetOutput with the same buffer size.
    tif->tif_rawcc = static_cast<tmsize_t>(CodecZlibRawRoom(tif) - zs->stream.avail_out);
    int ok = tiffTable->TIFFFlushData1(tif);
    // The output is reset even when the write failed, so the stream never keeps a full buffer; the
    // caller learns of the failure from the result.
    CodecZlibResetOutput(tif, zs);
    return ok;
}

bool CodecZlibDecompresses(const CodecZlibStream *zs)
{
    // Both bits are compared, because a compressor has kStreamSetUp set too.
    return (zs->setupFlags & (kStreamSetUp | kStreamEncodes)) == kStreamSetUp;
}

bool CodecZlibCompresses(const CodecZlibStream *zs)
{
    return (zs->setupFlags & (kStreamSetUp | kStreamEncodes)) == (kStreamSetUp | kStreamEncodes);
}

void CodecZlibEnd(CodecZlibStream *zs)
{
    if (zs->setupFlags & kStreamSetUp) {
        if (zs->setupFlags & kStreamEncodes) {
            zlibTable->deflateEnd(&zs->stream);
        } else {
            zlibTable->inflateEnd(&zs->stream);
        }
    }
    // Clearing the flags makes a second call harmless and forces a new set-up before the stream is
    // used again.
    zs->setupFlags = 0;
    zs->checks = false;
}

int CodecZlibSetupInflate(TIFF *tif, CodecZlibStream *zs, const char *module)
{
    if (CodecZlibDecompresses(zs)) return 1;
    CodecZlibEnd(zs);
    if (zlibTable->inflateInit_(&zs->stream, kCodecZlibVersion,
                                static_cast<int>(sizeof(z_stream))) != Z_OK) {
        tiffTable->TIFFError(module, "%s: %s", tif->tif_name, CodecZlibMessage(zs->stream));
        return 0;
    }
    zs->setupFlags = kStreamSetUp;
    zs->checks = true;
    return 1;
}

int CodecZlibSetupDeflate(TIFF *tif, CodecZlibStream *zs, int level, const char *module)
{
    // A live compressor is kept and the level argument ignored; a new level reaches it through
    // CodecZlibChangeLevel.
    if (CodecZlibCompresses(zs)) return 1;
    CodecZlibEnd(zs);
    if (zlibTable->deflateInit_(&zs->stream, level, kCodecZlibVersion,
                                static_cast<int>(sizeof(z_stream))) != Z_OK) {
        tiffTable->TIFFError(module, "%s: %s", tif->tif_name, CodecZlibMessage(zs->stream));
        return 0;
    }
    zs->setupFlags = kStreamSetUp | kStreamEncodes;
    return 1;
}

int CodecZlibRecover(TIFF *tif, CodecZlibStream *zs, int r, const char *module)
{
    if (r == Z_DATA_ERROR) {
        tiffTable->TIFFError(module, "%s: Decoding error at scanline %d, %s", tif->tif_name,
                             static_cast<int>(tif->tif_row), CodecZlibMessage(zs->stream));
        // inflateSync searches only the bytes in avail_in, so an empty slice is refilled first.
        CodecZlibRefillInput(zs);
        if (zlibTable->inflateSync(&zs->stream) != Z_OK) return 0;
        // Bytes have been skipped, so the stream's Adler-32 can no longer match the output.
        zs->checks = false;
        return 1;
    }
    tiffTable->TIFFError(module, "%s: zlib error: %s", tif->tif_name, CodecZlibMessage(zs->stream));
    return 0;
}

int CodecZlibFinish(TIFF *tif, CodecZlibStream *zs, const char *module)
{
    z_stream &stream = zs->stream;
    stream.avail_in = 0;
    zs->inputLeft = 0;
    int r;
    do {
        r = zlibTable->deflate(&stream, Z_FINISH);
        if (r != Z_OK && r != Z_STREAM_END) {
            tiffTable->TIFFError(module, "%s: zlib error: %s", tif->tif_name,
                                 CodecZlibMessage(stream));
            return 0;
        }
        // An untouched buffer is not flushed, which avoids an empty write when deflate adds
        // nothing.
        if (stream.avail_out != CodecZlibRawRoom(tif) && !CodecZlibFlushOutput(tif, zs)) {
            return 0;
        }
    } while (r != Z_STREAM_END);
    zs->setupFlags &= ~kStreamInStrip;
    return 1;
}

/* zlib may need room in the raw-data buffer to finish the data of the old
 * level, so a full buffer is written out and the change tried again. */
int CodecZlibChangeLevel(TIFF *tif, CodecZlibStream *zs, int level, const char *module)
{
    z_stream &stream = zs->stream;
    int r;
    if (zs->setupFlags & kStreamInStrip) {
        // Only a full buffer is worth a retry; Z_BUF_ERROR with room left falls through and is
        // reported as an error.
        while ((r = zlibTable->deflateParams(&stream, level, Z_DEFAULT_STRATEGY)) == Z_BUF_ERROR &&
               stream.avail_out == 0) {
            if (!CodecZlibFlushOutput(tif, zs)) return 0;
        }
    } else {
        // Between strips the old stream is finished, so it is reset first and the new level has no
        // pending data to flush.
        r = zlibTable->deflateReset(&stream);
        if (r == Z_OK) r = zlibTable->deflateParams(&stream, level, Z_DEFAULT_STRATEGY);
    }
    // Set even when the change failed; ZIPEncodeWhole then stops cutting chunks into pieces.
    zs->setupFlags |= kStreamLevelChanged;
    if (r != Z_OK) {
        tiffTable->TIFFError(module, "%s: zlib error: %s", tif->tif_name, CodecZlibMessage(stream));
        return 0;
    }
    /* The next deflate, of more data or the finishing one, needs room too:
     * zlib refuses a call without any. */
    if (stream.avail_out == 0 && !CodecZlibFlushOutput(tif, zs)) return 0;
    return 1;
}

void CodecZlibSettleWhole(TIFF *tif, CodecZlibStream *zs)
{
    // The chunk is already in the raw-data buffer, so the unused zlib stream is ended into this
    // scratch space. With no input it amounts to a few bytes, which are dropped, and tif_rawcc
    // stays as it was.
    Bytef sink[64];
    z_stream &stream = zs->stream;
    stream.next_in = nullptr;
    stream.avail_in = 0;
    zs->inputLeft = 0;
    stream.next_out = sink;
    stream.avail_out = sizeof sink;
    zlibTable->deflate(&stream, Z_FINISH);
    CodecZlibResetOutput(tif, zs);
    zs->setupFlags &= ~kStreamInStrip;
}

/* ------------------------------------------------------------------------
 * libdeflate for whole chunks
 * ------------------------------------------------------------------------ */

int CodecLibdeflateLevel(int quality)
{
    if (quality == Z_DEFAULT_COMPRESSION) return 6;
    if (quality >= 0 && quality <= 9) return quality;
    return -1;
}

bool CodecHaveLibdeflateCompressor()
{
    return zlibTable->libdeflate_alloc_compressor != nullptr &&
           zlibTable->libdeflate_zlib_compress != nullptr &&
           zlibTable->libdeflate_free_compressor != nullptr;
}

bool CodecLibdeflateCompress(TIFF *tif, CodecLibdeflate *ld, int quality, const void *data,
                             tmsize_t count)
{
    int level = CodecLibdeflateLevel(quality);
    if (level < 0 || count <= 0 || !CodecHaveLibdeflateCompressor() || tif->tif_rawcc != 0) {
        return false;
    }
    // A compressor is tied to its level, so another level needs a new one. Qualities -1 and 6 both
    // map to 6 and share it.
    if (ld->compressor != nullptr && ld->level != level) CodecLibdeflateFree(ld);
    if (ld->compressor == nullptr) {
        ld->compressor = zlibTable->libdeflate_alloc_compressor(level);
        ld->level = level;
    }
    if (ld->compressor == nullptr) return false;
    size_t written = zlibTable->libdeflate_zlib_compress(
        ld->compressor, data, static_cast<size_t>(count), tif->tif_rawdata,
        static_cast<size_t>(tif->tif_rawdatasize));
    // Zero means the result did not fit. tif_rawcc is still 0 and the zlib stream untouched, so
    // the caller can start over with ZIPEncode.
    if (written == 0) return false;
    tif->tif_rawcc = static_cast<tmsize_t>(written);
    tif->tif_rawcp = tif->tif_rawdata + written;
    return true;
}

void CodecLibdeflateFree(CodecLibdeflate *ld)
{
    if (ld->compressor != nullptr) zlibTable->libdeflate_free_compressor(ld->compressor);
    ld->compressor = nullptr;
}
