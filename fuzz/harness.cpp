/*
 * The fuzzing harnesses: see harness.h. Compiled without USE_TCL_STUBS: the
 * harness talks to the real Tcl library and hands its stub table to the
 * format unit, which is compiled as in the package.
 */
#include "harness.h"

#include <tcl.h>
#include <tk.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

#include "dctpak.h"
#include "tiffInternal.h"

extern "C" {
extern const TclStubs *tclStubsPtr;
}

namespace pixlfuzz {
namespace {

// One interpreter serves all operations. The format procedures leave their result, message and
// error code here; Result and ErrorCode read them, and AfterOperation resets the result before the
// next operation runs.
Tcl_Interp *interp = nullptr;
// UseLinkedLibraries is handed this table in Init. Read sets its TIFFClientOpen entry to null for
// a fallback read and puts it back straight afterwards.
RastpakTable rastpak;
/* A private folder for the temporary files of the fallback reads. */
std::string temporaryDir;
FlatepakTable flatepak;
DctpakTable dctpak;

/* ------------------------------------------------------------------------
 * The stand-in photo: pixlPutBlock lands here.
 * ------------------------------------------------------------------------ */

struct Capture {
    bool called = false;
    // Read sets this to false, as it needs no more than the proof that the bytes can be read.
    // RoundTrip leaves it true, because it compares the pixels.
    bool keep = true;          /* keep the pixels, or only read them */
    int width = 0, height = 0; /* region put */
    std::vector<uint8_t> rgba; /* the region's pixels, top row first, when kept */
    // Keeping the sum in the shared state gives the byte reads an effect that outlives the put, so
    // they cannot be dropped as useless work. It carries over from one put to the next within a
    // read.
    uint32_t sum = 0;          /* what reading them gave, when not kept */
    // A later put that is in order does not erase this, so one bad block among several is still
    // reported when the read has ended.
    std::string fault;         /* a block that broke the put's contract */
};
// The put procedure has no argument that could carry a context, so it reports through this global.
// Read and RoundTrip assign a fresh Capture just before they call the format's read procedure;
// otherwise a fault or size from the input before would count against this one.
Capture capture;

extern "C" int CapturePutBlock(Tcl_Interp *, Tk_PhotoHandle, Tk_PhotoImageBlock *block, int x,
                               int y, int width, int height, int rule)
{
    capture.called = true;
    // The accepted shape is 4 bytes a pixel with the alpha offset equal to the red one, which is
    // how a block tells Tk that it carries no alpha of its own. The region may be smaller than the
    // block but not larger, or the loops below would leave the block's own rows.
    if (rule != TK_PHOTO_COMPOSITE_SET || x < 0 || y < 0 || width <= 0 || height <= 0 ||
        width > block->width || height > block->height || block->pixelSize != 4 ||
        block->offset[3] != block->offset[0]) {
        capture.fault = "put block breaks the contract";
        return TCL_OK;
    }
    // Each put overwrites the size, and further down the pixels, of the one before. After a read
    // in bands they describe the last band alone, so RoundTrip's comparison with the whole image
    // needs the image to arrive in a single put.
    capture.width = width;
    capture.height = height;
    /* Read every byte of the region: a block that points outside the raster
     * shows as a heap overflow. A read's region may be as large as a photo
     * the package lets through: its bytes are summed, not copied. */
    if (!capture.keep) {
        uint32_t sum = capture.sum;
        for (int row = 0; row < height; row++) {
            // The row is widened before the multiplication because the offset can exceed an int:
            // row 40000 at a pitch of 80000 is 3,200,000,000 bytes. The signed type also keeps a
            // negative pitch working.
            const unsigned char *p = block->pixelPtr + int64_t(row) * block->pitch;
            for (int col = 0; col < width; col++, p += block->pixelSize) {
                // The fourth byte is read as p[3], since offset[3] repeats the red offset and
                // would never reach it. The pixel size was checked to be 4, so p[3] still belongs
                // to this pixel. The unsigned sum may wrap without harm.
                sum = sum * 31 + p[block->offset[0]] + p[block->offset[1]] + p[block->offset[2]] +
                      p[3];
            }
        }
        capture.sum = sum;
        return TCL_OK;
    }
    // Widening the first factor makes the whole product a size_t. The vector then has exactly the
    // 4 bytes a pixel that the loops append through out, with no check on the way.
    capture.rgba.resize(size_t(width) * height * 4);
    uint8_t *out = capture.rgba.data();
    for (int row = 0; row < height; row++) {
        const unsigned char *p = block->pixelPtr + int64_t(row) * block->pitch;
        for (int col = 0; col < width; col++, p += block->pixelSize) {
            *out++ = p[block->offset[0]];
            *out++ = p[block->offset[1]];
            *out++ = p[block->offset[2]];
            *out++ = p[3];
        }
    }
    return TCL_OK;
}

// The format's photo operations with the put replaced by CapturePutBlock. Init points baseTable
// here, which is what lets reads run without a real photo image.
PixlBaseTable base = PixlBaseOperations(CapturePutBlock);

/* Any non-null handle: the stand-in put never looks at it. */
Tk_PhotoHandle const kPhoto = reinterpret_cast<Tk_PhotoHandle>(&capture);

/* ------------------------------------------------------------------------
 * A read-only channel over memory, so the channel adapters see Tcl's real
 * channel machinery (buffering, seeks) without a file per input.
 * ------------------------------------------------------------------------ */

struct MemChannel {
    // The channel's own copy of the input, so the caller's buffer may go away while the channel is
    // open. MemChanClose frees it together with the struct.
    Bytes bytes;
    // May lie beyond the end after a seek; MemChanInput then finds nothing left and reports end of
    // file.
    Tcl_WideInt position = 0;
};

/* Closed through close2Proc, the one close that Tcl 9 calls (8.6 does when
 * closeProc says TCL_CLOSE2PROC); a half close does not apply. */
extern "C" int MemChanClose(ClientData data, Tcl_Interp *, int flags)
{
    // The refusal comes before the delete, so a half close leaves the object alive for the channel
    // that still points to it.
    if ((flags & (TCL_CLOSE_READ | TCL_CLOSE_WRITE)) != 0) return EINVAL;
    delete static_cast<MemChannel *>(data);
    return 0;
}

// Hands out at most toRead bytes from the current position and advances it. A return of 0 means
// end of file to Tcl; a shorter count than asked is a normal answer near the end.
extern "C" int MemChanInput(ClientData data, char *buffer, int toRead, int *errorCode)
{
    MemChannel *m = static_cast<MemChannel *>(data);
    *errorCode = 0;
    Tcl_WideInt left = Tcl_WideInt(m->bytes.size()) - m->position;
    if (left <= 0) return 0;
    // The comparison is made in the wide type, so left is narrowed to int only when it is below
    // toRead and therefore fits.
    int n = left < toRead ? int(left) : toRead;
    std::memcpy(buffer, m->bytes.data() + m->position, size_t(n));
    m->position += n;
    return n;
}

// The channel is created with TCL_READABLE alone, so this slot just answers with an error, should
// it be reached.
extern "C" int MemChanOutput(ClientData, const char *, int, int *errorCode)
{
    *errorCode = EINVAL;
    return -1;
}

// Seeks as on a file: a target past the end is accepted, while one before the start fails and
// leaves the position as it was. With 100 bytes, an offset of -10 from SEEK_END gives 90, and -101
// gives EINVAL.
extern "C" Tcl_WideInt MemChanWideSeek(ClientData data, Tcl_WideInt offset, int mode,
                                       int *errorCode)
{
    MemChannel *m = static_cast<MemChannel *>(data);
    Tcl_WideInt base = mode == SEEK_SET   ? 0
                       : mode == SEEK_CUR ? m->position
                                          : Tcl_WideInt(m->bytes.size());
    Tcl_WideInt target = base + offset;
    if (target < 0) {
        *errorCode = EINVAL;
        return -1;
    }
    m->position = target;
    *errorCode = 0;
    return target;
}

/* Tcl 8.6 seeks only a channel with a seekProc, even when it has a wide
 * one; Tcl 9 has only the wide one. */
#if TCL_MAJOR_VERSION < 9
extern "C" int MemChanSeek(ClientData data, long offset, int mode, int *errorCode)
{
    // This older interface returns the position as an int, so it suits inputs below 2 GiB; the
    // wide variant has no such limit.
    return int(MemChanWideSeek(data, offset, mode, errorCode));
}
#define MEMCHAN_SEEK MemChanSeek
#else
#define MEMCHAN_SEEK nullptr
#endif

extern "C" void MemChanWatch(ClientData, int) {}

// There is no operating system handle behind the memory, and TCL_ERROR is how a driver says so.
extern "C" int MemChanHandle(ClientData, int, ClientData *)
{
    return TCL_ERROR;
}

// The entries go by position, so their order must follow Tcl_ChannelType. TCL_CLOSE2PROC in the
// close slot sends closing to MemChanClose further down. The null option procedures leave the
// channel with Tcl's generic options, such as the -translation that OpenMemChannel sets.
Tcl_ChannelType memChannelType = {const_cast<char *>("pixlfuzzmem"),
                                  TCL_CHANNEL_VERSION_5,
                                  TCL_CLOSE2PROC,
                                  MemChanInput,
                                  MemChanOutput,
                                  MEMCHAN_SEEK,
                                  nullptr,
                                  nullptr,
                                  MemChanWatch,
                                  MemChanHandle,
                                  MemChanClose,
                                  nullptr,
                                  nullptr,
                                  nullptr,
                                  MemChanWideSeek,
                                  nullptr,
                                  nullptr};

// Copies the bytes into a new MemChannel and hands that to Tcl, which owns it from then on. The
// caller ends both with Tcl_Close. The running number gives each channel its own name.
Tcl_Channel OpenMemChannel(const uint8_t *data, size_t size)
{
    MemChannel *m = new MemChannel;
    m->bytes.assign(data, data + size);
    static int serial = 0;
    char name[64];
    std::snprintf(name, sizeof name, "pixlfuzz%d", serial++);
    Tcl_Channel chan = Tcl_CreateChannel(&memChannelType, name, m, TCL_READABLE);
    // Without this, Tcl would translate line ends and decode characters on the way, and the format
    // would see other bytes than the input holds.
    Tcl_SetChannelOption(nullptr, chan, "-translation", "binary");
    return chan;
}

/* ------------------------------------------------------------------------
 * Helpers
 * ------------------------------------------------------------------------ */

std::string Base64(const uint8_t *data, size_t size)
{
    Tcl_DString text;
    Tcl_DStringInit(&text);
    PixlHandle handle;
    PixlWriterInit(&text, &handle);
    PixlWriteBytes(&handle, data, int(size));
    // The end marker must follow the last data byte and come before the text is taken out. The
    // string is then built with its explicit length, not up to the first zero byte.
    PixlPutByte(PIXL_END_OUTPUT, &handle);
    std::string out(Tcl_DStringValue(&text), size_t(Tcl_DStringLength(&text)));
    Tcl_DStringFree(&text);
    return out;
}

/* Decodes base64 text the way a string read does. */
Bytes FromBase64(const std::string &text)
{
    Tcl_Obj *obj = Tcl_NewStringObj(text.data(), int(text.size()));
    Tcl_IncrRefCount(obj);
    Bytes out;
    PixlHandle handle;
    if (PixlReaderInit(obj, 'M', &handle) || PixlReaderInit(obj, 'I', &handle)) {
        // The length of the text is a sufficient bound, because base64 turns 4 characters into at
        // most 3 bytes: 400 characters give 300 bytes or fewer. The vector is cut to the count
        // really decoded, and to nothing on a failed read.
        out.resize(text.size());
        int got = PixlReadBytes(&handle, out.data(), int(out.size()));
        out.resize(got > 0 ? size_t(got) : 0);
    }
    Tcl_DecrRefCount(obj);
    return out;
}

std::string Result()
{
    // The text is copied into a std::string, so it stays valid after a later Tcl_ResetResult.
    return Tcl_GetStringResult(interp);
}

/* The -errorcode a failure left; NONE when nobody set one. */
std::string ErrorCode()
{
    // Asking with TCL_ERROR yields the options of a failed call, so the answer means something
    // only while the failure's result is still in the interpreter. AfterOperation therefore asks
    // before it resets.
    Tcl_Obj *options = Tcl_GetReturnOptions(interp, TCL_ERROR);
    Tcl_IncrRefCount(options);
    Tcl_Obj *key = Tcl_NewStringObj("-errorcode", -1);
    Tcl_IncrRefCount(key);
    Tcl_Obj *code = nullptr;
    Tcl_DictObjGet(nullptr, options, key, &code);
    // The code object belongs to the options dictionary, so its text is copied before the
    // dictionary is released.
    std::string text = code != nullptr ? Tcl_GetString(code) : "NONE";
    Tcl_DecrRefCount(key);
    Tcl_DecrRefCount(options);
    return text;
}

/* Every operation keeps its library messages to itself: one that escaped
 * into the thread's pending message would have missed the operation's
 * result. Every failure says what kind it is in its error code. */
std::string AfterOperation(const char *what, int code)
{
    // Reports the first fault that applies. The two checks on message and error code concern
    // failures alone; a pending library message is a fault after a success as well. An operation
    // that fails with both a message and a code is normal for damaged input and returns an empty
    // string.
    std::string fault;
    if (code == TCL_ERROR && Result().empty()) {
        fault = std::string(what) + " failed without a message";
    } else if (code == TCL_ERROR && ErrorCode() == "NONE") {
        fault = std::string(what) + " failed without an error code: " + Result();
    } else if (libraryMessage != nullptr) {
        fault = std::string(what) + " left a library message pending: " + libraryMessage;
    }
    // Both are dropped after the fault text has been copied from them, and also when there is no
    // fault. If they stayed, the next operation would be blamed for this one's message.
    ReleaseLibraryMessage();
    Tcl_ResetResult(interp);
    return fault;
}

/* True when the private temporary folder holds no file. */
bool TemporaryDirEmpty()
{
    DIR *d = opendir(temporaryDir.c_str());
    // A folder that cannot be opened counts as not empty, so Read reports it instead of passing
    // over the check.
    if (d == nullptr) return false;
    bool empty = true;
    while (dirent *e = readdir(d)) {
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) empty = false;
    }
    closedir(d);
    return empty;
}

/* Opens TIFF bytes with the package's memory adapters. */
TIFF *OpenBytes(PixlHandle *handle, const Bytes &bytes)
{
    // The handle points straight into bytes, without a copy. Both the handle and the vector must
    // therefore outlive the TIFF opened on them, and the vector must not be resized meanwhile. The
    // cast from const goes with the read mode used here.
    handle->dstring = nullptr;
    handle->data = const_cast<uint8_t *>(bytes.data());
    handle->state = 0;
    handle->length = int(bytes.size());
    return OpenMemory("r", handle, nullptr);
}

// Builds the -format value in one of its spellings: index 1 gives "tiff 1", or "tiff -index 1" in
// the long form, and index 0 in the short form gives plain "tiff". The object comes back with one
// reference already taken, which Read drops at its end.
Tcl_Obj *FormatObj(int index, bool longForm)
{
    Tcl_Obj *format = Tcl_NewListObj(0, nullptr);
    Tcl_ListObjAppendElement(nullptr, format, Tcl_NewStringObj("tiff", -1));
    if (index != 0 || longForm) {
        if (longForm) Tcl_ListObjAppendElement(nullptr, format, Tcl_NewStringObj("-index", -1));
        Tcl_ListObjAppendElement(nullptr, format, Tcl_NewIntObj(index));
    }
    Tcl_IncrRefCount(format);
    return format;
}

// The order is part of the input format: RoundTrip picks a scheme by data[0] modulo 7, so a first
// byte of 9 means packbits. A changed order gives saved inputs another meaning. schemeWorks is
// indexed in the same way.
const std::vector<std::string> kCompressions = {"none", "lzw",      "packbits", "deflate",
                                                "jpeg", "pixarlog", "logluv"};
const char *const kByteOrders[] = {"", "littleendian", "bigendian"};
/* Schemes whose writer worked on a plain image at start-up: for these every
 * valid block must be written. */
std::vector<bool> schemeWorks;

// pixarlog counts as lossless, so 8-bit pixels written with it must come back byte for byte. For
// jpeg and logluv RoundTrip stops at comparing the size.
bool Lossless(const std::string &scheme)
{
    return scheme != "jpeg" && scheme != "logluv";
}

/* Writes the block through the format's string write; returns the TIFF
 * bytes, or sets *code to TCL_ERROR. */
Bytes WriteBlock(Tk_PhotoImageBlock *block, const std::string &scheme, const char *order, int *code)
{
    // Makes a format list such as "tiff -compression lzw -byteorder bigendian". The string write
    // leaves base64 text as the interpreter's result, which is decoded at the end. That result, or
    // the error message, stays in the interpreter, so callers go on to AfterOperation or
    // Tcl_ResetResult.
    Tcl_Obj *format = Tcl_NewListObj(0, nullptr);
    Tcl_ListObjAppendElement(nullptr, format, Tcl_NewStringObj("tiff", -1));
    Tcl_ListObjAppendElement(nullptr, format, Tcl_NewStringObj("-compression", -1));
    Tcl_ListObjAppendElement(nullptr, format, Tcl_NewStringObj(scheme.c_str(), -1));
    Tcl_ListObjAppendElement(nullptr, format, Tcl_NewStringObj("-byteorder", -1));
    Tcl_ListObjAppendElement(nullptr, format, Tcl_NewStringObj(order, -1));
    Tcl_IncrRefCount(format);
    *code = tiffFormat.stringWriteProc(interp, format, block);
    Tcl_DecrRefCount(format);
    if (*code != TCL_OK) return Bytes();
    return FromBase64(Result());
}

/* ------------------------------------------------------------------------
 * Seed writers: the bundled library with the project's codecs, over the
 * package's memory adapters.
 * ------------------------------------------------------------------------ */

struct Layout {
    // These two and the compression have no default and must be given. The remaining fields
    // describe 8-bit RGB in one strip unless changed. The size is that of the first directory;
    // further ones grow from it.
    uint32_t width, height;
    uint16_t compression, samples = 3, bits = 8, photometric = PHOTOMETRIC_RGB;
    uint16_t planar = PLANARCONFIG_CONTIG, predictor = 1, sampleFormat = 1;
    uint32_t rowsPerStrip = 0; /* 0: one strip */
    uint32_t tile = 0;         /* 0: strips; else square tiles */
    bool bigEndian = false;
    int jpegColorMode = -1; /* TIFFTAG_JPEGCOLORMODE when set */
    int pixarFormat = -1;   /* TIFFTAG_PIXARLOGDATAFMT when set */
    int directories = 1;
};

// Writes one TIFF as the layout describes and returns its bytes, or an empty vector when a write
// fails or the library leaves a message. LibrarySeeds relies on that to try combinations a codec
// may refuse.
Bytes WriteWithLibrary(const Layout &l)
{
    Tcl_DString out;
    Tcl_DStringInit(&out);
    PixlHandle handle;
    PixlWriterInit(&out, &handle);
    handle.data = Tcl_DStringValue(&out);
    // The letter after w sets the file's byte order in libtiff: b for big-endian, l for
    // little-endian. Without it the machine's own order would be used.
    TIFF *tiff = tiffTable->TIFFClientOpen("seed", l.bigEndian ? "wb" : "wl", &handle, MemReadProc,
                                           MemWriteProc, MemSeekProc, NoCloseProc, MemSizeProc,
                                           NoMapProc, NoUnmapProc);
    Bytes result;
    if (tiff == nullptr) {
        Tcl_DStringFree(&out);
        return result;
    }
    bool ok = true;
    for (int d = 0; d < l.directories && ok; d++) {
        // Each directory is one pixel larger both ways than the one before: 9 x 7, 10 x 8, 11 x 9.
        // A probe that picks the wrong directory thus gives a wrong size and cannot go unnoticed.
        uint32_t w = l.width + uint32_t(d), h = l.height + uint32_t(d);
        tiffTable->TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, w);
        tiffTable->TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, h);
        tiffTable->TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, l.bits);
        tiffTable->TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, l.samples);
        tiffTable->TIFFSetField(tiff, TIFFTAG_SAMPLEFORMAT, l.sampleFormat);
        tiffTable->TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, l.planar);
        tiffTable->TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, l.photometric);
        // The compression has to be set before the predictor, the JPEG colour mode and the
        // PixarLog data format, because libtiff knows those tags only once the codec that defines
        // them is in place.
        tiffTable->TIFFSetField(tiff, TIFFTAG_COMPRESSION, l.compression);
        if (l.photometric == PHOTOMETRIC_PALETTE) {
            // A palette needs one entry for each sample value, so 4 bits give 16. They rise in
            // even steps, from 0 up to 15 * 65535 / 16 = 61439, and the same array serves red,
            // green and blue, which makes a grey ramp.
            std::vector<uint16_t> map(size_t(1) << l.bits);
            for (size_t i = 0; i < map.size(); i++) map[i] = uint16_t(i * 65535 / map.size());
            tiffTable->TIFFSetField(tiff, TIFFTAG_COLORMAP, map.data(), map.data(), map.data());
        }
        if (l.predictor != 1) tiffTable->TIFFSetField(tiff, TIFFTAG_PREDICTOR, l.predictor);
        if (l.jpegColorMode >= 0) {
            tiffTable->TIFFSetField(tiff, TIFFTAG_JPEGCOLORMODE, l.jpegColorMode);
        }
        if (l.pixarFormat >= 0) {
            // In libtiff this tag also changes the directory's bits per sample and sample format.
            // The strip or tile size is asked for later, so the buffer follows the chosen data
            // format.
            tiffTable->TIFFSetField(tiff, TIFFTAG_PIXARLOGDATAFMT, l.pixarFormat);
        }
        // With separate planes the library numbers all strips or tiles of the first sample, then
        // those of the next, so the count is multiplied by the samples.
        uint32_t planes = l.planar == PLANARCONFIG_SEPARATE ? l.samples : 1;
        if (l.tile != 0) {
            tiffTable->TIFFSetField(tiff, TIFFTAG_TILEWIDTH, l.tile);
            tiffTable->TIFFSetField(tiff, TIFFTAG_TILELENGTH, l.tile);
            tmsize_t size = tiffTable->TIFFTileSize(tiff);
            // Both counts round up so that partial tiles at the edges are included. An image of 37
            // x 21 in tiles of 16 gives 52 / 16 = 3 across and 36 / 16 = 2 down, so 6 tiles, or 18
            // for three separate planes.
            uint32_t across = (w + l.tile - 1) / l.tile, down = (h + l.tile - 1) / l.tile;
            // Holds at least one byte, so data() is a real address even when the library gives no
            // usable size.
            Bytes tileData(size > 0 ? size_t(size) : 1);
            for (uint32_t t = 0; ok && t < across * down * planes; t++) {
                for (size_t i = 0; i < tileData.size(); i++) {
                    // The pattern depends on nothing but the byte and tile numbers, so the seeds
                    // are the same in each run, while neighbouring tiles differ.
                    tileData[i] = uint8_t((i * 7 + t * 31 + (i / 13) * 5) & 0xff);
                }
                ok = tiffTable->TIFFWriteEncodedTile(tiff, t, tileData.data(), size) >= 0;
            }
        } else {
            uint32_t rows = l.rowsPerStrip != 0 ? l.rowsPerStrip : h;
            tiffTable->TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, rows);
            // Asked after the rows per strip are set, since the size depends on them.
            tmsize_t size = tiffTable->TIFFStripSize(tiff);
            // Rounded up for a short last strip: 11 rows at 4 a strip give 14 / 4 = 3 strips.
            uint32_t strips = (h + rows - 1) / rows;
            Bytes stripData(size > 0 ? size_t(size) : 1);
            for (uint32_t s = 0; ok && s < strips * planes; s++) {
                for (size_t i = 0; i < stripData.size(); i++) {
                    stripData[i] = uint8_t((i * 3 + s * 17 + (i / 29) * 11) & 0xff);
                }
                ok = tiffTable->TIFFWriteEncodedStrip(tiff, s, stripData.data(), size) >= 0;
            }
        }
        // With several directories each is written out here, which makes the library start a new
        // one for the next round. A single directory is left to TIFFClose.
        if (ok && l.directories > 1) ok = tiffTable->TIFFWriteDirectory(tiff) == 1;
    }
    // Closing writes what is still outstanding, the single directory among it, so the bytes may be
    // copied only after this call.
    tiffTable->TIFFClose(tiff);
    // TIFFClose returns nothing, so a failure while closing can show itself solely as a pending
    // message. Such a file is rejected although each call before it succeeded.
    if (ok && libraryMessage == nullptr) {
        const uint8_t *p = reinterpret_cast<const uint8_t *>(Tcl_DStringValue(&out));
        result.assign(p, p + handle.length);
    }
    ReleaseLibraryMessage();
    Tcl_DStringFree(&out);
    return result;
}

