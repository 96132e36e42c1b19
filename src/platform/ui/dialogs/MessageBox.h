// user32's MessageBoxW: a dialog made in memory with the icon, the text wrapped within the work
// area and the buttons the type asks for, run modally on the calling thread.
//
// Every box appends one record to ui/messageboxes.log under the platform root (so a test reads
// what another process showed). Where tests answer boxes (win::test::ExpectAnswers in this
// process, or an answer script ui/messagebox-answers.txt under the root) a box waits for its
// answer as for a person; a program running headless without either writes "<caption>: <text>"
// to standard error and answers the default button at once, nobody being able to see the box
// (on an X server the box is shown).
#pragma once
#include "platform/rt/WinTypes.h"
#include "platform/ui/dialogs/Dialog.h"

#include <string>
#include <vector>

namespace win {

// Buttons, default button, icons and modality (the documented bits).
constexpr UINT MB_OK = 0x00000000;
constexpr UINT MB_OKCANCEL = 0x00000001;
constexpr UINT MB_ABORTRETRYIGNORE = 0x00000002;
constexpr UINT MB_YESNOCANCEL = 0x00000003;
constexpr UINT MB_YESNO = 0x00000004;
constexpr UINT MB_RETRYCANCEL = 0x00000005;
constexpr UINT MB_TYPEMASK = 0x0000000F;
constexpr UINT MB_ICONHAND = 0x00000010;
constexpr UINT MB_ICONERROR = MB_ICONHAND;
constexpr UINT MB_ICONSTOP = MB_ICONHAND;
constexpr UINT MB_ICONQUESTION = 0x00000020;
constexpr UINT MB_ICONEXCLAMATION = 0x00000030;
constexpr UINT MB_ICONWARNING = MB_ICONEXCLAMATION;
constexpr UINT MB_ICONASTERISK = 0x00000040;
constexpr UINT MB_ICONINFORMATION = MB_ICONASTERISK;
constexpr UINT MB_ICONMASK = 0x000000F0;
constexpr UINT MB_DEFBUTTON1 = 0x00000000;
constexpr UINT MB_DEFBUTTON2 = 0x00000100;
constexpr UINT MB_DEFBUTTON3 = 0x00000200;
constexpr UINT MB_DEFMASK = 0x00000F00;
constexpr UINT MB_APPLMODAL = 0x00000000;
constexpr UINT MB_SYSTEMMODAL = 0x00001000;
constexpr UINT MB_TASKMODAL = 0x00002000;
constexpr UINT MB_SETFOREGROUND = 0x00010000;
constexpr UINT MB_TOPMOST = 0x00040000;

// The pressed button's id. A null caption is shown as "Error", a null text as an empty one, as
// Windows does. A box destroyed by anything but its own buttons answers 0 with
// ERROR_INVALID_WINDOW_HANDLE.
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

// One line of an answer script: a box whose caption is `match`, or whose text contains it, is
// answered by pressing the button with the id or the text (ignoring '&' and case) `answer`.
struct ScriptedAnswer {
    std::u16string match;
    std::u16string answer;
};
// Writes the root's answer script (ui/messagebox-answers.txt) for programs a test starts.
bool WriteAnswerScript(const std::vector<ScriptedAnswer>& answers);

}  // namespace test
}  // namespace win
