/*
 * pixl::base: operations shared by image formats, handed out as one entry
 * table in the package's client data. Text values are base64 (RFC 4648);
 * whitespace inside them is skipped, so wrapped text reads as well.
 */
#include "pixlbase.h"

#include <climits>
#include <cstring>

#define PIXL_EXPORT __attribute__((visibility("default")))

namespace {

constexpr char kBase64Chars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

/* The value of a base64 character, -1 for whitespace (skipped), -2 for the
 * padding or anything that ends the text. */
int Base64Value(unsigned char c)
{
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') return -1;
    return -2;
}

/* Decodes the first byte of base64 text, or -1 when the text does not begin
 * with two base64 characters. */
int FirstDecodedByte(const unsigned char *text, int length)
{
    int sextets[2];
    int got = 0;
    for (int i = 0; i < length && got < 2; i++) {
        int v = Base64Value(text[i]);
        if (v == -1) continue;
        if (v < 0) return -1;
        sextets[got++] = v;
    }
    if (got < 2) return -1;
    return ((sextets[0] << 2) | (sextets[1] >> 4)) & 0xff;
}

extern "C" Tcl_Channel PixlOpenChannel(Tcl_Interp *interp, const char *name, int permissions)
{
    /* Create when missing but never truncate: the write fallback reopens a
     * file that the TIFF library has just written. */
    Tcl_Channel chan = Tcl_OpenFileChannel(interp, name, "RDWR CREAT", permissions);
    if (chan == nullptr) return nullptr;
    if (Tcl_SetChannelOption(interp, chan, "-translation", "binary") != TCL_OK) {
        Tcl_Close(nullptr, chan);
        return nullptr;
    }
    return chan;
}

extern "C" int PixlReaderInit(Tcl_Obj *value, int firstByte, PixlHandle *handle)
{
    /* Tk hands data values over as byte arrays already; base64 text is
     * ASCII, so its characters are those bytes too. Raw TIFF data is tested
     * first: its byte-order mark never decodes to a mark itself. */
    if (value == nullptr) return 0;
    Tcl_Size size = 0;
    unsigned char *bytes = Tcl_GetByteArrayFromObj(value, &size);
    /* Tcl 9 hands out no bytes for a string with characters above U+00FF,
     * which is neither TIFF data nor base64 text; nor is data longer than a
     * handle can count. */
    if (bytes == nullptr || size > INT_MAX) return 0;
    int length = static_cast<int>(size);
    handle->dstring = nullptr;
    handle->carry = 0;
    handle->data = bytes;
    handle->length = length;
    if (length > 0 && bytes[0] == firstByte) {
        handle->state = PIXL_RAW_BYTES;
        return 1;
    }
    if (FirstDecodedByte(bytes, length) == firstByte) {
        handle->state = 0;
        return 1;
    }
    return 0;
}

/* Text handles keep the sextets gathered so far in carry and their number
 * (0 to 3) in state; data and length advance over the text consumed. A state
 * of 4 marks the end of the text. */
int ReadText(PixlHandle *handle, unsigned char *dest, int count)
{
    const unsigned char *text = static_cast<const unsigned char *>(handle->data);
    int got = 0;
    while (got < count && handle->state < 4 && handle->length > 0) {
        int v = Base64Value(*text);
        text++;
        handle->length--;
        if (v == -1) continue;
        if (v < 0) {
            handle->state = 4;
            break;
        }
        handle->carry = (handle->carry << 6) | v;
        switch (handle->state) {
        case 0:
            handle->state = 1;
            break;
        case 1:
            dest[got++] = static_cast<unsigned char>(handle->carry >> 4);
            handle->carry &= 0xf;
            handle->state = 2;
            break;
        case 2:
            dest[got++] = static_cast<unsigned char>(handle->carry >> 2);
            handle->carry &= 0x3;
            handle->state = 3;
            break;
        default:
            dest[got++] = static_cast<unsigned char>(handle->carry);
            handle->carry = 0;
            handle->state = 0;
            break;
        }
    }
    handle->data = const_cast<unsigned char *>(text);
    return got;
}

extern "C" int PixlReadBytes(PixlHandle *handle, unsigned char *dest, int count)
{
    if (count <= 0) return 0;
    if (handle->state == PIXL_CHANNEL) {
        return Tcl_Read(static_cast<Tcl_Channel>(handle->data), reinterpret_cast<char *>(dest),
                        count);
    }
    if (handle->state == PIXL_RAW_BYTES) {
        int n = count < handle->length ? count : handle->length;
        if (n <= 0) return 0;
        std::memcpy(dest, handle->data, static_cast<size_t>(n));
        handle->data = static_cast<unsigned char *>(handle->data) + n;
        handle->length -= n;
        return n;
    }
    return ReadText(handle, dest, count);
}

extern "C" void PixlWriterInit(Tcl_DString *dstring, PixlHandle *handle)
{
    handle->dstring = dstring;
    handle->data = nullptr;
    handle->carry = 0;
    handle->state = 0;
    handle->length = 0;
}

/* Writers keep up to two pending bytes in carry and their number in state;
 * length counts the characters written. */
extern "C" int PixlWriteBytes(PixlHandle *handle, const unsigned char *source, int count)
{
    char chunk[1024];
    int used = 0;
    for (int i = 0; i < count; i++) {
        handle->carry = (handle->carry << 8) | source[i];
        if (++handle->state == 3) {
            int v = handle->carry;
            chunk[used++] = kBase64Chars[(v >> 18) & 63];
            chunk[used++] = kBase64Chars[(v >> 12) & 63];
            chunk[used++] = kBase64Chars[(v >> 6) & 63];
            chunk[used++] = kBase64Chars[v & 63];
            handle->carry = 0;
            handle->state = 0;
            if (used > static_cast<int>(sizeof chunk) - 4) {
                Tcl_DStringAppend(handle->dstring, chunk, used);
                handle->length += used;
                used = 0;
            }
        }
    }
    if (used > 0) {
        Tcl_DStringAppend(handle->dstring, chunk, used);
        handle->length += used;
    }
    return count;
}

extern "C" int PixlPutByte(int byte, PixlHandle *handle)
{
    if (byte != PIXL_END_OUTPUT) {
        unsigned char b = static_cast<unsigned char>(byte);
        return PixlWriteBytes(handle, &b, 1);
    }
    char tail[4];
    int v = handle->carry;
    switch (handle->state) {
    case 1:
        tail[0] = kBase64Chars[(v >> 2) & 63];
        tail[1] = kBase64Chars[(v << 4) & 63];
        tail[2] = tail[3] = '=';
        break;
    case 2:
        tail[0] = kBase64Chars[(v >> 10) & 63];
        tail[1] = kBase64Chars[(v >> 4) & 63];
        tail[2] = kBase64Chars[(v << 2) & 63];
        tail[3] = '=';
        break;
    default:
        return 0;
    }
    Tcl_DStringAppend(handle->dstring, tail, 4);
    handle->length += 4;
    handle->carry = 0;
    handle->state = 0;
    return 0;
}

extern "C" int PixlPutBlock(Tcl_Interp *interp, Tk_PhotoHandle photo, Tk_PhotoImageBlock *block,
                            int x, int y, int width, int height, int rule)
{
    return Tk_PhotoPutBlock(interp, photo, block, x, y, width, height, rule);
}

extern "C" int PixlPhotoExpand(Tcl_Interp *interp, Tk_PhotoHandle photo, int width, int height)
{
    return Tk_PhotoExpand(interp, photo, width, height);
}

extern "C" void PixlPhotoGetSize(Tk_PhotoHandle photo, int *widthPtr, int *heightPtr)
{
    Tk_PhotoGetSize(photo, widthPtr, heightPtr);
}

extern "C" const char *PixlObjString(Tcl_Obj *value, Tcl_Size *lengthPtr)
{
    return Tcl_GetStringFromObj(value, lengthPtr);
}

extern "C" int PixlListElements(Tcl_Interp *interp, Tcl_Obj *value, Tcl_Size *countPtr,
                                Tcl_Obj ***elementsPtr)
{
    if (value == nullptr) {
        *countPtr = 0;
        *elementsPtr = nullptr;
        return TCL_OK;
    }
    return Tcl_ListObjGetElements(interp, value, countPtr, elementsPtr);
}

const PixlBaseTable baseTable = {
    PixlOpenChannel,  PixlReaderInit,  PixlReadBytes,    PixlWriterInit,
    PixlWriteBytes,   PixlPutByte,     PixlPutBlock,     PixlObjString,
    PixlListElements, PixlPhotoExpand, PixlPhotoGetSize,
};

} // namespace

extern "C" {

PIXL_EXPORT int Pixlbase_Init(Tcl_Interp *interp)
{
    if (Tcl_InitStubs(interp, PIXL_TCL_REQUIRE, 0) == nullptr) return TCL_ERROR;
    if (Tk_InitStubs(interp, PIXL_TCL_REQUIRE, 0) == nullptr) return TCL_ERROR;
#ifdef PIXLBASE_NO_TABLE
    /* Test variant: a package that is present but hands out no table. */
    return Tcl_PkgProvideEx(interp, "pixl::base", PIXL_BASE_VERSION, nullptr);
#else
    return Tcl_PkgProvideEx(interp, "pixl::base", PIXL_BASE_VERSION,
                            const_cast<PixlBaseTable *>(&baseTable));
#endif
}

PIXL_EXPORT int Pixlbase_SafeInit(Tcl_Interp *interp)
{
    return Pixlbase_Init(interp);
}

} // extern "C"
