// The fixture of the edit, list box, combo box and scroll-bar tests.
#include "platform/ui/controls/ControlDialog_test.h"

#include "platform/gdi/Gdi.h"
#include "platform/rt/Clock.h"
#include "platform/sync/Wait.h"
#include "platform/ui/input/InputTest.h"
#include "platform/ui/window/Message.h"
#include "platform/ui/window/Window.h"

#include <cstdlib>

namespace kes::test {

using namespace win;

namespace {

// Builds a dialog from item declarations, records what its controls tell it and gives tests the
// means to pump, click and read back. Recorder is the dialog procedure: it appends command,
// measure, draw and delete messages to the one log that ControlDialog::Log owns, and tests read
// that log directly or through CodesOf. Make creates the dialog, DialogPumpUntil drives its
// messages, and TearDown destroys it.
INT_PTR Recorder(HWND, UINT message, WPARAM wParam, LPARAM lParam) {
    auto& log = ControlDialog::Log();
    switch (message) {
    case WM_INITDIALOG:
        return TRUE;
    case WM_COMMAND:
        log.push_back({message, LOWORD(wParam), HIWORD(wParam)});
        return TRUE;
    case WM_MEASUREITEM: {
        auto* mis = reinterpret_cast<MEASUREITEMSTRUCT*>(lParam);
        log.push_back({message, static_cast<int>(mis->CtlID), static_cast<int>(mis->itemID), mis->itemData});
        // The height follows the item data so that rows can differ: data 35 gives 20 + 3 = 23, and
        // the result stays within 20 to 35.
        mis->itemHeight = 20 + static_cast<UINT>(mis->itemData % 16);   // 20 for rows without data
        return TRUE;
    }
    case WM_DRAWITEM: {
        auto* dis = reinterpret_cast<DRAWITEMSTRUCT*>(lParam);
        log.push_back({message, static_cast<int>(dis->CtlID), static_cast<int>(dis->itemID), dis->itemData, dis->itemState});
        // Filling by the selected state alone makes the selection visible in a saved picture.
        FillRect(dis->hDC, &dis->rcItem, GetSysColorBrush((dis->itemState & ODS_SELECTED) ? COLOR_HIGHLIGHT : COLOR_WINDOW));
        return TRUE;
    }
    case WM_DELETEITEM: {
        auto* del = reinterpret_cast<DELETEITEMSTRUCT*>(lParam);
        log.push_back({message, static_cast<int>(del->CtlID), static_cast<int>(del->itemID), del->itemData});
        return TRUE;
    }
    default:
        return FALSE;
    }
}

}  // namespace

std::vector<Told>& ControlDialog::Log() {
    // Static because Recorder is a plain function with no fixture to reach; the log is therefore
    // shared by all tests and cleared around each one.
    static std::vector<Told> log;
    return log;
}

void ControlDialog::SetUp() {
    HeadlessWindows::SetUp();
    Log().clear();
}

void ControlDialog::TearDown() {
    // Destroying comes before clearing, since owner-drawn controls can send WM_DELETEITEM while
    // they go and Recorder would log it. A test may have closed the dialog itself, hence the
    // IsWindow check.
    if (m_dialog && IsWindow(m_dialog)) DestroyWindow(m_dialog);
    Log().clear();
    HeadlessWindows::TearDown();
}

HWND ControlDialog::Make(std::vector<DialogItemDecl> items) {
    DialogDecl decl{.style = WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_SETFONT | WS_VISIBLE,
                    .x = 10, .y = 10, .cx = 220, .cy = 140, .caption = u"Kestrova controls", .pointSize = 8,
                    .face = u"MS Shell Dlg", .items = std::move(items)};
    m_image = BuildDialogTemplate(decl);
    // Recorder already runs during creation, so the log may hold entries by the time this returns.
    m_dialog = CreateDialogIndirectParamW(TestModule(), m_image.data(), nullptr, Recorder, 0);
    return m_dialog;
}

bool ControlDialog::DialogPumpUntil(const std::function<bool()>& done) {
    ULONGLONG end = GetTickCount64() + 10000;
    for (;;) {
        MSG m;
        while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) {
            // The dialog gets each message first, for Tab, arrow and default-button handling; what
            // it takes must not be dispatched again.
            if (!m_dialog || !IsDialogMessageW(m_dialog, &m)) {
                TranslateMessage(&m);
                DispatchMessageW(&m);
            }
        }
        // Tested after the queue is drained and before the deadline, so a condition met during the
        // last wait still counts.
        if (done()) return true;
        ULONGLONG now = GetTickCount64();
        if (now >= end) return false;
        // With no handles, only new input or the remaining time ends the wait; now is below end
        // here, so the subtraction cannot wrap.
        MsgWaitForMultipleObjects(0, nullptr, FALSE, static_cast<DWORD>(end - now), QS_ALLINPUT);
    }
}

bool ControlDialog::Settle() {
    // The high word holds the kinds of message still queued; zero means nothing is waiting.
    return DialogPumpUntil([] { return HIWORD(GetQueueStatus(QS_ALLINPUT)) == 0; });
}

std::vector<int> ControlDialog::CodesOf(int id) const {
    std::vector<int> codes;
    // Only WM_COMMAND entries count, because the other messages keep an item index where the
    // notification code stands.
    for (const Told& t : Log())
        if (t.message == WM_COMMAND && t.id == id) codes.push_back(t.code);
    return codes;
}

void ControlDialog::ClickAt(HWND window, int x, int y) {
    POINT p{x, y};
    ClientToScreen(window, &p);
    win::test::Click(p.x, p.y);
}

std::u16string ControlDialog::TextOf(HWND window) {
    const int n = GetWindowTextLengthW(window);
    // One extra unit takes the terminator GetWindowTextW writes; the later resize drops it again.
    std::u16string t(static_cast<std::size_t>(n) + 1, u'\0');
    GetWindowTextW(window, reinterpret_cast<LPWSTR>(t.data()), n + 1);
    t.resize(static_cast<std::size_t>(n));
    return t;
}

bool ControlDialog::SavePicture(const std::string& name) const {
    if (!win::test::WriteWindowPng(m_dialog, RootPath() + "/" + name + ".png")) return false;
    // With the variable set, a second copy goes to that directory and its outcome becomes the
    // result.
    if (const char* dir = std::getenv("KES_PICTURE_DIR")) return win::test::WriteWindowPng(m_dialog, std::string(dir) + "/" + name + ".png");
    return true;
}

}  // namespace kes::test
