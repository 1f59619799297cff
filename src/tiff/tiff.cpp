/*
 * The "tiff" photo image format and the package entry of pixl::tiff.
 *
 * Loaded into a Tk interpreter, the library acquires Tcl, Tk, pixl::base and
 * the companion packages that carry the TIFF library (rastpak), the JPEG
 * library (dctpak) and zlib (flatepak), registers its own codecs with the
 * TIFF library once per process, and adds the format "tiff" to Tk's photo
 * images. This unit holds the format's surface, the operations in the order
 * Tk calls them; the probe, the decoding, the encoding and the streams they
 * go through have units of their own.
 *
 * Every call into another library goes through an entry table acquired at
 * initialisation; nothing here is linked against libtiff, libjpeg or zlib.
 */
#include <tcl.h>
#include <tk.h>

#include "pixlbase.h"
#include "tiffFile.h"
#include "tiffFormat.h"
#include "tiffLibraries.h"
#include "tiffMessage.h"
#include "tiffStream.h"

#define PIXL_EXPORT __attribute__((visibility("default")))

/* The six operations take Tk 9's signatures, which carry the photo's
 * metadata in and out (either may be NULL: nothing given, nothing wanted);
 * Tk 8.6's record reaches them through adapters that pass none. */
extern "C" {
static int MatchChannel(Tcl_Interp *interp, Tcl_Channel chan, const char *fileName, Tcl_Obj *format,
                        Tcl_Obj *metadataIn, int *widthPtr, int *heightPtr, Tcl_Obj *metadataOut);
static int MatchString(Tcl_Interp *interp, Tcl_Obj *dataObj, Tcl_Obj *format, Tcl_Obj *metadataIn,
                       int *widthPtr, int *heightPtr, Tcl_Obj *metadataOut);
static int ReadFromChannel(Tcl_Interp *interp, Tcl_Channel chan, const char *fileName,
                           Tcl_Obj *format, Tcl_Obj *metadataIn, Tk_PhotoHandle photo, int destX,
                           int destY, int width, int height, int srcX, int srcY,
                           Tcl_Obj *metadataOut);
static int ReadFromString(Tcl_Interp *interp, Tcl_Obj *dataObj, Tcl_Obj *format,
                          Tcl_Obj *metadataIn, Tk_PhotoHandle photo, int destX, int destY,
                          int width, int height, int srcX, int srcY, Tcl_Obj *metadataOut);
static int WriteToFile(Tcl_Interp *interp, const char *fileName, Tcl_Obj *format,
                       Tcl_Obj *metadataIn, Tk_PhotoImageBlock *blockPtr);
static int WriteToString(Tcl_Interp *interp, Tcl_Obj *format, Tcl_Obj *metadataIn,
                         Tk_PhotoImageBlock *blockPtr);
static int MatchChannelV2(Tcl_Channel chan, const char *fileName, Tcl_Obj *format, int *widthPtr,
                          int *heightPtr, Tcl_Interp *interp);
static int MatchStringV2(Tcl_Obj *dataObj, Tcl_Obj *format, int *widthPtr, int *heightPtr,
                         Tcl_Interp *interp);
static int ReadFromChannelV2(Tcl_Interp *interp, Tcl_Channel chan, const char *fileName,
                             Tcl_Obj *format, Tk_PhotoHandle photo, int destX, int destY, int width,
                             int height, int srcX, int srcY);
static int ReadFromStringV2(Tcl_Interp *interp, Tcl_Obj *dataObj, Tcl_Obj *format,
                            Tk_PhotoHandle photo, int destX, int destY, int width, int height,
                            int srcX, int srcY);
static int WriteToFileV2(Tcl_Interp *interp, const char *fileName, Tcl_Obj *format,
                         Tk_PhotoImageBlock *blockPtr);
static int WriteToStringV2(Tcl_Interp *interp, Tcl_Obj *format, Tk_PhotoImageBlock *blockPtr);
}
static int ReadImage(Tcl_Interp *interp, ReadStream &stream, Tcl_Obj *format,
                     const ReadRequest &request, Tcl_Obj *metadataOut);
static int WriteImage(Tcl_Interp *interp, WriteTarget &target, Tcl_Obj *format, Tcl_Obj *metadataIn,
                      const Tk_PhotoImageBlock &block);

