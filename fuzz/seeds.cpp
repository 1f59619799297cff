/*
 * Writes the seed corpus of one fuzz target into a folder, one file per
 * seed, named by its position: seeds TARGET FOLDER [IMAGES]. The seeds are
 * made at run time by the project's own writer and by the bundled TIFF
 * library with the project's codecs; IMAGES adds the TIFF files of a folder.
 */
#include <cstdio>
#include <cstring>
#include <string>

#include "harness.h"

int main(int argc, char **argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s probe|read|roundtrip FOLDER [IMAGES]\n", argv[0]);
        return 2;
    }
    std::string target = argv[1];
    std::string images = argc > 3 ? argv[3] : "";
    std::vector<pixlfuzz::Bytes> seeds;
    if (target == "probe") {
        seeds = pixlfuzz::ProbeSeeds(images);
    } else if (target == "read") {
        seeds = pixlfuzz::ReadSeeds(images);
    } else if (target == "roundtrip") {
        seeds = pixlfuzz::RoundTripSeeds();
    } else {
        std::fprintf(stderr, "unknown target %s\n", argv[1]);
        return 2;
    }
    for (size_t i = 0; i < seeds.size(); i++) {
        char name[64];
        std::snprintf(name, sizeof name, "/seed-%04zu", i);
        std::string path = argv[2] + std::string(name);
        FILE *f = std::fopen(path.c_str(), "wb");
        if (f == nullptr ||
            std::fwrite(seeds[i].data(), 1, seeds[i].size(), f) != seeds[i].size()) {
            std::perror(path.c_str());
            return 1;
        }
        std::fclose(f);
    }
    std::printf("%s: %zu seeds\n", target.c_str(), seeds.size());
    return 0;
}
