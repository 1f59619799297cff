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
#include <cstring>
#include <string>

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
static int InfoObjCmd(ClientData clientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]);
}

/* ------------------------------------------------------------------------
 * What the pages' dictionaries share
 * ------------------------------------------------------------------------ */

/* The keys of a page's dictionary, in the order they are put. */
enum PageKey {
    kIndex,
    kWidth,
    kHeight,
    kBitsPerSample,
    kSamplesPerPixel,
    kSampleFormat,
    kPhotometric,
    kCompression,
    kPlanarConfig,
    kTileWidth,
    kTileLength,
    kRowsPerStrip,
    kXResolution,
    kYResolution,
    kResolutionUnit,
    kOrientation,
    kAlpha,
    kSubfileType,
    kPageNumber,
    kDescription,
    kSoftware,
    kDateTime,
    kArtist,
    kPageKeys
};

static const char *const pageKeyNames[kPageKeys] = {
    "index",        "width",        "height",      "bitspersample", "samplesperpixel",
    "sampleformat", "photometric",  "compression", "planarconfig",  "tilewidth",
    "tilelength",   "rowsperstrip", "xresolution", "yresolution",   "resolutionunit",
    "orientation",  "alpha",        "subfiletype", "pagenumber",    "description",
    "software",     "datetime",     "artist",
};

/*
 * The pages' dictionaries, which repeat the same keys and mostly the same
 * values page after page. Made of fresh objects for every page, a file of
 * many pages cost three times what the dictionaries hold themselves (4.4 KB
 * a page, 290 MB for 65536 pages), every key and every value an object of
 * its own. Here each key is one object for the whole list, and a value
 * equal to the one the previous page has under the same key is that very
 * object.
 */
class PageValues {
public:
    PageValues() = default;
    PageValues(const PageValues &) = delete;
    PageValues &operator=(const PageValues &) = delete;
    ~PageValues()
    {
        for (Slot &slot : slots_) {
            if (slot.key != nullptr) Tcl_DecrRefCount(slot.key);
            if (slot.value != nullptr) Tcl_DecrRefCount(slot.value);
        }
    }

    void Int(Tcl_Obj *dict, PageKey key, Tcl_WideInt value)
    {
        Slot &slot = slots_[key];
        bool same = slot.value != nullptr && slot.kind == Kind::kInt && slot.number == value;
        if (!same) {
            Keep(slot, Kind::kInt, Tcl_NewWideIntObj(value));
            slot.number = value;
        }
        Put(dict, key);
    }

    /* A word of the tables above (a string that lives as long as the
     * package), or "". */
    void Word(Tcl_Obj *dict, PageKey key, const char *word)
    {
        Slot &slot = slots_[key];
        bool same =
            slot.value != nullptr && slot.kind == Kind::kWord && std::strcmp(slot.word, word) == 0;
        if (!same) {
            Keep(slot, Kind::kWord, Tcl_NewStringObj(word, -1));
            slot.word = word;
        }
        Put(dict, key);
    }

    void Double(Tcl_Obj *dict, PageKey key, double value)
    {
        Slot &slot = slots_[key];
        bool same = slot.value != nullptr && slot.kind == Kind::kDouble &&
                    std::memcmp(&slot.real, &value, sizeof value) == 0;
        if (!same) {
            Keep(slot, Kind::kDouble, Tcl_NewDoubleObj(value));
            slot.real = value;
        }
        Put(dict, key);
    }

    void Text(Tcl_Obj *dict, PageKey key, const char *text, int length)
    {
        Slot &slot = slots_[key];
        bool same = slot.value != nullptr && slot.kind == Kind::kText &&
                    slot.text.compare(0, std::string::npos, text, size_t(length)) == 0;
        if (!same) {
            Keep(slot, Kind::kText, Tcl_NewStringObj(text, length));
            slot.text.assign(text, size_t(length));
        }
        Put(dict, key);
    }

    /* A value of its own for this page. */
    void Value(Tcl_Obj *dict, PageKey key, Tcl_Obj *value)
    {
        Keep(slots_[key], Kind::kOther, value);
        Put(dict, key);
    }

private:
    enum class Kind { kInt, kWord, kDouble, kText, kOther };
    struct Slot {
        Tcl_Obj *key = nullptr;   /* the key's one object, once made */
        Tcl_Obj *value = nullptr; /* the value the last page got */
        Kind kind = Kind::kOther; /* what that value was made of: */
        Tcl_WideInt number = 0;
        const char *word = nullptr;
        double real = 0;
        std::string text;
    };

