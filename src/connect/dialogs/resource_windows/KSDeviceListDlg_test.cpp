// The USB device list over the redirector stand-in: the desktops it offers, the windows that close
// themselves, rows by policy and attachment in each mode, the match by the desktop's address, the
// buttons, the detach question, checks kept over a refresh and the ids returned; on a screen,
// rows ticked by click and Space, the row tips and a device plugged in while it is open.
#include "connect/dialogs/resource_windows/KSDeviceListDlg.h"

#include "connect/main/KSKestrovaConnect.h"
#include "connect/main/KSKestrovaConnectDlg.h"
#include "platform/gdi/Gdi.h"
#include "platform/mfc/app/WinApp.h"
#include "platform/mfc/app/Wnd.h"
#include "platform/rt/Clock.h"
#include "platform/sync/Sync.h"
#include "platform/sync/Wait.h"
#include "platform/text/Text.h"
#include "platform/ui/controls/CommCtrlTest.h"
#include "platform/ui/input/Focus.h"
#include "platform/ui/input/InputDefs.h"
#include "platform/ui/window/Message.h"
#include "platform/ui/window/ModalTest.h"
#include "platform/ui/controls/StdControls.h"
#include "platform/ui/window/Window.h"
#include "shared/devices/KSUSBDevice.h"
#include "shared/devices/USBManager.h"
#include "support/CapturedLog.h"
#include "support/HeadlessWindows.h"
#include "support/ModalResponder.h"
#include "support/NetPeers.h"
#include "support/ScreenWindows.h"
#include "support/UsbRedirector.h"
#include "support/WaitUntil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using namespace win;
using namespace std::chrono_literals;

