/*
 * Chunks compressed in pieces on worker threads: the batches of jobs, the
 * joined zlib stream (its header, its pieces ended on full flushes, the
 * combined check value, one piece, no input at all), and the Deflate and
 * PixarLog codecs writing through it: one stream a strip that zlib and
 * libdeflate read, close to one zlib stream in size, and a failing piece
 * failing the strip with its message.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <libdeflate.h>
#include <zlib.h>

#include "libraries.h"
#include "memoryFile.h"
#include "tiffStripSource.h"
#include "tiffWorkers.h"

using namespace pixltest;

namespace {

using Bytes = std::vector<uint8_t>;

/* Photo-like bytes: slopes, edges and a little noise, which zlib matches
 * as it matches images; none is 0xee (the failure marker below). */
Bytes Photo(size_t n, unsigned seed = 1)
{
    Bytes b(n);
    uint32_t noise = 12345 + seed;
    for (size_t i = 0; i < n; i++) {
        noise = noise * 1103515245u + 12345u;
        uint8_t v = static_cast<uint8_t>((i % 3072) / 14 + (i / 3072) / 3 + ((noise >> 28) & 3));
        b[i] = v == 0xee ? 0xed : v;
    }
    return b;
}

Bytes Inflate(const Bytes &stream, size_t expected, int windowBits = MAX_WBITS)
{
    Bytes out(expected + 16);
    z_stream z{};
    EXPECT_EQ(inflateInit2(&z, windowBits), Z_OK);
    z.next_in = const_cast<Bytef *>(stream.data());
    z.avail_in = uInt(stream.size());
    z.next_out = out.data();
    z.avail_out = uInt(out.size());
    int r = inflate(&z, Z_FINISH);
    EXPECT_TRUE(r == Z_STREAM_END || (windowBits < 0 && r == Z_BUF_ERROR)) << r;
    out.resize(z.total_out);
    inflateEnd(&z);
    return out;
}

Bytes LibdeflateInflate(const Bytes &stream, size_t expected)
{
    libdeflate_decompressor *d = libdeflate_alloc_decompressor();
    Bytes out(expected);
    size_t produced = 0;
    EXPECT_EQ(libdeflate_zlib_decompress(d, stream.data(), stream.size(), out.data(), out.size(),
                                         &produced),
              LIBDEFLATE_SUCCESS);
    libdeflate_free_decompressor(d);
    out.resize(produced);
    return out;
}

/* Fill: the input's bytes as they are. */
bool FromMemory(void *context, CodecPieceSink &sink, uint64_t offset, uint64_t length)
{
    const Bytes &input = *static_cast<const Bytes *>(context);
    /* In two calls, so that a piece's input arriving in parts is covered. */
    size_t half = static_cast<size_t>(length / 2);
    return sink.Put(input.data() + offset, half) &&
           sink.Put(input.data() + offset + half, static_cast<size_t>(length) - half);
}

bool Append(void *context, const uint8_t *bytes, size_t count)
{
    static_cast<Bytes *>(context)->insert(static_cast<Bytes *>(context)->end(), bytes,
                                          bytes + count);
    return true;
}

/* The joined stream of input in pieces of pieceSize on threads threads. */
Bytes Pieced(const Bytes &input, uint64_t pieceSize, unsigned threads, int level = 6,
             size_t *pieces = nullptr)
{
    CodecPiecedDeflate pieced;
    Bytes out;
    EXPECT_TRUE(pieced.Compress(level, input.size(), pieceSize, threads, FromMemory,
                                const_cast<Bytes *>(&input)));
    EXPECT_TRUE(pieced.Join(Append, &out));
    if (pieces != nullptr) *pieces = pieced.Pieces();
    return out;
}

class Pieces : public ::testing::Test {
protected:
    void SetUp() override
    {
        SetUpLibraries();
        TakeLibraryMessage();
        savedThreads = WorkerThreads();
    }
    void TearDown() override
    {
        SetWorkerThreads(savedThreads);
        zlibTable = &flatepakTable;
        TakeLibraryMessage();
    }
    unsigned savedThreads = 1;
};

/* ------------------------------------------------------------------------
 * Batches of jobs
 * ------------------------------------------------------------------------ */

struct Tally {
    std::atomic<int> runs[64];
    std::atomic<size_t> started{0};
    size_t failAt[2] = {SIZE_MAX, SIZE_MAX};
};

