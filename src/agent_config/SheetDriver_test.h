// Test fixture: the applet's sheets driven from a thread of the test while the sheet's modal
// loop runs on the test's own thread, with the real agent as the service (RunningAgent).
#pragma once
#include "agent_config/ConfigApp.h"
#include "agent_config/RunningAgent_test.h"
#include "platform/file/File.h"
#include "platform/gdi/Gdi.h"
#include "platform/ui/controls/CommCtrl.h"
#include "platform/ui/input/Input.h"
#include "platform/ui/input/InputTest.h"
#include "platform/ui/window/Message.h"
#include "platform/ui/dialogs/MessageBox.h"
#include "platform/ui/window/ModalTest.h"
#include "platform/ui/window/Paint.h"
#include "platform/ui/dialogs/PropSheet.h"
#include "platform/ui/window/Window.h"
#include "platform/text/Text.h"

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kes::test {

using namespace std::chrono_literals;
using namespace win;   // the test files' own habit

class SheetDriver : public RunningAgent {
protected:
    void SetUp() override {
        RunningAgent::SetUp();
        std::filesystem::create_directories(ToLinuxPath(u"C:\\logs"));
        win::test::SetDiskFreeSpace(50000ull * 1024 * 1024);
    }
    void TearDown() override {
        m_app.reset();
        win::test::SetDiskFreeSpace(std::nullopt);
        RunningAgent::TearDown();
    }
    // The application object reads the agent key as it is now.
    void MakeApp() { m_app.emplace(); }

    static std::optional<DWORD> Dword(const char16_t* name) {
        CKSRegistry key(kAgentKey, HKEY_LOCAL_MACHINE, false);
        DWORD value = 0;
        if (!key.ReadDWORD(name, &value)) return std::nullopt;
        return value;
    }
    static std::u16string Text(const char16_t* name) {
        CKSRegistry key(kAgentKey, HKEY_LOCAL_MACHINE, false);
        WCHAR value[600] = {};
        if (!key.ReadString(name, value, sizeof value)) return u"(none)";
        return value;
    }
    static void WriteDword(const char16_t* name, DWORD value) {
        CKSRegistry key(kAgentKey, HKEY_LOCAL_MACHINE, true);
        ASSERT_TRUE(key.WriteDWORD(name, value));
    }

    // Closes the sheet the script left open. A message box in front of it (the control-code
    // warning when the agent is gone, say) would wait for a person with the test's thread in its
    // loop until ctest's time-out: it fails the test with its text and is answered instead.
    void CloseLeftOpen(HWND sheet) {
        for (int boxes = 0; IsWindow(sheet) && boxes < 8; ++boxes) {
            HWND box = win::test::WaitForModal(500, m_seen);
            if (box == nullptr) break;
            m_seen.push_back(box);
            const auto facts = win::test::ReadModal(box);
            if (!facts || !facts->messageBox) continue;
            ADD_FAILURE() << "a message box nobody answers came up: " << win::Utf16ToUtf8(facts->caption)
                          << ": " << win::Utf16ToUtf8(facts->text);
            PostMessageW(box, WM_COMMAND, static_cast<WPARAM>(MAKELONG(IDCANCEL, BN_CLICKED)), 0);
            PostMessageW(box, WM_COMMAND, static_cast<WPARAM>(MAKELONG(IDOK, BN_CLICKED)), 0);
        }
        if (IsWindow(sheet)) PostClick(sheet, IDCANCEL);
    }

    // The next modal window not seen yet, waiting up to that many platform milliseconds.
    HWND NextModal(DWORD bound = 20000) {
        HWND h = win::test::WaitForModal(bound, m_seen);
        if (h != nullptr) m_seen.push_back(h);
        return h;
    }
    static HWND Page(HWND sheet) {
        return reinterpret_cast<HWND>(SendMessageW(sheet, PSM_GETCURRENTPAGEHWND, 0, 0));
    }
    static void SelectPage(HWND sheet, int index) { SendMessageW(sheet, PSM_SETCURSEL, static_cast<WPARAM>(index), 0); }
    // A click whose handling opens a modal window: posted, so the caller can answer that window.
    static void PostClick(HWND dialog, int id) { PostMessageW(GetDlgItem(dialog, id), BM_CLICK, 0, 0); }
    static void Choose(HWND page, int combo, int index) {
        HWND box = GetDlgItem(page, combo);
        SendMessageW(box, CB_SETCURSEL, static_cast<WPARAM>(index), 0);
        SendMessageW(page, WM_COMMAND, static_cast<WPARAM>(MAKELONG(combo, CBN_SELCHANGE)), reinterpret_cast<LPARAM>(box));
    }
    static std::u16string ControlText(HWND page, int id) {
        WCHAR text[300] = {};
        GetWindowTextW(GetDlgItem(page, id), text, 300);
        return text;
    }
    // A message box comes up with the text; it is answered with the button.
    void Answer(const std::u16string& text, int button, DWORD bound = 20000) {
        HWND box = NextModal(bound);
        ASSERT_NE(box, nullptr) << "no box for " << testing::PrintToString(text);
        const auto facts = win::test::ReadModal(box);
        ASSERT_TRUE(facts);
        EXPECT_EQ(facts->text, text);
        EXPECT_TRUE(win::test::PressButton(box, button));
    }
    static void Keep(HWND window, const char* name) {
        if (const char* folder = std::getenv("KES_KEEP_PNG")) {
            RedrawWindow(window, nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW | RDW_ALLCHILDREN);
            win::test::WriteWindowPng(window, std::string(folder) + "/" + name + ".png");
        }
    }

    std::optional<CConfigApp> m_app;
    std::vector<HWND> m_seen;
};

}  // namespace kes::test
