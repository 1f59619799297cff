/*
 * Reading one directory of a TIFF into a photo: the read options, and the
 * decoding through the TIFF library's RGBA reader.
 */
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "tiffChain.h"
#include "tiffFormat.h"
#include "tiffLibraries.h"
#include "tiffMessage.h"
#include "tiffBands.h"
#include "tiffLimits.h"
#include "tiffPut.h"
#include "tiffStream.h"
#include "tiffWorkers.h"

/* True when the name is the option or an abbreviation of it of at least two
 * characters ("-i", "-al"). */
static bool IsOption(const char *name, const char *option)
{
    size_t length = std::strlen(name);
    return length >= 2 && length <= std::strlen(option) && std::strncmp(name, option, length) == 0;
}

static int InvalidFormat(Tcl_Interp *interp, Tcl_Obj *format)
{
    if (interp != nullptr) {
        Tcl_AppendResult(interp, "invalid format: \"", baseTable->pixlObjString(format, nullptr),
                         "\": should be tiff ?index? ?-index index? ?-alpha boolean?",
                         (char *)nullptr);
        SetValueError(interp, "FORMAT");
    }
    return TCL_ERROR;
}

/*
 * The format value is "tiff", then an optional index of its own, then
 * option-value pairs. A lone word after the name is always taken as the
 * index, so that "tiff x" says what an index must be.
 */
int ParseReadOptions(Tcl_Interp *interp, Tcl_Obj *format, ReadOptions *options)
{
    Tcl_Size count = 0;
    Tcl_Obj **elements = nullptr;
    if (baseTable->pixlListElements(interp, format, &count, &elements) != TCL_OK) {
        return TCL_ERROR;
    }
    int i = 1;
    if (count == 2) {
        return Tcl_GetIntFromObj(interp, elements[1], &options->index);
    }
    if (count > 2 && (count - 1) % 2 == 1) {
        if (Tcl_GetIntFromObj(nullptr, elements[1], &options->index) != TCL_OK) {
            return InvalidFormat(interp, format);
        }
        i = 2;
    }
    for (; i + 1 < count; i += 2) {
        const char *name = Tcl_GetString(elements[i]);
        if (IsOption(name, "-index")) {
            if (Tcl_GetIntFromObj(interp, elements[i + 1], &options->index) != TCL_OK) {
                return TCL_ERROR;
            }
        } else if (IsOption(name, "-alpha")) {
            int alpha;
            if (Tcl_GetBooleanFromObj(interp, elements[i + 1], &alpha) != TCL_OK) {
                return TCL_ERROR;
            }
            options->alpha = alpha != 0;
        } else {
            return InvalidFormat(interp, format);
        }
    }
    return TCL_OK;
}

/*
 * Steps from the first directory to the chosen one. A negative index reads
 * directories until none is left, then fails. What the library reported
 * about the directories passed over is dropped: it does not concern the one
 * read.
 */
static int StepToDirectory(Tcl_Interp *interp, TIFF *tiff, int index)
{
    /* The message says which index and what the file has instead; the
     * library's reason, when it gave one, follows it. */
    char text[160];
    auto refuse = [interp, &text]() {
        Tcl_AppendResult(interp, text, (char *)nullptr);
        SetErrorKind(interp, ErrorKind::kIndex);
        return TCL_ERROR;
    };
    if (index >= kMaxPages) {
        std::snprintf(text, sizeof text,
                      "no image data for this index %d: the format reads the first %d pages "
                      "only",
                      index, kMaxPages);
        return refuse();
    }
    for (int i = 0; i != index; i++) {
        DropLibraryMessage();
        if (i + 1 == kMaxPages) {
            std::snprintf(text, sizeof text,
                          "no image data for this index %d: the file has more than %d pages, "
                          "more than the format reads",
                          index, kMaxPages);
            return refuse();
        }
        if (tiffTable->TIFFReadDirectory(tiff) != 1) {
            if (LibraryMessagePending()) {
                std::snprintf(text, sizeof text,
                              "no image data for this index %d: the page at index %d cannot be "
                              "read: ",
                              index, i + 1);
            } else {
                std::snprintf(text, sizeof text,
                              "no image data for this index %d: the file has %d page%s", index,
                              i + 1, i == 0 ? "" : "s");
            }
            return refuse();
        }
    }
    return TCL_OK;
}

