/*
 * Replays the fuzzing harnesses in the regular suite: every saved input of
 * fuzz/regressions/<target>/ (each once made a harness fail) and every
 * generated seed must now run with all properties holding. Under the
 * sanitizer build this also checks them for overflows and leaks.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "harness.h"

namespace {

using Harness = std::string (*)(const uint8_t *, size_t);

// Runs the harnesses of kTargets over saved inputs and over generated seeds, as one parameterised
// suite. A harness takes raw bytes and returns an empty string when its properties hold, otherwise
// a text that the failed expectation prints. Saved inputs are found below PIXL_SOURCE_DIR, and the
// probe and read seeds are built with the image directory named by LIBTIFF_TEST_IMAGES.
struct Target {
    const char *name;
    Harness run;
};

// The name serves three ends: the directory of saved inputs, the choice of seed generator and the
// suffix of the test's name. It must therefore be unique and made of letters, digits or
// underscores, as GoogleTest demands.
const Target kTargets[] = {
    {"probe", pixlfuzz::Probe}, {"read", pixlfuzz::Read}, {"roundtrip", pixlfuzz::RoundTrip}};

// An unset variable becomes "", since building a std::string from a null pointer is undefined.
std::string Env(const char *name)
{
    const char *v = std::getenv(name);
    return v != nullptr ? v : "";
}

// A directory that cannot be opened gives an empty list, so a target without saved inputs passes.
std::vector<std::string> FilesIn(const std::string &dir)
{
    std::vector<std::string> names;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d)) {
            // Skips "." and ".." along with hidden files.
            if (e->d_name[0] != '.') names.push_back(dir + "/" + e->d_name);
        }
        closedir(d);
    }
    return names;
}

class FuzzReplay : public ::testing::TestWithParam<Target> {};

TEST_P(FuzzReplay, SavedInputsHold)
{
    const Target &t = GetParam();
    std::string dir = Env("PIXL_SOURCE_DIR") + "/fuzz/regressions/" + t.name;
    for (const std::string &path : FilesIn(dir)) {
        std::ifstream in(path, std::ios::binary);
        ASSERT_TRUE(in.good()) << path;
        // The extra parentheses keep this from being parsed as a function declaration.
        std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                   std::istreambuf_iterator<char>());
        EXPECT_EQ("", t.run(bytes.data(), bytes.size())) << path;
    }
}

TEST_P(FuzzReplay, GeneratedSeedsHold)
{
    const Target &t = GetParam();
    std::string images = Env("LIBTIFF_TEST_IMAGES");
    std::vector<pixlfuzz::Bytes> seeds;
    if (std::string(t.name) == "probe") seeds = pixlfuzz::ProbeSeeds(images);
    if (std::string(t.name) == "read") seeds = pixlfuzz::ReadSeeds(images);
    if (std::string(t.name) == "roundtrip") seeds = pixlfuzz::RoundTripSeeds();
    // Stops an empty or shrunken seed list, or a target name that matches none of the three lines
    // above, from passing because the loop had nothing to run.
    ASSERT_GT(seeds.size(), 20u);
    for (size_t i = 0; i < seeds.size(); i++) {
        EXPECT_EQ("", t.run(seeds[i].data(), seeds[i].size())) << t.name << " seed " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Targets, FuzzReplay, ::testing::ValuesIn(kTargets),
                         [](const ::testing::TestParamInfo<Target> &info) {
                             return std::string(info.param.name);
                         });

} // namespace
