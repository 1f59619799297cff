/*
 * The header probe behind both match operations: it reads the TIFF header
 * and walks the directory chain itself, through pixl::base, without the
 * TIFF library, and answers the chosen image's width and height.
 *
 * The probe agrees with the TIFF library wherever the library can read the
 * directory: the same field types for ImageWidth and ImageLength, the first
 * of duplicated tags, classic TIFF (version 42) and BigTIFF (43). Where the
 * library cannot read a directory the probe may still answer a size, so that
 * the read runs and reports the library's own reason instead of Tk's
 * "couldn't recognize data".
 */
#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <vector>

#include "tiffChain.h"
#include "tiffCodec.h"
#include "tiffFormat.h"
#include "tiffLibraries.h"
#include "tiffLimits.h"

namespace {

/*
 * Random access to the bytes being matched. Raw bytes are read in place,
 * base64 text is decoded once, a channel is read where it is sought to.
 * Every read is checked against the data's end.
 */
class ProbeBytes final : public ChainBytes {
public:
    explicit ProbeBytes(PixlHandle *handle) : handle_(handle)
    {
        if (handle->state == PIXL_CHANNEL) {
            chan_ = static_cast<Tcl_Channel>(handle->data);
        } else if (handle->state == PIXL_RAW_BYTES) {
            bytes_ = static_cast<const unsigned char *>(handle->data);
            size_ = handle->length > 0 ? uint64_t(handle->length) : 0;
        } else {
            /* A text handle yields at most 3/4 of its characters, plus
             * the two bytes of a partial quantum. */
            decoded_.resize((3 * uint64_t(handle->length > 0 ? handle->length : 0)) / 4 + 2);
            int got = baseTable->pixlReadBytes(handle, decoded_.data(),
                                               static_cast<int>(decoded_.size()));
            decoded_.resize(got > 0 ? size_t(got) : 0);
            bytes_ = decoded_.data();
            size_ = decoded_.size();
        }
    }

    /* The header's bytes, read in order from the start: a channel is read
     * where it stands, as the TIFF data begins there. */
    bool ReadHeader(unsigned char *out, size_t n)
    {
        if (chan_ != nullptr) {
            if (baseTable->pixlReadBytes(handle_, out, static_cast<int>(n)) != int(n)) {
                return false;
            }
            position_ = n;
            return true;
        }
        return Read(0, out, n);
    }

    /* Copies n bytes at offset; false when not all of them are there. */
    bool Read(uint64_t offset, unsigned char *out, size_t n) override
    {
        if (chan_ == nullptr) {
            if (offset > size_ || n > size_ - offset) return false;
            std::memcpy(out, bytes_ + offset, n);
            return true;
        }
        if (offset > uint64_t(INT64_MAX) || n > size_t(INT_MAX)) return false;
        if (offset != position_) {
            if (Tcl_Seek(chan_, static_cast<Tcl_WideInt>(offset), SEEK_SET) < 0) return false;
        }
        int got = baseTable->pixlReadBytes(handle_, out, static_cast<int>(n));
        position_ = offset + uint64_t(got > 0 ? got : 0);
        return got == int(n);
    }

