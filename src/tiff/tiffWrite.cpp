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
    {"smallendian", 1, 1}, {"littleendian", 1, 1}, {"bigendian", 1, 2}, {"network", 1, 2},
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

/* Appends "invalid <what> \"<value>\": should be <should>". */
static int InvalidValue(Tcl_Interp *interp, const char *what, Tcl_Obj *value,
                        const char *should)
{
    Tcl_AppendResult(interp, "invalid ", what, " \"", Tcl_GetStringFromObj(value, nullptr),
                     "\": should be ", should, (char *)nullptr);
    return TCL_ERROR;
}

/* An integer from low to high, or the message for what. */
static int IntegerInRange(Tcl_Interp *interp, Tcl_Obj *value, const char *what, int low,
                          int high, const char *should, int *result)
{
    if (Tcl_GetIntFromObj(nullptr, value, result) != TCL_OK || *result < low ||
        *result > high) {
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
    return IntegerInRange(interp, value, "level", 1, 9, "an integer from 1 to 9",
                          &options->level);
}

static int ParsePredictor(Tcl_Interp *interp, Tcl_Obj *value, WriteOptions *options)
{
    int predictor = MatchKeyword(Tcl_GetStringFromObj(value, nullptr), predictorKeywords);
    if (predictor < 0) return InvalidValue(interp, "predictor", value, "horizontal or none");
    options->predictor = predictor;
    return TCL_OK;
}

/* A RATIONAL holds at most 2^32 - 1; a resolution is never 0. */
static bool ResolutionValue(Tcl_Obj *value, double *result)
{
    return Tcl_GetDoubleFromObj(nullptr, value, result) == TCL_OK && *result > 0.0 &&
           *result <= 4294967295.0;
}

/* {x ?y? ?unit?}: y is x when left out, the unit an inch. */
static int ParseResolution(Tcl_Interp *interp, Tcl_Obj *value, WriteOptions *options)
{
    Tcl_Size count = 0;
    Tcl_Obj **words = nullptr;
    double x = 0.0;
    double y = 0.0;
    int unit = RESUNIT_INCH;
    bool ok = Tcl_ListObjGetElements(nullptr, value, &count, &words) == TCL_OK &&
              count >= 1 && count <= 3 && ResolutionValue(words[0], &x);
    if (ok) {
        int next = 1;
        y = x;
        if (count > 1 && ResolutionValue(words[1], &y)) next = 2;
        if (next < count) {
            unit = MatchKeyword(Tcl_GetStringFromObj(words[next], nullptr),
                                resolutionUnitKeywords);
            next++;
        }
        ok = unit >= 0 && next == count;
    }
    if (!ok) {
        return InvalidValue(interp, "resolution", value,
                            "x ?y? ?unit?, with positive numbers up to 4294967295 and a unit "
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
    if (IntegerInRange(interp, value, "rowsperstrip", 1, INT_MAX, "a positive integer",
                       &rows) != TCL_OK) {
        return TCL_ERROR;
    }
    if (options->scheme == COMPRESSION_JPEG && rows % 8 != 0) {
        return InvalidValue(interp, "rowsperstrip", value,
                            "a multiple of 8 with compression jpeg");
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
    Tcl_AppendResult(interp, "format option \"", option.name,
                     "\" does not apply to compression ", chosen, ": only to ",
                     option.appliesTo[0], (char *)nullptr);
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
        if (values[k] != nullptr && CheckApplies(interp, writeOptions[k], options.scheme) != TCL_OK) {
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
        const unsigned char *pixel =
            block.pixelPtr + block.offset[0] + int64_t(row) * block.pitch;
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
        tiffTable->TIFFSetField(tiff, options.scheme == COMPRESSION_PIXARLOG
                                          ? TIFFTAG_PIXARLOGQUALITY
                                          : TIFFTAG_ZIPQUALITY,
                                options.level);
    }
    if (options.predictor != PREDICTOR_NONE) {
        tiffTable->TIFFSetField(tiff, TIFFTAG_PREDICTOR, options.predictor);
    }
}

/* A metadata key's value as a resolution: a number above 0 that a TIFF
 * rational can hold. Leaves *value alone when the key is absent. */
static int MetadataNumber(Tcl_Interp *interp, Tcl_Obj *metadata, const char *key,
                          double *value)
{
    Tcl_Obj *keyObj = Tcl_NewStringObj(key, -1);
    Tcl_IncrRefCount(keyObj);
    Tcl_Obj *valueObj = nullptr;
    int result = Tcl_DictObjGet(interp, metadata, keyObj, &valueObj);
    Tcl_DecrRefCount(keyObj);
    if (result != TCL_OK || valueObj == nullptr) return result;
    double number;
    if (Tcl_GetDoubleFromObj(nullptr, valueObj, &number) != TCL_OK || !std::isfinite(number) ||
        number <= 0 || number > double(UINT32_MAX)) {
        Tcl_AppendResult(interp, "invalid ", key, " metadata \"", Tcl_GetString(valueObj),
                         "\": should be a number above 0 and at most 4294967295",
                         (char *)nullptr);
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
    if (!(y <= double(UINT32_MAX)) || y * double(UINT32_MAX) < 1) {
        char text[64];
        std::snprintf(text, sizeof text, "%g", y);
        Tcl_AppendResult(interp, "the metadata's DPI and aspect give a vertical resolution of ",
                         text, " dots per inch, which a TIFF file cannot hold",
                         (char *)nullptr);
        return TCL_ERROR;
    }
    options->xResolution = x;
    options->yResolution = y;
    return TCL_OK;
}

static int NoMemoryToWrite(Tcl_Interp *interp, uint32_t width, uint32_t height)
{
    char size[64];
    std::snprintf(size, sizeof size, "%lu x %lu", static_cast<unsigned long>(width),
                  static_cast<unsigned long>(height));
    Tcl_AppendResult(interp, "not enough memory to write an image of ", size, " pixels",
                     (char *)nullptr);
    return TCL_ERROR;
}

/*
 * EncodeFromBlock: sets the directory's tags and writes the block as 8-bit
 * grey (when red, green and blue offsets coincide) or RGB samples, alpha
 * behind them when the options ask for it, in strips of the options' rows
 * (one strip by default). Returns TCL_ERROR when a strip write fails or the
 * TIFF library reported an error (left pending for the caller), or when the
 * strip buffer cannot be had.
 */
int EncodeFromBlock(Tcl_Interp *interp, TIFF *tiff, const WriteOptions &options,
                    const Tk_PhotoImageBlock &block)
{
    const int scheme = options.scheme;
    bool grey = block.offset[0] == block.offset[1] && block.offset[0] == block.offset[2];
    const SampleLayout layout{grey ? 1 : 3, options.alpha};
    const int n = layout.Samples();
    uint32_t width = static_cast<uint32_t>(block.width);
    uint32_t height = static_cast<uint32_t>(block.height);
    uint32_t stripRows = options.rowsPerStrip;
    if (stripRows == 0 || stripRows > height) stripRows = height;

    tiffTable->TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, width);
    tiffTable->TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, height);
    tiffTable->TIFFSetField(tiff, TIFFTAG_COMPRESSION, scheme);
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
    tiffTable->TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, n);
    tiffTable->TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC,
                            grey ? PHOTOMETRIC_MINISBLACK : PHOTOMETRIC_RGB);
    if (layout.alpha) {
        uint16_t extra = EXTRASAMPLE_UNASSALPHA;
        tiffTable->TIFFSetField(tiff, TIFFTAG_EXTRASAMPLES, 1, &extra);
    }
    SetCodecTags(tiff, options);

    const size_t rowBytes = size_t(n) * width;
    const bool direct = BlockIsStrips(block, layout);
    /*
     * How the strips reach the library. Packed whole by default, in one
     * call, as the codecs of this package want them. Uncompressed samples
     * need no copy of a whole strip: a strip larger than a piece is
     * appended a few hundred kilobytes at a time from one small buffer that
     * stays in the cache (the file is the same byte for byte). Nor do LZW,
     * PackBits and this package's JPEG, whose coding of a strip is that of
     * its rows one after the other: their rows go in a piece at a time, and
     * their coded data gathers in a small buffer too. What is saved is two buffers of
     * several bytes a pixel, whose first touch costs more than filling
     * them. This package's Deflate (with no predictor, whose methods read
     * the data before the codec) and PixarLog take the rows from a source
     * instead: their worker threads pack what they compress.
     */
    enum class Feed { kWhole, kRaw, kRows, kSource };
    Feed feed = Feed::kWhole;
    const bool streamCoder = scheme == COMPRESSION_LZW || scheme == COMPRESSION_PACKBITS ||
                             scheme == COMPRESSION_JPEG;
    if (rowBytes == 0 || height == 0) {
        /* Nothing to cut: the one strip write says what is wrong. */
    } else if (scheme == COMPRESSION_NONE && tiffTable->TIFFWriteRawStrip != nullptr) {
        feed = Feed::kRaw;
    } else if (streamCoder && tiffTable->TIFFWriteBufferSetup != nullptr &&
               tiffTable->TIFFWriteScanline != nullptr) {
        if (tiffTable->TIFFWriteBufferSetup(tiff, nullptr, kCodedBufferBytes) != 1) {
            return TCL_ERROR;
        }
        /* From the block's own memory the whole strip costs no copy. */
        if (!direct) feed = Feed::kRows;
    } else if (!direct && options.predictor == PREDICTOR_NONE && CodecTakesStripSource(tiff)) {
        feed = Feed::kSource;
    }
    uint32_t pieceRows = stripRows;
    if (feed == Feed::kRaw || feed == Feed::kRows) {
        uint64_t fit = kWritePieceBytes / rowBytes;
        if (fit == 0) fit = 1;
        if (fit < pieceRows) {
            /* Pieces of equal size, so no strip ends in a sliver of rows. */
            uint64_t pieces = (pieceRows + fit - 1) / fit;
            pieceRows = static_cast<uint32_t>((pieceRows + pieces - 1) / pieces);
        }
    }
    char *taken = nullptr;
    if (!direct && feed != Feed::kSource) {
        uint64_t bufferBytes = uint64_t(pieceRows) * rowBytes;
        if (bufferBytes > UINT_MAX ||
            (taken = static_cast<char *>(Tcl_AttemptAlloc(static_cast<unsigned int>(bufferBytes)))) == nullptr) {
            return NoMemoryToWrite(interp, width, height);
        }
    }
    unsigned char *buffer = reinterpret_cast<unsigned char *>(taken);
    bool ok = true;
    /* An empty image still makes its one strip write, so that the library
     * says what is wrong with it. */
    for (uint32_t strip = 0, first = 0; ok && (first < height || strip == 0);
         strip++, first += stripRows) {
        uint32_t rows = height - first < stripRows ? height - first : stripRows;
        tmsize_t stripBytes = static_cast<tmsize_t>(uint64_t(rows) * rowBytes);
        if (direct && feed == Feed::kRaw) {
            ok = tiffTable->TIFFWriteRawStrip(
                     tiff, strip, block.pixelPtr + int64_t(first) * block.pitch, stripBytes) != -1;
        } else if (direct) {
            ok = tiffTable->TIFFWriteEncodedStrip(
                     tiff, strip, block.pixelPtr + int64_t(first) * block.pitch, stripBytes) != -1;
        } else if (feed == Feed::kWhole) {
            PackStrip(block, layout, first, rows, buffer);
            ok = tiffTable->TIFFWriteEncodedStrip(tiff, strip, buffer, stripBytes) != -1;
        } else if (feed == Feed::kSource) {
            BlockRows blockRows{&block, layout, first, rows, rowBytes, nullptr, false};
            StripSource source{tiff, strip, rows, rowBytes, &blockRows, BlockRows::Pack,
                               BlockRows::Whole};
            {
                StripSourceScope scope(&source);
                ok = tiffTable->TIFFWriteEncodedStrip(tiff, strip, nullptr, stripBytes) != -1;
            }
            if (blockRows.whole != nullptr) Tcl_Free(reinterpret_cast<char *>(blockRows.whole));
            if (blockRows.starved) return NoMemoryToWrite(interp, width, height);
        } else {
            for (uint32_t row = first; ok && row < first + rows; row += pieceRows) {
                uint32_t piece = first + rows - row < pieceRows ? first + rows - row : pieceRows;
                PackRows(block, layout, row, piece, buffer);
                if (feed == Feed::kRaw) {
                    ok = tiffTable->TIFFWriteRawStrip(tiff, strip, buffer,
                                                      static_cast<tmsize_t>(piece * rowBytes)) != -1;
                    continue;
                }
                /* The library writes the last of a strip's data when it
                 * moves to the next strip or writes the directory, both of
                 * which report a failure. */
                for (uint32_t r = 0; ok && r < piece; r++) {
                    ok = tiffTable->TIFFWriteScanline(tiff, buffer + size_t(r) * rowBytes,
                                                      row + r, 0) != -1;
                }
            }
        }
        ok = ok && !LibraryMessagePending();
    }
    if (taken != nullptr) Tcl_Free(taken);
    return ok && !LibraryMessagePending() ? TCL_OK : TCL_ERROR;
}
