/* libFuzzer target: encode then decode of small images in every compression and byte order. A broken property aborts with its description. */
#include <cstdio>
#include <cstdlib>

#include "harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string fault = pixlfuzz::RoundTrip(data, size);
    if (!fault.empty()) {
        std::fprintf(stderr, "pixl fuzz: %s\n", fault.c_str());
        std::abort();
    }
    return 0;
}
