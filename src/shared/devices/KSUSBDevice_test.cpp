/*
 * Tests the USB device record in two groups. The first builds records straight from descriptors
 * and checks descriptions, redirectability, state tests and user data with no library running. The
 * second works through a redirector library driven by an override text: it lists devices, shares,
 * disconnects and unshares them, and compares the library's call log with the calls expected from
 * the record. The order there is fixed: the override is written first, then the library is bound
 * and initialised, and only then are devices listed, refreshed or waited for.
 */
#include "shared/devices/KSUSBDevice.h"

#include "platform/rt/Clock.h"
#include "platform/sync/Sync.h"
#include "platform/sync/Wait.h"
#include "platform/text/Text.h"
#include "shared/devices/KSUSBIdTables.h"
#include "support/ScopedEnv.h"
#include "support/TempRoot.h"
#include "support/UsbRedirector.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

using namespace win;

// The structure starts zeroed and strncpy gets one byte less than each field, so a text too long
// for its field is cut and still ends in a NUL.
KSUSBDEVICEDESC Descriptor(WORD vendor, WORD product, BYTE classCode, const char* first = "", const char* second = "",
                           BYTE subclass = 0, BYTE protocol = 0) {
    KSUSBDEVICEDESC d{};
    d.vendorId = vendor;
    d.productId = product;
    d.classCode = classCode;
    d.subclassCode = subclass;
    d.protocolCode = protocol;
    std::strncpy(d.firstText, first, sizeof d.firstText - 1);
    std::strncpy(d.secondText, second, sizeof d.secondText - 1);
    return d;
}

std::string Narrow(const CKSString& text) { return Utf16ToUtf8(static_cast<const WCHAR*>(text)); }

// Vendor 0x0001 lists only product 0x7778, so 0x0001:0x0002 has no product row.
constexpr WORD kNoRowVendor = 0x0001;
constexpr WORD kNoRowProduct = 0x0002;

// Puts the built-in product table back after each test, also when an assertion ended it early,
// because substituted rows are process-wide and would change later descriptions.
class USBDeviceRecordTest : public kes::test::TempRoot {
protected:
    void TearDown() override {
        kes::test::SetUSBProductTable(nullptr, 0);
        TempRoot::TearDown();
    }
};

TEST_F(USBDeviceRecordTest, TheDescriptionIsTheProductRowThenTheTextsThenTheClass) {
    // Together the rows give the order: product row, trimmed first text, class name, second text.
    // A blank first text with class 0x08 gives Mass Storage although a second text is there; class
    // 0x04 has no class name, so the second text shows, spaces kept. In the last row the byte 0xff
    // is not valid UTF-8 and comes back as U+FFFD, which is EF BF BD.
    struct Case {
        KSUSBDEVICEDESC descriptor;
        const char* description;
    } cases[] = {
        {Descriptor(0x0001, 0x7778, 0x08, "Stick"), "Counterfeit flash drive [Kingston]"},
        {Descriptor(kNoRowVendor, kNoRowProduct, 0x08, "  My Stick \t", "Maker"), "My Stick"},
        {Descriptor(kNoRowVendor, kNoRowProduct, 0x08, "   ", "Maker"), "Mass Storage"},
        {Descriptor(kNoRowVendor, kNoRowProduct, 0x04, " ", "  Maker "), "  Maker "},  // the second text untrimmed
        {Descriptor(kNoRowVendor, kNoRowProduct, 0x04), ""},
        {Descriptor(kNoRowVendor, kNoRowProduct, 0x08, "Bad \xff byte"), "Bad \xEF\xBF\xBD byte"},
    };
    for (const Case& c : cases) {
        CKSUSBDevice device(c.descriptor);
        EXPECT_EQ(Narrow(device.LookupDescription()), c.description) << c.description;
        EXPECT_EQ(Narrow(device.GetDescription()), c.description) << c.description;
    }

    // A text ends at its first NUL, and a field without one ends with the field.
    KSUSBDEVICEDESC d = Descriptor(kNoRowVendor, kNoRowProduct, 0x04, "Front\0Back");
    // The strncpy in Descriptor stopped at the first NUL, so the bytes behind it are put in here:
    // 5 for Front, the NUL, 4 for Back and the closing NUL make 11.
    std::memcpy(d.firstText, "Front\0Back", 11);
    // Both fields are filled to the last byte, so a reader that looked for a NUL would run on past
    // them; the lengths expected below, 256 and 768, are the field sizes.
    std::memset(d.secondText, 'z', sizeof d.secondText);
    std::memset(d.instance, 'i', sizeof d.instance);
    CKSUSBDevice device(d);
    EXPECT_EQ(Narrow(device.GetDescription()), "Front");
    EXPECT_EQ(device.GetSecondText(), std::string(256, 'z'));
    EXPECT_EQ(device.GetInstance(), std::string(768, 'i'));
}