    static void Keep(Slot &slot, Kind kind, Tcl_Obj *value)
    {
        Tcl_IncrRefCount(value);
        if (slot.value != nullptr) Tcl_DecrRefCount(slot.value);
        slot.value = value;
        slot.kind = kind;
    }

    void Put(Tcl_Obj *dict, PageKey key)
    {
        Slot &slot = slots_[key];
        if (slot.key == nullptr) {
            slot.key = Tcl_NewStringObj(pageKeyNames[key], -1);
            Tcl_IncrRefCount(slot.key);
        }
        Tcl_DictObjPut(nullptr, dict, slot.key, slot.value);
    }

    Slot slots_[kPageKeys];
};

/* ------------------------------------------------------------------------
 * One directory
 * ------------------------------------------------------------------------ */

/* The word for a value, or the value itself when it has none. */
template <size_t N>
static void PutNameOrNumber(PageValues &values, Tcl_Obj *dict, PageKey key,
                            const ValueName (&names)[N], int value)
{
    for (const ValueName &n : names) {
        if (n.value == value) {
            values.Word(dict, key, n.name);
            return;
        }
    }
    values.Int(dict, key, value);
}

/* An ASCII tag as Tcl text. The bytes are taken as UTF-8, any that are not
 * as single characters (as Tcl's utf-8 encoding does), so a Latin-1 text
 * still comes out readable. */
static void PutText(TIFF *tiff, PageValues &values, Tcl_Obj *dict, PageKey key, uint32_t tag,
                    Tcl_Encoding utf8)
{
    const char *text = nullptr;
    if (tiffTable->TIFFGetField(tiff, tag, &text) != 1 || text == nullptr) return;
    Tcl_DString converted;
    Tcl_ExternalToUtfDString(utf8, text, -1, &converted);
    values.Text(dict, key, Tcl_DStringValue(&converted), Tcl_DStringLength(&converted));
    Tcl_DStringFree(&converted);
}

/* The handle's data through its own procedures, for a look at entries. */
class HandleBytes final : public ChainBytes {
public:
    explicit HandleBytes(TIFF *tiff) : tiff_(tiff) {}
    bool Read(uint64_t offset, unsigned char *out, size_t n) override
    {
        return tiff_->tif_seekproc(tiff_->tif_clientdata, offset, SEEK_SET) == offset &&
               tiff_->tif_readproc(tiff_->tif_clientdata, out, tmsize_t(n)) == tmsize_t(n);
    }

private:
    TIFF *tiff_;
};

/*
 * Which of XResolution and YResolution the handle's current directory has
 * an entry for, from its entries as stored. The library marks the two with
 * one field bit, so it cannot tell: a directory with only XResolution
 * would show a YResolution of 0. The entries are read a batch at a time.
 */
