// Test hooks for modal windows: wait for the next dialog or message box on whatever thread opens
// it, read it, and answer it as a person would. Production code never calls these.
#pragma once
#include "platform/ui/window/WinUser.h"

#include <optional>
#include <string>
#include <vector>

namespace win::test {

// While on, this process's message boxes wait for an answer (from a test thread) instead of
// answering their default button at once. The headless window fixture turns it on.
void ExpectAnswers(bool on);
bool AnswersExpected();

struct ControlFacts {
    HWND hwnd = nullptr;
    int id = 0;
    std::u16string className;
    std::u16string text;
    DWORD style = 0;
    bool visible = false;
    bool enabled = false;
    UINT check = 0;   // BM_GETCHECK of buttons
};

struct ModalFacts {
    HWND hwnd = nullptr;
    DWORD threadId = 0;
    HWND owner = nullptr;
    std::u16string caption;
    std::u16string text;   // a message box's message (its static with id 0xFFFF)
    bool messageBox = false;
    std::vector<ControlFacts> controls;
};

// The first window running a modal loop that `skip` does not hold, waiting up to `milliseconds`
// (platform time) for one; null when none came. A window counts once it is shown (an MFC dialog
// shows in its loop's first idle time), its loop has gone idle, or a later modal loop of its thread
// runs.
HWND WaitForModal(DWORD milliseconds, const std::vector<HWND>& skip = {});
std::optional<ModalFacts> ReadModal(HWND dialog);

// Answers, from any thread; false when the dialog or control is not there.
bool SetControlText(HWND dialog, int id, const std::u16string& text);
bool CheckControl(HWND dialog, int id, UINT check);
// Presses an enabled button as a click would (BN_CLICKED to the dialog).
bool PressButton(HWND dialog, int id);
// The button whose text, '&' left out and case ignored, is `text`.
bool PressButtonWithText(HWND dialog, const std::u16string& text);
bool EndModal(HWND dialog, INT_PTR result);

}  // namespace win::test