/* Arrays shorter than the pieces are loaded (the library pads them with
 * pieces of no data) only for up to this many pieces: 16 MiB of arrays. */
constexpr uint32_t kPaddedPieces = uint32_t(1) << 20;

/* The rows a strip or tile covers, within its plane, for messages. */
static void PieceRows(const TIFFDirectory &td, bool tiled, uint32_t width, uint32_t height,
                      uint64_t piece, uint64_t *first, uint64_t *last)
{
    if (tiled) {
        uint32_t across = td.td_tilewidth ? (width + td.td_tilewidth - 1) / td.td_tilewidth : 1;
        uint32_t down = td.td_tilelength ? (height + td.td_tilelength - 1) / td.td_tilelength : 1;
        uint64_t inPlane = uint64_t(across) * down;
        *first = ((piece % (inPlane ? inPlane : 1)) / (across ? across : 1)) * td.td_tilelength;
        *last = *first + td.td_tilelength - 1;
    } else {
        uint32_t perPlane = td.td_stripsperimage ? td.td_stripsperimage : 1;
        *first = uint64_t(piece % perPlane) * td.td_rowsperstrip;
        *last = *first + td.td_rowsperstrip - 1;
    }
    if (*last >= height) *last = height - 1;
}

/*
 * Whether an array of offsets or counts that the library has not loaded
 * yet (it defers them to their first use) lies within the data: its entry
 * as read from the directory, values in the entry itself or at the offset
 * it gives. The library reads no more values than there are pieces.
 */
static bool ArrayInside(const TIFF *tiff, const TIFFDirEntry &entry, uint64_t dataSize)
{
    const uint64_t values = std::min<uint64_t>(entry.tdir_count, tiff->tif_dir.td_nstrips);
    uint64_t size;
    switch (entry.tdir_type) {
    case TIFF_BYTE:
    case TIFF_SBYTE:
        size = 1;
        break;
    case TIFF_SHORT:
    case TIFF_SSHORT:
        size = 2;
        break;
    case TIFF_LONG:
    case TIFF_SLONG:
    case TIFF_IFD:
        size = 4;
        break;
    case TIFF_LONG8:
    case TIFF_SLONG8:
    case TIFF_IFD8:
        size = 8;
        break;
    default:
        return true; /* the library refuses the type itself */
    }
    const bool big = (tiff->tif_flags & TIFF_BIGTIFF) != 0;
    /* Whether the values lie in the entry itself goes by the count the
     * entry gives. */
    if (entry.tdir_count <= (big ? 8u : 4u) / size) return true;
    const uint64_t bytes = values * size;
    uint64_t offset;
    if (big) {
        offset = entry.tdir_offset.toff_long8;
        if (tiff->tif_flags & TIFF_SWAB) offset = __builtin_bswap64(offset);
    } else {
        uint32_t offset32 = entry.tdir_offset.toff_long;
        if (tiff->tif_flags & TIFF_SWAB) offset32 = __builtin_bswap32(offset32);
        offset = offset32;
    }
    return offset <= dataSize && bytes <= dataSize - offset;
}

/* Up to n bytes at offset through the handle's own procedures, as the
 * library reads; the count read. */
static size_t ReadAt(TIFF *tiff, uint64_t offset, unsigned char *out, size_t n)
{
    if (tiff->tif_seekproc(tiff->tif_clientdata, offset, SEEK_SET) != offset) return 0;
    tmsize_t got = tiff->tif_readproc(tiff->tif_clientdata, out, static_cast<tmsize_t>(n));
    return got > 0 ? size_t(got) : 0;
}

/*
 * The library takes the byte counts of an uncompressed image of three
 * strips or more whose first two differ as wrong (some writers fill them
 * with anything) and computes them from the rows, unless it defers loading
 * the arrays, as the read has it do; done here, the strips are the ones it
 * has always read.
 */