    /* The size of the data; a channel's is asked once. */
    uint64_t Size()
    {
        if (chan_ != nullptr && !haveSize_) {
            Tcl_WideInt end = Tcl_Seek(chan_, 0, SEEK_END);
            size_ = end > 0 ? uint64_t(end) : 0;
            haveSize_ = true;
            position_ = size_;
        }
        return size_;
    }

private:
    PixlHandle *handle_;
    Tcl_Channel chan_ = nullptr;
    const unsigned char *bytes_ = nullptr;
    std::vector<unsigned char> decoded_;
    uint64_t size_ = 0;
    bool haveSize_ = false;
    uint64_t position_ = 0;
};

/* The size in bytes of one value of a field type; 0 for an unknown type. */
uint32_t TypeSize(uint32_t type)
{
    switch (type) {
    case 1:
    case 2:
    case 6:
    case 7:
        return 1; /* BYTE ASCII SBYTE UNDEFINED */
    case 3:
    case 8:
        return 2; /* SHORT SSHORT */
    case 4:
    case 9:
    case 11:
    case 13:
        return 4; /* LONG SLONG FLOAT IFD */
    case 5:
    case 10:
    case 12:
        return 8; /* RATIONAL SRATIONAL DOUBLE */
    case 16:
    case 17:
    case 18:
        return 8; /* LONG8 SLONG8 IFD8 */
    default:
        return 0;
    }
}

/* One directory entry as stored: the value field holds the values when they
 * fit, else their offset. */
struct Entry {
    uint32_t tag = 0;
    uint32_t type = 0;
    uint64_t count = 0;
    unsigned char field[8] = {}; /* 4 bytes in classic TIFF, 8 in BigTIFF */
};

/* The entries of one directory that the probe looks at, the first of each
 * tag. */
struct Directory {
    static constexpr uint32_t kTags[] = {256, 257, 258, 259, 262, 266, 273, 277, 278,
                                         279, 284, 322, 323, 324, 325, 513, 514};
    Entry entries[sizeof kTags / sizeof kTags[0]];
    bool have[sizeof kTags / sizeof kTags[0]] = {};
    /* The first width and height whose value the library could take. */
    int32_t width = 0;
    int32_t height = 0;

    static int Slot(uint32_t tag)
    {
        for (size_t i = 0; i < sizeof kTags / sizeof kTags[0]; i++) {
            if (kTags[i] == tag) return int(i);
        }
        return -1;
    }
    const Entry *Find(uint32_t tag) const
    {
        int slot = Slot(tag);
        return slot >= 0 && have[slot] ? &entries[slot] : nullptr;
    }
};

class Prober {
public:
    Prober(ProbeBytes &bytes, const TiffHeader &header) : bytes_(bytes), h_(header) {}

    /* Reads the count entries of the directory at offset (whose count the
     * walk has read) as far as the data holds them. */
    void ReadEntries(uint64_t offset, uint64_t count, Directory *dir)
    {
        const uint32_t entrySize = h_.bigTiff ? 20 : 12;
        const uint64_t first = offset + (h_.bigTiff ? 8 : 2);
        std::vector<unsigned char> raw(size_t(count) * entrySize);
        uint64_t whole = count;
        if (!bytes_.Read(first, raw.data(), raw.size())) {
            /* Data that ends inside the directory: the entries before the
             * end still count. */
            uint64_t size = bytes_.Size();
            whole = size > first ? (size - first) / entrySize : 0;
            if (whole > 0 && !bytes_.Read(first, raw.data(), size_t(whole) * entrySize)) {
                whole = 0;
            }
        }
        for (uint64_t i = 0; i < whole; i++) Take(raw.data() + i * entrySize, dir);
    }

    /* The first value of an entry as an unsigned number, if it is of an
     * integer type; values that do not fit the field are read from their
     * offset. */
    bool Value(const Entry &e, uint64_t index, uint64_t *out)
    {
        uint32_t size = TypeSize(e.type);
        if (size == 0 || index >= e.count) return false;
        unsigned char v[8];
        uint32_t room = h_.bigTiff ? 8 : 4;
        if (e.count <= room / size) {
            std::memcpy(v, e.field + index * size, size);
        } else {
            uint64_t offset = h_.bigTiff ? h_.order.U64(e.field) : h_.order.U32(e.field);
            if (index > (UINT64_MAX - offset) / size) return false;
            if (!bytes_.Read(offset + index * size, v, size)) return false;
        }
        switch (e.type) {
        case 1:
            *out = v[0];
            return true;
        case 6:
            if (int8_t(v[0]) < 0) return false;
            *out = v[0];
            return true;
        case 3:
            *out = h_.order.U16(v);
            return true;
        case 8:
            if (int16_t(h_.order.U16(v)) < 0) return false;
            *out = h_.order.U16(v);
            return true;
        case 4:
        case 13:
            *out = h_.order.U32(v);
            return true;
        case 9:
            if (int32_t(h_.order.U32(v)) < 0) return false;
            *out = h_.order.U32(v);
            return true;
        case 16:
        case 18:
            *out = h_.order.U64(v);
            return true;
        case 17:
            if (int64_t(h_.order.U64(v)) < 0) return false;
            *out = h_.order.U64(v);
            return true;
        default:
            return false;
        }
    }

