/*
 * Lets libtiff work on a byte vector: Open passes the MemoryFile itself as the client handle, and
 * the callbacks cast it back to reach its bytes. Reads, writes and seeks share one position kept
 * in the object, so two handles open at once would disturb each other. The object must outlive the
 * handle and not move meanwhile.
 */
#include "memoryFile.h"

#include <cstdio>
#include <cstring>

namespace pixltest {

namespace {

MemoryFile *Self(thandle_t h)
{
    return static_cast<MemoryFile *>(h);
}

extern "C" tmsize_t MemoryRead(thandle_t h, void *buffer, tmsize_t size)
{
    MemoryFile *f = Self(h);
    if (size <= 0 || f->position >= f->bytes.size()) return 0;
    uint64_t count = f->bytes.size() - f->position;
    // Near the end the read is short: 10 bytes, position 8, size 4 gives 2.
    if (count > static_cast<uint64_t>(size)) count = static_cast<uint64_t>(size);
    std::memcpy(buffer, f->bytes.data() + f->position, count);
    f->position += count;
    return static_cast<tmsize_t>(count);
}

extern "C" tmsize_t MemoryWrite(thandle_t h, void *buffer, tmsize_t size)
{
    MemoryFile *f = Self(h);
    if (size < 0) return -1;
    uint64_t end = f->position + static_cast<uint64_t>(size);
    // Checked before anything changes, so a refused write leaves bytes and position as they were.
    if (end > f->writeLimit) return -1;
    // After a seek past the end the gap is filled with zeros: 4 bytes at position 12 of 10 make
    // 16.
    if (end > f->bytes.size()) f->bytes.resize(end);
    std::memcpy(f->bytes.data() + f->position, buffer, static_cast<size_t>(size));
    f->position = end;
    return size;
}

extern "C" toff_t MemorySeek(thandle_t h, toff_t offset, int whence)
{
    MemoryFile *f = Self(h);
    int64_t base = whence == SEEK_CUR   ? static_cast<int64_t>(f->position)
                   : whence == SEEK_END ? static_cast<int64_t>(f->bytes.size())
                                        : 0;
    // toff_t is unsigned, so a backward offset arrives wrapped; the cast makes it negative again.
    int64_t target = base + static_cast<int64_t>(offset);
    if (target < 0) return static_cast<toff_t>(-1);
    f->position = static_cast<uint64_t>(target);
    return f->position;
}

extern "C" int MemoryClose(thandle_t)
{
    // The bytes belong to the MemoryFile and stay for the next Open.
    return 0;
}

extern "C" toff_t MemorySize(thandle_t h)
{
    return Self(h)->bytes.size();
}

extern "C" int MemoryMap(thandle_t h, void **base, toff_t *size)
{
    MemoryFile *f = Self(h);
    // Zero makes the library fall back on the read and seek callbacks.
    if (!f->mappable) return 0;
    *base = f->bytes.data();
    *size = f->bytes.size();
    return 1;
}

extern "C" void MemoryUnmap(thandle_t, void *, toff_t) {}

} // namespace

TIFF *MemoryFile::Open(const char *mode, const char *name)
{
    if (mode[0] == 'w') bytes.clear();
    // An earlier handle may have left the position anywhere.
    position = 0;
    return TIFFClientOpen(name, mode, this, MemoryRead, MemoryWrite, MemorySeek, MemoryClose,
                          MemorySize, MemoryMap, MemoryUnmap);
}

} // namespace pixltest