/* The format records: Tk links them into its list and owns the next member.
 * Tk 8.6 knows the first only; Tk 9 is handed the second, and the first
 * serves the programs that drive the format in process. */
Tk_PhotoImageFormat tiffFormat = {
    const_cast<char *>("tiff"), /* name */
    MatchChannelV2,             /* file match */
    MatchStringV2,              /* string match */
    ReadFromChannelV2,          /* file read */
    ReadFromStringV2,           /* string read */
    WriteToFileV2,              /* file write */
    WriteToStringV2,            /* string write */
    nullptr                     /* next */
};
#if TK_MAJOR_VERSION >= 9
static Tk_PhotoImageFormatVersion3 tiffFormatVersion3 = {
    "tiff",          /* name */
    MatchChannel,    /* file match */
    MatchString,     /* string match */
    ReadFromChannel, /* file read */
    ReadFromString,  /* string read */
    WriteToFile,     /* file write */
    WriteToString,   /* string write */
    nullptr          /* next */
};
#endif

/* ------------------------------------------------------------------------
 * Package entry
 * ------------------------------------------------------------------------ */

/*
 * Tkpixltiff_Init: hooks the library up to Tcl, Tk, pixl::base and the
 * companion libraries, creates pixl::tiff::configure, registers the format
 * and provides pixl::tiff. Stops
 * at the first failure, leaving what was done before it in force and that
 * step's own message in the result.
 */
extern "C" PIXL_EXPORT int Tkpixltiff_Init(Tcl_Interp *interp)
{
    if (Tcl_InitStubs(interp, PIXL_TCL_REQUIRE, 0) == nullptr) return TCL_ERROR;
    if (Tk_InitStubs(interp, PIXL_TCL_REQUIRE, 0) == nullptr) return TCL_ERROR;
    if (AcquireBaseTable(interp, PIXL_BASE_VERSION, 0) == nullptr) return TCL_ERROR;
    if (InitCompanionLibraries(interp) != TCL_OK) return TCL_ERROR;
    if (CreateConfigureCommand(interp) != TCL_OK) return TCL_ERROR;
#if TK_MAJOR_VERSION >= 9
    Tk_CreatePhotoImageFormatVersion3(&tiffFormatVersion3);
#else
    Tk_CreatePhotoImageFormat(&tiffFormat);
#endif
    if (CreateInfoCommand(interp) != TCL_OK) return TCL_ERROR;
    return Tcl_PkgProvide(interp, "pixl::tiff", PIXL_TIFF_VERSION) == TCL_OK ? TCL_OK : TCL_ERROR;
}

/* A safe interpreter gets exactly the same: the format touches no file that
 * Tk has not opened for it, except its own temporary files. */
extern "C" PIXL_EXPORT int Tkpixltiff_SafeInit(Tcl_Interp *interp)
{
    return Tkpixltiff_Init(interp);
}

/* ------------------------------------------------------------------------
 * Match
 * ------------------------------------------------------------------------ */

/* The directory a match answers for: the one "-index" chooses when the
 * format value can be parsed, else the first; the read then reports what is
 * wrong with the format. */
static int MatchIndex(Tcl_Obj *format)
{
    ReadOptions options;
    if (format == nullptr || ParseReadOptions(nullptr, format, &options) != TCL_OK) return 0;
    return options.index;
}

/* MatchChannel: the file match of the format; the channel is left where the
 * probe stopped. */
extern "C" int MatchChannel(Tcl_Interp *, Tcl_Channel chan, const char *, Tcl_Obj *format,
                            Tcl_Obj *, int *widthPtr, int *heightPtr, Tcl_Obj *)
{
    PixlHandle handle;
    handle.data = chan;
    handle.state = PIXL_CHANNEL;
    return ProbeDirectory(&handle, MatchIndex(format), widthPtr, heightPtr);
}

/* MatchString: the string match; data values are raw bytes or base64 text
 * and may start with either byte-order mark. */
extern "C" int MatchString(Tcl_Interp *, Tcl_Obj *dataObj, Tcl_Obj *format, Tcl_Obj *,
                           int *widthPtr, int *heightPtr, Tcl_Obj *)
{
    PixlHandle handle;
    if (!baseTable->pixlReaderInit(dataObj, 'I', &handle) &&
        !baseTable->pixlReaderInit(dataObj, 'M', &handle)) {
        return 0;
    }
    return ProbeDirectory(&handle, MatchIndex(format), widthPtr, heightPtr);
}