    /* A field of one value with a default when it is absent or unreadable. */
    uint64_t Field(const Directory &dir, uint32_t tag, uint64_t fallback)
    {
        const Entry *e = dir.Find(tag);
        uint64_t v;
        return e != nullptr && Value(*e, 0, &v) ? v : fallback;
    }

    /* Whether the first n values of an entry lie within the data (values
     * that fit the field always do). */
    bool ValuesInside(const Entry &e, uint64_t n)
    {
        const uint64_t size = TypeSize(e.type);
        const uint64_t room = h_.bigTiff ? 8 : 4;
        if (size == 0) return false;
        if (e.count <= room / size) return true;
        n = std::min(n, e.count);
        const uint64_t offset = h_.bigTiff ? h_.order.U64(e.field) : h_.order.U32(e.field);
        const uint64_t data = bytes_.Size();
        return n <= (UINT64_MAX / size) && offset <= data && n * size <= data - offset;
    }

    /* Reads values first to first + n - 1 of an integer entry whose values
     * lie within the data (see ValuesInside), a block at a time. */
    bool Values(const Entry &e, uint64_t first, uint64_t n, uint64_t *out)
    {
        const uint32_t size = TypeSize(e.type);
        const uint32_t room = h_.bigTiff ? 8 : 4;
        if (e.count <= room / size) {
            for (uint64_t i = 0; i < n; i++) {
                if (!Value(e, first + i, &out[i])) return false;
            }
            return true;
        }
        const uint64_t offset = h_.bigTiff ? h_.order.U64(e.field) : h_.order.U32(e.field);
        unsigned char raw[8 * kValueBlock];
        if (n > kValueBlock || !bytes_.Read(offset + first * size, raw, size_t(n * size))) {
            return false;
        }
        for (uint64_t i = 0; i < n; i++) {
            const unsigned char *v = raw + i * size;
            switch (e.type) {
            case 1:
                out[i] = v[0];
                break;
            case 3:
                out[i] = h_.order.U16(v);
                break;
            case 4:
            case 13:
                out[i] = h_.order.U32(v);
                break;
            case 16:
            case 18:
                out[i] = h_.order.U64(v);
                break;
            /* Signed types as the library takes them: negative values are
             * out of range. */
            case 6:
                if (int8_t(v[0]) < 0) return false;
                out[i] = v[0];
                break;
            case 8:
                if (int16_t(h_.order.U16(v)) < 0) return false;
                out[i] = h_.order.U16(v);
                break;
            case 9:
                if (int32_t(h_.order.U32(v)) < 0) return false;
                out[i] = h_.order.U32(v);
                break;
            case 17:
                if (int64_t(h_.order.U64(v)) < 0) return false;
                out[i] = h_.order.U64(v);
                break;
            default:
                return false;
            }
        }
        return true;
    }

    /* Copies up to n bytes at offset, as far as the data holds them; the
     * count copied. */
    size_t Head(uint64_t offset, unsigned char *out, size_t n)
    {
        const uint64_t size = bytes_.Size();
        if (offset >= size) return 0;
        if (n > size - offset) n = size_t(size - offset);
        return bytes_.Read(offset, out, n) ? n : 0;
    }

    uint64_t DataSize() { return bytes_.Size(); }
    /* Values read at a time: a few kilobytes of the stack. */
    static constexpr uint64_t kValueBlock = 512;

private:
    /* Keeps the first entry of each tag the probe looks at, and the first
     * usable width and height. */
    void Take(const unsigned char *p, Directory *dir)
    {
        Entry e;
        e.tag = h_.order.U16(p);
        e.type = h_.order.U16(p + 2);
        if (h_.bigTiff) {
            e.count = h_.order.U64(p + 4);
            std::memcpy(e.field, p + 12, 8);
        } else {
            e.count = h_.order.U32(p + 4);
            std::memcpy(e.field, p + 8, 4);
        }
        int slot = Directory::Slot(e.tag);
        if (slot < 0) return;
        if (!dir->have[slot]) {
            dir->have[slot] = true;
            dir->entries[slot] = e;
        }
        /* The library takes the first ImageWidth and ImageLength, and fails
         * the directory when those are unusable; then a later usable one
         * is as good an answer as any, and lets the read say why. */
        if (e.tag == 256 || e.tag == 257) {
            int32_t &target = e.tag == 256 ? dir->width : dir->height;
            uint64_t v;
            if (target <= 0 && e.type != 13 && Value(e, 0, &v) && v > 0 && v <= INT32_MAX) {
                target = int32_t(v);
            }
        }
    }

