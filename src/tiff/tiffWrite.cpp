/*
 * Writing a photo block as TIFF: the write options, and the directory with
 * its strips of 8-bit grey or RGB samples, alpha behind them on request.
 */
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "tiffFormat.h"
#include "tiffLibraries.h"
#include "tiffLimits.h"
#include "tiffMessage.h"
#include "tiffPrefault.h"
#include "tiffStripSource.h"
#include "tiffWorkers.h"

static const char *const kModeNative = "w";
static const char *const kModeLittle = "wl";
static const char *const kModeBig = "wb";

/* A keyword of an option value, accepted as any leading part of at least
 * shortest characters; the first entry that matches wins. */
struct Keyword {
    const char *word;
    size_t shortest;
    int value;
};

/* The compressions a photo can be written with. "l" and "p" alone stay
 * ambiguous; "deflate" writes 32946, never 8. */
static const Keyword compressionKeywords[] = {
    {"deflate", 1, COMPRESSION_DEFLATE},   {"jpeg", 1, COMPRESSION_JPEG},
    {"logluv", 2, COMPRESSION_SGILOG},     {"lzw", 2, COMPRESSION_LZW},
    {"packbits", 2, COMPRESSION_PACKBITS}, {"pixarlog", 2, COMPRESSION_PIXARLOG},
    {"none", 1, COMPRESSION_NONE},
};

/* Byte orders, as indexes into byteOrderModes. */
static const Keyword byteOrderKeywords[] = {
    {"smallendian", 1, 1},
    {"littleendian", 1, 1},
    {"bigendian", 1, 2},
    {"network", 1, 2},
};
static const char *const byteOrderModes[] = {kModeNative, kModeLittle, kModeBig};

static const Keyword predictorKeywords[] = {
    {"none", 1, PREDICTOR_NONE},
    {"horizontal", 1, PREDICTOR_HORIZONTAL},
};

static const Keyword resolutionUnitKeywords[] = {
    {"inch", 1, RESUNIT_INCH},
    {"cm", 1, RESUNIT_CENTIMETER},
    {"none", 1, RESUNIT_NONE},
};

/* The value of the first keyword that the text abbreviates (a byte
 * comparison: upper case and text longer than the keyword never match), or
 * -1. */
template <size_t N>
static int MatchKeyword(const char *text, const Keyword (&keywords)[N])
{
    size_t n = std::strlen(text);
    for (const Keyword &k : keywords) {
        if (n >= k.shortest && n <= std::strlen(k.word) && std::strncmp(text, k.word, n) == 0) {
            return k.value;
        }
    }
    return -1;
}

/* The keyword a compression is written under, for messages. */
static const char *CompressionKeyword(int scheme)
{
    for (const Keyword &k : compressionKeywords) {
        if (k.value == scheme) return k.word;
    }
    return "none";
}

/* Appends "invalid <what> \"<value>\": should be <should>"; what begins
 * with the option's name, which the error code gives. */
static int InvalidValue(Tcl_Interp *interp, const char *what, Tcl_Obj *value, const char *should)
{
    Tcl_AppendResult(interp, "invalid ", what, " \"", Tcl_GetStringFromObj(value, nullptr),
                     "\": should be ", should, (char *)nullptr);
    SetValueError(interp, what);
    return TCL_ERROR;
}

/* An integer from low to high, or the message for what. */
static int IntegerInRange(Tcl_Interp *interp, Tcl_Obj *value, const char *what, int low, int high,
                          const char *should, int *result)
{
    if (Tcl_GetIntFromObj(nullptr, value, result) != TCL_OK || *result < low || *result > high) {
        return InvalidValue(interp, what, value, should);
    }
    return TCL_OK;
}

/* The parsers of the option values, one per option. Each sets its member
 * of the options or leaves its message in the result. */
static int ParseCompression(Tcl_Interp *interp, Tcl_Obj *value, WriteOptions *options)
{
    int scheme = MatchKeyword(Tcl_GetStringFromObj(value, nullptr), compressionKeywords);
    if (scheme < 0) {
        return InvalidValue(interp, "compression mode", value,
                            "deflate, jpeg, logluv, lzw, packbits, pixarlog, or none");
    }
    options->scheme = scheme;
    return TCL_OK;
}

static int ParseByteOrder(Tcl_Interp *interp, Tcl_Obj *value, WriteOptions *options)
{
    const char *text = Tcl_GetStringFromObj(value, nullptr);
    int order = text[0] == '\0' ? 0 : MatchKeyword(text, byteOrderKeywords);
    if (order < 0) {
        return InvalidValue(interp, "byteorder", value,
                            "bigendian, littleendian, network, smallendian, or {}");
    }
    options->mode = byteOrderModes[order];
    return TCL_OK;
}

