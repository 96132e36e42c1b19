// The clipboard on an X server: text another X program copies (xclip) pastes into a dialog's
// edit with Ctrl+V, and text copied from the edit with Ctrl+C is what other programs paste.
#include "platform/resources/DialogResource.h"
#include "platform/text/Text.h"
#include "platform/ui/controls/Controls.h"
#include "platform/ui/controls/StdControls.h"
#include "platform/ui/dialogs/Dialog.h"
#include "platform/ui/window/Message.h"
#include "platform/ui/window/Window.h"
#include "support/ScreenWindows.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kes::test {
namespace {

using namespace win;

constexpr int kUser = 10, kPassword = 11;

struct Edits {
    std::mutex lock;
    std::condition_variable changed;
    std::u16string user, password;
    POINT userCentre{};   // on the screen
};
Edits& Seen() {
    static Edits e;
    return e;
}

INT_PTR Login(HWND dialog, UINT message, WPARAM wParam, LPARAM) {
    switch (message) {
    case WM_INITDIALOG: {
        RECT r{};
        GetWindowRect(GetDlgItem(dialog, kUser), &r);
        std::lock_guard<std::mutex> g(Seen().lock);
        Seen().userCentre = {(r.left + r.right) / 2, (r.top + r.bottom) / 2};
        return TRUE;
    }
    case WM_COMMAND: {
        const int id = LOWORD(wParam);
        if ((id == kUser || id == kPassword) && HIWORD(wParam) == EN_CHANGE) {
            WCHAR buffer[128] = {};
            GetDlgItemTextW(dialog, id, buffer, 128);
            {
                std::lock_guard<std::mutex> g(Seen().lock);
                (id == kUser ? Seen().user : Seen().password) = buffer;
            }
            Seen().changed.notify_all();
            return TRUE;
        }
        if (id == IDCANCEL || id == IDOK) EndDialog(dialog, id);
        return TRUE;
    }
    default: return FALSE;
    }
}

DialogItemDecl Item(WORD atom, const char16_t* text, DWORD id, DWORD style, short x, short y, short cx, short cy) {
    return {.classAtom = atom, .text = text, .id = id, .style = WS_VISIBLE | WS_CHILD | style, .x = x, .y = y, .cx = cx, .cy = cy};
}

class X11ClipboardTest : public ScreenWindows {
protected:
    void SetUp() override {
        ScreenWindows::SetUp();
        if (IsSkipped()) return;   // no X server or xdotool
        if (!Xvfb::HasTool("xclip")) GTEST_SKIP() << "xclip is not installed";
        std::lock_guard<std::mutex> g(Seen().lock);
        Seen().user.clear();
        Seen().password.clear();
    }
    // What other X programs paste now ("" when nobody offers text).
    std::string Pasted() const {
        std::string out;
        if (Tool({"xclip", "-o", "-selection", "clipboard"}, &out) != 0) return {};
        return out;
    }
    // Asks again until the answer is `want`, within the bound: other X programs take the
    // selection in their own time.
    bool PastedBecomes(const std::string& want) const {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < end)
            if (Pasted() == want) return true;
        return false;
    }
    static bool UserBecomes(const std::u16string& want) {
        std::unique_lock<std::mutex> g(Seen().lock);
        return Seen().changed.wait_for(g, std::chrono::seconds(20), [&] { return Seen().user == want; });
    }
    static bool PasswordBecomes(const std::u16string& want) {
        std::unique_lock<std::mutex> g(Seen().lock);
        return Seen().changed.wait_for(g, std::chrono::seconds(20), [&] { return Seen().password == want; });
    }
    int Keys(const std::vector<std::string>& keys) const {
        std::vector<std::string> argv{"xdotool", "search", "--sync", "--onlyvisible", "--name", "^Kestrova login$",
                                      "windowfocus", "--sync", "key", "--delay", "20"};
        argv.insert(argv.end(), keys.begin(), keys.end());
        return Tool(argv);
    }
};

