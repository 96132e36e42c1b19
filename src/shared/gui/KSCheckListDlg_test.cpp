#include "shared/gui/KSCheckListDlg.h"

#include "platform/gdi/Gdi.h"
#include "platform/mfc/WinApp.h"
#include "platform/resources/DialogResource.h"
#include "platform/resources/Resources.h"
#include "platform/ui/Controls.h"
#include "platform/ui/Dialog.h"
#include "platform/ui/InputTest.h"
#include "platform/ui/Message.h"
#include "platform/ui/StdControls.h"
#include "platform/ui/Window.h"
#include "support/HeadlessWindows.h"
#include "support/ModalResponder.h"
#include "support/WaitUntil.h"

#include <cstdlib>
#include <vector>

namespace kes::test {
namespace {

using namespace win;

constexpr DWORD kButton = WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_PUSHBUTTON;
const DialogResource kEvents(
    4901, DialogDecl{.style = WS_POPUP | WS_CAPTION | DS_MODALFRAME | DS_SETFONT, .cx = 180, .cy = 120,
                     .caption = u"Events", .pointSize = 8, .face = u"MS Shell Dlg",
                     .items = {{.classAtom = kListBoxAtom, .text = u"", .id = 1701,
                                .style = WS_CHILD | WS_VISIBLE | WS_BORDER | WS_VSCROLL | WS_TABSTOP | LBS_NOTIFY |
                                         LBS_OWNERDRAWFIXED | LBS_HASSTRINGS,
                                .x = 7, .y = 7, .cx = 110, .cy = 100},
                               {.classAtom = kButtonAtom, .text = u"OK", .id = IDOK, .style = kButton, .x = 123,
                                .y = 7, .cx = 50, .cy = 14},
                               {.classAtom = kButtonAtom, .text = u"Cancel", .id = IDCANCEL, .style = kButton,
                                .x = 123, .y = 24, .cx = 50, .cy = 14},
                               {.classAtom = kButtonAtom, .text = u"&Select All", .id = 1115, .style = kButton,
                                .x = 123, .y = 50, .cx = 50, .cy = 14},
                               {.classAtom = kButtonAtom, .text = u"&Unselect All", .id = 1118, .style = kButton,
                                .x = 123, .y = 67, .cx = 50, .cy = 14}}});
const StringResource kCaption(4902, u"Log Events");
const KSCheckListItem kItems[] = {
    {u"Errors", 0x02}, {u"Warnings", 0x04}, {u"Information", 0x08}, {u"Trace", 0x10}, {nullptr, 0}};

class KSCheckListDlgTest : public HeadlessWindows {
protected:
    void TearDown() override {
        mfc::CWnd::DeleteTempMap();
        HeadlessWindows::TearDown();
    }
    static std::vector<int> Checks(CKSCheckListDlg& dialog) {
        std::vector<int> checks;
        for (int i = 0; i < dialog.m_list.GetCount(); ++i) checks.push_back(dialog.m_list.GetCheck(i));
        return checks;
    }
    static void Command(CKSCheckListDlg& dialog, int id) {
        SendMessageW(dialog.m_hWnd, WM_COMMAND, static_cast<WPARAM>(MAKELONG(id, BN_CLICKED)),
                     reinterpret_cast<LPARAM>(GetDlgItem(dialog.m_hWnd, id)));
    }
    mfc::CWinApp m_app{u"Check List Test"};
};

TEST_F(KSCheckListDlgTest, TheMaskChecksItsItemsAndOkNeedsACheckedItem) {
    CKSCheckListDlg dialog(4901, 4902, kItems, 0x0A | 0x1000);
    ASSERT_TRUE(dialog.Create(4901));
    WCHAR caption[64] = {};
    GetWindowTextW(dialog.m_hWnd, caption, 64);
    EXPECT_EQ(std::u16string(caption), u"Log Events");
    EXPECT_EQ(Checks(dialog), (std::vector<int>{1, 0, 1, 0}));
    EXPECT_EQ(dialog.m_list.GetItemData(3), 0x10u);
    HWND ok = GetDlgItem(dialog.m_hWnd, IDOK);
    EXPECT_TRUE(IsWindowEnabled(ok));
    if (const char* keep = std::getenv("KES_KEEP_PNG")) {
        ShowWindow(dialog.m_hWnd, SW_SHOW);
        Pump();
        win::test::WriteWindowPng(dialog.m_hWnd, keep);
    }

    Command(dialog, 1118);
    EXPECT_EQ(Checks(dialog), (std::vector<int>{0, 0, 0, 0}));
    EXPECT_FALSE(IsWindowEnabled(ok));
    Command(dialog, 1115);
    EXPECT_EQ(Checks(dialog), (std::vector<int>{1, 1, 1, 1}));
    EXPECT_TRUE(IsWindowEnabled(ok));
    dialog.DestroyWindow();
}

TEST_F(KSCheckListDlgTest, AClickOnABoxChangesItsCheckAndOkGivesTheCheckedFlags) {
    CKSCheckListDlg dialog(4901, 4902, kItems, 0x02);
    std::vector<int> seen;
    {
        ModalResponder answer([&](const win::test::ModalFacts& facts) {
            HWND list = GetDlgItem(facts.hwnd, 1701);
            RECT row{};
            SendMessageW(list, LB_GETITEMRECT, 0, reinterpret_cast<LPARAM>(&row));
            const int height = row.bottom - row.top;
            // Errors off: nothing is checked and OK is refused; then Trace on, by the box.
            for (int index : {0, 3}) {
                POINT at{row.left + 6, row.top + index * height + height / 2};
                ClientToScreen(list, &at);
                win::test::Click(at.x, at.y);
                if (index == 0) {
                    kes::test::WaitUntil([&] { return !IsWindowEnabled(GetDlgItem(facts.hwnd, IDOK)); },
                                         std::chrono::seconds(10));
                    seen.push_back(IsWindowEnabled(GetDlgItem(facts.hwnd, IDOK)));
                }
                // Away from the box the click only selects.
                POINT text{row.left + 60, row.top + 2 * height + height / 2};
                ClientToScreen(list, &text);
                if (index == 3) win::test::Click(text.x, text.y);
            }
            kes::test::WaitUntil([&] { return IsWindowEnabled(GetDlgItem(facts.hwnd, IDOK)) != FALSE; },
                                 std::chrono::seconds(10));
            PostMessageW(facts.hwnd, WM_COMMAND, static_cast<WPARAM>(MAKELONG(IDOK, BN_CLICKED)), 0);
        });
        EXPECT_EQ(dialog.DoModal(), IDOK);
    }
    EXPECT_EQ(seen, (std::vector<int>{0}));
    EXPECT_EQ(dialog.m_dwMask, 0x10u);
}

}  // namespace
}  // namespace kes::test
