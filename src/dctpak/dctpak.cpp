/*
 * dctpak: provides "dctpak" with the entry table of Debian's libjpeg-turbo
 * as its client data. The version and object sizes in the table are those of
 * the library this object is built against, which the create calls pass on.
 */
#include <tcl.h>

#include "dctpak.h"

#define PIXL_EXPORT __attribute__((visibility("default")))

// Two levels are needed because # does not expand its operand: STR2(LIBJPEG_TURBO_VERSION) would
// give the macro's name, while STR expands it first, so a version of 2.1.0 becomes "2.1.0".
#define STR2(x) #x
#define STR(x) STR2(x)

extern "C" void DctpakFillTable(DctpakTable *t)
{
    // The create calls compare the version and structure size they are passed with the library's
    // own and raise an error on a mismatch.
    t->libVersion = JPEG_LIB_VERSION;
    t->compressStructSize = sizeof(struct jpeg_compress_struct);
    t->decompressStructSize = sizeof(struct jpeg_decompress_struct);
#ifdef LIBJPEG_TURBO_VERSION
    t->implementation = "libjpeg-turbo " STR(LIBJPEG_TURBO_VERSION);
#else
    t->implementation = "libjpeg";
#endif
    t->jpeg_std_error = jpeg_std_error;
    t->jpeg_CreateCompress = jpeg_CreateCompress;
    t->jpeg_CreateDecompress = jpeg_CreateDecompress;
    t->jpeg_set_defaults = jpeg_set_defaults;
    t->jpeg_set_colorspace = jpeg_set_colorspace;
    t->jpeg_set_quality = jpeg_set_quality;
    t->jpeg_suppress_tables = jpeg_suppress_tables;
    t->jpeg_start_compress = jpeg_start_compress;
    t->jpeg_write_scanlines = jpeg_write_scanlines;
    t->jpeg_write_raw_data = jpeg_write_raw_data;
    t->jpeg_finish_compress = jpeg_finish_compress;
    t->jpeg_write_tables = jpeg_write_tables;
    t->jpeg_read_header = jpeg_read_header;
    t->jpeg_start_decompress = jpeg_start_decompress;
    t->jpeg_read_scanlines = jpeg_read_scanlines;
    t->jpeg_read_raw_data = jpeg_read_raw_data;
    t->jpeg_finish_decompress = jpeg_finish_decompress;
    t->jpeg_abort = jpeg_abort;
    t->jpeg_destroy = jpeg_destroy;
    t->jpeg_resync_to_restart = jpeg_resync_to_restart;
}

namespace {
// The local starts uninitialized, so a field added to the table must also be set in
// DctpakFillTable. Returning by value lets the caller's copy be const.
DctpakTable MakeTable()
{
    DctpakTable table;
    DctpakFillTable(&table);
    return table;
}
} // namespace

extern "C" {

PIXL_EXPORT int Dctpak_Init(Tcl_Interp *interp)
{
    // Static, so the pointer handed out as client data stays valid after this call and is shared
    // by all interpreters; built once, on the first load.
    static const DctpakTable table = MakeTable();
    if (Tcl_InitStubs(interp, PIXL_TCL_REQUIRE, 0) == nullptr) return TCL_ERROR;
    // The namespace must exist before the variables below, since setting a variable does not
    // create its parent namespace.
    Tcl_EvalEx(interp, "namespace eval ::dctpak {}", -1, TCL_EVAL_GLOBAL);
    Tcl_SetVar2(interp, "::dctpak::library", nullptr, table.implementation, TCL_GLOBAL_ONLY);
    Tcl_SetVar2Ex(interp, "::dctpak::apiVersion", nullptr, Tcl_NewIntObj(table.libVersion),
                  TCL_GLOBAL_ONLY);
#ifdef DCTPAK_NO_TABLE
    (void)table;
    return Tcl_PkgProvideEx(interp, "dctpak", PIXL_DCTPAK_VERSION, nullptr);
#else
    // The cast only drops const from the pointer; the table is a const object, so users must not
    // write to it.
    return Tcl_PkgProvideEx(interp, "dctpak", PIXL_DCTPAK_VERSION,
                            const_cast<DctpakTable *>(&table));
#endif
}

// Tcl calls this entry instead of Dctpak_Init when loading into a safe interpreter.
PIXL_EXPORT int Dctpak_SafeInit(Tcl_Interp *interp)
{
    return Dctpak_Init(interp);
}

} // extern "C"