namespace {

// One local device of the redirector's override: a mass-storage stick unless a class is given.
std::string Device(int id, int state, const std::string& name, const char* usbClass = "08",
                   const std::string& extra = "") {
    return "device id=" + std::to_string(id) + " vendor=0001 product=000" + std::to_string(id % 10) + " class=" +
           usbClass + " subclass=06 protocol=50 state=" + std::to_string(state) + " first=\"" + name +
           "\" second=\"Maker\" instance=\"USB\\VID_0001&PID_0002\\S" + std::to_string(id) + "\" " + extra + "\n";
}
const std::string kKeyboard = "device id=40 vendor=0001 product=0040 class=03 subclass=01 protocol=01 state=0 "
                              "first=\"Keys\" second=\"Maker\" instance=\"USB\\VID_0001&PID_0040\\K\"\n";

// A desktop whose USB policy allows mass storage (class 8) only.
CKSResourceContext Desktop(const WCHAR* id, const WCHAR* name, const WCHAR* session = u"S1", const WCHAR* address = u"") {
    CKSResourceContext desktop;
    desktop.m_displayName = name;
    desktop.m_sessionId = session;
    desktop.m_resourceInfo.m_resourceId = id;
    desktop.m_address = address;
    desktop.m_type = CKSResourceContext::TYPE_DESKTOP;
    desktop.m_usbPolicy.m_classSubclasses[8];
    return desktop;
}

CKSResourceContext Application(const WCHAR* id, const WCHAR* name) {
    CKSResourceContext application = Desktop(id, name);
    application.m_type = CKSResourceContext::TYPE_APPLICATION;
    return application;
}

CKSResourceList List(std::initializer_list<CKSResourceContext> resources) {
    CKSResourceList list;
    for (const CKSResourceContext& r : resources) list.AddTail(r);
    return list;
}

std::vector<DWORD> Ids(const CKSList<DWORD>& list) {
    std::vector<DWORD> ids;
    for (POSITION at = list.GetHeadPosition(); at;) ids.push_back(list.GetNext(at));
    return ids;
}

class Devices : public CKSDeviceListDlg {
public:
    using CKSDeviceListDlg::CKSDeviceListDlg;
    int Result() const { return m_nModalResult; }
};

struct Row {
    DWORD id = 0;
    std::u16string text;
    bool enabled = false;
    bool checked = false;
    std::u16string tip;
};

std::vector<Row> Rows(Devices& dialog) {
    std::vector<Row> rows;
    for (int r = 0; r < dialog.m_list.GetCount(); ++r) {
        Row row;
        row.id = static_cast<DWORD>(dialog.m_list.GetItemData(r));
        std::u16string text(static_cast<std::size_t>(dialog.m_list.GetTextLen(r)) + 1, u'\0');
        dialog.m_list.GetText(r, text.data());
        row.text = text.c_str();
        row.enabled = dialog.m_list.IsEnabled(r) != FALSE;
        row.checked = dialog.m_list.GetCheck(r) == 1;
        CKSString tip;
        dialog.m_list.GetToolTipText(r, reinterpret_cast<void*>(dialog.m_list.GetItemData(r)), tip);
        row.tip = static_cast<const WCHAR*>(tip);
        rows.push_back(row);
    }
    return rows;
}

// The list sorts without regard to case.
std::u16string Lower(std::u16string text) {
    for (char16_t& c : text)
        if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
    return text;
}

int RowOf(Devices& dialog, DWORD id) {
    for (int r = 0; r < dialog.m_list.GetCount(); ++r)
        if (dialog.m_list.GetItemData(r) == id) return r;
    return -1;
}

std::u16string ItemText(mfc::CWnd& dialog, UINT id) {
    WCHAR text[256] = {};
    GetWindowTextW(dialog.GetDlgItem(static_cast<int>(id))->m_hWnd, text, 256);
    return text;
}

bool Enabled(mfc::CWnd& dialog, UINT id) { return IsWindowEnabled(dialog.GetDlgItem(static_cast<int>(id))->m_hWnd) != FALSE; }

void Click(mfc::CWnd& dialog, UINT id) {
    SendMessageW(dialog.m_hWnd, WM_COMMAND, MAKELONG(static_cast<WORD>(id), BN_CLICKED),
                 reinterpret_cast<LPARAM>(dialog.GetDlgItem(static_cast<int>(id))->m_hWnd));
}

// Space on a row, as the keyboard gives it: the row becomes the caret and toggles when enabled.
void Space(Devices& dialog, int row) {
    SendMessageW(dialog.m_list.m_hWnd, LB_SETCARETINDEX, static_cast<WPARAM>(row), 0);
    SendMessageW(dialog.m_list.m_hWnd, WM_KEYDOWN, VK_SPACE, 0);
}

// The redirector stand-in and its service in the test's root, and the client's USB manager over
// the override's devices; its time scale is set before any of its threads starts.
class UsbBench {
public:
    // The scale, when one is given, is set for the test (a screen test keeps the real pace, by
    // which its bounds and the X server's answers are measured).
    void SetUp(const char* scale) {
        if (!scale) return;
        m_scaled = true;
        if (const char* old = std::getenv("KESTROVA_TIME_SCALE")) m_oldScale = old;
        ::setenv("KESTROVA_TIME_SCALE", scale, 1);
    }
    void Install() {
        kes::test::InstallUsbRedirector();
        kes::test::InstallUsbRedirectorService();
        m_event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    }
    void TearDown() {
        if (m_manager) {
            m_manager->Uninitialize();
            m_manager->Release();
            m_manager = nullptr;
        }
        kes::test::StopUsbRedirectorService();
        if (m_event) CloseHandle(m_event);
        m_event = nullptr;
        if (!m_scaled) return;
        if (m_oldScale)
            ::setenv("KESTROVA_TIME_SCALE", m_oldScale->c_str(), 1);
        else
            ::unsetenv("KESTROVA_TIME_SCALE");
    }
    // In client mode: the cache filled at once and the monitor following the override.
    USBManager& Start(const std::string& devices) {
        kes::test::WriteUsbOverride(devices);
        m_manager = USBManager::GetInstance();
        EXPECT_TRUE(m_manager->Initialize(kes::test::ClosedPort("127.0.0.1"), false));
        return *m_manager;
    }
    void Tag(DWORD id, const WCHAR* session, const WCHAR* resource) {
        const std::shared_ptr<CKSUSBDevice> device = m_manager->FindDevice(id);
        ASSERT_NE(device, nullptr) << id;
        CKSMap<int, CKSString> tag;
        tag[1] = session;
        tag[2] = resource;
        device->SetUserData(tag);
    }
    std::u16string Description(DWORD id) {
        const std::shared_ptr<CKSUSBDevice> device = m_manager->FindDevice(id);
        return device ? std::u16string(static_cast<const WCHAR*>(device->GetDescription())) : u"";
    }
    // Whether the manager's cache lists the device (the monitor reads a rewritten override on
    // a thread of its own).
    bool Lists(DWORD id) { return m_manager->FindDevice(id) != nullptr; }

    USBManager* m_manager = nullptr;
    HANDLE m_event = nullptr;  // the main window's "USB list changed"
    bool m_scaled = false;
    std::optional<std::string> m_oldScale;
};

class DeviceList : public kes::test::HeadlessWindows {
protected:
    void SetUp() override {
        m_usb.SetUp("100");
        HeadlessWindows::SetUp();
        m_app = std::make_unique<CKSKestrovaConnect>();
        mfc::AfxWinInit(nullptr, nullptr, m_commandLine.data(), 1);
        m_usb.Install();
    }
    void TearDown() override {
        m_usb.TearDown();
        m_app.reset();
        mfc::CWnd::DeleteTempMap();
        HeadlessWindows::TearDown();
    }
    static bool Eventually(const std::function<bool()>& condition) {
        return kes::test::WaitUntil(
            [&] {
                Pump();
                return condition();
            },
            20s);
    }
    void Picture(Devices& dialog, const std::string& name) {
        if (const char* dir = std::getenv("KES_PICTURE_DIR")) {  // to look at
            dialog.ShowWindow(SW_SHOW);
            UpdateWindow(dialog.m_hWnd);
            EXPECT_TRUE(test::WriteWindowPng(dialog.m_hWnd, std::string(dir) + "/" + name));
        }
    }

