// Test fixture: the window system on a private X server (Xvfb) instead of headless, for tests
// about the screen. Skips when Xvfb or xdotool is not installed. The connection and its reader
// thread end with the test, before the server does.
#pragma once
#include "support/HeadlessWindows.h"
#include "support/Xvfb.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kes::test {

class ScreenWindows : public HeadlessWindows {
protected:
    void SetUp() override;
    void TearDown() override;

    // Whether the test's X server repeats held keys (off unless a fixture needs it).
    virtual bool KeysRepeat() const { return false; }
    Xvfb& Server() { return *m_server; }
    // Runs xdotool (or another tool) against the server; its exit status.
    int Tool(const std::vector<std::string>& argv, std::string* output = nullptr) const;
    // Pumps until the window's X window is viewable (xdotool finds it by its exact title).
    bool PumpUntilViewable(const std::u16string& title);
    // Pumps until the condition holds, looking again every few milliseconds also without a
    // message (other X clients change the screen without telling this thread); false after the
    // bound.
    bool PumpUntilScreen(const std::function<bool()>& done, unsigned milliseconds = 20000);
    // The same as the framework's loop pumps: each message is offered to the windows'
    // PreTranslateMessage first (tool tips take a list's mouse messages there, lists their keys).
    static bool PumpTranslatedUntil(const std::function<bool()>& done, unsigned milliseconds = 20000);

private:
    std::unique_ptr<Xvfb> m_server;
};

}  // namespace kes::test