static int ParseQuality(Tcl_Interp *interp, Tcl_Obj *value, WriteOptions *options)
{
    return IntegerInRange(interp, value, "quality", 1, 100, "an integer from 1 to 100",
                          &options->quality);
}

static int ParseLevel(Tcl_Interp *interp, Tcl_Obj *value, WriteOptions *options)
{
    return IntegerInRange(interp, value, "level", 1, 9, "an integer from 1 to 9", &options->level);
}

static int ParsePredictor(Tcl_Interp *interp, Tcl_Obj *value, WriteOptions *options)
{
    int predictor = MatchKeyword(Tcl_GetStringFromObj(value, nullptr), predictorKeywords);
    if (predictor < 0) return InvalidValue(interp, "predictor", value, "horizontal or none");
    options->predictor = predictor;
    return TCL_OK;
}

/* The library keeps a resolution as a float and writes that float as a
 * RATIONAL of two 32-bit numbers, which holds 1 / (2^32 - 1) to 2^32 - 1:
 * a value fits when its float lies in there. Past either end the library
 * wrote 0 (or a zero denominator) and said nothing. */
static bool ResolutionFits(double value)
{
    if (!(value > 0.0) || !std::isfinite(value) || value > 3.4e38) return false;
    const double stored = static_cast<float>(value);
    return stored >= 1.0 / 4294967295.0 && stored <= 4294967295.0;
}
/* The range in messages: the ends as floats, the float after 2^-32 and
 * the one before 2^32. */
#define PIXL_RESOLUTION_RANGE "from 2.3283067e-10 to 4294967040"

static bool ResolutionValue(Tcl_Obj *value, double *result)
{
    return Tcl_GetDoubleFromObj(nullptr, value, result) == TCL_OK && ResolutionFits(*result);
}

/* {x ?y? ?unit?}: y is x when left out, the unit an inch. */
static int ParseResolution(Tcl_Interp *interp, Tcl_Obj *value, WriteOptions *options)
{
    Tcl_Size count = 0;
    Tcl_Obj **words = nullptr;
    double x = 0.0;
    double y = 0.0;
    int unit = RESUNIT_INCH;
    bool ok = Tcl_ListObjGetElements(nullptr, value, &count, &words) == TCL_OK && count >= 1 &&
              count <= 3 && ResolutionValue(words[0], &x);
    if (ok) {
        int next = 1;
        y = x;
        if (count > 1 && ResolutionValue(words[1], &y)) next = 2;
        if (next < count) {
            unit = MatchKeyword(Tcl_GetStringFromObj(words[next], nullptr), resolutionUnitKeywords);
            next++;
        }
        ok = unit >= 0 && next == count;
    }
    if (!ok) {
        return InvalidValue(interp, "resolution", value,
                            "x ?y? ?unit?, with numbers " PIXL_RESOLUTION_RANGE " and a unit "
                            "of inch, cm, or none");
    }
    options->xResolution = x;
    options->yResolution = y;
    options->resolutionUnit = unit;
    return TCL_OK;
}

/* JPEG strips are whole blocks of 8 rows, except the last. */
static int ParseRowsPerStrip(Tcl_Interp *interp, Tcl_Obj *value, WriteOptions *options)
{
    int rows;
    if (IntegerInRange(interp, value, "rowsperstrip", 1, INT_MAX, "a positive integer", &rows) !=
        TCL_OK) {
        return TCL_ERROR;
    }
    if (options->scheme == COMPRESSION_JPEG && rows % 8 != 0) {
        return InvalidValue(interp, "rowsperstrip", value, "a multiple of 8 with compression jpeg");
    }
    options->rowsPerStrip = static_cast<uint32_t>(rows);
    return TCL_OK;
}

static int ParseAlpha(Tcl_Interp *interp, Tcl_Obj *value, WriteOptions *options)
{
    int alpha;
    if (Tcl_GetBooleanFromObj(nullptr, value, &alpha) != TCL_OK) {
        return InvalidValue(interp, "alpha", value, "a boolean");
    }
    options->alpha = alpha != 0;
    return TCL_OK;
}

/* One write option: its name, the parser of its value and the compressions
 * it applies to (none listed: every one). Values are parsed in the table's
 * order, so the compression is known to the options after it. */
struct WriteOption {
    const char *name;
    int (*parse)(Tcl_Interp *, Tcl_Obj *, WriteOptions *);
    const char *appliesTo[3];
};

static int ParseAppend(Tcl_Interp *interp, Tcl_Obj *value, WriteOptions *options)
{
    int append;
    if (Tcl_GetBooleanFromObj(interp, value, &append) != TCL_OK) return TCL_ERROR;
    options->append = append != 0;
    return TCL_OK;
}

