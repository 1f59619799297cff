/*
 * The header probe on byte fixtures: which data it accepts, the size it
 * answers, and the reads it makes to get there. Every case runs over the
 * three kinds of source the match operations hand it: raw bytes, base64
 * text and a channel.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>
#include <unistd.h>

#include "libraries.h"
#include "tiffInternal.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Builds TIFF, BigTIFF and chained-directory bytes in memory from tag, type and value triples like
// this one, then checks what ProbeHeader and ProbeDirectory answer for them. The tests keep tables
// of bytes and expected answers and pass each row to Probe::Run. Run wraps the bytes in the source
// under test, points baseTable at a copy that records reads, calls the probe and puts the real
// table back. The recorder and Run share reads and realBase at namespace scope, so SetUpTestSuite
// must have filled realBase before a probe runs.
struct Entry {
    uint16_t tag;
    uint16_t type; /* 1 BYTE, 3 SHORT, 4 LONG, 5 RATIONAL, ... */
    uint32_t value;
};

// Appends the low 16 bits of v and drops the rest, so 0x1234 becomes 12 34 in big-endian order and
// 34 12 in little-endian.
void Put16(Bytes &b, uint32_t v, bool big)
{
    if (big) {
        b.push_back(uint8_t(v >> 8));
        b.push_back(uint8_t(v));
    } else {
        b.push_back(uint8_t(v));
        b.push_back(uint8_t(v >> 8));
    }
}

// Both the order of the halves and the order within each half follow big: 8 becomes 00 00 00 08 or
// 08 00 00 00.
void Put32(Bytes &b, uint32_t v, bool big)
{
    if (big) {
        Put16(b, v >> 16, true);
        Put16(b, v & 0xffff, true);
    } else {
        Put16(b, v & 0xffff, false);
        Put16(b, v >> 16, false);
    }
}

/* A header with the given mark, version bytes and directory offset field;
 * the directory itself sits at ifdAt (zero-filled gap) with `count` as its
 * entry count and the entries given (fewer than count makes data that ends
 * early). */
Bytes Tiff(const char *mark, uint32_t offsetField, std::vector<Entry> entries, size_t ifdAt = 8,
           int count = -1, const char *version = nullptr)
{
    bool big = mark[0] == 'M';
    Bytes b = {uint8_t(mark[0]), uint8_t(mark[1])};
    if (version != nullptr) {
        b.push_back(uint8_t(version[0]));
        b.push_back(uint8_t(version[1]));
    } else {
        Put16(b, 42, big);
    }
    Put32(b, offsetField, big);
    b.resize(ifdAt, 0);
    Put16(b, count < 0 ? uint32_t(entries.size()) : uint32_t(count), big);
    for (const Entry &e : entries) {
        Put16(b, e.tag, big);
        Put16(b, e.type, big);
        Put32(b, 1, big);
        switch (e.type) {
        case 1:
            b.insert(b.end(), {uint8_t(e.value), 0, 0, 0});
            break;
        case 3:
            Put16(b, e.value, big);
            Put16(b, 0, big);
            break;
        default:
            Put32(b, e.value, big);
            break;
        }
    }
    Put32(b, 0, big); /* next directory */
    return b;
}

const Entry W3 = {256, 3, 3};
const Entry H2 = {257, 3, 2};

