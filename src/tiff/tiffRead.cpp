/*
 * Reading one directory of a TIFF into a photo: the read options, and the
 * decoding through the TIFF library's RGBA reader.
 */
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "tiffFormat.h"
#include "tiffLibraries.h"
#include "tiffMessage.h"
#include "tiffPrefault.h"

/* True when the option name is "-index" or an abbreviation of at least two
 * characters. */
static bool IsIndexOption(const char *name)
{
    size_t length = std::strlen(name);
    return length >= 2 && length <= 6 && std::strncmp(name, "-index", length) == 0;
}

int ParseReadOptions(Tcl_Interp *interp, Tcl_Obj *format, ReadOptions *options)
{
    int count = 0;
    Tcl_Obj **elements = nullptr;
    if (baseTable->pixlListElements(interp, format, &count, &elements) != TCL_OK) {
        return TCL_ERROR;
    }
    if (count > 1) {
        const char *option = Tcl_GetString(elements[1]);
        if (count > 3 || (count == 3 && !IsIndexOption(option))) {
            Tcl_AppendResult(interp, "invalid format: \"",
                             baseTable->pixlObjString(format, nullptr), "\"", (char *)nullptr);
            return TCL_ERROR;
        }
        if (Tcl_GetIntFromObj(interp, elements[count - 1], &options->index) != TCL_OK) {
            return TCL_ERROR;
        }
    }
    return TCL_OK;
}

/*
 * DecodeIntoPhoto: steps to the directory that "-index" names, has the RGBA
 * reader fill a raster and puts the requested region into the photo, fully
 * opaque. The photo is untouched by every failure before the put.
 */
int DecodeIntoPhoto(Tcl_Interp *interp, TIFF *tiff, const ReadOptions &options,
                    const ReadRequest &request)
{
    /* A negative index reads directories until none is left, then fails. */
    for (int i = 0; i != options.index; i++) {
        if (tiffTable->TIFFReadDirectory(tiff) != 1) {
            Tcl_AppendResult(interp, "no image data for this index", (char *)nullptr);
            return TCL_ERROR;
        }
    }

    uint32_t imageWidth = 0;
    uint32_t imageHeight = 0;
    tiffTable->TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &imageWidth);
    tiffTable->TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &imageHeight);
    /* The raster is width x height 32-bit pixels: its size in bytes must fit
     * 32 bits, and a row must fit the photo block's int pitch. */
    uint64_t rasterBytes = uint64_t(imageWidth) * imageHeight * 4;
    if (imageWidth == 0 || imageHeight == 0 || rasterBytes > UINT32_MAX ||
        uint64_t(imageWidth) * 4 > INT_MAX) {
        char size[64];
        std::snprintf(size, sizeof size, "%lu x %lu", static_cast<unsigned long>(imageWidth),
                      static_cast<unsigned long>(imageHeight));
        Tcl_AppendResult(interp, "image size ", size, " pixels is not supported",
                         (char *)nullptr);
        return TCL_ERROR;
    }
    uint32_t *raster = static_cast<uint32_t *>(CodecAlloc(static_cast<tmsize_t>(rasterBytes)));
    if (raster == nullptr) {
        /* The one line this library prints: documented behaviour that
         * scripts watching standard output may rely on, not a stray debug
         * print. */
        std::printf("cannot malloc\n");
        std::fflush(stdout);
        return TCL_ERROR;
    }
    Prefaulter(raster, rasterBytes).All();
    int ok = tiffTable->TIFFReadRGBAImage(tiff, imageWidth, imageHeight, raster, 0);
    if (!ok || libraryMessage != nullptr) {
        CodecFree(raster);
        /* Over a memory-mapped file (the temporary-file fallback) the TIFF
         * library fails a strip or tile that lies past the end of the file
         * without a message of its own. */
        if (libraryMessage == nullptr) {
            Tcl_AppendResult(interp, "cannot read the image data", (char *)nullptr);
        }
        ReportLibraryMessage(interp);
        return TCL_ERROR;
    }

    /* The RGBA reader stores rows bottom-up: start at the last raster row and
     * walk backwards, so the block goes down the image from its top row. */
    Tk_PhotoImageBlock block;
    block.width = static_cast<int>(imageWidth);
    block.height = static_cast<int>(imageHeight);
    block.pixelSize = 4;
    block.pitch = -static_cast<int>(4 * imageWidth);
    block.offset[0] = 0;
    block.offset[1] = 1;
    block.offset[2] = 2;
    /* Alpha at the red offset: the block carries no alpha, every pixel is
     * put opaque. */
    block.offset[3] = 0;
    block.pixelPtr = reinterpret_cast<unsigned char *>(raster) +
                     uint64_t(4) * imageWidth * (imageHeight - 1);

    /* Tk's region comes from the first image's size; keep it inside the
     * chosen one. */
    int result = TCL_OK;
    const ReadRequest &r = request;
    if (r.srcX >= 0 && r.srcY >= 0 && uint32_t(r.srcX) < imageWidth &&
        uint32_t(r.srcY) < imageHeight) {
        int64_t putWidth = r.width;
        int64_t putHeight = r.height;
        if (putWidth > int64_t(imageWidth) - r.srcX) putWidth = int64_t(imageWidth) - r.srcX;
        if (putHeight > int64_t(imageHeight) - r.srcY) putHeight = int64_t(imageHeight) - r.srcY;
        block.pixelPtr += 4 * int64_t(r.srcX) + int64_t(block.pitch) * r.srcY;
        block.width = static_cast<int>(putWidth);
        block.height = static_cast<int>(putHeight);
        if (putWidth > 0 && putHeight > 0) {
            result = baseTable->pixlPutBlock(interp, r.photo, &block, r.destX, r.destY,
                                             static_cast<int>(putWidth),
                                             static_cast<int>(putHeight),
                                             TK_PHOTO_COMPOSITE_SET);
        }
    }
    CodecFree(raster);
    return result == TCL_ERROR ? TCL_ERROR : TCL_OK;
}
