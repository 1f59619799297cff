/*
 * The directory chain (tiffChain.h).
 */
#include "tiffChain.h"

// Reads the TIFF header and follows the linked directories through ChainBytes, by offsets and
// counts alone, never looking at the entries themselves. ReadTiffHeader settles byte order,
// variant and first offset; a DirectoryWalk copies the first two and decodes every count and link
// with them. FindTruncation joins both in a walk limited to one directory, then compares that
// directory's full extent with the data size. TruncationText words the outcome.
bool ReadTiffHeader(const unsigned char first8[8], ChainBytes &bytes, TiffHeader *header)
{
    const unsigned char *b = first8;
    if (b[0] != b[1] || (b[0] != 'I' && b[0] != 'M')) return false;
    header->order.big = b[0] == 'M';
    const uint32_t version = header->order.U16(b + 2);
    if (version == 42) {
        header->bigTiff = false;
        header->bigTiffSizes = false;
        header->first = header->order.U32(b + 4);
        return true;
    }
    if (version != 43) return false;
    unsigned char offset[8];
    if (!bytes.Read(8, offset, 8)) return false;
    header->bigTiff = true;
    // Wrong sizes do not fail the header: they are only recorded, and the caller decides what to
    // do about them.
    header->bigTiffSizes = header->order.U16(b + 4) == 8 && header->order.U16(b + 6) == 0;
    header->first = header->order.U64(offset);
    return true;
}

DirectoryWalk::DirectoryWalk(ChainBytes &bytes, const TiffHeader &header, uint64_t first,
                             size_t limit)
    : bytes_(bytes), order_(header.order), bigTiff_(header.bigTiff), next_(first), limit_(limit)
{
}

// The reason sticks, so every later Step returns false at once, while Offset and Entries keep the
// last directory reached.
bool DirectoryWalk::Halt(Stop why)
{
    stop_ = why;
    return false;
}

bool DirectoryWalk::Step()
{
    if (stop_ != Stop::kNone) return false;
    unsigned char field[8];
    if (started_) {
        /* Checked before it is computed: a BigTIFF count may be anything. */
        const uint64_t head = offset_ + uint64_t(CountBytes());
        // The first test catches a wrapped sum; dividing the remaining range by the entry size
        // keeps the product below from wrapping.
        if (head < offset_ || entries_ > (UINT64_MAX - head) / uint64_t(EntryBytes())) {
            return Halt(Stop::kOutside);
        }
        const uint64_t link = head + entries_ * uint64_t(EntryBytes());
        if (!bytes_.Read(link, field, size_t(LinkBytes()))) return Halt(Stop::kOutside);
        next_ = order_.Unsigned(field, LinkBytes());
    }
    started_ = true;
    if (next_ == 0) return Halt(Stop::kEnd);
    // Inserting before the limit test means a revisited directory counts as a loop, not as one too
    // many.
    if (!seen_.insert(next_).second) return Halt(Stop::kLoop);
    if (seen_.size() > limit_) return Halt(Stop::kTooMany);
    if (!bytes_.Read(next_, field, size_t(CountBytes()))) return Halt(Stop::kOutside);
    offset_ = next_;
    entries_ = order_.Unsigned(field, CountBytes());
    return true;
}

Truncation FindTruncation(ChainBytes &bytes, uint64_t size)
{
    unsigned char b[8];
    if (size < 4 || !bytes.Read(0, b, 4)) return Truncation::kNone;
    const bool little = b[0] == 'I' && b[1] == 'I' && (b[2] == 42 || b[2] == 43) && b[3] == 0;
    const bool big = b[0] == 'M' && b[1] == 'M' && b[2] == 0 && (b[3] == 42 || b[3] == 43);
    if (!little && !big) return Truncation::kNone;
    const bool bigTiff = (little ? b[2] : b[3]) == 43;
    if (size < (bigTiff ? 16u : 8u) || !bytes.Read(0, b, 8)) return Truncation::kHeader;
    TiffHeader header;
    if (!ReadTiffHeader(b, bytes, &header)) return Truncation::kHeader;
    if (header.bigTiff && !header.bigTiffSizes) return Truncation::kNone;
    /* A header naming no directory is whole; the open says what it lacks. */
    if (header.first == 0) return Truncation::kNone;
    if (header.first >= size) return Truncation::kBeforeDirectory;
    DirectoryWalk walk(bytes, header, header.first, 1);
    // With a nonzero start and a limit of 1, this fails only when the entry count cannot be read.
    if (!walk.Step()) return Truncation::kInsideDirectory;
    const uint64_t need = uint64_t(walk.CountBytes()) + uint64_t(walk.LinkBytes());
    // The subtractions cannot wrap, since first lies below size and need is tested first. Ten
    // classic entries at offset 8 take 2 + 120 + 4 bytes: size 134 passes, while 133 leaves 119 /
    // 12 = 9 and is truncated.
    if (size - header.first < need ||
        walk.Entries() > (size - header.first - need) / uint64_t(walk.EntryBytes())) {
        return Truncation::kInsideDirectory;
    }
    return Truncation::kNone;
}

const char *TruncationText(Truncation truncation)
{
    switch (truncation) {
    case Truncation::kHeader:
        return "the data ends inside the TIFF header";
    case Truncation::kBeforeDirectory:
        return "the data ends before the first directory";
    case Truncation::kInsideDirectory:
        return "the data ends inside the first directory";
    case Truncation::kNone:
        break;
    }
    return nullptr;
}
