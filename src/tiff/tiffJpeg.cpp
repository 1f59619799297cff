/*
 * The JPEG codec (scheme 7): every strip or tile is a JPEG stream of its
 * own, possibly abbreviated, with its quantisation and Huffman tables kept
 * once in the directory's JPEGTables tag. Decoding hands out the library's
 * scanlines (colour-converted to RGB on request) or, for subsampled YCbCr
 * wanted as stored, the raw component data repacked into TIFF's clumps;
 * encoding does the reverse.
 *
 * The JPEG library reports a fatal error by calling an error exit that must
 * not return to it. Every library call is therefore made inside a small
 * guard wrapper that records a jump point in the state block; the error
 * exit reports the library's text under "JPEGLib", aborts the library
 * object and jumps back, and the wrapper returns its failure value. Nothing
 * with a destructor lives in a wrapper or in any routine the library calls
 * back, so the jump skips no clean-up.
 *
 * The library is Debian's libjpeg-turbo (API 62): the object sizes and the
 * version handed to its create calls come from the dctpak table, and the
 * message codes are the library's own enumerators.
 */
#include <cmath>
#include <csetjmp>
#include <cstdarg>
#include <cstring>

#include "tiffCodec.h"
#include "dctpak.h"
#include <jerror.h>

/* libjpeg's JPOOL_IMAGE: released when a stream is finished or aborted. */
constexpr int kImagePool = JPOOL_IMAGE;
/* The tables stream starts in a buffer of this size and grows by it. */
constexpr uint32_t kTablesStep = 1000;
/* Rows of clumps the raw buffers hold: one iMCU row of the library. */
constexpr int kClumpRowsPerLoad = DCTSIZE;

/* The library object in either direction; the common part tells which. */
union JPEGLibraryObject {
    jpeg_compress_struct c;
    jpeg_decompress_struct d;
    jpeg_common_struct comm;
};

/*
 * The codec state block, hung on tif_data. The library object comes first:
 * the library's callbacks get a pointer to it and take it as the block.
 */
struct JPEGState {
    JPEGLibraryObject cinfo;             /* compressor when writing, decompressor when reading */
    jpeg_error_mgr errorMgr;             /* the library's error manager, with our exit */
    jpeg_progress_mgr progressMgr;       /* decode: stops a stream of too many scans */
    jmp_buf exitJump;                    /* jump point of the wrapper that is running */
    jpeg_destination_mgr destMgr;        /* output: raw-data buffer or tables buffer */
    jpeg_source_mgr srcMgr;              /* input: raw-data buffer or stored tables */
    TIFF *tif;                           /* the handle that owns the block */
    uint16_t photometric;                /* the directory's PhotometricInterpretation */
    uint16_t hSampling;                  /* luminance sampling across (1 unless YCbCr) */
    uint16_t vSampling;                  /* luminance sampling down (1 unless YCbCr) */
    tmsize_t bytesPerLine;               /* one row (or row of clumps) as exchanged with libtiff */
    JSAMPARRAY dsBuffer[MAX_COMPONENTS]; /* raw rows per component, in the image pool */
    int scanCount;                       /* rows of clumps stored (encode) or taken (decode) */
    int scanRows;                        /* decode: rows of clumps the loaded buffers hold */
    int samplesPerClump;                 /* bytes of one clump */
    JDIMENSION clumpsPerLine;            /* clumps in one row of clumps */
    TIFFVGetMethod savedVGetField;       /* the handle's get-field method found at init */
    TIFFVSetMethod savedVSetField;       /* the handle's set-field method found at init */
    TIFFStripMethod savedStripSize;      /* the handle's default-strip-size method found at init */
    TIFFTileMethod savedTileSize;        /* the handle's default-tile-size method found at init */
    uint8_t *jpegTables;                 /* JPEGTables: a tables-only JPEG stream, or null */
    uint32_t jpegTablesLength;           /* bytes in jpegTables */
    int jpegQuality;                     /* tag 65537: quality for the library's quantisation */
    int jpegColorMode;                   /* tag 65538: JPEGCOLORMODE_RAW or _RGB */
    int jpegTablesMode;                  /* tag 65539: JPEGTABLESMODE_QUANT | _HUFF bits */
};

/* The end-of-image marker handed to the library when the data runs out. */
static const JOCTET fakeEndOfImage[2] = {0xFF, JPEG_EOI};

/* libtiff wants writable name pointers. */
static char jpegTablesName[] = "JPEGTables";

/*
 * The codec's tags. JPEGTables is a real tag, a counted byte array with a
 * 32-bit count (a 16-bit count would be refused by the directory writer),
 * marked in the directory by the codec's own field bit.
 */
static const TIFFField jpegFields[] = {
    {TIFFTAG_JPEGTABLES, TIFF_VARIABLE2, TIFF_VARIABLE2, TIFF_UNDEFINED, 0, TIFF_SETGET_C32_UINT8,
     TIFF_SETGET_C32_UINT8, FIELD_CODEC, 0, 1, jpegTablesName, nullptr},
    CodecPseudoTag(TIFFTAG_JPEGQUALITY),
    CodecFixedPseudoTag(TIFFTAG_JPEGCOLORMODE),
    CodecFixedPseudoTag(TIFFTAG_JPEGTABLESMODE),
};

extern "C" {
static void TIFFjpeg_error_exit(j_common_ptr cinfo);
static void TIFFjpeg_output_message(j_common_ptr cinfo);
static void TIFFjpeg_progress_monitor(j_common_ptr cinfo);
static void rawbuf_init_destination(j_compress_ptr cinfo);
static boolean rawbuf_empty_output_buffer(j_compress_ptr cinfo);
static void rawbuf_term_destination(j_compress_ptr cinfo);
static void tables_init_destination(j_compress_ptr cinfo);
static boolean tables_empty_output_buffer(j_compress_ptr cinfo);
static void tables_term_destination(j_compress_ptr cinfo);
static void rawbuf_init_source(j_decompress_ptr cinfo);
static void tables_init_source(j_decompress_ptr cinfo);
static boolean rawbuf_fill_input_buffer(j_decompress_ptr cinfo);
static void rawbuf_skip_input_data(j_decompress_ptr cinfo, long count);
static void rawbuf_term_source(j_decompress_ptr cinfo);

static int JPEGSetupDecode(TIFF *tif);
static int JPEGPreDecode(TIFF *tif, uint16_t sample);
static int JPEGDecode(TIFF *tif, uint8_t *buffer, tmsize_t size, uint16_t sample);
static int JPEGDecodeRaw(TIFF *tif, uint8_t *buffer, tmsize_t size, uint16_t sample);
static int JPEGSetupEncode(TIFF *tif);
static int JPEGPreEncode(TIFF *tif, uint16_t sample);
static int JPEGEncode(TIFF *tif, uint8_t *data, tmsize_t size, uint16_t sample);
static int JPEGEncodeRaw(TIFF *tif, uint8_t *data, tmsize_t size, uint16_t sample);
static int JPEGPostEncode(TIFF *tif);
static void JPEGCleanup(TIFF *tif);
static uint32_t JPEGDefaultStripSize(TIFF *tif, uint32_t rows);
static void JPEGDefaultTileSize(TIFF *tif, uint32_t *width, uint32_t *height);
static int JPEGVSetField(TIFF *tif, uint32_t tag, va_list ap);
static int JPEGVGetField(TIFF *tif, uint32_t tag, va_list ap);
}

