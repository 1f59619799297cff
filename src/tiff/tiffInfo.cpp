/*
 * The command pixl::tiff::info: one dictionary for each page of a TIFF file
 * or data value, read from the directories alone, without decoding a pixel.
 *
 * A file is read through Tcl's file system, as [open] would read it, so
 * "~", relative names and virtual file systems work; a safe interpreter
 * gets only the data form, since the command would otherwise open files
 * that the interpreter itself may not.
 */
#include <tcl.h>

#include <cstdint>
#include <cstdio>

#include "tiffChain.h"
#include "tiffFormat.h"
#include "tiffLibraries.h"
#include "tiffMessage.h"
#include "tiffStream.h"

/* A tag value and the word the command gives for it. */
struct ValueName {
    int value;
    const char *name;
};

/* The words -compression takes where there is one (both Deflate numbers
 * are "deflate"), short lower-case names for the rest. */
static const ValueName compressionNames[] = {
    {COMPRESSION_NONE, "none"},
    {COMPRESSION_CCITTRLE, "ccittrle"},
    {COMPRESSION_CCITTFAX3, "ccittfax3"},
    {COMPRESSION_CCITTFAX4, "ccittfax4"},
    {COMPRESSION_LZW, "lzw"},
    {COMPRESSION_OJPEG, "ojpeg"},
    {COMPRESSION_JPEG, "jpeg"},
    {COMPRESSION_T85, "t85"},
    {COMPRESSION_T43, "t43"},
    {COMPRESSION_NEXT, "next"},
    {COMPRESSION_CCITTRLEW, "ccittrlew"},
    {COMPRESSION_PACKBITS, "packbits"},
    {COMPRESSION_THUNDERSCAN, "thunderscan"},
    {COMPRESSION_IT8CTPAD, "it8ctpad"},
    {COMPRESSION_IT8LW, "it8lw"},
    {COMPRESSION_IT8MP, "it8mp"},
    {COMPRESSION_IT8BL, "it8bl"},
    {COMPRESSION_PIXARFILM, "pixarfilm"},
    {COMPRESSION_PIXARLOG, "pixarlog"},
    {COMPRESSION_DEFLATE, "deflate"},
    {COMPRESSION_ADOBE_DEFLATE, "deflate"},
    {COMPRESSION_DCS, "dcs"},
    {COMPRESSION_JBIG, "jbig"},
    {COMPRESSION_SGILOG, "logluv"},
    {COMPRESSION_SGILOG24, "sgilog24"},
    {COMPRESSION_JP2000, "jp2000"},
    {COMPRESSION_LERC, "lerc"},
    {COMPRESSION_LZMA, "lzma"},
    {COMPRESSION_ZSTD, "zstd"},
    {COMPRESSION_WEBP, "webp"},
    {COMPRESSION_JXL, "jxl"},
};

static const ValueName photometricNames[] = {
    {PHOTOMETRIC_MINISWHITE, "miniswhite"},
    {PHOTOMETRIC_MINISBLACK, "minisblack"},
    {PHOTOMETRIC_RGB, "rgb"},
    {PHOTOMETRIC_PALETTE, "palette"},
    {PHOTOMETRIC_MASK, "mask"},
    {PHOTOMETRIC_SEPARATED, "separated"},
    {PHOTOMETRIC_YCBCR, "ycbcr"},
    {PHOTOMETRIC_CIELAB, "cielab"},
    {PHOTOMETRIC_ICCLAB, "icclab"},
    {PHOTOMETRIC_ITULAB, "itulab"},
    {PHOTOMETRIC_CFA, "cfa"},
    {PHOTOMETRIC_LOGL, "logl"},
    {PHOTOMETRIC_LOGLUV, "logluv"},
};

static const ValueName sampleFormatNames[] = {
    {SAMPLEFORMAT_UINT, "uint"},
    {SAMPLEFORMAT_INT, "int"},
    {SAMPLEFORMAT_IEEEFP, "float"},
    {SAMPLEFORMAT_VOID, "void"},
    {SAMPLEFORMAT_COMPLEXINT, "complexint"},
    {SAMPLEFORMAT_COMPLEXIEEEFP, "complexfloat"},
};

