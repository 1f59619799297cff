/*
 * dctpak: the entry table of the JPEG library (Debian's libjpeg-turbo),
 * handed out as the package client data of "dctpak".
 */
#ifndef DCTPAK_H
#define DCTPAK_H

#include <stddef.h>
#include <stdio.h>
#include <jpeglib.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct DctpakTable {
    /* The API version (JPEG_LIB_VERSION) and object sizes the library was
     * built with: the create calls must pass exactly these. */
    int libVersion;
    size_t compressStructSize;
    size_t decompressStructSize;
    const char *implementation; /* e.g. "libjpeg-turbo 2.1.5" */

    struct jpeg_error_mgr *(*jpeg_std_error)(struct jpeg_error_mgr *);
    void (*jpeg_CreateCompress)(j_compress_ptr, int, size_t);
    void (*jpeg_CreateDecompress)(j_decompress_ptr, int, size_t);
    void (*jpeg_set_defaults)(j_compress_ptr);
    void (*jpeg_set_colorspace)(j_compress_ptr, J_COLOR_SPACE);
    void (*jpeg_set_quality)(j_compress_ptr, int, boolean);
    void (*jpeg_suppress_tables)(j_compress_ptr, boolean);
    void (*jpeg_start_compress)(j_compress_ptr, boolean);
    JDIMENSION (*jpeg_write_scanlines)(j_compress_ptr, JSAMPARRAY, JDIMENSION);
    JDIMENSION (*jpeg_write_raw_data)(j_compress_ptr, JSAMPIMAGE, JDIMENSION);
    void (*jpeg_finish_compress)(j_compress_ptr);
    void (*jpeg_write_tables)(j_compress_ptr);
    int (*jpeg_read_header)(j_decompress_ptr, boolean);
    boolean (*jpeg_start_decompress)(j_decompress_ptr);
    JDIMENSION (*jpeg_read_scanlines)(j_decompress_ptr, JSAMPARRAY, JDIMENSION);
    JDIMENSION (*jpeg_read_raw_data)(j_decompress_ptr, JSAMPIMAGE, JDIMENSION);
    boolean (*jpeg_finish_decompress)(j_decompress_ptr);
    void (*jpeg_abort)(j_common_ptr);
    void (*jpeg_destroy)(j_common_ptr);
    boolean (*jpeg_resync_to_restart)(j_decompress_ptr, int);
} DctpakTable;

void DctpakFillTable(DctpakTable *table);

#ifdef __cplusplus
}
#endif

#endif /* DCTPAK_H */
