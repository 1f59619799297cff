/*
 * Writing TIFF data to a named file (tiffFile.h): the accesses to a native
 * file and to a Tcl channel, the client procedures over them, and the
 * target that chooses where the bytes go and makes them the file.
 */
#include "tiffFile.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "tiffChain.h"
#include "tiffLibraries.h"
#include "tiffMessage.h"

/* Symbolic links followed from the name to the file replaced, at most: the
 * system's own limit. */
constexpr int kMaxLinks = 40;
/* Directories an appended file may have: the TIFF library numbers no more. */
constexpr size_t kMaxAppendDirectories = 65535;
/* Tries for a temporary name nobody else has. */
constexpr int kTemporaryTries = 100;
/* Bytes of the final name kept in the temporary's, so that it stays within
 * the system's limit for one name. */
constexpr size_t kTemporaryBaseBytes = 100;
/* Files smaller than this keep their cached pages when replaced: too few
 * to matter. */
constexpr off_t kReleaseCacheFrom = 1 << 20;

/* ------------------------------------------------------------------------
 * Accesses
 * ------------------------------------------------------------------------ */

/* One way to reach an open file. Results: byte counts and positions, or -1
 * with the reason in errno; the others 0 or the errno value. */
struct FileAccess {
    virtual ~FileAccess() = default;
    virtual int64_t Read(void *buffer, size_t size) = 0;
    virtual int64_t Write(const void *buffer, size_t size) = 0;
    virtual int64_t Seek(int64_t offset, int whence) = 0;
    virtual int64_t Size() = 0;
    /* Makes what was written durable; a no-op where there is nothing to
     * sync. */
    virtual int Sync() = 0;
    virtual int Truncate(uint64_t size) = 0;
    virtual int Close() = 0;
};

/* A native file through its descriptor. */
struct DescriptorAccess : FileAccess {
    explicit DescriptorAccess(int fd) : fd_(fd) {}
    ~DescriptorAccess() override { Close(); }

    int64_t Read(void *buffer, size_t size) override
    {
        ssize_t got;
        do {
            got = read(fd_, buffer, size);
        } while (got < 0 && errno == EINTR);
        return got;
    }

    /* Short writes go on until all is written or a call fails. */
    int64_t Write(const void *buffer, size_t size) override
    {
        const char *bytes = static_cast<const char *>(buffer);
        size_t done = 0;
        while (done < size) {
            ssize_t put = write(fd_, bytes + done, size - done);
            if (put < 0 && errno == EINTR) continue;
            if (put <= 0) {
                if (put == 0) errno = EIO;
                return -1;
            }
            done += static_cast<size_t>(put);
        }
        StartWriteBack(done);
        return static_cast<int64_t>(done);
    }

    /* A file that is synced at the end has its pages sent to the disk as
     * they are written, a few megabytes at a time, in the background: the
     * sync then waits for the last few only, instead of for all of them
     * after the work is done. A hint; a kernel without it loses nothing. */
    void StartWriteBack(size_t written)
    {
#if defined(__linux__) && defined(SYNC_FILE_RANGE_WRITE)
        if (!syncAtEnd_) return;
        sinceWriteBack_ += written;
        if (sinceWriteBack_ < kWriteBackBytes) return;
        sinceWriteBack_ = 0;
        (void)sync_file_range(fd_, 0, 0, SYNC_FILE_RANGE_WRITE);
#else
        (void)written;
#endif
    }

    int64_t Seek(int64_t offset, int whence) override
    {
        return lseek(fd_, static_cast<off_t>(offset), whence);
    }

    int64_t Size() override
    {
        struct stat st;
        return fstat(fd_, &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
    }

    /* Devices and FIFOs have nothing to sync and say so; that is no
     * failure. */
    int Sync() override
    {
        if (fsync(fd_) == 0 || errno == EINVAL || errno == EROFS || errno == ENOTSUP) return 0;
        return errno;
    }

    int Truncate(uint64_t size) override
    {
        return ftruncate(fd_, static_cast<off_t>(size)) == 0 ? 0 : errno;
    }

    int Close() override
    {
        if (fd_ < 0) return 0;
        int result = close(fd_) == 0 ? 0 : errno;
        fd_ = -1;
        return result;
    }

    static constexpr size_t kWriteBackBytes = 4 << 20;
    int fd_;
    bool syncAtEnd_ = false;
    size_t sinceWriteBack_ = 0;
};

/* A file of a virtual file system through a Tcl channel. */
struct ChannelAccess : FileAccess {
    explicit ChannelAccess(Tcl_Channel chan) : chan_(chan) {}
    ~ChannelAccess() override { Close(); }

    int64_t Read(void *buffer, size_t size) override
    {
        int count = size > INT_MAX ? INT_MAX : static_cast<int>(size);
        int got = Tcl_Read(chan_, static_cast<char *>(buffer), count);
        if (got < 0) errno = Tcl_GetErrno();
        return got;
    }