static const WriteOption writeOptions[] = {
    {"-compression", ParseCompression, {}},
    {"-byteorder", ParseByteOrder, {}},
    {"-quality", ParseQuality, {"jpeg"}},
    {"-level", ParseLevel, {"deflate", "pixarlog"}},
    {"-predictor", ParsePredictor, {"deflate", "lzw"}},
    {"-resolution", ParseResolution, {}},
    {"-rowsperstrip", ParseRowsPerStrip, {}},
    {"-alpha", ParseAlpha, {}},
    {"-append", ParseAppend, {}},
    {nullptr, nullptr, {}},
};
constexpr int kWriteOptionCount = sizeof writeOptions / sizeof writeOptions[0] - 1;

/* TCL_OK when the option applies to the chosen compression; otherwise the
 * message names the compressions it does apply to. */
static int CheckApplies(Tcl_Interp *interp, const WriteOption &option, int scheme)
{
    const char *chosen = CompressionKeyword(scheme);
    int listed = 0;
    for (const char *keyword : option.appliesTo) {
        if (keyword == nullptr) break;
        if (std::strcmp(keyword, chosen) == 0) return TCL_OK;
        listed++;
    }
    if (listed == 0) return TCL_OK;
    Tcl_AppendResult(interp, "format option \"", option.name, "\" does not apply to compression ",
                     chosen, ": only to ", option.appliesTo[0], (char *)nullptr);
    SetValueError(interp, option.name);
    for (int k = 1; k < listed; k++) {
        Tcl_AppendResult(interp, k == listed - 1 ? " and " : ", ", option.appliesTo[k],
                         (char *)nullptr);
    }
    return TCL_ERROR;
}

/*
 * ParseWriteOptions: turns the format value into the write options. The
 * last value given for an option counts; values are then parsed in the
 * table's order, the first bad one reported, and last each option is
 * checked against the compression.
 */
int ParseWriteOptions(Tcl_Interp *interp, Tcl_Obj *format, WriteOptions *optionsPtr)
{
    WriteOptions &options = *optionsPtr;
    options = WriteOptions{};
    options.mode = kModeNative;
    Tcl_Size count = 0;
    Tcl_Obj **elements = nullptr;
    if (baseTable->pixlListElements(interp, format, &count, &elements) != TCL_OK) {
        return TCL_ERROR;
    }

    Tcl_Obj *values[kWriteOptionCount] = {};
    for (int i = 1; i < count; i += 2) {
        int index;
        if (Tcl_GetIndexFromObjStruct(interp, elements[i], writeOptions, sizeof(WriteOption),
                                      "format option", 0, &index) != TCL_OK) {
            return TCL_ERROR;
        }
        if (i == count - 1) {
            Tcl_AppendResult(interp, "No value for option \"",
                             Tcl_GetStringFromObj(elements[i], nullptr), "\"", (char *)nullptr);
            SetMissingValue(interp);
            return TCL_ERROR;
        }
        values[index] = elements[i + 1];
    }
    for (int k = 0; k < kWriteOptionCount; k++) {
        if (values[k] != nullptr && writeOptions[k].parse(interp, values[k], &options) != TCL_OK) {
            return TCL_ERROR;
        }
    }
    for (int k = 0; k < kWriteOptionCount; k++) {
        if (values[k] != nullptr &&
            CheckApplies(interp, writeOptions[k], options.scheme) != TCL_OK) {
            return TCL_ERROR;
        }
    }
    return TCL_OK;
}

/*
 * One row in a photo's own layout (four bytes a pixel: red, green, blue,
 * alpha) as RGB, fully transparent pixels light grey: the same bytes as the
 * general copy below. Nearly every write goes through here, so on a
 * little-endian machine four pixels at a time become three words.
 */
static void PackPhotoRow(const unsigned char *pixel, uint32_t width, unsigned char *out)
{
    uint32_t col = 0;
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    constexpr uint32_t kGrey = 0x00d9d9d9; /* 217, 217, 217 */
    for (; col + 4 <= width; col += 4, pixel += 16, out += 12) {
        uint32_t p[4];
        std::memcpy(p, pixel, sizeof p);
        for (uint32_t &v : p) v = (v >> 24) == 0 ? kGrey : v;
        /* Stored word by word: gathered in an array first, the compiler
         * reads the array back in wider pieces than it wrote it, which stalls
         * the store buffer on every four pixels. */
        uint32_t w0 = (p[0] & 0xffffff) | (p[1] << 24);
        uint32_t w1 = ((p[1] >> 8) & 0xffff) | (p[2] << 16);
        uint32_t w2 = ((p[2] >> 16) & 0xff) | (p[3] << 8);
        std::memcpy(out, &w0, 4);
        std::memcpy(out + 4, &w1, 4);
        std::memcpy(out + 8, &w2, 4);
    }
#endif
    for (; col < width; col++, pixel += 4, out += 3) {
        bool clear = pixel[3] == 0;
        out[0] = clear ? 217 : pixel[0];
        out[1] = clear ? 217 : pixel[1];
        out[2] = clear ? 217 : pixel[2];
    }
}

