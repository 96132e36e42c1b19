/*
 * Drives a modeless two-page sheet through its life on a single thread: creation, the Apply
 * button's state, saving a page, switching pages and closing. The page class exchanges one number
 * with an edit control and counts how often it was applied, so the test can tell that a button
 * press on the sheet reached the page object.
 */
#include "platform/mfc/dialogs/PropertySheet.h"

#include "platform/mfc/dialogs/DataExchange.h"
#include "platform/resources/DialogResource.h"
#include "platform/ui/controls/StdControls.h"
#include "platform/ui/window/Window.h"
#include "support/HeadlessWindows.h"

#include <gtest/gtest.h>

namespace {

using namespace mfc;

constexpr UINT kPageId = 4101;
constexpr int kValue = 201;

// A child-style template, since the sheet places the page inside its own window. The page's
// constructor refers to it by kPageId.
const DialogResource kPageTemplate(
    kPageId, DialogDecl{.style = WS_CHILD | DS_SETFONT,
                        .cx = 180,
                        .cy = 80,
                        .pointSize = 8,
                        .face = u"MS Shell Dlg",
                        .items = {{.classAtom = kEditAtom, .text = u"", .id = kValue,
                                   .style = WS_CHILD | WS_VISIBLE | WS_TABSTOP | WS_BORDER, .x = 10, .y = 10,
                                   .cx = 80, .cy = 12}}});

class CValuePage : public CPropertyPage {
    DECLARE_DYNCREATE(CValuePage)
public:
    CValuePage() : CPropertyPage(kPageId) {}
    UINT value = 3;
    int applied = 0;

protected:
    void DoDataExchange(CDataExchange* pDX) override { DDX_Text(pDX, kValue, value); }
    // Counts the call, then leaves the answer to the base class.
    BOOL OnApply() override {
        ++applied;
        return CPropertyPage::OnApply();
    }
};
IMPLEMENT_DYNCREATE(CValuePage, CPropertyPage)

class FrameworkSheets : public kes::test::HeadlessWindows {
protected:
    void SetUp() override {
        HeadlessWindows::SetUp();
        ASSERT_TRUE(m_owner.CreateEx(0, nullptr, u"Owner", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 50, 50, 500, 400,
                                     nullptr, nullptr));
    }
    void TearDown() override {
        m_owner.DestroyWindow();
        CWnd::DeleteTempMap();
        HeadlessWindows::TearDown();
    }
    CWnd m_owner;
};

TEST_F(FrameworkSheets, SetModifiedEnablesApplyAndApplyReachesThePage) {
    // Declared before the sheet and so destroyed after it, because the sheet keeps plain pointers
    // to them.
    CValuePage first, second;
    CPropertySheet sheet(u"Options", &m_owner);
    sheet.AddPage(&first);
    sheet.AddPage(&second);
    ASSERT_TRUE(sheet.Create());
    EXPECT_EQ(CWnd::FromHandlePermanent(sheet.m_hWnd), &sheet);
    // The start page gets its window during Create; the second page is checked after it has been
    // activated.
    ASSERT_NE(first.m_hWnd, nullptr);
    EXPECT_EQ(win::GetParent(first.m_hWnd), sheet.m_hWnd);
    EXPECT_EQ(first.m_nIDHelp, kPageId);
    WCHAR text[16] = {};
    first.GetDlgItemText(kValue, text, 16);
    EXPECT_EQ(std::u16string(text), u"3");   // the page's OnInitDialog exchanged its data

    HWND apply = GetDlgItem(sheet.m_hWnd, IDC_PROPSHEET_APPLYNOW);
    ASSERT_NE(apply, nullptr);
    EXPECT_FALSE(IsWindowEnabled(apply));
    first.SetModified(TRUE);
    EXPECT_TRUE(IsWindowEnabled(apply));
    first.SetModified(FALSE);
    EXPECT_FALSE(IsWindowEnabled(apply));

    first.SetDlgItemText(kValue, u"41");
    // The page has no handler for edits, so the test reports the change itself.
    first.SetModified(TRUE);
    EXPECT_TRUE(sheet.PressButton(PSBTN_APPLYNOW));
    EXPECT_EQ(first.applied, 1);
    EXPECT_EQ(first.value, 41u);   // leaving through Apply validated and saved the page
    // A successful Apply leaves nothing unapplied, so the button is disabled again.
    EXPECT_FALSE(IsWindowEnabled(apply));

    EXPECT_EQ(sheet.GetPageCount(), 2);
    EXPECT_EQ(sheet.GetActivePage(), &first);
    EXPECT_TRUE(sheet.SetActivePage(1));
    EXPECT_EQ(sheet.GetActivePage(), &second);
    EXPECT_EQ(sheet.GetActiveIndex(), 1);
    EXPECT_NE(second.m_hWnd, nullptr);
    EXPECT_NE(sheet.GetTabControl(), nullptr);
    EXPECT_STREQ(second.GetRuntimeClass()->m_lpszClassName, "CValuePage");

    sheet.PressButton(PSBTN_OK);
    // OK ends a modeless sheet but leaves its window to the owner. Destroying it takes the page
    // windows along and clears the handles in all three objects.
    sheet.DestroyWindow();
    EXPECT_EQ(sheet.m_hWnd, nullptr);
    EXPECT_EQ(first.m_hWnd, nullptr);
    EXPECT_EQ(second.m_hWnd, nullptr);
}

}  // namespace
