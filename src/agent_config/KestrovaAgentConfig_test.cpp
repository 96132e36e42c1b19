// The applet library as the control panel and the agent's "broker" command drive it.
#include "platform/gdi/Gdi.h"
#include "platform/registry/Registry.h"
#include "platform/security/Identity.h"
#include "platform/shell/Cpl.h"
#include "platform/ui/dialogs/MessageBox.h"
#include "platform/ui/window/ModalTest.h"
#include "shared/foundation/KSRegistry.h"
#include "support/ControlPanelHost.h"
#include "support/HeadlessWindows.h"
#include "support/ModalResponder.h"
#include "support/NetPeers.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace kes::test {
namespace {

using namespace win;

// Root of the settings that the fixture's helpers write and the applet reads; a value left here by
// one step is seen by the next.
constexpr const char16_t* kAgentKey = u"System\\CurrentControlSet\\Services\\KestrovaAgent\\Parameters";

using Responder = ModalResponder;

// The helpers open the key anew on each call and keep no state. A failed ASSERT_TRUE inside one
// marks the test as failed but leaves just that helper, so the test body runs on.
class AppletTest : public HeadlessWindows {
protected:
    static void WriteAgentValue(const char16_t* name, const char16_t* text) {
        CKSRegistry key(kAgentKey, HKEY_LOCAL_MACHINE, true);
        ASSERT_TRUE(key.WriteString(name, text));
    }
    static void WriteAgentDword(const char16_t* name, DWORD value) {
        CKSRegistry key(kAgentKey, HKEY_LOCAL_MACHINE, true);
        ASSERT_TRUE(key.WriteDWORD(name, value));
    }
    // Gives "(none)" when the read fails, which keeps an absent value apart from one that is
    // present but empty. The size passed on is in bytes, not characters.
    static std::u16string BrokerAddress() {
        CKSRegistry key(kAgentKey, HKEY_LOCAL_MACHINE, true);
        WCHAR value[512] = {};
        if (!key.ReadString(u"BrokerAddress", value, sizeof value)) return u"(none)";
        return std::u16string(value);
    }
    // Discovery completes its service name from this list: with disc.test in it, a lookup of
    // _connection_broker._tcp can reach the record that the tests' DNS server holds for
    // _connection_broker._tcp.disc.test.
    static void SetSearchList(const char16_t* list) {
        CKSRegistry key(u"SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters", HKEY_LOCAL_MACHINE, true);
        ASSERT_TRUE(key.WriteString(u"SearchList", list));
    }
};

TEST_F(AppletTest, CPlAppletAnswersEveryMessageAsTheControlPanelExpects) {
    ControlPanelHost host(KES_AGENT_CONFIG_CPL);
    ASSERT_TRUE(host.Loaded());
    struct Case {
        UINT message;
        // The messages 0, 9 and 200 lie outside the control panel's own range and still get 1.
        // CPL_EXIT is the one case in the table that gets 0; CPL_INQUIRE, which does fill its
        // record, is checked apart below.
        LONG_PTR result;
    } cases[] = {{0, 1}, {CPL_INIT, 1}, {CPL_GETCOUNT, 1}, {CPL_SELECT, 1}, {CPL_STOP, 1},
                 {CPL_EXIT, 0}, {CPL_NEWINQUIRE, 1}, {9, 1}, {200, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        // Whatever a message is given to fill stays as it was unless the message fills it.
        NEWCPLINFOW untouched;
        // A pattern that a real record would hardly contain makes a stray write show up in the
        // comparison, where zeros could hide one that stores zero.
        std::memset(&untouched, 0xAB, sizeof untouched);
        NEWCPLINFOW given = untouched;
        EXPECT_EQ(host.Send(c.message, 0, reinterpret_cast<LPARAM>(&given)), c.result);
        EXPECT_EQ(std::memcmp(&given, &untouched, sizeof given), 0);
    }
    // Starting from -1 proves that all four members are written, lData included, whose expected
    // value is 0.
    CPLINFO info{-1, -1, -1, -1};
    EXPECT_EQ(host.Send(CPL_INQUIRE, 0, reinterpret_cast<LPARAM>(&info)), 0);
    // The record is packed: its members are read into locals, never bound by reference.
    const int icon = info.idIcon, name = info.idName, text = info.idInfo;
    const LONG_PTR data = info.lData;
    EXPECT_EQ(icon, 1);
    EXPECT_EQ(name, 57344);
    EXPECT_EQ(text, 10001);
    EXPECT_EQ(data, 0);
}

// The DNS server would answer and AutoDiscover is on, so a lookup would leave broker9.disc.test in
// the registry. Reading "(none)" at the end therefore shows that the refusal came before any
// discovery.
TEST_F(AppletTest, ANonAdministratorIsToldOffAndNothingIsLookedUp) {
    DnsServer dns({"local=/test/", "srv-host=_connection_broker._tcp.disc.test,broker9.disc.test,443,0,0"});
    ASSERT_TRUE(dns.Started()) << dns.Output();
    SetSearchList(u"disc.test");
    WriteAgentDword(u"AutoDiscover", 1);
    ControlPanelHost host(KES_AGENT_CONFIG_CPL);
    ASSERT_TRUE(host.Loaded());
    CPLINFO info{};
    ASSERT_TRUE(host.Open(&info));
    {
        // The identity and the responder cover the double-click alone. The applet is opened before
        // they start and closed after they have ended.
        win::test::ScopedIdentity nina(win::test::MakeIdentity(u"nina", 1013, false));
        Responder answer([](const win::test::ModalFacts& facts) { win::test::PressButton(facts.hwnd, IDOK); });
        EXPECT_EQ(host.DoubleClick(), 0);
    }
    host.Close();   // would wait for a discovery
    const auto boxes = win::test::MessageBoxRecords();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, u"You must have administrative rights to configure Kestrova Agent.");
    // The mask cuts the icon out of the style, so the button bits do not matter to the check.
    EXPECT_EQ(boxes[0].style & MB_ICONMASK, MB_ICONERROR);
    EXPECT_EQ(BrokerAddress(), u"(none)");
}

TEST_F(AppletTest, TheDoubleClickDiscoversABrokerOnlyWhenNoneIsConfiguredAndDiscoveryIsOn) {
    DnsServer dns({"local=/test/", "srv-host=_connection_broker._tcp.disc.test,broker9.disc.test,443,0,0"});
    ASSERT_TRUE(dns.Started()) << dns.Output();
    SetSearchList(u"disc.test");
    struct Case {
        const char* name;
        const char16_t* configured;   // null: no value
        DWORD autoDiscover;
        std::u16string after;
    } cases[] = {
        {"nothing configured", nullptr, 1, u"broker9.disc.test"},
        {"a list configured", u"b1.example,b2.example", 1, u"b1.example,b2.example"},
        {"discovery off", nullptr, 0, u"(none)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        {
            // Each round starts without a broker, because the first case leaves broker9.disc.test
            // behind and the later ones would find it configured.
            CKSRegistry key(kAgentKey, HKEY_LOCAL_MACHINE, true);
            key.DeleteValue(u"BrokerAddress");
        }
        if (c.configured != nullptr) WriteAgentValue(u"BrokerAddress", c.configured);
        WriteAgentDword(u"AutoDiscover", c.autoDiscover);
        ControlPanelHost host(KES_AGENT_CONFIG_CPL);
        ASSERT_TRUE(host.Loaded());
        CPLINFO info{};
        ASSERT_TRUE(host.Open(&info));
        // Declared outside the responder's block, since the responder writes to it by reference
        // and the check follows after the block.
        std::u16string caption;
        {
            // The sheet comes up; closing it ends the double-click.
            Responder answer([&](const win::test::ModalFacts& facts) {
                caption = facts.caption;
                // With KES_KEEP_PNG set, the sheet is also drawn to that path; the cases share the
                // path, so the last picture stays.
                if (const char* keep = std::getenv("KES_KEEP_PNG")) win::test::WriteWindowPng(facts.hwnd, keep);
                win::test::PressButton(facts.hwnd, IDCANCEL);
            });
            EXPECT_EQ(host.DoubleClick(), 0);
        }
        EXPECT_EQ(caption, u"Kestrova Agent");
        // The order matters: a read before Close could come ahead of the discovery's write and see
        // "(none)" in the first case.
        host.Close();   // waits for the discovery
        EXPECT_EQ(BrokerAddress(), c.after);
    }
}

// Only the two exports are visible: nothing else of the library can be bound by a host.
TEST(AppletLibrary, ExportsOnlyCPlAppletAndSetBrokerAddress) {
    // The list comes from the library's dynamic symbol table, cut down to the names in the third
    // column. nm sorts by name, which is why one exact string can be compared.
    std::string symbols;
    // pclose as the deleter ends the pipe on every way out of the test, and it is not called if
    // popen gave null.
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(
        ::popen("nm -D --defined-only '" KES_AGENT_CONFIG_CPL "' | awk '{print $3}'", "r"), ::pclose);
    ASSERT_TRUE(pipe);
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe.get())) symbols += buffer;
    EXPECT_EQ(symbols, "CPlApplet\nSetBrokerAddress\n");
}

}  // namespace
}  // namespace kes::test