static void MendGuessedCounts(TIFF *tiff, uint64_t *counts)
{
    const TIFFDirectory &td = tiff->tif_dir;
    if (tiffTable->TIFFIsTiled(tiff) || td.td_planarconfig != PLANARCONFIG_CONTIG ||
        td.td_nstrips <= 2 || td.td_compression != COMPRESSION_NONE || counts[0] == counts[1] ||
        counts[0] == 0 || counts[1] == 0 || td.td_stripsperimage == 0) {
        return;
    }
    const uint64_t rowBytes = uint64_t(tiffTable->TIFFScanlineSize(tiff));
    const uint64_t rows = td.td_imagelength / td.td_stripsperimage;
    if (rowBytes > 0 && rows > UINT64_MAX / rowBytes) return;
    for (uint32_t i = 0; i < td.td_nstrips; i++) counts[i] = rowBytes * rows;
}

/*
 * Refuses a directory whose strips or tiles cannot hold the image it
 * claims, before anything is allocated for its pixels (a file of a few
 * hundred bytes may claim a raster of gigabytes), with the reason: the
 * probe answers such a directory as 1 x 1 (tiffProbe.cpp, CouldHold). The
 * arrays of offsets and counts are checked against the end of the data
 * before the library loads them (millions of entries that are not there
 * would cost it their memory), a piece that runs past the end is named (the
 * library would fail it without naming a row), the bytes the pieces hold,
 * each counted once however many pieces share it, must reach the least the
 * scheme needs (tiffLimits.cpp), and the first piece's own header must
 * agree with the page. Files whose size is not known pass.
 */
namespace {

/* The checks of CheckStoredData, one method each, in the order they run;
 * each refusal names the data and the piece. */
class StoredDataCheck {
public:
    StoredDataCheck(Tcl_Interp *interp, TIFF *tiff, uint32_t width, uint32_t height,
                    uint64_t dataSize)
        : interp_(interp), tiff_(tiff), td_(tiff->tif_dir), width_(width), height_(height),
          dataSize_(dataSize), tiled_(tiffTable->TIFFIsTiled(tiff) != 0),
          piece_(tiled_ ? "tile" : "strip"), oldJpeg_(td_.td_compression == COMPRESSION_OJPEG)
    {
        layout_.width = width;
        layout_.height = height;
        layout_.compression = td_.td_compression;
        layout_.photometric = td_.td_photometric;
        layout_.bitsPerSample = td_.td_bitspersample;
        layout_.samplesPerPixel = td_.td_samplesperpixel;
        layout_.planar = td_.td_planarconfig;
        layout_.fillOrder = td_.td_fillorder;
        layout_.tiled = tiled_;
        layout_.rowsPerStrip = td_.td_rowsperstrip;
        layout_.tileWidth = td_.td_tilewidth;
        layout_.tileLength = td_.td_tilelength;
    }

    int Run()
    {
        if (CheckPieceSizes() != TCL_OK || CheckArrays() != TCL_OK) return TCL_ERROR;
        const bool countsGiven = td_.td_stripbytecount_entry.tdir_tag != 0;
        uint64_t *offsets = nullptr;
        uint64_t *counts = nullptr;
        if (!tiffTable->TIFFGetField(tiff_, tiled_ ? TIFFTAG_TILEOFFSETS : TIFFTAG_STRIPOFFSETS,
                                     &offsets) ||
            !tiffTable->TIFFGetField(
                tiff_, tiled_ ? TIFFTAG_TILEBYTECOUNTS : TIFFTAG_STRIPBYTECOUNTS, &counts) ||
            offsets == nullptr || counts == nullptr) {
            /* Loading them failed: the library said why. */
            if (!LibraryMessagePending()) return TCL_OK;
            ReportLibraryMessage(interp_);
            return TCL_ERROR;
        }
        if (countsGiven) MendGuessedCounts(tiff_, counts);
        StoredBytes stored(dataSize_);
        if (CheckPieces(offsets, counts, &stored) != TCL_OK) return TCL_ERROR;
        return CheckTotal(offsets, &stored);
    }

private:
    /* The refusal: the data's name, then the text; TCL_ERROR. */
    int Refuse(const char *format, ...) __attribute__((format(printf, 2, 3)))
    {
        char text[320];
        va_list args;
        va_start(args, format);
        std::vsnprintf(text, sizeof text, format, args);
        va_end(args);
        Tcl_AppendResult(interp_, tiff_->tif_name, ": ", text, (char *)nullptr);
        SetErrorKind(interp_, ErrorKind::kData);
        return TCL_ERROR;
    }

