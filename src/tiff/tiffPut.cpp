/*
 * The photo sink of the reads (tiffPut.h).
 */
#include "tiffPut.h"

#include <cstdio>

#include "tiffLibraries.h"
#include "tiffLimits.h"
#include "tiffMessage.h"

PhotoSink::PhotoSink(Tcl_Interp *interp, const ReadRequest &request, uint32_t width,
                     uint32_t height, bool keepAlpha)
    : interp_(interp), request_(request), width_(width), height_(height), keepAlpha_(keepAlpha)
{
    /* Tk's region comes from the first image's size; keep it inside this
     * page. */
    const ReadRequest &r = request;
    if (r.srcX < 0 || r.srcY < 0 || uint32_t(r.srcX) >= width || uint32_t(r.srcY) >= height ||
        r.width <= 0 || r.height <= 0) {
        return;
    }
    empty_ = false;
    region_.x0 = uint32_t(r.srcX);
    region_.y0 = uint32_t(r.srcY);
    region_.x1 =
        uint64_t(region_.x0) + uint32_t(r.width) < width ? region_.x0 + uint32_t(r.width) : width;
    region_.y1 = uint64_t(region_.y0) + uint32_t(r.height) < height
                     ? region_.y0 + uint32_t(r.height)
                     : height;
}

int PhotoSink::CheckReach()
{
    if (empty_ || reachChecked_) return TCL_OK;
    const ReadRequest &r = request_;
    const uint64_t destX = r.destX > 0 ? uint64_t(r.destX) : 0;
    const uint64_t destY = r.destY > 0 ? uint64_t(r.destY) : 0;
    const uint64_t width = region_.x1 - region_.x0;
    const uint64_t height = region_.y1 - region_.y0;
    int photoWidth = 0;
    int photoHeight = 0;
    if (baseTable->pixlPhotoGetSize != nullptr) {
        baseTable->pixlPhotoGetSize(r.photo, &photoWidth, &photoHeight);
    }
    /* A put never narrows the photo: its rows are as long as they are now,
     * or as the region makes them. The last pixel reached is the region's
     * bottom right one. */
    uint64_t rowPixels = destX + width;
    if (photoWidth > 0 && uint64_t(photoWidth) > rowPixels) rowPixels = uint64_t(photoWidth);
    const uint64_t reach = (destY + height - 1) * rowPixels + destX + width;
    if (reach <= kPhotoPixelLimit) {
        reachChecked_ = true;
        return TCL_OK;
    }
    char text[400];
    std::snprintf(
        text, sizeof text,
        "image too large for a photo: putting %s pixels at %llu,%llu of a photo "
        "%llu pixels wide would reach %llu pixels into it, past the %llu (2^29) "
        "that Tk can address in a photo image; read a region of the image with "
        "-from, or a reduced copy with -reduce",
        ImageSizeText(width, height).text, static_cast<unsigned long long>(destX),
        static_cast<unsigned long long>(destY), static_cast<unsigned long long>(rowPixels),
        static_cast<unsigned long long>(reach), static_cast<unsigned long long>(kPhotoPixelLimit));
    Tcl_AppendResult(interp_, text, (char *)nullptr);
    return TCL_ERROR;
}

int PhotoSink::PutRows(const uint32_t *firstRow, int64_t pitch, uint32_t firstColumn, uint32_t top,
                       uint32_t rows)
{
    if (empty_) return TCL_OK;
    uint32_t ya = top > region_.y0 ? top : region_.y0;
    uint32_t yb = top + rows < region_.y1 ? top + rows : region_.y1;
    if (ya >= yb) return TCL_OK;
    const ReadRequest &r = request_;
    if (!expanded_) {
        if (CheckReach() != TCL_OK) return TCL_ERROR;
        expanded_ = true;
        if (baseTable->pixlPhotoExpand != nullptr &&
            baseTable->pixlPhotoExpand(interp_, r.photo, r.destX + int(region_.x1 - region_.x0),
                                       r.destY + int(region_.y1 - region_.y0)) != TCL_OK) {
            return TCL_ERROR;
        }
    }
    Tk_PhotoImageBlock block;
    block.pixelSize = 4;
    block.offset[0] = 0;
    block.offset[1] = 1;
    block.offset[2] = 2;
    /* Without alpha, the alpha offset is the red one: the block carries no
     * alpha and every pixel is put opaque. */
    block.offset[3] = keepAlpha_ ? 3 : 0;
    block.width = static_cast<int>(region_.x1 - region_.x0);
    block.height = static_cast<int>(yb - ya);
    block.pitch = static_cast<int>(4 * pitch);
    block.pixelPtr = const_cast<unsigned char *>(reinterpret_cast<const unsigned char *>(
        firstRow + pitch * int64_t(ya - top) + (region_.x0 - firstColumn)));
    return baseTable->pixlPutBlock(interp_, r.photo, &block,
                                   r.destX + int(region_.x0 - uint32_t(r.srcX)),
                                   r.destY + int(ya - uint32_t(r.srcY)), block.width, block.height,
                                   TK_PHOTO_COMPOSITE_SET) == TCL_ERROR
               ? TCL_ERROR
               : TCL_OK;
}

int PhotoSink::NoMemory() const
{
    return ReportNoMemory(interp_, width_, height_);
}

/* The documented line on standard output, and the size in the result. */
int ReportNoMemory(Tcl_Interp *interp, uint32_t width, uint32_t height)
{
    /* The one line this library prints: documented behaviour that scripts
     * watching standard output may rely on, not a stray debug print. */
    std::printf("cannot malloc\n");
    std::fflush(stdout);
    Tcl_AppendResult(interp, "not enough memory for a ", ImageSizeText(width, height).text,
                     " image", (char *)nullptr);
    SetErrorKind(interp, ErrorKind::kMemory);
    return TCL_ERROR;
}

void DivideAlpha(unsigned char *p, uint64_t count)
{
    for (uint64_t i = 0; i < count; i++, p += 4) {
        unsigned a = p[3];
        if (a == 0 || a == 255) continue;
        for (int c = 0; c < 3; c++) {
            unsigned v = (255u * p[c]) / a;
            p[c] = static_cast<unsigned char>(v > 255 ? 255 : v);
        }
    }
}
