/*
 * flatepak: provides "flatepak" with zlib's entry table (and libdeflate's
 * entries beside it) as its client data.
 */
#include <tcl.h>

#include "flatepak.h"

// Builds one table of zlib and libdeflate function addresses and hands its address to Tcl as
// package client data, so other extensions can call both libraries through it. Initialisation also
// sets script variables that name the library versions. Defining FLATEPAK_NO_TABLE provides the
// package with null client data instead.
#define PIXL_EXPORT __attribute__((visibility("default")))

// MakeTable passes an uninitialised struct, so a member missed here would hold garbage that a null
// test cannot catch.
extern "C" void FlatepakFillTable(FlatepakTable *t)
{
    t->zlibVersion = zlibVersion;
    t->inflateInit_ = inflateInit_;
    t->inflateReset = inflateReset;
    t->inflate = inflate;
    t->inflateSync = inflateSync;
    t->inflateEnd = inflateEnd;
    t->inflateValidate = inflateValidate;
    t->deflateInit_ = deflateInit_;
    t->deflateReset = deflateReset;
    t->deflate = deflate;
    t->deflateParams = deflateParams;
    t->deflateEnd = deflateEnd;
    t->libdeflate_alloc_decompressor = libdeflate_alloc_decompressor;
    t->libdeflate_zlib_decompress_ex = libdeflate_zlib_decompress_ex;
    t->libdeflate_free_decompressor = libdeflate_free_decompressor;
    t->libdeflate_alloc_compressor = libdeflate_alloc_compressor;
    t->libdeflate_zlib_compress = libdeflate_zlib_compress;
    t->libdeflate_free_compressor = libdeflate_free_compressor;
    t->libdeflate_adler32 = libdeflate_adler32;
    t->deflateInit2_ = deflateInit2_;
    t->deflateBound = deflateBound;
    t->adler32 = adler32;
    t->adler32_combine = adler32_combine;
}

namespace {
FlatepakTable MakeTable()
{
    FlatepakTable table;
    FlatepakFillTable(&table);
    return table;
}
} // namespace

extern "C" {

PIXL_EXPORT int Flatepak_Init(Tcl_Interp *interp)
{
    // Built on the first call and shared by later interpreters; static storage keeps the address
    // valid after return.
    static const FlatepakTable table = MakeTable();
    if (Tcl_InitStubs(interp, PIXL_TCL_REQUIRE, 0) == nullptr) return TCL_ERROR;
    // Tcl_SetVar2 fails when a qualified name's namespace does not exist, so this comes first.
    Tcl_EvalEx(interp, "namespace eval ::flatepak {}", -1, TCL_EVAL_GLOBAL);
    Tcl_SetVar2(interp, "::flatepak::library", nullptr, table.zlibVersion(), TCL_GLOBAL_ONLY);
    if (table.libdeflate_zlib_compress != nullptr) {
        // This version comes from the header compiled against, while zlib's is asked of the
        // library at run time.
        Tcl_SetVar2(interp, "::flatepak::libdeflate", nullptr, LIBDEFLATE_VERSION_STRING,
                    TCL_GLOBAL_ONLY);
    }
#ifdef FLATEPAK_NO_TABLE
    (void)table;
    return Tcl_PkgProvideEx(interp, "flatepak", PIXL_FLATEPAK_VERSION, nullptr);
#else
    return Tcl_PkgProvideEx(interp, "flatepak", PIXL_FLATEPAK_VERSION,
                            const_cast<FlatepakTable *>(&table));
#endif
}

PIXL_EXPORT int Flatepak_SafeInit(Tcl_Interp *interp)
{
    return Flatepak_Init(interp);
}

} // extern "C"