std::vector<Bytes> LibrarySeeds()
{
    std::vector<Bytes> seeds;
    auto add = [&seeds](const Layout &l) {
        Bytes b = WriteWithLibrary(l);
        // A layout the library could not write yields no seed and no error.
        if (!b.empty()) seeds.push_back(std::move(b));
    };
    const uint16_t schemes[] = {
        COMPRESSION_NONE,          COMPRESSION_LZW,  COMPRESSION_PACKBITS, COMPRESSION_DEFLATE,
        COMPRESSION_ADOBE_DEFLATE, COMPRESSION_JPEG, COMPRESSION_PIXARLOG};
    for (uint16_t scheme : schemes) {
        for (bool big : {false, true}) {
            // This layout is changed step by step between the calls to add, so each variant
            // inherits what the earlier lines set. Moving a line changes all the variants after
            // it.
            Layout l{13, 11, scheme};
            l.bigEndian = big;
            l.rowsPerStrip = 4;
            add(l); /* RGB, several strips */
            l.samples = 1;
            l.photometric = PHOTOMETRIC_MINISBLACK;
            add(l); /* grey */
            l.rowsPerStrip = 0;
            l.tile = 16;
            l.width = 37;
            l.height = 21;
            add(l); /* grey tiles */
            l.samples = 3;
            l.photometric = PHOTOMETRIC_RGB;
            l.planar = PLANARCONFIG_SEPARATE;
            add(l); /* RGB planes in tiles */
            Layout m{9, 7, scheme};
            m.bigEndian = big;
            m.directories = 3;
            add(m); /* three directories */
            // The JPEG codec is spared the 4-bit palette and 16-bit images, as it takes 8-bit
            // samples here.
            if (scheme != COMPRESSION_JPEG) {
                Layout p{17, 9, scheme};
                p.bigEndian = big;
                p.samples = 1;
                p.photometric = PHOTOMETRIC_PALETTE;
                p.bits = 4;
                add(p);
                Layout s{11, 6, scheme};
                s.bigEndian = big;
                s.bits = 16;
                s.rowsPerStrip = 2;
                add(s);
                // Of the schemes that get this far, LZW, both Deflate codes and PixarLog go on to
                // predictor 2, which stores each sample as its difference from the one to its
                // left.
                if (scheme != COMPRESSION_PACKBITS && scheme != COMPRESSION_NONE) {
                    s.predictor = 2;
                    add(s);
                }
            }
        }
    }
    /* The JPEG codec's YCbCr paths: raw clumps and library conversion. */
    for (int mode : {JPEGCOLORMODE_RAW, JPEGCOLORMODE_RGB}) {
        Layout y{33, 19, COMPRESSION_JPEG};
        y.photometric = PHOTOMETRIC_YCBCR;
        y.jpegColorMode = mode;
        // JPEG strips of subsampled YCbCr must be a whole number of blocks high, which 16 rows
        // satisfy. The height of 19 then leaves a second strip of 3 rows, and the tiles below are
        // cut at both edges.
        y.rowsPerStrip = 16;
        add(y);
        y.rowsPerStrip = 0;
        y.tile = 16;
        add(y);
    }
    /* PixarLog's data formats. */
    for (int fmt : {PIXARLOGDATAFMT_8BIT, PIXARLOGDATAFMT_16BIT, PIXARLOGDATAFMT_FLOAT}) {
        Layout p{10, 10, COMPRESSION_PIXARLOG};
        p.pixarFormat = fmt;
        p.rowsPerStrip = 5;
        add(p);
    }
    return seeds;
}