static const ValueName planarNames[] = {
    {PLANARCONFIG_CONTIG, "contig"},
    {PLANARCONFIG_SEPARATE, "separate"},
};

/* The same words as -resolution takes. */
static const ValueName resolutionUnitNames[] = {
    {RESUNIT_NONE, "none"},
    {RESUNIT_INCH, "inch"},
    {RESUNIT_CENTIMETER, "cm"},
};

/* Where row 0 and column 0 lie. */
static const ValueName orientationNames[] = {
    {ORIENTATION_TOPLEFT, "topleft"},   {ORIENTATION_TOPRIGHT, "topright"},
    {ORIENTATION_BOTRIGHT, "botright"}, {ORIENTATION_BOTLEFT, "botleft"},
    {ORIENTATION_LEFTTOP, "lefttop"},   {ORIENTATION_RIGHTTOP, "righttop"},
    {ORIENTATION_RIGHTBOT, "rightbot"}, {ORIENTATION_LEFTBOT, "leftbot"},
};

extern "C" {
static int InfoObjCmd(ClientData clientData, Tcl_Interp *interp, int objc,
                      Tcl_Obj *const objv[]);
}

/* ------------------------------------------------------------------------
 * One directory
 * ------------------------------------------------------------------------ */

/* The word for a value, or the value itself when it has none. */
template <size_t N>
static Tcl_Obj *NameOrNumber(const ValueName (&names)[N], int value)
{
    for (const ValueName &n : names) {
        if (n.value == value) return Tcl_NewStringObj(n.name, -1);
    }
    return Tcl_NewIntObj(value);
}

static void Put(Tcl_Obj *dict, const char *key, Tcl_Obj *value)
{
    Tcl_DictObjPut(nullptr, dict, Tcl_NewStringObj(key, -1), value);
}

/* An ASCII tag as Tcl text. The bytes are taken as UTF-8, any that are not
 * as single characters (as Tcl's utf-8 encoding does), so a Latin-1 text
 * still comes out readable. */
static void PutText(TIFF *tiff, Tcl_Obj *dict, const char *key, uint32_t tag,
                    Tcl_Encoding utf8)
{
    const char *text = nullptr;
    if (tiffTable->TIFFGetField(tiff, tag, &text) != 1 || text == nullptr) return;
    Tcl_DString converted;
    Tcl_ExternalToUtfDString(utf8, text, -1, &converted);
    Put(dict, key, Tcl_NewStringObj(Tcl_DStringValue(&converted), Tcl_DStringLength(&converted)));
    Tcl_DStringFree(&converted);
}

/*
 * Whether the handle's current directory has an entry for tag, from its
 * entries as stored. The library marks XResolution and YResolution with
 * one field bit, so it cannot tell which of the two a directory holds: a
 * directory with only XResolution would show a YResolution of 0. Entries
 * are read a batch at a time through the handle's own procedures.
 */
static bool DirectoryHolds(TIFF *tiff, uint32_t tag)
{
    const bool big = tiff->tif_header.common.tiff_magic == TIFF_BIGENDIAN;
    const bool bigTiff = (tiff->tif_flags & TIFF_BIGTIFF) != 0;
    const TiffByteOrder order{big};
    const int countBytes = bigTiff ? 8 : 2;
    const uint64_t entryBytes = bigTiff ? 20 : 12;
    auto readAt = [tiff](uint64_t offset, unsigned char *out, tmsize_t n) {
        return tiff->tif_seekproc(tiff->tif_clientdata, offset, SEEK_SET) == offset &&
               tiff->tif_readproc(tiff->tif_clientdata, out, n) == n;
    };
    unsigned char field[8];
    if (!readAt(tiff->tif_diroff, field, countBytes)) return false;
    uint64_t left = order.Unsigned(field, countBytes);
    uint64_t at = tiff->tif_diroff + uint64_t(countBytes);
    unsigned char batch[64 * 20];
    while (left > 0) {
        const uint64_t n = left < 64 ? left : 64;
        if (!readAt(at, batch, tmsize_t(n * entryBytes))) return false;
        for (uint64_t i = 0; i < n; i++) {
            if (order.U16(batch + i * entryBytes) == tag) return true;
        }
        left -= n;
        at += n * entryBytes;
    }
    return false;
}

