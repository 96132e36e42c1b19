/*
 * Builds dialogs from templates in memory or from registered dialog resources and checks them
 * through messages, window rectangles and painted pixels. The fixture holds a test's dialog and
 * destroys it at the end if it still exists. Simulated keys and clicks take effect once a pump
 * loop has run, so a test sends input, pumps until a condition holds and only then checks the
 * outcome. The dialog procedures report through shared globals, which the fixture resets before
 * each test and some tests clear again between cases.
 */
#include "platform/ui/dialogs/Dialog.h"

#include "platform/gdi/Gdi.h"
#include "platform/process/Process.h"
#include "platform/rt/Clock.h"
#include "platform/rt/Module.h"
#include "platform/resources/DataResource.h"
#include "platform/resources/DialogResource.h"
#include "platform/ui/controls/Controls.h"
#include "platform/ui/input/Focus.h"
#include "platform/ui/input/InputTest.h"
#include "platform/ui/window/Message.h"
#include "platform/ui/window/ModalTest.h"
#include "platform/ui/window/Paint.h"
#include "platform/ui/controls/StdControls.h"
#include "platform/ui/window/Window.h"
#include "support/HeadlessWindows.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

namespace kes::test {
namespace {

using namespace win;

std::vector<int> g_commands;   // WM_COMMAND ids (low word) in order, with the code in the high word
// While null, RecordingProc leaves the colours of statics to the default handling. Once set, it is
// used for the control whose id is in g_brushFor, and TearDown deletes it.
HBRUSH g_staticBrush = nullptr;
int g_brushFor = 0;

// TRUE for WM_INITDIALOG lets the dialog manager place the first focus. WM_COMMAND is recorded
// with its whole wParam, so a test can check the notification code along with the id.
INT_PTR RecordingProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case WM_INITDIALOG:
        return TRUE;
    case WM_COMMAND:
        g_commands.push_back(static_cast<int>(wParam));
        return TRUE;
    case WM_CTLCOLORSTATIC:
        // For this message wParam is the control's device context and lParam its window.
        if (g_staticBrush && GetDlgCtrlID(reinterpret_cast<HWND>(lParam)) == g_brushFor) {
            SetBkColor(reinterpret_cast<HDC>(wParam), RGB(255, 0, 0));
            // The brush is the procedure's own return value: the WM_CTLCOLOR messages are among
            // the few whose result a dialog procedure returns directly.
            return reinterpret_cast<INT_PTR>(g_staticBrush);
        }
        return FALSE;
    default:
        (void)dialog;
        return FALSE;
    }
}

// Ends the dialog with 40 + the id of a pressed button.
INT_PTR EndingProc(HWND dialog, UINT message, WPARAM wParam, LPARAM) {
    if (message == WM_INITDIALOG) return TRUE;
    // The high word of wParam is the notification code, the low word the id.
    if (message == WM_COMMAND && HIWORD(wParam) == BN_CLICKED) {
        // The offset of 40 keeps the result apart from DialogBox's own -1 and 0, and from the bare
        // id: IDCANCEL gives 42.
        EndDialog(dialog, 40 + LOWORD(wParam));
        return TRUE;
    }
    return FALSE;
}

LRESULT PlainProc(HWND w, UINT m, WPARAM wp, LPARAM lp) { return DefWindowProcW(w, m, wp, lp); }

// Names its class by string, while Static uses a class atom, so the templates cover both forms.
// Positions and sizes are in dialog units.
DialogItemDecl Button(const char16_t* text, DWORD id, DWORD style, short x, short y, short cx = 50, short cy = 14) {
    return {.className = u"Button", .text = text, .id = id, .style = WS_VISIBLE | style, .x = x, .y = y, .cx = cx, .cy = cy};
}
DialogItemDecl Static(const char16_t* text, DWORD id, DWORD style, short x, short y, short cx, short cy) {
    return {.classAtom = kStaticAtom, .text = text, .id = id, .style = WS_VISIBLE | style, .x = x, .y = y, .cx = cx, .cy = cy};
}

// WS_VISIBLE shows the dialog as part of its creation, so tests using it need no ShowWindow.
// DS_SETFONT makes the point size and face count, and with them the size of a dialog unit.
DialogDecl Popup(std::vector<DialogItemDecl> items, short cx = 200, short cy = 120) {
    return {.style = WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_SETFONT | WS_VISIBLE,
            .x = 10, .y = 10, .cx = cx, .cy = cy, .caption = u"Kestrova test", .pointSize = 8,
            .face = u"MS Shell Dlg", .items = std::move(items)};
}

