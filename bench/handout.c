/*
 * A photo format that writes nothing, for the bench only: `$img write x
 * -format handout` costs what Tk spends handing a photo's pixels to any
 * format's writer (the command, and the scan of every pixel's alpha that Tk
 * makes before calling the writer). The write figures add it to the system
 * libtiff's write, which starts from pixels already in hand.
 */
#include <tcl.h>
#include <tk.h>

static int WriteNothing(Tcl_Interp *interp, const char *fileName, Tcl_Obj *format,
                        Tk_PhotoImageBlock *blockPtr)
{
    (void)interp;
    (void)fileName;
    (void)format;
    (void)blockPtr;
    return TCL_OK;
}

static Tk_PhotoImageFormat handoutFormat = {
    (char *)"handout", NULL, NULL, NULL, NULL, WriteNothing, NULL, NULL,
};

int Benchhandout_Init(Tcl_Interp *interp)
{
    if (Tcl_InitStubs(interp, "8.6", 0) == NULL) return TCL_ERROR;
    if (Tk_InitStubs(interp, "8.6", 0) == NULL) return TCL_ERROR;
    Tk_CreatePhotoImageFormat(&handoutFormat);
    return TCL_OK;
}
