/*
 * The codec registration as the TIFF library sees it: which schemes, in
 * which order, and only once per process however many interpreters load
 * the package. A program of its own, since the registration happens once
 * in its life.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "libraries.h"

namespace {

std::vector<std::pair<int, std::string>> registered;
TIFFCodec *(*realRegister)(uint16_t, const char *, TIFFInitMethod) = nullptr;

extern "C" TIFFCodec *RecordRegistration(uint16_t scheme, const char *name, TIFFInitMethod init)
{
    registered.emplace_back(scheme, name);
    return realRegister(scheme, name, init);
}

TEST(Registration, OncePerProcessInOrder)
{
    RastpakTable &table = pixltest::RastpakTableForLoads();
    realRegister = table.TIFFRegisterCODEC;
    table.TIFFRegisterCODEC = RecordRegistration;

    Tcl_Interp *first = pixltest::LoadedInterp();
    const std::vector<std::pair<int, std::string>> expected = {
        {32946, "Deflate"}, {8, "AdobeDeflate"}, {7, "JPEG"}, {32909, "PixarLog"}};
    EXPECT_EQ(registered, expected);

    /* The library now knows each scheme as ours. */
    for (uint16_t scheme : {32946, 8, 7, 32909}) {
        const TIFFCodec *codec = TIFFFindCODEC(scheme);
        ASSERT_NE(codec, nullptr) << scheme;
        EXPECT_TRUE(TIFFIsCODECConfigured(scheme)) << scheme;
    }

    Tcl_Interp *second = pixltest::LoadedInterp();
    Tcl_Interp *third = pixltest::NewInterp();
    EXPECT_EQ(Tcl_Eval(third, "package require pixl::tiff"), TCL_OK) << Tcl_GetStringResult(third);
    EXPECT_EQ(registered, expected);

    Tcl_DeleteInterp(third);
    Tcl_DeleteInterp(second);
    Tcl_DeleteInterp(first);
}

} // namespace
