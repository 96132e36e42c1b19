// The browser on an X screen: the page program's window is plugged into the control's place
// (XEmbed) and takes the pointer itself, so a click on a link goes through BeforeNavigate2.
#include "platform/com/Com.h"
#include "platform/com/WebBrowser.h"
#include "platform/com/WebBrowserTest.h"
#include "platform/gdi/Gdi.h"
#include "platform/mfc/app/AfxState.h"
#include "platform/mfc/controls/HtmlView.h"
#include "platform/text/Text.h"
#include "platform/ui/window/Window.h"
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
    m_parent = CreateWindowExW(0, u"KesPageParent", u"Kestrova page", WS_POPUP | WS_VISIBLE, 100, 100, 600, 400, nullptr,
                               nullptr, TestModule(), nullptr);
    ASSERT_NE(m_parent, nullptr);
    ASSERT_TRUE(PumpUntilViewable(u"Kestrova page"));
    auto* view = new CLinkView;
    {
        CWnd parent(m_parent);
        const BOOL made = view->Create(nullptr, nullptr, WS_CHILD | WS_VISIBLE, RECT{40, 30, 300, 270}, &parent, 1);
        parent.m_hWnd = nullptr;
        ASSERT_TRUE(made);
    }
    const std::u16string html = win::Utf8ToUtf16(kPage);
    ASSERT_EQ(win::LoadHtmlIntoBrowser(view->GetBrowser(), html.c_str(), u"http://kestrova.invalid/first.html"), S_OK);
    ASSERT_TRUE(PumpUntil([&] { return !view->completed.empty(); }, kPageBound));

    // Where the view is made, then moved and sized: the page follows, and takes the click there.
    struct Place {
        const char* what;
        RECT inParent;
        POINT outside;   // a screen point the page no longer covers
    } places[] = {
        {"as made", {40, 30, 300, 270}, {100 + 20, 100 + 15}},
        // (apart from the first place, so that nothing left there can pass for it)
        {"moved and sized", {350, 200, 550, 380}, {100 + 170, 100 + 150}},
    };
    for (const Place& p : places) {
        SCOPED_TRACE(p.what);
        const RECT& r = p.inParent;
        ASSERT_TRUE(MoveWindow(view->m_hWnd, r.left, r.top, r.right - r.left, r.bottom - r.top, TRUE));
        view->before.clear();
        win::test::ClearBrowserNavigations();
        // The page shows on the screen in the view's place: the link's green at the middle.
        const POINT middle{100 + (r.left + r.right) / 2, 100 + (r.top + r.bottom) / 2};
        COLORREF seen = CLR_INVALID;
        ASSERT_TRUE(PumpUntilScreen([&] { return (seen = ScreenPixel(middle.x, middle.y)) == RGB(0, 160, 0); }, kPageBound))
            << std::hex << seen;
        EXPECT_TRUE(PumpUntilScreen([&] { return ScreenPixel(p.outside.x, p.outside.y) != RGB(0, 160, 0); }))
            << "outside the view";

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
    }
    // Hidden, the page leaves the screen; shown, it is back.
    const RECT& last = places[1].inParent;
    const POINT middle{100 + (last.left + last.right) / 2, 100 + (last.top + last.bottom) / 2};
    for (const bool shown : {false, true}) {
        view->ShowWindow(shown ? SW_SHOW : SW_HIDE);
        EXPECT_TRUE(PumpUntilScreen([&] { return (ScreenPixel(middle.x, middle.y) == RGB(0, 160, 0)) == shown; }))
            << (shown ? "shown" : "hidden");
    }
    view->DestroyWindow();
}

}  // namespace

constexpr char kForm[] =
    "<html><head><title>Form</title><style>html,body{margin:0;height:100%}"
    "input{display:block;width:100%;height:100%;background:#00a000;border:0}</style></head>"
    "<body><input id='t'></body></html>";

TEST_F(WebBrowserScreenTest, KeysTypedIntoThePluggedPageReachItsField) {
    RegisterTestClass(u"KesFormParent", DefWindowProcW);
    m_parent = CreateWindowExW(0, u"KesFormParent", u"Kestrova form", WS_POPUP | WS_VISIBLE, 100, 100, 400, 300, nullptr,
                               nullptr, TestModule(), nullptr);
    ASSERT_NE(m_parent, nullptr);
    ASSERT_TRUE(PumpUntilViewable(u"Kestrova form"));
    auto* view = new CLinkView;
    {
        CWnd parent(m_parent);
        const BOOL made = view->Create(nullptr, nullptr, WS_CHILD | WS_VISIBLE, RECT{0, 0, 400, 300}, &parent, 1);
        parent.m_hWnd = nullptr;
        ASSERT_TRUE(made);
    }
    const std::u16string html = win::Utf8ToUtf16(kForm);
    ASSERT_EQ(win::LoadHtmlIntoBrowser(view->GetBrowser(), html.c_str(), u"http://kestrova.invalid/form.html"), S_OK);
    ASSERT_TRUE(PumpUntil([&] { return !view->completed.empty(); }, kPageBound));
    const POINT middle{300, 250};
    ASSERT_TRUE(PumpUntilScreen([&] { return ScreenPixel(middle.x, middle.y) == RGB(0, 160, 0); }, kPageBound));
    // A click puts the field's caret there; then the keys.
    std::thread driver([&] {
        Tool({"xdotool", "mousemove", std::to_string(middle.x), std::to_string(middle.y), "click", "1"});
        Tool({"xdotool", "type", "--delay", "20", "kes7"});
    });
    std::u16string value;
    // (The keys go to the page program, not through this thread's queue: looked at again and again.)
    const bool typed = PumpUntilScreen(
        [&] {
            value.clear();
            win::test::RunScriptInBrowser(view->GetBrowser(), u"document.getElementById('t').value", &value);
            return value == u"kes7";
        },
        kPageBound);
    driver.join();
    EXPECT_TRUE(typed) << win::Utf16ToUtf8(value);
    view->DestroyWindow();
}
