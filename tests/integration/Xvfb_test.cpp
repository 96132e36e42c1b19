// The private X server the screen tests run on: its own display, the screen it was asked for, and
// gone with its object.
#include "support/Xvfb.h"

#include <gtest/gtest.h>
#include <signal.h>

namespace kes::test {
namespace {

TEST(XvfbTest, TwoServersTakeDisplaysOfTheirOwnWithTheAskedScreenAndEndWithTheirObjects) {
    if (!Xvfb::HasTool("xdpyinfo")) GTEST_SKIP() << "xdpyinfo is not installed (package x11-utils)";
    pid_t first = -1;
    {
        Xvfb a("800x600x24");
        if (!a.Skip().empty()) GTEST_SKIP() << a.Skip();
        Xvfb b("1024x768x24");
        ASSERT_EQ(b.Skip(), "");
        EXPECT_NE(a.Display(), b.Display());
        std::string info;
        ASSERT_EQ(a.Run({"xdpyinfo"}, &info), 0) << info;
        EXPECT_NE(info.find("dimensions:    800x600 pixels"), std::string::npos) << info;
        ASSERT_EQ(b.Run({"xdpyinfo"}, &info), 0) << info;
        EXPECT_NE(info.find("dimensions:    1024x768 pixels"), std::string::npos) << info;
        EXPECT_NE(info.find("RANDR"), std::string::npos);
        first = a.Pid();
    }
    EXPECT_NE(::kill(first, 0), 0);
}

}  // namespace
}  // namespace kes::test