/* A short tag, its default when the directory lacks it. */
static int DefaultedShort(TIFF *tiff, uint32_t tag)
{
    uint16_t value = 0;
    tiffTable->TIFFGetFieldDefaulted(tiff, tag, &value);
    return value;
}

/* The alpha that ExtraSamples declares: the first extra sample that is
 * alpha at all decides. */
static const char *AlphaKind(TIFF *tiff)
{
    uint16_t count = 0;
    uint16_t *kinds = nullptr;
    if (tiffTable->TIFFGetField(tiff, TIFFTAG_EXTRASAMPLES, &count, &kinds) == 1 &&
        kinds != nullptr) {
        for (uint16_t k = 0; k < count; k++) {
            if (kinds[k] == EXTRASAMPLE_ASSOCALPHA) return "associated";
            if (kinds[k] == EXTRASAMPLE_UNASSALPHA) return "unassociated";
        }
    }
    return "none";
}

/* NewSubfileType's bits: a transparency mask, a reduced-resolution copy of
 * another page, or else a page of its own. The old SubfileType tag the
 * library passes over, and so does this. */
static const char *SubfileKind(TIFF *tiff)
{
    uint32_t bits = 0;
    tiffTable->TIFFGetField(tiff, TIFFTAG_SUBFILETYPE, &bits);
    if (bits & FILETYPE_MASK) return "mask";
    if (bits & FILETYPE_REDUCEDIMAGE) return "reduced";
    return "page";
}

/*
 * DescribeDirectory: the dictionary of the current directory. Every key is
 * there for every page except the resolutions (only when the directory
 * has them), the strip or tile size (one or the other) and the optional
 * text and page-number tags.
 */
