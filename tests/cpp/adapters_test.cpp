/*
 * The stream adapters through which the TIFF library reads and writes
 * memory and channels: positions, short reads, seeks before the start and
 * past the end, growth of the written data, and the channel's size.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tiffInternal.h"
#include "libraries.h"

namespace {

// Calls the stream callbacks directly, with no TIFF handle in between, and checks the return value
// together with what the call left in the PixlHandle. Memory handles are built over a vector by
// Reader, or over a Tcl_DString by PixlWriterInit, after which the tests point data at the
// string's storage; their state field is the byte position that reads, writes and seeks share. A
// channel handle carries the Tcl channel in data and PIXL_CHANNEL in state, so its position lives
// in the channel itself.
class Adapters : public ::testing::Test {
protected:
    void SetUp() override { pixltest::SetUpLibraries(); }
};

/* A reading handle over the given bytes, as the string read sets it up. */
PixlHandle Reader(std::vector<unsigned char> &bytes)
{
    PixlHandle handle{};
    // The handle borrows the vector's storage, so the vector must outlive the handle and must not
    // be resized while it is in use.
    handle.data = bytes.data();
    handle.length = static_cast<int>(bytes.size());
    handle.state = 0;
    return handle;
}

TEST_F(Adapters, ReadStopsAtTheEnd)
{
    std::vector<unsigned char> bytes(100);
    for (size_t i = 0; i < bytes.size(); i++) bytes[i] = static_cast<unsigned char>(i);
    PixlHandle handle = Reader(bytes);
    unsigned char buffer[100];
    // Position 90 of 100 leaves 10 bytes, so the request for 100 returns 10 and the buffer holds
    // the values 90 to 99.
    EXPECT_EQ(MemSeekProc(&handle, 90, SEEK_SET), 90u);
    EXPECT_EQ(MemReadProc(&handle, buffer, 100), 10);
    EXPECT_EQ(handle.state, 100);
    EXPECT_EQ(buffer[0], 90);
    EXPECT_EQ(buffer[9], 99);
    // At the end a read returns 0 and leaves the position at 100.
    EXPECT_EQ(MemReadProc(&handle, buffer, 100), 0);
    EXPECT_EQ(handle.state, 100);
}

TEST_F(Adapters, SeeksBeforeTheStartFailAndPastTheEndSucceed)
{
    std::vector<unsigned char> bytes(100, 7);
    PixlHandle handle = Reader(bytes);
    unsigned char buffer[4];
    // A start other than 0 makes the outcome visible: the failed seek puts the position at 0 and
    // does not keep 50.
    handle.state = 50;
    /* libtiff hands relative offsets over as unsigned 64-bit values. */
    EXPECT_EQ(MemSeekProc(&handle, static_cast<toff_t>(-1), SEEK_SET), static_cast<toff_t>(-1));
    EXPECT_EQ(handle.state, 0);
    // 100 + 10 = 110, a position past the end that is kept; the read there yields 0 bytes.
    EXPECT_EQ(MemSeekProc(&handle, 10, SEEK_END), 110u);
    EXPECT_EQ(MemReadProc(&handle, buffer, 4), 0);
    // 110 - 20 = 90, which also proves that the empty read did not move the position.
    EXPECT_EQ(MemSeekProc(&handle, static_cast<toff_t>(-20), SEEK_CUR), 90u);
    // 90 - 200 would be -110, before the start, so the seek fails and rewinds to 0 again.
    EXPECT_EQ(MemSeekProc(&handle, static_cast<toff_t>(-200), SEEK_CUR), static_cast<toff_t>(-1));
    EXPECT_EQ(handle.state, 0);
    /* An unknown whence leaves the position alone. */
    handle.state = 33;
    EXPECT_EQ(MemSeekProc(&handle, 5, 17), 33u);
    EXPECT_EQ(MemSizeProc(&handle), 100u);
}