// Holds one dialog at a time. A test that creates its dialog without Make stores it in m_dialog
// itself, so that TearDown finds it.
class Dialogs : public HeadlessWindows {
protected:
    void SetUp() override {
        HeadlessWindows::SetUp();
        g_commands.clear();
        g_staticBrush = nullptr;
    }
    void TearDown() override {
        // The dialog goes before the brush, because its statics may still paint with that brush.
        // IsWindow covers a dialog that the test has already destroyed.
        if (m_dialog && IsWindow(m_dialog)) DestroyWindow(m_dialog);
        if (g_staticBrush) DeleteObject(ToGdiObj(g_staticBrush));
        g_staticBrush = nullptr;
        HeadlessWindows::TearDown();
    }
    // A modeless dialog of this thread, shown and active.
    HWND Make(const DialogDecl& decl, DLGPROC proc = RecordingProc) {
        m_image = BuildDialogTemplate(decl);
        // m_dialog gets its value only when creation returns, so while WM_INITDIALOG runs it does
        // not yet name the new dialog.
        m_dialog = CreateDialogIndirectParamW(TestModule(), m_image.data(), nullptr, proc, 0);
        return m_dialog;
    }
    // Pumps through the dialog's keyboard interface until `done` holds.
    bool DialogPumpUntil(const std::function<bool()>& done) {
        // Five seconds in milliseconds, an upper limit that is reached only when the condition
        // does not come true.
        ULONGLONG end = GetTickCount64() + 5000;
        for (;;) {
            MSG m;
            while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) {
                // IsDialogMessageW returns TRUE when it has handled or dispatched the message
                // itself; dispatching again would deliver it twice. Only messages for windows
                // outside the dialog are dispatched here.
                if (!IsDialogMessageW(m_dialog, &m)) {
                    TranslateMessage(&m);
                    DispatchMessageW(&m);
                }
            }
            // Tested with the queue drained, so the condition sees the effect of every message
            // taken so far.
            if (done()) return true;
            ULONGLONG now = GetTickCount64();
            if (now >= end) return false;
            // Sleeps until a message arrives or the remaining time is over. After a timeout the
            // loop pumps and tests the condition once more before giving up.
            MsgWaitForMultipleObjects(0, nullptr, FALSE, static_cast<DWORD>(end - now), QS_ALLINPUT);
        }
    }
    std::vector<BYTE> m_image;
    HWND m_dialog = nullptr;
};

// The "About" template: 235 by 154 units in 8-point "MS Sans Serif", which maps to DejaVu Sans.
const DialogDecl kAbout{
    .style = DS_SETFONT | WS_POPUP | WS_CAPTION,
    .cx = 235, .cy = 154, .caption = u"About", .pointSize = 8, .face = u"MS Sans Serif",
    .items = {
        {.classAtom = kStaticAtom, .id = 1092, .style = WS_VISIBLE | SS_BITMAP, .x = 6, .y = 9, .cx = 42, .cy = 123},
        {.classAtom = kStaticAtom, .text = u"Kestrova Product N.NN", .id = 2106, .style = WS_VISIBLE | SS_LEFT,
         .x = 55, .y = 9, .cx = 80, .cy = 8},
        {.classAtom = kStaticAtom, .text = u"(Version X.XX. Beta)", .id = 2018, .style = WS_VISIBLE | SS_RIGHT,
         .x = 141, .y = 9, .cx = 88, .cy = 8},
        {.classAtom = kStaticAtom, .id = 2123, .style = WS_VISIBLE | SS_ETCHEDFRAME, .x = 55, .y = 46, .cx = 171, .cy = 36},
    }};
// Makes the template available under the id 199, which the tests pass to CreateDialogParamW. It
// has to follow kAbout, since objects of one source file are initialised in order of definition.
const DialogResource kAboutResource(199, kAbout);

// A dialog that brings itself to the front in WM_INITDIALOG and fills its edit afterwards: the
// dialog manager's first focus selects the edit's text, so what is typed replaces it.
INT_PTR ActivatingProc(HWND dialog, UINT message, WPARAM, LPARAM) {
    if (message != WM_INITDIALOG) return FALSE;
    // Activation comes before the text is set, so a selection made at this point would cover an
    // empty edit. The test needs the selection to be made later, over the finished text.
    SetForegroundWindow(dialog);
    SetDlgItemTextW(dialog, 1001, u"broker.corp.example");
    return TRUE;
}

const DialogDecl kAddressPrompt{
    .style = DS_SETFONT | WS_POPUP | WS_CAPTION,   // shown by its owner later, as a framework's modal loop does
    .cx = 180, .cy = 50, .caption = u"Broker address", .pointSize = 8, .face = u"MS Shell Dlg",
    .items = {{.classAtom = kEditAtom, .id = 1001, .style = WS_VISIBLE | WS_TABSTOP | WS_BORDER | ES_AUTOHSCROLL,
               .x = 7, .y = 7, .cx = 160, .cy = 14},
              {.classAtom = kButtonAtom, .text = u"OK", .id = IDOK, .style = WS_VISIBLE | WS_TABSTOP | BS_DEFPUSHBUTTON,
               .x = 117, .y = 29, .cx = 50, .cy = 14}}};
const DialogResource kAddressPromptResource(197, kAddressPrompt);