static JPEGState *JState(TIFF *tif)
{
    return reinterpret_cast<JPEGState *>(tif->tif_data);
}

/* The library object is the first member, so its address is the block's. */
static JPEGState *JState(j_common_ptr cinfo)
{
    return reinterpret_cast<JPEGState *>(cinfo);
}
static JPEGState *JState(j_compress_ptr cinfo)
{
    return reinterpret_cast<JPEGState *>(cinfo);
}
static JPEGState *JState(j_decompress_ptr cinfo)
{
    return reinterpret_cast<JPEGState *>(cinfo);
}

/* x / f rounded up, in 32 bits; 0 when x + f - 1 would not fit. */
static uint32_t HowManyUp(uint32_t x, uint32_t f)
{
    if (f == 0) return 0;
    if (x > UINT32_MAX - (f - 1)) return 0;
    return (x + f - 1) / f;
}

/* Whether x is a multiple of m; nothing is a multiple of 0 (a sampling
 * factor of 0 is no factor). */
static bool IsMultiple(uint32_t x, uint32_t m)
{
    return m != 0 && x % m == 0;
}

/* x rounded up to a multiple of m, by the rule of HowManyUp; unchanged when
 * m is 0. */
static uint32_t RoundUp(uint32_t x, uint32_t m)
{
    return m == 0 ? x : HowManyUp(x, m) * m;
}

/* ------------------------------------------------------------------------
 * Error manager
 * ------------------------------------------------------------------------ */

/*
 * The library's error exit: reports its message, returns the object to its
 * idle state (not destroyed: the next strip, tile or directory reuses it)
 * and resumes in the wrapper that made the failing call.
 */
extern "C" void TIFFjpeg_error_exit(j_common_ptr cinfo)
{
    JPEGState *sp = JState(cinfo);
    char buffer[JMSG_LENGTH_MAX];
    (*cinfo->err->format_message)(cinfo, buffer);
    tiffTable->TIFFError("JPEGLib", "%s", buffer);
    jpegTable->jpeg_abort(cinfo);
    longjmp(sp->exitJump, 1);
}

/* Warnings and trace messages of the library are dropped. */
extern "C" void TIFFjpeg_output_message(j_common_ptr) {}

/*
 * What one strip or tile may cost the decoder. Every scan of a progressive
 * stream is a pass over the whole coefficient buffer, and a stream may hold
 * any number of them: a small file of many empty scans would take minutes.
 * No encoder writes more than a few dozen. The coefficient buffer itself is
 * the library's working memory, capped so that a small stream claiming a
 * huge image fails instead of taking gigabytes.
 */
constexpr int kMaxScans = 100;
constexpr long kMaxDecoderMemory = 256L << 20;

/* Called by the decoder as it goes: past the last scan allowed, fails the
 * stream as the error exit does. */
extern "C" void TIFFjpeg_progress_monitor(j_common_ptr cinfo)
{
    if (!cinfo->is_decompressor) return;
    int scan = reinterpret_cast<j_decompress_ptr>(cinfo)->input_scan_number;
    if (scan <= kMaxScans) return;
    JPEGState *sp = JState(cinfo);
    tiffTable->TIFFError("JPEGLib", "Scan number %d exceeds the maximum of %d scans", scan,
                         kMaxScans);
    jpegTable->jpeg_abort(cinfo);
    longjmp(sp->exitJump, 1);
}

/* ------------------------------------------------------------------------
 * Guard wrappers
 *
 * Each records the jump point, makes one library call and reports success;
 * a failure inside the call comes back through the jump point and yields
 * the failure value. Nothing here may own a resource.
 * ------------------------------------------------------------------------ */

/* The error manager must exist before the first jump point can be used. */
static void InstallErrorManager(JPEGState *sp)
{
    sp->cinfo.comm.err = jpegTable->jpeg_std_error(&sp->errorMgr);
    sp->errorMgr.error_exit = TIFFjpeg_error_exit;
    sp->errorMgr.output_message = TIFFjpeg_output_message;
}

static int TIFFjpeg_create_compress(JPEGState *sp)
{
    InstallErrorManager(sp);
    if (setjmp(sp->exitJump)) return 0;
    jpegTable->jpeg_CreateCompress(&sp->cinfo.c, jpegTable->libVersion,
                                   jpegTable->compressStructSize);
    return 1;
}

static int TIFFjpeg_create_decompress(JPEGState *sp)
{
    InstallErrorManager(sp);
    if (setjmp(sp->exitJump)) return 0;
    jpegTable->jpeg_CreateDecompress(&sp->cinfo.d, jpegTable->libVersion,
                                     jpegTable->decompressStructSize);
    sp->cinfo.d.mem->max_memory_to_use = kMaxDecoderMemory;
    sp->progressMgr.progress_monitor = TIFFjpeg_progress_monitor;
    sp->cinfo.d.progress = &sp->progressMgr;
    return 1;
}

static int TIFFjpeg_set_defaults(JPEGState *sp)
{
    if (setjmp(sp->exitJump)) return 0;
    jpegTable->jpeg_set_defaults(&sp->cinfo.c);
    return 1;
}

static int TIFFjpeg_set_colorspace(JPEGState *sp, J_COLOR_SPACE colorspace)
{
    if (setjmp(sp->exitJump)) return 0;
    jpegTable->jpeg_set_colorspace(&sp->cinfo.c, colorspace);
    return 1;
}

static int TIFFjpeg_set_quality(JPEGState *sp, int quality, boolean forceBaseline)
{
    if (setjmp(sp->exitJump)) return 0;
    jpegTable->jpeg_set_quality(&sp->cinfo.c, quality, forceBaseline);
    return 1;
}

static int TIFFjpeg_suppress_tables(JPEGState *sp, boolean suppress)
{
    if (setjmp(sp->exitJump)) return 0;
    jpegTable->jpeg_suppress_tables(&sp->cinfo.c, suppress);
    return 1;
}

static int TIFFjpeg_start_compress(JPEGState *sp, boolean writeAllTables)
{
    if (setjmp(sp->exitJump)) return 0;
    jpegTable->jpeg_start_compress(&sp->cinfo.c, writeAllTables);
    return 1;
}

static int TIFFjpeg_write_scanlines(JPEGState *sp, JSAMPARRAY rows, int count)
{
    if (setjmp(sp->exitJump)) return -1;
    return static_cast<int>(
        jpegTable->jpeg_write_scanlines(&sp->cinfo.c, rows, static_cast<JDIMENSION>(count)));
}

static int TIFFjpeg_write_raw_data(JPEGState *sp, JSAMPIMAGE data, int count)
{
    if (setjmp(sp->exitJump)) return -1;
    return static_cast<int>(
        jpegTable->jpeg_write_raw_data(&sp->cinfo.c, data, static_cast<JDIMENSION>(count)));
}

static int TIFFjpeg_finish_compress(JPEGState *sp)
{
    if (setjmp(sp->exitJump)) return 0;
    jpegTable->jpeg_finish_compress(&sp->cinfo.c);
    return 1;
}

static int TIFFjpeg_write_tables(JPEGState *sp)
{
    if (setjmp(sp->exitJump)) return 0;
    jpegTable->jpeg_write_tables(&sp->cinfo.c);
    return 1;
}

