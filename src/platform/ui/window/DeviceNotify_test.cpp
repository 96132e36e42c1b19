/*
 * Checks device notifications from registration to delivery with real windows of a test class. Its
 * window procedure copies the name and class out of each interface record, then passes the message
 * on to the shared log, so a test can ask both which window was reached and what the record held.
 * The fixture clears that log before each test, but not the copied values.
 */
#include "platform/ui/window/DeviceNotify.h"

#include "platform/rt/WinError.h"
#include "platform/ui/window/Window.h"
#include "support/HeadlessWindows.h"
#include "support/MessageLog.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

using namespace win;
using kes::test::MessageLog;

constexpr GUID kClassA = {0x25DBCE51, 0x6C8F, 0x4A72, {0x8A, 0x6D, 0xB5, 0x4C, 0x2B, 0x4F, 0xC8, 0x35}};
constexpr GUID kClassB = {0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55}};

std::u16string g_lastName;
GUID g_lastClass{};

// The record is valid only while the message is being handled, hence the copies. The general
// notice carries lParam 0 and leaves the last values as they were.
LRESULT Recorder(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_DEVICECHANGE && lParam) {
        const auto* record = reinterpret_cast<const DEV_BROADCAST_DEVICEINTERFACE_W*>(lParam);
        g_lastName = record->dbcc_name;
        g_lastClass = record->dbcc_classguid;
    }
    return MessageLog::Proc(hwnd, message, wParam, lParam);
}

class DeviceNotify : public kes::test::HeadlessWindows {
protected:
    void SetUp() override {
        HeadlessWindows::SetUp();
        MessageLog::Get().Clear();
        RegisterTestClass(u"KesDeviceWindow", Recorder);
    }
    HWND Make() {
        return CreateWindowExW(0, u"KesDeviceWindow", u"", 0, 0, 0, 10, 10, nullptr, nullptr, TestModule(), nullptr);
    }
    // The type can be varied so that a test can offer a filter that must be refused.
    static HDEVNOTIFY Register(HWND window, const GUID& guid, DWORD type = DBT_DEVTYP_DEVICEINTERFACE) {
        DEV_BROADCAST_DEVICEINTERFACE_W filter{};
        filter.dbcc_size = sizeof filter;
        filter.dbcc_devicetype = type;
        filter.dbcc_classguid = guid;
        return RegisterDeviceNotificationW(window, &filter, DEVICE_NOTIFY_WINDOW_HANDLE);
    }
};

TEST_F(DeviceNotify, ArrivalsAndRemovalsReachTheWindowsOfTheirClass) {
    const HWND a = Make(), b = Make();
    const HDEVNOTIFY na = Register(a, kClassA);
    const HDEVNOTIFY nb = Register(b, kClassB);
    ASSERT_NE(na, nullptr);
    ASSERT_NE(nb, nullptr);
    EXPECT_EQ(test::DeviceNotificationCount(a), 1);

    // Only the first window is registered for kClassA, so one is told.
    EXPECT_EQ(test::RaiseDeviceChange(DBT_DEVICEARRIVAL, kClassA, u"\\\\?\\HID#VID_0C27&PID_3BFA"), 1);
    EXPECT_TRUE(MessageLog::Get().Saw(a, WM_DEVICECHANGE));
    EXPECT_FALSE(MessageLog::Get().Saw(b, WM_DEVICECHANGE));
    EXPECT_EQ(g_lastName, u"\\\\?\\HID#VID_0C27&PID_3BFA");
    EXPECT_EQ(std::memcmp(&g_lastClass, &kClassA, sizeof(GUID)), 0);

    // The general notice goes to every registered window.
    EXPECT_EQ(test::RaiseDeviceChange(DBT_DEVNODES_CHANGED, GUID{}, u""), 2);

    EXPECT_TRUE(UnregisterDeviceNotification(na));
    // The first call erased the entry, so the same handle is now unknown.
    EXPECT_FALSE(UnregisterDeviceNotification(na));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    // The second window is still registered, but for kClassB, so nobody is told.
    EXPECT_EQ(test::RaiseDeviceChange(DBT_DEVICEREMOVECOMPLETE, kClassA, u"x"), 0);
    EXPECT_TRUE(UnregisterDeviceNotification(nb));
    DestroyWindow(a);
    DestroyWindow(b);
}

TEST_F(DeviceNotify, OtherFiltersAndWindowsThatAreNoneAreRefused) {
    const HWND a = Make();
    // The window is valid here, so the refusal comes from the device type 2 alone.
    EXPECT_EQ(Register(a, kClassA, 2), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    // The filter is good this time, which lets the call get as far as the window check.
    EXPECT_EQ(Register(reinterpret_cast<HWND>(0x7777), kClassA), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE));
    DestroyWindow(a);
}

}  // namespace