/* The format's own writer: every compression and byte order, grey and RGB. */
std::vector<Bytes> WriterSeeds()
{
    std::vector<Bytes> seeds;
    for (const std::string &scheme : kCompressions) {
        for (const char *order : kByteOrders) {
            for (int grey = 0; grey < 2; grey++) {
                const int w = 7, h = 5;
                std::vector<uint8_t> pixels(size_t(w) * h * 4);
                for (size_t i = 0; i < pixels.size(); i++) pixels[i] = uint8_t(i * 37 + 11);
                Tk_PhotoImageBlock block;
                block.pixelPtr = pixels.data();
                block.width = w;
                block.height = h;
                block.pitch = 4 * w;
                block.pixelSize = 4;
                block.offset[0] = 0;
                // Equal offsets for red, green and blue are what the writer takes for a grey
                // image, so the same pixel buffer serves both cases.
                block.offset[1] = grey ? 0 : 1;
                block.offset[2] = grey ? 0 : 2;
                block.offset[3] = 3;
                int code;
                Bytes b = WriteBlock(&block, scheme, order, &code);
                // WriteBlock leaves the encoded text or an error message in the interpreter. A
                // failed write costs one seed and is not reported here.
                Tcl_ResetResult(interp);
                if (code == TCL_OK && !b.empty()) seeds.push_back(std::move(b));
            }
        }
    }
    return seeds;
}