static int TIFFjpeg_read_header(JPEGState *sp, boolean requireImage)
{
    if (setjmp(sp->exitJump)) return -1;
    return jpegTable->jpeg_read_header(&sp->cinfo.d, requireImage);
}

static int TIFFjpeg_start_decompress(JPEGState *sp)
{
    if (setjmp(sp->exitJump)) return 0;
    (void)jpegTable->jpeg_start_decompress(&sp->cinfo.d);
    return 1;
}

static int TIFFjpeg_read_scanlines(JPEGState *sp, JSAMPARRAY rows, int maxRows)
{
    if (setjmp(sp->exitJump)) return -1;
    return static_cast<int>(
        jpegTable->jpeg_read_scanlines(&sp->cinfo.d, rows, static_cast<JDIMENSION>(maxRows)));
}

static int TIFFjpeg_read_raw_data(JPEGState *sp, JSAMPIMAGE data, int maxRows)
{
    if (setjmp(sp->exitJump)) return -1;
    return static_cast<int>(
        jpegTable->jpeg_read_raw_data(&sp->cinfo.d, data, static_cast<JDIMENSION>(maxRows)));
}

static int TIFFjpeg_finish_decompress(JPEGState *sp)
{
    if (setjmp(sp->exitJump)) return -1;
    return jpegTable->jpeg_finish_decompress(&sp->cinfo.d) ? 1 : 0;
}

static int TIFFjpeg_abort(JPEGState *sp)
{
    if (setjmp(sp->exitJump)) return 0;
    jpegTable->jpeg_abort(&sp->cinfo.comm);
    return 1;
}

static int TIFFjpeg_destroy(JPEGState *sp)
{
    if (setjmp(sp->exitJump)) return 0;
    jpegTable->jpeg_destroy(&sp->cinfo.comm);
    return 1;
}

static JSAMPARRAY TIFFjpeg_alloc_sarray(JPEGState *sp, int pool, JDIMENSION samplesPerRow,
                                        JDIMENSION rows)
{
    if (setjmp(sp->exitJump)) return nullptr;
    return (*sp->cinfo.comm.mem->alloc_sarray)(&sp->cinfo.comm, pool, samplesPerRow, rows);
}

/* ------------------------------------------------------------------------
 * Destinations: the raw-data buffer, or the growing JPEGTables buffer
 * ------------------------------------------------------------------------ */

extern "C" void rawbuf_init_destination(j_compress_ptr cinfo)
{
    JPEGState *sp = JState(cinfo);
    TIFF *tif = sp->tif;
    sp->destMgr.next_output_byte = tif->tif_rawdata;
    sp->destMgr.free_in_buffer = static_cast<size_t>(tif->tif_rawdatasize);
}

/* The whole buffer is full: it becomes part of the current strip or tile.
 * A failed write shows through the TIFF library's own message. */
extern "C" boolean rawbuf_empty_output_buffer(j_compress_ptr cinfo)
{
    JPEGState *sp = JState(cinfo);
    TIFF *tif = sp->tif;
    tif->tif_rawcc = tif->tif_rawdatasize;
    (void)tiffTable->TIFFFlushData1(tif);
    sp->destMgr.next_output_byte = tif->tif_rawdata;
    sp->destMgr.free_in_buffer = static_cast<size_t>(tif->tif_rawdatasize);
    return TRUE;
}

/* What is left stays in the buffer; the TIFF library writes it out once the
 * post-encode method has returned. */
extern "C" void rawbuf_term_destination(j_compress_ptr cinfo)
{
    JPEGState *sp = JState(cinfo);
    TIFF *tif = sp->tif;
    tif->tif_rawcp = sp->destMgr.next_output_byte;
    tif->tif_rawcc = tif->tif_rawdatasize - static_cast<tmsize_t>(sp->destMgr.free_in_buffer);
}

static void TIFFjpeg_rawbuf_dest(JPEGState *sp)
{
    sp->cinfo.c.dest = &sp->destMgr;
    sp->destMgr.init_destination = rawbuf_init_destination;
    sp->destMgr.empty_output_buffer = rawbuf_empty_output_buffer;
    sp->destMgr.term_destination = rawbuf_term_destination;
}

extern "C" void tables_init_destination(j_compress_ptr cinfo)
{
    JPEGState *sp = JState(cinfo);
    sp->destMgr.next_output_byte = sp->jpegTables;
    sp->destMgr.free_in_buffer = sp->jpegTablesLength;
}

/* Grows the tables buffer by one step. Without memory the library's own
 * out-of-memory error ends the running write of the tables. */
extern "C" boolean tables_empty_output_buffer(j_compress_ptr cinfo)
{
    JPEGState *sp = JState(cinfo);
    uint32_t oldLength = sp->jpegTablesLength;
    void *grown = nullptr;
    if (oldLength <= UINT32_MAX - kTablesStep) {
        grown = CodecRealloc(sp->jpegTables, static_cast<tmsize_t>(oldLength) + kTablesStep);
    }
    if (grown == nullptr) {
        cinfo->err->msg_code = JERR_OUT_OF_MEMORY;
        cinfo->err->msg_parm.i[0] = 100;
        (*cinfo->err->error_exit)(reinterpret_cast<j_common_ptr>(cinfo));
    }
    sp->jpegTables = static_cast<uint8_t *>(grown);
    sp->destMgr.next_output_byte = sp->jpegTables + oldLength;
    sp->destMgr.free_in_buffer = kTablesStep;
    sp->jpegTablesLength = oldLength + kTablesStep;
    return TRUE;
}

/* The length then counts exactly the bytes of the tables stream. */
extern "C" void tables_term_destination(j_compress_ptr cinfo)
{
    JPEGState *sp = JState(cinfo);
    sp->jpegTablesLength -= static_cast<uint32_t>(sp->destMgr.free_in_buffer);
}

static int TIFFjpeg_tables_dest(JPEGState *sp)
{
    static const char module[] = "TIFFjpeg_tables_dest";
    CodecFree(sp->jpegTables);
    sp->jpegTablesLength = kTablesStep;
    sp->jpegTables = static_cast<uint8_t *>(CodecAlloc(kTablesStep));
    if (sp->jpegTables == nullptr) {
        sp->jpegTablesLength = 0;
        tiffTable->TIFFError(module, "No space for JPEGTables");
        return 0;
    }
    sp->cinfo.c.dest = &sp->destMgr;
    sp->destMgr.init_destination = tables_init_destination;
    sp->destMgr.empty_output_buffer = tables_empty_output_buffer;
    sp->destMgr.term_destination = tables_term_destination;
    return 1;
}

/* ------------------------------------------------------------------------
 * Sources: the raw-data buffer, or the stored JPEGTables
 * ------------------------------------------------------------------------ */

/* The TIFF library has put the whole strip or tile into the buffer. */
extern "C" void rawbuf_init_source(j_decompress_ptr cinfo)
{
    JPEGState *sp = JState(cinfo);
    TIFF *tif = sp->tif;
    sp->srcMgr.next_input_byte = tif->tif_rawdata;
    sp->srcMgr.bytes_in_buffer = static_cast<size_t>(tif->tif_rawcc);
}

extern "C" void tables_init_source(j_decompress_ptr cinfo)
{
    JPEGState *sp = JState(cinfo);
    sp->srcMgr.next_input_byte = sp->jpegTables;
    sp->srcMgr.bytes_in_buffer = sp->jpegTablesLength;
}

/* Everything is consumed and the library wants more: it gets an end of
 * image, so that it completes what it can (its warning is dropped). */