std::string Base64(const Bytes &bytes)
{
    static const char chars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        uint32_t v = uint32_t(bytes[i]) << 16 | uint32_t(bytes[i + 1]) << 8 | bytes[i + 2];
        out += chars[v >> 18];
        out += chars[(v >> 12) & 63];
        out += chars[(v >> 6) & 63];
        out += chars[v & 63];
        /* Wrapped text, as people paste it. */
        if (i % 57 == 54) out += '\n';
    }
    if (i + 1 == bytes.size()) {
        uint32_t v = uint32_t(bytes[i]) << 16;
        out += chars[v >> 18];
        out += chars[(v >> 12) & 63];
        out += "==";
    } else if (i + 2 == bytes.size()) {
        uint32_t v = uint32_t(bytes[i]) << 16 | uint32_t(bytes[i + 1]) << 8;
        out += chars[v >> 18];
        out += chars[(v >> 12) & 63];
        out += chars[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

enum class Source { Raw, Base64, Channel };

// The result also becomes part of the test names, where GoogleTest takes only letters, digits and
// underscores.
const char *SourceName(Source s)
{
    return s == Source::Raw ? "raw" : s == Source::Base64 ? "base64" : "channel";
}

/* Records the count of every read the probe asks for. */
std::vector<int> reads;
// The table as it was before any swap. The recorder and Run call through it, so they do not depend
// on where baseTable points at the moment.
const PixlBaseTable *realBase = nullptr;

// Has C linkage to fit the table of C functions. It must forward through realBase: during a probe
// baseTable points at the recording table, and a call through that would come back here without
// end.
extern "C" int RecordingReadBytes(PixlHandle *handle, unsigned char *dest, int count)
{
    reads.push_back(count);
    return realBase->pixlReadBytes(handle, dest, count);
}

class Probe : public ::testing::TestWithParam<Source> {
protected:
    // Copies the whole table and replaces one entry, so the probe's other calls through baseTable
    // still reach the real functions.
    static void SetUpTestSuite()
    {
        interp = pixltest::LoadedInterp();
        realBase = baseTable;
        recording = *baseTable;
        recording.pixlReadBytes = RecordingReadBytes;
    }

    struct Answer {
        int matched;
        int width;
        int height;
    };

    /* Runs the probe on the bytes through the source under test; width and
     * height start at -7 so that a refusal that stores anything shows. */
    Answer Run(const Bytes &bytes, int index = 0)
    {
        // A matched of -1 equals neither expected answer, 0 or 1, so it cannot pass for a result.
        Answer a = {-1, -7, -7};
        PixlHandle handle = {};
        Tcl_Obj *value = nullptr;
        Tcl_Channel chan = nullptr;
        std::string file;
        // The two value sources only create an object here and have the handle filled further
        // down; the channel fills the handle itself and leaves value null.
        switch (GetParam()) {
        case Source::Raw:
            value = Tcl_NewByteArrayObj(bytes.data(), int(bytes.size()));
            break;
        case Source::Base64: {
            std::string text = Base64(bytes);
            value = Tcl_NewStringObj(text.data(), int(text.size()));
            break;
        }
        case Source::Channel: {
            // PIXL_TEST_TMP must be set, as a std::string cannot be built from a null pointer. The
            // process id keeps test processes running at the same time from overwriting each
            // other's file.
            file = std::string(std::getenv("PIXL_TEST_TMP")) + "/probe-" +
                   std::to_string(getpid()) + ".tif";
            FILE *f = std::fopen(file.c_str(), "wb");
            EXPECT_NE(f, nullptr);
            std::fwrite(bytes.data(), 1, bytes.size(), f);
            std::fclose(f);
            chan = Tcl_OpenFileChannel(interp, file.c_str(), "r", 0);
            EXPECT_NE(chan, nullptr);
            // Without binary translation Tcl would convert line endings and decode characters, and
            // the probe would see other bytes than the fixture's.
            Tcl_SetChannelOption(interp, chan, "-translation", "binary");
            handle.data = chan;
            handle.state = PIXL_CHANNEL;
            break;
        }
        }
        if (value != nullptr) {
            // A new object has no references. Taking one here lets the matching decrement free it
            // on both ways out.
            Tcl_IncrRefCount(value);
            /* As the string match does: either mark may open the data. */
            if (!realBase->pixlReaderInit(value, 'I', &handle) &&
                !realBase->pixlReaderInit(value, 'M', &handle)) {
                Tcl_DecrRefCount(value);
                // When neither mark opens the value, that counts as a refusal with the sizes
                // untouched. This return comes before the table swap, so there is nothing to
                // restore.
                return {0, -7, -7};
            }
            // Makes sure the byte array was taken as raw bytes; otherwise the raw run would
            // exercise a different reader than its name says.
            if (GetParam() == Source::Raw) {
                EXPECT_EQ(handle.state, PIXL_RAW_BYTES);
            }
        }
        // Leaves only the counts of this run in reads, whatever earlier runs recorded.
        reads.clear();
        baseTable = &recording;
        // Index 0 takes the plain header entry point. Other indexes, negative ones included, go to
        // ProbeDirectory.
        a.matched = index == 0 ? ProbeHeader(&handle, &a.width, &a.height)
                               : ProbeDirectory(&handle, index, &a.width, &a.height);
        // Restored straight after the call, so that later users of baseTable do not go through the
        // recorder.
        baseTable = realBase;
        if (value != nullptr) Tcl_DecrRefCount(value);
        if (chan != nullptr) {
            // The channel was never registered in the interpreter, so it is closed directly, and
            // before its file is removed.
            Tcl_Close(interp, chan);
            std::remove(file.c_str());
        }
        return a;
    }

    static Tcl_Interp *interp;
    static PixlBaseTable recording;
};

Tcl_Interp *Probe::interp = nullptr;
PixlBaseTable Probe::recording;

// One row of a table: width and height are compared only when matched is 1.
struct Case {
    const char *what;
    Bytes bytes;
    int matched;
    int width;
    int height;
};

TEST_P(Probe, AcceptsAndRefuses)
{
    const Case cases[] = {
        {"little-endian, directory at 8", Tiff("II", 8, {W3, H2}), 1, 3, 2},
        {"big-endian, directory at 8", Tiff("MM", 8, {W3, H2}), 1, 3, 2},
        {"marks of two letters, I then M", Tiff("IM", 8, {W3, H2}), 0, 0, 0},
        {"marks of two letters, M then I", Tiff("MI", 8, {W3, H2}), 0, 0, 0},
        {"a mark that is neither", Tiff("XX", 8, {W3, H2}), 0, 0, 0},
        {"II followed by 0, 42", Tiff("II", 8, {W3, H2}, 8, -1, "\0*"), 0, 0, 0},
        {"MM followed by 42, 0", Tiff("MM", 8, {W3, H2}, 8, -1, "*\0"), 0, 0, 0},
        /* Read as BigTIFF, its first directory's offset lies past the end. */
        {"version 43 in a classic layout: truncated, 1 x 1", Tiff("II", 8, {W3, H2}, 8, -1, "+\0"),
         1, 1, 1},
        {"version 43 with offset size 4", Tiff("II", 4, {W3, H2}, 8, -1, "+\0"), 0, 0, 0},
        /* Data that begins as TIFF and ends early is answered 1 x 1, for
         * the read to say it is truncated. */
        {"only 7 bytes: truncated", Bytes{'I', 'I', 42, 0, 8, 0, 0}, 1, 1, 1},
        {"only 3 bytes: too short to tell", Bytes{'I', 'I', 42}, 0, 0, 0},
        {"zero entries", Tiff("II", 8, {}), 0, 0, 0},
        {"zero entries, big-endian", Tiff("MM", 8, {}), 0, 0, 0},
        {"directory at 4104", Tiff("II", 4104, {W3, H2}, 4104), 1, 3, 2},
        {"directory at 4105", Tiff("MM", 4105, {W3, H2}, 4105), 1, 3, 2},
        {"directory at 9", Tiff("II", 9, {W3, H2}, 9), 1, 3, 2},
        {"directory at 8201", Tiff("II", 8201, {W3, H2}, 8201), 1, 3, 2},
        {"offset 0 reads the directory at 8", Tiff("II", 0, {W3, H2}), 1, 3, 2},
        {"a negative offset reads the directory at 8", Tiff("MM", 0x80000010u, {W3, H2}), 1, 3, 2},
        {"width SHORT, height LONG", Tiff("MM", 8, {{256, 3, 640}, {257, 4, 70000}}), 1, 640,
         70000},
        {"width LONG, height SHORT", Tiff("II", 8, {{256, 4, 70000}, {257, 3, 65535}}), 1, 70000,
         65535},
        {"width and height BYTE", Tiff("II", 8, {{256, 1, 200}, {257, 1, 17}}), 1, 200, 17},
        {"a BYTE value takes the first byte only", Tiff("MM", 8, {{256, 1, 0x1ff}, H2}), 1, 255, 2},
        {"width RATIONAL counts as -1", Tiff("II", 8, {{256, 5, 3}, H2}), 0, 0, 0},
        /* The signed types the library takes, when the value is positive. */
        {"height SSHORT", Tiff("II", 8, {W3, {257, 8, 2}}), 1, 3, 2},
        {"width SLONG", Tiff("MM", 8, {{256, 9, 70000}, H2}), 1, 70000, 2},
        {"width SBYTE", Tiff("II", 8, {{256, 6, 9}, H2}), 1, 9, 2},
        {"a negative SSHORT height counts as -1", Tiff("MM", 8, {W3, {257, 8, 0xfffe}}), 0, 0, 0},
        {"a negative SLONG width counts as -1", Tiff("II", 8, {{256, 9, 0xfffffff0u}, H2}), 0, 0,
         0},
        {"height FLOAT counts as -1", Tiff("II", 8, {W3, {257, 11, 2}}), 0, 0, 0},
        {"RATIONAL width, then a usable one", Tiff("II", 8, {{256, 5, 3}, H2, {256, 3, 9}}), 1, 9,
         2},
        {"width 0", Tiff("II", 8, {{256, 3, 0}, H2}), 0, 0, 0},
        {"height 0", Tiff("MM", 8, {W3, {257, 4, 0}}), 0, 0, 0},
        {"LONG width with its top bit set", Tiff("II", 8, {{256, 4, 0x80000003u}, H2}), 0, 0, 0},
        {"LONG height with its top bit set", Tiff("MM", 8, {W3, {257, 4, 0xfffffffeu}}), 0, 0, 0},
        {"no height at all", Tiff("II", 8, {W3, {258, 3, 8}}), 0, 0, 0},
        {"height before width", Tiff("MM", 8, {{254, 4, 0}, H2, W3}), 1, 3, 2},
        {"the pair completes: a later width is not read", Tiff("II", 8, {W3, H2, {256, 3, 7}}), 1,
         3, 2},
        {"a zero width does not stop the scan", Tiff("II", 8, {{256, 3, 0}, H2, {256, 3, 7}}), 1, 7,
         2},
        {"a negative height does not stop the scan",
         Tiff("MM", 8, {{257, 4, 0x80000000u}, W3, {257, 3, 5}}), 1, 3, 5},
        /* The library takes the first of duplicated tags. */
        {"the first of two widths counts", Tiff("II", 8, {{256, 3, 5}, {256, 3, 6}, H2}), 1, 5, 2},
        {"the first of two heights counts, after the width",
         Tiff("MM", 8, {W3, {257, 3, 4}, {257, 3, 400}}), 1, 3, 4},
        /* Tag 1 in big-endian order has the bytes of 256 in little-endian. */
        {"tags are read in file order", Tiff("MM", 8, {{1, 3, 3}, H2}), 0, 0, 0},
        {"count beyond the data, no height: truncated", Tiff("II", 8, {W3}, 8, 40), 1, 1, 1},
        {"count beyond the data after a complete pair", Tiff("MM", 8, {W3, H2}, 8, 500), 1, 3, 2},
        {"directory offset past the end: truncated", Tiff("II", 100000, {}, 8, 0), 1, 1, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.what) + " (" + SourceName(GetParam()) + ")");
        Answer a = Run(c.bytes);
        EXPECT_EQ(a.matched, c.matched);
        if (c.matched) {
            EXPECT_EQ(a.width, c.width);
            EXPECT_EQ(a.height, c.height);
        } else {
            /* A refusal stores nothing. */
            EXPECT_EQ(a.width, -7);
            EXPECT_EQ(a.height, -7);
        }
    }
}

/* A BigTIFF: header of 16 bytes, entries of 20 with 8-byte counts and
 * values, the directory right behind the header. */
Bytes BigTiff(const char *mark, std::vector<Entry> entries, uint64_t offset = 16)
{
    bool big = mark[0] == 'M';
    Bytes b = {uint8_t(mark[0]), uint8_t(mark[1])};
    Put16(b, 43, big);
    Put16(b, 8, big);
    Put16(b, 0, big);
    auto put64 = [&](uint64_t v) {
        if (big) {
            Put32(b, uint32_t(v >> 32), true);
            Put32(b, uint32_t(v), true);
        } else {
            Put32(b, uint32_t(v), false);
            Put32(b, uint32_t(v >> 32), false);
        }
    };
    put64(offset);
    put64(entries.size());
    for (const Entry &e : entries) {
        Put16(b, e.tag, big);
        Put16(b, e.type, big);
        put64(1);
        switch (e.type) {
        case 3:
            Put16(b, e.value, big);
            Put16(b, 0, big);
            Put32(b, 0, big);
            break;
        case 16:
            put64(e.value);
            break;
        default:
            Put32(b, e.value, big);
            Put32(b, 0, big);
            break;
        }
    }
    put64(0);
    return b;
}

TEST_P(Probe, BigTiff)
{
    const Case cases[] = {
        {"little-endian, SHORT and LONG", BigTiff("II", {W3, {257, 4, 70000}}), 1, 3, 70000},
        {"big-endian, LONG8 sizes", BigTiff("MM", {{256, 16, 640}, {257, 16, 480}}), 1, 640, 480},
        {"a LONG8 beyond 31 bits counts as -1", BigTiff("II", {{256, 16, 0x80000000u}, H2}), 0, 0,
         0},
        {"a first directory past the end: truncated", BigTiff("II", {W3, H2}, 100000), 1, 1, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.what) + " (" + SourceName(GetParam()) + ")");
        Answer a = Run(c.bytes);
        EXPECT_EQ(a.matched, c.matched);
        if (c.matched) {
            EXPECT_EQ(a.width, c.width);
            EXPECT_EQ(a.height, c.height);
        }
    }
}

