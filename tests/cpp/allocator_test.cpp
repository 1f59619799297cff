/*
 * The codecs' allocator: the TIFF library's when its table offers one,
 * Tcl's when it does not, chosen at every call.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstring>

#include "libraries.h"
#include "tiffInternal.h"

namespace {

int mallocs = 0, reallocs = 0, frees = 0;
const RastpakTable *real = nullptr;

extern "C" void *CountingMalloc(tmsize_t size)
{
    mallocs++;
    return real->_TIFFmalloc(size);
}

extern "C" void *CountingRealloc(void *p, tmsize_t size)
{
    reallocs++;
    return real->_TIFFrealloc(p, size);
}

extern "C" void CountingFree(void *p)
{
    frees++;
    real->_TIFFfree(p);
}

class Allocator : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        pixltest::LoadedInterp();
        real = tiffTable;
    }
    void SetUp() override
    {
        table = *real;
        mallocs = reallocs = frees = 0;
        tiffTable = &table;
    }
    void TearDown() override { tiffTable = real; }

    RastpakTable table;
};

/* Fills, grows and checks a block, then frees it. */
void Exercise()
{
    unsigned char *p = static_cast<unsigned char *>(CodecAlloc(100));
    ASSERT_NE(p, nullptr);
    std::memset(p, 0xab, 100);
    p = static_cast<unsigned char *>(CodecRealloc(p, 40000));
    ASSERT_NE(p, nullptr);
    for (int i = 0; i < 100; i++) ASSERT_EQ(p[i], 0xab) << i;
    std::memset(p + 100, 0xcd, 40000 - 100);
    CodecFree(p);
}

TEST_F(Allocator, TheLibrarysWhenOffered)
{
    table._TIFFmalloc = CountingMalloc;
    table._TIFFrealloc = CountingRealloc;
    table._TIFFfree = CountingFree;
    Exercise();
    EXPECT_EQ(mallocs, 1);
    EXPECT_EQ(reallocs, 1);
    EXPECT_EQ(frees, 1);
}

/* Without the entries the blocks are Tcl's: Tcl's own routines take them
 * (a block of the other allocator would break Tcl's, or ASan would say). */
TEST_F(Allocator, TclsWhenAbsent)
{
    table._TIFFmalloc = nullptr;
    table._TIFFrealloc = nullptr;
    table._TIFFfree = nullptr;
    Exercise();
    char *p = static_cast<char *>(CodecAlloc(64));
    ASSERT_NE(p, nullptr);
    p = static_cast<char *>(Tcl_Realloc(p, 128));
    Tcl_Free(p);
    p = static_cast<char *>(Tcl_Alloc(32));
    CodecFree(CodecRealloc(p, 3000));
    CodecFree(nullptr);
}

/* Tcl's allocator takes 32-bit sizes: a larger request fails rather than
 * being cut down to a small block. */
TEST_F(Allocator, TclsRefusesSizesItCannotTake)
{
    table._TIFFmalloc = nullptr;
    table._TIFFrealloc = nullptr;
    table._TIFFfree = nullptr;
    EXPECT_EQ(CodecAlloc(tmsize_t(UINT_MAX) + 1), nullptr);
    EXPECT_EQ(CodecAlloc(-1), nullptr);
    void *p = CodecAlloc(16);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(CodecRealloc(p, tmsize_t(UINT_MAX) + 17), nullptr);
    CodecFree(p);
}

} // namespace