extern "C" boolean rawbuf_fill_input_buffer(j_decompress_ptr cinfo)
{
    JPEGState *sp = JState(cinfo);
    cinfo->err->msg_code = JWRN_JPEG_EOF;
    (*cinfo->err->emit_message)(reinterpret_cast<j_common_ptr>(cinfo), -1);
    sp->srcMgr.next_input_byte = fakeEndOfImage;
    sp->srcMgr.bytes_in_buffer = sizeof fakeEndOfImage;
    return TRUE;
}

/* A skip past the end is the end of the data, not a partial skip. */
extern "C" void rawbuf_skip_input_data(j_decompress_ptr cinfo, long count)
{
    JPEGState *sp = JState(cinfo);
    if (count <= 0) return;
    if (static_cast<unsigned long>(count) > sp->srcMgr.bytes_in_buffer) {
        (void)rawbuf_fill_input_buffer(cinfo);
        return;
    }
    sp->srcMgr.next_input_byte += count;
    sp->srcMgr.bytes_in_buffer -= static_cast<size_t>(count);
}

extern "C" void rawbuf_term_source(j_decompress_ptr) {}

static void InstallSource(JPEGState *sp, void (*initSource)(j_decompress_ptr))
{
    sp->cinfo.d.src = &sp->srcMgr;
    sp->srcMgr.init_source = initSource;
    sp->srcMgr.fill_input_buffer = rawbuf_fill_input_buffer;
    sp->srcMgr.skip_input_data = rawbuf_skip_input_data;
    sp->srcMgr.resync_to_restart = jpegTable->jpeg_resync_to_restart;
    sp->srcMgr.term_source = rawbuf_term_source;
    sp->srcMgr.bytes_in_buffer = 0;
    sp->srcMgr.next_input_byte = nullptr;
}

static void TIFFjpeg_rawbuf_src(JPEGState *sp)
{
    InstallSource(sp, rawbuf_init_source);
}

static void TIFFjpeg_tables_src(JPEGState *sp)
{
    InstallSource(sp, tables_init_source);
}

/* ------------------------------------------------------------------------
 * Init
 * ------------------------------------------------------------------------ */

/*
 * TIFFInitJPEG: hangs a JPEGState on the handle, makes the codec's tags
 * known, chains the tag and default-size methods, fills the method slots
 * and creates the library object for the handle's direction. Returns 1, or
 * 0: without a block the handle is untouched; with a block whose library
 * object could not be made, cleanup releases it later.
 */
extern "C" int TIFFInitJPEG(TIFF *tif, int scheme)
{
    static const char module[] = "TIFFInitJPEG";
    CODEC_ASSERT(scheme == COMPRESSION_JPEG);
    (void)scheme;
    tif->tif_data = static_cast<uint8_t *>(CodecAlloc(sizeof(JPEGState)));
    if (tif->tif_data == nullptr) {
        tiffTable->TIFFError(module, "No space for JPEG state block");
        return 0;
    }
    JPEGState *sp = JState(tif);
    /* Zeroed whole: cleanup must be able to tell a library object that was
     * never made (no memory manager) from one that was. */
    std::memset(sp, 0, sizeof *sp);
    sp->tif = tif;

    CodecMergeFields(tif, jpegFields);
    CodecChainTagMethods(tif, JPEGVGetField, JPEGVSetField, &sp->savedVGetField,
                         &sp->savedVSetField);
    sp->jpegQuality = 75;
    sp->jpegTablesMode = JPEGTABLESMODE_QUANT | JPEGTABLESMODE_HUFF;
    sp->jpegTables = nullptr;
    sp->jpegTablesLength = 0;
    sp->jpegColorMode = JPEGCOLORMODE_RAW;

    tif->tif_setupdecode = JPEGSetupDecode;
    tif->tif_predecode = JPEGPreDecode;
    tif->tif_decoderow = JPEGDecode;
    tif->tif_decodestrip = JPEGDecode;
    tif->tif_decodetile = JPEGDecode;
    tif->tif_setupencode = JPEGSetupEncode;
    tif->tif_preencode = JPEGPreEncode;
    tif->tif_postencode = JPEGPostEncode;
    tif->tif_encoderow = JPEGEncode;
    tif->tif_encodestrip = JPEGEncode;
    tif->tif_encodetile = JPEGEncode;
    tif->tif_cleanup = JPEGCleanup;

    sp->savedStripSize = tif->tif_defstripsize;
    tif->tif_defstripsize = JPEGDefaultStripSize;
    sp->savedTileSize = tif->tif_deftilesize;
    tif->tif_deftilesize = JPEGDefaultTileSize;

    /* The JPEG stream is a byte stream: FillOrder does not apply to it. */
    tif->tif_flags |= TIFF_NOBITREV;

    return tif->tif_mode == O_RDONLY ? TIFFjpeg_create_decompress(sp)
                                     : TIFFjpeg_create_compress(sp);
}

/* ------------------------------------------------------------------------
 * Raw buffers, shared by both directions
 * ------------------------------------------------------------------------ */

/* Row width of one component's raw buffer: the library's block width, and
 * never less than a row of clumps covers, so that neither the library nor
 * the repacking can step past a row (sampling factors of 3 make clumps
 * reach past the blocks). */
static JDIMENSION RawRowWidth(const JPEGState *sp, const jpeg_component_info &component)
{
    JDIMENSION blocks = component.width_in_blocks * DCTSIZE;
    JDIMENSION clumps = sp->clumpsPerLine * static_cast<JDIMENSION>(component.h_samp_factor);
    return blocks > clumps ? blocks : clumps;
}

/*
 * JPEGAllocDownsampledBuffers: once the library is started, one buffer per
 * component of 8 times its vertical factor rows, from the image pool (the
 * library releases them with the stream). Also fixes the clump geometry:
 * bytesPerLine becomes the size of one row of clumps. Returns 0 when an
 * allocation failed (the library has reported it).
 */
static int JPEGAllocDownsampledBuffers(TIFF *tif, jpeg_component_info *components, int count)
{
    JPEGState *sp = JState(tif);
    int samplesPerClump = 0;
    sp->clumpsPerLine = components[1].downsampled_width;
    for (int ci = 0; ci < count; ci++) {
        const jpeg_component_info &component = components[ci];
        samplesPerClump += component.h_samp_factor * component.v_samp_factor;
        JSAMPARRAY buffer =
            TIFFjpeg_alloc_sarray(sp, kImagePool, RawRowWidth(sp, component),
                                  static_cast<JDIMENSION>(component.v_samp_factor * DCTSIZE));
        if (buffer == nullptr) return 0;
        sp->dsBuffer[ci] = buffer;
    }
    sp->samplesPerClump = samplesPerClump;
    sp->bytesPerLine = static_cast<tmsize_t>(sp->clumpsPerLine) * samplesPerClump;
    return 1;
}

/* The segment's width and height as the directory gives them, and the size
 * of one of its rows. A plane after the first of a separated YCbCr image is
 * subsampled. */