/* The piece of a strip packed and handed over at a time, when the strip is
 * not handed over whole: well inside a second-level cache. */
constexpr uint64_t kWritePieceBytes = 256 * 1024;
/* The library's buffer for coded data of a strip coded a piece at a time,
 * which it writes out each time it fills. Left to itself, the library makes
 * it as big as the strip, and its first touch costs more than the coding. */
constexpr tmsize_t kCodedBufferBytes = 1 << 20;
/* A strip packed whole is packed on the worker threads, a band of rows of
 * about a grain of work (WorkGrain) each, once it is several bands long. */
constexpr uint64_t kPackBandsAtLeast = 4;

/* How the samples of a pixel are laid out in the strips: colour samples (1
 * grey, 3 red, green, blue), then alpha when it is written. */
struct SampleLayout {
    int colours;
    bool alpha;
    int Samples() const { return colours + (alpha ? 1 : 0); }
};

/* The alpha byte of the block's pixels relative to the red byte, or 0 when
 * the pixels have none: the byte right after the later of red and blue,
 * when the pixel is that long. */
static int AlphaOffset(const Tk_PhotoImageBlock &block)
{
    int m = block.offset[0] > block.offset[2] ? block.offset[0] : block.offset[2];
    return (m + 1 < block.pixelSize) ? m + 1 - block.offset[0] : 0;
}

/*
 * PackRows: rows first .. first + count - 1 of the block into out, in TIFF
 * order. Without alpha in the layout, fully transparent colour pixels
 * become light grey; with it, colours stay as they are and a block without
 * alpha bytes is opaque.
 */
static void PackRows(const Tk_PhotoImageBlock &block, SampleLayout layout, uint32_t first,
                     uint32_t count, unsigned char *out)
{
    const uint32_t width = static_cast<uint32_t>(block.width);
    const size_t rowBytes = size_t(layout.Samples()) * width;
    Prefaulter prefaulter(out, uint64_t(count) * rowBytes);
    int green = block.offset[1] - block.offset[0];
    int blue = block.offset[2] - block.offset[0];
    int alpha = AlphaOffset(block);
    for (uint32_t row = first; row < first + count; row++) {
        const unsigned char *pixel = block.pixelPtr + block.offset[0] + int64_t(row) * block.pitch;
        prefaulter.Ahead(out + rowBytes);
        if (layout.alpha && layout.colours == 3 && block.pixelSize == 4 && green == 1 &&
            blue == 2 && alpha == 3) {
            std::memcpy(out, pixel, rowBytes);
            out += rowBytes;
        } else if (layout.alpha) {
            for (uint32_t col = 0; col < width; col++, pixel += block.pixelSize) {
                *out++ = pixel[0];
                if (layout.colours == 3) {
                    *out++ = pixel[green];
                    *out++ = pixel[blue];
                }
                *out++ = alpha != 0 ? pixel[alpha] : 255;
            }
        } else if (layout.colours == 1) {
            for (uint32_t col = 0; col < width; col++, pixel += block.pixelSize) {
                *out++ = pixel[0];
            }
        } else if (block.pixelSize == 4 && green == 1 && blue == 2 && alpha == 3) {
            PackPhotoRow(pixel, width, out);
            out += rowBytes;
        } else {
            for (uint32_t col = 0; col < width; col++, pixel += block.pixelSize) {
                if (alpha != 0 && pixel[alpha] == 0) {
                    out[0] = out[1] = out[2] = 217;
                } else {
                    out[0] = pixel[0];
                    out[1] = pixel[green];
                    out[2] = pixel[blue];
                }
                out += 3;
            }
        }
    }
}

/* PackRows for a strip packed whole: bands of its rows on the worker
 * threads, when it is big enough to pay for them. */
struct PackBands {
    const Tk_PhotoImageBlock *block;
    SampleLayout layout;
    uint32_t first;
    uint32_t count;
    uint32_t bandRows;
    size_t rowBytes;
    unsigned char *out;

    static bool Job(void *context, size_t index)
    {
        const PackBands &p = *static_cast<const PackBands *>(context);
        uint32_t row = static_cast<uint32_t>(index) * p.bandRows;
        uint32_t rows = p.count - row < p.bandRows ? p.count - row : p.bandRows;
        PackRows(*p.block, p.layout, p.first + row, rows, p.out + row * p.rowBytes);
        return true;
    }
};

