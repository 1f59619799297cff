/*
 * Reading a directory band by band: strips (a band is a strip) or rows of
 * tiles, each converted by the TIFF library's RGBA reader on its own and put
 * into the photo as soon as it is there, so that no raster of the whole
 * image is ever held, whatever the page's orientation. Bands may be decoded
 * on worker threads, each through a TIFF handle of its own over the same
 * bytes; the photo is filled on the interpreter's thread only, in order.
 */
#ifndef TIFFBANDS_H
#define TIFFBANDS_H

#include <tcl.h>
#include <tk.h>

#include <cstdint>
#include <functional>

#include "tiffCodec.h"
#include "tiffFormat.h"
#include "tiffPut.h"

/* What a band read needs to know besides the handle. */
struct BandRead {
    PhotoSink &photo; /* where the rows go, and the page's size */
    bool divideAlpha; /* the reader's colours are premultiplied: divide them back */
    unsigned threads; /* workers besides the interpreter's thread; 0: none */
    /* A further handle at the chosen directory, set up as the first one
     * (alpha presented alike), for a worker; NULL when none can be had.
     * Called on the interpreter's thread. */
    std::function<TIFF *()> openReader;
};

/* Whether the directory suits band reading: several strips or tiles, an
 * orientation the RGBA reader knows, a scheme whose pieces decode in any
 * order. */
bool ReadsByBands(TIFF *tiff);

/* Reads the region Tk asked for, band by band, decoding only the strips or
 * tiles that cover it. TCL_ERROR with a message in the result, or with the
 * library's message left for the caller to report. */
int ReadBands(TIFF *tiff, const BandRead &read);

/* Whether the directory is one strip of contiguous samples that can be
 * converted row band by row band after one decode. */
bool ReadsAsOneStrip(TIFF *tiff);

/* Decodes the strip once (as far down as the region reaches) and converts
 * and puts it a band of rows at a time, holding no raster of the whole
 * image. Results as ReadBands. */
int ReadOneStrip(TIFF *tiff, const BandRead &read);

#endif /* TIFFBANDS_H */