static void SegmentGeometry(TIFF *tif, JPEGState *sp, uint16_t sample, uint32_t *width,
                            uint32_t *height)
{
    TIFFDirectory *td = &tif->tif_dir;
    if (isTiled(tif)) {
        *width = td->td_tilewidth;
        *height = td->td_tilelength;
        sp->bytesPerLine = tiffTable->TIFFTileRowSize(tif);
    } else {
        *width = td->td_imagewidth;
        uint32_t left = td->td_imagelength - tif->tif_row;
        *height = td->td_rowsperstrip < left ? td->td_rowsperstrip : left;
        sp->bytesPerLine = tiffTable->TIFFScanlineSize(tif);
    }
    if (td->td_planarconfig == PLANARCONFIG_SEPARATE && sample != 0) {
        *width = HowManyUp(*width, sp->hSampling);
        *height = HowManyUp(*height, sp->vSampling);
    }
}

/* The directory's subsampling when it is YCbCr, else none. */
static void TakeSampling(TIFF *tif, JPEGState *sp)
{
    TIFFDirectory *td = &tif->tif_dir;
    sp->photometric = td->td_photometric;
    if (sp->photometric == PHOTOMETRIC_YCBCR) {
        sp->hSampling = td->td_ycbcrsubsampling[0];
        sp->vSampling = td->td_ycbcrsubsampling[1];
    } else {
        sp->hSampling = 1;
        sp->vSampling = 1;
    }
}

/* ------------------------------------------------------------------------
 * Decoding
 * ------------------------------------------------------------------------ */

/*
 * JPEGSetupDecode: once per directory. Tables kept in JPEGTables go into
 * the library now and serve every abbreviated stream of the directory.
 */
extern "C" int JPEGSetupDecode(TIFF *tif)
{
    static const char module[] = "JPEGSetupDecode";
    JPEGState *sp = JState(tif);
    CODEC_ASSERT(sp != NULL);
    CODEC_ASSERT(sp->cinfo.comm.is_decompressor);
    if (TIFFFieldSet(tif, FIELD_CODEC)) {
        TIFFjpeg_tables_src(sp);
        if (TIFFjpeg_read_header(sp, FALSE) != JPEG_HEADER_TABLES_ONLY) {
            tiffTable->TIFFError(module, "Bogus JPEGTables field");
            return 0;
        }
    }
    TakeSampling(tif, sp);
    TIFFjpeg_rawbuf_src(sp);
    tif->tif_postdecode = tiffTable->_TIFFNoPostDecode;
    return 1;
}

/* Puts one decode method into all three slots. */
static void SetDecodeMethod(TIFF *tif, TIFFCodeMethod method)
{
    tif->tif_decoderow = method;
    tif->tif_decodestrip = method;
    tif->tif_decodetile = method;
}

/*
 * JPEGPreDecode: reads the segment's header, checks it against the
 * directory, chooses scanlines or raw clumps and starts the library.
 */
extern "C" int JPEGPreDecode(TIFF *tif, uint16_t sample)
{
    JPEGState *sp = JState(tif);
    CODEC_ASSERT(sp != NULL);
    CODEC_ASSERT(sp->cinfo.comm.is_decompressor);
    TIFFDirectory *td = &tif->tif_dir;
    static const char module[] = "JPEGPreDecode";

    /* Until the segment is started, a decode call must find nothing of the
     * previous segment: its raw buffers went with its image pool, and the
     * library refuses scanline calls on an object that is not started. */
    SetDecodeMethod(tif, JPEGDecode);
    sp->scanCount = kClumpRowsPerLoad;

    if (!TIFFjpeg_abort(sp)) return 0;
    if (TIFFjpeg_read_header(sp, TRUE) != JPEG_HEADER_OK) return 0;

    uint32_t width, height;
    SegmentGeometry(tif, sp, sample, &width, &height);
    jpeg_decompress_struct &d = sp->cinfo.d;
    bool contiguous = td->td_planarconfig == PLANARCONFIG_CONTIG;
    if (d.image_width != width || d.image_height != height) {
        tiffTable->TIFFError(module, "Improper JPEG strip/tile size");
        return 0;
    }
    if (d.num_components != (contiguous ? td->td_samplesperpixel : 1)) {
        tiffTable->TIFFError(module, "Improper JPEG component count");
        return 0;
    }
    if (d.data_precision != td->td_bitspersample) {
        tiffTable->TIFFError(module, "Improper JPEG data precision");
        return 0;
    }
    for (int ci = 0; ci < d.num_components; ci++) {
        int h = 1, v = 1;
        if (ci == 0 && contiguous) {
            h = sp->hSampling;
            v = sp->vSampling;
        }
        if (d.comp_info[ci].h_samp_factor != h || d.comp_info[ci].v_samp_factor != v) {
            tiffTable->TIFFError(module, "Improper JPEG sampling factors");
            return 0;
        }
    }

    bool raw = false;
    if (contiguous && sp->photometric == PHOTOMETRIC_YCBCR &&
        sp->jpegColorMode == JPEGCOLORMODE_RGB) {
        d.jpeg_color_space = JCS_YCbCr;
        d.out_color_space = JCS_RGB;
    } else {
        d.jpeg_color_space = JCS_UNKNOWN;
        d.out_color_space = JCS_UNKNOWN;
        /* Clumps need chroma components; a lone component that claims
         * subsampling is the library's to deliver as plain rows. */
        raw = contiguous && (sp->hSampling != 1 || sp->vSampling != 1) && d.num_components > 1;
    }
    d.raw_data_out = raw ? TRUE : FALSE;

    if (!TIFFjpeg_start_decompress(sp)) return 0;
    if (raw) {
        if (!JPEGAllocDownsampledBuffers(tif, d.comp_info, d.num_components)) {
            /* The library is started for raw data that has nowhere to go:
             * back to idle, so that no call can use it. */
            (void)TIFFjpeg_abort(sp);
            return 0;
        }
        sp->scanCount = kClumpRowsPerLoad;
        SetDecodeMethod(tif, JPEGDecodeRaw);
    }
    return 1;
}

/*
 * JPEGDecode: the library writes whole rows straight into the buffer; the
 * segment is finished by the call that takes its last row.
 */
extern "C" int JPEGDecode(TIFF *tif, uint8_t *buffer, tmsize_t size, uint16_t)
{
    JPEGState *sp = JState(tif);
    CODEC_ASSERT(sp != NULL);
    tmsize_t rows = sp->bytesPerLine > 0 ? size / sp->bytesPerLine : 0;
    bool took = rows > 0;
    while (rows > 0) {
        JSAMPROW row = buffer;
        rows--;
        if (TIFFjpeg_read_scanlines(sp, &row, 1) != 1) return 0;
        if (rows > 0) tif->tif_row++;
        buffer += sp->bytesPerLine;
    }
    /* A call that took no row has nothing to finish (and the segment may
     * have been finished already). */
    if (took && sp->cinfo.d.output_scanline == sp->cinfo.d.output_height) {
        if (TIFFjpeg_finish_decompress(sp) != 1) return 0;
    }
    return 1;
}

/* Repacks row scanCount of the loaded buffers into one row of clumps. */
static void RepackClumpRow(JPEGState *sp, uint8_t *out)
{
    jpeg_decompress_struct &d = sp->cinfo.d;
    int clumpOffset = 0;
    for (int ci = 0; ci < d.num_components; ci++) {
        int h = d.comp_info[ci].h_samp_factor;
        int v = d.comp_info[ci].v_samp_factor;
        for (int r = 0; r < v; r++) {
            const JSAMPLE *in = sp->dsBuffer[ci][sp->scanCount * v + r];
            uint8_t *target = out + clumpOffset;
            if (h == 1) {
                for (JDIMENSION n = 0; n < sp->clumpsPerLine; n++) {
                    *target = *in++;
                    target += sp->samplesPerClump;
                }
            } else {
                for (JDIMENSION n = 0; n < sp->clumpsPerLine; n++) {
                    for (int x = 0; x < h; x++) target[x] = *in++;
                    target += sp->samplesPerClump;
                }
            }
            clumpOffset += h;
        }
    }
}

