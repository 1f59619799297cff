/*
 * The chain of directories in TIFF data, walked without the TIFF library:
 * the header, then each directory's entry count and its link to the next.
 * The probe behind the matches and the check before an append both walk it
 * here, so that both refuse the same chains: offsets outside the data, a
 * directory met twice (the library fails such a loop when it comes to it),
 * more directories than the caller will walk.
 */
#ifndef TIFFCHAIN_H
#define TIFFCHAIN_H

#include <cstddef>
#include <cstdint>
#include <unordered_set>

/* The pages the format walks, in the probe, the read and info alike: a
 * file with more is refused where a later page is asked for, not cut
 * short. */
constexpr int kMaxPages = 65536;

/* Numbers in the data's byte order. */
struct TiffByteOrder {
    bool big;
    uint32_t U16(const unsigned char *p) const
    {
        return big ? (uint32_t(p[0]) << 8 | p[1]) : (uint32_t(p[1]) << 8 | p[0]);
    }
    uint32_t U32(const unsigned char *p) const
    {
        return big ? (U16(p) << 16 | U16(p + 2)) : (U16(p + 2) << 16 | U16(p));
    }
    uint64_t U64(const unsigned char *p) const
    {
        return big ? (uint64_t(U32(p)) << 32 | U32(p + 4)) : (uint64_t(U32(p + 4)) << 32 | U32(p));
    }
    /* A number of bytes 2, 4 or 8 bytes long. */
    uint64_t Unsigned(const unsigned char *p, int bytes) const
    {
        return bytes == 2 ? U16(p) : bytes == 4 ? U32(p) : U64(p);
    }
};

/* Random access to the data being walked. */
class ChainBytes {
public:
    /* Copies n bytes at offset; false when not all of them are there. */
    virtual bool Read(uint64_t offset, unsigned char *out, size_t n) = 0;

protected:
    ~ChainBytes() = default;
};

/* What the header says, as stored. */
struct TiffHeader {
    TiffByteOrder order;
    bool bigTiff;
    /* BigTIFF only: the header's offset size is 8 and the reserved field 0,
     * as the library requires. */
    bool bigTiffSizes;
    uint64_t first; /* the first directory's offset, unsigned as stored */
};

/* Reads the header from its first 8 bytes, already read, and the data
 * (bytes 8 to 15 of a BigTIFF): "II" or "MM", then 42 and a 4-byte offset,
 * or 43, two 16-bit sizes and an 8-byte offset. false when it is not TIFF. */
bool ReadTiffHeader(const unsigned char first8[8], ChainBytes &bytes, TiffHeader *header);

/* The directories of the chain, one Step at a time. */
class DirectoryWalk {
public:
    enum class Stop {
        kNone,    /* still walking */
        kEnd,     /* the last directory links to none */
        kLoop,    /* a link leads to a directory met before */
        kOutside, /* a count or a link lies outside the data */
        kTooMany, /* more directories than the walk's limit */
    };

    /* From the directory at first, at most limit directories. */
    DirectoryWalk(ChainBytes &bytes, const TiffHeader &header, uint64_t first, size_t limit);

    /* Moves to the first directory, then to the one the current one links
     * to: true with its offset and entry count; false once the walk has
     * stopped, with the reason. A directory's link is read only when the
     * walk moves on from it, so the last one reached need not be whole. */
    bool Step();
    uint64_t Offset() const { return offset_; }
    uint64_t Entries() const { return entries_; }
    Stop Stopped() const { return stop_; }

    /* The sizes of the directory fields in this kind of TIFF. */
    int CountBytes() const { return bigTiff_ ? 8 : 2; }
    int EntryBytes() const { return bigTiff_ ? 20 : 12; }
    int LinkBytes() const { return bigTiff_ ? 8 : 4; }

private:
    bool Halt(Stop why);

    ChainBytes &bytes_;
    TiffByteOrder order_;
    bool bigTiff_;
    uint64_t next_; /* where the next Step goes, once read */
    size_t limit_;
    bool started_ = false;
    uint64_t offset_ = 0;
    uint64_t entries_ = 0;
    Stop stop_ = Stop::kNone;
    std::unordered_set<uint64_t> seen_; /* every directory visited */
};

/* Where data that begins as TIFF ends too early to have a first page. */
enum class Truncation {
    kNone,            /* not TIFF, or whole as far as the first directory */
    kHeader,          /* inside the header */
    kBeforeDirectory, /* before the first directory the header names */
    kInsideDirectory, /* inside the first directory */
};

/* Finds where data of size bytes that begins with a TIFF signature stops
 * short; kNone for data too short to tell (under 4 bytes). */
Truncation FindTruncation(ChainBytes &bytes, uint64_t size);

/* The words for a truncation, as messages give them: "the data ends inside
 * the TIFF header" and so on; NULL for kNone. */
const char *TruncationText(Truncation truncation);

#endif /* TIFFCHAIN_H */
