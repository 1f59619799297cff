/*
 * Internals of the format unit that in-process programs drive directly: the
 * C++ tests and the fuzzers call the very operations Tk calls, through the
 * format record, with the same stream adapters and message capture, instead
 * of copies of them. Nothing here is exported from the package's shared
 * object (its symbols are hidden).
 */
#ifndef TIFFINTERNAL_H
#define TIFFINTERNAL_H

#include <tcl.h>
#include <tk.h>

#include <cstdarg>

#include "dctpak.h"
#include "pixlbase.h"
#include "tiffCodec.h"
#include "tiffFormat.h"
#include "tiffLibraries.h"
#include "tiffMessage.h"
#include "tiffStream.h"

extern "C" {

/* pixl::base's operations, for a program that links its unit and makes a
 * table of them itself instead of asking the package for one. */
Tcl_Channel PixlOpenChannel(Tcl_Interp *, const char *, int);
int PixlReaderInit(Tcl_Obj *, int, PixlHandle *);
int PixlReadBytes(PixlHandle *, unsigned char *, int);
void PixlWriterInit(Tcl_DString *, PixlHandle *);
int PixlWriteBytes(PixlHandle *, const unsigned char *, int);
int PixlPutByte(int, PixlHandle *);
const char *PixlObjString(Tcl_Obj *, Tcl_Size *);
int PixlListElements(Tcl_Interp *, Tcl_Obj *, Tcl_Size *, Tcl_Obj ***);

} /* extern "C" */

/* Such a table: pixl::base's operations with a put of the program's own
 * (it has no photo for the real one, nor one to grow or measure). */
inline PixlBaseTable PixlBaseOperations(int (*putBlock)(Tcl_Interp *, Tk_PhotoHandle,
                                                        Tk_PhotoImageBlock *, int, int, int, int,
                                                        int))
{
    return PixlBaseTable{PixlOpenChannel,  PixlReaderInit, PixlReadBytes, PixlWriterInit,
                         PixlWriteBytes,   PixlPutByte,    putBlock,      PixlObjString,
                         PixlListElements, nullptr,        nullptr};
}

/*
 * What loading the package does to the libraries, for a program that links
 * them instead: the process-wide tables point at the given ones, filled
 * from the linked libraries; the TIFF library's messages go to the format's
 * handlers; this project's codecs are registered with it. Tcl's stub table
 * must be set first (the handlers allocate through Tcl).
 */
inline void UseLinkedLibraries(RastpakTable *tiff, FlatepakTable *zlib, DctpakTable *jpeg)
{
    RastpakFillTable(tiff);
    FlatepakFillTable(zlib);
    DctpakFillTable(jpeg);
    tiffTable = tiff;
    zlibTable = zlib;
    jpegTable = jpeg;
    InstallLibraryHandlers(tiff);
    RegisterCodecs(tiff);
}

#endif /* TIFFINTERNAL_H */
