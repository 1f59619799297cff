/*
 * A chunk compressed in pieces on the worker threads and joined into one
 * zlib stream (tiffCodec.h).
 *
 * Everything a piece's job touches is its own: its zlib stream, whose
 * memory comes from zlib's own allocator (the codec allocator may fall back
 * to Tcl's), its output, its check value and the reason it failed, kept as
 * text until the calling thread reports it through the handle.
 */
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tiffCodec.h"
#include "tiffWorkers.h"

/* Piece sizes, a grain of work (WorkGrain) at most and half of one at
 * least: at a megabyte, the default grain, a piece costs about 0.15 % more
 * output than one stream would, at half of one 0.3 %; smaller pieces only
 * where that gives each thread a few to balance the load. */
constexpr uint64_t kPiecesPerThread = 4;
/* libdeflate compresses a whole chunk on one thread about as fast as zlib
 * does on two or three: below that many threads at work, pieces do not
 * pay. */
constexpr uint64_t kPiecesOverLibdeflate = 3;
constexpr uint64_t kPiecesOverZlib = 2;

/* A zlib stream's header for a level, as deflate writes it: deflate with a
 * 32 KiB window, the level's band in FLEVEL, FCHECK making the pair a
 * multiple of 31. */
static void ZlibHeader(int level, uint8_t header[2])
{
    if (level == Z_DEFAULT_COMPRESSION) level = 6;
    unsigned band = level < 2 ? 0 : level < 6 ? 1 : level == 6 ? 2 : 3;
    unsigned value = (Z_DEFLATED + (7 << 4)) << 8 | band << 6;
    value += 31 - value % 31;
    header[0] = static_cast<uint8_t>(value >> 8);
    header[1] = static_cast<uint8_t>(value);
}

/* One piece's record, written by its job only. */
struct CodecPiece {
    uint8_t *bytes; /* its raw deflate data (malloc), size of capacity used */
    size_t size;
    size_t capacity;
    uint64_t input;   /* its input bytes */
    uint32_t adler;   /* the Adler-32 of its input */
    char reason[160]; /* why it failed; empty when it did not */
};

static uint32_t Adler(uint32_t adler, const void *data, size_t count)
{
    if (zlibTable->libdeflate_adler32 != nullptr) {
        return zlibTable->libdeflate_adler32(adler, data, count);
    }
    const Bytef *p = static_cast<const Bytef *>(data);
    while (count > 0) {
        uInt n = CodecZlibPiece(static_cast<tmsize_t>(count));
        adler = static_cast<uint32_t>(zlibTable->adler32(adler, p, n));
        p += n;
        count -= n;
    }
    return adler;
}

void CodecPieceSink::Fail(const char *reason)
{
    if (piece_->reason[0] == '\0') {
        std::snprintf(piece_->reason, sizeof piece_->reason, "%s", reason);
    }
}

/* Doubles the output; zlib's bound makes it rare (a piece with more to
 * flush than predicted). */
bool CodecPieceSink::Grow()
{
    size_t used = piece_->capacity - stream_.avail_out;
    size_t capacity = piece_->capacity * 2;
    if (capacity > UINT_MAX) capacity = UINT_MAX;
    void *grown = capacity > piece_->capacity ? std::realloc(piece_->bytes, capacity) : nullptr;
    if (grown == nullptr) {
        Fail("no memory for a compressed piece");
        return false;
    }
    piece_->bytes = static_cast<uint8_t *>(grown);
    piece_->capacity = capacity;
    stream_.next_out = piece_->bytes + used;
    stream_.avail_out = static_cast<uInt>(capacity - used);
    return true;
}

bool CodecPieceSink::Put(const void *data, size_t count)
{
    piece_->adler = Adler(piece_->adler, data, count);
    stream_.next_in = static_cast<Bytef *>(const_cast<void *>(data));
    while (count > 0) {
        uInt n = CodecZlibPiece(static_cast<tmsize_t>(count));
        stream_.avail_in = n;
        count -= n;
        while (stream_.avail_in > 0) {
            if (stream_.avail_out == 0 && !Grow()) return false;
            if (zlibTable->deflate(&stream_, Z_NO_FLUSH) != Z_OK) {
                Fail(CodecZlibMessage(stream_));
                return false;
            }
        }
    }
    return true;
}

/* What the jobs of one chunk share. */
struct CodecPieceRun {
    CodecPiece *pieces;
    size_t count;
    int level;
    uint64_t bytes;
    uint64_t pieceSize;
    CodecPieceFill fill;
    void *context;