bool CountJob(void *context, size_t index)
{
    Tally *t = static_cast<Tally *>(context);
    t->runs[index]++;
    t->started++;
    return index != t->failAt[0] && index != t->failAt[1];
}

TEST_F(Pieces, EveryJobRunsOnceOnAnyNumberOfThreads)
{
    for (unsigned threads : {1u, 2u, 7u, 64u, 200u}) {
        for (size_t count : {size_t(0), size_t(1), size_t(5), size_t(64)}) {
            SCOPED_TRACE(std::to_string(threads) + " threads, " + std::to_string(count) + " jobs");
            Tally t;
            for (auto &r : t.runs) r = 0;
            EXPECT_EQ(RunJobs(count, threads, CountJob, &t), count);
            for (size_t i = 0; i < 64; i++) EXPECT_EQ(t.runs[i], i < count ? 1 : 0) << i;
        }
    }
}

TEST_F(Pieces, TheLowestFailingJobWinsAndLaterJobsStopStarting)
{
    for (unsigned threads : {1u, 4u, 16u}) {
        SCOPED_TRACE(threads);
        Tally t;
        for (auto &r : t.runs) r = 0;
        t.failAt[0] = 40;
        t.failAt[1] = 9;
        EXPECT_EQ(RunJobs(64, threads, CountJob, &t), 9u);
        /* Every job below the failure ran, as on one thread. */
        for (size_t i = 0; i <= 9; i++) EXPECT_EQ(t.runs[i], 1) << i;
        /* Past it, only the jobs already taken by the other threads. */
        EXPECT_LE(t.started, 10u + threads - 1);
        if (threads == 1) {
            EXPECT_EQ(t.started, 10u);
        }
    }
}

/* A batch taken in order: what the drain saw, on which thread, and where
 * it refuses. The jobs take longer the lower their number, so on several
 * threads later jobs end first and the order has to be restored. */
struct InOrder {
    std::atomic<int> runs[64];
    std::atomic<bool> ended[64];
    std::vector<size_t> drained;
    std::thread::id caller = std::this_thread::get_id();
    bool drainOffThread = false;
    bool drainedTooEarly = false;
    std::atomic<bool> failed{false};
    std::atomic<size_t> startedAfterFailure{0};
    size_t failAt = SIZE_MAX;
    size_t refuseAt = SIZE_MAX;
};

bool InOrderJob(void *context, size_t index)
{
    InOrder *o = static_cast<InOrder *>(context);
    if (o->failed) o->startedAfterFailure++;
    std::this_thread::sleep_for(std::chrono::microseconds(64 * (64 - index % 64)));
    o->runs[index]++;
    o->ended[index] = true;
    if (index == o->failAt) o->failed = true;
    return index != o->failAt;
}

bool InOrderDrain(void *context, size_t index)
{
    InOrder *o = static_cast<InOrder *>(context);
    if (std::this_thread::get_id() != o->caller) o->drainOffThread = true;
    if (!o->ended[index]) o->drainedTooEarly = true;
    o->drained.push_back(index);
    return index != o->refuseAt;
}

void ResetInOrder(InOrder &o)
{
    for (auto &r : o.runs) r = 0;
    for (auto &e : o.ended) e = false;
}

TEST_F(Pieces, JobsTakenInOrderReachTheCallerOnceEachInTheirOrder)
{
    for (unsigned threads : {1u, 2u, 7u, 64u}) {
        for (size_t count : {size_t(0), size_t(1), size_t(5), size_t(64)}) {
            SCOPED_TRACE(std::to_string(threads) + " threads, " + std::to_string(count) + " jobs");
            InOrder o;
            ResetInOrder(o);
            EXPECT_EQ(RunJobsInOrder(count, threads, InOrderJob, InOrderDrain, &o), count);
            std::vector<size_t> want(count);
            for (size_t i = 0; i < count; i++) want[i] = i;
            EXPECT_EQ(o.drained, want);
            for (size_t i = 0; i < 64; i++) EXPECT_EQ(o.runs[i], i < count ? 1 : 0) << i;
            EXPECT_FALSE(o.drainOffThread);
            EXPECT_FALSE(o.drainedTooEarly);
        }
    }
}

