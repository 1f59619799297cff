/* Placeholder until the JPEG codec lands: its init refuses the scheme. */
#include "tiffCodec.h"

extern "C" int TIFFInitJPEG(TIFF *, int scheme)
{
    tiffTable->TIFFError("TIFFInitJPEG", "codec for scheme %d is not built yet", scheme);
    return 0;
}
