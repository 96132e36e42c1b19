// What the applet and the session program rely on of the dialog, page and sheet bases, checked
// over the classes together.
#include "platform/mfc/app/WinApp.h"
#include "platform/resources/DialogResource.h"
#include "platform/ui/dialogs/Dialog.h"
#include "platform/ui/dialogs/PropSheet.h"
#include "platform/ui/controls/StdControls.h"
#include "platform/ui/dialogs/WinHelp.h"
#include "platform/ui/window/Window.h"
#include "shared/gui/KSDialog.h"
#include "shared/gui/KSPropertyPage.h"
#include "shared/gui/KSPropertySheet.h"
#include "support/HeadlessWindows.h"

#include <functional>
#include <memory>

namespace kes::test {
namespace {

using namespace win;

// The edit control's id in both templates; the help id checked below is built from it.
constexpr int kField = 1201;
// The tests never use this object by name: they reach the template through its number, 5101.
const DialogResource kDialog(
    5101, DialogDecl{.style = WS_POPUP | WS_CAPTION | DS_SETFONT, .cx = 150, .cy = 60, .caption = u"Base",
                     .pointSize = 8, .face = u"MS Shell Dlg",
                     .items = {{.classAtom = kEditAtom, .text = u"", .id = kField,
                                .style = WS_CHILD | WS_VISIBLE | WS_BORDER, .x = 5, .y = 5, .cx = 60, .cy = 12}}});
// The same content as a child window, as a property page needs, under the number 5102.
const DialogResource kPage(
    5102, DialogDecl{.style = WS_CHILD | WS_CAPTION | DS_SETFONT, .cx = 150, .cy = 60, .caption = u"Page",
                     .pointSize = 8, .face = u"MS Shell Dlg",
                     .items = {{.classAtom = kEditAtom, .text = u"", .id = kField,
                                .style = WS_CHILD | WS_VISIBLE | WS_BORDER, .x = 5, .y = 5, .cx = 60, .cy = 12}}});

// Sets the help flag in the constructor, so it is in place before the window and its extended
// style are created.
class CHelpDialog : public CKSDialog {
public:
    explicit CHelpDialog(bool help) : CKSDialog(5101) { m_bContextHelp = help; }
};

class KSGuiBasesTest : public HeadlessWindows {
protected:
    // Drops the framework's temporary window wrappers first, while the headless windows they stand
    // for are still set up.
    void TearDown() override {
        mfc::CWnd::DeleteTempMap();
        HeadlessWindows::TearDown();
    }
    mfc::CWinApp m_app{u"Bases Test"};
};

TEST_F(KSGuiBasesTest, TheCaptionsHelpButtonComesOnlyWithContextHelp) {
    // sheetFlags is added to the sheet's header before creation, and button says whether
    // WS_EX_CONTEXTHELP is expected. The third row shows that the sheet's help argument wins over
    // PSH_NOCONTEXTHELP in the header.
    struct Case {
        const char* name;
        bool help;
        bool isSheet;
        DWORD sheetFlags;
        bool button;
    } cases[] = {{"dialog with help", true, false, 0, true},
                 {"dialog without", false, false, 0, false},
                 {"sheet with help", true, true, PSH_NOCONTEXTHELP, true},
                 // Without, a sheet keeps what its header asks of the system, "?" included.
                 {"sheet without", false, true, 0, true},
                 {"sheet without, header without", false, true, PSH_NOCONTEXTHELP, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HWND window = nullptr;
        // The dialog, page and sheet are all constructed for each case, but only the kind under
        // test gets a window.
        CHelpDialog dialog(c.help);
        CKSPropertyPage page(5102);
        CKSPropertySheet sheet(u"Sheet", nullptr, 0, c.help ? TRUE : FALSE);
        if (c.isSheet) {
            sheet.m_psh.dwFlags |= c.sheetFlags;
            sheet.AddPage(&page);
            ASSERT_TRUE(sheet.Create());
            window = sheet.m_hWnd;
        } else {
            ASSERT_TRUE(dialog.Create(5101));
            window = dialog.m_hWnd;
        }
        EXPECT_EQ((GetWindowLongPtrW(window, GWL_EXSTYLE) & WS_EX_CONTEXTHELP) != 0, c.button);
        // Destroyed while the C++ objects are still in scope, so no window outlives the object
        // attached to it.
        DestroyWindow(window);
    }
}

TEST_F(KSGuiBasesTest, APageKeysHelpToItsTemplateStartsUnmodifiedAndReachesTheSheetsButtons) {
    // setFlags is applied before clearFlags, so a flag named in both ends up cleared: the third
    // row has no Help button.
    struct Case {
        const char* name;
        DWORD setFlags, clearFlags;
        bool apply, help;
    } cases[] = {
        {"the framework's flags", 0, 0, true, false},
        {"no Apply asked", PSH_NOAPPLYNOW, 0, false, false},
        {"help asked, then cleared", PSH_HASHELP, PSH_HASHELP, true, false},
        {"help asked", PSH_HASHELP, 0, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CKSPropertyPage page(5102);
        CKSPropertySheet sheet(u"Sheet");
        // The header has to be settled before Create, since the buttons are made from its flags.
        sheet.m_psh.dwFlags |= c.setFlags;
        sheet.m_psh.dwFlags &= ~c.clearFlags;
        sheet.AddPage(&page);
        // The help base is known before any window exists, as soon as the page is constructed and
        // added.
        EXPECT_EQ(page.m_nHelpBase, 5102u);
        EXPECT_FALSE(page.m_bModified);
        ASSERT_TRUE(sheet.Create());
        // The high word is the template number with the top bit set, the low word the control's
        // id: 5102 is 0x13EE, which becomes 0x93EE, and 1201 is 0x04B1, giving 0x93EE04B1.
        EXPECT_EQ(GetWindowContextHelpId(GetDlgItem(page.m_hWnd, kField)), ((0x8000u | 5102u) << 16) | kField);
        HWND apply = GetDlgItem(sheet.m_hWnd, IDC_PROPSHEET_APPLYNOW);
        EXPECT_EQ(apply != nullptr, c.apply);
        EXPECT_EQ(GetDlgItem(sheet.m_hWnd, IDHELP) != nullptr, c.help);
        // With PSH_NOAPPLYNOW there is no button, so the modified state is checked only in the
        // other cases.
        if (apply != nullptr) {
            EXPECT_FALSE(IsWindowEnabled(apply));
            // Goes through the page to its sheet: the page records the change and the sheet's
            // Apply button becomes enabled.
            page.SetModified(TRUE);
            EXPECT_TRUE(page.m_bModified);
            EXPECT_TRUE(IsWindowEnabled(apply));
        }
        sheet.DestroyWindow();
    }
}

}  // namespace
}  // namespace kes::test