    ProbeBytes &bytes_;
    TiffHeader h_;
};

/* Reads the header, with the first directory's offset as the library
 * takes it. A BigTIFF header must give the sizes the library takes. */
bool ReadHeader(ProbeBytes &bytes, TiffHeader *header)
{
    unsigned char b[8];
    if (!bytes.ReadHeader(b, 8) || !ReadTiffHeader(b, bytes, header)) return false;
    if (header->bigTiff && !header->bigTiffSizes) return false;
    if (!header->bigTiff) {
        /* Taken as signed: an offset inside the header, zero or negative,
         * is read as a directory right behind it. */
        int32_t offset = static_cast<int32_t>(header->first);
        header->first = offset > 8 ? uint64_t(offset) : 8;
    }
    return true;
}

/*
 * Whether the directory's strips or tiles could hold the image they claim,
 * judged as the read judges it (CheckStoredData): arrays of offsets and
 * counts that lie within the data and have an entry for every piece, whose
 * bytes (each counted once, a missing count taken as reaching the end of
 * the data, as the library estimates it) reach the least the scheme needs,
 * pieces the scheme can code, and a first piece whose own header agrees.
 * A directory without offsets is left to the library, which refuses it
 * with its reason (old-style JPEG may keep its stream elsewhere).
 */
bool CouldHold(Prober &prober, const Directory &dir)
{
    ImageLayout layout;
    layout.width = uint32_t(dir.width);
    layout.height = uint32_t(dir.height);
    layout.compression = uint32_t(prober.Field(dir, 259, 1));
    layout.photometric = uint32_t(prober.Field(dir, 262, UINT32_MAX));
    layout.bitsPerSample = uint32_t(prober.Field(dir, 258, 1));
    layout.samplesPerPixel = uint32_t(prober.Field(dir, 277, 1));
    layout.planar = uint32_t(prober.Field(dir, 284, 1));
    layout.fillOrder = uint32_t(prober.Field(dir, 266, 1));
    layout.tiled = dir.Find(322) != nullptr || dir.Find(323) != nullptr;
    layout.rowsPerStrip =
        uint32_t(std::min<uint64_t>(prober.Field(dir, 278, UINT32_MAX), UINT32_MAX));
    layout.tileWidth = uint32_t(prober.Field(dir, 322, 0));
    layout.tileLength = uint32_t(prober.Field(dir, 323, 0));
    char reason[160];
    if (PieceSizeRefusal(layout, reason, sizeof reason)) return false;
    const uint64_t least = LeastStoredBytes(layout);
    if (least == UINT64_MAX) return false;
    const bool oldJpeg = layout.compression == COMPRESSION_OJPEG;

    const Entry *offsets = dir.Find(layout.tiled ? 324 : 273);
    const Entry *counts = dir.Find(layout.tiled ? 325 : 279);
    if (offsets == nullptr) {
        offsets = dir.Find(layout.tiled ? 273 : 324);
        counts = dir.Find(layout.tiled ? 279 : 325);
    }
    const uint64_t pieces = layout.Pieces();
    StoredBytes stored(prober.DataSize());
    uint64_t firstOffset = UINT64_MAX;
    if (offsets == nullptr && !oldJpeg) return true;
    if (offsets != nullptr) {
        /* The library reads as many values as there are pieces, and pads
         * a short array with pieces of no data; old-style JPEG may do
         * without them. */
        if (!prober.ValuesInside(*offsets, pieces) ||
            (counts != nullptr && !prober.ValuesInside(*counts, pieces))) {
            return false;
        }
        if (!oldJpeg &&
            (offsets->count < pieces || (counts != nullptr && counts->count < pieces))) {
            return false;
        }
        const uint64_t n = std::min(offsets->count, pieces);
        uint64_t at[Prober::kValueBlock];
        uint64_t length[Prober::kValueBlock];
        for (uint64_t first = 0; first < n; first += Prober::kValueBlock) {
            const uint64_t block = std::min(Prober::kValueBlock, n - first);
            if (!prober.Values(*offsets, first, block, at)) return false;
            if (counts != nullptr && !prober.Values(*counts, first, block, length)) return false;
            for (uint64_t i = 0; i < block; i++) {
                if (first + i == 0) firstOffset = at[0];
                stored.Add(at[i], counts != nullptr ? length[i] : UINT64_MAX);
            }
        }
    }
    /* Old-style JPEG's interchange stream, which may hold the tables and
     * the frame header (or all of the data). */
    uint64_t headAt = firstOffset;
    if (oldJpeg && dir.Find(513) != nullptr) {
        const uint64_t stream = prober.Field(dir, 513, 0);
        if (stream != 0) {
            stored.Add(stream, prober.Field(dir, 514, UINT64_MAX));
            headAt = stream;
        }
    }
    if (stored.Total() < least) return false;
    if (headAt != UINT64_MAX && HasPieceHeader(layout.compression)) {
        std::vector<unsigned char> head(kPieceHeaderBytes);
        const size_t got = prober.Head(headAt, head.data(), head.size());
        if (PieceHeaderRefusal(layout, head.data(), got, reason, sizeof reason)) return false;
    }
    return true;
}

} // namespace