TEST_F(Pieces, AFailedJobOrARefusedDrainStopsTheBatchInOrder)
{
    for (unsigned threads : {1u, 4u, 16u}) {
        SCOPED_TRACE(threads);
        /* A job fails: everything before it is drained, nothing after. */
        InOrder failing;
        ResetInOrder(failing);
        failing.failAt = 9;
        EXPECT_EQ(RunJobsInOrder(64, threads, InOrderJob, InOrderDrain, &failing), 9u);
        EXPECT_EQ(failing.drained.size(), 9u);
        for (size_t i = 0; i <= 9; i++) EXPECT_EQ(failing.runs[i], 1) << i;
        /* At most the threads that were already taking a job as it failed
         * start one more. */
        EXPECT_LT(failing.startedAfterFailure, threads);
        /* The drain refuses one: it is the last drained, and later jobs
         * stop starting. */
        InOrder refusing;
        ResetInOrder(refusing);
        refusing.refuseAt = 5;
        EXPECT_EQ(RunJobsInOrder(64, threads, InOrderJob, InOrderDrain, &refusing), 5u);
        EXPECT_EQ(refusing.drained, (std::vector<size_t>{0, 1, 2, 3, 4, 5}));
        size_t started = 0;
        for (auto &r : refusing.runs) started += size_t(r.load());
        if (threads == 1) {
            EXPECT_EQ(started, 6u);
        }
    }
}

TEST_F(Pieces, TheThreadSettingDefaultsToTheProcessorsCapped)
{
    unsigned processors = DefaultWorkerThreads();
    EXPECT_GE(processors, 1u);
    EXPECT_LE(processors, kDefaultThreadCap);
    SetWorkerThreads(3);
    EXPECT_EQ(WorkerThreads(), 3u);
}

/* ------------------------------------------------------------------------
 * The joined stream
 * ------------------------------------------------------------------------ */

TEST_F(Pieces, JoinedStreamDecodesInZlibAndLibdeflateWithTheWholeChecksum)
{
    /* Pieces that divide the input and pieces that leave a short last. */
    const Bytes input = Photo(3 * 1000 * 1000 + 77);
    for (uint64_t pieceSize : {uint64_t(1) << 19, uint64_t(1000 * 1000) + 77, uint64_t(333333)}) {
        SCOPED_TRACE(pieceSize);
        size_t pieces = 0;
        Bytes stream = Pieced(input, pieceSize, 4, 6, &pieces);
        EXPECT_EQ(pieces, (input.size() + pieceSize - 1) / pieceSize);
        EXPECT_EQ(Inflate(stream, input.size()), input);
        EXPECT_EQ(LibdeflateInflate(stream, input.size()), input);
        uint32_t sum = adler32(adler32(0, nullptr, 0), input.data(), uInt(input.size()));
        const uint8_t *t = stream.data() + stream.size() - 4;
        EXPECT_EQ(uint32_t(t[0]) << 24 | uint32_t(t[1]) << 16 | uint32_t(t[2]) << 8 | t[3], sum);
    }
}

TEST_F(Pieces, TheStreamIsTheSameOnOneThreadAsOnMany)
{
    const Bytes input = Photo(2 * 1000 * 1000);
    Bytes one = Pieced(input, 1 << 19, 1);
    EXPECT_EQ(Pieced(input, 1 << 19, 3), one);
    EXPECT_EQ(Pieced(input, 1 << 19, 16), one);
}

/* Every piece but the last ends on a full flush: the marker of an empty
 * stored block on a byte boundary, behind which a decompressor can start
 * afresh and finds exactly the input from the next piece on. */
TEST_F(Pieces, PiecesEndOnFullFlushesWhereDecodingCanStartAfresh)
{
    const Bytes input = Photo(5 * 100000);
    const uint64_t pieceSize = 100000;
    CodecPiecedDeflate pieced;
    ASSERT_TRUE(
        pieced.Compress(6, input.size(), pieceSize, 3, FromMemory, const_cast<Bytes *>(&input)));
    std::vector<Bytes> parts;
    ASSERT_TRUE(pieced.Join(
        [](void *context, const uint8_t *bytes, size_t count) {
            static_cast<std::vector<Bytes> *>(context)->emplace_back(bytes, bytes + count);
            return true;
        },
        &parts));
    /* Header, five pieces, check value. */
    ASSERT_EQ(parts.size(), 7u);
    EXPECT_EQ(parts[0].size(), 2u);
    EXPECT_EQ(parts[6].size(), 4u);
    const Bytes flush = {0x00, 0x00, 0xff, 0xff};
    for (size_t k = 1; k <= 5; k++) {
        SCOPED_TRACE(k);
        const Bytes &piece = parts[k];
        ASSERT_GT(piece.size(), 4u);
        bool flushed = std::equal(flush.begin(), flush.end(), piece.end() - 4);
        EXPECT_EQ(flushed, k < 5);
        /* Raw deflate from this piece to the end of the data. */
        Bytes rest;
        for (size_t j = k; j <= 5; j++) rest.insert(rest.end(), parts[j].begin(), parts[j].end());
        size_t from = (k - 1) * pieceSize;
        EXPECT_EQ(Inflate(rest, input.size() - from, -MAX_WBITS),
                  Bytes(input.begin() + from, input.end()));
    }
}

