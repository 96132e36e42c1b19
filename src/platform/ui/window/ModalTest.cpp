/*
 * Plays the part of the person at a modal window: finds it, reads it and answers it. WaitForModal
 * searches the shared window table under the lock and sleeps on the change signal until a window
 * qualifies; the other functions then work on that handle through ordinary window calls and
 * messages. WaitForModal pumps no messages, so a modal window of the calling thread makes no
 * progress during it.
 */
#include "platform/ui/window/ModalTest.h"

#include "platform/rt/WinError.h"
#include "platform/ui/controls/Controls.h"
#include "platform/ui/dialogs/Dialog.h"
#include "platform/ui/dialogs/DialogState.h"
#include "platform/ui/window/Message.h"
#include "platform/ui/window/ModalLoop.h"
#include "platform/ui/window/Window.h"
#include "platform/ui/window/WindowSystem.h"

#include <algorithm>
#include <atomic>

namespace win::test {

using namespace ui_detail;

namespace {

std::atomic<bool>& Expected() {
    static std::atomic<bool> on{false};
    return on;
}

std::u16string TextOf(HWND w) {
    const int n = GetWindowTextLengthW(w);
    // One more than the length, because GetWindowTextW counts the terminator: "OK" needs 3 and
    // returns 2. The text is then cut to what was really copied, as it may have changed between
    // the calls.
    std::u16string text(static_cast<std::size_t>(n) + 1, u'\0');
    const int got = GetWindowTextW(w, reinterpret_cast<LPWSTR>(text.data()), n + 1);
    text.resize(static_cast<std::size_t>(std::max(got, 0)));
    return text;
}

std::u16string ClassOf(HWND w) {
    WCHAR name[64]{};
    const int n = GetClassNameW(w, name, 64);
    return std::u16string(reinterpret_cast<const char16_t*>(name), static_cast<std::size_t>(std::max(n, 0)));
}

// FoldCase yields upper case, so the name compared with has to be written that way.
bool IsButton(HWND w) { return FoldCase(ClassOf(w)) == u"BUTTON"; }

std::u16string WithoutPrefix(const std::u16string& text) {
    std::u16string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Drops the mark and keeps what follows: "&Yes" gives "Yes" and "A && B" gives "A & B". A
        // single & at the very end stays.
        if (text[i] == u'&' && i + 1 < text.size()) ++i;
        out += text[i];
    }
    return out;
}

HWND Control(HWND dialog, int id) {
    if (!IsWindow(dialog)) return nullptr;
    return GetDlgItem(dialog, id);
}

}  // namespace

void ExpectAnswers(bool on) { Expected() = on; }
bool AnswersExpected() { return Expected(); }

namespace {
// A modal window counts once a person could see it: shown (an MFC dialog is shown by its loop's
// first idle time), or its loop gone idle (one that stays hidden), or a later modal loop of its
// thread running (a box its first handling opened, before which its own loop does not go idle).
bool Shown(DWORD value, const Window& w) {
    if ((w.style & WS_VISIBLE) || w.modalIdle) return true;
    // Reads the window table, so the caller must hold the lock. A higher key is taken as a later
    // window.
    for (auto& [other, o] : S().windows)
        if (other > value && !o->dead && o->modalDepth > 0 && o->tid == w.tid) return true;
    return false;
}
}  // namespace

HWND WaitForModal(DWORD milliseconds, const std::vector<HWND>& skip) {
    auto deadline = sync_detail::DeadlineAfter(milliseconds);
    // Held during the search and released only while waiting, so a change cannot slip in between
    // an empty search and the sleep.
    Guard g(Lock());
    for (;;) {
        HWND found = nullptr;
        DWORD lowest = 0;
        for (auto& [value, w] : S().windows) {
            if (w->dead || w->destroying || w->modalDepth <= 0) continue;
            if (std::find(skip.begin(), skip.end(), w->hwnd) != skip.end()) continue;
            if (!Shown(value, *w)) continue;
            // With several candidates the lowest key wins whatever the table's order; `skip` lets
            // a caller pass over windows it has already seen.
            if (!found || value < lowest) {
                found = w->hwnd;
                lowest = value;
            }
        }
        if (found) return found;
        // No deadline means waiting without limit. Otherwise a wake-up leads to another search,
        // and null is returned only once the time is really up.
        if (!deadline) ChangeSignal().wait(g);
        else if (ChangeSignal().wait_until(g, *deadline) == std::cv_status::timeout && Clock::now() >= *deadline)
            return nullptr;
    }
}