/* ------------------------------------------------------------------------
 * Read
 * ------------------------------------------------------------------------ */

/* ReadFromChannel: the file read of the format, over the channel Tk opened.
 * The page's resolution goes into metadataOut. */
extern "C" int ReadFromChannel(Tcl_Interp *interp, Tcl_Channel chan, const char *fileName,
                               Tcl_Obj *format, Tcl_Obj *, Tk_PhotoHandle photo, int destX,
                               int destY, int width, int height, int srcX, int srcY,
                               Tcl_Obj *metadataOut)
{
    ReadStream stream(chan, fileName);
    return ReadImage(interp, stream, format,
                     ReadRequest{photo, destX, destY, width, height, srcX, srcY}, metadataOut);
}

/* ReadFromString: the string read of the format, for raw bytes (read in
 * place) or base64 text (decoded first). */
extern "C" int ReadFromString(Tcl_Interp *interp, Tcl_Obj *dataObj, Tcl_Obj *format, Tcl_Obj *,
                              Tk_PhotoHandle photo, int destX, int destY, int width, int height,
                              int srcX, int srcY, Tcl_Obj *metadataOut)
{
    ReadStream stream(dataObj);
    if (!stream.Valid()) {
        Tcl_AppendResult(interp, "data is not in TIFF format", (char *)nullptr);
        SetErrorKind(interp, ErrorKind::kFormat);
        return TCL_ERROR;
    }
    return ReadImage(interp, stream, format,
                     ReadRequest{photo, destX, destY, width, height, srcX, srcY}, metadataOut);
}

/*
 * Opens the TIFF data, parses the read options and decodes the chosen image
 * into the photo. A failure ends with the library message of the read
 * appended to the result; no message outlives the read. The TIFF library
 * refuses data whose header names no first directory (offset 0) without a
 * message of its own; the read still says why.
 */
static int ReadImage(Tcl_Interp *interp, ReadStream &stream, Tcl_Obj *format,
                     const ReadRequest &request, Tcl_Obj *metadataOut)
{
    OperationMessages messages;
    TIFF *tiff = stream.OpenReporting(interp, messages.Options());
    if (tiff == nullptr) return TCL_ERROR;
    TiffCloser closer(tiff);
    ReadOptions options;
    int result = ParseReadOptions(interp, format, &options);
    if (result == TCL_OK) {
        result = DecodeIntoPhoto(interp, tiff, options, request, stream.Size(),
                                 [&stream]() { return stream.OpenAnother(); });
        if (result == TCL_OK && metadataOut != nullptr) ResolutionMetadata(tiff, metadataOut);
    }
    /* A file cut short under the read fails it, whatever the library made
     * of the short reads (a strip it padded, a tag it went without). */
    if (stream.ReadFailed()) {
        stream.ReportReadFailure(interp);
        return TCL_ERROR;
    }
    if (result == TCL_ERROR) {
        ReportLibraryMessage(interp);
        /* Every failed read says something: the library's last warning
         * when it gave no error, else that the data could not be read. */
        if (Tcl_GetCharLength(Tcl_GetObjResult(interp)) == 0 && !ReportLibraryWarning(interp)) {
            Tcl_AppendResult(interp, "cannot read the image data", (char *)nullptr);
            SetErrorKind(interp, ErrorKind::kData);
        }
    }
    return result;
}

/* ------------------------------------------------------------------------
 * Write
 * ------------------------------------------------------------------------ */

/* WriteToFile: the file write of the format. The file is replaced only once
 * the new one is complete, or gains a page (tiffFile.h). */
extern "C" int WriteToFile(Tcl_Interp *interp, const char *fileName, Tcl_Obj *format,
                           Tcl_Obj *metadataIn, Tk_PhotoImageBlock *blockPtr)
{
    FileTarget target(fileName);
    return WriteImage(interp, target, format, metadataIn, *blockPtr);
}

/* WriteToString: the string write of the format; on TCL_OK the result is the
 * TIFF data as base64 text. */
extern "C" int WriteToString(Tcl_Interp *interp, Tcl_Obj *format, Tcl_Obj *metadataIn,
                             Tk_PhotoImageBlock *blockPtr)
{
    WriteStream stream;
    return WriteImage(interp, stream, format, metadataIn, *blockPtr);
}

