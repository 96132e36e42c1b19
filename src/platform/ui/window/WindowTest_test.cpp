/*
 * Checks that the shared headless fixture reports a window a test forgot, then destroys it and
 * unregisters its class.
 */
#include "platform/ui/window/WindowTest.h"

#include "platform/ui/window/Window.h"
#include "support/HeadlessWindows.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

namespace {

using namespace win;

struct Fixture : kes::test::HeadlessWindows {
    // Needed just to make the fixture instantiable; the test drives SetUp and TearDown by hand.
    void TestBody() override {}
    using HeadlessWindows::SetUp;
    using HeadlessWindows::TearDown;
};

TEST(HeadlessWindowsFixture, FailsATestThatLeavesAWindowBehindAndCleansUp) {
    Fixture f;
    f.SetUp();
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = DefWindowProcW;
    wc.lpszClassName = u"KesLeftOver";
    ASSERT_NE(RegisterClassExW(&wc), 0);
    HWND h = CreateWindowExW(0, u"KesLeftOver", u"forgotten", WS_POPUP, 0, 0, 5, 5, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(h, nullptr);
    // The macro absorbs the expected failure, so this test fails if TearDown stays silent.
    EXPECT_NONFATAL_FAILURE(f.TearDown(), "window left behind");
    EXPECT_FALSE(IsWindow(h));
    // The next test finds the class gone.
    EXPECT_FALSE(GetClassInfoExW(nullptr, u"KesLeftOver", &wc));
}

}  // namespace