static Tcl_Obj *DescribeDirectory(TIFF *tiff, int index, Tcl_Encoding utf8)
{
    Tcl_Obj *dict = Tcl_NewDictObj();
    uint32_t width = 0;
    uint32_t height = 0;
    tiffTable->TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &width);
    tiffTable->TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &height);
    Put(dict, "index", Tcl_NewIntObj(index));
    Put(dict, "width", Tcl_NewWideIntObj(width));
    Put(dict, "height", Tcl_NewWideIntObj(height));
    Put(dict, "bitspersample", Tcl_NewIntObj(DefaultedShort(tiff, TIFFTAG_BITSPERSAMPLE)));
    Put(dict, "samplesperpixel", Tcl_NewIntObj(DefaultedShort(tiff, TIFFTAG_SAMPLESPERPIXEL)));
    Put(dict, "sampleformat",
        NameOrNumber(sampleFormatNames, DefaultedShort(tiff, TIFFTAG_SAMPLEFORMAT)));
    uint16_t photometric = 0;
    Put(dict, "photometric",
        tiffTable->TIFFGetField(tiff, TIFFTAG_PHOTOMETRIC, &photometric) == 1
            ? NameOrNumber(photometricNames, photometric)
            : Tcl_NewObj());
    Put(dict, "compression",
        NameOrNumber(compressionNames, DefaultedShort(tiff, TIFFTAG_COMPRESSION)));
    Put(dict, "planarconfig",
        NameOrNumber(planarNames, DefaultedShort(tiff, TIFFTAG_PLANARCONFIG)));
    if (tiffTable->TIFFIsTiled(tiff)) {
        uint32_t tileWidth = 0;
        uint32_t tileLength = 0;
        tiffTable->TIFFGetField(tiff, TIFFTAG_TILEWIDTH, &tileWidth);
        tiffTable->TIFFGetField(tiff, TIFFTAG_TILELENGTH, &tileLength);
        Put(dict, "tilewidth", Tcl_NewWideIntObj(tileWidth));
        Put(dict, "tilelength", Tcl_NewWideIntObj(tileLength));
    } else {
        uint32_t rows = 0;
        tiffTable->TIFFGetFieldDefaulted(tiff, TIFFTAG_ROWSPERSTRIP, &rows);
        Put(dict, "rowsperstrip", Tcl_NewWideIntObj(rows));
    }
    float resolution = 0.0f;
    if (tiffTable->TIFFGetField(tiff, TIFFTAG_XRESOLUTION, &resolution) == 1 &&
        DirectoryHolds(tiff, TIFFTAG_XRESOLUTION)) {
        Put(dict, "xresolution", Tcl_NewDoubleObj(resolution));
    }
    if (tiffTable->TIFFGetField(tiff, TIFFTAG_YRESOLUTION, &resolution) == 1 &&
        DirectoryHolds(tiff, TIFFTAG_YRESOLUTION)) {
        Put(dict, "yresolution", Tcl_NewDoubleObj(resolution));
    }
    Put(dict, "resolutionunit",
        NameOrNumber(resolutionUnitNames, DefaultedShort(tiff, TIFFTAG_RESOLUTIONUNIT)));
    Put(dict, "orientation",
        NameOrNumber(orientationNames, DefaultedShort(tiff, TIFFTAG_ORIENTATION)));
    Put(dict, "alpha", Tcl_NewStringObj(AlphaKind(tiff), -1));
    Put(dict, "subfiletype", Tcl_NewStringObj(SubfileKind(tiff), -1));
    uint16_t page = 0;
    uint16_t pages = 0;
    if (tiffTable->TIFFGetField(tiff, TIFFTAG_PAGENUMBER, &page, &pages) == 1) {
        Tcl_Obj *pair[2] = {Tcl_NewIntObj(page), Tcl_NewIntObj(pages)};
        Put(dict, "pagenumber", Tcl_NewListObj(2, pair));
    }
    PutText(tiff, dict, "description", TIFFTAG_IMAGEDESCRIPTION, utf8);
    PutText(tiff, dict, "software", TIFFTAG_SOFTWARE, utf8);
    PutText(tiff, dict, "datetime", TIFFTAG_DATETIME, utf8);
    PutText(tiff, dict, "artist", TIFFTAG_ARTIST, utf8);
    return dict;
}

/* ------------------------------------------------------------------------
 * The walk
 * ------------------------------------------------------------------------ */

/*
 * DescribePages: the list of every page's dictionary in the interpreter
 * result, following the main chain of directories from the first. The
 * chain ends at a next offset of 0, at a directory that links back to an
 * earlier one; a file with more than kMaxPages pages, or a directory the
 * library cannot read, fails the command with what went wrong. Messages of directories
 * the library did read (it reports some and goes on) are dropped.
 */
static int DescribePages(Tcl_Interp *interp, ReadStream &stream)
{
    OperationMessages messages;
    TIFF *tiff = stream.OpenReporting(interp, messages.Options());
    if (tiff == nullptr) return TCL_ERROR;
    DropLibraryMessage();
    Tcl_Encoding utf8 = Tcl_GetEncoding(nullptr, "utf-8");
    Tcl_Obj *pages = Tcl_NewListObj(0, nullptr);
    Tcl_IncrRefCount(pages);
    int result = TCL_OK;
    bool tooMany = false;
    for (int index = 0; result == TCL_OK && index < kMaxPages; index++) {
        if (index > 0) {
            if (tiffTable->TIFFReadDirectory(tiff) != 1) {
                if (LibraryMessagePending()) result = TCL_ERROR;
                break;
            }
            DropLibraryMessage();
        }
        Tcl_ListObjAppendElement(nullptr, pages, DescribeDirectory(tiff, index, utf8));
        if (index + 1 == kMaxPages && tiffTable->TIFFReadDirectory(tiff) == 1) {
            /* A list cut short would pass for the whole file. */
            tooMany = true;
            result = TCL_ERROR;
        }
    }
    Tcl_FreeEncoding(utf8);
    if (result == TCL_OK) {
        Tcl_SetObjResult(interp, pages);
    } else if (tooMany) {
        DropLibraryMessage();
        char text[120];
        std::snprintf(text, sizeof text,
                      "the file has more than %d pages, more than pixl::tiff::info lists",
                      kMaxPages);
        Tcl_AppendResult(interp, text, (char *)nullptr);
        SetErrorKind(interp, ErrorKind::kLimit);
    } else {
        /* The library names the file in some of its messages only. */
        ReportLibraryMessage(interp, tiff->tif_name);
    }
    Tcl_DecrRefCount(pages);
    tiffTable->TIFFClose(tiff);
    return result;
}

