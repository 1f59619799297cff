/*
 * The library's messages as the reference helpers keep them: the last
 * error, "module: text" (the text alone without a module), for the one line
 * a failing helper prints on stderr; warnings are dropped, so that stderr
 * holds nothing else. Included by each helper program of its own.
 */
#ifndef PIXL_HELPER_LIBERRORS_H
#define PIXL_HELPER_LIBERRORS_H

#include <stdarg.h>
#include <stdio.h>

#include <tiffio.h>

static char lastError[2048];
static int errorSeen = 0;

static void KeepError(const char *module, const char *format, va_list args)
{
    int used = 0;
    if (module != NULL) {
        used = snprintf(lastError, sizeof lastError, "%s: ", module);
        if (used < 0 || used >= (int)sizeof lastError) used = 0;
    }
    vsnprintf(lastError + used, sizeof lastError - (size_t)used, format, args);
    errorSeen = 1;
}

static void DropWarning(const char *module, const char *format, va_list args)
{
    (void)module;
    (void)format;
    (void)args;
}

/* Installs the two handlers above. */
static void KeepLibraryErrors(void)
{
    TIFFSetErrorHandler(KeepError);
    TIFFSetWarningHandler(DropWarning);
}

#endif