    int NoData(uint64_t index)
    {
        uint64_t first, last;
        PieceRows(td_, tiled_, width_, height_, index, &first, &last);
        return Refuse("%s %llu (rows %llu to %llu) has no data", piece_,
                      static_cast<unsigned long long>(index),
                      static_cast<unsigned long long>(first),
                      static_cast<unsigned long long>(last));
    }

    int CheckPieceSizes()
    {
        char reason[160];
        if (!PieceSizeRefusal(layout_, reason, sizeof reason)) return TCL_OK;
        return Refuse("image data cannot hold a %s image: %s", ImageSizeText(width_, height_).text,
                      reason);
    }

    /* An entry still there is an array not loaded yet. */
    int CheckArrays()
    {
        const TIFFDirEntry *arrays[] = {&td_.td_stripoffset_entry, &td_.td_stripbytecount_entry};
        for (const TIFFDirEntry *entry : arrays) {
            if (entry->tdir_tag == 0) continue;
            const bool isOffsets = entry == &td_.td_stripoffset_entry;
            if (!ArrayInside(tiff_, *entry, dataSize_)) {
                return Refuse("the %s %s of the image lie past the end of the data (%llu "
                              "entries in %llu bytes of data)",
                              piece_, isOffsets ? "offsets" : "byte counts",
                              static_cast<unsigned long long>(entry->tdir_count),
                              static_cast<unsigned long long>(dataSize_));
            }
            /* The library gives the pieces beyond the array no data, in
             * arrays as long as the pieces; a short array of a few pieces
             * is left to CheckPieces, which names the first piece without
             * data. */
            if (!oldJpeg_ && entry->tdir_count < td_.td_nstrips && td_.td_nstrips > kPaddedPieces) {
                return NoData(entry->tdir_count);
            }
        }
        return TCL_OK;
    }

    int CheckPieces(const uint64_t *offsets, const uint64_t *counts, StoredBytes *stored)
    {
        for (uint32_t i = 0; i < td_.td_nstrips; i++) {
            uint64_t inside = offsets[i] >= dataSize_ ? 0 : dataSize_ - offsets[i];
            if (inside >= counts[i] && counts[i] > 0) {
                stored->Add(offsets[i], counts[i]);
                continue;
            }
            /* The library refuses a piece without data when it comes to
             * it; found here, it is refused before any of the image is
             * put. */
            if (counts[i] == 0) return NoData(i);
            uint64_t first, last;
            PieceRows(td_, tiled_, width_, height_, i, &first, &last);
            return Refuse(
                "%s %lu (rows %llu to %llu) is cut short: the data holds %llu of its "
                "%llu bytes",
                piece_, static_cast<unsigned long>(i), static_cast<unsigned long long>(first),
                static_cast<unsigned long long>(last), static_cast<unsigned long long>(inside),
                static_cast<unsigned long long>(counts[i]));
        }
        return TCL_OK;
    }

    int CheckTotal(const uint64_t *offsets, StoredBytes *stored)
    {
        /* Old-style JPEG's interchange stream holds the tables and the
         * frame header, or all of the data. */
        uint64_t headAt = td_.td_nstrips > 0 ? offsets[0] : UINT64_MAX;
        if (oldJpeg_) {
            uint64_t stream = 0;
            uint64_t length = 0;
            if (tiffTable->TIFFGetField(tiff_, TIFFTAG_JPEGIFOFFSET, &stream) && stream != 0) {
                if (!tiffTable->TIFFGetField(tiff_, TIFFTAG_JPEGIFBYTECOUNT, &length) ||
                    length == 0) {
                    length = UINT64_MAX;
                }
                stored->Add(stream, length);
                headAt = stream;
            }
        }
        const uint64_t least = LeastStoredBytes(layout_);
        const uint64_t total = stored->Total();
        if (total < least) {
            return Refuse("image data too short: a %s image needs at least %llu bytes, "
                          "the data has %llu",
                          ImageSizeText(width_, height_).text,
                          static_cast<unsigned long long>(least),
                          static_cast<unsigned long long>(total));
        }
        if (headAt == UINT64_MAX || !HasPieceHeader(layout_.compression)) return TCL_OK;
        std::vector<unsigned char> head(kPieceHeaderBytes);
        const size_t got = ReadAt(tiff_, headAt, head.data(), head.size());
        char reason[160];
        if (!PieceHeaderRefusal(layout_, head.data(), got, reason, sizeof reason)) return TCL_OK;
        return Refuse("image data cannot hold a %s image: %s", ImageSizeText(width_, height_).text,
                      reason);
    }