/* A file through Tcl's file system. A channel that cannot seek (some
 * virtual file systems) is read into memory whole instead. */
static int DescribeFile(Tcl_Interp *interp, Tcl_Obj *nameObj)
{
    Tcl_Channel chan = Tcl_FSOpenFileChannel(interp, nameObj, "r", 0);
    if (chan == nullptr) return TCL_ERROR;
    int result = TCL_ERROR;
    if (Tcl_SetChannelOption(interp, chan, "-translation", "binary") == TCL_OK) {
        if (Tcl_Seek(chan, 0, SEEK_CUR) >= 0) {
            ReadStream stream(chan, Tcl_GetString(nameObj));
            result = DescribePages(interp, stream);
        } else {
            Tcl_Obj *bytes = Tcl_NewObj();
            Tcl_IncrRefCount(bytes);
            if (Tcl_ReadChars(chan, bytes, -1, 0) >= 0) {
                ReadStream stream(bytes);
                result = stream.Valid() ? DescribePages(interp, stream) : TCL_ERROR;
                if (!stream.Valid()) {
                    Tcl_AppendResult(interp, Tcl_GetString(nameObj), ": not a TIFF file",
                                     (char *)nullptr);
                    SetErrorKind(interp, ErrorKind::kFormat);
                }
            } else {
                Tcl_AppendResult(interp, "error reading \"", Tcl_GetString(nameObj),
                                 "\": ", Tcl_PosixError(interp), (char *)nullptr);
            }
            Tcl_DecrRefCount(bytes);
        }
    }
    Tcl_Close(nullptr, chan);
    return result;
}

/*
 * InfoObjCmd: "pixl::tiff::info fileName" or "pixl::tiff::info -data
 * value". The result is the list of the pages' dictionaries.
 */
extern "C" int InfoObjCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
    static const char *const options[] = {"-data", nullptr};
    if (objc == 2) {
        if (Tcl_IsSafe(interp)) {
            Tcl_AppendResult(interp, "cannot read \"", Tcl_GetString(objv[1]),
                             "\": a safe interpreter has only \"",
                             Tcl_GetString(objv[0]), " -data value\"", (char *)nullptr);
            SetErrorKind(interp, ErrorKind::kSafe);
            return TCL_ERROR;
        }
        return DescribeFile(interp, objv[1]);
    }
    if (objc != 3) {
        Tcl_WrongNumArgs(interp, 1, objv, "fileName | -data value");
        return TCL_ERROR;
    }
    int index;
    if (Tcl_GetIndexFromObj(interp, objv[1], options, "option", 0, &index) != TCL_OK) {
        return TCL_ERROR;
    }
    ReadStream stream(objv[2]);
    if (!stream.Valid()) {
        Tcl_AppendResult(interp, "data is not in TIFF format", (char *)nullptr);
        SetErrorKind(interp, ErrorKind::kFormat);
        return TCL_ERROR;
    }
    return DescribePages(interp, stream);
}

int CreateInfoCommand(Tcl_Interp *interp)
{
    return Tcl_CreateObjCommand(interp, "::pixl::tiff::info", InfoObjCmd, nullptr, nullptr) !=
                   nullptr
               ? TCL_OK
               : TCL_ERROR;
}