TEST_F(Dialogs, AFirstFocusSelectsTheTextTheDialogPutInDuringItsInitialisation) {
    HWND dlg = CreateDialogParamW(nullptr, MAKEINTRESOURCEW(197), nullptr, ActivatingProc, 0);
    m_dialog = dlg;
    ASSERT_NE(dlg, nullptr);
    HWND edit = GetDlgItem(dlg, 1001);
    // The template lacks WS_VISIBLE, so the dialog stays hidden until this call.
    ShowWindow(dlg, SW_SHOWNORMAL);
    UpdateWindow(dlg);
    EXPECT_EQ(GetFocus(), edit);
    // Start values that differ from the expected 0 and 19, so an edit that answers nothing fails
    // the test.
    DWORD start = 1, end = 0;
    SendMessageW(edit, EM_GETSEL, reinterpret_cast<WPARAM>(&start), reinterpret_cast<LPARAM>(&end));
    EXPECT_EQ(start, 0u);
    // The length of "broker.corp.example": 6 + 1 + 4 + 1 + 7 characters.
    EXPECT_EQ(end, 19u);
}

// The manage window's user-name label: 36 by 8 units of 8-point "MS Sans Serif". Its whole text
// shows: the last inked column is the colon's (two dots), with room after it.
const DialogDecl kUserLabel{
    .style = DS_SETFONT | WS_POPUP | WS_CAPTION | WS_VISIBLE,
    .cx = 100, .cy = 30, .caption = u"Manage", .pointSize = 8, .face = u"MS Sans Serif",
    .items = {{.classAtom = kStaticAtom, .text = u"&User name:", .id = 1012, .style = WS_VISIBLE | SS_LEFT,
               .x = 7, .y = 10, .cx = 36, .cy = 8}}};
const DialogResource kUserLabelResource(198, kUserLabel);

TEST_F(Dialogs, TheDialogFontKeepsALabelWithinItsControl) {
    HWND dlg = CreateDialogParamW(nullptr, MAKEINTRESOURCEW(198), nullptr, RecordingProc, 0);
    m_dialog = dlg;
    ASSERT_NE(dlg, nullptr);
    HWND label = GetDlgItem(dlg, 1012);
    UpdateWindow(dlg);
    // Writes a picture for viewing by eye when the variable names a directory; the checks do not
    // depend on it.
    if (const char* dir = std::getenv("KES_PICTURE_DIR")) win::test::WriteWindowPng(dlg, std::string(dir) + "/user-label.png");
    RECT client{};
    GetClientRect(label, &client);
    // A horizontal unit is a quarter of the base width: 36 * 6 / 4 = 54. A vertical one is an
    // eighth of the base height: 8 * 13 / 8 = 13.
    EXPECT_EQ(client.right, 54);   // 36 units of 6 pixels
    EXPECT_EQ(client.bottom, 13);  // 8 units of 13 pixels
    HDC dc = GetDC(label);
    // The top right pixel serves as the background colour. It must be free of ink, or the inked
    // test below would be reversed.
    const COLORREF face = GetPixel(dc, client.right - 1, 0);
    auto inked = [&](int x, int y) { return GetPixel(dc, x, y) != face; };
    // Stays -1 if nothing is painted, which the assertion after the scan catches before the value
    // is used as a column.
    int last = -1;
    for (int x = 0; x < client.right; ++x)
        for (int y = 0; y < client.bottom; ++y)
            if (inked(x, y)) last = x;
    ASSERT_GE(last, 0);
    // Columns run from 0 to 53, so ink may reach column 51 at most and two blank columns remain.
    EXPECT_LE(last, client.right - 3);   // not cut at the control's edge
    // Zoomed in on the last inked column: two runs of ink, the colon's dots.
    int runs = 0;
    // Counts the tops of runs: an inked pixel at row 0 or below a blank one. A colon has two; the
    // stem of a letter, left last by a cut-off text, would have one.
    for (int y = 0; y < client.bottom; ++y)
        if (inked(last, y) && (y == 0 || !inked(last, y - 1))) ++runs;
    EXPECT_EQ(runs, 2);
    ReleaseDC(label, dc);

    // The template is one of the program's dialog resources.
    std::vector<std::uintptr_t> ids;
    // A lambda without captures converts to the callback's function pointer, so the vector travels
    // through the LONG_PTR parameter. Resources named by number arrive as that number in the
    // pointer, and returning TRUE continues the enumeration.
    EXPECT_TRUE(EnumResourceNamesW(nullptr, RT_DIALOG, [](HMODULE, LPCWSTR, LPWSTR name, LONG_PTR param) -> BOOL {
        reinterpret_cast<std::vector<std::uintptr_t>*>(param)->push_back(reinterpret_cast<std::uintptr_t>(name));
        return TRUE;
    }, reinterpret_cast<LONG_PTR>(&ids)));
    EXPECT_NE(std::find(ids.begin(), ids.end(), 198u), ids.end());
    EXPECT_NE(std::find(ids.begin(), ids.end(), 199u), ids.end());
}

