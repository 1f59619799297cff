/*
 * The capture of the TIFF library's messages: the handlers the format
 * installs at load, reached the way every libtiff user and codec reaches
 * them, through TIFFError and TIFFWarning.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <cwchar>
#include <string>
#include <thread>

#include "libraries.h"
#include "tiffInternal.h"

namespace {

class Messages : public ::testing::Test {
protected:
    static void SetUpTestSuite() { pixltest::LoadedInterp(); }

    void SetUp() override { Drop(); }
    void TearDown() override { Drop(); }

    static void Drop() { pixltest::DropPendingMessage(); }

    static std::string Pending()
    {
        const char *pending = pixltest::PendingMessage();
        return pending != nullptr ? pending : "<none>";
    }
};

TEST_F(Messages, ModuleNameComesFirst)
{
    tiffTable->TIFFError("ZIPDecode", "%s: Decoding error at scanline %lu", "inline data",
                         17UL);
    EXPECT_EQ(Pending(), "ZIPDecode: inline data: Decoding error at scanline 17");
}

TEST_F(Messages, NoModuleNoPrefix)
{
    tiffTable->TIFFError(nullptr, "Not a TIFF file, bad version number %d", 43);
    EXPECT_EQ(Pending(), "Not a TIFF file, bad version number 43");
}

TEST_F(Messages, NewErrorReplacesTheOld)
{
    tiffTable->TIFFError("first", "one");
    tiffTable->TIFFError("second", "two %d", 2);
    EXPECT_EQ(Pending(), "second: two 2");
}

TEST_F(Messages, LongMessagesAreCutAt2047Characters)
{
    struct Case {
        const char *what;
        const char *module;
        size_t textLength;
        std::string expectedStart;
    } cases[] = {
        {"text alone", nullptr, 5000, "xxx"},
        {"exactly the room", nullptr, 2047, "xxx"},
        {"module and text", "JPEGPreEncode", 3000, "JPEGPreEncode: xxx"},
        {"a module longer than the buffer", nullptr, 0, "mmm"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string text(c.textLength, 'x');
        if (c.textLength == 0) {
            std::string module(3000, 'm');
            tiffTable->TIFFError(module.c_str(), "%s", "tail");
        } else {
            tiffTable->TIFFError(c.module, "%s", text.c_str());
        }
        const char *pending = pixltest::PendingMessage();
        ASSERT_NE(pending, nullptr);
        std::string got = pending;
        EXPECT_EQ(got.size(), 2047u);
        EXPECT_EQ(got.compare(0, c.expectedStart.size(), c.expectedStart), 0);
        EXPECT_EQ(got.find_first_not_of(c.textLength == 0 ? "m" : "x", c.expectedStart.size()),
                  std::string::npos);
    }
    /* A short one after them is whole again. */
    tiffTable->TIFFError("m", "short");
    EXPECT_EQ(Pending(), "m: short");
}

TEST_F(Messages, WarningsAreDropped)
{
    testing::internal::CaptureStderr();
    TIFFWarning("TIFFReadDirectory", "Unknown field with tag %d encountered", 40000);
    std::string printed = testing::internal::GetCapturedStderr();
    EXPECT_EQ(Pending(), "<none>");
    EXPECT_EQ(printed, "");

    tiffTable->TIFFError("kept", "error");
    TIFFWarning("TIFFReadDirectory", "a warning after it");
    EXPECT_EQ(Pending(), "kept: error");
}

/* A failing open reports the system's reason from errno after the TIFF
 * library's own error: capturing must not change it, even when formatting
 * itself fails (a text it cannot convert sets errno). */
TEST_F(Messages, ErrnoIsKept)
{
    errno = EACCES;
    tiffTable->TIFFError("TIFFOpen", "%s: Cannot open", "x.tif");
    EXPECT_EQ(errno, EACCES);
    EXPECT_EQ(Pending(), "TIFFOpen: x.tif: Cannot open");

    /* A lone surrogate converts to no multibyte text in any locale. */
    const wchar_t unconvertible[] = {wchar_t(0xd800), 0};
    errno = ENOENT;
    tiffTable->TIFFError("wide", "%ls", unconvertible);
    EXPECT_EQ(errno, ENOENT);
    /* Whatever got formatted, it is a terminated string inside the room. */
    const char *pending = pixltest::PendingMessage();
    ASSERT_NE(pending, nullptr);
    EXPECT_LE(std::strlen(pending), 2047u);
}

/* Every load drops a message left pending by an earlier operation. */
TEST_F(Messages, LoadingDropsAPendingMessage)
{
    tiffTable->TIFFError("stale", "left over");
    ASSERT_EQ(Pending(), "stale: left over");
    Tcl_Interp *interp = pixltest::LoadedInterp();
    EXPECT_EQ(Pending(), "<none>");
    Tcl_DeleteInterp(interp);
}

/* The pending message belongs to the thread whose operation raised it. */
TEST_F(Messages, EachThreadHasItsOwn)
{
    tiffTable->TIFFError("main", "of the main thread");
    std::string seenByThread;
    std::string keptByThread;
    std::thread worker([&] {
        seenByThread = Pending();
        tiffTable->TIFFError("worker", "of the worker");
        keptByThread = Pending();
        Drop();
    });
    worker.join();
    EXPECT_EQ(seenByThread, "<none>");
    EXPECT_EQ(keptByThread, "worker: of the worker");
    EXPECT_EQ(Pending(), "main: of the main thread");
}

} // namespace