static void PackStrip(const Tk_PhotoImageBlock &block, SampleLayout layout, uint32_t first,
                      uint32_t count, unsigned char *out)
{
    const size_t rowBytes = size_t(layout.Samples()) * uint32_t(block.width);
    const unsigned threads = WorkerThreads();
    uint64_t bandRows = rowBytes > 0 ? WorkGrain() / rowBytes : 0;
    if (bandRows == 0) bandRows = 1;
    uint64_t bands = (uint64_t(count) + bandRows - 1) / bandRows;
    if (threads < 2 || bands < kPackBandsAtLeast) {
        PackRows(block, layout, first, count, out);
        return;
    }
    PackBands job{&block, layout, first, count, static_cast<uint32_t>(bandRows), rowBytes, out};
    RunJobs(static_cast<size_t>(bands), threads, PackBands::Job, &job);
}

/* A strip's rows for a codec that takes them from a source: packed from
 * the block on whichever thread asks, or the whole strip packed once when
 * the codec codes it in one go. */
struct BlockRows {
    const Tk_PhotoImageBlock *block;
    SampleLayout layout;
    uint32_t first; /* the strip's first row */
    uint32_t rows;
    size_t rowBytes;
    unsigned char *whole;
    bool starved; /* no memory for the whole strip */

    static void Pack(void *context, uint32_t first, uint32_t count, uint8_t *out)
    {
        const BlockRows &r = *static_cast<const BlockRows *>(context);
        PackRows(*r.block, r.layout, r.first + first, count, out);
    }

    static const uint8_t *Whole(void *context)
    {
        BlockRows &r = *static_cast<BlockRows *>(context);
        uint64_t bytes = uint64_t(r.rows) * r.rowBytes;
        if (r.whole == nullptr && bytes <= UINT_MAX) {
            r.whole = reinterpret_cast<unsigned char *>(
                Tcl_AttemptAlloc(static_cast<unsigned int>(bytes)));
            if (r.whole != nullptr) PackStrip(*r.block, r.layout, r.first, r.rows, r.whole);
        }
        r.starved = r.whole == nullptr;
        return r.whole;
    }
};

/* True when the block's memory holds exactly the strips' bytes: no gaps,
 * the samples in TIFF order and nothing else in a pixel. */
static bool BlockIsStrips(const Tk_PhotoImageBlock &block, SampleLayout layout)
{
    const int n = layout.Samples();
    if (block.pitch != n * block.width || block.pixelSize != n) return false;
    if (layout.alpha && AlphaOffset(block) != n - 1) return false;
    return layout.colours == 1 ||
           (block.offset[0] == 0 && block.offset[1] == 1 && block.offset[2] == 2);
}

/* The codec settings and the Predictor tag the options ask for; nothing is
 * set for an option left at its default, so such a write makes the same
 * calls as ever. */
static void SetCodecTags(TIFF *tiff, const WriteOptions &options)
{
    if (options.quality != 0) {
        tiffTable->TIFFSetField(tiff, TIFFTAG_JPEGQUALITY, options.quality);
    }
    if (options.level != 0) {
        tiffTable->TIFFSetField(tiff,
                                options.scheme == COMPRESSION_PIXARLOG ? TIFFTAG_PIXARLOGQUALITY
                                                                       : TIFFTAG_ZIPQUALITY,
                                options.level);
    }
    if (options.predictor != PREDICTOR_NONE) {
        tiffTable->TIFFSetField(tiff, TIFFTAG_PREDICTOR, options.predictor);
    }
}

/* A metadata key's value as a resolution: a number above 0 that a TIFF
 * rational can hold. Leaves *value alone when the key is absent. */
static int MetadataNumber(Tcl_Interp *interp, Tcl_Obj *metadata, const char *key, double *value)
{
    Tcl_Obj *keyObj = Tcl_NewStringObj(key, -1);
    Tcl_IncrRefCount(keyObj);
    Tcl_Obj *valueObj = nullptr;
    int result = Tcl_DictObjGet(interp, metadata, keyObj, &valueObj);
    Tcl_DecrRefCount(keyObj);
    if (result != TCL_OK || valueObj == nullptr) return result;
    /* DPI is the resolution across as written; aspect only a ratio. */
    const bool resolution = std::strcmp(key, "DPI") == 0;
    double number;
    if (Tcl_GetDoubleFromObj(nullptr, valueObj, &number) != TCL_OK ||
        (resolution ? !ResolutionFits(number)
                    : !std::isfinite(number) || number <= 0 || number > double(UINT32_MAX))) {
        Tcl_AppendResult(interp, "invalid ", key, " metadata \"", Tcl_GetString(valueObj),
                         resolution ? "\": should be a number " PIXL_RESOLUTION_RANGE
                                    : "\": should be a number above 0 and at most 4294967295",
                         (char *)nullptr);
        SetValueError(interp, key);
        return TCL_ERROR;
    }
    *value = number;
    return TCL_OK;
}

