/*
 * The fuzzing harnesses of the "tiff" photo format, shared by the libFuzzer
 * targets (one per harness) and by the replay test of the regular suite,
 * which runs the saved inputs and the generated seeds through the same code.
 *
 * Each harness drives the format's own operations in process (the format
 * record, the stream adapters, the bundled TIFF library with this project's
 * codecs registered) under a plain Tcl interpreter; the photo is a stand-in
 * whose put operation checks and reads every pixel of the block it gets.
 * A harness returns the empty string when every property held, otherwise a
 * description of the one that broke.
 */
#ifndef PIXL_FUZZ_HARNESS_H
#define PIXL_FUZZ_HARNESS_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace pixlfuzz {

using Bytes = std::vector<uint8_t>;

/* Sets up Tcl, the entry tables, the message handlers and the codecs once
 * per process; later calls do nothing. */
void Init();

/* The header probe on arbitrary bytes, raw, as base64 text and through a
 * channel: the answers must agree, a match must give a positive size, and
 * for each of the first directories that the TIFF library reads with a
 * positive size, the match for its index must answer that size (or 1 x 1
 * for data too short to hold it). */
std::string Probe(const uint8_t *data, size_t size);

/* The whole read path: byte 0 chooses the image index, the spelling of the
 * format, raw bytes, base64 text or a channel, the source offset, and
 * (top bit) the temporary-file fallback of a TIFF library without client
 * open; the rest is the TIFF data. A failure must leave a message and
 * nothing pending; every block put must lie inside the raster;
 * the fallback must leave no file behind. Every input is read, whatever
 * size it claims: the package's own bounds keep what a small input costs
 * small, and the run's limits of time and memory (scripts/run-fuzz.sh)
 * report one that gets past them. */
std::string Read(const uint8_t *data, size_t size);

/* Encode then decode: bytes 0 to 4 choose the compression, the byte order,
 * the block layout and the size; the rest are pixels. Lossless schemes must
 * give the pixels back. */
std::string RoundTrip(const uint8_t *data, size_t size);

/* Seed inputs for each harness, made by the project's own writer and by the
 * bundled TIFF library with the project's codecs; the read and probe seeds
 * also take every file of imagesDir (when not empty). */
std::vector<Bytes> ProbeSeeds(const std::string &imagesDir);
std::vector<Bytes> ReadSeeds(const std::string &imagesDir);
std::vector<Bytes> RoundTripSeeds();

/* The compressions the round trip writes, in selector order. */
const std::vector<std::string> &Compressions();

} // namespace pixlfuzz

#endif
