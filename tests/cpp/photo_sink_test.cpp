/*
 * The photo sink's refusal of puts that reach too far into a photo: Tk
 * computes a put's offset, (y * width + x) * 4, in int, so no pixel a read
 * puts may lie 2^29 pixels or more into the photo, counted in the rows of
 * the photo as the put leaves it. Driven through a stand-in pixl::base
 * table that tells a chosen photo size and records the puts and the growth,
 * so that pages of any size are tried without a photo to hold them.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "libraries.h"
#include "tiffInternal.h"
#include "tiffPut.h"

namespace {

/* The stand-in photo: its size, and what the sink did to it. */
struct FakePhoto {
    int width = 0, height = 0;
    int expands = 0;
    struct Put {
        int x, y, width, height;
    };
    std::vector<Put> puts;
};
FakePhoto fake;

extern "C" void FakeGetSize(Tk_PhotoHandle, int *widthPtr, int *heightPtr)
{
    *widthPtr = fake.width;
    *heightPtr = fake.height;
}

extern "C" int FakeExpand(Tcl_Interp *, Tk_PhotoHandle, int, int)
{
    fake.expands++;
    return TCL_OK;
}

extern "C" int FakePut(Tcl_Interp *, Tk_PhotoHandle, Tk_PhotoImageBlock *, int x, int y, int width,
                       int height, int)
{
    fake.puts.push_back({x, y, width, height});
    return TCL_OK;
}

Tk_PhotoHandle const kPhoto = reinterpret_cast<Tk_PhotoHandle>(&fake);

class Sink : public ::testing::Test {
protected:
    static void SetUpTestSuite() { pixltest::SetUpLibraries(); }

    void SetUp() override
    {
        saved_ = baseTable;
        table_ = *baseTable;
        table_.pixlPutBlock = FakePut;
        table_.pixlPhotoExpand = FakeExpand;
        table_.pixlPhotoGetSize = FakeGetSize;
        baseTable = &table_;
        fake = FakePhoto();
        Tcl_ResetResult(pixltest::Interp());
    }
    void TearDown() override { baseTable = saved_; }

    /* CheckReach of a page of width x height read with the request into a
     * photo of photoWidth x photoHeight; the result's message in *message. */
    int Reach(uint32_t width, uint32_t height, const ReadRequest &request, int photoWidth,
              int photoHeight, std::string *message = nullptr)
    {
        fake.width = photoWidth;
        fake.height = photoHeight;
        Tcl_Interp *interp = pixltest::Interp();
        Tcl_ResetResult(interp);
        PhotoSink sink(interp, request, width, height, false);
        int result = sink.CheckReach();
        if (message != nullptr) *message = Tcl_GetStringResult(interp);
        return result;
    }

    PixlBaseTable table_{};
    const PixlBaseTable *saved_ = nullptr;
};

/* Tk's request for a whole page of width x height at destX, destY. */
ReadRequest Whole(int width, int height, int destX = 0, int destY = 0)
{
    return ReadRequest{kPhoto, destX, destY, width, height, 0, 0};
}