int ResolutionFromMetadata(Tcl_Interp *interp, Tcl_Obj *metadata, WriteOptions *options)
{
    if (metadata == nullptr || options->xResolution > 0) return TCL_OK;
    double dpi = 0;
    double aspect = 0;
    if (MetadataNumber(interp, metadata, "DPI", &dpi) != TCL_OK ||
        MetadataNumber(interp, metadata, "aspect", &aspect) != TCL_OK) {
        return TCL_ERROR;
    }
    if (dpi == 0 && aspect == 0) return TCL_OK;
    double x = dpi > 0 ? dpi : kDefaultResolution;
    double y = aspect > 0 ? x * aspect : x;
    if (!ResolutionFits(y)) {
        char text[64];
        std::snprintf(text, sizeof text, "%g", y);
        Tcl_AppendResult(interp, "the metadata's DPI and aspect give a vertical resolution of ",
                         text, " dots per inch, which a TIFF file cannot hold", (char *)nullptr);
        SetErrorKind(interp, ErrorKind::kLimit);
        return TCL_ERROR;
    }
    options->xResolution = x;
    options->yResolution = y;
    return TCL_OK;
}

static int NoMemoryToWrite(Tcl_Interp *interp, uint32_t width, uint32_t height)
{
    Tcl_AppendResult(interp, "not enough memory to write an image of ",
                     ImageSizeText(width, height).text, " pixels", (char *)nullptr);
    SetErrorKind(interp, ErrorKind::kMemory);
    return TCL_ERROR;
}

/* Sets the directory's tags for the block's samples in strips of
 * stripRows rows. */
static void SetDirectoryTags(TIFF *tiff, const WriteOptions &options, SampleLayout layout,
                             uint32_t width, uint32_t height, uint32_t stripRows)
{
    tiffTable->TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, width);
    tiffTable->TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, height);
    tiffTable->TIFFSetField(tiff, TIFFTAG_COMPRESSION, options.scheme);
    tiffTable->TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    /* Set twice on purpose: codecs and other users watching the tag calls
     * see the sequence every release has made; only the second value,
     * set once the sample size is known, reaches the file. */
    tiffTable->TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, 1);
    tiffTable->TIFFSetField(tiff, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT);
    tiffTable->TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, stripRows);
    tiffTable->TIFFSetField(tiff, TIFFTAG_RESOLUTIONUNIT, options.resolutionUnit);
    tiffTable->TIFFSetField(tiff, TIFFTAG_XRESOLUTION,
                            options.xResolution > 0 ? options.xResolution : kDefaultResolution);
    tiffTable->TIFFSetField(tiff, TIFFTAG_YRESOLUTION,
                            options.yResolution > 0 ? options.yResolution : kDefaultResolution);
    tiffTable->TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 8);
    tiffTable->TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, layout.Samples());
    tiffTable->TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC,
                            layout.colours == 1 ? PHOTOMETRIC_MINISBLACK : PHOTOMETRIC_RGB);
    if (layout.alpha) {
        uint16_t extra = EXTRASAMPLE_UNASSALPHA;
        tiffTable->TIFFSetField(tiff, TIFFTAG_EXTRASAMPLES, 1, &extra);
    }
    SetCodecTags(tiff, options);
}

/*
 * How the strips reach the library. Each way makes the same file byte for
 * byte; they differ in what they copy and on which threads.
 */
enum class Feed {
    /* Each strip straight from the block, whose memory holds exactly its
     * bytes: no copy at all. */
    kOneShot,
    /* Each strip packed whole into one buffer and written in one call, as
     * the codecs of this package want them when they cannot take a source. */
    kWhole,
    /* A piece of rows at a time from one small buffer that stays in the
     * cache: appended raw to an uncompressed strip, or row by row to a
     * coder whose coding of a strip is that of its rows one after the
     * other (LZW, PackBits, this package's JPEG), whose coded data gathers
     * in a small buffer too. What is saved is two buffers of several bytes
     * a pixel, whose first touch costs more than filling them. */
    kPieces,
    /* No data handed over: the codec's workers pack the rows they
     * compress from a source (this package's Deflate without a predictor,
     * whose methods would read the data before the codec, and PixarLog). */
    kSource,
};