TEST_F(USBDeviceRecordTest, BlankProductRowsAreSkipped) {
    // Static because SetUSBProductTable keeps the pointer and does not copy the rows. The pair
    // 0x1234:0x0001 stands twice, so the search must go on past its blank first row to the second,
    // whose text is then trimmed.
    static const KSUSBPRODUCT rows[] = {
        {0x1234, 0x0001, u"   "},
        {0x1234, 0x0001, u"\t Second row "},
        {0x1234, 0x0002, u" "},
        {0x1235, 0x0001, u"Other"},
    };
    kes::test::SetUSBProductTable(rows, 4);
    EXPECT_EQ(Narrow(CKSUSBDevice(Descriptor(0x1234, 0x0001, 0x08, "Text")).LookupDescription()), "Second row");
    EXPECT_EQ(Narrow(CKSUSBDevice(Descriptor(0x1234, 0x0002, 0x08, "Text")).LookupDescription()), "Text");
    // The built-in row for this pair is hidden while the substitute table is set, and without a
    // text the class name is what remains.
    EXPECT_EQ(Narrow(CKSUSBDevice(Descriptor(0x0001, 0x7778, 0x08)).LookupDescription()), "Mass Storage");
}

TEST_F(USBDeviceRecordTest, AFoundDescriptionIsKeptAnEmptyOneAskedAgain) {
    CKSUSBDevice device(Descriptor(kNoRowVendor, kNoRowProduct, 0x04));
    EXPECT_EQ(Narrow(device.GetDescription()), "");
    device.SetDescriptor(Descriptor(kNoRowVendor, kNoRowProduct, 0x04, "Camera"));
    EXPECT_EQ(Narrow(device.GetDescription()), "Camera");
    device.SetDescriptor(Descriptor(kNoRowVendor, kNoRowProduct, 0x04, "Printer"));
    // SetDescriptor does not drop a description already kept, so GetDescription still says Camera,
    // while LookupDescription works from the new descriptor.
    EXPECT_EQ(Narrow(device.GetDescription()), "Camera");
    EXPECT_EQ(Narrow(device.LookupDescription()), "Printer");
}

TEST_F(USBDeviceRecordTest, KeyboardsMiceAndWirelessDevicesAreNotRedirectable) {
    // In class 0x03, subclass 1 with protocol 1 and subclass 0 with protocol 2 are refused, but
    // subclass 2 with protocol 1 is not. Class 0xE0 is refused with a neutral text. Two vendor and
    // product pairs are refused in spite of the storage class, while 0x4E05, next to the refused
    // 0x4E04, passes. Last, the words wireless, mouse and keyboard in the first text refuse a
    // device, in mixed letter case too.
    struct Case {
        KSUSBDEVICEDESC descriptor;
        bool redirectable;
    } cases[] = {
        {Descriptor(kNoRowVendor, kNoRowProduct, 0x03, "Desk", "", 0x01, 0x01), false},  // keyboard
        {Descriptor(kNoRowVendor, kNoRowProduct, 0x03, "Desk", "", 0x00, 0x02), false},  // mouse
        {Descriptor(kNoRowVendor, kNoRowProduct, 0x03, "Pad", "", 0x00, 0x00), true},
        {Descriptor(kNoRowVendor, kNoRowProduct, 0x03, "Pad", "", 0x02, 0x01), true},
        {Descriptor(kNoRowVendor, kNoRowProduct, 0xE0, "Radio"), false},
        {Descriptor(0x046D, 0xC313, 0x08, "Stick"), false},
        {Descriptor(0x0461, 0x4E04, 0x08, "Stick"), false},
        {Descriptor(0x0461, 0x4E05, 0x08, "Stick"), true},
        {Descriptor(kNoRowVendor, kNoRowProduct, 0x08, "USB Wireless Adapter"), false},
        {Descriptor(kNoRowVendor, kNoRowProduct, 0xFF, "Optical MOUSE"), false},
        {Descriptor(kNoRowVendor, kNoRowProduct, 0xFF, "KeyBoard dock"), false},
        {Descriptor(kNoRowVendor, kNoRowProduct, 0x08, "Flash"), true},
    };
    for (const Case& c : cases) {
        auto device = std::make_shared<CKSUSBDevice>(c.descriptor);
        EXPECT_EQ(device->IsRedirectable(), c.redirectable)
            << c.descriptor.firstText << " " << std::hex << int(c.descriptor.classCode) << " " << c.descriptor.vendorId;
    }
}

