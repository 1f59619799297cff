/*
 * flatepak: the entry table of zlib, handed out as the package client data
 * of "flatepak", with libdeflate beside it.
 *
 * libdeflate codes a whole zlib stream in one call, much faster than zlib's
 * streaming interface, but cannot stop part-way or resynchronise; users keep
 * zlib for those and treat the libdeflate entries as optional (a table may
 * carry NULL there).
 */
#ifndef FLATEPAK_H
#define FLATEPAK_H

#include <stddef.h>
#include <stdint.h>
#include <zlib.h>
#include <libdeflate.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct FlatepakTable {
    const char *(*zlibVersion)(void);
    int (*inflateInit_)(z_streamp, const char *, int);
    int (*inflateReset)(z_streamp);
    int (*inflate)(z_streamp, int);
    int (*inflateSync)(z_streamp);
    int (*inflateEnd)(z_streamp);
    /* Optional: a decompressor that leaves the stream's check value to the
     * caller. */
    int (*inflateValidate)(z_streamp, int);
    int (*deflateInit_)(z_streamp, int, const char *, int);
    int (*deflateReset)(z_streamp);
    int (*deflate)(z_streamp, int);
    int (*deflateParams)(z_streamp, int, int);
    int (*deflateEnd)(z_streamp);

    /* libdeflate (optional). */
    struct libdeflate_decompressor *(*libdeflate_alloc_decompressor)(void);
    enum libdeflate_result (*libdeflate_zlib_decompress_ex)(struct libdeflate_decompressor *,
                                                            const void *, size_t, void *, size_t,
                                                            size_t *, size_t *);
    void (*libdeflate_free_decompressor)(struct libdeflate_decompressor *);
    struct libdeflate_compressor *(*libdeflate_alloc_compressor)(int);
    size_t (*libdeflate_zlib_compress)(struct libdeflate_compressor *, const void *, size_t, void *,
                                       size_t);
    void (*libdeflate_free_compressor)(struct libdeflate_compressor *);
    uint32_t (*libdeflate_adler32)(uint32_t, const void *, size_t);

    /* Optional: what a stream compressed in pieces needs, raw deflate
     * pieces (no header, no check value) and their check values summed
     * apart and combined. */
    int (*deflateInit2_)(z_streamp, int, int, int, int, int, const char *, int);
    uLong (*deflateBound)(z_streamp, uLong);
    uLong (*adler32)(uLong, const Bytef *, uInt);
    uLong (*adler32_combine)(uLong, uLong, z_off_t);
} FlatepakTable;

void FlatepakFillTable(FlatepakTable *table);

#ifdef __cplusplus
}
#endif

#endif /* FLATEPAK_H */