/* What every feed needs to know. */
struct StripWrite {
    Tcl_Interp *interp;
    TIFF *tiff;
    const Tk_PhotoImageBlock &block;
    SampleLayout layout;
    uint32_t width, height;
    uint32_t stripRows; /* rows of every strip but the last */
    size_t rowBytes;    /* bytes of a row in the strips */
    bool raw;           /* uncompressed samples, appended without the coder */

    uint32_t Strips() const
    {
        /* An empty image still makes its one strip write, so that the
         * library says what is wrong with it. */
        return height == 0 ? 1 : uint32_t((uint64_t(height) + stripRows - 1) / stripRows);
    }
    uint32_t First(uint32_t strip) const { return strip * stripRows; }
    uint32_t Rows(uint32_t strip) const
    {
        uint32_t first = First(strip);
        return height - first < stripRows ? height - first : stripRows;
    }
    tmsize_t Bytes(uint32_t rows) const { return static_cast<tmsize_t>(uint64_t(rows) * rowBytes); }
    /* A strip's write went well: the library said so and reported nothing. */
    static bool Done(bool ok) { return ok && !LibraryMessagePending(); }
};

/* Chooses the feed, and readies the library for it. false when the
 * library could not be readied (its message is pending). */
static bool ChooseFeed(const StripWrite &w, const WriteOptions &options, Feed *feed)
{
    const int scheme = options.scheme;
    const bool direct = BlockIsStrips(w.block, w.layout);
    const bool streamCoder =
        scheme == COMPRESSION_LZW || scheme == COMPRESSION_PACKBITS || scheme == COMPRESSION_JPEG;
    *feed = direct ? Feed::kOneShot : Feed::kWhole;
    if (w.rowBytes == 0 || w.height == 0) {
        /* Nothing to cut: the one strip write says what is wrong. */
    } else if (w.raw) {
        if (!direct) *feed = Feed::kPieces;
    } else if (streamCoder && tiffTable->TIFFWriteBufferSetup != nullptr &&
               tiffTable->TIFFWriteScanline != nullptr) {
        /* The coded data gathers in a small buffer even when the rows come
         * straight from the block. */
        if (tiffTable->TIFFWriteBufferSetup(w.tiff, nullptr, kCodedBufferBytes) != 1) {
            return false;
        }
        if (!direct) *feed = Feed::kPieces;
    } else if (!direct && options.predictor == PREDICTOR_NONE && CodecTakesStripSource(w.tiff)) {
        *feed = Feed::kSource;
    }
    return true;
}

/* A buffer of rows rows of the strips, from Tcl's allocator; null when it
 * cannot be had. */
static unsigned char *RowBuffer(const StripWrite &w, uint32_t rows)
{
    uint64_t bytes = uint64_t(rows) * w.rowBytes;
    if (bytes > UINT_MAX) return nullptr;
    return reinterpret_cast<unsigned char *>(Tcl_AttemptAlloc(static_cast<unsigned int>(bytes)));
}

static int FeedOneShot(const StripWrite &w)
{
    for (uint32_t strip = 0; strip < w.Strips(); strip++) {
        unsigned char *rows = w.block.pixelPtr + int64_t(w.First(strip)) * w.block.pitch;
        tmsize_t bytes = w.Bytes(w.Rows(strip));
        bool ok = w.raw ? tiffTable->TIFFWriteRawStrip(w.tiff, strip, rows, bytes) != -1
                        : tiffTable->TIFFWriteEncodedStrip(w.tiff, strip, rows, bytes) != -1;
        if (!StripWrite::Done(ok)) return TCL_ERROR;
    }
    return TCL_OK;
}

static int FeedWhole(const StripWrite &w)
{
    unsigned char *buffer = RowBuffer(w, w.stripRows);
    if (buffer == nullptr) return NoMemoryToWrite(w.interp, w.width, w.height);
    int result = TCL_OK;
    for (uint32_t strip = 0; result == TCL_OK && strip < w.Strips(); strip++) {
        uint32_t rows = w.Rows(strip);
        PackStrip(w.block, w.layout, w.First(strip), rows, buffer);
        bool ok = tiffTable->TIFFWriteEncodedStrip(w.tiff, strip, buffer, w.Bytes(rows)) != -1;
        if (!StripWrite::Done(ok)) result = TCL_ERROR;
    }
    Tcl_Free(reinterpret_cast<char *>(buffer));
    return result;
}

/* The rows of a piece: as many as fit kWritePieceBytes, evened out so that
 * no strip ends in a sliver of rows. */