/* Directories one after another, each with its size; next links them, or
 * names another offset (a loop, or past the end) for the last one. */
Bytes Chain(const char *mark, std::vector<std::pair<uint32_t, uint32_t>> sizes,
            int64_t lastNext = 0)
{
    bool big = mark[0] == 'M';
    Bytes b = {uint8_t(mark[0]), uint8_t(mark[1])};
    Put16(b, 42, big);
    Put32(b, 8, big);
    std::vector<size_t> at;
    for (size_t i = 0; i < sizes.size(); i++) {
        at.push_back(b.size());
        Put16(b, 2, big);
        for (uint32_t tag : {256u, 257u}) {
            Put16(b, tag, big);
            Put16(b, 4, big);
            Put32(b, 1, big);
            Put32(b, tag == 256 ? sizes[i].first : sizes[i].second, big);
        }
        bool last = i + 1 == sizes.size();
        uint64_t next =
            last ? (lastNext < 0 ? at[size_t(-lastNext - 1)] : uint64_t(lastNext)) : b.size() + 4;
        Put32(b, uint32_t(next), big);
    }
    return b;
}

/* The index chooses the directory; whatever keeps it from being reached
 * answers the first one's size, for the read to report. */
TEST_P(Probe, IndexChoosesTheDirectory)
{
    const std::vector<std::pair<uint32_t, uint32_t>> three = {{3, 2}, {40, 30}, {5, 1}};
    struct IndexCase {
        const char *what;
        Bytes bytes;
        int index;
        int width, height;
    } cases[] = {
        {"the second, larger", Chain("II", three), 1, 40, 30},
        {"the third, smaller", Chain("MM", three), 2, 5, 1},
        {"past the last", Chain("II", three), 3, 3, 2},
        {"negative", Chain("MM", three), -1, 3, 2},
        {"a loop back to the first", Chain("II", {{3, 2}, {40, 30}}, -1), 5, 3, 2},
        {"a loop within the chain still reaches what is before it",
         Chain("MM", {{3, 2}, {40, 30}}, -2), 1, 40, 30},
        {"a loop behind a tail is caught where it closes",
         Chain("II", {{3, 2}, {40, 30}, {5, 1}}, -2), 3, 3, 2},
        {"the directory before a loop closes is reached",
         Chain("MM", {{3, 2}, {40, 30}, {5, 1}}, -2), 2, 5, 1},
        {"a next offset past the end", Chain("II", {{3, 2}, {40, 30}}, 999999), 2, 3, 2},
        {"a next offset inside the header", Chain("MM", {{3, 2}}, 2), 1, 3, 2},
    };
    for (const IndexCase &c : cases) {
        SCOPED_TRACE(std::string(c.what) + " (" + SourceName(GetParam()) + ")");
        Answer a = Run(c.bytes, c.index);
        EXPECT_EQ(a.matched, 1);
        EXPECT_EQ(a.width, c.width);
        EXPECT_EQ(a.height, c.height);
    }
}