/*
 * JPEGDecodeRaw: rows of clumps, repacked from the library's raw component
 * data, which it delivers 8 rows of clumps at a time. The segment is
 * finished only after its last row of clumps has been repacked: finishing
 * releases the buffers with the image pool.
 */
extern "C" int JPEGDecodeRaw(TIFF *tif, uint8_t *buffer, tmsize_t size, uint16_t)
{
    JPEGState *sp = JState(tif);
    jpeg_decompress_struct &d = sp->cinfo.d;
    tmsize_t rows = sp->bytesPerLine > 0 ? size / sp->bytesPerLine : 0;
    while (rows > 0) {
        rows--;
        if (sp->scanCount >= kClumpRowsPerLoad) {
            int n = d.max_v_samp_factor * DCTSIZE;
            JDIMENSION first = d.output_scanline;
            if (TIFFjpeg_read_raw_data(sp, sp->dsBuffer, n) != n) return 0;
            sp->scanCount = 0;
            /* The last load may hold fewer rows of clumps than it has room
             * for. */
            uint32_t left = d.output_height > first ? d.output_height - first : 0;
            uint32_t held = HowManyUp(left, static_cast<uint32_t>(d.max_v_samp_factor));
            sp->scanRows = held < kClumpRowsPerLoad ? static_cast<int>(held) : kClumpRowsPerLoad;
        }
        RepackClumpRow(sp, buffer);
        sp->scanCount++;
        if (d.output_scanline >= d.output_height && sp->scanCount >= sp->scanRows) {
            sp->scanCount = kClumpRowsPerLoad;
            if (TIFFjpeg_finish_decompress(sp) != 1) return 0;
        }
        if (rows > 0) tif->tif_row++;
        buffer += sp->bytesPerLine;
    }
    return 1;
}

/* ------------------------------------------------------------------------
 * Encoding
 * ------------------------------------------------------------------------ */

/* Marks a table as one the next stream must carry. */
static void MarkUnsent(JQUANT_TBL *table)
{
    if (table != nullptr) table->sent_table = FALSE;
}
static void MarkUnsent(JHUFF_TBL *table)
{
    if (table != nullptr) table->sent_table = FALSE;
}

/*
 * JPEGPrepareTables: writes the tables that the tables mode keeps in
 * JPEGTables as one tables-only stream and marks them sent, so that the
 * segments' streams leave them out.
 */
static int JPEGPrepareTables(TIFF *tif)
{
    JPEGState *sp = JState(tif);
    jpeg_compress_struct &c = sp->cinfo.c;
    if (!TIFFjpeg_set_quality(sp, sp->jpegQuality, FALSE)) return 0;
    if (!TIFFjpeg_suppress_tables(sp, TRUE)) return 0;
    bool chroma = sp->photometric == PHOTOMETRIC_YCBCR;
    if (sp->jpegTablesMode & JPEGTABLESMODE_QUANT) {
        MarkUnsent(c.quant_tbl_ptrs[0]);
        if (chroma) MarkUnsent(c.quant_tbl_ptrs[1]);
    }
    if (sp->jpegTablesMode & JPEGTABLESMODE_HUFF) {
        MarkUnsent(c.dc_huff_tbl_ptrs[0]);
        MarkUnsent(c.ac_huff_tbl_ptrs[0]);
        if (chroma) {
            MarkUnsent(c.dc_huff_tbl_ptrs[1]);
            MarkUnsent(c.ac_huff_tbl_ptrs[1]);
        }
    }
    if (!TIFFjpeg_tables_dest(sp)) return 0;
    return TIFFjpeg_write_tables(sp);
}

/*
 * JPEGSetupEncode: once per directory. Refuses what JPEG cannot carry,
 * checks that segments are whole MCUs and generates JPEGTables.
 */
extern "C" int JPEGSetupEncode(TIFF *tif)
{
    JPEGState *sp = JState(tif);
    CODEC_ASSERT(sp != NULL);
    CODEC_ASSERT(!sp->cinfo.comm.is_decompressor);
    TIFFDirectory *td = &tif->tif_dir;
    static const char module[] = "JPEGSetupEncode";

    sp->cinfo.c.in_color_space = JCS_UNKNOWN;
    sp->cinfo.c.input_components = 1;
    if (!TIFFjpeg_set_defaults(sp)) return 0;

    sp->photometric = td->td_photometric;
    switch (sp->photometric) {
    case PHOTOMETRIC_PALETTE:
    case PHOTOMETRIC_MASK:
        tiffTable->TIFFError(module, "PhotometricInterpretation %d not allowed for JPEG",
                             static_cast<int>(sp->photometric));
        return 0;
    case PHOTOMETRIC_YCBCR: {
        sp->hSampling = td->td_ycbcrsubsampling[0];
        sp->vSampling = td->td_ycbcrsubsampling[1];
        float *reference = nullptr;
        if (!tiffTable->TIFFGetField(tif, TIFFTAG_REFERENCEBLACKWHITE, &reference)) {
            float top = std::ldexp(1.0f, td->td_bitspersample);
            float values[6] = {0.0f, top - 1.0f, top / 2.0f, top - 1.0f, top / 2.0f, top - 1.0f};
            tiffTable->TIFFSetField(tif, TIFFTAG_REFERENCEBLACKWHITE, values);
        }
        break;
    }
    default:
        sp->hSampling = 1;
        sp->vSampling = 1;
        break;
    }

    if (td->td_bitspersample != 8) {
        tiffTable->TIFFError(module, "BitsPerSample %d not allowed for JPEG",
                             static_cast<int>(td->td_bitspersample));
        return 0;
    }
    sp->cinfo.c.data_precision = 8;

    uint32_t rowsMultiple = 8u * sp->vSampling;
    if (isTiled(tif)) {
        uint32_t columnsMultiple = 8u * sp->hSampling;
        if (!IsMultiple(td->td_tilelength, rowsMultiple)) {
            tiffTable->TIFFError(module, "JPEG tile height must be multiple of %d",
                                 static_cast<int>(rowsMultiple));
            return 0;
        }
        if (!IsMultiple(td->td_tilewidth, columnsMultiple)) {
            tiffTable->TIFFError(module, "JPEG tile width must be multiple of %d",
                                 static_cast<int>(columnsMultiple));
            return 0;
        }
    } else if (td->td_rowsperstrip < td->td_imagelength &&
               !IsMultiple(td->td_rowsperstrip, rowsMultiple)) {
        tiffTable->TIFFError(module, "RowsPerStrip must be multiple of %d for JPEG",
                             static_cast<int>(rowsMultiple));
        return 0;
    }

    if (sp->jpegTablesMode & (JPEGTABLESMODE_QUANT | JPEGTABLESMODE_HUFF)) {
        if (!JPEGPrepareTables(tif)) return 0;
        TIFFSetFieldBit(tif, FIELD_CODEC);
        tif->tif_flags |= TIFF_DIRTYDIRECT;
    } else {
        TIFFClrFieldBit(tif, FIELD_CODEC);
    }
    TIFFjpeg_rawbuf_dest(sp);
    return 1;
}