std::vector<Bytes> FilesIn(const std::string &dir)
{
    std::vector<Bytes> files;
    // A missing or unreadable folder gives no files instead of an error, so the images are an
    // optional addition to the seeds.
    if (dir.empty()) return files;
    DIR *d = opendir(dir.c_str());
    if (d == nullptr) return files;
    std::vector<std::string> names;
    while (dirent *e = readdir(d)) {
        std::string name = e->d_name;
        if (name.size() > 4 && (name.find(".tif") != std::string::npos)) names.push_back(name);
    }
    closedir(d);
    // readdir promises no order. Sorting matters because ReadSeeds picks the control byte by a
    // file's place in the list, and the same folder should give the same seeds.
    std::sort(names.begin(), names.end());
    for (const std::string &name : names) {
        std::ifstream in(dir + "/" + name, std::ios::binary);
        Bytes b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        /* Large files make slow seeds; the small ones cover the same code. */
        if (!b.empty() && b.size() <= (size_t(256) << 10)) files.push_back(std::move(b));
    }
    return files;
}

} // namespace

/* ------------------------------------------------------------------------
 * Set-up
 * ------------------------------------------------------------------------ */

void Init()
{
    // Each entry point calls Init first, so whichever comes first does the set-up and later calls
    // cost next to nothing.
    static std::once_flag once;
    std::call_once(once, [] {
        char dirTemplate[] = "/tmp/pixlfuzzXXXXXX";
        if (mkdtemp(dirTemplate) != nullptr) {
            // mkdtemp has filled in the name within the local array. It is copied to the global
            // because the exit handler runs long after that array is gone. rmdir removes an empty
            // folder only, so a file left behind keeps the folder.
            temporaryDir = dirTemplate;
            setenv("TMPDIR", dirTemplate, 1);
            std::atexit([] { rmdir(temporaryDir.c_str()); });
        }
        // Tcl wants this call before the first interpreter is created.
        Tcl_FindExecutable(nullptr);
        interp = Tcl_CreateInterp();
        // The Tcl package hands out its stub table through the last argument. The format unit's
        // Tcl calls go through tclStubsPtr, so this must come before the first call into
        // tiffFormat.
        Tcl_PkgRequireEx(interp, "Tcl", "8.6-", 0, (void **)&tclStubsPtr);
        // The photo and library tables must be in place before the probe writes below, which
        // already run the format's writer.
        baseTable = &base;
        UseLinkedLibraries(&rastpak, &flatepak, &dctpak);

        /* Which schemes write a plain image: those must write every block. */
        uint8_t pixels[4 * 4 * 4] = {};
        for (size_t i = 0; i < sizeof pixels; i++) pixels[i] = uint8_t(i * 5);
        Tk_PhotoImageBlock block;
        block.pixelPtr = pixels;
        block.width = block.height = 4;
        block.pitch = 16;
        block.pixelSize = 4;
        block.offset[0] = 0;
        block.offset[1] = 1;
        block.offset[2] = 2;
        block.offset[3] = 3;
        for (const std::string &scheme : kCompressions) {
            int code;
            WriteBlock(&block, scheme, "", &code);
            // The returned fault is ignored on purpose: the call is here to clear the message of a
            // scheme that failed. Such a scheme is recorded as not working in the next line.
            AfterOperation("probe write", code);
            schemeWorks.push_back(code == TCL_OK);
        }
    });
}