TEST_F(Sink, RefusesExactlyThePutsThatReachPast2To29Pixels)
{
    struct Case {
        const char *what;
        uint32_t width, height; /* the page */
        ReadRequest request;
        int photoWidth, photoHeight;
        int result;
    };
    const Case cases[] = {
        {"23170 x 23170, the largest square under the limit", 23170, 23170, Whole(23170, 23170), 0,
         0, TCL_OK},
        {"23171 x 23171, the smallest square over it", 23171, 23171, Whole(23171, 23171), 0, 0,
         TCL_ERROR},
        {"16384 x 32768 reaches exactly 2^29", 16384, 32768, Whole(16384, 32768), 0, 0, TCL_OK},
        {"16384 x 32769, one row more", 16384, 32769, Whole(16384, 32769), 0, 0, TCL_ERROR},
        {"23200 x 23200, the page of the crashes", 23200, 23200, Whole(23200, 23200), 0, 0,
         TCL_ERROR},
        {"a 4 x 4 page whose last pixel is pixel 2^29", 4, 4, Whole(4, 4, 0, (1 << 29) / 4 - 4), 4,
         1, TCL_OK},
        {"... one row further down", 4, 4, Whole(4, 4, 0, (1 << 29) / 4 - 3), 4, 1, TCL_ERROR},
        {"a 4 x 1 page ending at column 2^29 of the first row", 4, 1, Whole(4, 1, (1 << 29) - 4, 0),
         0, 0, TCL_OK},
        {"... one column further right", 4, 1, Whole(4, 1, (1 << 29) - 3, 0), 0, 0, TCL_ERROR},
        {"a small page low in a photo that is already wide", 4, 4, Whole(4, 4, 0, 20000), 30000, 1,
         TCL_ERROR},
        {"the same put into a narrow photo", 4, 4, Whole(4, 4, 0, 20000), 16, 1, TCL_OK},
        {"a photo already tall does not count: only rows up to the put's", 4, 4, Whole(4, 4, 0, 0),
         30000, 30000, TCL_OK},
        {"a region of a 40000 x 40000 page", 40000, 40000,
         ReadRequest{kPhoto, 0, 0, 100, 100, 39900, 39900}, 0, 0, TCL_OK},
        {"a region of it put far down a wide photo", 40000, 40000,
         ReadRequest{kPhoto, 0, 30000, 100, 100, 39900, 39900}, 20000, 1, TCL_ERROR},
        {"a request Tk clips to the page: only the page's part counts", 100, 100,
         ReadRequest{kPhoto, 0, 0, 1 << 20, 1 << 20, 0, 0}, 0, 0, TCL_OK},
        {"nothing of the page in the region: nothing to refuse", 10, 10,
         ReadRequest{kPhoto, 0, 1 << 30, 5, 5, 20, 20}, 0, 0, TCL_OK},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(Reach(c.width, c.height, c.request, c.photoWidth, c.photoHeight), c.result)
            << c.what;
    }
}

TEST_F(Sink, WithoutThePhotoSizeThePutsOwnRowsCount)
{
    table_.pixlPhotoGetSize = nullptr;
    EXPECT_EQ(Reach(23170, 23170, Whole(23170, 23170), 30000, 30000), TCL_OK);
    EXPECT_EQ(Reach(23171, 23171, Whole(23171, 23171), 0, 0), TCL_ERROR);
}

TEST_F(Sink, TheMessageNamesTheLimitAndTheWaysToReadLess)
{
    std::string message;
    ASSERT_EQ(Reach(23200, 23200, Whole(23200, 23200), 0, 0, &message), TCL_ERROR);
    EXPECT_EQ(message,
              "image too large for a photo: putting 23200 x 23200 pixels at 0,0 of a photo "
              "23200 pixels wide would reach 538240000 pixels into it, past the 536870912 "
              "(2^29) that Tk can address in a photo image; read a region of the image with "
              "-from, or a reduced copy with -reduce");
    ASSERT_EQ(Reach(4, 4, Whole(4, 4, 7, 20000), 30000, 1, &message), TCL_ERROR);
    EXPECT_NE(message.find("putting 4 x 4 pixels at 7,20000 of a photo 30000 pixels wide "
                           "would reach 600090011 pixels"),
              std::string::npos)
        << message;
}

/* A read path that went straight to its puts is held at the first one:
 * nothing is put and the photo is not grown. */
TEST_F(Sink, TheFirstPutChecksTooAndTouchesNothingWhenRefused)
{
    std::vector<uint32_t> rows(23200 * 2, 0xff00ff00u);
    Tcl_Interp *interp = pixltest::Interp();
    const ReadRequest tooLarge = Whole(23200, 23200);
    const ReadRequest largest = Whole(23170, 23170);
    {
        PhotoSink sink(interp, tooLarge, 23200, 23200, false);
        EXPECT_EQ(sink.PutRows(rows.data(), 23200, 0, 0, 2), TCL_ERROR);
        EXPECT_EQ(fake.expands, 0);
        EXPECT_TRUE(fake.puts.empty());
        EXPECT_NE(std::string(Tcl_GetStringResult(interp)).find("(2^29)"), std::string::npos);
    }
    Tcl_ResetResult(interp);
    {
        PhotoSink sink(interp, largest, 23170, 23170, false);
        ASSERT_EQ(sink.PutRows(rows.data(), 23170, 0, 23168, 2), TCL_OK);
        EXPECT_EQ(fake.expands, 1);
        ASSERT_EQ(fake.puts.size(), 1u);
        EXPECT_EQ(fake.puts[0].y, 23168);
        EXPECT_EQ(fake.puts[0].height, 2);
    }
}

} // namespace