TEST_F(USBDeviceRecordTest, EachStateTestAnswersForItsStates) {
    using Test = bool (CKSUSBDevice::*)() const;
    // Each row holds a test and the exact states it must be true for, and the loop tries all
    // values from 0 to 12, so a test is also checked to be false elsewhere. States 3 and 4 satisfy
    // IsShared besides their own test; 7 to 10 and 12 satisfy none of these.
    const struct {
        const char* name;
        Test test;
        std::set<DWORD> states;
    } tests[] = {
        {"IsPluggedIn", &CKSUSBDevice::IsPluggedIn, {0}},
        {"HasNoDriver", &CKSUSBDevice::HasNoDriver, {1}},
        {"IsSharing", &CKSUSBDevice::IsSharing, {2}},
        {"IsReadyToShare", &CKSUSBDevice::IsReadyToShare, {3}},
        {"IsRedirected", &CKSUSBDevice::IsRedirected, {4}},
        {"IsSharedUnplugged", &CKSUSBDevice::IsSharedUnplugged, {5}},
        {"IsConnected", &CKSUSBDevice::IsConnected, {6}},
        {"IsUnsharing", &CKSUSBDevice::IsUnsharing, {11}},
        {"IsShared", &CKSUSBDevice::IsShared, {3, 4}},
    };
    for (DWORD state = 0; state <= 12; ++state) {
        KSUSBDEVICEDESC d{};
        d.state = state;
        d.deviceId = 40 + state;
        d.clientId = 7;
        CKSUSBDevice device(d);
        EXPECT_EQ(device.GetState(), static_cast<KSUSBDeviceState>(state));
        EXPECT_EQ(device.GetDeviceId(), 40 + state);
        EXPECT_EQ(device.GetClientId(), 7u);
        for (const auto& t : tests) EXPECT_EQ((device.*t.test)(), t.states.count(state) != 0) << t.name << " " << state;
    }
    CKSUSBDevice blank;
    EXPECT_TRUE(blank.IsPluggedIn());
    EXPECT_TRUE(blank.IsChanged());
    EXPECT_EQ(blank.GetClientAddress(), 0u);
}

TEST_F(USBDeviceRecordTest, UserDataComparesWithoutChangingEitherMap) {
    // Each map is compared with ab: other has the same count and texts but key 3 instead of 2,
    // upper has one letter in another case, and same has equal entries added in reverse order,
    // which must not matter.
    CKSMap<int, CKSString> ab;
    ab[1] = u"a";
    ab[2] = u"b";
    CKSMap<int, CKSString> other;
    other[1] = u"a";
    other[3] = u"b";
    CKSMap<int, CKSString> upper;
    upper[1] = u"A";
    upper[2] = u"b";
    CKSMap<int, CKSString> same;
    same[2] = u"b";
    same[1] = u"a";

    CKSUSBDevice device;
    // A null map stands for an empty one, so a record without user data equals both.
    EXPECT_TRUE(device.IsUserDataEqual(nullptr));
    CKSMap<int, CKSString> empty;
    EXPECT_TRUE(device.IsUserDataEqual(&empty));
    EXPECT_FALSE(device.IsUserDataEqual(&ab));

    device.SetUserData(ab);
    EXPECT_FALSE(device.IsUserDataEqual(nullptr));
    EXPECT_FALSE(device.IsUserDataEqual(&other));
    EXPECT_FALSE(device.IsUserDataEqual(&upper));  // texts compare exactly
    EXPECT_TRUE(device.IsUserDataEqual(&same));
    EXPECT_EQ(other.GetCount(), 2);
    CKSString value;
    EXPECT_FALSE(other.Lookup(2, value));  // the missing key was not added
    EXPECT_EQ(device.GetUserData().m_values.GetCount(), 2);

    device.ClearUserData();
    EXPECT_TRUE(device.IsUserDataEqual(nullptr));
    EXPECT_EQ(ab.GetCount(), 2);
}