const std::vector<std::string> &Compressions()
{
    return kCompressions;
}

/* ------------------------------------------------------------------------
 * (a) the header probe
 * ------------------------------------------------------------------------ */

/*
 * The probe against the library: wherever the library reaches a directory
 * of the first few and reads a positive size there, the match for that
 * index answers the same size, or 1 x 1 for data too short to hold it. A
 * classic header whose first offset lies inside the header is left out:
 * the probe reads such a directory at byte 8, the library where it points.
 */
static std::string ProbeAgainstLibrary(const uint8_t *data, size_t size)
{
    // Fewer than 8 bytes cannot hold a classic header, and the offset bytes read below would lie
    // outside the data.
    if (size < 8) return "";
    bool big = data[0] == 'M';
    uint32_t version =
        big ? (uint32_t(data[2]) << 8 | data[3]) : (uint32_t(data[3]) << 8 | data[2]);
    if (version == 42) {
        uint32_t first = big ? (uint32_t(data[4]) << 24 | uint32_t(data[5]) << 16 |
                                uint32_t(data[6]) << 8 | data[7])
                             : (uint32_t(data[7]) << 24 | uint32_t(data[6]) << 16 |
                                uint32_t(data[5]) << 8 | data[4]);
        // With II, version 42 and the offset bytes 4 0 0 0, first is 4 and the input is skipped; 8
        // 0 0 0 gives 8 and goes on. Offsets that do not fit a signed 32-bit number are left out
        // too. Other versions skip this test.
        if (first < 8 || first > INT32_MAX) return "";
    }
    Bytes bytes(data, data + size);
    PixlHandle handle;
    TIFF *tiff = OpenBytes(&handle, bytes);
    std::string fault;
    if (tiff != nullptr) {
        for (int index = 0; index < 3 && fault.empty(); index++) {
            // Opening has already read the first directory, so the library is moved on for index 1
            // and 2 alone. A chain that ends or breaks ends the comparison without a fault.
            if (index > 0 && tiffTable->TIFFReadDirectory(tiff) != 1) break;
            uint32_t w = 0, h = 0;
            if (!tiffTable->TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &w) ||
                !tiffTable->TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &h) || w == 0 || h == 0 ||
                w > INT32_MAX || h > INT32_MAX) {
                // A directory without a usable size says nothing about the probe, but the loop
                // still goes on to the next one.
                continue;
            }
            Tcl_Obj *raw = Tcl_NewByteArrayObj(data, int(size));
            Tcl_Obj *format = FormatObj(index, true);
            Tcl_IncrRefCount(raw);
            Tcl_IncrRefCount(format);
            int pw = -7, ph = -7;
            int m = tiffFormat.stringMatchProc(raw, format, &pw, &ph, interp);
            Tcl_DecrRefCount(raw);
            Tcl_DecrRefCount(format);
            // If the library reads 9 x 7, then 9 x 7 and 1 x 1 both pass, while 7 x 9 or a refusal
            // is a fault.
            bool same =
                m == 1 && ((uint32_t(pw) == w && uint32_t(ph) == h) || (pw == 1 && ph == 1));
            if (!same) {
                fault = "directory " + std::to_string(index) + ": the library reads " +
                        std::to_string(w) + " x " + std::to_string(h) + ", the match answers " +
                        std::to_string(m) + " " + std::to_string(pw) + " x " + std::to_string(ph);
            }
        }
        tiffTable->TIFFClose(tiff);
    }
    // The library may well complain about damaged input here. That is no fault of the probe, so
    // its messages are dropped instead of reported.
    ReleaseLibraryMessage();
    return fault;
}