TEST_F(Pieces, OnePieceAndNoInputAreCompleteStreams)
{
    const Bytes small = Photo(1000);
    size_t pieces = 0;
    Bytes stream = Pieced(small, 1 << 20, 8, 6, &pieces);
    EXPECT_EQ(pieces, 1u);
    EXPECT_EQ(Inflate(stream, small.size()), small);
    EXPECT_EQ(LibdeflateInflate(stream, small.size()), small);

    /* No input: an empty final block and the check value of nothing. */
    Bytes empty = Pieced(Bytes(), 1 << 20, 8, 6, &pieces);
    EXPECT_EQ(pieces, 1u);
    EXPECT_EQ(empty, (Bytes{0x78, 0x9c, 0x03, 0x00, 0x00, 0x00, 0x00, 0x01}));
    EXPECT_EQ(Inflate(empty, 0), Bytes());
}

/* The header says the level as zlib's own would. */
TEST_F(Pieces, HeaderNamesTheLevelAsZlibDoes)
{
    const Bytes input = Photo(4000);
    for (int level = -1; level <= 9; level++) {
        SCOPED_TRACE(level);
        uLongf size = compressBound(uLong(input.size()));
        Bytes zlib(size);
        ASSERT_EQ(compress2(zlib.data(), &size, input.data(), uLong(input.size()), level), Z_OK);
        Bytes stream = Pieced(input, 1000, 2, level);
        EXPECT_EQ(Bytes(stream.begin(), stream.begin() + 2), Bytes(zlib.begin(), zlib.begin() + 2));
        EXPECT_EQ(Inflate(stream, input.size()), input);
    }
}

/* Fill: fails where the test says, with the piece's number in the reason. */
struct Failing {
    Bytes input;
    uint64_t pieceSize;
    std::vector<size_t> failing;
};

bool FailingFill(void *context, CodecPieceSink &sink, uint64_t offset, uint64_t length)
{
    Failing &f = *static_cast<Failing *>(context);
    size_t index = static_cast<size_t>(offset / f.pieceSize);
    for (size_t k : f.failing) {
        if (k == index) {
            sink.Fail(("piece " + std::to_string(index) + " refused").c_str());
            return false;
        }
    }
    return sink.Put(f.input.data() + offset, static_cast<size_t>(length));
}

TEST_F(Pieces, AFailedPieceFailsTheChunkWithTheLowestNumberedReason)
{
    for (unsigned threads : {1u, 4u}) {
        SCOPED_TRACE(threads);
        Failing f{Photo(12 * 50000), 50000, {7, 3, 10}};
        CodecPiecedDeflate pieced;
        EXPECT_FALSE(pieced.Compress(6, f.input.size(), f.pieceSize, threads, FailingFill, &f));
        ASSERT_NE(pieced.Failure(), nullptr);
        EXPECT_STREQ(pieced.Failure(), "piece 3 refused");
        Bytes out;
        EXPECT_FALSE(pieced.Join(Append, &out));
        EXPECT_TRUE(out.empty());
    }
}

/* Compressed and handed over at once, the stream is the one Compress and
 * Join make, in the same parts; a refused part stops it with no failure of
 * a piece to report. */
