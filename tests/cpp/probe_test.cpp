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

struct Entry {
    uint16_t tag;
    uint16_t type; /* 1 BYTE, 3 SHORT, 4 LONG, 5 RATIONAL, ... */
    uint32_t value;
};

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
Bytes Tiff(const char *mark, uint32_t offsetField, std::vector<Entry> entries,
           size_t ifdAt = 8, int count = -1, const char *version = nullptr)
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
        case 1: b.insert(b.end(), {uint8_t(e.value), 0, 0, 0}); break;
        case 3: Put16(b, e.value, big); Put16(b, 0, big); break;
        default: Put32(b, e.value, big); break;
        }
    }
    Put32(b, 0, big); /* next directory */
    return b;
}

const Entry W3 = {256, 3, 3};
const Entry H2 = {257, 3, 2};

std::string Base64(const Bytes &bytes)
{
    static const char chars[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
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

const char *SourceName(Source s)
{
    return s == Source::Raw ? "raw" : s == Source::Base64 ? "base64" : "channel";
}

/* Records the count of every read the probe asks for. */
std::vector<int> reads;
const PixlBaseTable *realBase = nullptr;

extern "C" int RecordingReadBytes(PixlHandle *handle, unsigned char *dest, int count)
{
    reads.push_back(count);
    return realBase->pixlReadBytes(handle, dest, count);
}

class Probe : public ::testing::TestWithParam<Source> {
protected:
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
    Answer Run(const Bytes &bytes)
    {
        Answer a = {-1, -7, -7};
        PixlHandle handle = {};
        Tcl_Obj *value = nullptr;
        Tcl_Channel chan = nullptr;
        std::string file;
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
            file = std::string(std::getenv("PIXL_TEST_TMP")) + "/probe-" +
                   std::to_string(getpid()) + ".tif";
            FILE *f = std::fopen(file.c_str(), "wb");
            EXPECT_NE(f, nullptr);
            std::fwrite(bytes.data(), 1, bytes.size(), f);
            std::fclose(f);
            chan = Tcl_OpenFileChannel(interp, file.c_str(), "r", 0);
            EXPECT_NE(chan, nullptr);
            Tcl_SetChannelOption(interp, chan, "-translation", "binary");
            handle.data = chan;
            handle.state = PIXL_CHANNEL;
            break;
        }
        }
        if (value != nullptr) {
            Tcl_IncrRefCount(value);
            /* As the string match does: either mark may open the data. */
            if (!realBase->pixlReaderInit(value, 'I', &handle) &&
                !realBase->pixlReaderInit(value, 'M', &handle)) {
                Tcl_DecrRefCount(value);
                return {0, -7, -7};
            }
            if (GetParam() == Source::Raw) {
                EXPECT_EQ(handle.state, PIXL_RAW_BYTES);
            }
        }
        reads.clear();
        baseTable = &recording;
        a.matched = ProbeHeader(&handle, &a.width, &a.height);
        baseTable = realBase;
        if (value != nullptr) Tcl_DecrRefCount(value);
        if (chan != nullptr) {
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
        {"version 43", Tiff("II", 8, {W3, H2}, 8, -1, "+\0"), 0, 0, 0},
        {"only 7 bytes", Bytes{'I', 'I', 42, 0, 8, 0, 0}, 0, 0, 0},
        {"zero entries", Tiff("II", 8, {}), 0, 0, 0},
        {"zero entries, big-endian", Tiff("MM", 8, {}), 0, 0, 0},
        {"directory at 4104", Tiff("II", 4104, {W3, H2}, 4104), 1, 3, 2},
        {"directory at 4105", Tiff("MM", 4105, {W3, H2}, 4105), 1, 3, 2},
        {"directory at 9", Tiff("II", 9, {W3, H2}, 9), 1, 3, 2},
        {"directory at 8201", Tiff("II", 8201, {W3, H2}, 8201), 1, 3, 2},
        {"offset 0 reads the directory at 8", Tiff("II", 0, {W3, H2}), 1, 3, 2},
        {"a negative offset reads the directory at 8", Tiff("MM", 0x80000010u, {W3, H2}), 1,
         3, 2},
        {"width SHORT, height LONG", Tiff("MM", 8, {{256, 3, 640}, {257, 4, 70000}}), 1, 640,
         70000},
        {"width LONG, height SHORT", Tiff("II", 8, {{256, 4, 70000}, {257, 3, 65535}}), 1,
         70000, 65535},
        {"width and height BYTE", Tiff("II", 8, {{256, 1, 200}, {257, 1, 17}}), 1, 200, 17},
        {"a BYTE value takes the first byte only", Tiff("MM", 8, {{256, 1, 0x1ff}, H2}), 1,
         255, 2},
        {"width RATIONAL counts as -1", Tiff("II", 8, {{256, 5, 3}, H2}), 0, 0, 0},
        {"height of another type (SSHORT) counts as -1", Tiff("II", 8, {W3, {257, 8, 2}}), 0,
         0, 0},
        {"RATIONAL width, then a usable one", Tiff("II", 8, {{256, 5, 3}, H2, {256, 3, 9}}), 1,
         9, 2},
        {"width 0", Tiff("II", 8, {{256, 3, 0}, H2}), 0, 0, 0},
        {"height 0", Tiff("MM", 8, {W3, {257, 4, 0}}), 0, 0, 0},
        {"LONG width with its top bit set", Tiff("II", 8, {{256, 4, 0x80000003u}, H2}), 0, 0,
         0},
        {"LONG height with its top bit set", Tiff("MM", 8, {W3, {257, 4, 0xfffffffeu}}), 0, 0,
         0},
        {"no height at all", Tiff("II", 8, {W3, {258, 3, 8}}), 0, 0, 0},
        {"height before width", Tiff("MM", 8, {{273, 4, 99}, H2, W3}), 1, 3, 2},
        {"the pair completes: a later width is not read",
         Tiff("II", 8, {W3, H2, {256, 3, 7}}), 1, 3, 2},
        {"a zero width does not stop the scan", Tiff("II", 8, {{256, 3, 0}, H2, {256, 3, 7}}),
         1, 7, 2},
        {"a negative height does not stop the scan",
         Tiff("MM", 8, {{257, 4, 0x80000000u}, W3, {257, 3, 5}}), 1, 3, 5},
        {"a later width replaces an earlier one before the pair completes",
         Tiff("II", 8, {{256, 3, 5}, {256, 3, 6}, H2}), 1, 6, 2},
        /* Tag 1 in big-endian order has the bytes of 256 in little-endian. */
        {"tags are read in file order", Tiff("MM", 8, {{1, 3, 3}, H2}), 0, 0, 0},
        {"count beyond the data, no height", Tiff("II", 8, {W3}, 8, 40), 0, 0, 0},
        {"count beyond the data after a complete pair", Tiff("MM", 8, {W3, H2}, 8, 500), 1, 3,
         2},
        {"directory offset past the end", Tiff("II", 100000, {}, 8, 0), 0, 0, 0},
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

/* The reads themselves: the gap to the directory is skipped in pieces of
 * at most 4096 bytes, and nothing is read past the entry that completes the
 * size. */
TEST_P(Probe, ReadsOnlyWhatItNeeds)
{
    const Entry tag258 = {258, 3, 8};
    struct ReadCase {
        const char *what;
        Bytes bytes;
        std::vector<int> reads;
    } cases[] = {
        {"directory at 8", Tiff("II", 8, {W3, H2, tag258}), {8, 2, 12, 12}},
        {"directory at 100", Tiff("MM", 100, {tag258, W3, H2}, 100), {8, 92, 2, 12, 12, 12}},
        {"directory at 4104", Tiff("II", 4104, {W3, H2}, 4104), {8, 4096, 2, 12, 12}},
        {"directory at 4105", Tiff("II", 4105, {W3, H2}, 4105), {8, 4096, 1, 2, 12, 12}},
        {"directory at 8200", Tiff("MM", 8200, {W3, H2}, 8200), {8, 4096, 4096, 2, 12, 12}},
        {"directory at 8201", Tiff("II", 8201, {W3, H2}, 8201),
         {8, 4096, 4096, 1, 2, 12, 12}},
        {"offset below 8 skips nothing", Tiff("II", 3, {W3, H2}), {8, 2, 12, 12}},
        {"every entry when the pair never completes", Tiff("II", 8, {W3, tag258, tag258}),
         {8, 2, 12, 12, 12}},
        {"a wrong mark stops after the header", Tiff("IM", 8, {W3, H2}), {8}},
        {"zero entries stop after the count", Tiff("MM", 8, {}), {8, 2}},
    };
    for (const ReadCase &c : cases) {
        SCOPED_TRACE(std::string(c.what) + " (" + SourceName(GetParam()) + ")");
        Run(c.bytes);
        EXPECT_EQ(reads, c.reads);
    }
}

INSTANTIATE_TEST_SUITE_P(Sources, Probe,
                         ::testing::Values(Source::Raw, Source::Base64, Source::Channel),
                         [](const ::testing::TestParamInfo<Source> &info) {
                             return std::string(SourceName(info.param));
                         });

} // namespace
