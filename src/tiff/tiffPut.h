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
     * Refuses the read when its puts would reach kPhotoPixelLimit pixels or
     * more into the photo, counted in the photo's rows as it will be once
     * grown (its current width, or the width the region gives it): Tk
     * addresses a photo's pixels through int offsets of 4 bytes a pixel,
     * and a put past them writes outside the photo. The message names the
     * limit and the ways to read less. Called before anything is decoded;
     * the first put calls it too. TCL_ERROR with the message in the
     * result.
     */
    int CheckReach();

    /*
     * Puts page rows top .. top + rows - 1, as far as the region reaches.
     * firstRow is the pixel of row top in column firstColumn; the next row
     * lies pitch pixels further (negative for rows stored bottom-up). The
     * first put grows the photo to what a put of the whole region makes it,
     * once: grown band by band, Tk would copy it at every band. TCL_ERROR
     * with Tk's message (or CheckReach's) in the result.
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
    bool expanded_ = false;     /* the photo has its final size */
    bool reachChecked_ = false; /* CheckReach has let the puts through */
};

/* The pixels a put may reach into a photo: Tk 8.6 and 9.0 compute the
 * offset (y * width + x) * 4 in int, so 2^31 bytes, 2^29 pixels. */
constexpr uint64_t kPhotoPixelLimit = uint64_t(1) << 29;

/* A raster or buffer for a width x height image cannot be had: "cannot
 * malloc" on standard output and the size in the result; TCL_ERROR. */
int ReportNoMemory(Tcl_Interp *interp, uint32_t width, uint32_t height);

/* Undoes premultiplied alpha in RGBA pixels, as Pillow does. */
void DivideAlpha(unsigned char *pixels, uint64_t count);

#endif /* TIFFPUT_H */