// Records over the redirector stand-in in the test's root.
class USBDeviceRedirectorTest : public kes::test::TempRoot {
protected:
    void SetUp() override {
        TempRoot::SetUp();
        kes::test::InstallUsbRedirector();
    }
    // Binds, sets the notification event and starts the library over the override.
    void Start(const std::string& overrideText) {
        kes::test::WriteUsbOverride(overrideText);
        m_api = CKSUSBApi::GetInstance();
        // The event resets itself, so one successful wait uses up the signal and a later wait
        // needs a new one.
        m_event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        ASSERT_NE(m_api->urInitApi(), 0u);
        ASSERT_NE(m_api->urSetNotificationEvent(m_event), 0u);
    }
    // The library is stopped before its binding is released and before the event it signals is
    // closed. Both are tested for null because a test can end before Start or bind without an
    // event.
    void TearDown() override {
        if (m_api) {
            m_api->urDeinitApi();
            m_api->Release();
        }
        if (m_event) CloseHandle(m_event);
        TempRoot::TearDown();
    }
    // The local device list by the two-call protocol.
    std::vector<KSUSBDEVICEDESC> List() {
        // Sizes are in bytes. The call with a null buffer gives the size needed; the second call
        // writes back the size used, and the vector is cut to that.
        DWORD size = 0;
        EXPECT_NE(m_api->urEnumLocalDevices(nullptr, &size), 0u);
        std::vector<KSUSBDEVICEDESC> devices(size / sizeof(KSUSBDEVICEDESC));
        // An empty list ends here, since data() of an empty vector may be null and a null buffer
        // asks for the size.
        if (size == 0) return devices;
        EXPECT_NE(m_api->urEnumLocalDevices(devices.data(), &size), 0u);
        devices.resize(size / sizeof(KSUSBDEVICEDESC));
        return devices;
    }
    // The record is made from a snapshot of the list, so its state stays as listed until Refresh
    // is called. Null means that no listed device has this instance.
    std::shared_ptr<CKSUSBDevice> Device(const std::string& instance) {
        for (const KSUSBDEVICEDESC& d : List())
            if (instance == d.instance) return std::make_shared<CKSUSBDevice>(d);
        return nullptr;
    }
    // Refreshes the record until its state is the one wanted, waking on the library's event.
    bool WaitForState(CKSUSBDevice& device, KSUSBDeviceState state) {
        // The limit grows with the time scale: 10000 ticks at a scale of 1, 2,000,000 at 200.
        const ULONGLONG end = GetTickCount64() + 10000 * static_cast<ULONGLONG>(rt::TimeScale());
        while (GetTickCount64() < end) {
            if (device.Refresh() && device.GetState() == state) return true;
            // The result is not looked at: a signal only shortens the pause, and the state is read
            // again in either case, so a missed event costs a delay and not a failure.
            WaitForSingleObject(m_event, 100);
        }
        return false;
    }
    // Lines stay in the order they were logged, not in the order of the names. The space after the
    // name is compared too, so a name does not pick up a longer one that begins with it.
    static std::vector<std::string> CallsNamed(const std::vector<std::string>& names) {
        std::vector<std::string> kept;
        for (const std::string& line : kes::test::UsbCalls())
            for (const std::string& name : names)
                if (line.compare(0, name.size() + 1, name + " ") == 0) kept.push_back(line);
        return kept;
    }

    CKSUSBApi* m_api = nullptr;
    HANDLE m_event = nullptr;
};

// Ids are in hex without a prefix, so vendor=0781 is 0x0781. Device 1 gives no state and starts at
// 0; devices 2 and 3 start in state 4, redirected to client 9.
constexpr const char* kDevices =
    "timing sharing=100 disconnecting=100 unsharing=100\n"
    "device id=1 vendor=0781 product=5581 class=08 first=\"Ultra\" instance=\"USB\\VID_0781&PID_5581\\A\"\n"
    "device id=2 vendor=0781 product=5582 class=08 state=4 client=9 first=\"In use\" instance=\"USB\\B\"\n"
    "device id=3 vendor=0781 product=5583 class=08 state=4 client=9 instance=\"USB\\C\"\n"
    "device id=4 vendor=0001 product=0002 class=03 instance=\"USB\\D\"\n";

