/*
 * The capture of the TIFF library's messages: the handlers the format
 * installs at load, reached the way every libtiff user and codec reaches
 * them, through TIFFError and TIFFWarning.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <cwchar>
#include <memory>
#include <string>
#include <thread>
#include <vector>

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
    tiffTable->TIFFError("ZIPDecode", "%s: Decoding error at scanline %lu", "inline data", 17UL);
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

/* ------------------------------------------------------------------------
 * An operation's messages
 * ------------------------------------------------------------------------ */

/* A handle opened with the operation's options, over an empty memory
 * file: its reports through the handle's own reporter go to the record. */
class HandleOfOperation {
public:
    explicit HandleOfOperation(OperationMessages &messages)
    {
        Tcl_DStringInit(&bytes_);
        baseTable->pixlWriterInit(&bytes_, &handle_);
        handle_.data = Tcl_DStringValue(&bytes_);
        tiff_ = OpenMemory("w", &handle_, messages.Options());
    }
    ~HandleOfOperation()
    {
        if (tiff_ != nullptr) tiffTable->TIFFClose(tiff_);
        Tcl_DStringFree(&bytes_);
    }
    TIFF *Get() const { return tiff_; }

private:
    Tcl_DString bytes_;
    PixlHandle handle_{};
    TIFF *tiff_ = nullptr;
};

std::string Reported(LibraryMessages &record)
{
    Tcl_Interp *interp = pixltest::Interp();
    Tcl_ResetResult(interp);
    record.Report(interp);
    std::string text = Tcl_GetStringResult(interp);
    Tcl_ResetResult(interp);
    return text;
}

/* Both roads into the record, the handle's reporter and the process-wide
 * function a codec calls, while the thread's own pending message (of no
 * operation) is left alone; the record's message is gone once reported. */
TEST_F(Messages, AnOperationKeepsItsMessagesToItself)
{
    pixltest::SetUpLibraries();
    tiffTable->TIFFError("outside", "of no operation");
    {
        OperationMessages messages;
        ASSERT_NE(messages.Options(), nullptr);
        HandleOfOperation handle(messages);
        ASSERT_NE(handle.Get(), nullptr);
        EXPECT_FALSE(messages.Record().Pending());
        TIFFErrorExtR(handle.Get(), "TIFFAppendToStrip", "Write error at scanline %u", 0u);
        EXPECT_EQ(Reported(messages.Record()), "TIFFAppendToStrip: Write error at scanline 0");
        tiffTable->TIFFError("ZIPEncode", "%s: Encoder error: %s", "inline data", "stream");
        EXPECT_TRUE(LibraryMessagePending());
        EXPECT_EQ(Reported(messages.Record()), "ZIPEncode: inline data: Encoder error: stream");
        EXPECT_FALSE(LibraryMessagePending());
        /* A message raised and never looked at dies with the operation. */
        tiffTable->TIFFError("TIFFWriteDirectoryTagData", "IO error writing tag data");
    }
    EXPECT_EQ(Pending(), "outside: of no operation");
    tiffTable->TIFFError("after", "the operation");
    EXPECT_EQ(Pending(), "after: the operation");
}

/* An operation inside another (a codec's own read of a handle, a nested
 * call) keeps what it raises from the outer one. */
TEST_F(Messages, InnerOperationsHideTheOuter)
{
    OperationMessages outer;
    {
        OperationMessages inner;
        tiffTable->TIFFError("inner", "one");
        EXPECT_TRUE(inner.Record().Pending());
        EXPECT_FALSE(outer.Record().Pending());
    }
    tiffTable->TIFFError("outer", "two");
    EXPECT_EQ(Reported(outer.Record()), "outer: two");
}

/* Workers report without Tcl: through their handles' own reporters, or
 * through the process-wide function under a route; the last report wins
 * and the interpreter's thread hands it over. */
TEST_F(Messages, WorkersReportIntoTheOperation)
{
    pixltest::SetUpLibraries();
    OperationMessages messages;
    HandleOfOperation handle(messages);
    ASSERT_NE(handle.Get(), nullptr);
    std::thread viaHandle(
        [&] { TIFFErrorExtR(handle.Get(), "TIFFReadEncodedStrip", "strip %d", 3); });
    viaHandle.join();
    EXPECT_EQ(Reported(messages.Record()), "TIFFReadEncodedStrip: strip 3");

    constexpr int kWorkers = 8;
    std::vector<std::thread> workers;
    for (int i = 0; i < kWorkers; i++) {
        workers.emplace_back([&messages, i] {
            MessageRoute route(messages.Record());
            for (int k = 0; k < 200; k++) {
                tiffTable->TIFFError("PixarLogDecode", "worker %d piece %d", i, k);
            }
            /* Nothing reached the worker's own pending message. */
            EXPECT_EQ(libraryMessage, nullptr);
        });
    }
    for (std::thread &worker : workers) worker.join();
    std::string last = Reported(messages.Record());
    EXPECT_EQ(last.rfind("PixarLogDecode: worker ", 0), 0u) << last;
    EXPECT_NE(last.find(" piece 199"), std::string::npos) << last;
    EXPECT_FALSE(messages.Record().Pending());
}

