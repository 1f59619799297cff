/*
 * Writing TIFF data to a named file, so that a failed write never costs the
 * file it was to replace. The name goes through Tcl's file system: a native
 * path reaches the system in the system's encoding, any other (a virtual
 * file system) is written through a Tcl channel.
 *
 * A native regular file, or a name where there is no file yet, is written
 * into a new file without a name in the same folder, which gets a
 * temporary name only once complete and synced, just before it is renamed
 * over the old one (where the system makes no unnamed files, the temporary
 * name is there from the start). A symbolic link keeps pointing where it
 * pointed, and the file it points to is the one replaced, keeping its
 * permissions, extended attributes (its access control list among them)
 * and, where the system allows, its owner. A file with more than one name,
 * or one the folder does not let the writer rename over, keeps its place:
 * the complete new file, synced under its temporary name, is copied into
 * it, and removed once the copy is synced. Where no file can be made beside
 * it (a folder that allows none), for what is not a regular file (a device,
 * a FIFO) and through a channel, the file is written in place. Appending
 * writes in place too, but links the new page into the file only once the
 * page is on disk, and undoes its bytes when it fails.
 *
 * Writers of one native regular file take turns: an append holds an
 * advisory lock on the file from the moment it looks at its pages to the
 * end, a replacement from just before it replaces the file. The lock
 * belongs to the open file, not to the process, so threads take turns as
 * processes do. Readers take no lock.
 *
 * Every step that fails fails the write, naming the file and the system's
 * reason.
 */
#ifndef TIFFFILE_H
#define TIFFFILE_H

#include <tcl.h>

#include <cstdint>

#include "tiffCodec.h"
#include "tiffStream.h"

struct FileAccess;

/* The TIFF library's client data for a file: the access to it, and the
 * writes that must wait until the new page is complete (reads see them as
 * if they were written: the library reads back the links it wrote). */
struct FileSink {
    FileAccess *access = nullptr;
    int error = 0;          /* errno of the first call that failed; 0 while none has */
    uint64_t holdBelow = 0; /* appending: writes that start before this offset wait */
    struct Held {
        uint64_t offset;
        unsigned char bytes[16];
        size_t count;
    } held[4]; /* the waiting writes (a directory link is 4 or 8 bytes) */
    int heldCount = 0;
};

class FileTarget : public WriteTarget {
public:
    /* The file as Tk names it. */
    explicit FileTarget(const char *fileName);
    ~FileTarget() override;

    int Prepare(Tcl_Interp *interp) override;
    TIFF *Open(Tcl_Interp *interp, const WriteOptions &options,
               TIFFOpenOptions *openOptions) override;
    void ReportFailure(Tcl_Interp *interp) override;
    int Finish(Tcl_Interp *interp) override;

private:
    int OpenNative(Tcl_Interp *interp, bool append);
    int OpenChannel(Tcl_Interp *interp, bool append);
    int OpenBeside(Tcl_Interp *interp, int *fdPtr);
    int CheckAppend(Tcl_Interp *interp, const WriteOptions &options);
    int Lock(bool create);
    int Replace();
    int CopyInPlace();
    int Fail(Tcl_Interp *interp, int error);
    int FailNaming(Tcl_Interp *interp, int error);
    void Abandon();

    const char *fileName_;         /* as Tk gave it, for messages */
    Tcl_Obj *path_ = nullptr;      /* the name as Tcl's file system sees it */
    const char *native_ = nullptr; /* its native form (owned by path_), or NULL */
    char *target_ = nullptr;       /* the file replaced, links followed (malloc) */
    char *temporary_ = nullptr;    /* the name of the file written beside it (malloc), or NULL */
    FileAccess *access_ = nullptr; /* the open file */
    FileSink sink_;
    int newFd_ = -1;            /* the file written beside the target (access_'s), or -1 */
    bool unnamed_ = false;      /* that file has no name yet */
    int lock_ = -1;             /* the target, open and locked, or -1 */
    bool made_ = false;         /* the append made the (empty) file it locked */
    bool fresh_ = false;        /* no file had the name: nothing to protect by syncing */
    bool appending_ = false;    /* pages are added to a file that has some */
    uint64_t originalSize_ = 0; /* appending: the size before the write */
};

#endif /* TIFFFILE_H */