TEST_F(USBDeviceRedirectorTest, ShareUnshareAndDisconnectMoveTheDeviceStates) {
    Start(kDevices);
    auto a = Device("USB\\VID_0781&PID_5581\\A");
    auto b = Device("USB\\B");
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->GetVendorId(), 0x0781);
    EXPECT_EQ(Narrow(a->GetDescription()), "Ultra");

    EXPECT_TRUE(a->Share());  // 0 -> 2 -> 3
    ASSERT_TRUE(a->Refresh());
    // The passing state 2 lasts for a set time, so this refresh may see it or already the final 3;
    // either is right.
    EXPECT_TRUE(a->IsSharing() || a->IsReadyToShare());
    EXPECT_TRUE(WaitForState(*a, KSUSBDeviceStateReadyToShare));
    EXPECT_FALSE(a->Share());  // shared already

    EXPECT_TRUE(b->Disconnect());  // 4 -> 7 -> 3
    EXPECT_TRUE(WaitForState(*b, KSUSBDeviceStateReadyToShare));

    EXPECT_TRUE(a->Unshare());  // 3 -> 11 -> 0
    EXPECT_TRUE(WaitForState(*a, KSUSBDeviceStatePluggedIn));

    // The last number of a log line is the call's result. The second Share did reach the library
    // and was refused there, hence the same arguments with a 0.
    EXPECT_EQ(CallsNamed({"urShareDeviceEx", "urUnshareDevice", "urDisconnectDeviceFromClient"}),
              (std::vector<std::string>{"urShareDeviceEx 1 1 -> 1", "urShareDeviceEx 1 1 -> 0",
                                        "urDisconnectDeviceFromClient 2 -> 1", "urUnshareDevice 1 -> 1"}));
    // A refresh asks by client id and device id.
    EXPECT_FALSE(CallsNamed({"urGetDeviceDescriptor"}).empty());
    EXPECT_EQ(CallsNamed({"urGetDeviceDescriptor"}).front(), "urGetDeviceDescriptor 0 1 -> 1");
}

TEST_F(USBDeviceRedirectorTest, ARefusedDisconnectUnsharesAtOnce) {
    // The added line makes the first disconnect call fail, once, with error 31 and extra value 4.
    Start(std::string(kDevices) + "fail entry=urDisconnectDeviceFromClient error=31 extra=4 count=1\n");
    auto c = Device("USB\\C");
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->IsRedirected());
    EXPECT_TRUE(c->Unshare());
    DWORD extra = 0;
    EXPECT_EQ(m_api->urGetLastError(&extra), 31u);  // the scripted error pair of the refused call
    EXPECT_EQ(extra, 4u);
    std::vector<std::string> calls = kes::test::UsbCalls();
    const auto refused = std::find(calls.begin(), calls.end(), "urDisconnectDeviceFromClient 3 -> 0");
    // Both checks must pass before the next entry is read: the refused call has to be in the log
    // and must not be its last line.
    ASSERT_NE(refused, calls.end());
    ASSERT_NE(refused + 1, calls.end());
    EXPECT_EQ(*(refused + 1), "urUnshareDevice 3 -> 1");  // no wait in between
}

TEST_F(USBDeviceRedirectorTest, ADisconnectThatLeavesTheDeviceRedirectedWaitsFifteenSeconds) {
    // Set before Start, so the scale holds when the library starts and through both waits below.
    kes::test::ScopedEnv scale("KESTROVA_TIME_SCALE", "200");
    Start(std::string(kDevices) + "disconnect-keeps-redirected\n");
    auto b = Device("USB\\B");
    ASSERT_TRUE(b);
    const ULONGLONG start = GetTickCount64();
    EXPECT_FALSE(b->Disconnect());
    EXPECT_GE(GetTickCount64() - start, 15000u);
    // Counted before Unshare, which refreshes again while it waits. A wait of 15000 ms with a
    // refresh every 250 ms gives 60 at most.
    const std::size_t refreshes = CallsNamed({"urGetDeviceDescriptor"}).size();
    EXPECT_GE(refreshes, 2u);
    EXPECT_LE(refreshes, 60u);  // one every 250 ms
    EXPECT_TRUE(b->IsRedirected());

    // Unshare waits the same way, then unshares.
    EXPECT_TRUE(b->Unshare());
    // This is the whole log, so the Disconnect that timed out did not unshare the device by
    // itself.
    EXPECT_EQ(CallsNamed({"urUnshareDevice"}), (std::vector<std::string>{"urUnshareDevice 2 -> 1"}));
}

