/*
 * Checks the user settings against a registry under a temporary root, so each test starts without
 * stored values. Most tests write through one object and read through a second one, which proves
 * that the value went through the registry and not just through a member. Tables of member
 * pointers run the same steps over the text, flag and number settings. Further tests cover
 * defaults, length limits, separate users and window placements, the last of these also with a
 * real window from the headless window fixture.
 */
#include "shared/foundation/KSUserConfig.h"

#include "platform/registry/Registry.h"
#include "platform/security/Identity.h"
#include "platform/text/Text.h"
#include "platform/ui/window/Window.h"
#include "platform/ui/window/WinUser.h"
#include "support/HeadlessWindows.h"
#include "support/TempRoot.h"

#include <cstring>
#include <functional>
#include <string>

namespace {

using namespace win;

// Spelled out apart from the class's own constant. ValueCount opens this path, so the two must
// name the same key or the counts are wrong.
constexpr const WCHAR* kKey = u"Software\\Kestrova\\Kestrova Connect";

// Gives EXPECT_EQ texts to compare by content; two raw pointers would be compared by address.
std::u16string U(const CKSString& s) { return static_cast<const WCHAR*>(s); }

class KSUserConfigTest : public kes::test::TempRoot {
protected:
    // Counts the values by asking for index 0, 1, 2 and so on until the enumeration fails; `n` is
    // both the next index and the count so far. The key is opened without create, so counting does
    // not make it, and a key that is absent counts as 0.
    static DWORD ValueCount() {
        CKSRegistry key(kKey, HKEY_CURRENT_USER, false, true);
        DWORD n = 0;
        WCHAR name[256];
        DWORD chars = 256;
        while (key.EnumValue(n, name, &chars) == ERROR_SUCCESS) {
            ++n;
            // The call replaces the buffer size with the length of the name it found. Without the
            // reset the next longer name would not fit and the count would stop early.
            chars = 256;
        }
        return n;
    }
};

// Covers an object whose key exists but is empty, then one without a key: both must report the
// same defaults.
TEST_F(KSUserConfigTest, NewUserGetsEveryDefault) {
    CKSUserConfig cfg(true);
    ASSERT_NE(cfg.m_hKey, nullptr);
    EXPECT_EQ(ValueCount(), 0u);  // reading writes nothing
    struct Case {
        const char* what;
        DWORD member;
        DWORD expected;
    };
    // Flags widen to 1 or 0 here, so one table serves both flags and numbers.
    const Case numbers[] = {
        {"StartupLogin", cfg.m_startupLogin, 1},
        {"AutoSCLogin", cfg.m_autoSCLogin, 1},
        {"LoginConnect", cfg.m_loginConnect, 1},
        {"USBOnConnectOption", cfg.m_usbOnConnectOption, 0},
        {"USBOnAttachOption", cfg.m_usbOnAttachOption, 0},
        {"USBDisconnectOnTermination", cfg.m_usbDisconnectOnTermination, 1},
        {"SavePassword", cfg.m_savePassword, 1},
        {"StopOnExit", cfg.m_stopOnExit, 1},
        {"DisconnectOnExit", cfg.m_disconnectOnExit, 1},
        {"CheckUpdate", cfg.m_checkUpdate, 1},
        {"RunAsShell", cfg.m_runAsShell, 0},
        {"IdleTimeout", cfg.m_idleTimeout, 0xFFFFFFFF},
        {"ActionsOnIdle", cfg.m_actionsOnIdle, 0xFFFFFFFF},
    };
    for (const Case& c : numbers) EXPECT_EQ(c.member, c.expected) << c.what;
    EXPECT_EQ(U(cfg.m_hotkeys), u"C:O:M:L:X");
    for (const CKSString* text : {&cfg.m_username, &cfg.m_domain, &cfg.m_epd, &cfg.m_sessionImageId, &cfg.m_language})
        EXPECT_TRUE(text->IsEmpty());
    // The getters agree.
    EXPECT_TRUE(cfg.GetStartupLogin());
    // RunAsShell is the one flag that defaults to false, so this catches a getter that just
    // returns true.
    EXPECT_FALSE(cfg.GetRunAsShell());
    EXPECT_EQ(cfg.GetIdleTimeout(), 0xFFFFFFFFu);
    EXPECT_EQ(U(cfg.GetHotkeys()), u"C:O:M:L:X");

    // Without create and without a key: the same defaults, and writes fail.
    kes::test::ScopedTempRoot fresh;
    // The new root has no settings key and create is off, so nothing is opened and m_hKey stays
    // null. The constructor must still complete and fill in the defaults.
    CKSUserConfig none(false);
    EXPECT_EQ(none.m_hKey, nullptr);
    EXPECT_TRUE(none.GetCheckUpdate());
    // Writes need an open key; the setter reports the failure through its result.
    EXPECT_FALSE(none.SetCheckUpdate(false));
    EXPECT_FALSE(none.SetUsername(u"alice"));
}

TEST_F(KSUserConfigTest, SettersWriteAndANewObjectReadsThem) {
    CKSUserConfig cfg(true);
    // Pairs a value name with its setter and getter. The name is checked on its own through
    // ReadString, so a setter and getter that agree on a wrong name are still caught.
    struct Text {
        const WCHAR* name;
        bool (CKSUserConfig::*set)(const WCHAR*);
        CKSString (CKSUserConfig::*get)();
    };
    const Text texts[] = {
        {u"Username", &CKSUserConfig::SetUsername, &CKSUserConfig::GetUsername},
        {u"Domain", &CKSUserConfig::SetDomain, &CKSUserConfig::GetDomain},
        {u"EPD", &CKSUserConfig::SetEPD, &CKSUserConfig::GetEPD},
        {u"SessionImageId", &CKSUserConfig::SetSessionImageId, &CKSUserConfig::GetSessionImageId},
        {u"Language", &CKSUserConfig::SetLanguage, &CKSUserConfig::GetLanguage},
        {u"Hotkeys", &CKSUserConfig::SetHotkeys, &CKSUserConfig::GetHotkeys},
    };
    for (const Text& t : texts) {
        SCOPED_TRACE(Utf16ToUtf8(t.name));
        // The text differs for each setting, for example "v-Domain", so a value stored under a
        // neighbour's name is noticed.
        const std::u16string value = std::u16string(u"v-") + t.name;
        ASSERT_TRUE((cfg.*t.set)(value.c_str()));
        WCHAR stored[64];
        ASSERT_TRUE(cfg.ReadString(t.name, stored, sizeof stored));
        EXPECT_EQ(std::u16string(stored), value);
        // Opened without create: the key must already be there from `cfg`, and the value can only
        // come from the registry.
        CKSUserConfig again(false);
        EXPECT_EQ(U((again.*t.get)()), value);
    }
    // The getter is a std::function because GetLoginConnect takes a default and so does not fit a
    // plain member pointer; a lambda supplies it.
    struct Flag {
        const WCHAR* name;
        bool (CKSUserConfig::*set)(bool);
        std::function<bool(CKSUserConfig&)> get;
    };
    const Flag flags[] = {
        {u"StartupLogin", &CKSUserConfig::SetStartupLogin, &CKSUserConfig::GetStartupLogin},
        {u"AutoSCLogin", &CKSUserConfig::SetAutoSCLogin, &CKSUserConfig::GetAutoSCLogin},
        {u"LoginConnect", &CKSUserConfig::SetLoginConnect, [](CKSUserConfig& c) { return c.GetLoginConnect(true); }},
        {u"USBDisconnectOnTermination", &CKSUserConfig::SetUSBDisconnectOnTermination,
         &CKSUserConfig::GetUSBDisconnectOnTermination},
        {u"SavePassword", &CKSUserConfig::SetSavePassword, &CKSUserConfig::GetSavePassword},
        {u"StopOnExit", &CKSUserConfig::SetStopOnExit, &CKSUserConfig::GetStopOnExit},
        {u"DisconnectOnExit", &CKSUserConfig::SetDisconnectOnExit, &CKSUserConfig::GetDisconnectOnExit},
        {u"CheckUpdate", &CKSUserConfig::SetCheckUpdate, &CKSUserConfig::GetCheckUpdate},
    };
    for (const Flag& f : flags) {
        SCOPED_TRACE(Utf16ToUtf8(f.name));
        // These flags all default to true, so reading back false proves that the stored value was
        // used and not the fallback.
        for (bool value : {false, true}) {
            ASSERT_TRUE((cfg.*f.set)(value));
            // Neither 0 nor 1, so a query that leaves it unwritten cannot pass for a stored flag.
            DWORD raw = 7;
            DWORD type = 0;
            DWORD size = sizeof raw;
            ASSERT_EQ(RegQueryValueExW(cfg.m_hKey, f.name, nullptr, &type, reinterpret_cast<BYTE*>(&raw), &size),
                      ERROR_SUCCESS);
            EXPECT_EQ(type, REG_DWORD);
            EXPECT_EQ(raw, value ? 1u : 0u);
            CKSUserConfig again(false);
            EXPECT_EQ(f.get(again), value);
        }
    }
    struct Number {
        const WCHAR* name;
        bool (CKSUserConfig::*set)(DWORD);
        DWORD (CKSUserConfig::*get)();
    };
    const Number numbers[] = {
        {u"USBOnConnectOption", &CKSUserConfig::SetUSBOnConnectOption, &CKSUserConfig::GetUSBOnConnectOption},
        {u"USBOnAttachOption", &CKSUserConfig::SetUSBOnAttachOption, &CKSUserConfig::GetUSBOnAttachOption},
        {u"IdleTimeout", &CKSUserConfig::SetIdleTimeout, &CKSUserConfig::GetIdleTimeout},
        {u"ActionsOnIdle", &CKSUserConfig::SetActionsOnIdle, &CKSUserConfig::GetActionsOnIdle},
    };
    for (const Number& n : numbers) {
        SCOPED_TRACE(Utf16ToUtf8(n.name));
        // 12345 differs from both defaults of this group, 0 and 0xFFFFFFFF, so a fallback cannot
        // be mistaken for it.
        ASSERT_TRUE((cfg.*n.set)(12345));
        EXPECT_EQ(cfg.GetDWORD(n.name, 0), 12345u);
        CKSUserConfig again(false);
        EXPECT_EQ((again.*n.get)(), 12345u);
    }
    // "RunAsShell" has no setter; it is read as written by others.
    ASSERT_TRUE(cfg.WriteDWORD(u"RunAsShell", 2));
    // A stored 2 reads as true: a flag is set for a number other than 1 as well.
    EXPECT_TRUE(cfg.GetRunAsShell());
    // 6 texts, 8 flags, 4 numbers and RunAsShell make 19; a setter writing an extra or misnamed
    // value would change the count.
    EXPECT_EQ(ValueCount(), 19u);
}

TEST_F(KSUserConfigTest, ConnectAfterLoginFollowsTheMachineDefaultOnlyWhenAbsent) {
    CKSUserConfig cfg(true);
    // Nothing is stored yet, so the argument decides. The later call with true gives true, which
    // shows that this false was not written back. Once true is stored, an argument of false no
    // longer matters.
    EXPECT_FALSE(cfg.GetLoginConnect(false));
    EXPECT_FALSE(cfg.m_loginConnect);
    EXPECT_TRUE(cfg.GetLoginConnect(true));
    ASSERT_TRUE(cfg.SetLoginConnect(true));
    EXPECT_TRUE(cfg.GetLoginConnect(false));
}

// Walks each text setting through the longest text that fits, one character more, a short text, a
// deleted value and a value of another type.
TEST_F(KSUserConfigTest, TextsBeyondTheirLimitOrMissingAreEmpty) {
    CKSUserConfig cfg(true);
    struct Case {
        const WCHAR* name;
        int limit;
        CKSString (CKSUserConfig::*get)();
        const WCHAR* fallback;
    };
    const Case cases[] = {
        {u"Username", 255, &CKSUserConfig::GetUsername, u""},
        {u"Domain", 255, &CKSUserConfig::GetDomain, u""},
        {u"Language", 255, &CKSUserConfig::GetLanguage, u""},
        {u"EPD", 4095, &CKSUserConfig::GetEPD, u""},
        {u"SessionImageId", 4095, &CKSUserConfig::GetSessionImageId, u""},
        {u"Hotkeys", 255, &CKSUserConfig::GetHotkeys, u"C:O:M:L:X"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Utf16ToUtf8(c.name));
        // Exactly the limit, such as 255 characters; with the terminator it fills the
        // 256-character read buffer. One more character no longer fits, and the getter gives the
        // fallback instead of a shortened text.
        const std::u16string fits(static_cast<std::size_t>(c.limit), u'a');
        ASSERT_TRUE(cfg.WriteString(c.name, fits.c_str()));
        EXPECT_EQ(U((cfg.*c.get)()), fits);
        ASSERT_TRUE(cfg.WriteString(c.name, (fits + u"a").c_str()));
        EXPECT_EQ(U((cfg.*c.get)()), c.fallback);
        ASSERT_TRUE(cfg.WriteString(c.name, u"x"));
        // Puts a known text back into the member, so the fallback expected after the deletion
        // cannot be left over from the previous check.
        EXPECT_EQ(U((cfg.*c.get)()), u"x");
        ASSERT_TRUE(cfg.DeleteValue(c.name));
        EXPECT_EQ(U((cfg.*c.get)()), c.fallback);
        // Of another type: not read.
        ASSERT_TRUE(cfg.WriteDWORD(c.name, 1));
        // The value exists under the right name but holds a number, so it counts as missing.
        EXPECT_EQ(U((cfg.*c.get)()), c.fallback);
    }
}

TEST_F(KSUserConfigTest, EachUserHasTheirOwnSettings) {
    {
        // This object is closed before the identity changes, so its open key plays no part in what
        // follows.
        CKSUserConfig cfg(true);
        ASSERT_TRUE(cfg.SetUsername(u"alice"));
    }
    // While this object lives, HKEY_CURRENT_USER leads to bob's part of the registry; the first
    // user's name must not appear there.
    test::ScopedIdentity bob(test::MakeIdentity(u"bob", 1002, false));
    CKSUserConfig cfg(true);
    EXPECT_EQ(U(cfg.m_username), u"");
    ASSERT_TRUE(cfg.SetUsername(u"bob"));
    EXPECT_EQ(U(CKSUserConfig(false).GetUsername()), u"bob");
}

TEST_F(KSUserConfigTest, PlacementsRoundTrip) {
    CKSUserConfig cfg(true);
    // The length is left at zero on purpose: the save has to fill it in, as the check after it
    // shows.
    WINDOWPLACEMENT saved{};
    saved.flags = 2;
    saved.showCmd = 3;
    saved.ptMinPosition = {-1, -1};
    saved.ptMaxPosition = {-32000, 7};
    saved.rcNormalPosition = {10, 20, 810, 620};
    ASSERT_TRUE(cfg.SaveWindowPlacement(u"LoginWP", &saved));
    EXPECT_EQ(saved.length, 44u);
    DWORD type = 0, size = 0;
    // A null data pointer asks for the type and size alone. 44 bytes are eleven 4-byte fields:
    // three numbers, two points of two and a rectangle of four.
    ASSERT_EQ(RegQueryValueExW(cfg.m_hKey, u"LoginWP", nullptr, &type, nullptr, &size), ERROR_SUCCESS);
    EXPECT_EQ(type, REG_BINARY);
    EXPECT_EQ(size, 44u);

    WINDOWPLACEMENT read{};
    ASSERT_TRUE(CKSUserConfig(false).ReadWindowPlacement(u"LoginWP", &read));
    // The record has no padding between its fields, so comparing raw bytes is exact.
    EXPECT_EQ(std::memcmp(&read, &saved, sizeof read), 0);

    // A name that was never saved gives false.
    EXPECT_FALSE(cfg.ReadWindowPlacement(u"OptionsWP", &read));
    // Null name: nothing written.
    const DWORD before = ValueCount();
    cfg.SaveWindowPlacement(nullptr, &saved);
    EXPECT_EQ(ValueCount(), before);
    // Longer than a record, or a number: not read.
    const BYTE big[50] = {};
    ASSERT_TRUE(cfg.WriteBinary(u"ManageResWP", big, sizeof big));
    // 50 bytes do not fit a 44-byte record, and the read fails as a whole.
    EXPECT_FALSE(cfg.ReadWindowPlacement(u"ManageResWP", &read));
    ASSERT_TRUE(cfg.WriteDWORD(u"SelectResWP", 1));
    EXPECT_FALSE(cfg.ReadWindowPlacement(u"SelectResWP", &read));
    // A text value holding the record is accepted too.
    ASSERT_TRUE(cfg.WriteValue(u"SelectResWP", REG_SZ, &saved, sizeof saved));
    // The write just above replaced the number stored under this name, type included. A fresh
    // record makes sure that the bytes compared come from this read.
    WINDOWPLACEMENT fromText{};
    ASSERT_TRUE(cfg.ReadWindowPlacement(u"SelectResWP", &fromText));
    EXPECT_EQ(std::memcmp(&fromText, &saved, sizeof saved), 0);
}

// Gives the test below real window handles without a display.
class UserConfigWindowPlacement : public kes::test::HeadlessWindows {};

// A window's placement is saved as the window has it now; a window that is gone saves nothing.
TEST_F(UserConfigWindowPlacement, AWindowsPlacementIsSavedAsItIsNow) {
    RegisterTestClass(u"KSPlacementTest", DefWindowProcW);
    HWND window = CreateWindowExW(0, u"KSPlacementTest", u"", WS_OVERLAPPEDWINDOW, 10, 20, 300, 200, nullptr, nullptr,
                                  TestModule(), nullptr);
    ASSERT_NE(window, nullptr);
    // No settings key exists yet, so this also covers the key being made by the save.
    ASSERT_TRUE(CKSUserConfig::SaveWindowPlacementOf(window, u"LoginWP"));
    WINDOWPLACEMENT now{};
    now.length = sizeof now;
    ASSERT_TRUE(GetWindowPlacement(window, &now));
    WINDOWPLACEMENT read{};
    ASSERT_TRUE(CKSUserConfig(false).ReadWindowPlacement(u"LoginWP", &read));
    EXPECT_EQ(std::memcmp(&read, &now, sizeof read), 0);
    EXPECT_EQ(read.rcNormalPosition.left, 10);
    // The top edge at 20 plus a height of 200; the rectangle stores edges, not sizes.
    EXPECT_EQ(read.rcNormalPosition.bottom, 220);

    DestroyWindow(window);
    // The handle no longer names a window, so GetWindowPlacement fails before the registry is
    // reached, and the read that follows finds no such value.
    EXPECT_FALSE(CKSUserConfig::SaveWindowPlacementOf(window, u"OptionsWP"));
    EXPECT_FALSE(CKSUserConfig(false).ReadWindowPlacement(u"OptionsWP", &read));
}

}  // namespace
