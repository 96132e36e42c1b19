/*
 * Puts the About page into an option sheet and checks what a user would meet: the texts of its
 * controls, the address each link opens and the pixels painted. Show builds a fresh page and sheet
 * on every call, so cases do not share state. Shell launches are recorded, which lets the link
 * test compare addresses.
 */
#include "shared/gui/KSAboutTab.h"

#include "platform/resources/Resources.h"
#include "platform/shell/ShellExecute.h"
#include "platform/gdi/Gdi.h"
#include "platform/ui/window/Message.h"
#include "platform/ui/window/Paint.h"
#include "platform/ui/window/Window.h"
#include "shared/gui/KSPropertySheet.h"
#include "support/HeadlessWindows.h"

#include <optional>
#include <set>
#include <string>
#include <vector>

namespace kes::test {
namespace {

using namespace win;

// Lets the product name be given by id as well as by text.
const StringResource kProductName(4601, u"Kestrova Connect");

class KSAboutTabTest : public HeadlessWindows {
protected:
    void SetUp() override {
        HeadlessWindows::SetUp();
        win::test::RecordShellExecute(true);
        // ShellExecute reports success with a value above 32, so 42 counts as a launch that
        // worked.
        win::test::SetShellExecuteAnswer(42);
    }
    void TearDown() override {
        // The sheet goes while its page and the window system still exist.
        m_sheet.reset();
        win::test::SetShellExecuteAnswer(std::nullopt);
        win::test::RecordShellExecute(false);
        mfc::CWnd::DeleteTempMap();
        HeadlessWindows::TearDown();
    }
    // The options sheet as the client builds it, with the About page shown.
    CKSAboutTab& Show(const std::vector<std::u16string>& options, LPCWSTR productName = u"Kestrova Connect") {
        // The old sheet was given a plain pointer to the old page, so it must go before m_about is
        // replaced.
        m_sheet.reset();
        m_about = std::make_unique<CKSAboutTab>(productName, u"2024.1.3.0", u"2024.1", 130, 131, 0);
        // The options must be in the list before the sheet is created and shown, because
        // OnInitDialog reads them just once.
        for (const auto& option : options) m_about->m_installedOptions.AddTail(option.c_str());
        m_sheet = std::make_unique<CKSPropertySheet>(u"Kestrova Connect Options");
        m_sheet->AddPage(m_about.get());
        EXPECT_TRUE(m_sheet->Create());
        ShowWindow(m_sheet->m_hWnd, SW_SHOW);
        return *m_about;
    }
    std::u16string Text(int id) const {
        WCHAR buffer[256] = {};
        GetDlgItemTextW(m_about->m_hWnd, id, buffer, 256);
        return buffer;
    }

    // Declared before the sheet and so destroyed after it, which keeps the page alive as long as
    // the sheet refers to it.
    std::unique_ptr<CKSAboutTab> m_about;
    std::unique_ptr<CKSPropertySheet> m_sheet;
};

TEST_F(KSAboutTabTest, ThePageShowsTheProductItsVersionsAndTheOptionsOneALine) {
    // An empty option in the middle keeps its line, which gives two breaks in a row.
    struct Case {
        std::vector<std::u16string> options;
        std::u16string text;
    } cases[] = {
        {{}, u""},
        {{u"USB redirection"}, u"USB redirection"},
        {{u"USB redirection", u"", u"Smart cards"}, u"USB redirection\r\n\r\nSmart cards"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options.size());
        Show(c.options);
        EXPECT_EQ(Text(2106), u"Kestrova Connect 2024.1");
        // Only the number comes from the constructor; the words around it are the format in the
        // string table.
        EXPECT_EQ(Text(2018), u"(Version 2024.1.3.0)");
        EXPECT_EQ(Text(2126), c.text);
    }
    // The name may come from the string table.
    Show({}, MAKEINTRESOURCEW(4601));
    EXPECT_EQ(Text(2106), u"Kestrova Connect 2024.1");
}

TEST_F(KSAboutTabTest, TheLinksOpenTheProductsPagesFromTheStringTable) {
    CKSAboutTab& about = Show({});
    struct Case {
        int control;
        std::u16string address;
    } cases[] = {{1100, u"https://www.kestrova.example/"},
                 {2104, u"https://www.kestrova.example/docs/"},
                 {2105, u"https://www.kestrova.example/support/"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.control);
        // Starts a new recording for each link, so that exactly one call is expected every time.
        win::test::RecordShellExecute(true);
        // The link is opened from the keyboard, by a typed space.
        SendMessageW(GetDlgItem(about.m_hWnd, c.control), WM_CHAR, u' ', 0);
        const auto calls = win::test::ShellExecuteCalls();
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].file, c.address);
    }
}

TEST_F(KSAboutTabTest, ThePictureAndTheLinksArePainted) {
    CKSAboutTab& about = Show({});
    HWND picture = GetDlgItem(about.m_hWnd, 1092);
    ASSERT_NE(picture, nullptr);
    InvalidateRect(picture, nullptr, TRUE);
    // UpdateWindow paints at once instead of leaving WM_PAINT to a message loop, so the pixels can
    // be read straight away.
    UpdateWindow(picture);
    RECT r{}, sheet{};
    GetWindowRect(picture, &r);
    GetWindowRect(m_sheet->m_hWnd, &sheet);
    std::set<COLORREF> colours;
    // The rectangles are in screen coordinates, but pixels are read relative to the sheet. A
    // control at x 120 in a sheet at x 100 is read from 20.
    for (int y = r.top; y < r.bottom; ++y)
        for (int x = r.left; x < r.right; ++x)
            colours.insert(win::test::WindowPixel(m_sheet->m_hWnd, x - sheet.left, y - sheet.top));
    EXPECT_GT(colours.size(), 50u);   // a sky of many colours, not an empty static
    // The links are drawn as links: in the link colour.
    for (int link : {1100, 2104, 2105}) {
        SCOPED_TRACE(link);
        HWND control = GetDlgItem(about.m_hWnd, link);
        InvalidateRect(control, nullptr, TRUE);
        UpdateWindow(control);
        GetWindowRect(control, &r);
        int blue = 0;
        // A COLORREF holds blue in its high byte, so 0xFF0000 is pure blue. The count asks for
        // more than 20 such pixels, so a few stray ones do not pass for link text.
        for (int y = r.top; y < r.bottom; ++y)
            for (int x = r.left; x < r.right; ++x)
                blue += win::test::WindowPixel(m_sheet->m_hWnd, x - sheet.left, y - sheet.top) == 0xFF0000;
        EXPECT_GT(blue, 20);
    }
}

}  // namespace
}  // namespace kes::test
