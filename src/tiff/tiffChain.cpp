/*
 * The directory chain (tiffChain.h).
 */
#include "tiffChain.h"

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
    header->bigTiffSizes = header->order.U16(b + 4) == 8 && header->order.U16(b + 6) == 0;
    header->first = header->order.U64(offset);
    return true;
}

DirectoryWalk::DirectoryWalk(ChainBytes &bytes, const TiffHeader &header, uint64_t first,
                             size_t limit)
    : bytes_(bytes), order_(header.order), bigTiff_(header.bigTiff), next_(first),
      limit_(limit)
{
}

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
        if (head < offset_ || entries_ > (UINT64_MAX - head) / uint64_t(EntryBytes())) {
            return Halt(Stop::kOutside);
        }
        const uint64_t link = head + entries_ * uint64_t(EntryBytes());
        if (!bytes_.Read(link, field, size_t(LinkBytes()))) return Halt(Stop::kOutside);
        next_ = order_.Unsigned(field, LinkBytes());
    }
    started_ = true;
    if (next_ == 0) return Halt(Stop::kEnd);
    if (!seen_.insert(next_).second) return Halt(Stop::kLoop);
    if (seen_.size() > limit_) return Halt(Stop::kTooMany);
    if (!bytes_.Read(next_, field, size_t(CountBytes()))) return Halt(Stop::kOutside);
    offset_ = next_;
    entries_ = order_.Unsigned(field, CountBytes());
    return true;
}
