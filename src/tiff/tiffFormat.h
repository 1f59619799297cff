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

/* The page's resolution under the metadata keys of Tk 9's own formats: DPI
 * (horizontal dots per inch, a double) and, where the vertical resolution
 * differs, aspect (vertical over horizontal resolution: the pixel's width
 * over its height); only aspect for a page whose resolution has no unit,
 * nothing for one without a usable resolution. metadata is the unshared
 * dictionary Tk hands the read. */
void ResolutionMetadata(TIFF *tiff, Tcl_Obj *metadata);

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

/* The write options of a format value. Each default writes what a format
 * value without the option always wrote. */
struct WriteOptions {
    int scheme = COMPRESSION_NONE;     /* the Compression tag */
    const char *mode = "w";            /* the TIFF open mode: "w", "wl" or "wb" */
    int quality = 0;                   /* JPEG quality 1 to 100; 0 leaves the codec's 75 */
    int level = 0;                     /* zlib level 1 to 9; 0 leaves the codec's default */
    int predictor = PREDICTOR_NONE;    /* the Predictor tag, written only when not none */
    double xResolution = 0;            /* pixels per resolution unit across; 0: none given */
    double yResolution = 0;            /* ... and down */
    int resolutionUnit = RESUNIT_INCH; /* the ResolutionUnit tag */
    uint32_t rowsPerStrip = 0;         /* rows of each strip; 0 the whole image in one */
    bool alpha = false;                /* alpha written as an unassociated extra sample */
    bool append = false;               /* add a page to the file instead of replacing it */
};

/* The resolution written when neither the options nor the metadata give
 * one, per inch. */
constexpr double kDefaultResolution = 1200.0;

/* Parses "tiff ?option value ...?" with the options of the write table;
 * TCL_ERROR with the message in the result. */
int ParseWriteOptions(Tcl_Interp *interp, Tcl_Obj *format, WriteOptions *options);

/* Takes the resolution from the photo's metadata (DPI, aspect, as
 * ResolutionMetadata reads them; NULL for none) when the options give none:
 * DPI across and DPI times aspect down, per inch, aspect alone applied to
 * the default. TCL_ERROR with the message in the result when a key holds
 * no usable number. */
int ResolutionFromMetadata(Tcl_Interp *interp, Tcl_Obj *metadata, WriteOptions *options);

/* Sets the directory's tags and writes the block in strips. TCL_ERROR
 * with a message in the result, or with the library's message left pending
 * for the caller. */
int EncodeFromBlock(Tcl_Interp *interp, TIFF *tiff, const WriteOptions &options,
                    const Tk_PhotoImageBlock &block);

/* Creates the command pixl::tiff::info (tiffInfo.cpp) in the interpreter:
 * the pages of a TIFF file or data value, from the directories alone. */
int CreateInfoCommand(Tcl_Interp *interp);

/* Creates pixl::tiff::configure, the command of the package-wide settings,
 * in the interpreter. TCL_ERROR with Tcl's message in the result. */
int CreateConfigureCommand(Tcl_Interp *interp);

#endif /* TIFFFORMAT_H */
