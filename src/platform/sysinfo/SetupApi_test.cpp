/*
 * Checks the keyboard listing in two layers: the parser on fixed kernel text, and the handle
 * functions on lists the test supplies. The handle tests install their list before they ask for a
 * set, because the set copies it at that moment; they then enumerate and destroy the set. Clean-up
 * puts the kernel's list back, so no test sees another's keyboards.
 */
#include "platform/sysinfo/SetupApi.h"

#include "support/TempRoot.h"

#include <cstring>

namespace {

using namespace win;

class SetupApiTest : public kes::test::TempRoot {
protected:
    // The list belongs to the process, so it would outlive the test if it were not reset here.
    void TearDown() override {
        test::SetKeyboards(std::nullopt);
        TempRoot::TearDown();
    }
    // Asks for index 0, 1, 2 and so on until a call fails, so the first failing index is the
    // number of devices. The last error shows that the walk stopped at the end of the set and not
    // on a bad handle or size.
    static int Count(HDEVINFO set) {
        SP_DEVINFO_DATA data{};
        data.cbSize = sizeof data;
        int n = 0;
        while (SetupDiEnumDeviceInfo(set, static_cast<DWORD>(n), &data)) ++n;
        EXPECT_EQ(GetLastError(), ERROR_NO_MORE_ITEMS);
        return n;
    }
};

// What a laptop's kernel lists: a lid switch, a power button, the built-in keyboard, a mouse and
// a USB keyboard's two halves (its media keys come as a second device without letters).
constexpr const char* kInputDevices =
    "I: Bus=0019 Vendor=0000 Product=0005 Version=0000\n"
    "N: Name=\"Lid Switch\"\n"
    "H: Handlers=event0\n"
    "B: EV=21\n"
    "B: SW=1\n"
    "\n"
    "I: Bus=0019 Vendor=0000 Product=0001 Version=0000\n"
    "N: Name=\"Power Button\"\n"
    "H: Handlers=kbd event1\n"
    "B: EV=3\n"
    "B: KEY=10000000000000 0\n"
    "\n"
    "I: Bus=0011 Vendor=0001 Product=0001 Version=ab83\n"
    "N: Name=\"AT Translated Set 2 keyboard\"\n"
    "H: Handlers=sysrq kbd event2 leds\n"
    "B: EV=120013\n"
    "B: KEY=402000000 3803078f800d001 feffffdfffefffff fffffffffffffffe\n"
    "\n"
    "I: Bus=0003 Vendor=046d Product=c077 Version=0111\n"
    "N: Name=\"Logitech USB Optical Mouse\"\n"
    "H: Handlers=mouse0 event3\n"
    "B: EV=17\n"
    "B: KEY=70000 0 0 0 0\n"
    "\n"
    "I: Bus=0003 Vendor=413c Product=2113 Version=0111\n"
    "N: Name=\"Dell KB216 Wired Keyboard\"\n"
    "H: Handlers=sysrq kbd leds event4\n"
    "B: EV=120013\n"
    "B: KEY=1000000000007 ff9f207ac14057ff febeffdfffefffff fffffffffffffffe\n"
    "\n"
    "I: Bus=0003 Vendor=413c Product=2113 Version=0111\n"
    "N: Name=\"Dell KB216 Wired Keyboard System Control\"\n"
    "H: Handlers=kbd event5\n"
    "B: EV=13\n"
    "B: KEY=c000 10000000000000 0\n";   // no blank line after the last device

TEST_F(SetupApiTest, OnlyDevicesWithTheLetterKeysAreKeyboards) {
    // The two keyboards pass because their last KEY word ends in fffffffe. The power button, the
    // mouse and the system-control half end in a word of 0, and the lid switch has no KEY line.
    EXPECT_EQ(detail::KeyboardsInInputDevices(kInputDevices),
              (std::vector<std::u16string>{u"AT Translated Set 2 keyboard", u"Dell KB216 Wired Keyboard"}));
    EXPECT_TRUE(detail::KeyboardsInInputDevices("").empty());
    // A 32-bit kernel writes 32-bit words.
    EXPECT_EQ(detail::KeyboardsInInputDevices("N: Name=\"kbd\"\nB: KEY=ffefffff fffffffe\n"),
              std::vector<std::u16string>{u"kbd"});
}

TEST_F(SetupApiTest, TheKeyboardClassListsTheKeyboardsAndOtherClassesNothing) {
    // Differs from the keyboard class only in the last byte of its first field, 6F instead of 6B.
    constexpr GUID kMice{0x4D36E96F, 0xE325, 0x11CE, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}};
    // A null class appears only with DIGCF_ALLCLASSES, the one flag that permits it.
    struct Case {
        std::vector<std::u16string> keyboards;
        const GUID* cls;
        DWORD flags;
        int devices;
    } cases[] = {
        {{u"one", u"two"}, &GUID_DEVCLASS_KEYBOARD, DIGCF_PRESENT, 2},
        {{u"one", u"two"}, &GUID_DEVCLASS_KEYBOARD, 0, 2},
        {{}, &GUID_DEVCLASS_KEYBOARD, DIGCF_PRESENT, 0},
        {{u"one"}, &kMice, DIGCF_PRESENT, 0},
        {{u"one"}, &GUID_DEVCLASS_KEYBOARD, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE, 0},
        {{u"one"}, nullptr, DIGCF_ALLCLASSES | DIGCF_PRESENT, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.keyboards.size() << " keyboards, flags " << c.flags);
        test::SetKeyboards(c.keyboards);
        HDEVINFO set = SetupDiGetClassDevsW(c.cls, nullptr, nullptr, c.flags);
        ASSERT_NE(set, INVALID_HANDLE_VALUE);
        ASSERT_NE(set, nullptr);
        EXPECT_EQ(Count(set), c.devices);
        if (c.devices) {
            SP_DEVINFO_DATA data{};
            data.cbSize = sizeof data;
            ASSERT_TRUE(SetupDiEnumDeviceInfo(set, 0, &data));
            EXPECT_EQ(std::memcmp(&data.ClassGuid, &GUID_DEVCLASS_KEYBOARD, sizeof(GUID)), 0);
            // Node numbers start at 1, so 0 does not stand for a device.
            EXPECT_NE(data.DevInst, 0u);
        }
        EXPECT_TRUE(SetupDiDestroyDeviceInfoList(set));
    }
}

TEST_F(SetupApiTest, BadArgumentsAreRefusedWithTheirErrors) {
    test::SetKeyboards(std::vector<std::u16string>{u"one"});
    EXPECT_EQ(SetupDiGetClassDevsW(nullptr, nullptr, nullptr, DIGCF_PRESENT), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

    HDEVINFO set = SetupDiGetClassDevsW(&GUID_DEVCLASS_KEYBOARD, nullptr, nullptr, DIGCF_PRESENT);
    ASSERT_NE(set, INVALID_HANDLE_VALUE);
    SP_DEVINFO_DATA data{};
    // Four bytes short, so the size check refuses it although index 0 exists.
    data.cbSize = sizeof data - 4;
    EXPECT_FALSE(SetupDiEnumDeviceInfo(set, 0, &data));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_USER_BUFFER);
    EXPECT_TRUE(SetupDiDestroyDeviceInfoList(set));
    // Gone: neither enumerated nor destroyed again.
    data.cbSize = sizeof data;
    // The size is right again, so only the handle can be the reason. Its value is looked up and
    // not followed, as the set behind it is already freed.
    EXPECT_FALSE(SetupDiEnumDeviceInfo(set, 0, &data));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_FALSE(SetupDiDestroyDeviceInfoList(set));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

}  // namespace
