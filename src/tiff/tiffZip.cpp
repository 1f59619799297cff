/* Placeholder until the ZIP codec lands: its init refuses the scheme. */
#include "tiffCodec.h"

extern "C" int TIFFInitZIP(TIFF *, int scheme)
{
    tiffTable->TIFFError("TIFFInitZIP", "codec for scheme %d is not built yet", scheme);
    return 0;
}

extern "C" voidpf CodecZAlloc(voidpf, uInt items, uInt size)
{
    return CodecAlloc(static_cast<tmsize_t>(uint64_t(items) * size));
}

extern "C" void CodecZFree(voidpf, voidpf address)
{
    CodecFree(address);
}