/* A read that fails through the format leaves neither its record nor the
 * thread's pending message holding anything, and reports the library's
 * text. */
TEST_F(Messages, AFailedReadLeavesNothingBehind)
{
    pixltest::SetUpLibraries();
    Tcl_Interp *interp = pixltest::Interp();
    /* A whole first directory without entries, which the library refuses. */
    const unsigned char bytes[] = {'I', 'I', 42, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    Tcl_Obj *data = Tcl_NewByteArrayObj(bytes, sizeof bytes);
    Tcl_IncrRefCount(data);
    Tcl_ResetResult(interp);
    int code = tiffFormat.stringReadProc(interp, data, nullptr, nullptr, 0, 0, 1, 1, 0, 0);
    std::string result = Tcl_GetStringResult(interp);
    Tcl_ResetResult(interp);
    Tcl_DecrRefCount(data);
    EXPECT_EQ(code, TCL_ERROR);
    EXPECT_EQ(result, "TIFFReadDirectory: Failed to read directory at offset 8");
    EXPECT_EQ(Pending(), "<none>");
    EXPECT_FALSE(LibraryMessagePending());
}

/* The error code a report leaves in the interpreter, as a list. */
std::vector<std::string> ErrorCode(Tcl_Interp *interp)
{
    Tcl_Obj *options = Tcl_GetReturnOptions(interp, TCL_ERROR);
    Tcl_IncrRefCount(options);
    Tcl_Obj *key = Tcl_NewStringObj("-errorcode", -1);
    Tcl_IncrRefCount(key);
    Tcl_Obj *code = nullptr;
    Tcl_DictObjGet(nullptr, options, key, &code);
    std::vector<std::string> words;
    Tcl_Size count = 0;
    Tcl_Obj **elements = nullptr;
    if (code != nullptr && Tcl_ListObjGetElements(nullptr, code, &count, &elements) == TCL_OK) {
        for (Tcl_Size i = 0; i < count; i++) words.push_back(Tcl_GetString(elements[i]));
    }
    Tcl_DecrRefCount(key);
    Tcl_DecrRefCount(options);
    return words;
}

/* A library message that is the whole result names the library and the
 * module it was reported under, as much of it as the message holds; one
 * behind a message of the format's own leaves that message's code. */
TEST_F(Messages, AReportCarriesTheLibrarysCode)
{
    using Words = std::vector<std::string>;
    const std::string longModule(3000, 'm');
    struct Case {
        const char *what;
        const char *module;
        bool afterOwnMessage;
        Words expected;
    } cases[] = {
        {"a routine", "ZIPDecode", false, {"PIXL", "TIFF", "LIBRARY", "ZIPDecode"}},
        {"a name with a space", "inline data", false, {"PIXL", "TIFF", "LIBRARY", "inline data"}},
        {"no module", nullptr, false, {"PIXL", "TIFF", "LIBRARY"}},
        {"a module longer than the message",
         longModule.c_str(),
         false,
         {"PIXL", "TIFF", "LIBRARY", std::string(kMessageBufferSize - 1, 'm')}},
        {"after the format's own message", "TIFFReadDirectory", true, {"PIXL", "TIFF", "INDEX"}},
    };
    Tcl_Interp *interp = pixltest::Interp();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        for (bool inOperation : {true, false}) {
            SCOPED_TRACE(inOperation ? "in an operation" : "outside any");
            Tcl_ResetResult(interp);
            if (c.afterOwnMessage) {
                Tcl_AppendResult(interp, "no image data for this index: ", (char *)nullptr);
                SetErrorKind(interp, ErrorKind::kIndex);
            }
            {
                std::unique_ptr<OperationMessages> messages;
                if (inOperation) messages.reset(new OperationMessages);
                tiffTable->TIFFError(c.module, "%s", "Failed");
                ReportLibraryMessage(interp);
            }
            EXPECT_EQ(ErrorCode(interp), c.expected);
            EXPECT_EQ(Pending(), "<none>");
        }
    }
    Tcl_ResetResult(interp);
}

} // namespace
