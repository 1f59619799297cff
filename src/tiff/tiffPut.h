/*
 * Where a read's pixels go: the photo, on the interpreter's thread. Every
 * read path (bands of strips or tiles, one strip a band of rows at a time,
 * the whole image) decodes to rows of the RGBA reader's 32-bit pixels and
 * hands them to one sink, which clips them to the region Tk asked for and
 * puts them; the same sink says when memory for a read's buffers ran out.
 */
#ifndef TIFFPUT_H
#define TIFFPUT_H

#include <tcl.h>
#include <tk.h>

#include <cstdint>

#include "tiffFormat.h"

/* Columns x0 .. x1 - 1, rows y0 .. y1 - 1 of the page. */
struct PageRegion {
    uint32_t x0, y0, x1, y1;
};

class PhotoSink {
public:
    /* The region of the request clipped to a page of width x height;
     * keepAlpha puts the pixels' alpha, else every pixel opaque. */
    PhotoSink(Tcl_Interp *interp, const ReadRequest &request, uint32_t width, uint32_t height,
              bool keepAlpha);
    PhotoSink(const PhotoSink &) = delete;
    PhotoSink &operator=(const PhotoSink &) = delete;

    /* Nothing of the page lies in the region: a read puts nothing. */
    bool Empty() const { return empty_; }
    const PageRegion &Region() const { return region_; }
    uint32_t Width() const { return width_; }
    uint32_t Height() const { return height_; }
    Tcl_Interp *Interp() const { return interp_; }

    /*
     * Puts page rows top .. top + rows - 1, as far as the region reaches.
     * firstRow is the pixel of row top in column firstColumn; the next row
     * lies pitch pixels further (negative for rows stored bottom-up). The
     * first put grows the photo to what a put of the whole region makes it,
     * once: grown band by band, Tk would copy it at every band. TCL_ERROR
     * with Tk's message in the result.
     */
    int PutRows(const uint32_t *firstRow, int64_t pitch, uint32_t firstColumn, uint32_t top,
                uint32_t rows);

    /* A buffer for the read cannot be had: ReportNoMemory for the page. */
    int NoMemory() const;

private:
    Tcl_Interp *interp_;
    const ReadRequest &request_;
    uint32_t width_, height_; /* the page's size */
    bool keepAlpha_;
    bool empty_ = true;
    PageRegion region_{0, 0, 0, 0};
    bool expanded_ = false; /* the photo has its final size */
};

/* A raster or buffer for a width x height image cannot be had: "cannot
 * malloc" on standard output and the size in the result; TCL_ERROR. */
int ReportNoMemory(Tcl_Interp *interp, uint32_t width, uint32_t height);

/* Undoes premultiplied alpha in RGBA pixels, as Pillow does. */
void DivideAlpha(unsigned char *pixels, uint64_t count);

#endif /* TIFFPUT_H */
