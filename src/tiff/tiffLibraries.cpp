/*
 * Hook-up to the companion libraries (tiffLibraries.h). Every
 * initialisation requires the packages again and is handed the same tables,
 * which are stored the first time; the handlers are installed once into the
 * library behind a table, and the codecs registered once per process.
 */
#include "tiffLibraries.h"

#include "dctpak.h"
#include "tiffMessage.h"

const PixlBaseTable *baseTable = nullptr;

/* Set the first time an initialisation reaches the codec registration,
 * whatever comes of it; guarded by registrationMutex. */
static int codecsRegistered = 0;
#ifndef TCL_THREADS
#error "build with TCL_THREADS: without it tcl.h makes the registration mutex a no-op"
#endif
TCL_DECLARE_MUTEX(registrationMutex)

/* Guards the stores of the table pointers and of the TIFF library's
 * handlers: interpreters in other threads may be reading them, in their own
 * operations, while one more interpreter loads the package. */
TCL_DECLARE_MUTEX(tableMutex)
/* The table whose library has this package's handlers; guarded by
 * tableMutex. */
static const RastpakTable *handlersTable = nullptr;

/* Requires the package and keeps the table it hands out as client data.
 * Every load is handed the same table, which is stored only the first time
 * (a pointer that is only read needs no lock). */
template <typename Table>
static const char *AcquireTable(Tcl_Interp *interp, const char *package, const char *version,
                                int exact, const Table **tablePtr)
{
    void *clientData = nullptr;
    const char *actual = Tcl_PkgRequireEx(interp, package, version, exact, &clientData);
    if (actual == nullptr || clientData == nullptr) return nullptr;
    Tcl_MutexLock(&tableMutex);
    if (*tablePtr != clientData) *tablePtr = static_cast<const Table *>(clientData);
    Tcl_MutexUnlock(&tableMutex);
    return actual;
}

/* The handlers go into the library behind a table once: the library reads
 * them in every operation, on every thread. */
static void InstallHandlersOnce(const RastpakTable *tiff)
{
    Tcl_MutexLock(&tableMutex);
    if (handlersTable != tiff) {
        InstallLibraryHandlers(tiff);
        handlersTable = tiff;
    }
    Tcl_MutexUnlock(&tableMutex);
}

const char *AcquireBaseTable(Tcl_Interp *interp, const char *version, int exact)
{
    return AcquireTable(interp, "pixl::base", version, exact, &baseTable);
}

static const char *AcquireTiffTable(Tcl_Interp *interp, const char *version, int exact)
{
    return AcquireTable(interp, "rastpak", version, exact, &tiffTable);
}

static const char *AcquireJpegTable(Tcl_Interp *interp, const char *version, int exact)
{
    return AcquireTable(interp, "dctpak", version, exact, &jpegTable);
}

static const char *AcquireZlibTable(Tcl_Interp *interp, const char *version, int exact)
{
    return AcquireTable(interp, "flatepak", version, exact, &zlibTable);
}

/* The eleven entries without which no codec can work, in the order tested.
 * TIFFPredictorCleanup is the one the codecs need only to take the
 * predictor layer out again. */
static bool CodecInterfaceComplete(const RastpakTable *t)
{
    return t->TIFFRegisterCODEC != nullptr && t->TIFFError != nullptr &&
           t->TIFFPredictorInit != nullptr && t->_TIFFMergeFields != nullptr &&
           t->TIFFFlushData1 != nullptr && t->_TIFFNoPostDecode != nullptr &&
           t->TIFFTileRowSize != nullptr && t->TIFFScanlineSize != nullptr &&
           t->_TIFFsetByteArray != nullptr && t->TIFFPredictorCleanup != nullptr &&
           t->TIFFSwabArrayOfShort != nullptr;
}

void InstallLibraryHandlers(const RastpakTable *tiff)
{
    if (tiff->TIFFSetErrorHandler != nullptr) tiff->TIFFSetErrorHandler(CaptureLibraryError);
    if (tiff->TIFFSetWarningHandler != nullptr) {
        tiff->TIFFSetWarningHandler(CaptureLibraryWarning);
    }
}

void RegisterCodecs(const RastpakTable *tiff)
{
    tiff->TIFFRegisterCODEC(COMPRESSION_DEFLATE, "Deflate", TIFFInitZIP);
    tiff->TIFFRegisterCODEC(COMPRESSION_ADOBE_DEFLATE, "AdobeDeflate", TIFFInitZIP);
    tiff->TIFFRegisterCODEC(COMPRESSION_JPEG, "JPEG", TIFFInitJPEG);
    tiff->TIFFRegisterCODEC(COMPRESSION_PIXARLOG, "PixarLog", TIFFInitPixarLog);
}

/*
 * The once-per-process registration. The flag is set before anything can
 * fail, so a registration that stops is never attempted again. The mutex
 * makes the check-and-set safe when interpreters in several threads load the
 * package at the same moment; later initialisations return TCL_OK at once.
 * The JPEG table was acquired by the caller already, so only zlib's can
 * still be missing here.
 */
static int RegisterCodecsOnce(Tcl_Interp *interp)
{
    int result = TCL_OK;
    Tcl_MutexLock(&registrationMutex);
    if (!codecsRegistered) {
        codecsRegistered = 1;
        if (CodecInterfaceComplete(tiffTable)) {
            if (AcquireZlibTable(interp, PIXL_FLATEPAK_VERSION, 0) == nullptr) {
                result = TCL_ERROR;
            } else {
                RegisterCodecs(tiffTable);
            }
        }
    }
    Tcl_MutexUnlock(&registrationMutex);
    return result;
}

int InitCompanionLibraries(Tcl_Interp *interp)
{
    if (AcquireTiffTable(interp, PIXL_RASTPAK_VERSION, 0) == nullptr) return TCL_ERROR;
    ReleaseLibraryMessage();
    InstallHandlersOnce(tiffTable);
    if (AcquireJpegTable(interp, PIXL_DCTPAK_VERSION, 0) == nullptr) return TCL_ERROR;
    return RegisterCodecsOnce(interp);
}