TEST_F(Adapters, WritesGrowTheStringToExactlyTheNewEnd)
{
    Tcl_DString bytes;
    Tcl_DStringInit(&bytes);
    PixlHandle handle;
    PixlWriterInit(&bytes, &handle);
    handle.data = Tcl_DStringValue(&bytes);
    unsigned char eight[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(MemWriteProc(&handle, eight, 8), 8);
    // Writing 8 bytes from position 4 overlaps the old last four and ends at 4 + 8 = 12; the first
    // four bytes must survive.
    EXPECT_EQ(MemSeekProc(&handle, 4, SEEK_SET), 4u);
    EXPECT_EQ(MemWriteProc(&handle, eight, 8), 8);
    EXPECT_EQ(handle.length, 12);
    EXPECT_EQ(Tcl_DStringLength(&bytes), 12);
    const unsigned char want[12] = {1, 2, 3, 4, 1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(std::memcmp(Tcl_DStringValue(&bytes), want, 12), 0);
    /* What was written reads back through the same handle. */
    unsigned char back[12];
    MemSeekProc(&handle, 0, SEEK_SET);
    EXPECT_EQ(MemReadProc(&handle, back, 100), 12);
    EXPECT_EQ(std::memcmp(back, want, 12), 0);
    Tcl_DStringFree(&bytes);
}

TEST_F(Adapters, AGapLeftByASeekPastTheEndIsZeroed)
{
    Tcl_DString bytes;
    Tcl_DStringInit(&bytes);
    /* Leave stale bytes in the string's storage beyond its length. */
    Tcl_DStringAppend(&bytes, std::string(300, 'x').c_str(), 300);
    // Cutting the length to 0 keeps the allocation and its 'x' bytes, so a gap that the write did
    // not clear would show up as non-zero.
    Tcl_DStringSetLength(&bytes, 0);
    PixlHandle handle;
    PixlWriterInit(&bytes, &handle);
    handle.data = Tcl_DStringValue(&bytes);
    unsigned char two[2] = {9, 9};
    MemWriteProc(&handle, two, 2);
    EXPECT_EQ(MemSeekProc(&handle, 200, SEEK_SET), 200u);
    MemWriteProc(&handle, two, 2);
    // An assertion, since the loop below reads up to index 200: 200 + 2 bytes must exist first.
    ASSERT_EQ(Tcl_DStringLength(&bytes), 202);
    // Fetched after the writes because growing the string can move its storage.
    const unsigned char *data = reinterpret_cast<unsigned char *>(Tcl_DStringValue(&bytes));
    int stale = 0;
    // Indexes 2 to 199 are the gap between the two writes; the sum counts bytes that are not zero.
    for (int i = 2; i < 200; i++) stale += data[i] != 0;
    EXPECT_EQ(stale, 0);
    EXPECT_EQ(data[200], 9);
    Tcl_DStringFree(&bytes);
}

TEST_F(Adapters, AReadingHandleTakesNoWrites)
{
    std::vector<unsigned char> bytes(16, 1);
    PixlHandle handle = Reader(bytes);
    // With no string behind it the handle has nothing to grow, so the write reports 0 bytes and
    // touches neither data nor length.
    handle.dstring = nullptr;
    unsigned char four[4] = {0, 0, 0, 0};
    EXPECT_EQ(MemWriteProc(&handle, four, 4), 0);
    EXPECT_EQ(bytes[0], 1);
    EXPECT_EQ(handle.length, 16);
}

TEST_F(Adapters, TheChannelSizeLeavesTheChannelAtItsEnd)
{
    std::string name = pixltest::TempPath("adapters-channel.bin");
    Tcl_Channel chan = PixlOpenChannel(pixltest::Interp(), name.c_str(), 0644);
    ASSERT_NE(chan, nullptr);
    std::string content(5000, 'a');
    // The values wrap at 256, so a byte depends on its offset: at 4990 it is 14970 mod 256 = 122.
    for (size_t i = 0; i < content.size(); i++) content[i] = static_cast<char>(i * 3);
    Tcl_Write(chan, content.data(), static_cast<int>(content.size()));
    Tcl_Seek(chan, 0, SEEK_SET);

    PixlHandle handle{};
    handle.data = chan;
    handle.state = PIXL_CHANNEL;
    unsigned char buffer[16];
    EXPECT_EQ(ChanSeekProc(&handle, 4990, SEEK_SET), 4990u);
    EXPECT_EQ(ChanReadProc(&handle, buffer, 16), 10);
    EXPECT_EQ(buffer[0], static_cast<unsigned char>(4990 * 3));
    EXPECT_EQ(ChanSeekProc(&handle, 100, SEEK_SET), 100u);
    // The seek above left the channel at 100. Finding it at 5000 afterwards shows that asking for
    // the size moves it, so a caller has to seek again before reading.
    EXPECT_EQ(ChanSizeProc(&handle), 5000u);
    EXPECT_EQ(Tcl_Tell(chan), 5000);
    /* The channel write takes nothing and claims all; nothing is mapped. */
    EXPECT_EQ(ChanWriteProc(&handle, buffer, 16), 16);
    void *base = nullptr;
    toff_t size = 0;
    EXPECT_EQ(NoMapProc(&handle, &base, &size), 0);
    EXPECT_EQ(NoCloseProc(&handle), 0);
    Tcl_Close(nullptr, chan);
    std::remove(name.c_str());
}

} // namespace
