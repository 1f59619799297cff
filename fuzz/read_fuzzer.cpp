/* libFuzzer target: the whole read path, from TIFF bytes to the photo block. A broken property aborts with its description. */
#include <cstdio>
#include <cstdlib>

#include "harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string fault = pixlfuzz::Read(data, size);
    if (!fault.empty()) {
        std::fprintf(stderr, "pixl fuzz: %s\n", fault.c_str());
        std::abort();
    }
    return 0;
}
