/*
 * pixl::base: the small support library shared by image formats: files as
 * channels, reading data values (raw bytes or base64 text), writing base64
 * text, putting a block into a photo image, and list and string access.
 * The package hands a pointer to one PixlBaseTable out as its client data.
 */
#ifndef PIXLBASE_H
#define PIXLBASE_H

#include "pixlTcl.h"
#include <tk.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Handle states that bind every user of the table. */
enum {
    PIXL_END_OUTPUT = 260, /* pixlPutByte value that ends base64 output */
    PIXL_CHANNEL = 261,    /* the handle reads the channel in data */
    PIXL_RAW_BYTES = 262   /* the handle reads raw bytes in data */
};

/* A stream record, kept on the caller's stack. */
typedef struct PixlHandle {
    Tcl_DString *dstring; /* receives output (writers) */
    void *data;           /* bytes or text being read/written, or a Tcl_Channel */
    int carry;            /* private to the base64 coder */
    int state;            /* PIXL_CHANNEL, PIXL_RAW_BYTES, or the coder's phase */
    int length;           /* bytes (or characters of text) in data */
} PixlHandle;

typedef struct PixlBaseTable {
    Tcl_Channel (*pixlOpenChannel)(Tcl_Interp *, const char *, int);
    int (*pixlReaderInit)(Tcl_Obj *, int, PixlHandle *);
    int (*pixlReadBytes)(PixlHandle *, unsigned char *, int);
    void (*pixlWriterInit)(Tcl_DString *, PixlHandle *);
    int (*pixlWriteBytes)(PixlHandle *, const unsigned char *, int);
    int (*pixlPutByte)(int, PixlHandle *);
    int (*pixlPutBlock)(Tcl_Interp *, Tk_PhotoHandle, Tk_PhotoImageBlock *, int, int, int, int,
                        int);
    const char *(*pixlObjString)(Tcl_Obj *, Tcl_Size *);
    int (*pixlListElements)(Tcl_Interp *, Tcl_Obj *, Tcl_Size *, Tcl_Obj ***);
    /* Optional (may be NULL): grows a photo image to at least the size
     * given, as a put reaching that far would. */
    int (*pixlPhotoExpand)(Tcl_Interp *, Tk_PhotoHandle, int, int);
    /* Optional (may be NULL): the photo image's current width and height. */
    void (*pixlPhotoGetSize)(Tk_PhotoHandle, int *, int *);
} PixlBaseTable;

#ifdef __cplusplus
}
#endif

#endif /* PIXLBASE_H */