TEST_F(Dialogs, BaseUnitsOfTheDialogFontPlaceTheAboutTemplate) {
    HWND dlg = CreateDialogParamW(nullptr, MAKEINTRESOURCEW(199), nullptr, RecordingProc, 0);
    m_dialog = dlg;
    ASSERT_NE(dlg, nullptr);
    // Windows' rule: the average width of the 52 letters and the height of the dialog's font.
    HFONT font = reinterpret_cast<HFONT>(SendMessageW(dlg, WM_GETFONT, 0, 0));
    ASSERT_NE(font, nullptr);
    LOGFONTW lf{};
    ASSERT_GT(GetObjectW(ToGdiObj(font), sizeof lf, &lf), 0);
    // 8 * 96 / 72 is 10.67, rounded to 11. The minus sign asks for character height rather than
    // cell height.
    EXPECT_EQ(lf.lfHeight, -11);   // 8 points at 96 dpi
    HDC dc = CreateCompatibleDC(nullptr);
    HGDIOBJ old = SelectObject(dc, ToGdiObj(font));
    SIZE letters{};
    GetTextExtentPoint32W(dc, u"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz", 52, &letters);
    TEXTMETRICW tm{};
    GetTextMetricsW(dc, &tm);
    // The font belongs to the dialog. It is taken out of the device context before that is
    // deleted, and is not deleted here.
    SelectObject(dc, old);
    DeleteDC(dc);
    // The total width divided by 52, rounded to the nearest pixel: a width of 312 gives 312 / 26 =
    // 12, then (12 + 1) / 2 = 6.
    const int baseX = (letters.cx / 26 + 1) / 2, baseY = tm.tmHeight;
    EXPECT_GT(baseX, 3);
    EXPECT_GT(baseY, 8);

    RECT r{0, 0, 235, 154};
    ASSERT_TRUE(MapDialogRect(dlg, &r));
    // Adding half the divisor rounds to nearest. With base units of 6 and 13 the client area is
    // 1412 / 4 = 353 by 2006 / 8 = 250 pixels.
    EXPECT_EQ(r.right, (235 * baseX + 2) / 4);
    EXPECT_EQ(r.bottom, (154 * baseY + 4) / 8);
    RECT client{};
    GetClientRect(dlg, &client);
    // The template's size is that of the client area; caption and frame are added outside it.
    EXPECT_EQ(client.right, r.right);
    EXPECT_EQ(client.bottom, r.bottom);

    // Each control's place and size are mapped on their own, as Windows does.
    struct Place { int id; RECT units; };   // x, y, cx, cy
    const Place places[] = {{1092, {6, 9, 42, 123}}, {2106, {55, 9, 80, 8}}, {2018, {141, 9, 88, 8}},
                            {2123, {55, 46, 171, 36}}};
    for (const Place& p : places) {
        SCOPED_TRACE(p.id);
        HWND c = GetDlgItem(dlg, p.id);
        ASSERT_NE(c, nullptr);
        RECT want = p.units;
        // The RECT carries x, y, cx, cy, so right and bottom come back as a width and a height,
        // not as edges. This matters for rounding: at base width 6, item 2123 has x 55 at 83 and
        // cx 171 at 257, together 340, while its edge at 226 units would map to 339.
        MapDialogRect(dlg, &want);
        RECT got{};
        GetWindowRect(c, &got);
        // Converts from screen to the dialog's client coordinates, treating the RECT as two
        // points.
        MapWindowPoints(nullptr, dlg, reinterpret_cast<POINT*>(&got), 2);
        EXPECT_EQ(got.left, want.left);
        EXPECT_EQ(got.top, want.top);
        EXPECT_EQ(got.right - got.left, want.right);
        EXPECT_EQ(got.bottom - got.top, want.bottom);
    }
    // Without DS_SETFONT a dialog uses the system font's units.
    EXPECT_EQ(GetDialogBaseUnits(), GetDialogBaseUnits());
    EXPECT_GT(LOWORD(static_cast<DWORD>(GetDialogBaseUnits())), 0);
}