/* Puts one encode method into all three slots. */
static void SetEncodeMethod(TIFF *tif, TIFFCodeMethod method)
{
    tif->tif_encoderow = method;
    tif->tif_encodestrip = method;
    tif->tif_encodetile = method;
}

/*
 * JPEGPreEncode: describes the segment to the library, chooses scanlines or
 * raw clumps and starts the stream.
 */
extern "C" int JPEGPreEncode(TIFF *tif, uint16_t sample)
{
    static const char module[] = "JPEGPreEncode";
    JPEGState *sp = JState(tif);
    CODEC_ASSERT(sp != NULL);
    CODEC_ASSERT(!sp->cinfo.comm.is_decompressor);
    TIFFDirectory *td = &tif->tif_dir;
    jpeg_compress_struct &c = sp->cinfo.c;

    /* Until the stream is started, an encode call must find nothing of the
     * previous segment (see JPEGPreDecode). */
    SetEncodeMethod(tif, JPEGEncode);
    sp->scanCount = 0;

    uint32_t width, height;
    SegmentGeometry(tif, sp, sample, &width, &height);
    if (width > 65535 || height > 65535) {
        tiffTable->TIFFError(module, "Strip/tile too large for JPEG");
        return 0;
    }
    c.image_width = width;
    c.image_height = height;

    bool raw = false;
    if (td->td_planarconfig == PLANARCONFIG_CONTIG) {
        c.input_components = td->td_samplesperpixel;
        if (sp->photometric == PHOTOMETRIC_YCBCR) {
            if (sp->jpegColorMode == JPEGCOLORMODE_RGB) {
                c.in_color_space = JCS_RGB;
            } else {
                c.in_color_space = JCS_YCbCr;
                raw = sp->hSampling != 1 || sp->vSampling != 1;
            }
            if (!TIFFjpeg_set_colorspace(sp, JCS_YCbCr)) return 0;
            c.comp_info[0].h_samp_factor = sp->hSampling;
            c.comp_info[0].v_samp_factor = sp->vSampling;
        } else {
            c.in_color_space = JCS_UNKNOWN;
            if (!TIFFjpeg_set_colorspace(sp, JCS_UNKNOWN)) return 0;
        }
    } else {
        c.input_components = 1;
        c.in_color_space = JCS_UNKNOWN;
        if (!TIFFjpeg_set_colorspace(sp, JCS_UNKNOWN)) return 0;
        c.comp_info[0].component_id = sample;
        if (sp->photometric == PHOTOMETRIC_YCBCR && sample != 0) {
            c.comp_info[0].quant_tbl_no = 1;
            c.comp_info[0].dc_tbl_no = 1;
            c.comp_info[0].ac_tbl_no = 1;
        }
    }
    c.write_JFIF_header = FALSE;
    c.write_Adobe_marker = FALSE;

    if (!(sp->jpegTablesMode & JPEGTABLESMODE_QUANT)) {
        if (!TIFFjpeg_set_quality(sp, sp->jpegQuality, FALSE)) return 0;
        MarkUnsent(c.quant_tbl_ptrs[0]);
        MarkUnsent(c.quant_tbl_ptrs[1]);
    }
    c.optimize_coding = (sp->jpegTablesMode & JPEGTABLESMODE_HUFF) ? FALSE : TRUE;
    c.raw_data_in = raw ? TRUE : FALSE;

    if (!TIFFjpeg_start_compress(sp, FALSE)) return 0;
    if (raw) {
        if (!JPEGAllocDownsampledBuffers(tif, c.comp_info, c.num_components)) {
            (void)TIFFjpeg_abort(sp);
            return 0;
        }
        SetEncodeMethod(tif, JPEGEncodeRaw);
    }
    sp->scanCount = 0;
    return 1;
}

/* JPEGEncode: whole rows, one at a time, straight from the caller's data. */
extern "C" int JPEGEncode(TIFF *tif, uint8_t *data, tmsize_t size, uint16_t)
{
    JPEGState *sp = JState(tif);
    CODEC_ASSERT(sp != NULL);
    tmsize_t rows = sp->bytesPerLine > 0 ? size / sp->bytesPerLine : 0;
    while (rows > 0) {
        JSAMPROW row = data;
        rows--;
        if (TIFFjpeg_write_scanlines(sp, &row, 1) != 1) return 0;
        if (rows > 0) tif->tif_row++;
        data += sp->bytesPerLine;
    }
    return 1;
}

/* A raw stream the library gave up on: its buffers may be gone with the
 * image pool, so no further call may store into them; the scanline method
 * makes the library refuse whatever comes next. */
static int AbandonRawEncoding(TIFF *tif, JPEGState *sp)
{
    sp->scanCount = 0;
    SetEncodeMethod(tif, JPEGEncode);
    return 0;
}

/* Hands the full raw buffers (one iMCU row) to the library. */
static int WriteRawBuffers(TIFF *tif, JPEGState *sp)
{
    int n = sp->cinfo.c.max_v_samp_factor * DCTSIZE;
    if (TIFFjpeg_write_raw_data(sp, sp->dsBuffer, n) != n) return AbandonRawEncoding(tif, sp);
    sp->scanCount = 0;
    return 1;
}

/* Unpacks one row of clumps into row scanCount of the buffers, extending
 * each row to the full block width with its last sample. */
static void UnpackClumpRow(JPEGState *sp, const uint8_t *data)
{
    jpeg_compress_struct &c = sp->cinfo.c;
    int clumpOffset = 0;
    for (int ci = 0; ci < c.num_components; ci++) {
        const jpeg_component_info &component = c.comp_info[ci];
        int h = component.h_samp_factor;
        int v = component.v_samp_factor;
        JDIMENSION filled = sp->clumpsPerLine * static_cast<JDIMENSION>(h);
        JDIMENSION full = component.width_in_blocks * DCTSIZE;
        for (int r = 0; r < v; r++) {
            JSAMPLE *out = sp->dsBuffer[ci][sp->scanCount * v + r];
            const uint8_t *in = data + clumpOffset;
            if (h == 1) {
                for (JDIMENSION n = 0; n < sp->clumpsPerLine; n++) {
                    *out++ = *in;
                    in += sp->samplesPerClump;
                }
            } else {
                for (JDIMENSION n = 0; n < sp->clumpsPerLine; n++) {
                    for (int x = 0; x < h; x++) *out++ = in[x];
                    in += sp->samplesPerClump;
                }
            }
            if (filled > 0) {
                for (JDIMENSION x = filled; x < full; x++) {
                    *out = out[-1];
                    out++;
                }
            }
            clumpOffset += h;
        }
    }
}

/*
 * JPEGEncodeRaw: rows of clumps, unpacked into the raw buffers and handed
 * to the library each time 8 rows of clumps are stored.
 */
extern "C" int JPEGEncodeRaw(TIFF *tif, uint8_t *data, tmsize_t size, uint16_t)
{
    JPEGState *sp = JState(tif);
    tmsize_t rows = sp->bytesPerLine > 0 ? size / sp->bytesPerLine : 0;
    while (rows > 0) {
        rows--;
        UnpackClumpRow(sp, data);
        sp->scanCount++;
        if (sp->scanCount >= kClumpRowsPerLoad && !WriteRawBuffers(tif, sp)) return 0;
        if (rows > 0) tif->tif_row++;
        data += sp->bytesPerLine;
    }
    return 1;
}