TEST_F(Pieces, HandedOverAsCompressedTheStreamIsTheSame)
{
    const Bytes input = Photo(3 * 1000 * 1000 + 77);
    const uint64_t pieceSize = 1 << 19;
    for (unsigned threads : {2u, 5u, 16u}) {
        SCOPED_TRACE(threads);
        CodecPiecedDeflate pieced;
        Bytes out;
        ASSERT_TRUE(pieced.CompressAndJoin(6, input.size(), pieceSize, threads, FromMemory,
                                           const_cast<Bytes *>(&input), Append, &out));
        EXPECT_EQ(out, Pieced(input, pieceSize, threads));
        EXPECT_EQ(Inflate(out, input.size()), input);
    }
    struct Refusing {
        size_t parts = 0;
        size_t refuseAt;
    };
    /* The header, a piece, the last piece, the check value. */
    for (size_t refuseAt : {size_t(0), size_t(1), size_t(6), size_t(7)}) {
        SCOPED_TRACE(refuseAt);
        Refusing r{0, refuseAt};
        CodecPiecedDeflate pieced;
        EXPECT_FALSE(pieced.CompressAndJoin(
            6, input.size(), pieceSize, 4, FromMemory, const_cast<Bytes *>(&input),
            [](void *context, const uint8_t *, size_t) {
                Refusing *r = static_cast<Refusing *>(context);
                return r->parts++ != r->refuseAt;
            },
            &r));
        EXPECT_EQ(r.parts, refuseAt + 1);
        EXPECT_EQ(pieced.Failure(), nullptr);
    }
    /* A piece that fails is reported, the lowest first, and what was
     * handed over stops before it. */
    Failing f{Photo(12 * 50000), 50000, {7, 3, 10}};
    CodecPiecedDeflate pieced;
    Bytes out;
    EXPECT_FALSE(
        pieced.CompressAndJoin(6, f.input.size(), f.pieceSize, 4, FailingFill, &f, Append, &out));
    ASSERT_NE(pieced.Failure(), nullptr);
    EXPECT_STREQ(pieced.Failure(), "piece 3 refused");
}

TEST_F(Pieces, PiecesPayOnlyWithThreadsAndBytesEnough)
{
    const uint64_t mib = 1 << 20;
    /* Too few threads to beat libdeflate on one, or zlib on one. */
    EXPECT_EQ(CodecPieceSize(64 * mib, 1, 2, true), 0u);
    EXPECT_NE(CodecPieceSize(64 * mib, 1, 2, false), 0u);
    EXPECT_EQ(CodecPieceSize(64 * mib, 1, 1, false), 0u);
    /* Too small a chunk for three pieces. */
    EXPECT_EQ(CodecPieceSize(mib, 1, 16, true), 0u);
    /* Pieces from half a megabyte to one, whole units. */
    for (unsigned threads : {3u, 8u, 16u}) {
        for (uint64_t bytes : {2 * mib, 48 * mib, 192 * mib}) {
            uint64_t size = CodecPieceSize(bytes, 6144, threads, true);
            ASSERT_NE(size, 0u) << bytes;
            EXPECT_EQ(size % 6144, 0u);
            EXPECT_GE(size, mib / 2);
            EXPECT_LE(size, mib + 6144);
        }
    }
    /* A zlib without what pieces need. */
    FlatepakTable noCombine = flatepakTable;
    noCombine.adler32_combine = nullptr;
    zlibTable = &noCombine;
    EXPECT_EQ(CodecPieceSize(64 * mib, 1, 16, true), 0u);
}

/* ------------------------------------------------------------------------
 * The codecs
 * ------------------------------------------------------------------------ */

TIFF *StartRgb(MemoryFile &file, uint32_t width, uint32_t height, int scheme)
{
    TIFF *tif = file.Open("w", "pieces.tif");
    EXPECT_NE(tif, nullptr);
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, width);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, height);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 3);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, scheme);
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, height);
    return tif;
}

/* Writes one strip; returns its raw bytes (empty when the write failed). */
Bytes WriteStrip(int scheme, const Bytes &samples, uint32_t width, uint32_t height,
                 std::string *message = nullptr)
{
    MemoryFile file;
    TIFF *tif = StartRgb(file, width, height, scheme);
    Bytes copy = samples;
    tmsize_t r = TIFFWriteEncodedStrip(tif, 0, copy.data(), tmsize_t(copy.size()));
    TIFFClose(tif);
    if (message != nullptr) *message = TakeLibraryMessage();
    if (r < 0) return Bytes();
    tif = file.Open("r", "pieces.tif");
    EXPECT_EQ(TIFFNumberOfStrips(tif), 1u);
    Bytes raw(size_t(TIFFRawStripSize(tif, 0)));
    EXPECT_EQ(TIFFReadRawStrip(tif, 0, raw.data(), tmsize_t(raw.size())), tmsize_t(raw.size()));
    Bytes back(samples.size());
    EXPECT_EQ(TIFFReadEncodedStrip(tif, 0, back.data(), tmsize_t(back.size())),
              tmsize_t(back.size()));
    EXPECT_EQ(back, samples);
    TIFFClose(tif);
    return raw;
}

