/*
 * See libraries.h. Compiled without USE_TCL_STUBS: this unit calls the real
 * Tcl and Tk and hands their stub tables to the units compiled as in the
 * packages.
 */
#include "libraries.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include <unistd.h>

#include "tiffInternal.h"

extern "C" {
/* Set by the stub libraries; the units call through them. */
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

namespace pixltest {

// SetUpLibraries hands these three to UseLinkedLibraries. The table that loaded packages receive
// is a different object, kept in LoadsTable, so changing an entry here does not reach them.
RastpakTable rastpakTable;
FlatepakTable flatepakTable;
DctpakTable dctpakTable;

namespace {

// Null until SetUpLibraries has run. It never goes through Tcl_Init or StartTk, so it has neither
// Tcl's script library nor Tk.
Tcl_Interp *interp = nullptr;
std::once_flag librariesOnce;

/* Without a photo, a put has nowhere to go. */
int NoPutBlock(Tcl_Interp *, Tk_PhotoHandle, Tk_PhotoImageBlock *, int, int, int, int, int)
{
    return TCL_ERROR;
}
// Lives at namespace scope because baseTable keeps pointing at it after SetUpLibraries returns.
PixlBaseTable baseOperations = PixlBaseOperations(NoPutBlock);

// Ends the whole process rather than one test, since no test can run without its interpreter.
// Status 2 differs from the 1 that gtest returns for failed tests.
[[noreturn]] void Fail(Tcl_Interp *failed, const char *what)
{
    std::fprintf(stderr, "test interpreter: %s failed: %s\n", what,
                 failed != nullptr ? Tcl_GetStringResult(failed) : "");
    std::exit(2);
}

/* Initialises Tk in the interpreter and hands both stub tables to the
 * units. */
void StartTk(Tcl_Interp *tkInterp)
{
    // Tcl_Init comes first because Tk's start-up scripts rely on Tcl's script library.
    if (Tcl_Init(tkInterp) != TCL_OK) Fail(tkInterp, "Tcl_Init");
    if (Tk_Init(tkInterp) != TCL_OK) Fail(tkInterp, "Tk_Init");
    // Tcl registers its stub table as the client data of its own package, so the require checks
    // the version and fills the pointer in one call. "8.6-" accepts 8.6 and anything later.
    if (Tcl_PkgRequireEx(tkInterp, "Tcl", "8.6-", 0, (void **)&tclStubsPtr) == nullptr) {
        Fail(tkInterp, "Tcl's stub table");
    }
    if (Tcl_PkgRequireEx(tkInterp, "Tk", "8.6-", 0, (void **)&tkStubsPtr) == nullptr) {
        Fail(tkInterp, "Tk's stub table");
    }
}

RastpakTable &LoadsTable()
{
    // Filled on the first call and kept at one address for the process, so every interpreter's
    // rastpak shares it and a replaced entry shows in all of them.
    static RastpakTable table = [] {
        RastpakTable t;
        RastpakFillTable(&t);
        return t;
    }();
    return table;
}

extern "C" int RastpakStandInInit(Tcl_Interp *standIn)
{
    return Tcl_PkgProvideEx(standIn, "rastpak", "3.9.4", &LoadsTable());
}

} // namespace

/* ------------------------------------------------------------------------
 * The libraries linked directly
 * ------------------------------------------------------------------------ */

void SetUpLibraries()
{
    std::call_once(librariesOnce, [] {
        Tcl_FindExecutable(nullptr);
        interp = Tcl_CreateInterp();
        // Works without Tcl_Init, as Tcl_CreateInterp already provides the Tcl package. It
        // precedes the calls below so that the units find their stub table set.
        Tcl_PkgRequireEx(interp, "Tcl", "8.6-", 0, (void **)&tclStubsPtr);
        baseTable = &baseOperations;
        UseLinkedLibraries(&rastpakTable, &flatepakTable, &dctpakTable);
    });
}

Tcl_Interp *Interp()
{
    return interp;
}

/* ------------------------------------------------------------------------
 * The package loader
 * ------------------------------------------------------------------------ */

RastpakTable &RastpakTableForLoads()
{
    // To intercept a call made during loading, replace the entry before the first LoadedInterp, as
    // the registration test does with TIFFRegisterCODEC.
    return LoadsTable();
}

Tcl_Interp *NewInterp()
{
    // The null interpreter makes each package available to "load {} Name" everywhere without
    // marking it as loaded anywhere. Once per process is enough.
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
    Tcl_Interp *fresh = Tcl_CreateInterp();
    StartTk(fresh);
    // These lines only record how to load; nothing runs until a package require. Each version must
    // equal the one the init function provides, or Tcl rejects the load: rastpak is 3.9.4 both
    // here and in RastpakStandInInit.
    const char *script = "wm withdraw .\n"
                         "package ifneeded pixl::base 1.4.0.4 {load {} Pixlbase}\n"
                         "package ifneeded rastpak 3.9.4 {load {} Rastpakstandin}\n"
                         "package ifneeded dctpak 8.2 {load {} Dctpak}\n"
                         "package ifneeded flatepak 1.2.5.0.3 {load {} Flatepak}\n"
                         "package ifneeded pixl::tiff 1.4 {load {} Tkpixltiff}\n";
    if (Tcl_Eval(fresh, script) != TCL_OK) Fail(fresh, "the package set-up");
    // The caller owns the interpreter and ends it with Tcl_DeleteInterp.
    return fresh;
}

Tcl_Interp *LoadedInterp()
{
    Tcl_Interp *loaded = NewInterp();
    if (Tcl_Eval(loaded, "package require pixl::tiff") != TCL_OK) {
        Fail(loaded, "package require pixl::tiff");
    }
    return loaded;
}

/* ------------------------------------------------------------------------
 * Messages and files
 * ------------------------------------------------------------------------ */

const char *PendingMessage()
{
    return libraryMessage;
}

void DropPendingMessage()
{
    ReleaseLibraryMessage();
}

std::string TakeLibraryMessage()
{
    // Copied before the release below, which may invalidate the pointer. No message and an empty
    // one both come back as "".
    std::string text = libraryMessage != nullptr ? libraryMessage : "";
    DropPendingMessage();
    return text;
}

std::string TempPath(const std::string &name)
{
    const char *dir = std::getenv("PIXL_TEST_TMP");
    if (dir == nullptr || *dir == '\0') dir = "/tmp";
    // The process id keeps test programs running side by side apart: with no directory set,
    // process 4321 asking for "a.tif" gets /tmp/4321-a.tif. No file is created, and removing it is
    // up to the caller.
    return std::string(dir) + "/" + std::to_string(getpid()) + "-" + name;
}

} // namespace pixltest