static uint32_t PieceRows(const StripWrite &w)
{
    uint32_t pieceRows = w.stripRows;
    uint64_t fit = kWritePieceBytes / w.rowBytes;
    if (fit == 0) fit = 1;
    if (fit < pieceRows) {
        uint64_t pieces = (pieceRows + fit - 1) / fit;
        pieceRows = static_cast<uint32_t>((pieceRows + pieces - 1) / pieces);
    }
    return pieceRows;
}

static int FeedPieces(const StripWrite &w)
{
    const uint32_t pieceRows = PieceRows(w);
    unsigned char *buffer = RowBuffer(w, pieceRows);
    if (buffer == nullptr) return NoMemoryToWrite(w.interp, w.width, w.height);
    int result = TCL_OK;
    for (uint32_t strip = 0; result == TCL_OK && strip < w.Strips(); strip++) {
        const uint32_t first = w.First(strip);
        const uint32_t end = first + w.Rows(strip);
        bool ok = true;
        for (uint32_t row = first; ok && row < end; row += pieceRows) {
            uint32_t piece = end - row < pieceRows ? end - row : pieceRows;
            PackRows(w.block, w.layout, row, piece, buffer);
            if (w.raw) {
                ok = tiffTable->TIFFWriteRawStrip(w.tiff, strip, buffer, w.Bytes(piece)) != -1;
                continue;
            }
            /* The library writes the last of a strip's data when it moves
             * to the next strip or writes the directory, both of which
             * report a failure. */
            for (uint32_t r = 0; ok && r < piece; r++) {
                ok = tiffTable->TIFFWriteScanline(w.tiff, buffer + size_t(r) * w.rowBytes, row + r,
                                                  0) != -1;
            }
        }
        if (!StripWrite::Done(ok)) result = TCL_ERROR;
    }
    Tcl_Free(reinterpret_cast<char *>(buffer));
    return result;
}

static int FeedSource(const StripWrite &w)
{
    for (uint32_t strip = 0; strip < w.Strips(); strip++) {
        const uint32_t rows = w.Rows(strip);
        BlockRows blockRows{&w.block, w.layout, w.First(strip), rows, w.rowBytes, nullptr, false};
        StripSource source{w.tiff,          strip,           rows, w.rowBytes, &blockRows,
                           BlockRows::Pack, BlockRows::Whole};
        bool ok;
        {
            StripSourceScope scope(&source);
            ok = tiffTable->TIFFWriteEncodedStrip(w.tiff, strip, nullptr, w.Bytes(rows)) != -1;
        }
        if (blockRows.whole != nullptr) Tcl_Free(reinterpret_cast<char *>(blockRows.whole));
        if (blockRows.starved) return NoMemoryToWrite(w.interp, w.width, w.height);
        if (!StripWrite::Done(ok)) return TCL_ERROR;
    }
    return TCL_OK;
}

/*
 * EncodeFromBlock: sets the directory's tags and writes the block as 8-bit
 * grey (when red, green and blue offsets coincide) or RGB samples, alpha
 * behind them when the options ask for it, in strips of the options' rows
 * (one strip by default). Returns TCL_ERROR when a strip write fails or the
 * TIFF library reported an error (left pending for the caller), or when a
 * buffer for the strips cannot be had.
 */
int EncodeFromBlock(Tcl_Interp *interp, TIFF *tiff, const WriteOptions &options,
                    const Tk_PhotoImageBlock &block)
{
    bool grey = block.offset[0] == block.offset[1] && block.offset[0] == block.offset[2];
    const SampleLayout layout{grey ? 1 : 3, options.alpha};
    const uint32_t width = static_cast<uint32_t>(block.width);
    const uint32_t height = static_cast<uint32_t>(block.height);
    uint32_t stripRows = options.rowsPerStrip;
    if (stripRows == 0 || stripRows > height) stripRows = height;
    SetDirectoryTags(tiff, options, layout, width, height, stripRows);

    const size_t rowBytes = size_t(layout.Samples()) * width;
    /* An empty image is written through the coder, which refuses it. */
    const bool raw = options.scheme == COMPRESSION_NONE &&
                     tiffTable->TIFFWriteRawStrip != nullptr && rowBytes > 0 && height > 0;
    const StripWrite w{interp, tiff, block, layout, width, height, stripRows, rowBytes, raw};
    Feed feed;
    if (!ChooseFeed(w, options, &feed)) return TCL_ERROR;
    int result = TCL_ERROR;
    switch (feed) {
    case Feed::kOneShot:
        result = FeedOneShot(w);
        break;
    case Feed::kWhole:
        result = FeedWhole(w);
        break;
    case Feed::kPieces:
        result = FeedPieces(w);
        break;
    case Feed::kSource:
        result = FeedSource(w);
        break;
    }
    return result == TCL_OK && !LibraryMessagePending() ? TCL_OK : TCL_ERROR;
}