    Tcl_Interp *interp_;
    TIFF *tiff_;
    const TIFFDirectory &td_;
    uint32_t width_, height_;
    uint64_t dataSize_;
    bool tiled_;
    const char *piece_; /* "strip" or "tile", for messages */
    bool oldJpeg_;
    ImageLayout layout_;
};

} // namespace

static int CheckStoredData(Tcl_Interp *interp, TIFF *tiff, uint32_t width, uint32_t height,
                           uint64_t dataSize)
{
    if (dataSize == UINT64_MAX) return TCL_OK;
    return StoredDataCheck(interp, tiff, width, height, dataSize).Run();
}

/*
 * How the RGBA reader will take the directory's alpha: the first extra
 * sample, unassociated or associated, or an unspecified one beside at least
 * three colour samples, which it takes as associated.
 */
static uint16_t AlphaKind(TIFF *tiff)
{
    uint16_t count = 0;
    uint16_t *kinds = nullptr;
    uint16_t samples = 1;
    tiffTable->TIFFGetField(tiff, TIFFTAG_SAMPLESPERPIXEL, &samples);
    if (!tiffTable->TIFFGetField(tiff, TIFFTAG_EXTRASAMPLES, &count, &kinds) || count == 0) {
        return EXTRASAMPLE_UNSPECIFIED;
    }
    if (kinds[0] == EXTRASAMPLE_UNSPECIFIED && samples > 3) return EXTRASAMPLE_ASSOCALPHA;
    return kinds[0];
}

/* Presents unassociated alpha as associated (see DecodeIntoPhoto). */
static void PresentAlpha(TIFF *tiff, uint16_t alphaKind)
{
    if (alphaKind != EXTRASAMPLE_UNASSALPHA) return;
    uint16_t count = 0;
    uint16_t *kinds = nullptr;
    uint16_t presented[16];
    tiffTable->TIFFGetField(tiff, TIFFTAG_EXTRASAMPLES, &count, &kinds);
    if (count == 0 || count > 16) return;
    std::memcpy(presented, kinds, count * sizeof presented[0]);
    presented[0] = EXTRASAMPLE_ASSOCALPHA;
    tiffTable->TIFFSetField(tiff, TIFFTAG_EXTRASAMPLES, count, presented);
}

/* Worker threads for band reads besides the interpreter's own, which puts
 * the bands into the photo: the package-wide setting, less that one. */
static unsigned ReadThreads()
{
    unsigned threads = WorkerThreads();
    return threads > 1 ? threads - 1 : 0;
}

/*
 * ResolutionMetadata: TIFF gives a resolution per axis with one unit for
 * both (inch when the tag is absent; centimetre; or none, when only the
 * ratio of the two means anything). Values that are not positive and
 * finite say nothing, and a missing vertical one is taken as the
 * horizontal. aspect is the pixel's width over its height, the vertical
 * resolution over the horizontal one, as Tk's png and gif formats read and
 * write it.
 */