std::optional<ModalFacts> ReadModal(HWND dialog) {
    if (!IsWindow(dialog)) return std::nullopt;
    ModalFacts f;
    f.hwnd = dialog;
    f.threadId = GetWindowThreadProcessId(dialog, nullptr);
    f.owner = GetWindow(dialog, GW_OWNER);
    f.caption = TextOf(dialog);
    for (HWND c = GetWindow(dialog, GW_CHILD); c; c = GetWindow(c, GW_HWNDNEXT)) {
        ControlFacts cf;
        cf.hwnd = c;
        cf.id = static_cast<int>(GetWindowLongPtrW(c, GWLP_ID));
        cf.className = ClassOf(c);
        cf.text = TextOf(c);
        cf.style = static_cast<DWORD>(GetWindowLongPtrW(c, GWL_STYLE));
        cf.visible = IsWindowVisible(c) != FALSE;
        cf.enabled = IsWindowEnabled(c) != FALSE;
        // A send to another thread returns only when that thread handles messages, so a busy
        // dialog holds up the reading.
        if (IsButton(c)) cf.check = static_cast<UINT>(SendMessageW(c, BM_GETCHECK, 0, 0));
        // A static control with id 0xFFFF marks a message box, and its text becomes the box's
        // text. The id is compared as an int, so one stored as -1 does not match.
        if (cf.id == 0xFFFF && FoldCase(cf.className) == u"STATIC") {
            f.text = cf.text;
            f.messageBox = true;
        }
        f.controls.push_back(std::move(cf));
    }
    return f;
}

bool SetControlText(HWND dialog, int id, const std::u16string& text) {
    HWND c = Control(dialog, id);
    return c && SetWindowTextW(c, reinterpret_cast<LPCWSTR>(text.c_str()));
}

bool CheckControl(HWND dialog, int id, UINT check) {
    HWND c = Control(dialog, id);
    if (!c) return false;
    // Sets the mark without a click, so the dialog gets no click notification.
    SendMessageW(c, BM_SETCHECK, check, 0);
    return true;
}

bool PressButton(HWND dialog, int id) {
    HWND c = Control(dialog, id);
    if (!c || !IsWindowEnabled(c)) return false;
    // Returns when the click has been handled. If the handler opens another modal window, that is
    // only after that window has closed.
    SendMessageW(c, BM_CLICK, 0, 0);
    return true;
}

bool PressButtonWithText(HWND dialog, const std::u16string& text) {
    if (!IsWindow(dialog)) return false;
    const std::u16string wanted = FoldCase(WithoutPrefix(text));
    for (HWND c = GetWindow(dialog, GW_CHILD); c; c = GetWindow(c, GW_HWNDNEXT)) {
        // A disabled button is passed over, so a later enabled one with the same text can still be
        // pressed.
        if (!IsButton(c) || FoldCase(WithoutPrefix(TextOf(c))) != wanted || !IsWindowEnabled(c)) continue;
        SendMessageW(c, BM_CLICK, 0, 0);
        return true;
    }
    return false;
}

bool EndModal(HWND dialog, INT_PTR result) {
    // Windows with dialog state end through EndDialog; for others the loop's end flag is set
    // directly.
    if (DialogStateOf(dialog)) return EndDialog(dialog, result) != FALSE;
    return EndModalLoop(dialog, result) != FALSE;
}

}  // namespace win::test