static void ResolutionEntries(TIFF *tiff, bool *haveX, bool *haveY)
{
    *haveX = *haveY = false;
    HandleBytes bytes(tiff);
    TiffHeader header{};
    header.order.big = tiff->tif_header.common.tiff_magic == TIFF_BIGENDIAN;
    header.bigTiff = (tiff->tif_flags & TIFF_BIGTIFF) != 0;
    DirectoryWalk walk(bytes, header, tiff->tif_diroff, 1);
    if (!walk.Step()) return;
    const uint64_t entryBytes = uint64_t(walk.EntryBytes());
    uint64_t left = walk.Entries();
    uint64_t at = walk.Offset() + uint64_t(walk.CountBytes());
    unsigned char batch[64 * 20];
    while (left > 0 && !(*haveX && *haveY)) {
        const uint64_t n = left < 64 ? left : 64;
        if (!bytes.Read(at, batch, size_t(n * entryBytes))) return;
        for (uint64_t i = 0; i < n; i++) {
            const uint32_t tag = header.order.U16(batch + i * entryBytes);
            if (tag == TIFFTAG_XRESOLUTION) *haveX = true;
            if (tag == TIFFTAG_YRESOLUTION) *haveY = true;
        }
        left -= n;
        at += n * entryBytes;
    }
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
static Tcl_Obj *DescribeDirectory(TIFF *tiff, int index, Tcl_Encoding utf8, PageValues &values)
{
    Tcl_Obj *dict = Tcl_NewDictObj();
    uint32_t width = 0;
    uint32_t height = 0;
    tiffTable->TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &width);
    tiffTable->TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &height);
    values.Int(dict, kIndex, index);
    values.Int(dict, kWidth, width);
    values.Int(dict, kHeight, height);
    values.Int(dict, kBitsPerSample, DefaultedShort(tiff, TIFFTAG_BITSPERSAMPLE));
    values.Int(dict, kSamplesPerPixel, DefaultedShort(tiff, TIFFTAG_SAMPLESPERPIXEL));
    PutNameOrNumber(values, dict, kSampleFormat, sampleFormatNames,
                    DefaultedShort(tiff, TIFFTAG_SAMPLEFORMAT));
    uint16_t photometric = 0;
    if (tiffTable->TIFFGetField(tiff, TIFFTAG_PHOTOMETRIC, &photometric) == 1) {
        PutNameOrNumber(values, dict, kPhotometric, photometricNames, photometric);
    } else {
        values.Word(dict, kPhotometric, "");
    }
    PutNameOrNumber(values, dict, kCompression, compressionNames,
                    DefaultedShort(tiff, TIFFTAG_COMPRESSION));
    PutNameOrNumber(values, dict, kPlanarConfig, planarNames,
                    DefaultedShort(tiff, TIFFTAG_PLANARCONFIG));
    if (tiffTable->TIFFIsTiled(tiff)) {
        uint32_t tileWidth = 0;
        uint32_t tileLength = 0;
        tiffTable->TIFFGetField(tiff, TIFFTAG_TILEWIDTH, &tileWidth);
        tiffTable->TIFFGetField(tiff, TIFFTAG_TILELENGTH, &tileLength);
        values.Int(dict, kTileWidth, tileWidth);
        values.Int(dict, kTileLength, tileLength);
    } else {
        uint32_t rows = 0;
        tiffTable->TIFFGetFieldDefaulted(tiff, TIFFTAG_ROWSPERSTRIP, &rows);
        values.Int(dict, kRowsPerStrip, rows);
    }
    float x = 0.0f;
    float y = 0.0f;
    if (tiffTable->TIFFGetField(tiff, TIFFTAG_XRESOLUTION, &x) == 1 &&
        tiffTable->TIFFGetField(tiff, TIFFTAG_YRESOLUTION, &y) == 1) {
        bool haveX, haveY;
        ResolutionEntries(tiff, &haveX, &haveY);
        if (haveX) values.Double(dict, kXResolution, x);
        if (haveY) values.Double(dict, kYResolution, y);
    }
    PutNameOrNumber(values, dict, kResolutionUnit, resolutionUnitNames,
                    DefaultedShort(tiff, TIFFTAG_RESOLUTIONUNIT));
    PutNameOrNumber(values, dict, kOrientation, orientationNames,
                    DefaultedShort(tiff, TIFFTAG_ORIENTATION));
    values.Word(dict, kAlpha, AlphaKind(tiff));
    values.Word(dict, kSubfileType, SubfileKind(tiff));
    uint16_t page = 0;
    uint16_t pages = 0;
    if (tiffTable->TIFFGetField(tiff, TIFFTAG_PAGENUMBER, &page, &pages) == 1) {
        Tcl_Obj *pair[2] = {Tcl_NewIntObj(page), Tcl_NewIntObj(pages)};
        values.Value(dict, kPageNumber, Tcl_NewListObj(2, pair));
    }
    PutText(tiff, values, dict, kDescription, TIFFTAG_IMAGEDESCRIPTION, utf8);
    PutText(tiff, values, dict, kSoftware, TIFFTAG_SOFTWARE, utf8);
    PutText(tiff, values, dict, kDateTime, TIFFTAG_DATETIME, utf8);
    PutText(tiff, values, dict, kArtist, TIFFTAG_ARTIST, utf8);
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
 * library cannot read, fails the command with what went wrong. Messages of
 * directories the library did read (it reports some and goes on) are
 * dropped.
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
    PageValues values;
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
        Tcl_ListObjAppendElement(nullptr, pages, DescribeDirectory(tiff, index, utf8, values));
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
                             "\": a safe interpreter has only \"", Tcl_GetString(objv[0]),
                             " -data value\"", (char *)nullptr);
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