/*
 * ProbeDirectory: the size of directory `index` (0 the first). When that
 * directory cannot be reached (a negative or too large index, an offset
 * outside the data, a loop in the chain, too many directories), the size of
 * the first. Returns 0 when the data is not TIFF or the first directory
 * gives no positive size. A directory whose strips or tiles cannot hold the
 * image it claims is answered as 1 x 1: the read then refuses it with the
 * reason, and nobody sizes a photo for pixels that are not there.
 */
int ProbeDirectory(PixlHandle *handle, int index, int *widthPtr, int *heightPtr)
{
    ProbeBytes bytes(handle);
    /* Data that begins as TIFF and ends before its first page can be read
     * is answered 1 x 1 too: the read then says it is truncated, where Tk
     * would say it recognises nothing. */
    auto truncated = [&bytes, widthPtr, heightPtr]() {
        if (FindTruncation(bytes, bytes.Size()) == Truncation::kNone) return 0;
        *widthPtr = 1;
        *heightPtr = 1;
        return 1;
    };
    TiffHeader header;
    if (!ReadHeader(bytes, &header)) return truncated();
    Prober prober(bytes, header);

    /* The library refuses a directory without entries, and more of them
     * than this in a BigTIFF one (a classic count cannot exceed it by
     * much). */
    auto usable = [](const DirectoryWalk &walk) {
        return walk.Entries() > 0 && walk.Entries() <= 65535;
    };
    DirectoryWalk walk(bytes, header, header.first, kMaxPages);
    Directory first;
    if (!walk.Step()) return walk.Stopped() == DirectoryWalk::Stop::kOutside ? truncated() : 0;
    if (!usable(walk)) return 0;
    prober.ReadEntries(walk.Offset(), walk.Entries(), &first);
    if (first.width <= 0 || first.height <= 0) return truncated();

    const Directory *chosen = &first;
    Directory later;
    if (index > 0 && index < kMaxPages) {
        bool reached = true;
        for (int i = 1; i <= index && reached; i++) reached = walk.Step() && usable(walk);
        if (reached) prober.ReadEntries(walk.Offset(), walk.Entries(), &later);
        if (reached && later.width > 0 && later.height > 0) chosen = &later;
    }

    if ((chosen != &first || index == 0) && !CouldHold(prober, *chosen)) {
        *widthPtr = 1;
        *heightPtr = 1;
        return 1;
    }
    *widthPtr = chosen->width;
    *heightPtr = chosen->height;
    return 1;
}

/* ProbeHeader: the first directory's size. */
int ProbeHeader(PixlHandle *handle, int *widthPtr, int *heightPtr)
{
    return ProbeDirectory(handle, 0, widthPtr, heightPtr);
}