/*
 * JPEGPostEncode: hands over a partly filled raw buffer, its last stored
 * row repeated to the end, and finishes the stream. What the library then
 * writes stays in the raw-data buffer for the TIFF library.
 */
extern "C" int JPEGPostEncode(TIFF *tif)
{
    JPEGState *sp = JState(tif);
    if (sp->scanCount > 0) {
        jpeg_compress_struct &c = sp->cinfo.c;
        for (int ci = 0; ci < c.num_components; ci++) {
            const jpeg_component_info &component = c.comp_info[ci];
            int v = component.v_samp_factor;
            tmsize_t rowBytes = static_cast<tmsize_t>(RawRowWidth(sp, component));
            for (int r = sp->scanCount * v; r < DCTSIZE * v; r++) {
                tiffTable->_TIFFmemcpy(sp->dsBuffer[ci][r], sp->dsBuffer[ci][r - 1], rowBytes);
            }
        }
        if (!WriteRawBuffers(tif, sp)) return 0;
    }
    return TIFFjpeg_finish_compress(sp);
}

/* ------------------------------------------------------------------------
 * Cleanup
 * ------------------------------------------------------------------------ */

/*
 * JPEGCleanup: releases the library object (and with it everything the
 * library allocated), the tables and the block. The handle outlives the
 * block, so everything that points into it goes first: the tag methods and
 * default-size methods found at init are back, the method slots are those
 * of a scheme without codec, and the sizes no longer claim colour
 * conversion.
 */
extern "C" void JPEGCleanup(TIFF *tif)
{
    JPEGState *sp = JState(tif);
    if (sp == nullptr) return;
    CodecRestoreTagMethods(tif, sp->savedVGetField, sp->savedVSetField);
    (void)TIFFjpeg_destroy(sp);
    CodecFree(sp->jpegTables);
    TIFFStripMethod stripSize = sp->savedStripSize;
    TIFFTileMethod tileSize = sp->savedTileSize;
    CodecFree(sp);
    tif->tif_data = nullptr;
    CodecResetMethods(tif);
    tif->tif_defstripsize = stripSize;
    tif->tif_deftilesize = tileSize;
    tif->tif_flags &= ~TIFF_UPSAMPLED;
}

/* ------------------------------------------------------------------------
 * Default strip and tile sizes
 * ------------------------------------------------------------------------ */

/* Strips that are not the whole image hold whole MCU rows. */
extern "C" uint32_t JPEGDefaultStripSize(TIFF *tif, uint32_t rows)
{
    JPEGState *sp = JState(tif);
    TIFFDirectory *td = &tif->tif_dir;
    rows = sp->savedStripSize(tif, rows);
    if (rows < td->td_imagelength) {
        rows = RoundUp(rows, 8u * td->td_ycbcrsubsampling[1]);
    }
    return rows;
}

/* Tiles hold whole MCUs. */
extern "C" void JPEGDefaultTileSize(TIFF *tif, uint32_t *width, uint32_t *height)
{
    JPEGState *sp = JState(tif);
    TIFFDirectory *td = &tif->tif_dir;
    sp->savedTileSize(tif, width, height);
    *width = RoundUp(*width, 8u * td->td_ycbcrsubsampling[0]);
    *height = RoundUp(*height, 8u * td->td_ycbcrsubsampling[1]);
}

/* ------------------------------------------------------------------------
 * Tag methods
 * ------------------------------------------------------------------------ */

/*
 * The TIFF library sizes decoded rows and tiles by TIFF_UPSAMPLED: with
 * colour conversion a contiguous YCbCr segment arrives as full RGB rows,
 * without it as clumps. Its cached sizes follow the flag.
 */
static void ApplyColorMode(TIFF *tif, JPEGState *sp)
{
    TIFFDirectory *td = &tif->tif_dir;
    tif->tif_flags &= ~TIFF_UPSAMPLED;
    if (td->td_planarconfig == PLANARCONFIG_CONTIG && td->td_photometric == PHOTOMETRIC_YCBCR &&
        sp->jpegColorMode == JPEGCOLORMODE_RGB) {
        tif->tif_flags |= TIFF_UPSAMPLED;
    }
    /* Only sizes already in use are recomputed: one asked of a directory
     * still being described would be refused with a message. */
    if (tif->tif_tilesize > 0) {
        tif->tif_tilesize = isTiled(tif) ? tiffTable->TIFFTileSize(tif) : static_cast<tmsize_t>(-1);
    }
    if (tif->tif_scanlinesize > 0) tif->tif_scanlinesize = tiffTable->TIFFScanlineSize(tif);
}

/*
 * JPEGVSetField: JPEGTables (a 32-bit count, then the bytes) is copied and
 * marked for writing; the pseudo-tags take one int each. Every other tag
 * goes on to the methods found at init, whose result comes back unchanged.
 */
extern "C" int JPEGVSetField(TIFF *tif, uint32_t tag, va_list ap)
{
    static const char module[] = "JPEGVSetField";
    JPEGState *sp = JState(tif);
    switch (tag) {
    case TIFFTAG_JPEGTABLES: {
        uint32_t count = va_arg(ap, uint32_t);
        const void *bytes = va_arg(ap, const void *);
        if (count == 0 || bytes == nullptr) return 0;
        /* Copied with the codec's own allocator, which also releases it. */
        void *copy = CodecAlloc(static_cast<tmsize_t>(count));
        if (copy == nullptr) {
            tiffTable->TIFFError(module, "No space for JPEGTables");
            return 0;
        }
        std::memcpy(copy, bytes, count);
        CodecFree(sp->jpegTables);
        sp->jpegTables = static_cast<uint8_t *>(copy);
        sp->jpegTablesLength = count;
        TIFFSetFieldBit(tif, FIELD_CODEC);
        tif->tif_flags |= TIFF_DIRTYDIRECT;
        return 1;
    }
    case TIFFTAG_JPEGQUALITY:
        sp->jpegQuality = va_arg(ap, int);
        return 1;
    case TIFFTAG_JPEGCOLORMODE:
        sp->jpegColorMode = va_arg(ap, int);
        ApplyColorMode(tif, sp);
        return 1;
    case TIFFTAG_JPEGTABLESMODE:
        sp->jpegTablesMode = va_arg(ap, int);
        return 1;
    default:
        return sp->savedVSetField(tif, tag, ap);
    }
}

/* JPEGVGetField: JPEGTables as the block's own buffer and its length; the
 * pseudo-tags through an int pointer; every other tag from the methods
 * found at init. */
extern "C" int JPEGVGetField(TIFF *tif, uint32_t tag, va_list ap)
{
    JPEGState *sp = JState(tif);
    switch (tag) {
    case TIFFTAG_JPEGTABLES:
        *va_arg(ap, uint32_t *) = sp->jpegTablesLength;
        *va_arg(ap, void **) = sp->jpegTables;
        return 1;
    case TIFFTAG_JPEGQUALITY:
        *va_arg(ap, int *) = sp->jpegQuality;
        return 1;
    case TIFFTAG_JPEGCOLORMODE:
        *va_arg(ap, int *) = sp->jpegColorMode;
        return 1;
    case TIFFTAG_JPEGTABLESMODE:
        *va_arg(ap, int *) = sp->jpegTablesMode;
        return 1;
    default:
        return sp->savedVGetField(tif, tag, ap);
    }
}
