/*
 * Checks that WinHelpW logs what it was asked for: four calls are made, then the log from
 * HelpRequests is compared with them in call order, and SetUp empties that log so the count starts
 * from zero.
 */
#include "platform/ui/dialogs/WinHelp.h"

#include <gtest/gtest.h>

namespace kes::test {
namespace {

using namespace win;

class WinHelpTest : public ::testing::Test {
protected:
    void SetUp() override { win::test::ClearHelpRequests(); }
};

TEST_F(WinHelpTest, RecordsEachRequestWithItsPairTable) {
    const DWORD pair[] = {1, 0x10001, 0, 0, 0xDEAD, 0xBEEF};   // nothing after the zero pair is read
    const DWORD two[] = {7, 0x20007, 8, 0x20008, 0, 0};
    HWND w = reinterpret_cast<HWND>(0x2000);
    EXPECT_TRUE(WinHelpW(w, u"kestrova.hlp", HELP_WM_HELP, reinterpret_cast<ULONG_PTR>(pair)));
    EXPECT_TRUE(WinHelpW(w, u"kestrova.hlp", HELP_CONTEXTMENU, reinterpret_cast<ULONG_PTR>(two)));
    EXPECT_TRUE(WinHelpW(w, u"kestrova.hlp", HELP_CONTEXT, 0x10001));
    EXPECT_TRUE(WinHelpW(nullptr, nullptr, HELP_QUIT, 0));
    auto r = win::test::HelpRequests();
    ASSERT_EQ(r.size(), 4u);
    EXPECT_EQ(r[0].window, w);
    EXPECT_EQ(r[0].file, u"kestrova.hlp");
    EXPECT_EQ(r[0].command, HELP_WM_HELP);
    // The recorded table ends with the closing zero pair, so four of the six values are kept.
    EXPECT_EQ(r[0].pairs, (std::vector<DWORD>{1, 0x10001, 0, 0}));
    EXPECT_EQ(r[1].pairs, (std::vector<DWORD>{7, 0x20007, 8, 0x20008, 0, 0}));
    EXPECT_TRUE(r[2].pairs.empty()) << "HELP_CONTEXT's data is a number, not a table";
    EXPECT_EQ(r[2].data, 0x10001u);
    EXPECT_EQ(r[3].command, HELP_QUIT);
    // The null file name passed with HELP_QUIT reads back as an empty string.
    EXPECT_EQ(r[3].file, u"");
}

}  // namespace
}  // namespace kes::test