    UsbBench m_usb;
    std::u16string m_commandLine;
    std::unique_ptr<CKSKestrovaConnect> m_app;
};

// Nothing to choose closes the window at once with OK, leaving the caller's list alone and no
// desktop chosen; the manager's reference is the dialog's from construction to destruction.
TEST_F(DeviceList, WithoutADesktopOrADeviceToListTheWindowClosesItselfWithOK) {
    USBManager& manager = m_usb.Start(Device(1, 0, "Free stick") + Device(3, 0, "Elsewhere") + kKeyboard);
    const struct {
        const char* name;
        std::int32_t mode;
        CKSResourceList resources;
        std::string devices;  // the override while it opens
    } cases[] = {
        {"no resources", 0, List({}), ""},
        {"an application only", 2, List({Application(u"A1", u"Tool")}), ""},
        {"no redirectable device", 2, List({Desktop(u"R1", u"Desk")}), kKeyboard},
        {"only another desktop's device", 0, List({Desktop(u"R1", u"Desk")}), Device(3, 0, "Elsewhere") + kKeyboard},
        {"detach with nothing attached here", 1, List({Desktop(u"R1", u"Desk")}), ""},
    };
    for (const auto& c : cases) {
        if (!c.devices.empty()) {
            kes::test::WriteUsbOverride(c.devices);
            EXPECT_TRUE(Eventually([&] { return !m_usb.Lists(1); })) << c.name;
        }
        if (m_usb.Lists(3)) m_usb.Tag(3, u"S1", u"R9");  // a device plugged in again comes untagged
        CKSList<DWORD> ids;
        ids.AddTail(77);
        {
            Devices dialog(c.mode, &manager, m_usb.m_event, c.resources, ids, nullptr);
            EXPECT_EQ(manager.GetReferenceCount(), 2) << c.name;
            EXPECT_EQ(dialog.DoModal(), IDOK) << c.name;
            CKSResourceContext chosen;
            EXPECT_FALSE(dialog.GetSelectedDesktop(chosen)) << c.name;
        }
        EXPECT_EQ(manager.GetReferenceCount(), 1) << c.name;
        EXPECT_EQ(Ids(ids), std::vector<DWORD>{77}) << c.name;
        kes::test::WriteUsbOverride(Device(1, 0, "Free stick") + Device(3, 0, "Elsewhere") + kKeyboard);
        EXPECT_TRUE(Eventually([&] { return m_usb.Lists(1); })) << c.name;
    }
    // Made and destroyed without being shown, it gives its reference back as well.
    CKSList<DWORD> ids;
    const CKSResourceList none;
    { Devices unopened(0, &manager, m_usb.m_event, none, ids, nullptr); }
    EXPECT_EQ(manager.GetReferenceCount(), 1);
}

// The combo holds the desktops, sorted, the first chosen; it is disabled only when the list
// holds one resource of any type. Another desktop chosen lists the devices again for it.
TEST_F(DeviceList, TheComboOffersTheDesktopsAndAChangeListsForTheNewOne) {
    USBManager& manager = m_usb.Start(Device(1, 0, "Free stick") + Device(2, 4, "Zed's stick"));
    m_usb.Tag(2, u"S1", u"RZ");
    const struct {
        CKSResourceList resources;
        int count;
        bool enabled;
    } cases[] = {
        {List({Desktop(u"RZ", u"Zed")}), 1, false},
        {List({Desktop(u"RZ", u"Zed"), Application(u"A1", u"Tool")}), 1, true},
        {List({Desktop(u"RZ", u"Zed"), Desktop(u"RA", u"Alpha")}), 2, true},
    };
    for (const auto& c : cases) {
        CKSList<DWORD> ids;
        Devices dialog(0, &manager, m_usb.m_event, c.resources, ids, nullptr);
        ASSERT_TRUE(dialog.Create(CKSDeviceListDlg::IDD));
        HWND open = nullptr;
        EXPECT_TRUE(KSOpenDialogs().Lookup(CKSDeviceListDlg::IDD, open));
        EXPECT_EQ(open, dialog.m_hWnd);
        HWND combo = dialog.GetDlgItem(CKSDeviceListDlg::IDC_DESKTOPS)->m_hWnd;
        EXPECT_EQ(SendMessageW(combo, CB_GETCOUNT, 0, 0), c.count);
        EXPECT_EQ(IsWindowEnabled(combo) != FALSE, c.enabled);
        if (!c.enabled) {
            EXPECT_EQ(GetFocus(), dialog.m_list.m_hWnd);  // not the disabled combo
        }
        EXPECT_EQ(SendMessageW(combo, CB_GETCURSEL, 0, 0), 0);
        if (c.count == 2) {
            EXPECT_EQ(ItemText(dialog, CKSDeviceListDlg::IDC_PROMPT), u"Select USB devices to attach to 'Alpha'");
            EXPECT_EQ(Rows(dialog).size(), 1u);  // Zed's stick is another desktop's
            SendMessageW(combo, CB_SETCURSEL, 1, 0);
            SendMessageW(dialog.m_hWnd, WM_COMMAND, MAKELONG(CKSDeviceListDlg::IDC_DESKTOPS, CBN_SELCHANGE),
                         reinterpret_cast<LPARAM>(combo));
            EXPECT_EQ(ItemText(dialog, CKSDeviceListDlg::IDC_PROMPT), u"Select USB devices to attach to 'Zed'");
            const std::vector<Row> rows = Rows(dialog);
            ASSERT_EQ(rows.size(), 2u);
            EXPECT_EQ(rows[RowOf(dialog, 2)].text, m_usb.Description(2) + u" (attached)");
        }
        dialog.DestroyWindow();
    }
    HWND open = nullptr;
    KSOpenDialogs().Lookup(CKSDeviceListDlg::IDD, open);
    EXPECT_EQ(open, nullptr);  // each destructor cleared the entry
}

// Modes 0 and 2 list the free devices enabled, this desktop's disabled as "(attached)", the
// policy's refusals disabled, and leave out other desktops'; mode 1 lists this desktop's only.
TEST_F(DeviceList, RowsFollowThePolicyAndTheAttachmentInEachMode) {
    USBManager& manager = m_usb.Start(Device(1, 0, "Camera") + Device(2, 4, "Drive") + Device(3, 4, "Elsewhere") +
                                      Device(4, 2, "Going") + Device(5, 0, "Tablet", "0E") + Device(6, 3, "Shared") +
                                      Device(7, 2, "Other session"));
    m_usb.Tag(2, u"S1", u"R1");
    m_usb.Tag(3, u"S1", u"R9");
    m_usb.Tag(4, u"S1", u"R1");
    m_usb.Tag(7, u"S2", u"R1");
    auto d = [&](DWORD id) { return m_usb.Description(id); };
    const std::map<DWORD, Row> attachOrConnect = {
        {1, {1, d(1), true, false, u"Available - " + d(1)}},
        {2, {2, d(2) + u" (attached)", false, false, u"Attached - " + d(2)}},
        {4, {4, d(4) + u" (attached)", false, false, u"Attaching... - " + d(4)}},
        {5, {5, d(5), false, false, u"Unauthorized - " + d(5)}},
        {6, {6, d(6), true, false, u"Available - " + d(6)}},
        {7, {7, d(7) + u" (attached)", false, false, u"Attaching to another desktop - " + d(7)}},
    };
    const std::map<DWORD, Row> detach = {
        {2, {2, d(2), true, false, u"Attached - " + d(2)}},
        {4, {4, d(4), true, false, u"Attaching... - " + d(4)}},
    };
    const struct {
        std::int32_t mode;
        const std::map<DWORD, Row>& rows;
        const char16_t* ok;
        const char16_t* prompt;
        bool okEnabled;
        const char* picture;
    } cases[] = {
        {0, attachOrConnect, u"&Attach", u"Select USB devices to attach to 'My desk'", false, "device-list-138-attach.png"},
        {1, detach, u"&Detach", u"Select USB devices to detach from 'My desk'", false, "device-list-138-detach.png"},
        {2, attachOrConnect, u"&Connect", u"Select USB devices to attach to 'My desk'", true, "device-list-138-connect.png"},
    };
    const CKSResourceList resources = List({Desktop(u"R1", u"My desk")});
    for (const auto& c : cases) {
        CKSList<DWORD> ids;
        Devices dialog(c.mode, &manager, m_usb.m_event, resources, ids, nullptr);
        ASSERT_TRUE(dialog.Create(CKSDeviceListDlg::IDD));
        const std::vector<Row> rows = Rows(dialog);
        ASSERT_EQ(rows.size(), c.rows.size()) << c.mode;
        for (std::size_t r = 0; r < rows.size(); ++r) {
            const auto expected = c.rows.find(rows[r].id);
            ASSERT_NE(expected, c.rows.end()) << c.mode << " " << rows[r].id;
            EXPECT_EQ(rows[r].text, expected->second.text) << c.mode << " " << rows[r].id;
            EXPECT_EQ(rows[r].enabled, expected->second.enabled) << c.mode << " " << rows[r].id;
            EXPECT_FALSE(rows[r].checked);
            EXPECT_EQ(rows[r].tip, expected->second.tip) << c.mode << " " << rows[r].id;
            if (r > 0) {
                EXPECT_LT(Lower(rows[r - 1].text), Lower(rows[r].text));
            }
        }
        EXPECT_EQ(ItemText(dialog, IDOK), c.ok);
        EXPECT_EQ(ItemText(dialog, CKSDeviceListDlg::IDC_PROMPT), c.prompt);
        EXPECT_EQ(Enabled(dialog, IDOK), c.okEnabled) << c.mode;
        EXPECT_TRUE(Enabled(dialog, CKSDeviceListDlg::IDC_SELECT_ALL)) << c.mode;
        Picture(dialog, c.picture);
        dialog.DestroyWindow();
    }
    // A row without a kept text reads "Unknown Device".
    CKSSelectDeviceListBox box;
    CKSString tip;
    box.GetToolTipText(0, reinterpret_cast<void*>(99), tip);
    EXPECT_TRUE(tip == u"Unknown Device");
}

// A device redirected by an earlier run carries no tag: it is this desktop's when the desktop's
// address resolves to the address of the client it is connected to, and is tagged then.
TEST_F(DeviceList, ARedirectedDeviceWithoutTagIsMatchedByTheDesktopsAddress) {
    USBManager& manager = m_usb.Start(Device(1, 4, "Earlier", "08", "client=9") +
                                      "client id=9 text=\"laptop (127.0.0.5)\"\n");
    kes::test::CapturedLog log;
    const struct {
        const WCHAR* address;
        bool attached;
        const char* line;  // a line of the log, or none
    } cases[] = {
        {u"", false, nullptr},
        {u"127.0.0.6", false, nullptr},
        {u"nohost.invalid:3389", false,
         "Unable to check USB attachment, cannot resolve host address(nohost.invalid) for selected context"},
        {u"127.0.0.5:3389", true, "USB device(1) is already attached to resource(R1), associating"},
    };
    const std::u16string description = m_usb.Description(1);
    for (const auto& c : cases) {
        log.Take();
        const CKSResourceList resources = List({Desktop(u"R1", u"My desk", u"S1", c.address)});
        CKSList<DWORD> ids;
        Devices dialog(0, &manager, m_usb.m_event, resources, ids, nullptr);
        ASSERT_TRUE(dialog.Create(CKSDeviceListDlg::IDD));
        const std::vector<Row> rows = Rows(dialog);
        ASSERT_EQ(rows.size(), 1u);
        const std::string label = Utf16ToUtf8(c.address);
        EXPECT_EQ(rows[0].enabled, !c.attached) << label;
        EXPECT_EQ(rows[0].text, c.attached ? description + u" (attached)" : description);
        EXPECT_EQ(rows[0].tip, (c.attached ? u"Attached - " : u"Attached to another desktop - ") + description);
        if (c.line) {
            EXPECT_TRUE(log.Has(c.attached ? "DIG" : "WRN", c.line)) << c.line << "\n" << log.Text();
        } else {
            EXPECT_TRUE(log.Containing("USB attachment").empty()) << label;
        }
        const CKSUSBUserData data = manager.FindDevice(1)->GetUserData();
        CKSString session, resource;
        data.m_values.Lookup(1, session);
        data.m_values.Lookup(2, resource);
        EXPECT_EQ(data.m_values.GetCount(), c.attached ? 2 : 0) << label;
        EXPECT_TRUE(session == (c.attached ? u"S1" : u"")) << label;
        EXPECT_TRUE(resource == (c.attached ? u"R1" : u"")) << label;
        dialog.DestroyWindow();
    }
}

// Outside mode 2 the buttons follow the checked (C), enabled (E) and all (R) rows; Select and
// Unselect All set them in every mode, so in mode 2 a check change leaves them as they were.
TEST_F(DeviceList, TheButtonsFollowTheChecksAndSelectAllOrUnselectAll) {
    USBManager& manager = m_usb.Start(Device(1, 0, "Camera") + Device(2, 0, "Drive") + Device(5, 0, "Tablet", "0E"));
    const CKSResourceList resources = List({Desktop(u"R1", u"My desk")});
    struct Buttons {
        bool ok, selectAll, unselectAll;
        bool operator==(const Buttons&) const = default;
    };
    auto buttons = [](Devices& dialog) {
        return Buttons{Enabled(dialog, IDOK), Enabled(dialog, CKSDeviceListDlg::IDC_SELECT_ALL),
                       Enabled(dialog, CKSDeviceListDlg::IDC_UNSELECT_ALL)};
    };
    {
        CKSList<DWORD> ids;
        Devices dialog(0, &manager, m_usb.m_event, resources, ids, nullptr);
        ASSERT_TRUE(dialog.Create(CKSDeviceListDlg::IDD));
        EXPECT_EQ(buttons(dialog), (Buttons{false, true, false}));
        Space(dialog, RowOf(dialog, 5));  // disabled: refused
        EXPECT_EQ(dialog.m_list.GetCheck(RowOf(dialog, 5)), 0);
        Space(dialog, RowOf(dialog, 1));
        EXPECT_EQ(dialog.m_list.GetCheck(RowOf(dialog, 1)), 1);
        EXPECT_EQ(buttons(dialog), (Buttons{true, true, true}));
        Click(dialog, CKSDeviceListDlg::IDC_SELECT_ALL);
        EXPECT_EQ(buttons(dialog), (Buttons{true, false, true}));
        EXPECT_EQ(dialog.m_list.GetCheck(RowOf(dialog, 2)), 1);
        EXPECT_EQ(dialog.m_list.GetCheck(RowOf(dialog, 5)), 0);
        Space(dialog, RowOf(dialog, 2));  // C = 1 of R = 3
        EXPECT_EQ(buttons(dialog), (Buttons{true, true, true}));
        Click(dialog, CKSDeviceListDlg::IDC_UNSELECT_ALL);
        EXPECT_EQ(buttons(dialog), (Buttons{false, true, false}));
        EXPECT_EQ(dialog.m_list.GetCheck(RowOf(dialog, 1)), 0);
        dialog.DestroyWindow();
    }
    {
        CKSList<DWORD> ids;
        Devices dialog(2, &manager, m_usb.m_event, resources, ids, nullptr);
        ASSERT_TRUE(dialog.Create(CKSDeviceListDlg::IDD));
        EXPECT_EQ(buttons(dialog), (Buttons{true, true, true}));  // the template's
        Click(dialog, CKSDeviceListDlg::IDC_UNSELECT_ALL);
        EXPECT_EQ(buttons(dialog), (Buttons{false, true, false}));
        Space(dialog, RowOf(dialog, 1));
        EXPECT_EQ(dialog.m_list.GetCheck(RowOf(dialog, 1)), 1);
        EXPECT_EQ(buttons(dialog), (Buttons{false, true, false}));  // Connect waits for Select All
        Click(dialog, CKSDeviceListDlg::IDC_SELECT_ALL);
        EXPECT_EQ(buttons(dialog), (Buttons{true, false, true}));
        dialog.DestroyWindow();
    }
    {
        m_usb.Tag(1, u"S1", u"R1");
        m_usb.Tag(2, u"S1", u"R1");
        CKSList<DWORD> ids;
        Devices dialog(1, &manager, m_usb.m_event, resources, ids, nullptr);
        ASSERT_TRUE(dialog.Create(CKSDeviceListDlg::IDD));
        EXPECT_EQ(buttons(dialog), (Buttons{false, true, false}));
        Click(dialog, CKSDeviceListDlg::IDC_SELECT_ALL);
        Space(dialog, 0);
        Space(dialog, 0);  // C = R again: nothing more to select
        EXPECT_EQ(buttons(dialog), (Buttons{true, false, true}));
        dialog.DestroyWindow();
    }
}

// Detaching a device that meanwhile went to another desktop asks first; No takes the tick back.
// A device gone from the cache is logged and left as ticked.
TEST_F(DeviceList, DetachAsksBeforeTakingADeviceFromAnotherDesktop) {
    USBManager& manager = m_usb.Start(Device(2, 0, "Drive") + Device(4, 0, "Camera"));
    m_usb.Tag(2, u"S1", u"R1");
    m_usb.Tag(4, u"S1", u"R1");
    const CKSResourceList resources = List({Desktop(u"R1", u"My desk")});
    CKSList<DWORD> ids;
    Devices dialog(1, &manager, m_usb.m_event, resources, ids, nullptr);
    ASSERT_TRUE(dialog.Create(CKSDeviceListDlg::IDD));
    dialog.ShowWindow(SW_SHOW);
    ASSERT_EQ(Rows(dialog).size(), 2u);
    m_usb.Tag(2, u"S1", u"R9");

    std::mutex lock;
    std::vector<std::u16string> asked;
    std::vector<int> answers = {IDNO, IDYES};
    kes::test::ModalResponder responder([&](const test::ModalFacts& facts) {
        int answer = IDNO;
        {
            std::lock_guard<std::mutex> hold(lock);
            asked.push_back(facts.text);
            EXPECT_EQ(facts.caption, u"Kestrova Connect");
            EXPECT_EQ(facts.owner, dialog.m_hWnd);
            answer = answers[std::min<std::size_t>(asked.size() - 1, 1)];
        }
        test::PressButton(facts.hwnd, answer);
    });
    const std::u16string question = u"Are you sure that you want to disconnect " + m_usb.Description(2) +
                                    u" from the machine it is currently connected to?";
    Space(dialog, RowOf(dialog, 2));
    EXPECT_EQ(dialog.m_list.GetCheck(RowOf(dialog, 2)), 0);  // No
    EXPECT_FALSE(Enabled(dialog, IDOK));
    Space(dialog, RowOf(dialog, 2));
    EXPECT_EQ(dialog.m_list.GetCheck(RowOf(dialog, 2)), 1);  // Yes
    EXPECT_TRUE(Enabled(dialog, IDOK));
    {
        std::lock_guard<std::mutex> hold(lock);
        EXPECT_EQ(asked, (std::vector<std::u16string>{question, question}));
    }

    kes::test::CapturedLog log(kes::Log::kWrn);
    kes::test::WriteUsbOverride(Device(2, 0, "Drive"));
    ASSERT_TRUE(Eventually([&] { return !m_usb.Lists(4); }));
    Space(dialog, RowOf(dialog, 4));
    EXPECT_EQ(dialog.m_list.GetCheck(RowOf(dialog, 4)), 1);
    EXPECT_TRUE(log.Has("WRN", "USB device(4) is no longer in cache"));
    EXPECT_EQ(responder.Count(), 2);
    dialog.DestroyWindow();
}

// A plug event refreshes the list: the new device's row joins, ticked rows stay ticked (also one
// that is now this desktop's and disabled), and OK returns the ticked enabled ids in row order.
TEST_F(DeviceList, ChecksSurviveARefreshAndOKGivesTheTickedIdsInRowOrder) {
    const std::string devices = Device(1, 0, "Zip drive") + Device(2, 0, "Printer") + Device(3, 0, "Camera");
    USBManager& manager = m_usb.Start(devices);
    const CKSResourceList resources = List({Desktop(u"R1", u"My desk")});
    CKSList<DWORD> ids;
    ids.AddTail(77);
    Devices dialog(0, &manager, m_usb.m_event, resources, ids, nullptr);
    ASSERT_TRUE(dialog.Create(CKSDeviceListDlg::IDD));
    for (DWORD id : {1u, 2u, 3u}) Space(dialog, RowOf(dialog, id));
    m_usb.Tag(2, u"S1", u"R1");

    kes::test::WriteUsbOverride(devices + Device(8, 0, "Audio"));
    ASSERT_TRUE(Eventually([&] { return m_usb.Lists(8); }));
    SetEvent(m_usb.m_event);  // as the main window does after the device event
    ASSERT_TRUE(Eventually([&] { return dialog.m_list.GetCount() == 4; }));
    for (const Row& row : Rows(dialog)) {
        EXPECT_EQ(row.checked, row.id != 8) << row.id;
        EXPECT_EQ(row.enabled, row.id != 2) << row.id;
    }
    Click(dialog, IDOK);
    EXPECT_EQ(dialog.Result(), IDOK);
    // The rows sort by text: the camera (3) before the zip drive (1), whatever their ids.
    EXPECT_LT(Lower(m_usb.Description(3)), Lower(m_usb.Description(1)));
    EXPECT_EQ(Ids(ids), (std::vector<DWORD>{3, 1}));
    CKSResourceContext chosen;
    ASSERT_TRUE(dialog.GetSelectedDesktop(chosen));
    EXPECT_TRUE(chosen.m_resourceInfo.m_resourceId == u"R1");
    if (IsWindow(dialog.m_hWnd)) dialog.DestroyWindow();
}

// The last device unplugged while the modal window is up closes it with OK and nothing chosen.
TEST_F(DeviceList, UnpluggingTheLastDeviceClosesTheOpenWindowWithOK) {
    USBManager& manager = m_usb.Start(Device(1, 0, "Camera") + kKeyboard);
    const CKSResourceList resources = List({Desktop(u"R1", u"My desk")});
    CKSList<DWORD> ids;
    ids.AddTail(77);
    Devices dialog(2, &manager, m_usb.m_event, resources, ids, nullptr);
    std::atomic<bool> unplugged{false};
    std::thread plug([&] {
        const bool open = kes::test::WaitUntil(
            [] {
                const HWND window = FindWindowW(nullptr, u"USB Passthrough");
                return window != nullptr && IsWindowVisible(window);
            },
            20s);
        kes::test::WriteUsbOverride(kKeyboard);
        unplugged = open && kes::test::WaitUntil([&] { return !m_usb.Lists(1); }, 20s);
        SetEvent(m_usb.m_event);
    });
    EXPECT_EQ(dialog.DoModal(), IDOK);
    plug.join();
    EXPECT_TRUE(unplugged);
    EXPECT_EQ(Ids(ids), std::vector<DWORD>{77});
    CKSResourceContext chosen;
    EXPECT_FALSE(dialog.GetSelectedDesktop(chosen));
}

// ---- On a screen: a person's clicks, keys and pointer.

class DeviceListOnScreen : public kes::test::ScreenWindows {
protected:
    void SetUp() override {
        m_usb.SetUp(nullptr);
        ScreenWindows::SetUp();
        if (IsSkipped()) return;
        m_app = std::make_unique<CKSKestrovaConnect>();
        mfc::AfxWinInit(nullptr, nullptr, m_commandLine.data(), 1);
        m_usb.Install();
    }
    void TearDown() override {
        m_usb.TearDown();
        m_app.reset();
        mfc::CWnd::DeleteTempMap();
        ScreenWindows::TearDown();
    }
    // A point of a row (x from the row's left edge), on the screen.
    static POINT OnRow(Devices& dialog, int row, int x) {
        RECT rect{};
        dialog.m_list.GetItemRect(row, &rect);
        POINT p{rect.left + x, (rect.top + rect.bottom) / 2};
        ClientToScreen(dialog.m_list.m_hWnd, &p);
        return p;
    }
    bool Click(POINT p) {
        return Tool({"xdotool", "mousemove", std::to_string(p.x), std::to_string(p.y), "click", "1"}) == 0;
    }

