/*
 * Runs a check list box inside a dialog whose template is declared here, without a real screen.
 * The form subclasses the template's list control while the dialog initialises, and its message
 * map counts the change notifications that reach the parent. The one test first sets checks from
 * code, then changes one through the keyboard, and the counter tells the two ways apart.
 */
#include "platform/mfc/CheckListBox.h"

#include "platform/mfc/Dialog.h"
#include "platform/mfc/WinApp.h"
#include "platform/resources/DialogResource.h"
#include "platform/ui/Controls.h"
#include "platform/ui/Focus.h"
#include "platform/ui/InputTest.h"
#include "platform/ui/StdControls.h"
#include "platform/ui/Window.h"
#include "support/HeadlessWindows.h"

#include <gtest/gtest.h>

namespace {

using namespace win;

// The ids 4951 and 1701 tie the template to the form: its constructor, its Create call,
// SubclassDlgItem and the message map must use the same numbers.
const DialogResource kForm(
    4951, DialogDecl{.style = WS_POPUP | WS_CAPTION | DS_SETFONT, .cx = 150, .cy = 90, .caption = u"List",
                     .pointSize = 8, .face = u"MS Shell Dlg",
                     .items = {{.classAtom = kListBoxAtom, .text = u"", .id = 1701,
                                .style = WS_CHILD | WS_VISIBLE | WS_BORDER | WS_TABSTOP | LBS_NOTIFY |
                                         LBS_OWNERDRAWFIXED | LBS_HASSTRINGS,
                                .x = 5, .y = 5, .cx = 120, .cy = 70}}});

class CListForm : public mfc::CDialog {
public:
    CListForm() : mfc::CDialog(4951) {}
    BOOL OnInitDialog() override {
        mfc::CDialog::OnInitDialog();
        // The template's controls exist by the time a dialog initialises, so the list can be bound
        // here; its member calls need that window.
        list.SubclassDlgItem(1701, this);
        return TRUE;
    }
    mfc::CCheckListBox list;
    int changes = 0;

protected:
    afx_msg void OnChange() { ++changes; }
    DECLARE_MESSAGE_MAP()
};

BEGIN_MESSAGE_MAP(CListForm, mfc::CDialog)
ON_CONTROL(mfc::CLBN_CHKCHANGE, 1701, OnChange)
END_MESSAGE_MAP()

class CheckListBoxTest : public kes::test::HeadlessWindows {
protected:
    void TearDown() override {
        mfc::CWnd::DeleteTempMap();
        HeadlessWindows::TearDown();
    }
    mfc::CWinApp m_app{u"Check List"};
};

TEST_F(CheckListBoxTest, ChecksAreKeptBesideTheCallersDataAndTheSpaceBarChangesOne) {
    CListForm form;
    ASSERT_TRUE(form.Create(4951));
    for (const char16_t* text : {u"One", u"Two", u"Three"}) form.list.AddString(text);
    EXPECT_EQ(form.list.SetItemData(1, 0xBEEF), 0);
    form.list.SetCheck(2, 1);
    EXPECT_EQ(form.list.GetCheck(0), 0);
    EXPECT_EQ(form.list.GetCheck(2), 1);
    // Three strings take indexes 0 to 2, so 3 is out of range and answers -1, not the 0 of an
    // unchecked item.
    EXPECT_EQ(form.list.GetCheck(3), -1);
    EXPECT_EQ(form.list.GetItemData(1), 0xBEEFu);
    EXPECT_EQ(form.list.GetItemData(2), 0u);
    form.list.SetCheck(1, 1);
    EXPECT_EQ(form.list.GetItemData(1), 0xBEEFu);   // the check does not touch the data
    EXPECT_EQ(form.changes, 0);                      // nor tells the parent: only the user's changes do

    // Selection, caret and focus are all set for item 0, so the key press has one definite target.
    // Its check goes from 0 to 1 and the counter from 0 to 1.
    form.list.SetCurSel(0);
    form.list.SetCaretIndex(0);
    SetFocus(form.list.m_hWnd);
    win::test::PressKey(VK_SPACE);
    Pump();
    EXPECT_EQ(form.list.GetCheck(0), 1);
    EXPECT_EQ(form.changes, 1);
    form.DestroyWindow();
}

}  // namespace
