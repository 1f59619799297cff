/*
 * What the units of the "tiff" photo format share: the probe behind both
 * match operations, the read record and the decoding of one directory into
 * a photo, the write record and the encoding of a photo block.
 */
#ifndef TIFFFORMAT_H
#define TIFFFORMAT_H

#include <tcl.h>
#include <tk.h>

#include <functional>

#include "pixlbase.h"
#include "tiffCodec.h"

/* The "tiff" photo format record: name and the six operations. */
extern "C" Tk_PhotoImageFormat tiffFormat;

/* ProbeHeader: reads the header and the first directory through the handle
 * and returns 1 with the width and height stored when both are positive, 0
 * otherwise. ProbeDirectory answers for directory `index` (0 the first),
 * and with the first directory's size when that one cannot be reached. A
 * directory whose data cannot hold the image it claims is answered 1 x 1,
 * for the read to refuse with the reason. */
int ProbeHeader(PixlHandle *handle, int *widthPtr, int *heightPtr);
int ProbeDirectory(PixlHandle *handle, int index, int *widthPtr, int *heightPtr);

/* The read options of a format value. */
struct ReadOptions {
    int index = 0;      /* the directory read, 0 the first */
    bool alpha = false; /* keep the file's alpha instead of reading opaque */
};

/* What Tk asks a read to do: put the region of srcX, srcY, width, height of
 * the image at destX, destY of the photo. */
struct ReadRequest {
    Tk_PhotoHandle photo;
    int destX, destY;
    int width, height;
    int srcX, srcY;
};

/* Parses "tiff ?index? ?-index n? ?-alpha bool?", options in any order and
 * abbreviated to two characters or more; TCL_ERROR with the message in the
 * result, or silently when interp is NULL (the match asks). */
int ParseReadOptions(Tcl_Interp *interp, Tcl_Obj *format, ReadOptions *options);

/* Steps to the chosen directory, decodes it and puts the region into the
 * photo; dataSize is the size of the TIFF data (UINT64_MAX: not known),
 * openAnother a further handle over the same data, at its first directory
 * (NULL when there can be none), for reading on several threads.
 * TCL_ERROR with a message in the result, or with the library's message
 * left pending for the caller. Messages raised by the directories stepped
 * over are dropped. */
int DecodeIntoPhoto(Tcl_Interp *interp, TIFF *tiff, const ReadOptions &options,
                    const ReadRequest &request, uint64_t dataSize,
                    const std::function<TIFF *()> &openAnother);

/* The write options of a format value. */
struct WriteOptions {
    int scheme = COMPRESSION_NONE; /* the Compression tag */
    const char *mode = "w";        /* the TIFF open mode: "w", "wl" or "wb" */
    bool append = false;           /* add a page to the file instead of replacing it */
};

/* Parses "tiff ?-compression c? ?-byteorder b? ?-append bool?"; TCL_ERROR
 * with the message in the result. */
int ParseWriteOptions(Tcl_Interp *interp, Tcl_Obj *format, WriteOptions *options);

/* Sets the directory's tags and writes the block as one strip. TCL_ERROR
 * with a message in the result, or with the library's message left pending
 * for the caller. */
int EncodeFromBlock(Tcl_Interp *interp, TIFF *tiff, const WriteOptions &options,
                    const Tk_PhotoImageBlock &block);

#endif /* TIFFFORMAT_H */