    /* A piece ends with a full flush, the last with the stream's end; the
     * ending is repeated while zlib fills the output. */
    static bool End(CodecPieceSink &sink, bool last)
    {
        z_stream &stream = sink.stream_;
        stream.avail_in = 0;
        for (;;) {
            if (stream.avail_out == 0 && !sink.Grow()) return false;
            int r = zlibTable->deflate(&stream, last ? Z_FINISH : Z_FULL_FLUSH);
            if (last ? r == Z_STREAM_END : (r == Z_OK || r == Z_BUF_ERROR)) {
                /* A flush is complete once zlib leaves room in the output;
                 * it asks for another call by filling it. */
                if (last || stream.avail_out > 0) return true;
            } else if (r != Z_OK) {
                sink.Fail(CodecZlibMessage(stream));
                return false;
            }
        }
    }

    static bool Job(void *context, size_t index)
    {
        CodecPieceRun *run = static_cast<CodecPieceRun *>(context);
        CodecPiece *piece = &run->pieces[index];
        uint64_t offset = index * run->pieceSize;
        uint64_t length =
            run->bytes - offset < run->pieceSize ? run->bytes - offset : run->pieceSize;
        piece->input = length;
        piece->adler = 1; /* the sum of nothing */
        CodecPieceSink sink;
        std::memset(&sink.stream_, 0, sizeof sink.stream_);
        sink.piece_ = piece;
        /* Raw deflate (negative window bits): no header and no check value,
         * which the joined stream carries once. */
        int r = zlibTable->deflateInit2_(&sink.stream_, run->level, Z_DEFLATED, -MAX_WBITS, 8,
                                         Z_DEFAULT_STRATEGY, kCodecZlibVersion,
                                         static_cast<int>(sizeof(z_stream)));
        if (r != Z_OK) {
            sink.Fail(r == Z_MEM_ERROR ? "insufficient memory" : CodecZlibMessage(sink.stream_));
            return false;
        }
        /* deflateBound covers the data; the margin, the flush's empty
         * stored block. */
        uint64_t bound = zlibTable->deflateBound(&sink.stream_, static_cast<uLong>(length)) + 64;
        if (bound > UINT_MAX) bound = UINT_MAX;
        piece->bytes = static_cast<uint8_t *>(std::malloc(static_cast<size_t>(bound)));
        bool ok = piece->bytes != nullptr;
        if (!ok) {
            sink.Fail("no memory for a compressed piece");
        } else {
            piece->capacity = static_cast<size_t>(bound);
            sink.stream_.next_out = piece->bytes;
            sink.stream_.avail_out = static_cast<uInt>(bound);
            ok =
                run->fill(run->context, sink, offset, length) && End(sink, index + 1 == run->count);
            piece->size = piece->capacity - sink.stream_.avail_out;
        }
        if (!ok && piece->reason[0] == '\0') sink.Fail("compressing a piece failed");
        zlibTable->deflateEnd(&sink.stream_);
        return ok;
    }
};

static bool HavePieceEntries()
{
    return zlibTable->deflateInit2_ != nullptr && zlibTable->deflateBound != nullptr &&
           zlibTable->adler32_combine != nullptr &&
           (zlibTable->libdeflate_adler32 != nullptr || zlibTable->adler32 != nullptr);
}

uint64_t CodecPieceSize(uint64_t bytes, uint64_t unit, unsigned threads, bool haveLibdeflate)
{
    const uint64_t least = haveLibdeflate ? kPiecesOverLibdeflate : kPiecesOverZlib;
    if (threads < least || unit == 0 || !HavePieceEntries()) return 0;
    const uint64_t largest = WorkGrain();
    const uint64_t smallest = largest / 2;
    uint64_t size = bytes / (kPiecesPerThread * threads);
    if (size > largest) size = largest;
    if (size < smallest) size = smallest;
    size = (size + unit - 1) / unit * unit;
    uint64_t pieces = (bytes + size - 1) / size;
    return pieces >= least ? size : 0;
}

CodecPiecedDeflate::~CodecPiecedDeflate()
{
    for (size_t i = 0; i < count_; i++) std::free(pieces_[i].bytes);
    std::free(pieces_);
}

/* What handing the pieces over needs, for the drain of a run in order. */
struct CodecPieceHandOver {
    CodecPiecedDeflate *pieced;
    CodecPieceRun *run;
    CodecPieceWrite write;
    void *context;
};

bool CodecPiecedDeflate::Start(int level, uint64_t bytes, uint64_t pieceSize)
{
    CODEC_ASSERT(pieces_ == nullptr && pieceSize > 0);
    level_ = level;
    /* An empty chunk is one empty piece: the stream still has its end. */
    uint64_t count = bytes == 0 ? 1 : (bytes + pieceSize - 1) / pieceSize;
    pieces_ = static_cast<CodecPiece *>(std::calloc(static_cast<size_t>(count), sizeof *pieces_));
    if (pieces_ == nullptr) {
        failure_ = "no memory for the pieces";
        return false;
    }
    count_ = static_cast<size_t>(count);
    return true;
}