// The owner lives on the test's thread and the modal loop on the worker, so both threads have to
// handle messages while the dialog runs.
TEST_F(Dialogs, ModalDialogOnAWorkerDisablesItsOwnerOfAnotherThread) {
    ASSERT_NE(RegisterTestClass(u"KesOwner", PlainProc), 0);
    HWND owner = CreateWindowExW(0, u"KesOwner", u"Owner", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 100, 100, 500, 400,
                                 nullptr, nullptr, TestModule(), nullptr);
    ASSERT_NE(owner, nullptr);
    const std::vector<BYTE> image =
        BuildDialogTemplate(Popup({Button(u"OK", IDOK, WS_TABSTOP | BS_DEFPUSHBUTTON, 10, 90),
                                   Button(u"Cancel", IDCANCEL, WS_TABSTOP, 70, 90)}));
    // A value that neither DialogBox nor EndingProc produces in this test, so an unset result
    // shows.
    std::atomic<INT_PTR> result{-5};
    std::atomic<bool> done{false};
    std::thread worker([&] {
        result = DialogBoxIndirectParamW(TestModule(), image.data(), owner, EndingProc, 0);
        // Set after the result, so once done is seen the result is final.
        done = true;
    });
    HWND dlg = nullptr;
    // Pumping is needed, not just waiting: changing the enabled state of this thread's window from
    // the worker sends it messages, which this thread must answer. The condition waits for the
    // disabled owner as well as for the dialog.
    EXPECT_TRUE(PumpUntil([&] { return (dlg = win::test::WaitForModal(0)) != nullptr && !IsWindowEnabled(owner); }));
    ASSERT_NE(dlg, nullptr);
    EXPECT_EQ(GetWindow(dlg, GW_OWNER), owner);
    EXPECT_NE(GetWindowThreadProcessId(dlg, nullptr), GetCurrentThreadId());
    EXPECT_TRUE(win::test::PressButton(dlg, IDCANCEL));
    // The owner may get more messages while the dialog closes, so join waits until the worker
    // reports that it is done.
    EXPECT_TRUE(PumpUntil([&] { return done.load(); }));
    worker.join();
    // EndingProc's 40 + 2, passed through EndDialog to the return value of DialogBox.
    EXPECT_EQ(result.load(), 40 + IDCANCEL);
    EXPECT_TRUE(IsWindowEnabled(owner));
    EXPECT_FALSE(IsWindow(dlg));
    DestroyWindow(owner);
}

TEST_F(Dialogs, DefaultIdIsOkUntilSetAndMovesTheDefaultLook) {
    // No button carries BS_DEFPUSHBUTTON, so the first answer shows what holds without a default
    // button in the template.
    HWND dlg = Make(Popup({Button(u"OK", IDOK, WS_TABSTOP | WS_GROUP, 10, 90),
                           Button(u"Cancel", IDCANCEL, WS_TABSTOP, 70, 90),
                           Button(u"&Check", 100, WS_TABSTOP | WS_GROUP | BS_AUTOCHECKBOX, 10, 10, 80, 12)}));
    ASSERT_NE(dlg, nullptr);
    // DC_HASDEFID in the high word, IDOK in the low word.
    EXPECT_EQ(static_cast<DWORD>(SendMessageW(dlg, DM_GETDEFID, 0, 0)), 0x534B0001u);
    // Gives OK the default look first, so that DM_SETDEFID has one to take away as well as one to
    // give.
    SendDlgItemMessageW(dlg, IDOK, BM_SETSTYLE, BS_DEFPUSHBUTTON, FALSE);
    EXPECT_TRUE(SendMessageW(dlg, DM_SETDEFID, IDCANCEL, 0));
    EXPECT_EQ(static_cast<DWORD>(SendMessageW(dlg, DM_GETDEFID, 0, 0)), 0x534B0002u);
    EXPECT_EQ(GetWindowLongW(GetDlgItem(dlg, IDCANCEL), GWL_STYLE) & BS_TYPEMASK, static_cast<LONG>(BS_DEFPUSHBUTTON));
    EXPECT_EQ(GetWindowLongW(GetDlgItem(dlg, IDOK), GWL_STYLE) & BS_TYPEMASK, static_cast<LONG>(BS_PUSHBUTTON));
    EXPECT_EQ(SendDlgItemMessageW(dlg, IDCANCEL, WM_GETDLGCODE, 0, 0), DLGC_BUTTON | DLGC_DEFPUSHBUTTON);
}

