#include <tcl.h>
#include <tk.h>

#include "libraries.h"

#include <cstdlib>
#include <mutex>

#include <unistd.h>

extern "C" {
/* Set by the stub libraries; the units call through them. */
extern const TclStubs *tclStubsPtr;
extern const TkStubs *tkStubsPtr;
void CaptureLibraryError(const char *module, const char *format, va_list args);
void IgnoreLibraryWarning(const char *module, const char *format, va_list args);
}

namespace pixltest {

RastpakTable rastpakTable;
FlatepakTable flatepakTable;
DctpakTable dctpakTable;

namespace {
Tcl_Interp *interp = nullptr;
std::once_flag librariesOnce;
std::once_flag tkOnce;
} // namespace

void SetUpLibraries()
{
    std::call_once(librariesOnce, [] {
        Tcl_FindExecutable(nullptr);
        interp = Tcl_CreateInterp();
        Tcl_PkgRequireEx(interp, "Tcl", "8.6", 0, (void **)&tclStubsPtr);
        RastpakFillTable(&rastpakTable);
        FlatepakFillTable(&flatepakTable);
        DctpakFillTable(&dctpakTable);
        tiffTable = &rastpakTable;
        zlibTable = &flatepakTable;
        jpegTable = &dctpakTable;
        tiffTable->TIFFSetErrorHandler(CaptureLibraryError);
        tiffTable->TIFFSetWarningHandler(IgnoreLibraryWarning);
        tiffTable->TIFFRegisterCODEC(COMPRESSION_DEFLATE, "Deflate", TIFFInitZIP);
        tiffTable->TIFFRegisterCODEC(COMPRESSION_ADOBE_DEFLATE, "AdobeDeflate", TIFFInitZIP);
        tiffTable->TIFFRegisterCODEC(COMPRESSION_JPEG, "JPEG", TIFFInitJPEG);
        tiffTable->TIFFRegisterCODEC(COMPRESSION_PIXARLOG, "PixarLog", TIFFInitPixarLog);
    });
}

void SetUpTk()
{
    SetUpLibraries();
    std::call_once(tkOnce, [] {
        if (Tcl_Init(interp) != TCL_OK || Tk_Init(interp) != TCL_OK) {
            std::fprintf(stderr, "Tk cannot be initialised: %s\n", Tcl_GetStringResult(interp));
            std::abort();
        }
        Tcl_PkgRequireEx(interp, "Tk", "8.6", 0, (void **)&tkStubsPtr);
    });
}

Tcl_Interp *Interp()
{
    return interp;
}

std::string TakeLibraryMessage()
{
    std::string text = libraryMessage != nullptr ? libraryMessage : "";
    if (libraryMessage != nullptr) {
        Tcl_Free(libraryMessage);
        libraryMessage = nullptr;
    }
    return text;
}

std::string TempPath(const std::string &name)
{
    const char *dir = std::getenv("PIXL_TEST_TMP");
    if (dir == nullptr || *dir == '\0') dir = "/tmp";
    return std::string(dir) + "/" + std::to_string(getpid()) + "-" + name;
}

} // namespace pixltest
