// Test fixture: a fresh headless window system per test, in a platform root of its own. A test
// that leaves windows or running modal loops behind fails. Message boxes wait for the test's
// answer (win::test::ExpectAnswers).
#pragma once
#include "platform/ui/window/WinUser.h"
#include "support/TempRoot.h"

#include <functional>

namespace kes::test {

class HeadlessWindows : public TempRoot {
protected:
    void SetUp() override;
    void TearDown() override;

    // Registers a class of the test module (0x400000) with the procedure and class style.
    static win::ATOM RegisterTestClass(const char16_t* name, win::WNDPROC proc, win::UINT style = 0);
    static win::HINSTANCE TestModule() { return reinterpret_cast<win::HINSTANCE>(0x400000); }

    // Translates and dispatches what the calling thread's queue holds now.
    static void Pump();
    // Pumps (waiting for messages) until `done` holds; false when it did not within the bound
    // (platform milliseconds).
    static bool PumpUntil(const std::function<bool()>& done, win::DWORD milliseconds = 5000);
};

}  // namespace kes::test