// Tab and Shift+Tab visit the tab stops in order, across groups, skipping disabled and hidden
// controls; arrows move within a group and check automatic radio buttons.
TEST_F(Dialogs, TabStopsAndArrowsWithinGroups) {
    // The groups are 10, then 11 to 13, then 14 with the disabled 15, then OK. Radio buttons 12
    // and 13 have no WS_TABSTOP, so Tab goes from 11 to 14.
    HWND dlg = Make(Popup({
        Button(u"&First", 10, WS_TABSTOP | WS_GROUP | BS_AUTOCHECKBOX, 10, 10, 80, 12),
        Button(u"One", 11, WS_TABSTOP | WS_GROUP | BS_AUTORADIOBUTTON, 10, 25, 80, 12),
        Button(u"Two", 12, BS_AUTORADIOBUTTON, 10, 40, 80, 12),
        Button(u"Three", 13, BS_AUTORADIOBUTTON, 10, 55, 80, 12),
        Button(u"Last", 14, WS_TABSTOP | WS_GROUP | BS_AUTOCHECKBOX, 100, 10, 80, 12),
        Button(u"Off", 15, WS_TABSTOP | WS_DISABLED, 100, 25),
        Button(u"OK", IDOK, WS_TABSTOP | WS_GROUP | BS_DEFPUSHBUTTON, 100, 90),
    }));
    ASSERT_NE(dlg, nullptr);
    ASSERT_TRUE(DialogPumpUntil([&] { return GetFocus() == GetDlgItem(dlg, 10); }));
    CheckRadioButton(dlg, 11, 13, 11);
    struct Step {
        std::vector<int> keys;
        int focus;
    };
    // The steps form one chain, each starting from the focus the previous one left. Down from 13
    // wraps within its group: offset 2 of 3 plus 1, modulo 3, is 0, which is button 11. Tab from
    // 14 passes the disabled 15 and reaches OK.
    const Step steps[] = {
        {{VK_TAB}, 11}, {{VK_TAB}, 14}, {{VK_TAB}, IDOK}, {{VK_TAB}, 10},
        {{VK_SHIFT, VK_TAB}, IDOK}, {{VK_SHIFT, VK_TAB}, 14}, {{VK_SHIFT, VK_TAB}, 11},
        {{VK_DOWN}, 12}, {{VK_DOWN}, 13}, {{VK_DOWN}, 11}, {{VK_UP}, 13}, {{VK_RIGHT}, 11},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(testing::Message() << "to " << s.focus);
        win::test::PressKeys(s.keys);
        EXPECT_TRUE(DialogPumpUntil([&] { return GetFocus() == GetDlgItem(dlg, s.focus); }));
        // Only arrow steps are checked for this, since reaching a radio button by Tab does not
        // click it.
        if (s.focus >= 11 && s.focus <= 13 && s.keys[0] != VK_TAB && s.keys.size() == 1) {
            // Looks at the whole group, because the new button must be checked and the old one
            // cleared.
            for (int id = 11; id <= 13; ++id)
                EXPECT_EQ(IsDlgButtonChecked(dlg, id), id == s.focus ? BST_CHECKED : BST_UNCHECKED) << id;
        }
    }
    // Asks the search functions directly, without regard to where the focus is.
    EXPECT_EQ(GetNextDlgTabItem(dlg, GetDlgItem(dlg, 14), FALSE), GetDlgItem(dlg, IDOK));
    EXPECT_EQ(GetNextDlgGroupItem(dlg, GetDlgItem(dlg, 13), FALSE), GetDlgItem(dlg, 11));
    EXPECT_EQ(GetNextDlgGroupItem(dlg, GetDlgItem(dlg, 11), TRUE), GetDlgItem(dlg, 13));
}

// Fills the two text fields 10 and 11 before the dialog takes its first focus.
INT_PTR PrefillingProc(HWND dialog, UINT message, WPARAM, LPARAM) {
    if (message != WM_INITDIALOG) return FALSE;
    SetDlgItemTextW(dialog, 10, u"old text");
    SetDlgItemTextW(dialog, 11, u"old text");
    return TRUE;
}

// The first focus and the Tab key follow one rule: a pre-filled edit, or a drop-down combo's
// edit part, arrives with all of its text selected, so typing replaces it.
TEST_F(Dialogs, FirstFocusAndTabSelectAPrefilledFieldsText) {
    // The id and position are left out here; the loop fills them in, as each control takes both
    // places in turn.
    const DialogItemDecl edit{.classAtom = kEditAtom, .style = WS_VISIBLE | WS_TABSTOP | WS_BORDER | ES_AUTOHSCROLL,
                              .cx = 80, .cy = 12};
    // A drop-down combo's template height includes its opened list, hence 60 units.
    const DialogItemDecl combo{.classAtom = kComboBoxAtom, .style = WS_VISIBLE | WS_TABSTOP | WS_VSCROLL | CBS_DROPDOWN,
                               .cx = 80, .cy = 60};
    struct Case {
        const char* first;
        DialogItemDecl items[2];
    } cases[] = {{"edit first", {edit, combo}}, {"combo first", {combo, edit}}};
    // Taken by reference, because the ids and positions are written into the case's own items.
    for (Case& c : cases) {
        SCOPED_TRACE(c.first);
        c.items[0].id = 10, c.items[0].x = 10, c.items[0].y = 10;
        c.items[1].id = 11, c.items[1].x = 10, c.items[1].y = 40;
        HWND dlg = Make(Popup({c.items[0], c.items[1]}), PrefillingProc);
        ASSERT_NE(dlg, nullptr);
        for (int id : {10, 11}) {
            HWND field = GetDlgItem(dlg, id);
            // A drop-down combo gives the focus to its edit child, so a focused window whose
            // parent is the field counts too.
            ASSERT_TRUE(DialogPumpUntil([&] { return GetFocus() == field || GetParent(GetFocus()) == field; })) << id;
            DWORD from = 99, to = 99;
            // Sent to the focused window, which is the edit itself or the combo's edit part. The
            // start values of 99 cannot pass for the expected 0 and 8, the length of "old text".
            SendMessageW(GetFocus(), EM_GETSEL, reinterpret_cast<WPARAM>(&from), reinterpret_cast<LPARAM>(&to));
            EXPECT_EQ(from, 0u) << id;
            EXPECT_EQ(to, 8u) << id;
            // Only a selection of the whole text leaves exactly "new"; otherwise part of the old
            // text would remain.
            win::test::TypeText(u"new");
            EXPECT_TRUE(DialogPumpUntil([&] {
                std::u16string text(32, u'\0');
                // Cuts the buffer to the length returned, so the comparison ignores the zeros
                // behind the text.
                text.resize(static_cast<std::size_t>(GetWindowTextW(field, text.data(), 32)));
                return text == u"new";
            })) << id;
            // Brings the focus to field 11 for the second pass; after that pass the dialog is
            // destroyed.
            win::test::PressKey(VK_TAB);
        }
        DestroyWindow(dlg);
        // Cleared so that the fixture does not keep the handle of a destroyed window.
        m_dialog = nullptr;
    }
}

