/*
 * rastpak: the entry table through which the TIFF library that this package
 * carries is reached. The package hands a pointer to one RastpakTable out as
 * its package client data; users never link libtiff themselves.
 *
 * Entries may be NULL in a table (a library built without them); users test
 * the optional ones before calling.
 */
#ifndef RASTPAK_H
#define RASTPAK_H

#include "tiffio.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct RastpakTable {
    /* The carried libtiff: its own version line and its Debian version. */
    const char *(*TIFFGetVersion)(void);
    const char *debianVersion;

    /* Message handlers. */
    TIFFErrorHandler (*TIFFSetErrorHandler)(TIFFErrorHandler);
    TIFFErrorHandler (*TIFFSetWarningHandler)(TIFFErrorHandler);

    /* Opening and closing handles. */
    TIFF *(*TIFFOpen)(const char *, const char *);
    TIFF *(*TIFFClientOpen)(const char *, const char *, thandle_t, TIFFReadWriteProc,
                            TIFFReadWriteProc, TIFFSeekProc, TIFFCloseProc, TIFFSizeProc,
                            TIFFMapFileProc, TIFFUnmapFileProc);
    void (*TIFFClose)(TIFF *);

    /* Directories, fields, reading and writing image data. */
    int (*TIFFReadDirectory)(TIFF *);
    int (*TIFFSetDirectory)(TIFF *, tdir_t);
    int (*TIFFGetField)(TIFF *, uint32_t, ...);
    int (*TIFFGetFieldDefaulted)(TIFF *, uint32_t, ...);
    int (*TIFFSetField)(TIFF *, uint32_t, ...);
    int (*TIFFVGetField)(TIFF *, uint32_t, va_list);
    int (*TIFFVSetField)(TIFF *, uint32_t, va_list);
    int (*TIFFIsTiled)(TIFF *);
    int (*TIFFReadRGBAImage)(TIFF *, uint32_t, uint32_t, uint32_t *, int);
    tmsize_t (*TIFFReadEncodedStrip)(TIFF *, uint32_t, void *, tmsize_t);
    tmsize_t (*TIFFReadEncodedTile)(TIFF *, uint32_t, void *, tmsize_t);
    tmsize_t (*TIFFWriteEncodedStrip)(TIFF *, uint32_t, void *, tmsize_t);
    tmsize_t (*TIFFWriteEncodedTile)(TIFF *, uint32_t, void *, tmsize_t);
    int (*TIFFWriteDirectory)(TIFF *);
    tmsize_t (*TIFFTileSize)(TIFF *);
    tmsize_t (*TIFFStripSize)(TIFF *);
    int (*TIFFIsCODECConfigured)(uint16_t);

    /* The library's allocator (optional). */
    void *(*_TIFFmalloc)(tmsize_t);
    void *(*_TIFFrealloc)(void *, tmsize_t);
    void (*_TIFFfree)(void *);
    void (*_TIFFmemcpy)(void *, const void *, tmsize_t);

    /* The codec-author interface. Every one of these eleven must be present
     * for any codec to be registered; they are tested in this order. */
    TIFFCodec *(*TIFFRegisterCODEC)(uint16_t, const char *, TIFFInitMethod);
    void (*TIFFError)(const char *, const char *, ...);
    int (*TIFFPredictorInit)(TIFF *);
    int (*_TIFFMergeFields)(TIFF *, const TIFFField[], uint32_t);
    int (*TIFFFlushData1)(TIFF *);
    void (*_TIFFNoPostDecode)(TIFF *, uint8_t *, tmsize_t);
    tmsize_t (*TIFFTileRowSize)(TIFF *);
    tmsize_t (*TIFFScanlineSize)(TIFF *);
    void (*_TIFFsetByteArray)(void **, const void *, uint32_t);
    int (*TIFFPredictorCleanup)(TIFF *);
    void (*TIFFSwabArrayOfShort)(uint16_t *, tmsize_t);

    /* Optional for codecs: puts the method slots back to those of a scheme
     * without a codec, once a codec's state is released. */
    void (*_TIFFSetDefaultCompressionState)(TIFF *);

    /* Optional for codecs: the decoded size of a strip of so many rows, which
     * tells a codec whether a request covers the whole strip. */
    tmsize_t (*TIFFVStripSize)(TIFF *, uint32_t);

    /* Optional: appends bytes to a strip as they are. */
    tmsize_t (*TIFFWriteRawStrip)(TIFF *, uint32_t, void *, tmsize_t);

    /* Optional: whether the RGBA reader can take the directory, and why
     * not. */
    int (*TIFFRGBAImageOK)(TIFF *, char[1024]);

    /* Optional: the RGBA reader on one strip or one tile, and its set-up
     * for converting rows decoded separately. */
    int (*TIFFReadRGBAStrip)(TIFF *, uint32_t, uint32_t *);
    int (*TIFFReadRGBATile)(TIFF *, uint32_t, uint32_t, uint32_t *);
    int (*TIFFRGBAImageBegin)(TIFFRGBAImage *, TIFF *, int, char[1024]);
    void (*TIFFRGBAImageEnd)(TIFFRGBAImage *);

    /* Optional: open options, which give each handle message handlers of
     * its own, and the opens that take them. */
    TIFFOpenOptions *(*TIFFOpenOptionsAlloc)(void);
    void (*TIFFOpenOptionsFree)(TIFFOpenOptions *);
    void (*TIFFOpenOptionsSetErrorHandlerExtR)(TIFFOpenOptions *, TIFFErrorHandlerExtR, void *);
    void (*TIFFOpenOptionsSetWarningHandlerExtR)(TIFFOpenOptions *, TIFFErrorHandlerExtR, void *);
    TIFF *(*TIFFOpenExt)(const char *, const char *, TIFFOpenOptions *);
    TIFF *(*TIFFClientOpenExt)(const char *, const char *, thandle_t, TIFFReadWriteProc,
                               TIFFReadWriteProc, TIFFSeekProc, TIFFCloseProc, TIFFSizeProc,
                               TIFFMapFileProc, TIFFUnmapFileProc, TIFFOpenOptions *);

    /* Optional: the largest single allocation a handle opened with the
     * options may make. */
    void (*TIFFOpenOptionsSetMaxSingleMemAlloc)(TIFFOpenOptions *, tmsize_t);

    /* Optional: writing a strip row by row, and the size of the buffer its
     * coded data gathers in before it is written. */
    int (*TIFFWriteScanline)(TIFF *, void *, uint32_t, uint16_t);
    int (*TIFFWriteBufferSetup)(TIFF *, void *, tmsize_t);

    /* Optional: reads the directory at an offset, without walking the
     * chain to it. */
    int (*TIFFSetSubDirectory)(TIFF *, uint64_t);
} RastpakTable;

/* Fills a table with the carried library's entries (all present). */
void RastpakFillTable(RastpakTable *table);

#ifdef __cplusplus
}
#endif

#endif /* RASTPAK_H */