bool CodecPiecedDeflate::Compress(int level, uint64_t bytes, uint64_t pieceSize, unsigned threads,
                                  CodecPieceFill fill, void *context)
{
    if (!Start(level, bytes, pieceSize)) return false;
    CodecPieceRun run{pieces_, count_, level, bytes, pieceSize, fill, context};
    size_t failed = RunJobs(count_, threads, CodecPieceRun::Job, &run);
    if (failed < count_) {
        failure_ = pieces_[failed].reason;
        return false;
    }
    return true;
}

bool CodecPiecedDeflate::CompressAndJoin(int level, uint64_t bytes, uint64_t pieceSize,
                                         unsigned threads, CodecPieceFill fill, void *context,
                                         CodecPieceWrite write, void *writeContext)
{
    if (!Start(level, bytes, pieceSize)) return false;
    CodecPieceRun run{pieces_, count_, level, bytes, pieceSize, fill, context};
    CodecPieceHandOver handOver{this, &run, write, writeContext};
    auto job = [](void *c, size_t index) {
        return CodecPieceRun::Job(static_cast<CodecPieceHandOver *>(c)->run, index);
    };
    auto drain = [](void *c, size_t index) {
        CodecPieceHandOver *h = static_cast<CodecPieceHandOver *>(c);
        return h->pieced->Hand(index, h->write, h->context);
    };
    size_t stopped = RunJobsInOrder(count_, threads, job, drain, &handOver);
    if (stopped < count_ && pieces_[stopped].reason[0] != '\0') {
        failure_ = pieces_[stopped].reason;
    }
    return stopped == count_;
}

const char *CodecPiecedDeflate::Failure() const
{
    return failure_;
}

/* The zlib header goes before the first piece, the check value of the whole
 * after the last; each piece's memory goes as soon as it is handed over. */
bool CodecPiecedDeflate::Hand(size_t index, CodecPieceWrite write, void *context)
{
    CodecPiece &piece = pieces_[index];
    if (index == 0) {
        uint8_t header[2];
        ZlibHeader(level_, header);
        if (!write(context, header, sizeof header)) return false;
        adler_ = piece.adler;
    } else {
        adler_ = zlibTable->adler32_combine(adler_, piece.adler, static_cast<z_off_t>(piece.input));
    }
    bool ok = write(context, piece.bytes, piece.size);
    std::free(piece.bytes);
    piece.bytes = nullptr;
    if (!ok) return false;
    if (index + 1 < count_) return true;
    uint8_t trailer[4] = {static_cast<uint8_t>(adler_ >> 24), static_cast<uint8_t>(adler_ >> 16),
                          static_cast<uint8_t>(adler_ >> 8), static_cast<uint8_t>(adler_)};
    return write(context, trailer, sizeof trailer);
}

bool CodecPiecedDeflate::Join(CodecPieceWrite write, void *context)
{
    if (count_ == 0 || failure_ != nullptr) return false;
    for (size_t i = 0; i < count_; i++) {
        if (!Hand(i, write, context)) return false;
    }
    return true;
}

/*
 * Hands a piece's bytes to the library's writer. Whatever the raw-data
 * buffer holds goes first; then the buffer is lent the piece's bytes for
 * one flush, which appends them to the strip or tile as they are. A copy
 * into the buffer would cost a pass over the compressed data and the first
 * touch of a buffer the size of the chunk.
 */
static bool WriteToChunk(void *context, const uint8_t *bytes, size_t count)
{
    TIFF *tif = static_cast<TIFF *>(context);
    if (count == 0) return true;
    if (tif->tif_rawcc > 0 && !tiffTable->TIFFFlushData1(tif)) return false;
    uint8_t *buffer = tif->tif_rawdata;
    tif->tif_rawdata = const_cast<uint8_t *>(bytes);
    tif->tif_rawcc = static_cast<tmsize_t>(count);
    int ok = tiffTable->TIFFFlushData1(tif);
    tif->tif_rawdata = buffer;
    tif->tif_rawcc = 0;
    tif->tif_rawcp = buffer;
    return ok != 0;
}

int CodecZlibCompressPieces(TIFF *tif, int level, uint64_t bytes, uint64_t pieceSize,
                            unsigned threads, CodecPieceFill fill, void *context,
                            const char *module)
{
    CodecPiecedDeflate pieces;
    if (pieces.CompressAndJoin(level, bytes, pieceSize, threads, fill, context, WriteToChunk,
                               tif)) {
        return 1;
    }
    /* A refused write has said why through the library already. */
    if (pieces.Failure() != nullptr) {
        tiffTable->TIFFError(module, "%s: Encoder error: %s", tif->tif_name, pieces.Failure());
    }
    return 0;
}