// Enter presses the focused push button or else the default one; Escape is IDCANCEL; a
// mnemonic clicks its button.
TEST_F(Dialogs, EnterEscapeAndMnemonics) {
    HWND dlg = Make(Popup({
        Button(u"&Check", 100, WS_TABSTOP | WS_GROUP | BS_AUTOCHECKBOX, 10, 10, 80, 12),
        Button(u"OK", IDOK, WS_TABSTOP | WS_GROUP | BS_DEFPUSHBUTTON, 10, 90),
        Button(u"Cancel", IDCANCEL, WS_TABSTOP, 70, 90),
        Button(u"&Apply", 101, WS_TABSTOP, 130, 90),
    }));
    ASSERT_NE(dlg, nullptr);
    ASSERT_TRUE(DialogPumpUntil([&] { return GetFocus() == GetDlgItem(dlg, 100); }));
    struct Case {
        int focus;
        std::vector<int> keys;
        int command;
    };
    // The last case works because "Cancel" has no '&': "&Check" is the only control with the
    // mnemonic C, so it is clicked and not merely given the focus.
    const Case cases[] = {
        {100, {VK_RETURN}, IDOK},        // a check box: the default button
        {IDCANCEL, {VK_RETURN}, IDCANCEL},   // a push button with the focus: that one
        {100, {VK_ESCAPE}, IDCANCEL},
        {100, {VK_MENU, 'A'}, 101},       // Alt+A
        {IDOK, {'C'}, 100},               // a plain letter where the control takes no characters
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "command " << c.command);
        g_commands.clear();
        // A nonzero lParam means that wParam is a window handle, not a direction.
        SendMessageW(dlg, WM_NEXTDLGCTL, reinterpret_cast<WPARAM>(GetDlgItem(dlg, c.focus)), TRUE);
        ASSERT_EQ(GetFocus(), GetDlgItem(dlg, c.focus));
        win::test::PressKeys(c.keys);
        EXPECT_TRUE(DialogPumpUntil([&] { return !g_commands.empty(); }));
        // Exactly one command: a key that both clicked a button and triggered the default would
        // show here.
        ASSERT_EQ(g_commands.size(), 1u);
        EXPECT_EQ(g_commands[0], MAKELONG(static_cast<WORD>(c.command), BN_CLICKED));
    }
    // An automatic check box toggles, so this also proves that Enter and Escape with the focus on
    // it did not click it.
    EXPECT_EQ(IsDlgButtonChecked(dlg, 100), BST_CHECKED);   // the mnemonic clicked the check box
}

TEST_F(Dialogs, StaticReportsClicksOnlyWithNotify) {
    HWND dlg = Make(Popup({Static(u"plain", 200, SS_LEFT, 10, 10, 60, 10),
                           Static(u"notify", 201, SS_LEFT | SS_NOTIFY, 10, 30, 60, 10)}));
    ASSERT_NE(dlg, nullptr);
    struct Case {
        int id;
        bool reported;
    };
    for (const Case c : {Case{200, false}, Case{201, true}}) {
        SCOPED_TRACE(c.id);
        g_commands.clear();
        RECT r{};
        GetWindowRect(GetDlgItem(dlg, c.id), &r);
        // Three pixels inside the control's corner, in screen coordinates.
        win::test::Click(r.left + 3, r.top + 3);
        // A click on the dialog itself after it marks the end of the first one's handling.
        win::test::Click(r.right + 40, r.top + 3);
        // The high word tells which kinds of message are still queued. Zero for mouse buttons
        // means that both clicks have been taken out and handled.
        EXPECT_TRUE(DialogPumpUntil([&] { return HIWORD(GetQueueStatus(QS_MOUSEBUTTON)) == 0; }));
        if (c.reported) {
            ASSERT_EQ(g_commands.size(), 1u);
            EXPECT_EQ(g_commands[0], MAKELONG(static_cast<WORD>(c.id), STN_CLICKED));
        } else {
            EXPECT_TRUE(g_commands.empty());
        }
    }
}

