/*
 * Sets up the process-wide tables the codec units call through, as the
 * package's initialisation does, and registers this project's codecs with
 * the bundled libtiff, without Tcl or Tk. Unlike the tests' and fuzzers'
 * set-up (UseLinkedLibraries) it leaves the library's own message handlers
 * in place: the format's allocate through Tcl, which this program lacks.
 */
#include "tiffCodec.h"
#include "dctpak.h"

extern "C" void BenchRegisterCodecs(void)
{
    static RastpakTable tiff;
    static DctpakTable jpeg;
    static FlatepakTable zlib;
    RastpakFillTable(&tiff);
    DctpakFillTable(&jpeg);
    FlatepakFillTable(&zlib);
    tiffTable = &tiff;
    jpegTable = &jpeg;
    zlibTable = &zlib;
    TIFFRegisterCODEC(COMPRESSION_DEFLATE, "Deflate", TIFFInitZIP);
    TIFFRegisterCODEC(COMPRESSION_ADOBE_DEFLATE, "AdobeDeflate", TIFFInitZIP);
    TIFFRegisterCODEC(COMPRESSION_JPEG, "JPEG", TIFFInitJPEG);
    TIFFRegisterCODEC(COMPRESSION_PIXARLOG, "PixarLog", TIFFInitPixarLog);
}
