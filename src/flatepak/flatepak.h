/*
 * flatepak: the entry table of zlib, handed out as the package client data
 * of "flatepak".
 */
#ifndef FLATEPAK_H
#define FLATEPAK_H

#include <zlib.h>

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
    int (*deflateInit_)(z_streamp, int, const char *, int);
    int (*deflateReset)(z_streamp);
    int (*deflate)(z_streamp, int);
    int (*deflateParams)(z_streamp, int, int);
    int (*deflateEnd)(z_streamp);
} FlatepakTable;

void FlatepakFillTable(FlatepakTable *table);

#ifdef __cplusplus
}
#endif

#endif /* FLATEPAK_H */