// A login dialog: a user name and a password edit, OK and Cancel.
std::vector<BYTE> LoginDialog() {
    const DialogDecl decl{
        .style = WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_SETFONT | WS_VISIBLE, .x = 10, .y = 10,
        .cx = 200, .cy = 80, .caption = u"Kestrova login", .pointSize = 8, .face = u"MS Shell Dlg",
        .items = {Item(kStaticAtom, u"&User name:", 0xFFFF, SS_LEFT, 10, 12, 50, 8),
                  Item(kEditAtom, u"", kUser, WS_TABSTOP | WS_BORDER | ES_AUTOHSCROLL, 65, 10, 120, 12),
                  Item(kStaticAtom, u"&Password:", 0xFFFF, SS_LEFT, 10, 30, 50, 8),
                  Item(kEditAtom, u"", kPassword, WS_TABSTOP | WS_BORDER | ES_AUTOHSCROLL | ES_PASSWORD, 65, 28, 120, 12),
                  Item(kButtonAtom, u"OK", IDOK, WS_TABSTOP | BS_DEFPUSHBUTTON, 80, 56, 50, 14),
                  Item(kButtonAtom, u"Cancel", IDCANCEL, WS_TABSTOP | BS_PUSHBUTTON, 140, 56, 50, 14)}};
    return BuildDialogTemplate(decl);
}

TEST_F(X11ClipboardTest, TextPastesFromOtherProgramsIntoTheEditAndCopiesBackButNotFromAPassword) {
    const std::vector<BYTE> image = LoginDialog();
    bool pastedIn = false, copiedOut = false, passwordTyped = false;
    std::string afterPassword;
    std::thread driver([&] {
        // Another program copies; the focus starts in the user name.
        Tool({"sh", "-c", "printf 'alice@corp.example' | xclip -selection clipboard"});
        if (PastedBecomes("alice@corp.example") && Keys({"ctrl+v"}) == 0) pastedIn = UserBecomes(u"alice@corp.example");
        // Changed here, then copied: the other program pastes our text.
        if (pastedIn && Keys({"minus", "x", "shift+Home", "ctrl+c"}) == 0) copiedOut = PastedBecomes("alice@corp.example-x");
        // Copying from the password edit leaves the clipboard alone.
        if (Keys({"Tab", "p", "w", "shift+Home", "ctrl+c", "ctrl+Insert"}) == 0) passwordTyped = PasswordBecomes(u"pw");
        afterPassword = Pasted();
        Keys({"Escape"});
    });
    const INT_PTR r = DialogBoxIndirectParamW(TestModule(), image.data(), nullptr, Login, 0);
    driver.join();
    EXPECT_EQ(r, IDCANCEL);
    EXPECT_TRUE(pastedIn);
    EXPECT_TRUE(copiedOut);
    EXPECT_TRUE(passwordTyped);
    EXPECT_EQ(afterPassword, "alice@corp.example-x");
}

// The edit's context menu on the screen: a right click opens it and its commands answer their
// mnemonics: Select All, Copy (other programs paste it), Delete, Paste.
TEST_F(X11ClipboardTest, TheEditsContextMenuSelectsCopiesDeletesAndPastes) {
    const std::vector<BYTE> image = LoginDialog();
    bool typed = false, copied = false, deleted = false, pasted = false;
    std::thread driver([&] {
        const auto menu = [&](const char* key) {
            POINT at{};
            {
                std::lock_guard<std::mutex> g(Seen().lock);
                at = Seen().userCentre;
            }
            return Tool({"xdotool", "mousemove", std::to_string(at.x), std::to_string(at.y), "click", "3", "key", key}) == 0;
        };
        if (Keys({"b", "o", "b"}) == 0) typed = UserBecomes(u"bob");
        if (typed && menu("a") && menu("c")) copied = PastedBecomes("bob");
        if (copied && menu("d")) deleted = UserBecomes(u"");
        if (deleted && menu("p")) pasted = UserBecomes(u"bob");
        Keys({"Escape"});
    });
    const INT_PTR r = DialogBoxIndirectParamW(TestModule(), image.data(), nullptr, Login, 0);
    driver.join();
    EXPECT_EQ(r, IDCANCEL);
    EXPECT_TRUE(typed);
    EXPECT_TRUE(copied);
    EXPECT_TRUE(deleted);
    EXPECT_TRUE(pasted);
}

}  // namespace
}  // namespace kes::test
