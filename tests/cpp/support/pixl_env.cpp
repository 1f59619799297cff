/*
 * See pixl_env.h. Compiled without USE_TCL_STUBS: this unit calls the real
 * Tcl and Tk and hands their stub tables to the units compiled as in the
 * packages.
 */
#include "pixl_env.h"

#include <cstdio>
#include <cstdlib>

extern "C" {
extern const TclStubs *tclStubsPtr;
extern const TkStubs *tkStubsPtr;
int Pixlbase_Init(Tcl_Interp *);
int Pixlbase_SafeInit(Tcl_Interp *);
int Dctpak_Init(Tcl_Interp *);
int Dctpak_SafeInit(Tcl_Interp *);
int Flatepak_Init(Tcl_Interp *);
int Flatepak_SafeInit(Tcl_Interp *);
int Tkpixltiff_Init(Tcl_Interp *);
int Tkpixltiff_SafeInit(Tcl_Interp *);
}
// Each thread has its own pointer, so the functions below see only the calling thread's message.
extern thread_local char *libraryMessage;

namespace pixltest {
namespace {

RastpakTable &Table()
{
    // Built on first use and kept for the process, so edits through the returned reference last.
    static RastpakTable table = [] {
        RastpakTable t;
        RastpakFillTable(&t);
        return t;
    }();
    return table;
}

extern "C" int RastpakStandInInit(Tcl_Interp *interp)
{
    // The package's client data is the table's address, which lets later edits show through it.
    // The version has to agree with the "package ifneeded" line in NewInterp.
    return Tcl_PkgProvideEx(interp, "rastpak", "3.9.4", &Table());
}

[[noreturn]] void Fail(Tcl_Interp *interp, const char *what)
{
    std::fprintf(stderr, "test interpreter: %s failed: %s\n", what,
                 interp != nullptr ? Tcl_GetStringResult(interp) : "");
    // Exits the process, so callers need no path for a failed set-up.
    std::exit(2);
}

} // namespace

RastpakTable &RastpakTableForLoads()
{
    return Table();
}

Tcl_Interp *NewInterp()
{
    // The static initialiser runs once, however many interpreters are made; the registrations hold
    // process-wide.
    static bool once = [] {
        Tcl_FindExecutable(nullptr);
        Tcl_StaticPackage(nullptr, "Pixlbase", Pixlbase_Init, Pixlbase_SafeInit);
        Tcl_StaticPackage(nullptr, "Rastpakstandin", RastpakStandInInit, RastpakStandInInit);
        Tcl_StaticPackage(nullptr, "Dctpak", Dctpak_Init, Dctpak_SafeInit);
        Tcl_StaticPackage(nullptr, "Flatepak", Flatepak_Init, Flatepak_SafeInit);
        Tcl_StaticPackage(nullptr, "Tkpixltiff", Tkpixltiff_Init, Tkpixltiff_SafeInit);
        return true;
    }();
    (void)once;
    Tcl_Interp *interp = Tcl_CreateInterp();
    if (Tcl_Init(interp) != TCL_OK) Fail(interp, "Tcl_Init");
    if (Tk_Init(interp) != TCL_OK) Fail(interp, "Tk_Init");
    // Without a trailing dash, "8.6" accepts later 8.x versions but not another major version. The
    // call also stores the stub table in the given pointer.
    if (Tcl_PkgRequireEx(interp, "Tcl", "8.6", 0, (void **)&tclStubsPtr) == nullptr) {
        Fail(interp, "Tcl's stub table");
    }
    if (Tcl_PkgRequireEx(interp, "Tk", "8.6", 0, (void **)&tkStubsPtr) == nullptr) {
        Fail(interp, "Tk's stub table");
    }
    // "wm" exists only once Tk_Init has succeeded, so the script runs last. It hides the main
    // window and tells Tcl how to find each static package on demand.
    const char *script =
        "wm withdraw .\n"
        "package ifneeded pixl::base 1.4.0.4 {load {} Pixlbase}\n"
        "package ifneeded rastpak 3.9.4 {load {} Rastpakstandin}\n"
        "package ifneeded dctpak 8.2 {load {} Dctpak}\n"
        "package ifneeded flatepak 1.2.5.0.3 {load {} Flatepak}\n"
        "package ifneeded pixl::tiff 1.4 {load {} Tkpixltiff}\n";
    if (Tcl_Eval(interp, script) != TCL_OK) Fail(interp, "the package set-up");
    return interp;
}

const char *PendingMessage()
{
    // The pointer is good only until DropPendingMessage frees it.
    return libraryMessage;
}

void DropPendingMessage()
{
    if (libraryMessage != nullptr) {
        Tcl_Free(libraryMessage);
        // Cleared after the free, so a second call does nothing and PendingMessage reports none.
        libraryMessage = nullptr;
    }
}

Tcl_Interp *LoadedInterp()
{
    Tcl_Interp *interp = NewInterp();
    // Requiring the package runs its "load {}" line, and with it the package's init function. The
    // caller deletes the returned interpreter.
    if (Tcl_Eval(interp, "package require pixl::tiff") != TCL_OK) {
        Fail(interp, "package require pixl::tiff");
    }
    return interp;
}

} // namespace pixltest
