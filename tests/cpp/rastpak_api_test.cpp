/*
 * C code in the process, as the manual page shows it: the built packages
 * are required in a real interpreter, the TIFF library is reached through
 * the table rastpak hands out, and the codecs that pixl::tiff registered
 * there serve that code too, with their pseudo-tags, which never reach the
 * file.
 */
#include <gtest/gtest.h>

#include <tcl.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "libraries.h"
#include "rastpak.h"

namespace {

class RastpakApi : public ::testing::Test {
protected:
    static Tcl_Interp *interp;
    static RastpakTable *tiff;

    /* One interpreter for the suite, whose package path is the build's
     * lib/ folder alone (and Tcl's own), with pixl::tiff loaded into it. */
    static void SetUpTestSuite()
    {
        Tcl_FindExecutable(nullptr);
        interp = Tcl_CreateInterp();
        ASSERT_EQ(Tcl_Init(interp), TCL_OK) << Tcl_GetStringResult(interp);
        const char *lib = std::getenv("PIXL_LIB_DIR");
        ASSERT_NE(lib, nullptr);
        Tcl_Obj *path = Tcl_NewListObj(0, nullptr);
        Tcl_ListObjAppendElement(interp, path, Tcl_NewStringObj(lib, -1));
        Tcl_ListObjAppendElement(interp, path,
                                 Tcl_GetVar2Ex(interp, "tcl_library", nullptr, TCL_GLOBAL_ONLY));
        /* Tk itself comes from Tcl's default path, read before it is cut. */
        ASSERT_EQ(Tcl_Eval(interp, "package require Tk; wm withdraw ."), TCL_OK)
            << Tcl_GetStringResult(interp);
        Tcl_SetVar2Ex(interp, "auto_path", nullptr, path, TCL_GLOBAL_ONLY);
        ASSERT_EQ(Tcl_Eval(interp, "foreach p {pixl::tiff pixl::base rastpak dctpak flatepak} "
                                   "{package forget $p}"),
                  TCL_OK);
        ASSERT_NE(Tcl_PkgRequireEx(interp, "pixl::tiff", "1.4", 0, nullptr), nullptr)
            << Tcl_GetStringResult(interp);
        void *clientData = nullptr;
        ASSERT_NE(Tcl_PkgRequireEx(interp, "rastpak", "3.9.4", 0, &clientData), nullptr)
            << Tcl_GetStringResult(interp);
        tiff = static_cast<RastpakTable *>(clientData);
        ASSERT_NE(tiff, nullptr);
    }

    std::string Path(const char *name)
    {
        return pixltest::TempPath(std::string("rastpak_api-") + name);
    }

    /* A handle with a 16 x 4 grayscale image set up in one strip. */
    TIFF *OpenForWriting(const std::string &file, uint16_t scheme)
    {
        TIFF *tif = tiff->TIFFOpen(file.c_str(), "w");
        if (tif == nullptr) return nullptr;
        tiff->TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, 16);
        tiff->TIFFSetField(tif, TIFFTAG_IMAGELENGTH, 4);
        tiff->TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
        tiff->TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
        tiff->TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
        tiff->TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 4);
        tiff->TIFFSetField(tif, TIFFTAG_COMPRESSION, scheme);
        return tif;
    }

    int GetInt(TIFF *tif, uint32_t tag)
    {
        int value = -12345;
        if (!tiff->TIFFGetField(tif, tag, &value)) return -99999;
        return value;
    }
};

Tcl_Interp *RastpakApi::interp = nullptr;
RastpakTable *RastpakApi::tiff = nullptr;

/* The page's example: Adobe Deflate at level 9, written and read back
 * through the table; the level lives on the handle, not in the file. */
TEST_F(RastpakApi, DeflateThroughTheTableWithItsLevel)
{
    std::string file = Path("deflate.tif");
    TIFF *tif = OpenForWriting(file, COMPRESSION_ADOBE_DEFLATE);
    ASSERT_NE(tif, nullptr);
    EXPECT_EQ(GetInt(tif, TIFFTAG_ZIPQUALITY), -1);
    ASSERT_EQ(tiff->TIFFSetField(tif, TIFFTAG_ZIPQUALITY, 9), 1);
    EXPECT_EQ(GetInt(tif, TIFFTAG_ZIPQUALITY), 9);
    std::vector<uint8_t> pixels(16 * 4);
    for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<uint8_t>(i * 5);
    ASSERT_EQ(tiff->TIFFWriteEncodedStrip(tif, 0, pixels.data(), pixels.size()),
              static_cast<tmsize_t>(pixels.size()));
    tiff->TIFFClose(tif);

    tif = tiff->TIFFOpen(file.c_str(), "r");
    ASSERT_NE(tif, nullptr);
    uint16_t scheme = 0;
    ASSERT_TRUE(tiff->TIFFGetField(tif, TIFFTAG_COMPRESSION, &scheme));
    EXPECT_EQ(scheme, COMPRESSION_ADOBE_DEFLATE);
    EXPECT_EQ(GetInt(tif, TIFFTAG_ZIPQUALITY), -1);
    std::vector<uint8_t> back(pixels.size());
    ASSERT_EQ(tiff->TIFFReadEncodedStrip(tif, 0, back.data(), back.size()),
              static_cast<tmsize_t>(back.size()));
    EXPECT_EQ(back, pixels);
    tiff->TIFFClose(tif);
    unlink(file.c_str());
}

/* Every pseudo-tag the page lists exists on a handle of its scheme with
 * the default the page gives, and takes a new value. */
TEST_F(RastpakApi, PseudoTagsHaveTheDocumentedDefaults)
{
    struct Case {
        uint16_t scheme;
        uint32_t tag;
        int byDefault;
        int other;
    };
    const Case cases[] = {
        {COMPRESSION_DEFLATE, TIFFTAG_ZIPQUALITY, -1, 6},
        {COMPRESSION_JPEG, TIFFTAG_JPEGQUALITY, 75, 90},
        {COMPRESSION_JPEG, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RAW, JPEGCOLORMODE_RGB},
        {COMPRESSION_JPEG, TIFFTAG_JPEGTABLESMODE, JPEGTABLESMODE_QUANT | JPEGTABLESMODE_HUFF, 0},
        {COMPRESSION_PIXARLOG, TIFFTAG_PIXARLOGDATAFMT, -1, PIXARLOGDATAFMT_8BIT},
        {COMPRESSION_PIXARLOG, TIFFTAG_PIXARLOGQUALITY, -1, 9},
    };
    std::string file = Path("tags.tif");
    for (const Case &c : cases) {
        SCOPED_TRACE("tag " + std::to_string(c.tag));
        TIFF *tif = OpenForWriting(file, c.scheme);
        ASSERT_NE(tif, nullptr);
        EXPECT_EQ(GetInt(tif, c.tag), c.byDefault);
        EXPECT_EQ(tiff->TIFFSetField(tif, c.tag, c.other), 1);
        EXPECT_EQ(GetInt(tif, c.tag), c.other);
        tiff->TIFFClose(tif);
    }
    unlink(file.c_str());
}

} // namespace