    int64_t Write(const void *buffer, size_t size) override
    {
        const char *bytes = static_cast<const char *>(buffer);
        size_t done = 0;
        while (done < size) {
            int count = size - done > INT_MAX ? INT_MAX : static_cast<int>(size - done);
            if (Tcl_Write(chan_, bytes + done, count) != count) {
                errno = Tcl_GetErrno();
                if (errno == 0) errno = EIO;
                return -1;
            }
            done += static_cast<size_t>(count);
        }
        return static_cast<int64_t>(done);
    }

    int64_t Seek(int64_t offset, int whence) override
    {
        Tcl_WideInt at = Tcl_Seek(chan_, static_cast<Tcl_WideInt>(offset), whence);
        if (at < 0) errno = Tcl_GetErrno();
        return at;
    }

    /* The channel stays where it was. */
    int64_t Size() override
    {
        Tcl_WideInt here = Tcl_Tell(chan_);
        Tcl_WideInt end = Tcl_Seek(chan_, 0, SEEK_END);
        if (here < 0 || end < 0 || Tcl_Seek(chan_, here, SEEK_SET) < 0) {
            errno = Tcl_GetErrno();
            return -1;
        }
        return end;
    }

    /* A channel cannot sync, but its buffered bytes must reach the file
     * system while a failure can still be reported. */
    int Sync() override
    {
        if (Tcl_Flush(chan_) == TCL_OK) return 0;
        return Tcl_GetErrno() != 0 ? Tcl_GetErrno() : EIO;
    }

    int Truncate(uint64_t size) override
    {
        if (Tcl_Flush(chan_) != TCL_OK ||
            Tcl_TruncateChannel(chan_, static_cast<Tcl_WideInt>(size)) != TCL_OK) {
            return Tcl_GetErrno() != 0 ? Tcl_GetErrno() : EIO;
        }
        return 0;
    }

    int Close() override
    {
        if (chan_ == nullptr) return 0;
        Tcl_SetErrno(0);
        int result = Tcl_Close(nullptr, chan_) == TCL_OK ? 0 : Tcl_GetErrno();
        chan_ = nullptr;
        return result;
    }