void ResolutionMetadata(TIFF *tiff, Tcl_Obj *metadata)
{
    float x = 0;
    float y = 0;
    uint16_t unit = RESUNIT_INCH;
    if (!tiffTable->TIFFGetField(tiff, TIFFTAG_XRESOLUTION, &x) || !std::isfinite(x) || x <= 0) {
        return;
    }
    if (!tiffTable->TIFFGetField(tiff, TIFFTAG_YRESOLUTION, &y) || !std::isfinite(y) || y <= 0) {
        y = x;
    }
    tiffTable->TIFFGetField(tiff, TIFFTAG_RESOLUTIONUNIT, &unit);
    auto put = [metadata](const char *key, double value) {
        Tcl_DictObjPut(nullptr, metadata, Tcl_NewStringObj(key, -1), Tcl_NewDoubleObj(value));
    };
    if (unit == RESUNIT_INCH || unit == RESUNIT_CENTIMETER) {
        put("DPI", unit == RESUNIT_CENTIMETER ? double(x) * 2.54 : double(x));
    }
    if (x != y) put("aspect", double(y) / double(x));
}

/*
 * The page's size, refused when the whole-image path could not hold it:
 * its raster is width x height 32-bit pixels, whose size in bytes must fit
 * 32 bits, and a row must fit the photo block's int pitch. A page may still
 * be larger than a photo can take (from 2^29 pixels on): the sink refuses
 * the puts that would pass that, while a region of the page reads.
 */
static int CheckImageSize(Tcl_Interp *interp, TIFF *tiff, uint32_t *widthPtr, uint32_t *heightPtr)
{
    uint32_t width = 0;
    uint32_t height = 0;
    tiffTable->TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &width);
    tiffTable->TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &height);
    if (width == 0 || height == 0 || uint64_t(width) * height * 4 > UINT32_MAX ||
        uint64_t(width) * 4 > INT_MAX) {
        Tcl_AppendResult(interp, "image size ", ImageSizeText(width, height).text,
                         " pixels is not supported", (char *)nullptr);
        SetErrorKind(interp, ErrorKind::kLimit);
        return TCL_ERROR;
    }
    *widthPtr = width;
    *heightPtr = height;
    return TCL_OK;
}

/* How the page's alpha is read: the kind the RGBA reader will see, and
 * what the read does with it. */
struct AlphaRead {
    uint16_t kind = EXTRASAMPLE_UNSPECIFIED; /* as AlphaKind; UNSPECIFIED: opaque */
    bool Kept() const { return kind == EXTRASAMPLE_ASSOCALPHA || kind == EXTRASAMPLE_UNASSALPHA; }
    bool Divided() const { return kind == EXTRASAMPLE_ASSOCALPHA; }
};

/* The ways a page is read, all through the RGBA reader's conversion. */
enum class ReadPath {
    kBands,      /* strips or tiles a band at a time, on the workers */
    kOneStrip,   /* one strip decoded once, converted a band of rows at a time */
    kWholeImage, /* the reader's whole raster, then one put */
};

static ReadPath ChooseReadPath(TIFF *tiff, bool readable)
{
    if (readable && ReadsByBands(tiff)) return ReadPath::kBands;
    if (readable && ReadsAsOneStrip(tiff)) return ReadPath::kOneStrip;
    return ReadPath::kWholeImage;
}

/* A further handle at directory index, which lies at offset, for a band
 * worker, its alpha presented as on the first; NULL when none can be had.
 * The first handle has read these directories already and reported what
 * matters. The handle reads the directory at its offset rather than walk
 * the chain to it again: a deep page in a long chain would cost each
 * worker the whole walk. */
static TIFF *OpenWorkerHandle(const std::function<TIFF *()> &openAnother, int index,
                              uint64_t offset, uint16_t alphaKind)
{
    TIFF *other = openAnother ? openAnother() : nullptr;
    if (other == nullptr) return nullptr;
    bool reached = true;
    if (index > 0 && tiffTable->TIFFSetSubDirectory != nullptr) {
        reached = tiffTable->TIFFSetSubDirectory(other, offset) == 1;
    } else {
        for (int i = 0; reached && i < index; i++) {
            reached = tiffTable->TIFFReadDirectory(other) == 1;
        }
    }
    DropLibraryMessage();
    if (!reached) {
        tiffTable->TIFFClose(other);
        return nullptr;
    }
    PresentAlpha(other, alphaKind);
    FitRawBuffer(other);
    return other;
}

/*
 * The RGBA reader's whole raster of the page, then the region of it put in
 * one go. The reader stores rows bottom-up: the put starts at the last
 * raster row and walks backwards, down the image from its top row.
 */
