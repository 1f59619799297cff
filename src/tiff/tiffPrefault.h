/*
 * Mapping the pages of a big buffer ahead of the rows written into it.
 *
 * The raster and the strip buffer are big and written through once, right
 * after they are taken. Left to fault in page by page, a 4096 x 4096 strip
 * takes 12288 faults, which on a virtual machine cost more than the copy
 * itself; on Linux a call maps a stretch of pages at once. A megabyte at a
 * time: one call for the whole buffer was as often twice as slow as fast,
 * and pages mapped just before they are written are still in the cache.
 * Huge pages would need fewer faults, but asking for them lets the kernel
 * stop to compact memory. A hint only: a kernel without it refuses the call
 * and the pages fault in as before.
 */
#ifndef TIFFPREFAULT_H
#define TIFFPREFAULT_H

#include <cstdint>
#if defined(__linux__)
#include <sys/mman.h>
#endif

class Prefaulter {
public:
    Prefaulter(void *buffer, uint64_t bytes)
    {
        uintptr_t first = reinterpret_cast<uintptr_t>(buffer);
        next_ = (first + kPage - 1) & ~(kPage - 1);
        end_ = (first + bytes) & ~(kPage - 1);
        if (buffer == nullptr || bytes < 256 * kPage) end_ = next_;
    }
    /* Maps the pages up to upTo that are not mapped yet. */
    void Ahead(const void *upTo)
    {
#if defined(__linux__) && defined(MADV_POPULATE_WRITE)
        uintptr_t target = reinterpret_cast<uintptr_t>(upTo);
        while (next_ < end_ && next_ < target) {
            uintptr_t size = end_ - next_ < kPiece ? end_ - next_ : kPiece;
            madvise(reinterpret_cast<void *>(next_), size, MADV_POPULATE_WRITE);
            next_ += size;
        }
#else
        (void)upTo;
#endif
    }
    void All()
    {
        Ahead(reinterpret_cast<const void *>(end_));
    }

private:
    static constexpr uintptr_t kPage = 4096;
    static constexpr uintptr_t kPiece = uintptr_t(1) << 20;
    uintptr_t next_, end_;
};

#endif /* TIFFPREFAULT_H */