TEST_F(Pieces, DeflateStripsInPiecesStayWithinOnePercentOfOneZlibStream)
{
    const uint32_t width = 1024, height = 1024;
    const Bytes samples = Photo(size_t(width) * height * 3);
    uLongf size = compressBound(uLong(samples.size()));
    Bytes zlib(size);
    ASSERT_EQ(compress2(zlib.data(), &size, samples.data(), uLong(samples.size()), 6), Z_OK);
    for (unsigned threads : {3u, 16u}) {
        SCOPED_TRACE(threads);
        SetWorkerThreads(threads);
        Bytes raw = WriteStrip(COMPRESSION_ADOBE_DEFLATE, samples, width, height);
        ASSERT_FALSE(raw.empty());
        EXPECT_EQ(Inflate(raw, samples.size()), samples);
        EXPECT_EQ(LibdeflateInflate(raw, samples.size()), samples);
        EXPECT_LE(double(raw.size()), 1.01 * double(size));
        /* In pieces: a full flush inside the stream. */
        const Bytes flush = {0x00, 0x00, 0xff, 0xff};
        EXPECT_NE(std::search(raw.begin(), raw.end(), flush.begin(), flush.end()), raw.end());
    }
}

/* The pieces go to the file as they are compressed, past the raw-data
 * buffer: a tile as well as a strip, bits reversed for fill order 2 as the
 * library reverses its own buffer, and a buffer set far smaller than the
 * chunk does not matter. */
TEST_F(Pieces, PiecesReachTheFileForTilesStripsAndEitherFillOrder)
{
    const uint32_t side = 1024;
    const Bytes samples = Photo(size_t(side) * side * 3, 3);
    SetWorkerThreads(6);
    struct Case {
        bool tiled;
        uint16_t fillOrder;
        tmsize_t rawBuffer; /* 0: the library's own */
    } cases[] = {{true, FILLORDER_MSB2LSB, 0},
                 {true, FILLORDER_LSB2MSB, 0},
                 {false, FILLORDER_LSB2MSB, 0},
                 {false, FILLORDER_MSB2LSB, 4096}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.tiled) + " " + std::to_string(c.fillOrder) + " " +
                     std::to_string(c.rawBuffer));
        MemoryFile file;
        TIFF *tif = StartRgb(file, side, side, COMPRESSION_ADOBE_DEFLATE);
        TIFFSetField(tif, TIFFTAG_FILLORDER, c.fillOrder);
        if (c.tiled) {
            TIFFSetField(tif, TIFFTAG_TILEWIDTH, side);
            TIFFSetField(tif, TIFFTAG_TILELENGTH, side);
        }
        if (c.rawBuffer > 0) {
            ASSERT_EQ(TIFFWriteBufferSetup(tif, nullptr, c.rawBuffer), 1);
        }
        Bytes copy = samples;
        tmsize_t n = tmsize_t(copy.size());
        EXPECT_EQ(c.tiled ? TIFFWriteEncodedTile(tif, 0, copy.data(), n)
                          : TIFFWriteEncodedStrip(tif, 0, copy.data(), n),
                  n);
        TIFFClose(tif);
        EXPECT_EQ(TakeLibraryMessage(), "");
        tif = file.Open("r", "pieces.tif");
        ASSERT_NE(tif, nullptr);
        uint64_t *counts = nullptr;
        ASSERT_EQ(
            TIFFGetField(tif, c.tiled ? TIFFTAG_TILEBYTECOUNTS : TIFFTAG_STRIPBYTECOUNTS, &counts),
            1);
        Bytes raw(static_cast<size_t>(counts[0]));
        ASSERT_EQ(c.tiled ? TIFFReadRawTile(tif, 0, raw.data(), tmsize_t(raw.size()))
                          : TIFFReadRawStrip(tif, 0, raw.data(), tmsize_t(raw.size())),
                  tmsize_t(raw.size()));
        /* As stored: reversed for fill order 2, which the raw read keeps. */
        if (c.fillOrder == FILLORDER_LSB2MSB) TIFFReverseBits(raw.data(), tmsize_t(raw.size()));
        EXPECT_EQ(Inflate(raw, samples.size()), samples);
        const Bytes flush = {0x00, 0x00, 0xff, 0xff};
        EXPECT_NE(std::search(raw.begin(), raw.end(), flush.begin(), flush.end()), raw.end());
        Bytes back(samples.size());
        EXPECT_EQ(c.tiled ? TIFFReadEncodedTile(tif, 0, back.data(), n)
                          : TIFFReadEncodedStrip(tif, 0, back.data(), n),
                  n);
        EXPECT_EQ(back, samples);
        TIFFClose(tif);
    }
}

