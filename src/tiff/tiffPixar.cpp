/* Placeholder until the PixarLog codec lands: its init refuses the scheme. */
#include "tiffCodec.h"

extern "C" int TIFFInitPixarLog(TIFF *, int scheme)
{
    tiffTable->TIFFError("TIFFInitPixarLog", "codec for scheme %d is not built yet", scheme);
    return 0;
}