// Sends the same bytes through the format's match three ways, as a byte array, as base64 text and
// through a channel, and demands one answer. The library comparison comes last, once the three
// agree.
std::string Probe(const uint8_t *data, size_t size)
{
    Init();
    Tcl_Obj *raw = Tcl_NewByteArrayObj(data, int(size));
    Tcl_IncrRefCount(raw);
    // The value -7 can never be a valid size, so it shows whether the match stored anything. A
    // refusal must leave both variables untouched.
    int w1 = -7, h1 = -7;
    int m1 = tiffFormat.stringMatchProc(raw, nullptr, &w1, &h1, interp);
    Tcl_DecrRefCount(raw);

    std::string text = Base64(data, size);
    Tcl_Obj *b64 = Tcl_NewStringObj(text.data(), int(text.size()));
    Tcl_IncrRefCount(b64);
    int w2 = -7, h2 = -7;
    int m2 = tiffFormat.stringMatchProc(b64, nullptr, &w2, &h2, interp);
    Tcl_DecrRefCount(b64);

    Tcl_Channel chan = OpenMemChannel(data, size);
    int w3 = -7, h3 = -7;
    int m3 = tiffFormat.fileMatchProc(chan, "fuzz.tif", nullptr, &w3, &h3, interp);
    Tcl_Close(nullptr, chan);

    if (m1 != 0 && m1 != 1) return "match answered neither 0 nor 1";
    if (m1 && (w1 <= 0 || h1 <= 0)) return "match accepted a size that is not positive";
    if (!m1 && (w1 != -7 || h1 != -7)) return "refused match stored a size";
    if (m1 != m2 || (m1 && (w1 != w2 || h1 != h2))) {
        return "raw bytes and base64 text probe differently";
    }
    if (m1 != m3 || (m1 && (w1 != w3 || h1 != h3))) {
        return "data value and channel probe differently";
    }
    // A match has no error return, so TCL_OK is passed and the check comes down to a library
    // message left pending. It must run before ProbeAgainstLibrary, which drops such messages.
    std::string fault = AfterOperation("match", TCL_OK);
    if (!fault.empty()) return fault;
    return ProbeAgainstLibrary(data, size);
}

/* ------------------------------------------------------------------------
 * (b) the read path
 * ------------------------------------------------------------------------ */

