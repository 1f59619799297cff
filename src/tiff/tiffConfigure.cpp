/*
 * pixl::tiff::configure, the package-wide settings, which are not format
 * options: they hold for every read and write of every interpreter in the
 * process, from the moment they are set.
 *
 *   pixl::tiff::configure                 every option and its value
 *   pixl::tiff::configure -threads        the value of one option
 *   pixl::tiff::configure -threads n ...  sets options
 *
 * -threads is the threads an operation may use, -grain the least work (in
 * bytes) a worker thread is started for.
 */
#include <tcl.h>

#include <cstdio>

#include "tiffFormat.h"
#include "tiffMessage.h"
#include "tiffWorkers.h"

extern "C" {
static int ConfigureObjCmd(ClientData clientData, Tcl_Interp *interp, int objc,
                           Tcl_Obj *const objv[]);
}

static const char *const configureOptions[] = {"-threads", "-grain", nullptr};
enum ConfigureOption { kOptionThreads, kOptionGrain };

/* The value of an option as a new object. */
static Tcl_Obj *OptionValue(int option)
{
    switch (option) {
    case kOptionGrain:
        return Tcl_NewWideIntObj(static_cast<Tcl_WideInt>(WorkGrain()));
    case kOptionThreads:
    default:
        return Tcl_NewIntObj(static_cast<int>(WorkerThreads()));
    }
}

/* A value for an option, checked: false with the reason in the result. */
static bool CheckValue(Tcl_Interp *interp, int option, Tcl_Obj *value, Tcl_WideInt *checked)
{
    Tcl_WideInt least = 1;
    Tcl_WideInt most = static_cast<Tcl_WideInt>(kMaxThreads);
    const char *what = "thread count";
    if (option == kOptionGrain) {
        least = static_cast<Tcl_WideInt>(kLeastWorkGrain);
        most = static_cast<Tcl_WideInt>(kMostWorkGrain);
        what = "grain";
    }
    /* The thread count is an int, as it always was, with Tcl's message
     * and code for a word that is none. */
    if (option == kOptionThreads) {
        int threads;
        if (Tcl_GetIntFromObj(interp, value, &threads) != TCL_OK) return false;
        *checked = threads;
    } else if (Tcl_GetWideIntFromObj(interp, value, checked) != TCL_OK) {
        return false;
    }
    if (*checked >= least && *checked <= most) return true;
    char range[96];
    std::snprintf(range, sizeof range, "\": must be from %lld to %lld",
                  static_cast<long long>(least), static_cast<long long>(most));
    Tcl_AppendResult(interp, "bad ", what, " \"", Tcl_GetString(value), range, (char *)nullptr);
    SetValueError(interp, configureOptions[option]);
    return false;
}

/* Checks every pair before setting any, so that a refused value changes
 * nothing. */
static int SetOptions(Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
    Tcl_WideInt threads = 0;
    Tcl_WideInt grain = 0;
    for (int i = 1; i < objc; i += 2) {
        int option;
        if (Tcl_GetIndexFromObj(interp, objv[i], configureOptions, "option", 0, &option) !=
            TCL_OK) {
            return TCL_ERROR;
        }
        if (i + 1 == objc) {
            Tcl_AppendResult(interp, "value for \"", Tcl_GetString(objv[i]), "\" missing",
                             (char *)nullptr);
            SetMissingValue(interp);
            return TCL_ERROR;
        }
        /* Every interpreter of the process shares the setting: a safe one
         * could take the processors from all the others. */
        if (Tcl_IsSafe(interp)) {
            Tcl_AppendResult(interp, "cannot set \"", configureOptions[option],
                             "\" in a safe interpreter", (char *)nullptr);
            SetErrorKind(interp, ErrorKind::kSafe);
            return TCL_ERROR;
        }
        if (!CheckValue(interp, option, objv[i + 1], option == kOptionGrain ? &grain : &threads)) {
            return TCL_ERROR;
        }
    }
    if (threads > 0) SetWorkerThreads(static_cast<unsigned>(threads));
    if (grain > 0) SetWorkGrain(static_cast<uint64_t>(grain));
    return TCL_OK;
}

/* ConfigureObjCmd: the command; no client data. */
extern "C" int ConfigureObjCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
    if (objc == 1) {
        Tcl_Obj *all = Tcl_NewObj();
        for (int option = 0; configureOptions[option] != nullptr; option++) {
            Tcl_ListObjAppendElement(nullptr, all, Tcl_NewStringObj(configureOptions[option], -1));
            Tcl_ListObjAppendElement(nullptr, all, OptionValue(option));
        }
        Tcl_SetObjResult(interp, all);
        return TCL_OK;
    }
    if (objc == 2) {
        int option;
        if (Tcl_GetIndexFromObj(interp, objv[1], configureOptions, "option", 0, &option) !=
            TCL_OK) {
            return TCL_ERROR;
        }
        Tcl_SetObjResult(interp, OptionValue(option));
        return TCL_OK;
    }
    return SetOptions(interp, objc, objv);
}

int CreateConfigureCommand(Tcl_Interp *interp)
{
    if (Tcl_Eval(interp, "namespace eval ::pixl::tiff {}") != TCL_OK) return TCL_ERROR;
    Tcl_CreateObjCommand(interp, "::pixl::tiff::configure", ConfigureObjCmd, nullptr, nullptr);
    return TCL_OK;
}
