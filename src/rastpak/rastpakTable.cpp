/*
 * The rastpak entry table, filled from the libtiff linked into the same
 * object. Kept apart from the package entry so that in-process test programs
 * and fuzzers can build the very table the package hands out.
 */
extern "C" {
#include "tiffiop.h"
#include "tif_predict.h"
}
#include "rastpak.h"

#ifndef RASTPAK_DEBIAN_VERSION
// A build that passes no version still compiles, and this word is what scripts then read in
// ::rastpak::debianVersion. A value passed in has to be a quoted string, since it initialises a
// const char * member.
#define RASTPAK_DEBIAN_VERSION "unknown"
#endif

// MakeTable passes a table it has not initialised, so each member must be assigned here: one added
// to RastpakTable but left out would hold garbage that a NULL test lets through. Test builds clear
// or replace entries only after this returns.
extern "C" void RastpakFillTable(RastpakTable *t)
{
    t->TIFFGetVersion = TIFFGetVersion;
    // Only the pointer is kept; a literal lives as long as the process, so copies of the table
    // stay valid.
    t->debianVersion = RASTPAK_DEBIAN_VERSION;
    t->TIFFSetErrorHandler = TIFFSetErrorHandler;
    t->TIFFSetWarningHandler = TIFFSetWarningHandler;
    t->TIFFOpen = TIFFOpen;
    t->TIFFClientOpen = TIFFClientOpen;
    t->TIFFClose = TIFFClose;
    t->TIFFReadDirectory = TIFFReadDirectory;
    t->TIFFSetDirectory = TIFFSetDirectory;
    t->TIFFGetField = TIFFGetField;
    t->TIFFGetFieldDefaulted = TIFFGetFieldDefaulted;
    t->TIFFSetField = TIFFSetField;
    // The va_list forms serve wrappers that are variadic themselves and cannot pass their "..." on
    // to TIFFGetField or TIFFSetField.
    t->TIFFVGetField = TIFFVGetField;
    t->TIFFVSetField = TIFFVSetField;
    t->TIFFIsTiled = TIFFIsTiled;
    t->TIFFReadRGBAImage = TIFFReadRGBAImage;
    t->TIFFReadEncodedStrip = TIFFReadEncodedStrip;
    t->TIFFReadEncodedTile = TIFFReadEncodedTile;
    t->TIFFWriteEncodedStrip = TIFFWriteEncodedStrip;
    t->TIFFWriteRawStrip = TIFFWriteRawStrip;
    t->TIFFRGBAImageOK = TIFFRGBAImageOK;
    t->TIFFReadRGBAStrip = TIFFReadRGBAStrip;
    t->TIFFReadRGBATile = TIFFReadRGBATile;
    t->TIFFRGBAImageBegin = TIFFRGBAImageBegin;
    t->TIFFRGBAImageEnd = TIFFRGBAImageEnd;
    t->TIFFWriteEncodedTile = TIFFWriteEncodedTile;
    t->TIFFWriteDirectory = TIFFWriteDirectory;
    t->TIFFTileSize = TIFFTileSize;
    t->TIFFStripSize = TIFFStripSize;
    t->TIFFIsCODECConfigured = TIFFIsCODECConfigured;
    // Memory from this allocator goes back through _TIFFfree, not the caller's own free.
    t->_TIFFmalloc = _TIFFmalloc;
    t->_TIFFrealloc = _TIFFrealloc;
    t->_TIFFfree = _TIFFfree;
    t->_TIFFmemcpy = _TIFFmemcpy;
    t->TIFFRegisterCODEC = TIFFRegisterCODEC;
    t->TIFFError = TIFFError;
    // Declared in tif_predict.h, not in the public tiffio.h, hence the internal headers above.
    t->TIFFPredictorInit = TIFFPredictorInit;
    t->_TIFFMergeFields = _TIFFMergeFields;
    t->TIFFFlushData1 = TIFFFlushData1;
    t->_TIFFNoPostDecode = _TIFFNoPostDecode;
    t->TIFFTileRowSize = TIFFTileRowSize;
    t->TIFFScanlineSize = TIFFScanlineSize;
    t->_TIFFsetByteArray = _TIFFsetByteArray;
    t->TIFFPredictorCleanup = TIFFPredictorCleanup;
    t->TIFFSwabArrayOfShort = TIFFSwabArrayOfShort;
    t->_TIFFSetDefaultCompressionState = _TIFFSetDefaultCompressionState;
    t->TIFFVStripSize = TIFFVStripSize;
    // Options are allocated, given their handlers and limit, passed to an Ext open, then freed;
    // settings made after the open do not reach that handle.
    t->TIFFOpenOptionsAlloc = TIFFOpenOptionsAlloc;
    t->TIFFOpenOptionsFree = TIFFOpenOptionsFree;
    t->TIFFOpenOptionsSetErrorHandlerExtR = TIFFOpenOptionsSetErrorHandlerExtR;
    t->TIFFOpenOptionsSetMaxSingleMemAlloc = TIFFOpenOptionsSetMaxSingleMemAlloc;
    t->TIFFOpenOptionsSetWarningHandlerExtR = TIFFOpenOptionsSetWarningHandlerExtR;
    t->TIFFOpenExt = TIFFOpenExt;
    t->TIFFClientOpenExt = TIFFClientOpenExt;
    t->TIFFWriteScanline = TIFFWriteScanline;
    t->TIFFWriteBufferSetup = TIFFWriteBufferSetup;
    // Takes a byte offset in the file, where TIFFSetDirectory takes a directory number.
    t->TIFFSetSubDirectory = TIFFSetSubDirectory;
}