/*
 * Parses the write options, takes the resolution they leave open from the
 * photo's metadata, opens the target, encodes the block, writes the
 * directory and closes the handle; only a write whose every step succeeded
 * becomes the target's result. No message outlives the write: what the
 * close raises after the directory is written dies with it.
 */
static int WriteImage(Tcl_Interp *interp, WriteTarget &target, Tcl_Obj *format, Tcl_Obj *metadataIn,
                      const Tk_PhotoImageBlock &block)
{
    OperationMessages messages;
    if (target.Prepare(interp) != TCL_OK) return TCL_ERROR;
    WriteOptions options;
    if (ParseWriteOptions(interp, format, &options) != TCL_OK) return TCL_ERROR;
    if (ResolutionFromMetadata(interp, metadataIn, &options) != TCL_OK) return TCL_ERROR;
    /* Refused before the target is touched: the library would only say
     * that a row of the image has no bytes. */
    if (block.width <= 0 || block.height <= 0) {
        Tcl_AppendResult(interp, "cannot write an empty image", (char *)nullptr);
        SetErrorKind(interp, ErrorKind::kLimit);
        return TCL_ERROR;
    }
    TIFF *tiff = target.Open(interp, options, messages.Options());
    if (tiff == nullptr) return TCL_ERROR;
    int result = EncodeFromBlock(interp, tiff, options, block);
    /* The directory is written here, where its failure can be seen: the
     * close would write it too, but says nothing of how that went. */
    bool directoryFailed = false;
    if (result == TCL_OK &&
        (tiffTable->TIFFWriteDirectory(tiff) != 1 || messages.Record().Pending())) {
        result = TCL_ERROR;
        directoryFailed = true;
    }
    tiffTable->TIFFClose(tiff);
    if (result != TCL_OK) {
        target.ReportFailure(interp);
        /* Neither the file nor the library said why. */
        if (directoryFailed && Tcl_GetCharLength(Tcl_GetObjResult(interp)) == 0) {
            Tcl_AppendResult(interp, "cannot write the image's TIFF directory", (char *)nullptr);
            SetErrorKind(interp, ErrorKind::kLibrary);
        }
        return TCL_ERROR;
    }
    return target.Finish(interp);
}

/* ------------------------------------------------------------------------
 * Tk 8.6's operations: the same, without the photo's metadata
 * ------------------------------------------------------------------------ */

extern "C" int MatchChannelV2(Tcl_Channel chan, const char *fileName, Tcl_Obj *format,
                              int *widthPtr, int *heightPtr, Tcl_Interp *interp)
{
    return MatchChannel(interp, chan, fileName, format, nullptr, widthPtr, heightPtr, nullptr);
}

extern "C" int MatchStringV2(Tcl_Obj *dataObj, Tcl_Obj *format, int *widthPtr, int *heightPtr,
                             Tcl_Interp *interp)
{
    return MatchString(interp, dataObj, format, nullptr, widthPtr, heightPtr, nullptr);
}

extern "C" int ReadFromChannelV2(Tcl_Interp *interp, Tcl_Channel chan, const char *fileName,
                                 Tcl_Obj *format, Tk_PhotoHandle photo, int destX, int destY,
                                 int width, int height, int srcX, int srcY)
{
    return ReadFromChannel(interp, chan, fileName, format, nullptr, photo, destX, destY, width,
                           height, srcX, srcY, nullptr);
}

extern "C" int ReadFromStringV2(Tcl_Interp *interp, Tcl_Obj *dataObj, Tcl_Obj *format,
                                Tk_PhotoHandle photo, int destX, int destY, int width, int height,
                                int srcX, int srcY)
{
    return ReadFromString(interp, dataObj, format, nullptr, photo, destX, destY, width, height,
                          srcX, srcY, nullptr);
}

extern "C" int WriteToFileV2(Tcl_Interp *interp, const char *fileName, Tcl_Obj *format,
                             Tk_PhotoImageBlock *blockPtr)
{
    return WriteToFile(interp, fileName, format, nullptr, blockPtr);
}

extern "C" int WriteToStringV2(Tcl_Interp *interp, Tcl_Obj *format, Tk_PhotoImageBlock *blockPtr)
{
    return WriteToString(interp, format, nullptr, blockPtr);
}