    UsbBench m_usb;
    std::u16string m_commandLine;
    std::unique_ptr<CKSKestrovaConnect> m_app;
};

TEST_F(DeviceListOnScreen, RowsTickByClickAndSpaceShowTheirTipsAndAPluggedDeviceJoins) {
    const std::string devices = Device(1, 0, "Camera") + Device(2, 0, "Drive") + Device(5, 0, "Tablet", "0E");
    USBManager& manager = m_usb.Start(devices);
    const CKSResourceList resources = List({Desktop(u"R1", u"My desk")});
    CKSList<DWORD> ids;
    Devices dialog(0, &manager, m_usb.m_event, resources, ids, nullptr);
    ASSERT_TRUE(dialog.Create(CKSDeviceListDlg::IDD));
    dialog.ShowWindow(SW_SHOW);
    ASSERT_TRUE(PumpUntilViewable(u"USB Passthrough"));

    // A click on a row's box ticks it; a click on the text only selects, and Space ticks then.
    ASSERT_TRUE(Click(OnRow(dialog, RowOf(dialog, 1), 8)));
    EXPECT_TRUE(PumpUntilScreen([&] { return dialog.m_list.GetCheck(RowOf(dialog, 1)) == 1; }));
    ASSERT_TRUE(Click(OnRow(dialog, RowOf(dialog, 2), 60)));
    ASSERT_TRUE(PumpUntilScreen([&] { return dialog.m_list.GetCaretIndex() == RowOf(dialog, 2); }));
    EXPECT_EQ(dialog.m_list.GetCheck(RowOf(dialog, 2)), 0);
    ASSERT_EQ(Tool({"xdotool", "key", "space"}), 0);
    EXPECT_TRUE(PumpUntilScreen([&] { return dialog.m_list.GetCheck(RowOf(dialog, 2)) == 1; }));
    EXPECT_TRUE(Enabled(dialog, IDOK));
    // The policy's refusal is disabled: neither a click on its box nor Space ticks it.
    ASSERT_TRUE(Click(OnRow(dialog, RowOf(dialog, 5), 8)));
    ASSERT_TRUE(PumpUntilScreen([&] { return dialog.m_list.GetCaretIndex() == RowOf(dialog, 5); }));
    ASSERT_EQ(Tool({"xdotool", "key", "space"}), 0);
    ASSERT_EQ(Tool({"xdotool", "key", "Up"}), 0);  // a later key, to know the Space was read
    EXPECT_TRUE(PumpUntilScreen([&] { return dialog.m_list.GetCaretIndex() != RowOf(dialog, 5); }));
    EXPECT_EQ(dialog.m_list.GetCheck(RowOf(dialog, 5)), 0);

    // The pointer resting on a row shows the row's state and description.
    const POINT rest = OnRow(dialog, RowOf(dialog, 5), 70);
    ASSERT_EQ(Tool({"xdotool", "mousemove", std::to_string(rest.x - 1), std::to_string(rest.y), "mousemove",
                    std::to_string(rest.x), std::to_string(rest.y)}),
              0);
    std::optional<test::TooltipFacts> shown;
    EXPECT_TRUE(PumpTranslatedUntil([&] {
        shown = test::ShownTooltip(dialog.m_list.GetToolTipHandle());
        return shown.has_value() && IsWindowVisible(shown->tooltip);
    }));
    if (shown) {
        EXPECT_EQ(shown->text, u"Unauthorized - " + m_usb.Description(5));
    }

    // A device plugged in while the window is open joins it; the ticks stay.
    kes::test::WriteUsbOverride(devices + Device(8, 0, "Audio"));
    bool told = false;
    EXPECT_TRUE(PumpUntilScreen([&] {
        if (!told && m_usb.Lists(8)) told = SetEvent(m_usb.m_event) != FALSE;  // the main window's part
        return dialog.m_list.GetCount() == 4;
    }));
    EXPECT_TRUE(IsWindowVisible(dialog.m_hWnd));
    EXPECT_EQ(dialog.m_list.GetCheck(RowOf(dialog, 1)), 1);
    EXPECT_EQ(dialog.m_list.GetCheck(RowOf(dialog, 2)), 1);
    EXPECT_EQ(dialog.m_list.GetCheck(RowOf(dialog, 8)), 0);
    dialog.DestroyWindow();
}

}  // namespace