TEST_F(Pieces, PixarLogStripsInPiecesAreOneStreamOfTheStoredValues)
{
    const uint32_t width = 700, height = 600;
    const Bytes samples = Photo(size_t(width) * height * 3, 5);
    SetWorkerThreads(1);
    const Bytes serial = WriteStrip(COMPRESSION_PIXARLOG, samples, width, height);
    ASSERT_FALSE(serial.empty());
    const Bytes stored = Inflate(serial, samples.size() * 2);
    ASSERT_EQ(stored.size(), samples.size() * 2);
    for (unsigned threads : {3u, 8u}) {
        SCOPED_TRACE(threads);
        SetWorkerThreads(threads);
        Bytes raw = WriteStrip(COMPRESSION_PIXARLOG, samples, width, height);
        ASSERT_FALSE(raw.empty());
        EXPECT_NE(raw, serial);
        EXPECT_EQ(Inflate(raw, stored.size()), stored);
        EXPECT_EQ(LibdeflateInflate(raw, stored.size()), stored);
    }
}

/* A source whose rows are the given samples, which counts what it is
 * asked for. */
struct SamplesSource {
    const Bytes *samples;
    size_t rowBytes;
    std::atomic<int> packs{0};
    std::atomic<int> wholes{0};

    static void Pack(void *context, uint32_t first, uint32_t count, uint8_t *out)
    {
        SamplesSource *s = static_cast<SamplesSource *>(context);
        std::memcpy(out, s->samples->data() + size_t(first) * s->rowBytes,
                    size_t(count) * s->rowBytes);
        s->packs++;
    }
    static const uint8_t *Whole(void *context)
    {
        SamplesSource *s = static_cast<SamplesSource *>(context);
        s->wholes++;
        return s->samples->data();
    }
};

/* Writes one strip of the scheme, from the source when it is given and
 * data is null; returns what the strip decodes to. */
Bytes WriteFromSource(int scheme, uint32_t width, uint32_t height, const Bytes *data,
                      SamplesSource *rows, bool otherHandle = false)
{
    MemoryFile file;
    MemoryFile other;
    TIFF *tif = StartRgb(file, width, height, scheme);
    TIFF *stranger = otherHandle ? StartRgb(other, width, height, scheme) : nullptr;
    EXPECT_TRUE(CodecTakesStripSource(tif));
    StripSource source{
        otherHandle ? stranger : tif, 0, height, size_t(width) * 3, rows, SamplesSource::Pack,
        SamplesSource::Whole};
    Bytes copy = data != nullptr ? *data : Bytes();
    tmsize_t size = tmsize_t(size_t(width) * height * 3);
    {
        StripSourceScope scope(&source);
        EXPECT_EQ(TIFFWriteEncodedStrip(tif, 0, data != nullptr ? copy.data() : nullptr, size),
                  size);
    }
    TIFFClose(tif);
    if (stranger != nullptr) TIFFClose(stranger);
    tif = file.Open("r", "pieces.tif");
    Bytes back(size_t(size), 0);
    EXPECT_EQ(TIFFReadEncodedStrip(tif, 0, back.data(), size), size);
    TIFFClose(tif);
    return back;
}

/* The format's photo writes hand this package's Deflate and PixarLog a
 * source of rows instead of data: pieces pack their own rows from it, and
 * a strip coded in one go (one thread) asks for it whole. A source set for
 * another handle is not looked at. */
