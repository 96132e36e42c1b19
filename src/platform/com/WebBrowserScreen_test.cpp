// The browser on an X screen: the page program's window is plugged into the control's place
// (XEmbed) and takes the pointer itself, so a click on a link goes through BeforeNavigate2.
#include "platform/com/Com.h"
#include "platform/com/WebBrowser.h"
#include "platform/com/WebBrowserTest.h"
#include "platform/gdi/Gdi.h"
#include "platform/mfc/AfxState.h"
#include "platform/mfc/HtmlView.h"
#include "platform/text/Text.h"
#include "platform/ui/Window.h"
#include "support/ScreenWindows.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

using namespace mfc;

constexpr DWORD kPageBound = 60000;  // WebKit starts its processes for the first page

// Records the navigations and cancels the one the link asks for, keeping the first document.
class CLinkView : public CHtmlView {
public:
    std::vector<std::u16string> before, completed;

    void OnBeforeNavigate2(LPCWSTR url, DWORD, LPCWSTR, CByteArray&, LPCWSTR, BOOL* cancel) override {
        before.emplace_back(url);
        if (std::u16string(url).find(u"next.html") != std::u16string::npos) *cancel = TRUE;
    }
    void OnDocumentComplete(LPCWSTR url) override { completed.emplace_back(url); }
};

class WebBrowserScreenTest : public kes::test::ScreenWindows {
protected:
    void SetUp() override {
        ScreenWindows::SetUp();
        if (IsSkipped()) return;
        CoInitialize(nullptr);
        AfxEnableControlContainer();
        m_initialised = true;
    }
    void TearDown() override {
        if (m_parent && IsWindow(m_parent)) DestroyWindow(m_parent);  // the view with it
        if (m_initialised) {
            win::test::ClearBrowserNavigations();
            CoUninitialize();
        }
        ScreenWindows::TearDown();
    }
    static COLORREF ScreenPixel(int x, int y) {
        HDC screen = GetDC(nullptr);
        const COLORREF c = GetPixel(screen, x, y);
        ReleaseDC(nullptr, screen);
        return c;
    }

    HWND m_parent = nullptr;
    bool m_initialised = false;
};

constexpr char kPage[] =
    "<html><head><title>Links</title><style>html,body{margin:0;height:100%}"
    "a{display:block;height:100%;background:#00a000}</style></head>"
    "<body><a href='http://kestrova.invalid/next.html'>Next</a></body></html>";

TEST_F(WebBrowserScreenTest, AClickOnALinkOfThePluggedPageGoesThroughBeforeNavigate2) {
    RegisterTestClass(u"KesPageParent", DefWindowProcW);
    m_parent = CreateWindowExW(0, u"KesPageParent", u"Kestrova page", WS_POPUP | WS_VISIBLE, 100, 100, 400, 300, nullptr,
                               nullptr, TestModule(), nullptr);
    ASSERT_NE(m_parent, nullptr);
    ASSERT_TRUE(PumpUntilViewable(u"Kestrova page"));
    auto* view = new CLinkView;
    {
        CWnd parent(m_parent);
        // Off the parent's corner, so that the page's place inside the parent counts.
        const BOOL made = view->Create(nullptr, nullptr, WS_CHILD | WS_VISIBLE, RECT{40, 30, 360, 270}, &parent, 1);
        parent.m_hWnd = nullptr;
        ASSERT_TRUE(made);
    }
    const std::u16string html = win::Utf8ToUtf16(kPage);
    ASSERT_EQ(win::LoadHtmlIntoBrowser(view->GetBrowser(), html.c_str(), u"http://kestrova.invalid/first.html"), S_OK);
    ASSERT_TRUE(PumpUntil([&] { return !view->completed.empty(); }, kPageBound));
    view->before.clear();
    win::test::ClearBrowserNavigations();

    // The page shows on the screen in the view's place: the link's green at the middle.
    const POINT middle{100 + 200, 100 + 150};
    COLORREF seen = CLR_INVALID;
    ASSERT_TRUE(PumpUntilScreen([&] { return (seen = ScreenPixel(middle.x, middle.y)) == RGB(0, 160, 0); }, kPageBound))
        << std::hex << seen;
    EXPECT_NE(ScreenPixel(100 + 20, 100 + 15), RGB(0, 160, 0)) << "outside the view";

    std::thread driver([&] {
        Tool({"xdotool", "mousemove", std::to_string(middle.x), std::to_string(middle.y), "click", "1"});
    });
    const bool heard = PumpUntil([&] { return !win::test::BrowserNavigations().empty(); }, kPageBound);
    driver.join();
    ASSERT_TRUE(heard) << "the click reached no link";
    ASSERT_EQ(view->before.size(), 1u);
    EXPECT_EQ(view->before[0], u"http://kestrova.invalid/next.html");
    EXPECT_TRUE(win::test::BrowserNavigations()[0].cancelled);
    std::u16string href;
    EXPECT_EQ(win::test::RunScriptInBrowser(view->GetBrowser(), u"location.href", &href), S_OK);
    EXPECT_EQ(href, u"http://kestrova.invalid/first.html");
    view->DestroyWindow();
}

}  // namespace