std::string Read(const uint8_t *data, size_t size)
{
    Init();
    if (size < 1) return "";
    // The first byte steers the read and the rest is the TIFF. From the low end: two bits of
    // index, two of source, two of offsets, one for the long form, one for the fallback. 0x88
    // means index 0, through a channel, no offset, short form, with fallback.
    const uint8_t control = data[0];
    Bytes tiffBytes(data + 1, data + size);
    static const int kIndexes[] = {0, 1, 2, -1};
    const int index = kIndexes[control & 3];
    const int source = (control >> 2) & 3; /* raw, base64, channel, raw */
    const int offsetChoice = (control >> 4) & 3;
    const bool longForm = (control >> 6) & 1;
    /* As with a TIFF library that offers no client open: through a file. */
    const bool fallback = (control >> 7) & 1;

    Tcl_Obj *format = FormatObj(index, longForm);
    Tcl_Obj *value = nullptr;
    Tcl_Channel chan = nullptr;
    int width = 0, height = 0, matched;
    if (source == 2) {
        chan = OpenMemChannel(tiffBytes.data(), tiffBytes.size());
        matched = tiffFormat.fileMatchProc(chan, "fuzz.tif", format, &width, &height, interp);
        /* Tk rewinds the channel between match and read. */
        Tcl_Seek(chan, 0, SEEK_SET);
    } else {
        if (source == 1) {
            std::string text = Base64(tiffBytes.data(), tiffBytes.size());
            value = Tcl_NewStringObj(text.data(), int(text.size()));
        } else {
            value = Tcl_NewByteArrayObj(tiffBytes.data(), int(tiffBytes.size()));
        }
        Tcl_IncrRefCount(value);
        matched = tiffFormat.stringMatchProc(value, format, &width, &height, interp);
    }

    std::string fault;
    // Tk calls a format's read only after its match has accepted the data, so refused input ends
    // here without a fault.
    if (matched) {
        static const int kOffsets[] = {0, 1, 5, 1 << 20};
        // The offset is cut to the last column or row, which leaves a region of at least one
        // pixel. With a width of 13, choice 3 gives srcX 12 and one column. The y offset takes the
        // next table entry, so x and y differ.
        int srcX = std::min(kOffsets[offsetChoice], width - 1);
        int srcY = std::min(kOffsets[(offsetChoice + 1) & 3], height - 1);
        capture = Capture();
        capture.keep = false;
        int code;
        auto clientOpen = rastpak.TIFFClientOpen;
        // A null entry makes the format take its route through a temporary file.
        if (fallback) rastpak.TIFFClientOpen = nullptr;
        if (chan != nullptr) {
            code = tiffFormat.fileReadProc(interp, chan, "fuzz.tif", format, kPhoto, 0, 0,
                                           width - srcX, height - srcY, srcX, srcY);
        } else {
            code = tiffFormat.stringReadProc(interp, value, format, kPhoto, 0, 0, width - srcX,
                                             height - srcY, srcX, srcY);
        }
        // Put back before anything else can use the table: the seed writers call TIFFClientOpen
        // through it, and so do later inputs.
        rastpak.TIFFClientOpen = clientOpen;
        if (!capture.fault.empty()) {
            fault = capture.fault;
        } else if (fallback && !TemporaryDirEmpty()) {
            fault = "read left a temporary file behind";
        }
        /* A failed read may have put blocks: images in several strips or
         * tiles go into the photo band by band, and a band whose data turns
         * out damaged fails the read after those above it were put. Every
         * block put is still checked above. */
        std::string after = AfterOperation("read", code);
        // A broken put or a leftover file takes precedence in the report, but AfterOperation has
        // run in either case, because it also clears the interpreter.
        if (fault.empty()) fault = after;
    }
    if (chan != nullptr) Tcl_Close(nullptr, chan);
    if (value != nullptr) Tcl_DecrRefCount(value);
    Tcl_DecrRefCount(format);
    return fault;
}

/* ------------------------------------------------------------------------
 * (c) encode then decode
 * ------------------------------------------------------------------------ */

std::string RoundTrip(const uint8_t *data, size_t size)
{
    Init();
    if (size < 5) return "";
    const std::string &scheme = kCompressions[data[0] % kCompressions.size()];
    const size_t schemeIndex = data[0] % kCompressions.size();
    const char *order = kByteOrders[data[1] % 3];
    const int layout = data[2] & 7;
    const bool bottomUp = (data[2] >> 3) & 1;
    const int pad = (data[2] >> 4) & 3;
    // A byte of 255 asks for an empty image; others give 1 to 48, so 254 becomes 1 + 254 % 48 =
    // 15.
    const int width = data[3] == 255 ? 0 : 1 + data[3] % 48;
    const int height = data[4] == 255 ? 0 : 1 + data[4] % 48;

    /* pixel size and red, green, blue offsets of each layout */
    static const int kLayouts[8][4] = {{4, 0, 1, 2}, {3, 0, 1, 2}, {1, 0, 0, 0}, {4, 2, 1, 0},
                                       {4, 0, 1, 3}, {4, 1, 1, 1}, {2, 0, 0, 0}, {3, 2, 0, 1}};
    const int pixelSize = kLayouts[layout][0];
    // The padding of 0 to 3 bytes makes the pitch differ from the row's pixel bytes: 5 pixels of 3
    // bytes with a pad of 2 give 17. A writer that assumed packed rows would go wrong here.
    const int pitch = width * pixelSize + pad;
    std::vector<uint8_t> pixels(size_t(std::max(pitch, 1)) * std::max(height, 1));
    for (size_t i = 0; i < pixels.size(); i++) {
        // The bytes after the five control bytes are repeated until the image is full, so a short
        // input can still drive a large one. With nothing after them the pixels are zero.
        pixels[i] = size > 5 ? data[5 + i % (size - 5)] : 0;
    }
    Tk_PhotoImageBlock block;
    block.width = width;
    block.height = height;
    block.pixelSize = pixelSize;
    block.pitch = bottomUp ? -pitch : pitch;
    // For a bottom-up block the pointer starts at the last row in memory and the negative pitch
    // walks back. With a pitch of 17 and 3 rows, the rows start at 34, 17 and 0.
    block.pixelPtr = pixels.data() + (bottomUp ? size_t(pitch) * std::max(height - 1, 0) : 0);
    for (int k = 0; k < 3; k++) block.offset[k] = kLayouts[layout][k + 1];
    block.offset[3] = pixelSize - 1;

    int code;
    Bytes tiffBytes = WriteBlock(&block, scheme, order, &code);
    std::string fault = AfterOperation("write", code);
    if (!fault.empty()) return fault + " (" + scheme + ")";
    const bool empty = width == 0 || height == 0;
    if (code != TCL_OK) {
        // A refusal is accepted for an empty image and for a scheme that failed on the plain image
        // in Init. Any other valid block must be written.
        if (schemeWorks[schemeIndex] && !empty) return "write failed with " + scheme;
        return "";
    }

    /* What the writer must have stored: grey when the three offsets agree;
     * a zero alpha byte, where the layout has one, turns RGB light grey. */
    const int *o = block.offset;
    const int n = (o[0] == o[1] && o[0] == o[2]) ? 1 : 3;
    const int m = std::max(o[0], o[2]);
    // Alpha is sought in the byte after the higher of red and blue, relative to red. Layout 3 has
    // red at 2 and blue at 0: m is 2, byte 3 exists, and alpha is 3 - 2 = 1. In layout 4 blue is
    // at 3, no byte is left, and 0 stands for no alpha.
    const int alpha = (m + 1 < pixelSize) ? m + 1 - o[0] : 0;
    std::vector<uint8_t> expected;
    for (int row = 0; row < height; row++) {
        const uint8_t *p = block.pixelPtr + int64_t(row) * block.pitch + o[0];
        for (int col = 0; col < width; col++, p += pixelSize) {
            if (n == 1) {
                expected.insert(expected.end(), {p[0], p[0], p[0], 255});
            } else if (alpha != 0 && p[alpha] == 0) {
                expected.insert(expected.end(), {217, 217, 217, 255});
            } else {
                // p already points at the red byte, so the other offsets are taken relative to
                // red. They can be negative, as in layout 3, where green is at -1.
                expected.insert(expected.end(), {p[0], p[o[1] - o[0]], p[o[2] - o[0]], 255});
            }
        }
    }

    Tcl_Obj *value = Tcl_NewByteArrayObj(tiffBytes.data(), int(tiffBytes.size()));
    Tcl_IncrRefCount(value);
    int w = 0, h = 0;
    int matched = tiffFormat.stringMatchProc(value, nullptr, &w, &h, interp);
    if (!matched) {
        Tcl_DecrRefCount(value);
        // An empty image that was written need not be recognised, but a scheme's image with pixels
        // must be.
        return empty ? "" : "written " + scheme + " image is not recognised";
    }
    if (w != width || h != height) {
        Tcl_DecrRefCount(value);
        return "written " + scheme + " image probes at another size";
    }
    // The fresh Capture has keep set, so the pixels are stored for the comparison below.
    capture = Capture();
    code = tiffFormat.stringReadProc(interp, value, nullptr, kPhoto, 0, 0, w, h, 0, 0);
    Tcl_DecrRefCount(value);
    // Copied now because AfterOperation resets the result, and the message is still wanted if the
    // read failed.
    std::string read = Tcl_GetStringResult(interp);
    fault = AfterOperation("read back", code);
    if (!fault.empty()) return fault + " (" + scheme + ")";
    if (!capture.fault.empty()) return capture.fault;
    if (code != TCL_OK) return "written " + scheme + " image does not read back: " + read;
    // This also catches a read that reported success without putting a block, as the captured size
    // is then still 0 x 0.
    if (capture.width != width || capture.height != height) {
        return "read back " + scheme + " image has another size";
    }
    /* The reader puts opaque pixels; compare colour bytes only. */
    for (size_t i = 3; i < capture.rgba.size(); i += 4) capture.rgba[i] = 255;
    if (Lossless(scheme) && capture.rgba != expected) {
        return "lossless " + scheme + " round trip changed the pixels";
    }
    return "";
}