static int ReadWholeImage(TIFF *tiff, PhotoSink &photo, const AlphaRead &alpha)
{
    const uint32_t width = photo.Width();
    const uint32_t height = photo.Height();
    const uint64_t pixels = uint64_t(width) * height;
    uint32_t *raster = static_cast<uint32_t *>(CodecAlloc(static_cast<tmsize_t>(pixels * 4)));
    if (raster == nullptr) return photo.NoMemory();
    int ok = tiffTable->TIFFReadRGBAImage(tiff, width, height, raster, 0);
    if (!ok || LibraryMessagePending()) {
        CodecFree(raster);
        /* Over a memory-mapped file (the temporary-file fallback) the TIFF
         * library fails a strip or tile that lies past the end of the file
         * without a message of its own. */
        if (!LibraryMessagePending()) {
            Tcl_AppendResult(photo.Interp(), "cannot read the image data", (char *)nullptr);
            SetErrorKind(photo.Interp(), ErrorKind::kData);
        }
        ReportLibraryMessage(photo.Interp());
        return TCL_ERROR;
    }
    if (alpha.Divided()) DivideAlpha(reinterpret_cast<unsigned char *>(raster), pixels);
    int result =
        photo.PutRows(raster + uint64_t(width) * (height - 1), -int64_t(width), 0, 0, height);
    CodecFree(raster);
    return result;
}

/*
 * DecodeIntoPhoto: steps to the directory that "-index" names, checks what
 * it claims against its data, and reads it into the photo by the path that
 * suits it, fully opaque unless "-alpha" keeps the file's alpha. The photo
 * is untouched by every failure before the first put.
 */
int DecodeIntoPhoto(Tcl_Interp *interp, TIFF *tiff, const ReadOptions &options,
                    const ReadRequest &request, uint64_t dataSize,
                    const std::function<TIFF *()> &openAnother)
{
    if (StepToDirectory(interp, tiff, options.index) != TCL_OK) return TCL_ERROR;
    uint32_t width;
    uint32_t height;
    if (CheckImageSize(interp, tiff, &width, &height) != TCL_OK) return TCL_ERROR;
    /* A directory the RGBA reader cannot take is left to it, to be refused
     * with its own reason. */
    char unusable[1024];
    bool readable =
        tiffTable->TIFFRGBAImageOK == nullptr || tiffTable->TIFFRGBAImageOK(tiff, unusable) != 0;
    if (readable && CheckStoredData(interp, tiff, width, height, dataSize) != TCL_OK) {
        /* The reason is ours; what the library said about the directory
         * on the way does not belong behind it. */
        DropLibraryMessage();
        return TCL_ERROR;
    }
    FitRawBuffer(tiff);
    /* Unassociated alpha is presented to the reader as associated, so that
     * it leaves the colours as they are stored instead of premultiplying
     * them; associated alpha is divided back out afterwards. */
    AlphaRead alpha;
    if (options.alpha) alpha.kind = AlphaKind(tiff);
    PresentAlpha(tiff, alpha.kind);

    PhotoSink photo(interp, request, width, height, alpha.Kept());
    if (photo.CheckReach() != TCL_OK) {
        DropLibraryMessage();
        return TCL_ERROR;
    }
    const ReadPath path = ChooseReadPath(tiff, readable);
    /* What reading the chosen directory reported fails a piece read, as it
     * would fail the whole-image read. */
    if (path != ReadPath::kWholeImage && LibraryMessagePending()) return TCL_ERROR;
    switch (path) {
    case ReadPath::kBands: {
        const int index = options.index;
        const uint64_t offset = tiff->tif_diroff;
        const uint16_t kind = alpha.kind;
        BandRead read{photo, alpha.Divided(), ReadThreads(), [&openAnother, index, offset, kind]() {
                          return OpenWorkerHandle(openAnother, index, offset, kind);
                      }};
        return ReadBands(tiff, read);
    }
    case ReadPath::kOneStrip: {
        BandRead read{photo, alpha.Divided(), 0, nullptr};
        return ReadOneStrip(tiff, read);
    }
    case ReadPath::kWholeImage:
        break;
    }
    return ReadWholeImage(tiff, photo, alpha);
}