TEST_F(USBDeviceRedirectorTest, RewritingTheOverridePlugsAndUnplugs) {
    Start(kDevices);
    auto a = Device("USB\\VID_0781&PID_5581\\A");
    ASSERT_TRUE(a);
    ASSERT_TRUE(a->Share());
    ASSERT_TRUE(WaitForState(*a, KSUSBDeviceStateReadyToShare));
    // Takes the signal that sharing may have left, so that the wait below ends on the rewritten
    // override and not on an old event.
    WaitForSingleObject(m_event, 0);

    // A and D unplugged, E plugged in; a 300-byte text arrives cut with its NUL.
    const std::string longText(300, 'x');
    kes::test::WriteUsbOverride(
        "device id=2 vendor=0781 product=5582 class=08 state=4 instance=\"USB\\B\"\n"
        "device id=3 vendor=0781 product=5583 class=08 state=4 instance=\"USB\\C\"\n"
        "device id=5 vendor=0001 product=0002 class=08 first=\"" + longText + "\" instance=\"USB\\E\"\n");
    ASSERT_EQ(WaitForSingleObject(m_event, 10000), WAIT_OBJECT_0);
    std::vector<std::string> instances;
    for (const KSUSBDEVICEDESC& d : List()) instances.push_back(d.instance);
    std::sort(instances.begin(), instances.end());
    EXPECT_EQ(instances, (std::vector<std::string>{"USB\\B", "USB\\C", "USB\\E", "USB\\VID_0781&PID_5581\\A"}));
    ASSERT_TRUE(a->Refresh());
    EXPECT_TRUE(a->IsSharedUnplugged());  // shared, so it stays listed

    auto e = Device("USB\\E");
    ASSERT_TRUE(e);
    const KSUSBDEVICEDESC d = e->GetDescriptor();
    EXPECT_EQ(std::string(d.firstText), std::string(255, 'x'));
    EXPECT_EQ(d.firstText[255], '\0');
    EXPECT_EQ(Narrow(e->GetDescription()), std::string(255, 'x'));

    EXPECT_TRUE(a->Unshare());  // an unplugged device is gone once unshared
    EXPECT_FALSE(Device("USB\\VID_0781&PID_5581\\A"));
}

TEST_F(USBDeviceRedirectorTest, WithoutTheOverrideTheMachinesDevicesAreListed) {
    const std::filesystem::path sysfs("/sys/bus/usb/devices");
    if (!std::filesystem::exists(sysfs)) GTEST_SKIP() << "no " << sysfs;
    kes::test::WriteUsbOverride("");
    kes::test::RemoveUsbOverride();
    // Bound here without Start, which would write an override again; no event is needed because
    // nothing waits for a change.
    m_api = CKSUSBApi::GetInstance();
    ASSERT_NE(m_api->urInitApi(), 0u);
    // Multisets, because two devices of the same model give the same pair and both must be
    // counted.
    std::multiset<std::string> expected, listed;
    for (const auto& entry : std::filesystem::directory_iterator(sysfs)) {
        const std::string name = entry.path().filename().string();
        // Entries with a colon, such as 1-1:1.0, are interfaces of a device and would count it
        // twice; an entry without idVendor has no pair to compare.
        if (name.find(':') != std::string::npos || !std::filesystem::exists(entry.path() / "idVendor")) continue;
        std::string vendor, product;
        std::ifstream(entry.path() / "idVendor") >> vendor;
        std::ifstream(entry.path() / "idProduct") >> product;
        expected.insert(vendor + ":" + product);
    }
    for (const KSUSBDEVICEDESC& d : List()) {
        char ids[16];
        // Four lower-case hex digits, the way sysfs writes these ids.
        std::snprintf(ids, sizeof ids, "%04x:%04x", d.vendorId, d.productId);
        listed.insert(ids);
    }
    EXPECT_EQ(listed, expected);
}

}  // namespace