TEST_F(Pieces, ASourceOfRowsStandsInForTheDataOfItsOwnStripOnly)
{
    const uint32_t width = 1000, height = 900;
    const Bytes samples = Photo(size_t(width) * height * 3, 11);
    for (int scheme : {COMPRESSION_ADOBE_DEFLATE, COMPRESSION_PIXARLOG}) {
        for (unsigned threads : {1u, 4u}) {
            SCOPED_TRACE(std::to_string(scheme) + ", " + std::to_string(threads) + " threads");
            SetWorkerThreads(threads);
            SamplesSource rows{&samples, size_t(width) * 3};
            Bytes back = WriteFromSource(scheme, width, height, nullptr, &rows);
            EXPECT_EQ(rows.packs > 0, threads > 1);
            EXPECT_EQ(rows.wholes, threads > 1 ? 0 : 1);
            /* A source for a stranger: the data is what is written. */
            SamplesSource unused{&samples, size_t(width) * 3};
            Bytes viaData = WriteFromSource(scheme, width, height, &samples, &unused, true);
            EXPECT_EQ(unused.packs + unused.wholes, 0);
            EXPECT_EQ(back, viaData);
            const Bytes other = Photo(samples.size(), 12);
            Bytes otherBack = WriteFromSource(scheme, width, height, &other, &unused, true);
            EXPECT_NE(otherBack, back);
            if (scheme == COMPRESSION_ADOBE_DEFLATE) {
                EXPECT_EQ(back, samples);
                EXPECT_EQ(otherBack, other);
            }
        }
    }
    /* Only this package's strip methods take sources: not LZW, not tiles,
     * not Deflate behind the predictor once the coder is set up. */
    MemoryFile file;
    TIFF *tif = StartRgb(file, 64, 64, COMPRESSION_LZW);
    EXPECT_FALSE(CodecTakesStripSource(tif));
    TIFFClose(tif);
    tif = StartRgb(file, 64, 64, COMPRESSION_ADOBE_DEFLATE);
    TIFFSetField(tif, TIFFTAG_TILEWIDTH, 64);
    TIFFSetField(tif, TIFFTAG_TILELENGTH, 64);
    EXPECT_FALSE(CodecTakesStripSource(tif));
    TIFFClose(tif);
    tif = StartRgb(file, 64, 64, COMPRESSION_ADOBE_DEFLATE);
    TIFFSetField(tif, TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL);
    Bytes rgb = Photo(64 * 64 * 3);
    ASSERT_EQ(TIFFWriteEncodedStrip(tif, 0, rgb.data(), tmsize_t(rgb.size())),
              tmsize_t(rgb.size()));
    EXPECT_FALSE(CodecTakesStripSource(tif));
    TIFFClose(tif);
}

/* deflate refusing the input that holds the marker: only the piece with
 * it fails. */
extern "C" int RefusingDeflate(z_streamp s, int flush)
{
    if (s->avail_in > 0 && std::memchr(s->next_in, 0xee, s->avail_in) != nullptr) {
        s->msg = const_cast<char *>("marker refused");
        return Z_STREAM_ERROR;
    }
    return flatepakTable.deflate(s, flush);
}

/* No memory for a piece's compressor (only pieces make raw streams). */
extern "C" int StarvedDeflateInit2(z_streamp, int, int, int, int, int, const char *, int)
{
    return Z_MEM_ERROR;
}

TEST_F(Pieces, AFailingPieceFailsTheWholeWriteWithItsMessage)
{
    const uint32_t width = 1024, height = 512;
    Bytes samples = Photo(size_t(width) * height * 3);
    samples[samples.size() / 2] = 0xee;
    FlatepakTable refusing = flatepakTable;
    refusing.deflate = RefusingDeflate;
    FlatepakTable starved = flatepakTable;
    starved.deflateInit2_ = StarvedDeflateInit2;
    struct Case {
        int scheme;
        const FlatepakTable *zlib;
        const char *message;
    } cases[] = {
        {COMPRESSION_ADOBE_DEFLATE, &refusing,
         "ZIPEncode: pieces.tif: Encoder error: marker refused"},
        {COMPRESSION_ADOBE_DEFLATE, &starved,
         "ZIPEncode: pieces.tif: Encoder error: insufficient memory"},
        {COMPRESSION_PIXARLOG, &starved,
         "PixarLogEncode: pieces.tif: Encoder error: insufficient memory"},
    };
    SetWorkerThreads(4);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        zlibTable = c.zlib;
        MemoryFile file;
        TIFF *tif = StartRgb(file, width, height, c.scheme);
        Bytes copy = samples;
        EXPECT_EQ(TIFFWriteEncodedStrip(tif, 0, copy.data(), tmsize_t(copy.size())), -1);
        EXPECT_EQ(TakeLibraryMessage(), c.message);
        TIFFClose(tif);
        zlibTable = &flatepakTable;
    }
}

} // namespace