// The test program's icon 101 (src/platform/resources/test_res) and a bitmap registered here.
TEST_F(Dialogs, IconAndBitmapStaticsShowThePictureTheirTemplateNames) {
    // 3x2, 24 bits, all blue, rows padded to 12 bytes, without a file header as resources keep it.
    static BYTE bits[40 + 24] = {};
    BITMAPINFOHEADER h{};
    h.biSize = sizeof h;
    h.biWidth = 3;
    h.biHeight = 2;
    h.biPlanes = 1;
    h.biBitCount = 24;
    std::memcpy(bits, &h, sizeof h);
    // Pixels are stored blue, green, red, so setting the first of each three bytes makes them
    // blue.
    for (int row = 0; row < 2; ++row)
        for (int x = 0; x < 3; ++x) bits[40 + row * 12 + x * 3] = 255;
    static const DataResource picture(RT_BITMAP, MAKEINTRESOURCEW(640), bits, sizeof bits);
    // textId names a resource by number in the place of the text. The number 999 is one that has
    // no icon.
    m_image = BuildDialogTemplate(
        Popup({{.classAtom = kStaticAtom, .textId = 101, .id = 400, .style = WS_VISIBLE | SS_ICON, .x = 5, .y = 5},
               {.classAtom = kStaticAtom, .textId = 640, .id = 401, .style = WS_VISIBLE | SS_BITMAP, .x = 5, .y = 50},
               {.classAtom = kStaticAtom, .textId = 999, .id = 402, .style = WS_VISIBLE | SS_ICON, .x = 60, .y = 5}}));
    // The pictures are the resources of the module the dialog is made for: the test program.
    const HINSTANCE self = GetModuleHandleW(nullptr);
    HWND dlg = m_dialog = CreateDialogIndirectParamW(self, m_image.data(), nullptr, RecordingProc, 0);
    ASSERT_NE(dlg, nullptr);
    const auto icon = reinterpret_cast<HICON>(SendDlgItemMessageW(dlg, 400, STM_GETICON, 0, 0));
    // LoadIconW returns a shared icon, so asking for it again gives the same handle and the two
    // can be compared.
    EXPECT_EQ(icon, LoadIconW(self, MAKEINTRESOURCEW(101)));   // the shared icon at the system size
    RECT r{};
    GetClientRect(GetDlgItem(dlg, 400), &r);
    // The item has no cx or cy in the template, so this size comes from the icon.
    EXPECT_EQ(r.right, 32);
    EXPECT_EQ(r.bottom, 32);
    const auto bitmap = reinterpret_cast<HBITMAP>(SendDlgItemMessageW(dlg, 401, STM_GETIMAGE, IMAGE_BITMAP, 0));
    ASSERT_NE(bitmap, nullptr);
    BITMAP bm{};
    ASSERT_EQ(GetObjectW(ToGdiObj(bitmap), sizeof bm, &bm), static_cast<int>(sizeof bm));
    EXPECT_EQ(bm.bmWidth, 3);
    EXPECT_EQ(bm.bmHeight, 2);
    EXPECT_EQ(SendDlgItemMessageW(dlg, 402, STM_GETICON, 0, 0), 0);   // no such resource: an empty static
}

TEST_F(Dialogs, StaticPaintsWithTheBrushOfCtlColorStatic) {
    // Created before the dialog, so that it is there for the first painting.
    g_staticBrush = CreateSolidBrush(RGB(255, 0, 0));
    g_brushFor = 300;
    HWND dlg = Make(Popup({Static(u"", 300, SS_LEFT, 10, 10, 60, 20), Static(u"", 301, SS_LEFT, 10, 40, 60, 20),
                           Button(u"OK", IDOK, WS_TABSTOP | BS_DEFPUSHBUTTON, 10, 90)}));
    ASSERT_NE(dlg, nullptr);
    // GetUpdateRect is zero once nothing waits to be painted, so the pixel is not read before the
    // static has drawn.
    ASSERT_TRUE(PumpUntil([&] { RECT r; return !GetUpdateRect(dlg, &r, FALSE) && !GetUpdateRect(GetDlgItem(dlg, 300), &r, FALSE); }));
    // Subtracts the dialog's window corner, not its client corner, so the point is counted from
    // the outside of the frame. Five pixels inward keeps it off the static's border, and the empty
    // texts put no ink there.
    auto pixelOf = [&](int id) {
        RECT r{};
        GetWindowRect(GetDlgItem(dlg, id), &r);
        RECT d{};
        GetWindowRect(dlg, &d);
        return win::test::WindowPixel(dlg, r.left - d.left + 5, r.top - d.top + 5);
    };
    EXPECT_EQ(pixelOf(300), RGB(255, 0, 0));
    // RecordingProc returns FALSE for this id, so the default dialog colour applies. It shows that
    // the brush went to one static and not to both.
    EXPECT_EQ(pixelOf(301), GetSysColor(COLOR_3DFACE));
}

}  // namespace
}  // namespace kes::test