/* ------------------------------------------------------------------------
 * Seeds
 * ------------------------------------------------------------------------ */

std::vector<Bytes> ProbeSeeds(const std::string &imagesDir)
{
    Init();
    std::vector<Bytes> seeds = WriterSeeds();
    for (Bytes &b : FilesIn(imagesDir)) seeds.push_back(std::move(b));
    /* Directories past the first skip piece and within it. */
    for (uint32_t offset : {8u, 4104u, 4105u, 8200u}) {
        // Room for the offset, the 2 bytes of the entry count and 24 bytes of entries, so the data
        // ends right after the last entry. For offset 4104 that makes 4130 bytes, zero up to the
        // directory apart from the header.
        Bytes b(offset + 2 + 24, 0);
        b[0] = b[1] = 'I';
        b[2] = 42;
        std::memcpy(&b[4], &offset, 4);
        b[offset] = 2;
        uint8_t entries[24] = {0, 1, 3, 0, 1, 0, 0, 0, 9, 0, 0, 0,
                               1, 1, 4, 0, 1, 0, 0, 0, 7, 0, 0, 0};
        std::memcpy(&b[offset + 2], entries, sizeof entries);
        seeds.push_back(std::move(b));
    }
    return seeds;
}

std::vector<Bytes> ReadSeeds(const std::string &imagesDir)
{
    Init();
    std::vector<Bytes> files = WriterSeeds();
    for (Bytes &b : LibrarySeeds()) files.push_back(std::move(b));
    for (Bytes &b : FilesIn(imagesDir)) files.push_back(std::move(b));
    std::vector<Bytes> seeds;
    size_t i = 0;
    for (const Bytes &f : files) {
        /* Vary the control byte over the seeds: index, source, offsets. */
        static const uint8_t kControls[] = {0x00, 0x04, 0x08, 0x11, 0x42,
                                            0x23, 0x01, 0x83, 0x84, 0x88};
        Bytes b;
        // Read strips this byte off again. The ten values are used in turn, so file 0 and file 10
        // share the first one, and adding a seed earlier in the list shifts the control bytes of
        // all that follow.
        b.push_back(kControls[i++ % sizeof kControls]);
        b.insert(b.end(), f.begin(), f.end());
        seeds.push_back(std::move(b));
    }
    return seeds;
}

std::vector<Bytes> RoundTripSeeds()
{
    Init();
    std::vector<Bytes> seeds;
    // A fixed start value makes the seeds identical in each run. The generator keeps running from
    // one seed to the next, so their pixel bytes differ.
    uint32_t x = 12345;
    // Gives 7 * 3 * 8 = 168 seeds, each with the five control bytes RoundTrip reads and 64 pixel
    // bytes. Odd layouts set the bottom-up bit, the order number doubles as row padding, and the
    // heights come out as 3, 10 and 17.
    for (uint8_t scheme = 0; scheme < kCompressions.size(); scheme++) {
        for (uint8_t order = 0; order < 3; order++) {
            for (uint8_t layout = 0; layout < 8; layout++) {
                /* every layout, top-down and bottom-up, with row padding */
                Bytes b = {scheme, order, uint8_t(layout | ((layout & 1) << 3) | (order << 4)),
                           uint8_t(3 + scheme * 5), uint8_t(2 + order * 7)};
                for (int i = 0; i < 64; i++) {
                    x = x * 1103515245 + 12345;
                    // Takes bits from the upper half, since the lowest bits of such a generator
                    // repeat after very few steps.
                    b.push_back(uint8_t(x >> 16));
                }
                seeds.push_back(std::move(b));
            }
        }
    }
    return seeds;
}

} // namespace pixlfuzz
