/*
 * Package entry of rastpak: provides "rastpak" with the table of the TIFF
 * library carried inside this shared object as its client data. The
 * library's own symbols stay hidden, so a process that also holds the
 * system's libtiff never mixes the two.
 *
 * Test builds may compile this unit with RASTPAK_DROP_<entry> defined to
 * offer a table without that entry, RASTPAK_NO_TABLE to offer none, or
 * RASTPAK_FAIL_TIFFWriteDirectory for a directory write that fails without
 * a word, or RASTPAK_FAIL_TIFFReadEncodedStrip for a strip read that fails
 * with a warning and no error.
 */
#include <tcl.h>

#include "rastpak.h"

#define PIXL_EXPORT __attribute__((visibility("default")))

namespace {

#ifdef RASTPAK_FAIL_TIFFWriteDirectory
/* Writes nothing, reports nothing, returns failure: only the result says
 * that the directory is not in the file. The close that follows writes it
 * after all, so a caller that ignored the result would see a good file. */
int FailWriteDirectory(TIFF *)
{
    return 0;
}
#endif

#ifdef RASTPAK_FAIL_TIFFReadEncodedStrip
/* Says no more than a warning, as some decoders do before they give up. */
tmsize_t FailReadEncodedStrip(TIFF *tif, uint32_t strip, void *, tmsize_t)
{
    TIFFWarningExtR(tif, "TIFFReadEncodedStrip", "strip %u went missing", strip);
    return -1;
}
#endif

RastpakTable MakeTable()
{
    RastpakTable table;
    RastpakFillTable(&table);
#define DROP(entry) table.entry = nullptr
#ifdef RASTPAK_DROP_TIFFClientOpen
    DROP(TIFFClientOpen);
    DROP(TIFFClientOpenExt);
#endif
#ifdef RASTPAK_DROP_ALLOCATOR
    DROP(_TIFFmalloc);
    DROP(_TIFFrealloc);
    DROP(_TIFFfree);
#endif
#ifdef RASTPAK_DROP_HANDLERS
    /* Every way of setting a handler: the process-wide ones and the open
     * options that set a handle's own. */
    DROP(TIFFSetErrorHandler);
    DROP(TIFFSetWarningHandler);
    DROP(TIFFOpenOptionsAlloc);
    DROP(TIFFOpenOptionsSetErrorHandlerExtR);
    DROP(TIFFOpenOptionsSetWarningHandlerExtR);
#endif
#ifdef RASTPAK_DROP_TIFFFlushData1
    DROP(TIFFFlushData1);
#endif
#ifdef RASTPAK_FAIL_TIFFWriteDirectory
    table.TIFFWriteDirectory = FailWriteDirectory;
#endif
#ifdef RASTPAK_FAIL_TIFFReadEncodedStrip
    table.TIFFReadEncodedStrip = FailReadEncodedStrip;
#endif
#undef DROP
    return table;
}

} // namespace

extern "C" {

PIXL_EXPORT int Rastpak_Init(Tcl_Interp *interp)
{
    static const RastpakTable table = MakeTable();
    if (Tcl_InitStubs(interp, PIXL_TCL_REQUIRE, 0) == nullptr) return TCL_ERROR;
    Tcl_EvalEx(interp, "namespace eval ::rastpak {}", -1, TCL_EVAL_GLOBAL);
    /* What a script can learn about the carried library. */
    Tcl_SetVar2(interp, "::rastpak::library", nullptr, TIFFGetVersion(), TCL_GLOBAL_ONLY);
    Tcl_SetVar2(interp, "::rastpak::debianVersion", nullptr, table.debianVersion, TCL_GLOBAL_ONLY);
#ifdef RASTPAK_NO_TABLE
    (void)table;
    return Tcl_PkgProvideEx(interp, "rastpak", PIXL_RASTPAK_VERSION, nullptr);
#else
    return Tcl_PkgProvideEx(interp, "rastpak", PIXL_RASTPAK_VERSION,
                            const_cast<RastpakTable *>(&table));
#endif
}

PIXL_EXPORT int Rastpak_SafeInit(Tcl_Interp *interp)
{
    return Rastpak_Init(interp);
}

} // extern "C"