/* Data that cannot hold the image it claims is answered 1 x 1, so that Tk
 * sizes no photo for it; data that can is answered as it is. */
TEST_P(Probe, ClaimsBeyondTheData)
{
    auto image = [](uint32_t compression, uint32_t count, uint32_t size) {
        return Tiff("II", 8,
                    {{256, 4, size},
                     {257, 4, size},
                     {258, 3, 8},
                     {259, 3, compression},
                     {273, 4, 8},
                     {277, 3, 1},
                     {279, 4, count}});
    };
    struct ClaimCase {
        const char *what;
        Bytes bytes;
        int width;
    } cases[] = {
        {"Deflate, 16384 squared in 100 bytes", image(8, 100, 16384), 1},
        {"PackBits, 1000 squared in 100 bytes", image(32773, 100, 1000), 1},
        {"uncompressed, 10 squared in 12 bytes", image(1, 12, 10), 1},
        {"JPEG, 16000 squared in a few bytes", image(7, 60, 16000), 1},
        {"LZW, 16000 squared in a few bytes", image(5, 60, 16000), 1},
        {"ZSTD, 16000 squared in a few bytes", image(50000, 60, 16000), 1},
        {"G4, a row in less than a bit", image(4, 60, 16000), 1},
        /* JBIG codes a page of one colour in a few hundred bytes whatever
         * its size: only its header (here one that claims more) bounds it. */
        {"JBIG has no bound by size", image(34661, 60, 16000), 16000},
        {"uncompressed that fits", image(1, 4, 2), 2},
    };
    for (ClaimCase &c : cases) {
        SCOPED_TRACE(std::string(c.what) + " (" + SourceName(GetParam()) + ")");
        /* The strip's bytes: as many as the directory counts, where the data
         * has room. */
        c.bytes.resize(c.bytes.size() + 8, 0x55);
        Answer a = Run(c.bytes);
        EXPECT_EQ(a.matched, 1);
        EXPECT_EQ(a.width, c.width);
    }
}

/* The probe seeks rather than reads its way to a directory far behind. */
TEST_P(Probe, ReadsNearTheDirectory)
{
    // A zero-filled gap of about 1 MiB lies between the header and the directory, so reading
    // through it would far exceed the limit below.
    Bytes far = Tiff("II", 1 << 20, {W3, H2}, 1 << 20);
    Run(far);
    if (GetParam() == Source::Channel) {
        int total = 0;
        // Adds up the counts asked for, not the bytes delivered, so one oversized request is
        // enough to fail.
        for (int n : reads) total += n;
        EXPECT_LT(total, 512);
    }
    // Checks the answer itself for all three sources, while the limit on reads applies to the
    // channel alone.
    Answer a = Run(far);
    EXPECT_EQ(a.width, 3);
}

// Runs each Probe test once per source and puts the source's name at the end of the test name, so
// one source can be picked with a filter.
INSTANTIATE_TEST_SUITE_P(Sources, Probe,
                         ::testing::Values(Source::Raw, Source::Base64, Source::Channel),
                         [](const ::testing::TestParamInfo<Source> &info) {
                             return std::string(SourceName(info.param));
                         });

} // namespace