    Tcl_Channel chan_;
};

/* ------------------------------------------------------------------------
 * Client procedures over a FileSink
 * ------------------------------------------------------------------------ */

/* Keeps the reason of the first failure: later ones are its consequences. */
static void Remember(FileSink *sink, int error)
{
    if (sink->error == 0) sink->error = error != 0 ? error : EIO;
}

/*
 * The held writes show in what is read back: the library, closing a handle
 * whose directory it could not write, rewrites that directory by walking
 * the chain to the link it wrote, and a chain read without that link never
 * reaches it.
 */
extern "C" tmsize_t FileReadProc(thandle_t clientData, void *buffer, tmsize_t size)
{
    FileSink *sink = static_cast<FileSink *>(clientData);
    if (size <= 0) return 0;
    int64_t at = 0;
    if (sink->heldCount > 0 && (at = sink->access->Seek(0, SEEK_CUR)) < 0) {
        Remember(sink, errno);
        return -1;
    }
    int64_t got = sink->access->Read(buffer, static_cast<size_t>(size));
    if (got < 0) {
        Remember(sink, errno);
        return static_cast<tmsize_t>(got);
    }
    const uint64_t from = static_cast<uint64_t>(at), to = from + static_cast<uint64_t>(got);
    for (int i = 0; i < sink->heldCount; i++) {
        const FileSink::Held &held = sink->held[i];
        uint64_t start = held.offset > from ? held.offset : from;
        uint64_t end = held.offset + held.count < to ? held.offset + held.count : to;
        if (start >= end) continue;
        std::memcpy(static_cast<unsigned char *>(buffer) + (start - from),
                    held.bytes + (start - held.offset), static_cast<size_t>(end - start));
    }
    return static_cast<tmsize_t>(got);
}

/*
 * Writes that start inside the pages already there (appending: the link of
 * the last directory to the new one) are kept until the new page is
 * complete, and the position moves on as if they were written. A write
 * over a held one replaces it.
 */
extern "C" tmsize_t FileWriteProc(thandle_t clientData, void *buffer, tmsize_t size)
{
    FileSink *sink = static_cast<FileSink *>(clientData);
    if (size < 0) return -1;
    if (sink->holdBelow > 0) {
        int64_t at = sink->access->Seek(0, SEEK_CUR);
        if (at < 0) {
            Remember(sink, errno);
            return -1;
        }
        if (static_cast<uint64_t>(at) < sink->holdBelow) {
            const int slots = static_cast<int>(sizeof sink->held / sizeof sink->held[0]);
            int slot = 0;
            while (slot < sink->heldCount &&
                   !(sink->held[slot].offset == static_cast<uint64_t>(at) &&
                     sink->held[slot].count == static_cast<size_t>(size))) {
                slot++;
            }
            FileSink::Held *held = &sink->held[slot];
            if (slot == slots || static_cast<size_t>(size) > sizeof held->bytes) {
                /* More than a link: nothing this library's writer does. */
                Remember(sink, ENOTSUP);
                return -1;
            }
            held->offset = static_cast<uint64_t>(at);
            held->count = static_cast<size_t>(size);
            std::memcpy(held->bytes, buffer, held->count);
            if (slot == sink->heldCount) sink->heldCount++;
            if (sink->access->Seek(size, SEEK_CUR) < 0) {
                Remember(sink, errno);
                return -1;
            }
            return size;
        }
    }
    int64_t put = sink->access->Write(buffer, static_cast<size_t>(size));
    if (put < 0) {
        Remember(sink, errno);
        return -1;
    }
    return static_cast<tmsize_t>(put);
}

extern "C" toff_t FileSeekProc(thandle_t clientData, toff_t offset, int whence)
{
    FileSink *sink = static_cast<FileSink *>(clientData);
    /* libtiff passes relative offsets as unsigned 64-bit values. */
    int64_t at = sink->access->Seek(static_cast<int64_t>(offset), whence);
    if (at < 0) {
        Remember(sink, errno);
        return static_cast<toff_t>(-1);
    }
    return static_cast<toff_t>(at);
}

extern "C" toff_t FileSizeProc(thandle_t clientData)
{
    FileSink *sink = static_cast<FileSink *>(clientData);
    int64_t size = sink->access->Size();
    if (size < 0) {
        Remember(sink, errno);
        return 0;
    }
    return static_cast<toff_t>(size);
}

/* ------------------------------------------------------------------------
 * Names
 * ------------------------------------------------------------------------ */

static char *CopyString(const char *text, size_t length)
{
    char *copy = static_cast<char *>(std::malloc(length + 1));
    if (copy == nullptr) return nullptr;
    std::memcpy(copy, text, length);
    copy[length] = '\0';
    return copy;
}

/* The folder part of a native path, "." when it has none. */
static char *FolderOf(const char *path)
{
    const char *slash = std::strrchr(path, '/');
    if (slash == nullptr) return CopyString(".", 1);
    if (slash == path) return CopyString("/", 1);
    return CopyString(path, static_cast<size_t>(slash - path));
}

/*
 * The file a native name stands for once symbolic links are followed (a
 * link whose target does not exist yet stands for that target). NULL with
 * errno set when the links go on for too long or memory runs out; any other
 * trouble shows up when the file is opened.
 */
static char *FollowLinks(const char *path)
{
    char *current = CopyString(path, std::strlen(path));
    if (current == nullptr) errno = ENOMEM;
    for (int hops = 0; current != nullptr; hops++) {
        struct stat st;
        if (lstat(current, &st) != 0 || !S_ISLNK(st.st_mode)) return current;
        char link[PATH_MAX];
        ssize_t n = readlink(current, link, sizeof link - 1);
        if (n < 0) return current;
        link[n] = '\0';
        char *next = nullptr;
        if (hops == kMaxLinks) {
            errno = ELOOP;
        } else if (link[0] == '/') {
            next = CopyString(link, static_cast<size_t>(n));
        } else if (char *folder = FolderOf(current)) {
            /* Relative to the folder that holds the link. */
            size_t length = std::strlen(folder) + 1 + static_cast<size_t>(n);
            next = static_cast<char *>(std::malloc(length + 1));
            if (next != nullptr) std::snprintf(next, length + 1, "%s/%s", folder, link);
            std::free(folder);
        }
        if (next == nullptr && hops != kMaxLinks) errno = ENOMEM;
        std::free(current);
        current = next;
    }
    return nullptr;
}

/*
 * The file about to be replaced gives its pages in the cache back before
 * the new one is written: written in place, as the library writes, it
 * would hand them straight to the new data, while beside it the new file
 * takes memory that has lain unused, whose first touch on a virtual
 * machine costs more than the write (a 30 MB write took ten times as
 * long). Its bytes on disk stay as they are until the rename; a hint only,
 * which drops no page that is not yet on disk.
 */
static void ReleaseCachedPages(const char *target, const struct stat &st)
{
#if defined(POSIX_FADV_DONTNEED)
    if (st.st_size < kReleaseCacheFrom) return;
    int fd = open(target, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return;
    (void)posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    close(fd);
#else
    (void)target;
    (void)st;
#endif
}

/* The random part of the next temporary name: a 64-bit mix of a seed and
 * a counter, distinct for every try, thread and process. */
static unsigned long long NextTemporaryNumber()
{
    static thread_local unsigned long long counter = 0;
    unsigned long long seed = (static_cast<unsigned long long>(getpid()) << 32) ^
                              static_cast<unsigned long long>(std::time(nullptr)) ^
                              reinterpret_cast<uintptr_t>(&counter);
    unsigned long long x = seed + 0x9e3779b97f4a7c15ULL * ++counter;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
}

/*
 * Gives something a name beside target that nobody else has,
 * ".<name>.pixltiff-<random>": make(name) returns 0 once the name is had,
 * EEXIST when it is taken, any other errno when no name will do. The name
 * (malloc), or NULL with errno set: EEXIST when every name tried was taken.
 */
template <typename Make>
static char *NameBeside(const char *target, Make make)
{
    const char *base = std::strrchr(target, '/');
    base = base != nullptr ? base + 1 : target;
    size_t folderLength = static_cast<size_t>(base - target);
    size_t baseLength = std::strlen(base);
    if (baseLength > kTemporaryBaseBytes) baseLength = kTemporaryBaseBytes;
    size_t length = folderLength + 1 + baseLength + sizeof ".pixltiff-" + 16;
    char *name = static_cast<char *>(std::malloc(length + 1));
    if (name == nullptr) {
        errno = ENOMEM;
        return nullptr;
    }
    int error = EEXIST;
    for (int i = 0; i < kTemporaryTries && error == EEXIST; i++) {
        std::snprintf(name, length + 1, "%.*s.%.*s.pixltiff-%016llx",
                      static_cast<int>(folderLength), target, static_cast<int>(baseLength), base,
                      NextTemporaryNumber());
        error = make(name);
        if (error == 0) return name;
    }
    std::free(name);
    errno = error;
    return nullptr;
}

/*
 * A new file beside target, created with the permissions a new file gets
 * (the umask applies): without a name where the system makes such files,
 * so that nothing is left behind if the process dies before the file is
 * complete; else under a temporary name, then in *namePtr. The descriptor,
 * or -1 with errno set.
 */
static int CreateBeside(const char *target, bool unnamed, char **namePtr)
{
#if defined(O_TMPFILE)
    if (unnamed) {
        char *folder = FolderOf(target);
        if (folder == nullptr) {
            errno = ENOMEM;
            return -1;
        }
        int fd = open(folder, O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
        int error = errno;
        std::free(folder);
        /* A file system, or a kernel, without unnamed files says so in one
         * of these ways; any other failure a named file would meet too. */
        if (fd >= 0 || (error != EOPNOTSUPP && error != EISDIR && error != EINVAL)) {
            errno = error;
            return fd;
        }
    }
#else
    (void)unnamed;
#endif
    int fd = -1;
    *namePtr = NameBeside(target, [&fd](const char *name) {
        fd = open(name, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        return fd >= 0 ? 0 : errno;
    });
    return *namePtr != nullptr ? fd : -1;
}

/* Gives the unnamed file open as fd the name path: through its entry in
 * /proc, which any process may do, else by its descriptor, which needs a
 * privilege. 0, or the errno value (EEXIST when the name is taken). */
static int LinkUnnamed(int fd, const char *path)
{
    char proc[64];
    std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
    if (linkat(AT_FDCWD, proc, AT_FDCWD, path, AT_SYMLINK_FOLLOW) == 0) return 0;
    int error = errno;
#if defined(AT_EMPTY_PATH)
    if (error == ENOENT && linkat(fd, "", AT_FDCWD, path, AT_EMPTY_PATH) == 0) return 0;
    if (error == ENOENT) error = errno;
#endif
    return error;
}

/* Makes a folder's entries durable: the new name of a file, or its
 * removal. */
static void SyncFolderOf(const char *path)
{
    char *folder = FolderOf(path);
    int fd = folder != nullptr ? open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
    if (fd >= 0) {
        fsync(fd);
        close(fd);
    }
    std::free(folder);
}

/* ------------------------------------------------------------------------
 * What a replacement keeps of the file it replaces
 * ------------------------------------------------------------------------ */

/* The names of the extended attributes of a file, each ending in a null
 * byte (malloc; NULL with the count 0 for none); -1 with errno set. */
static ssize_t AttributeNames(int fd, char **namesPtr)
{
    *namesPtr = nullptr;
    for (;;) {
        ssize_t size = flistxattr(fd, nullptr, 0);
        if (size <= 0) return size;
        char *names = static_cast<char *>(std::malloc(static_cast<size_t>(size)));
        if (names == nullptr) {
            errno = ENOMEM;
            return -1;
        }
        ssize_t got = flistxattr(fd, names, static_cast<size_t>(size));
        if (got >= 0) {
            *namesPtr = names;
            return got;
        }
        int error = errno;
        std::free(names);
        /* ERANGE: an attribute came meanwhile. */
        if (error != ERANGE) {
            errno = error;
            return -1;
        }
    }
}

static bool HasName(const char *names, ssize_t size, const char *name)
{
    for (const char *p = names; p < names + size; p += std::strlen(p) + 1) {
        if (std::strcmp(p, name) == 0) return true;
    }
    return false;
}

/* An attribute the process may not read or give (another's namespace, a
 * file system without it) is no failure, as with the owner. */
static bool NotOurs(int error)
{
    return error == EPERM || error == EACCES || error == ENOTSUP || error == ENODATA;
}

/*
 * The extended attributes of from, the file replaced, on to, the file
 * replacing it; the access control list is one of them. Those the folder
 * gave the new file by inheritance and the old one lacks are taken off. 0,
 * or the errno value.
 */
static int CopyAttributes(int from, int to)
{
    char *names;
    ssize_t size = AttributeNames(from, &names);
    if (size < 0) return NotOurs(errno) ? 0 : errno;
    int error = 0;
    char *value = nullptr;
    for (const char *name = names; error == 0 && name < names + size;
         name += std::strlen(name) + 1) {
        ssize_t length = fgetxattr(from, name, nullptr, 0);
        if (length >= 0) {
            std::free(value);
            value = static_cast<char *>(std::malloc(length > 0 ? static_cast<size_t>(length) : 1));
            if (value == nullptr) {
                error = ENOMEM;
                break;
            }
            length = fgetxattr(from, name, value, static_cast<size_t>(length));
        }
        if (length < 0 || fsetxattr(to, name, value, static_cast<size_t>(length), 0) != 0) {
            if (!NotOurs(errno)) error = errno;
        }
    }
    std::free(value);
    char *inherited = nullptr;
    ssize_t newSize = error == 0 ? AttributeNames(to, &inherited) : -1;
    for (const char *name = inherited; newSize > 0 && name < inherited + newSize;
         name += std::strlen(name) + 1) {
        if (!HasName(names, size, name)) (void)fremovexattr(to, name);
    }
    std::free(inherited);
    std::free(names);
    return error;
}

/* What the file replaced keeps in the file replacing it: its owner, where
 * the process may give it, its permissions (after the owner: a change of
 * owner clears some) and its extended attributes. 0, or the errno value. */
static int CopyMetadata(int from, int to)
{
    struct stat st;
    if (fstat(from, &st) != 0) return errno;
    if (fchown(to, st.st_uid, st.st_gid) != 0) {
        /* Not the process's to give: the file is the writer's. */
    }
    if (fchmod(to, st.st_mode & 07777) != 0) return errno;
    return CopyAttributes(from, to);
}

/* All of from into to from its start, to cut to from's size, then synced.
 * 0, or the errno value. */
static int CopyAll(int from, int to)
{
    struct stat st;
    if (fstat(from, &st) != 0) return errno;
    const off_t size = st.st_size;
    off_t in = 0, out = 0;
    while (in < size) {
        ssize_t n = copy_file_range(from, &in, to, &out, static_cast<size_t>(size - in), 0);
        if (n > 0) continue;
        if (n == 0) return EIO;
        if (errno == EINTR) continue;
        if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) {
            return errno;
        }
        /* The system copies none of these itself: through a buffer. */
        constexpr size_t kCopyBytes = 1 << 20;
        char *buffer = static_cast<char *>(std::malloc(kCopyBytes));
        if (buffer == nullptr) return ENOMEM;
        int error = 0;
        while (error == 0 && in < size) {
            ssize_t got = pread(from, buffer, kCopyBytes, in);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) {
                error = got < 0 ? errno : EIO;
                break;
            }
            for (ssize_t done = 0; error == 0 && done < got;) {
                ssize_t put = pwrite(to, buffer + done, static_cast<size_t>(got - done), out);
                if (put < 0 && errno == EINTR) continue;
                if (put <= 0) {
                    error = put < 0 ? errno : EIO;
                } else {
                    done += put;
                    out += put;
                }
            }
            in += got;
        }
        std::free(buffer);
        if (error != 0) return error;
    }
    if (ftruncate(to, size) != 0) return errno;
    return fsync(to) == 0 ? 0 : errno;
}

/* ------------------------------------------------------------------------
 * The target
 * ------------------------------------------------------------------------ */

FileTarget::FileTarget(const char *fileName) : fileName_(fileName) {}

FileTarget::~FileTarget()
{
    Abandon();
    std::free(target_);
    if (path_ != nullptr) Tcl_DecrRefCount(path_);
}

/* Undoes what a write that did not finish left: the file written beside
 * the target, the bytes an append added, the file an append made; then
 * lets the next writer have the file. */
void FileTarget::Abandon()
{
    if (access_ != nullptr) {
        if (appending_) {
            access_->Truncate(originalSize_);
            access_->Sync();
        }
        delete access_;
        access_ = nullptr;
        newFd_ = -1;
    }
    if (temporary_ != nullptr) {
        unlink(temporary_);
        std::free(temporary_);
        temporary_ = nullptr;
    }
    if (lock_ >= 0) {
        /* Still the file's name and still empty: no one else has written it,
         * since it was made. */
        struct stat mine, now;
        if (made_ && fstat(lock_, &mine) == 0 && mine.st_size == 0 && stat(target_, &now) == 0 &&
            now.st_dev == mine.st_dev && now.st_ino == mine.st_ino) {
            unlink(target_);
        }
        close(lock_);
        lock_ = -1;
    }
}

/* Reports "name: reason", and sets the error code as Tcl does. */
int FileTarget::Fail(Tcl_Interp *interp, int error)
{
    Tcl_SetErrno(error);
    Tcl_AppendResult(interp, fileName_, ": ", Tcl_PosixError(interp), (char *)nullptr);
    return TCL_ERROR;
}

/* The same for a temporary name beside the file that could not be had:
 * the name tried is not the file's, so "file already exists" would
 * mislead; the code is still the system's. */
int FileTarget::FailNaming(Tcl_Interp *interp, int error)
{
    if (error != EEXIST) return Fail(interp, error);
    Tcl_SetErrno(error);
    (void)Tcl_PosixError(interp);
    char tries[TCL_INTEGER_SPACE];
    std::snprintf(tries, sizeof tries, "%d", kTemporaryTries);
    Tcl_AppendResult(interp, fileName_, ": no temporary name beside it is free (all ", tries,
                     " tried are taken)", (char *)nullptr);
    return TCL_ERROR;
}

/* Tcl's file system turns the name into a path: "~" and relative names as
 * everywhere in Tcl, and a native form in the system's encoding when the
 * path lies in the native file system. */
int FileTarget::Prepare(Tcl_Interp *)
{
    path_ = Tcl_NewStringObj(fileName_, -1);
    Tcl_IncrRefCount(path_);
    native_ = static_cast<const char *>(Tcl_FSGetNativePath(path_));
    return TCL_OK;
}

/*
 * Opens the file the name refers to now and waits for the lock on it.
 * Once the lock is had, the name must still refer to the file locked: a
 * replacement may have put another in its place meanwhile, or a failed
 * append taken away the file it made, and the lock is then taken again on
 * what the name refers to now. With create, a missing file is made (empty,
 * and made_ says so). 0 with lock_ set, or the errno value: ENOENT when
 * there is no file and none was to be made.
 */
int FileTarget::Lock(bool create)
{
    for (;;) {
        bool made = false;
        int fd = -1;
        if (create) {
            fd = open(target_, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
            if (fd < 0 && errno != EEXIST) return errno;
            made = fd >= 0;
        }
        /* Not O_CREAT: a folder that protects others' files refuses it for
         * a file that is there. */
        if (fd < 0) fd = open(target_, O_RDWR | O_CLOEXEC);
        if (fd < 0) {
            if (create && errno == ENOENT) continue; /* taken away between the two */
            return errno;
        }
#if defined(F_OFD_SETLKW)
        struct flock lock = {};
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET;
        int locked;
        do {
            locked = fcntl(fd, F_OFD_SETLKW, &lock);
        } while (locked != 0 && errno == EINTR);
        /* A system or file system without such locks: the file is written
         * as it was before there were any. */
        if (locked != 0 && errno != EINVAL && errno != ENOLCK && errno != EOPNOTSUPP) {
            int error = errno;
            close(fd);
            return error;
        }
#endif
        struct stat mine, now;
        if (fstat(fd, &mine) != 0) {
            int error = errno;
            close(fd);
            return error;
        }
        if (stat(target_, &now) == 0 && now.st_dev == mine.st_dev && now.st_ino == mine.st_ino) {
            lock_ = fd;
            made_ = made;
            return 0;
        }
        close(fd);
    }
}

/*
 * Opens a new file beside the target for the bytes to go to first: the
 * descriptor in *fdPtr, or -1 when the folder lets no file be made (the
 * file is then written in place). The library opens a file only by its
 * name when it has no client open, so it then gets a named one.
 */
int FileTarget::OpenBeside(Tcl_Interp *interp, int *fdPtr)
{
    bool unnamed = tiffTable->TIFFClientOpen != nullptr;
    int fd = CreateBeside(target_, unnamed, &temporary_);
    if (fd < 0 && errno != EACCES && errno != EPERM) return FailNaming(interp, errno);
    unnamed_ = fd >= 0 && temporary_ == nullptr;
    newFd_ = fd;
    *fdPtr = fd;
    return TCL_OK;
}

/*
 * Opens the native file the bytes go to first: a new one beside the file
 * replaced when it is a regular file or does not exist, the file itself
 * otherwise. An append locks the file first, and the file as it is once
 * locked decides: with pages it is written in place, empty or missing it
 * is replaced as by any write.
 */
int FileTarget::OpenNative(Tcl_Interp *interp, bool append)
{
    target_ = FollowLinks(native_);
    if (target_ == nullptr) return Fail(interp, errno);
    struct stat st;
    bool exists = stat(target_, &st) == 0;
    bool regular = !exists || S_ISREG(st.st_mode);
    /* A file the writer may not write stays as it is, though its folder
     * would let a new one take its name. */
    if (exists && access(target_, W_OK) != 0) return Fail(interp, errno);
    if (append && regular) {
        int error = Lock(true);
        if (error != 0) return Fail(interp, error);
        if (fstat(lock_, &st) != 0) return Fail(interp, errno);
        exists = !made_;
    }
    int fd = -1;
    if (regular && !(append && st.st_size > 0)) {
        if (OpenBeside(interp, &fd) != TCL_OK) return TCL_ERROR;
        if (fd >= 0) {
            fresh_ = !exists;
            if (exists) ReleaseCachedPages(target_, st);
        }
    }
    if (fd < 0 && regular && exists) {
        /* In place, under the lock. */
        if (lock_ < 0) {
            int error = Lock(false);
            if (error != 0) return Fail(interp, error);
        }
        fd = fcntl(lock_, F_DUPFD_CLOEXEC, 0);
        if (fd < 0) return Fail(interp, errno);
        if (!append && ftruncate(fd, 0) != 0) {
            int error = errno;
            close(fd);
            return Fail(interp, error);
        }
    } else if (fd < 0) {
        /* In place, as the TIFF library itself opens a file. */
        int flags = O_RDWR | O_CREAT | O_CLOEXEC | (append ? 0 : O_TRUNC);
        fd = open(target_, flags, 0666);
        if (fd < 0) return Fail(interp, errno);
    }
    DescriptorAccess *descriptor = new (std::nothrow) DescriptorAccess(fd);
    if (descriptor == nullptr) {
        close(fd);
        if (newFd_ == fd) newFd_ = -1;
        return Fail(interp, ENOMEM);
    }
    /* Finish syncs what replaces or extends a file. */
    descriptor->syncAtEnd_ = !fresh_;
    access_ = descriptor;
    return TCL_OK;
}

/* A path of a virtual file system: its file, in place, through a channel;
 * Tcl's message when it cannot be opened. */
int FileTarget::OpenChannel(Tcl_Interp *interp, bool append)
{
    Tcl_Channel chan = Tcl_FSOpenFileChannel(interp, path_, append ? "RDWR CREAT" : "w", 0666);
    if (chan == nullptr) return TCL_ERROR;
    if (Tcl_SetChannelOption(interp, chan, "-translation", "binary") != TCL_OK) {
        Tcl_Close(nullptr, chan);
        return TCL_ERROR;
    }
    access_ = new (std::nothrow) ChannelAccess(chan);
    if (access_ == nullptr) {
        Tcl_Close(nullptr, chan);
        return Fail(interp, ENOMEM);
    }
    return TCL_OK;
}

/* The file as it was before the append, read through its access. */
class AppendBytes final : public ChainBytes {
public:
    AppendBytes(FileAccess *access, uint64_t size) : access_(access), size_(size) {}
    bool Read(uint64_t offset, unsigned char *out, size_t n) override
    {
        if (offset > size_ || n > size_ - offset) return false;
        if (access_->Seek(static_cast<int64_t>(offset), SEEK_SET) < 0) return false;
        return access_->Read(out, n) == static_cast<int64_t>(n);
    }

private:
    FileAccess *access_;
    uint64_t size_;
};

/*
 * Before pages are added to a file that has some: it must be TIFF, in the
 * byte order asked for (when one is), and its directories must lead to a
 * last one within the file, each once. The library's own walk to the last
 * directory follows the chain without such checks. An empty file takes the
 * page as a new file would.
 */
int FileTarget::CheckAppend(Tcl_Interp *interp, const WriteOptions &options)
{
    int64_t size = access_->Size();
    if (size < 0) return Fail(interp, errno);
    if (size == 0) return TCL_OK;
    appending_ = true;
    originalSize_ = static_cast<uint64_t>(size);

    /* The code's detail says why in a word: FORMAT, BYTEORDER, DATA, LIMIT. */
    auto refuse = [interp, this](const char *detail, const char *why) {
        Tcl_AppendResult(interp, "cannot append to \"", fileName_, "\": ", why, (char *)nullptr);
        SetErrorKind(interp, ErrorKind::kAppend, detail);
        return TCL_ERROR;
    };
    AppendBytes bytes(access_, originalSize_);
    unsigned char first8[8];
    TiffHeader header;
    if (!bytes.Read(0, first8, 8) || !ReadTiffHeader(first8, bytes, &header)) {
        return refuse("FORMAT", "it is not a TIFF file");
    }
    const bool big = header.order.big;
    const char *mode = options.mode;
    if ((mode[1] == 'b' && !big) || (mode[1] == 'l' && big)) {
        return refuse("BYTEORDER",
                      big ? "its byte order is big-endian, and -byteorder asks for little-endian"
                          : "its byte order is little-endian, and -byteorder asks for big-endian");
    }
    DirectoryWalk walk(bytes, header, header.first, kMaxAppendDirectories);
    /* Nothing is read from the directories but their links: the walk
     * stops at the last one, or at what is wrong with the chain. */
    while (walk.Step()) continue;
    switch (walk.Stopped()) {
    case DirectoryWalk::Stop::kLoop:
        return refuse("DATA", "its directories form a loop");
    case DirectoryWalk::Stop::kTooMany:
        return refuse("LIMIT", "it has too many directories");
    case DirectoryWalk::Stop::kOutside:
        return refuse("DATA", "a directory lies outside the file");
    case DirectoryWalk::Stop::kEnd:
    case DirectoryWalk::Stop::kNone:
        break;
    }
    if (access_->Seek(0, SEEK_SET) < 0) return Fail(interp, errno);
    sink_.holdBelow = originalSize_;
    return TCL_OK;
}

/*
 * Opens the TIFF handle on the file. NULL with the message in the result:
 * the file and the system's reason when the file could not be had or
 * written, otherwise the TIFF library's message.
 */
TIFF *FileTarget::Open(Tcl_Interp *interp, const WriteOptions &options,
                       TIFFOpenOptions *openOptions)
{
    bool append = options.append;
    int opened = native_ != nullptr ? OpenNative(interp, append) : OpenChannel(interp, append);
    if (opened != TCL_OK) return nullptr;
    /* Written in place, the file's size tells whether there are pages to
     * append to. */
    if (append && newFd_ < 0 && CheckAppend(interp, options) != TCL_OK) {
        return nullptr;
    }
    sink_.access = access_;
    const char *mode = appending_ ? "a" : options.mode;
    TIFF *tiff;
    if (tiffTable->TIFFClientOpen != nullptr) {
        tiff = ClientOpen(fileName_, mode, &sink_, FileReadProc, FileWriteProc, FileSeekProc,
                          FileSizeProc, openOptions);
    } else if (native_ != nullptr) {
        /* Without client open the library opens the file by its name; the
         * descriptor of ours still syncs it, and undoes a failed append. */
        const char *name = temporary_ != nullptr ? temporary_ : target_;
        tiff = OpenByName(name, mode, openOptions);
    } else {
        Tcl_AppendResult(interp, fileName_,
                         ": this TIFF library writes no file outside the native file system",
                         (char *)nullptr);
        SetErrorKind(interp, ErrorKind::kLimit);
        return nullptr;
    }
    if (tiff == nullptr) {
        if (sink_.error != 0) {
            Fail(interp, sink_.error);
            DropLibraryMessage();
        } else {
            ReportLibraryMessage(interp);
        }
    }
    return tiff;
}

/* After a failed write: the system's reason when a call on the file failed
 * (what the library then says follows from it), else the library's
 * message. */
void FileTarget::ReportFailure(Tcl_Interp *interp)
{
    if (sink_.error != 0) {
        Fail(interp, sink_.error);
        DropLibraryMessage();
    } else {
        ReportLibraryMessage(interp);
    }
    Abandon();
}

/*
 * The new file, complete, takes the target's place. With no file of that
 * name, it just gets the name (an unnamed one takes it directly; a file
 * that comes meanwhile is then locked and replaced as any). Otherwise,
 * under the lock on the file the name refers to: the new file gets that
 * file's owner, permissions and attributes, is synced (unless it replaces
 * the empty file this write made), gets its temporary name and is renamed
 * over it; a file with more than one name, or one the folder does not let
 * this process rename over (a sticky folder of another's, a file mounted
 * on its own), is overwritten with the new bytes instead. 0, or the errno
 * value (EEXIST: no temporary name was free).
 */
int FileTarget::Replace()
{
    for (;;) {
        if (lock_ < 0) {
            int error = Lock(false);
            if (error == ENOENT && unnamed_) {
                error = LinkUnnamed(newFd_, target_);
                if (error == EEXIST) continue;
                if (error == 0) unnamed_ = false;
                return error;
            }
            if (error == ENOENT) {
                /* A named file beside, where there are no unnamed ones. */
                if (rename(temporary_, target_) != 0) return errno;
                std::free(temporary_);
                temporary_ = nullptr;
                return 0;
            }
            if (error != 0) return error;
        }
        break;
    }
    /* The empty file this append made holds nothing to protect. */
    int error = CopyMetadata(lock_, newFd_);
    if (error == 0 && !made_) error = access_->Sync();
    if (error != 0) return error;
    if (unnamed_) {
        int fd = newFd_;
        temporary_ = NameBeside(target_, [fd](const char *name) { return LinkUnnamed(fd, name); });
        if (temporary_ == nullptr) return errno;
        unnamed_ = false;
    }
    struct stat st;
    if (fstat(lock_, &st) != 0) return errno;
    if (st.st_nlink > 1) return CopyInPlace();
    if (rename(temporary_, target_) != 0) {
        if (errno == EPERM || errno == EACCES || errno == EBUSY) return CopyInPlace();
        return errno;
    }
    std::free(temporary_);
    temporary_ = nullptr;
    /* The new name is durable once its folder is. */
    if (!made_) SyncFolderOf(target_);
    return 0;
}

/* The new file, synced and durable under its temporary name, copied into
 * the locked target, which is synced before the temporary goes: a crash
 * during the copy leaves the whole new image beside the file. */
int FileTarget::CopyInPlace()
{
    SyncFolderOf(temporary_);
    int error = CopyAll(newFd_, lock_);
    if (error != 0) return error;
    unlink(temporary_);
    std::free(temporary_);
    temporary_ = nullptr;
    return 0;
}

/*
 * After the handle is closed on success: the bytes are synced before they
 * replace anything (a file new under its name replaces nothing, and a crash
 * costs no more than it), an append's held link is written once the page it
 * points at is durable, and the new file takes the target's place. Any
 * failure undoes the write and names the file and the reason.
 */
int FileTarget::Finish(Tcl_Interp *interp)
{
    int error = sink_.error;
    /* What is written beside is synced once it is known what it replaces. */
    if (error == 0 && access_ != nullptr && !fresh_ && newFd_ < 0) error = access_->Sync();
    if (error == 0 && access_ != nullptr && sink_.heldCount > 0) {
        for (int i = 0; error == 0 && i < sink_.heldCount; i++) {
            const FileSink::Held &held = sink_.held[i];
            if (access_->Seek(static_cast<int64_t>(held.offset), SEEK_SET) < 0 ||
                access_->Write(held.bytes, held.count) < 0) {
                error = errno != 0 ? errno : EIO;
            }
        }
        if (error == 0) error = access_->Sync();
    }
    if (error == 0 && newFd_ >= 0) {
        error = Replace();
        if (error == EEXIST) {
            Abandon();
            return FailNaming(interp, error);
        }
    }
    if (error == 0 && access_ != nullptr) {
        error = access_->Close();
        delete access_;
        access_ = nullptr;
        newFd_ = -1;
        appending_ = false;
    }
    if (error != 0) {
        Abandon();
        return Fail(interp, error);
    }
    made_ = false;
    if (lock_ >= 0) {
        close(lock_);
        lock_ = -1;
    }
    return TCL_OK;
}
