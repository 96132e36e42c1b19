// user32's MessageBoxW, headless: until the window system draws dialogs, a box is recorded
// instead of shown. Every box appends one record to ui/messageboxes.log under the platform root
// (so a test reads what another process showed), writes "<caption>: <text>" to standard error,
// and is answered with IDOK at once.
#pragma once
#include "platform/rt/WinTypes.h"

#include <string>
#include <vector>

namespace win {

// Buttons, icons and modality (the documented bits).
constexpr UINT MB_OK = 0x00000000;
constexpr UINT MB_OKCANCEL = 0x00000001;
constexpr UINT MB_YESNO = 0x00000004;
constexpr UINT MB_ICONERROR = 0x00000010;
constexpr UINT MB_ICONQUESTION = 0x00000020;
constexpr UINT MB_ICONWARNING = 0x00000030;
constexpr UINT MB_ICONINFORMATION = 0x00000040;
constexpr UINT MB_SYSTEMMODAL = 0x00001000;
constexpr UINT MB_TASKMODAL = 0x00002000;
constexpr UINT MB_SETFOREGROUND = 0x00010000;
constexpr UINT MB_TOPMOST = 0x00040000;

// The answers.
constexpr int IDOK = 1;
constexpr int IDCANCEL = 2;
constexpr int IDYES = 6;
constexpr int IDNO = 7;

// A null caption is shown as "Error", a null text as an empty one, as Windows does.
int MessageBoxW(HWND owner, LPCWSTR text, LPCWSTR caption, UINT type);

namespace test {

// One box that a process of this root showed.
struct MessageBoxRecord {
    std::u16string caption;
    std::u16string text;
    UINT style = 0;
    ULONG_PTR owner = 0;   // the owner window's handle value in the showing process
    int answer = 0;
    DWORD processId = 0;
};

// Every box shown under the current root, oldest first, from any process.
std::vector<MessageBoxRecord> MessageBoxRecords();

}  // namespace test
}  // namespace win
