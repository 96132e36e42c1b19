// The logon screen over our credential provider, which wraps the stand-in of the Windows password
// provider: the filter leaves our tile, a typed account signs the console session on, a wrong
// password shows the failure and the tile again, and an auto-logon default tile logs on at once.
#include "standins/logonui/LogonScreen.h"

#include "platform/com/Com.h"
#include "platform/file/Path.h"
#include "platform/gdi/Gdi.h"
#include "platform/registry/Registry.h"
#include "platform/security/Identity.h"
#include "platform/session/Wts.h"
#include "platform/sysinfo/Accounts.h"
#include "platform/sysinfo/ComputerName.h"
#include "platform/text/Text.h"
#include "platform/ui/controls/Controls.h"
#include "platform/ui/dialogs/Dialog.h"
#include "platform/ui/input/Focus.h"
#include "platform/ui/controls/StdControls.h"
#include "platform/ui/input/InputTest.h"
#include "platform/ui/window/Message.h"
#include "platform/ui/window/Window.h"
#include "support/LogonHost.h"
#include "support/TempRoot.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>

using namespace win;
using namespace std::chrono_literals;

namespace {

// Runs the logon screen end to end against a registry, an account and a session table prepared for
// each test. SetUp registers the providers and the filter, adds the account and creates the
// screen; a test then calls Start and pumps messages until a condition holds. Results are read
// from four places: the screen's own state, the session table, the registry and the lines gathered
// in m_lines. The screen runs on the test's own thread, so its messages are handled only while
// PumpUntil runs. TearDown searches the gathered lines and the log for the account's password
// after every test.
constexpr const char16_t* kPasswordProvider = u"{60B78E88-EAD8-445C-9CFD-0B87F74EA6CD}";
constexpr const char16_t* kOurProvider = u"{FBB84E18-4558-4834-9B97-3673E307BD90}";
constexpr const char* kPassword = "Secret Pa55";

// Without a name only the key is made, which is enough to list a provider or filter, since the
// class id is the subkey's name. A failed ASSERT leaves just this helper, not the calling SetUp.
void WriteKey(const std::u16string& path, const char16_t* name = nullptr, DWORD value = 0) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    if (name) RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
    RegCloseKey(key);
}

// The buffer starts zeroed, so a missing key and a missing value both read as empty. The size is
// passed in bytes: 128 characters of 2 bytes give 256.
std::u16string ReadText(const char16_t* path, const char16_t* name) {
    WCHAR text[128] = {};
    DWORD size = sizeof text;
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path, 0, KEY_READ, &key) != ERROR_SUCCESS) return u"";
    RegQueryValueExW(key, name, nullptr, nullptr, reinterpret_cast<BYTE*>(text), &size);
    RegCloseKey(key);
    return text;
}

// A file that can't be opened reads as an empty string, so a search in it finds nothing.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class LogonScreenTest : public kes::test::TempRoot {
protected:
    void SetUp() override {
        TempRoot::SetUp();
        m_system = std::make_unique<test::ScopedIdentity>(test::MakeIdentity(u"SYSTEM", 0, true));
        std::filesystem::create_directories(ToLinuxPath(u"C:\\logs"));
        kes::test::LogonHost::Fake().Reset();
        {
            std::lock_guard<std::mutex> guard(kes::test::LogonHost::Fake().lock);
            kes::test::LogonHost::Fake().asWindows = true;
        }
        // The last test relies on this to create our class's key under the providers key: it
        // deletes that key and expects success.
        kes::test::LogonHost::RegisterProvider();
        // The password provider is listed too; our class is also the filter.
        WriteKey(std::u16string(logonui::kCredentialProvidersKey) + u"\\" + kPasswordProvider);
        WriteKey(std::u16string(logonui::kCredentialProviderFiltersKey) + u"\\" + kOurProvider);
        // The agent's sign-on: our provider wraps the password provider's tile.
        const std::u16string agent = u"System\\CurrentControlSet\\Services\\KestrovaAgent\\Parameters";
        WriteKey(agent, u"SignOnEnabled", 1);
        WriteKey(agent, u"TraceLevel", 0x803F);
        USER_INFO_4 u{};
        // The structure holds bare pointers into these two strings, so they must stay alive and
        // unchanged until NetUserAdd returns.
        std::u16string name = u"kim.lee", password = Utf8ToUtf16(kPassword);
        u.usri4_name = name.data();
        u.usri4_password = password.data();
        u.usri4_priv = USER_PRIV_USER;
        u.usri4_flags = UF_SCRIPT | UF_NORMAL_ACCOUNT;
        u.usri4_acct_expires = TIMEQ_FOREVER;
        u.usri4_max_storage = USER_MAXSTORAGE_UNLIMITED;
        u.usri4_primary_group_id = DOMAIN_GROUP_RID_USERS;
        // The level, 4, must match USER_INFO_4, because the buffer is passed as plain bytes.
        ASSERT_EQ(NetUserAdd(nullptr, 4, reinterpret_cast<LPBYTE>(&u), nullptr), NERR_Success);
        // The screen's Start needs COM on this thread, and TearDown balances this call with
        // CoUninitialize.
        ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
        m_screen = std::make_unique<logonui::LogonScreen>([this](const std::string& line) { m_lines += line + "\n"; });
    }
    void TearDown() override {
        // The screen goes first because it holds the providers' COM objects, which must be
        // released before their libraries are unloaded and COM is closed. Lines it prints while
        // closing still reach m_lines and are searched below.
        m_screen.reset();
        CoFreeUnusedLibraries();
        CoUninitialize();
        EXPECT_EQ(m_lines.find(kPassword), std::string::npos) << m_lines;
        EXPECT_EQ(ReadFile(ToLinuxPath(u"C:\\logs\\KSLogon.log")).find(kPassword), std::string::npos);
        m_system.reset();
        TempRoot::TearDown();
    }
    // Pumps this thread's messages until the condition holds.
    bool PumpUntil(const std::function<bool()>& condition, std::chrono::milliseconds bound = 30s) {
        const auto end = std::chrono::steady_clock::now() + bound;
        // The condition is tested before the first wait, so one that already holds returns true
        // without handling a message.
        while (!condition()) {
            if (std::chrono::steady_clock::now() > end) return false;
            // Waits on no handles, only for messages, and for at most 20 ms, so a condition that
            // changes without a message is still noticed soon.
            MsgWaitForMultipleObjects(0, nullptr, FALSE, 20, QS_ALLINPUT);
            MSG msg;
            while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
                // Dialog handling turns Enter into a press of the default button. A message it has
                // handled must not be dispatched a second time.
                if (m_screen->Window() && IsDialogMessageW(m_screen->Window(), &msg)) continue;
                DispatchMessageW(&msg);
            }
        }
        return true;
    }
    static detail::SessionRecord Console() {
        // Find points into this local table, so the record is returned by value; each call reads
        // the session table anew. Without a console session the result is an empty record.
        detail::SessionTable table = test::Sessions();
        const detail::SessionRecord* console = table.Find(table.console);
        return console ? *console : detail::SessionRecord{};
    }
    // Types the account and password into the shown tile and presses Enter.
    void TypeAndSubmit(const std::u16string& user, const std::u16string& password) {
        // Typing names no window and goes to the focus, so each edit is focused first. Field 0 is
        // the user name and field 1 the password. The caller must pump afterwards to see the
        // outcome.
        SetFocus(m_screen->FieldControl(0, 0));
        test::TypeText(user);
        SetFocus(m_screen->FieldControl(0, 1));
        test::TypeText(password);
        test::PressKey(VK_RETURN);
    }
    std::string m_lines;
    std::unique_ptr<test::ScopedIdentity> m_system;
    std::unique_ptr<logonui::LogonScreen> m_screen;
};

TEST_F(LogonScreenTest, ATypedAccountSignsTheConsoleOnThroughTheWrappingTile) {
    ASSERT_TRUE(m_screen->Start()) << m_lines;
    // Two providers are registered and the filter hides one, so the count to wait for is 1.
    ASSERT_TRUE(PumpUntil([&] { return m_screen->TileCount() == 1; })) << m_lines;
    // The filter hid the password provider: one tile, ours, with the password provider's fields.
    EXPECT_NE(m_lines.find("hid provider {60B78E88-EAD8-445C-9CFD-0B87F74EA6CD}"), std::string::npos) << m_lines;
    EXPECT_NE(m_lines.find("tile shown: provider {FBB84E18-4558-4834-9B97-3673E307BD90} tile 0"), std::string::npos);
    ASSERT_NE(m_screen->FieldControl(0, 1), nullptr);
    EXPECT_TRUE(GetWindowLongW(m_screen->FieldControl(0, 1), GWL_STYLE) & ES_PASSWORD);
    WCHAR domain[64] = {};
    GetWindowTextW(m_screen->FieldControl(0, 2), domain, 64);
    EXPECT_EQ(std::u16string(domain), u"Domain: (this computer)");
    // The console has no user yet, so the name found after submitting must come from this sign-on.
    EXPECT_TRUE(Console().user.empty());

    TypeAndSubmit(u"kim.lee", Utf8ToUtf16(kPassword));
    ASSERT_TRUE(PumpUntil([&] { return !m_screen->SignedOnUser().empty(); })) << m_lines;
    // A local account's domain is the computer's name: on a machine called PC1 this is
    // PC1\kim.lee. The session table keeps the two parts in separate fields, checked below.
    const std::u16string who = detail::NetBiosName() + u"\\kim.lee";
    EXPECT_EQ(m_screen->SignedOnUser(), who);
    EXPECT_EQ(Console().user, u"kim.lee");
    EXPECT_TRUE(Console().signedOn);
    EXPECT_EQ(Console().domain, detail::NetBiosName());
    EXPECT_EQ(m_screen->Status(), u"Welcome, " + who);
    EXPECT_EQ(m_screen->TileCount(), 0u);
    // The serialization came from the wrapped tile.
    EXPECT_EQ(ReadText(logonui::kLogonUIKey, u"LastLoggedOnProvider"), kPasswordProvider);
    EXPECT_NE(m_lines.find("signed on: " + Utf16ToUtf8(who)), std::string::npos) << m_lines;
}

TEST_F(LogonScreenTest, AWrongPasswordShowsTheFailureAndTheTileAgain) {
    ASSERT_TRUE(m_screen->Start()) << m_lines;
    ASSERT_TRUE(PumpUntil([&] { return m_screen->TileCount() == 1; })) << m_lines;
    TypeAndSubmit(u"kim.lee", u"not the password");
    // Waiting on the tile count would prove nothing here, as it is already 1 before the attempt.
    ASSERT_TRUE(PumpUntil([&] { return m_screen->Status() == logonui::kWrongPassword; })) << m_lines;
    EXPECT_TRUE(Console().user.empty());
    EXPECT_FALSE(Console().signedOn);
    EXPECT_EQ(m_screen->TileCount(), 1u);
    EXPECT_TRUE(m_screen->SignedOnUser().empty());
    EXPECT_EQ(GetWindowTextLengthW(m_screen->FieldControl(0, 1)), 0);
    {
        // The typed password went from the tile as well.
        std::lock_guard<std::mutex> guard(kes::test::LogonHost::Fake().lock);
        // Tile 0, field 1: the provider's own copy of the password, apart from the edit control
        // checked above.
        EXPECT_TRUE(kes::test::LogonHost::Fake().values[0][1].empty());
    }
    EXPECT_TRUE(ReadText(logonui::kLogonUIKey, u"LastLoggedOnProvider").empty());
    EXPECT_NE(m_lines.find("sign-on failed: " + Utf16ToUtf8(detail::NetBiosName()) + "\\kim.lee"), std::string::npos) << m_lines;
    // TearDown searches only for the account's real password, so the wrong one is looked for here.
    EXPECT_EQ(m_lines.find("not the password"), std::string::npos);
    // The right one then signs on, typed where the keyboard is now.
    EXPECT_EQ(GetFocus(), m_screen->FieldControl(0, 1));
    // Only the password is typed, so this sign-on succeeds only if the tile still holds the user
    // name from the first attempt.
    test::TypeText(Utf8ToUtf16(kPassword));
    test::PressKey(VK_RETURN);
    ASSERT_TRUE(PumpUntil([&] { return !m_screen->SignedOnUser().empty(); })) << m_lines;
    EXPECT_EQ(Console().user, u"kim.lee");
}

TEST_F(LogonScreenTest, AnAutoLogonDefaultTileLogsOnAtOnce) {
    {
        kes::test::FakeProviderState& fake = kes::test::LogonHost::Fake();
        std::lock_guard<std::mutex> guard(fake.lock);
        // Set before Start, because the tiles are enumerated from there on. Nobody types in this
        // test, so the values of tile 0 must already hold the name and password.
        fake.defaultTile = 0;
        fake.autoLogon = TRUE;
        fake.values[0][0] = u"kim.lee";
        fake.values[0][1] = Utf8ToUtf16(kPassword);
    }
    ASSERT_TRUE(m_screen->Start()) << m_lines;
    // Waits for the user, not for a tile: after a sign-on the tile count is 0, so a wait for 1
    // might never end well.
    ASSERT_TRUE(PumpUntil([&] { return !m_screen->SignedOnUser().empty(); })) << m_lines;
    EXPECT_NE(m_lines.find("auto logon: provider {FBB84E18-4558-4834-9B97-3673E307BD90} tile 0"), std::string::npos)
        << m_lines;
    EXPECT_EQ(Console().user, u"kim.lee");
}

TEST_F(LogonScreenTest, WithoutARegisteredProviderTheScreenSaysSo) {
    // Both provider keys go while the filter's key stays, so a filter alone must not be enough for
    // Start to succeed. Start reports this by its return value, so no pumping is needed.
    for (const char16_t* provider : {kPasswordProvider, kOurProvider})
        ASSERT_EQ(RegDeleteKeyW(HKEY_LOCAL_MACHINE,
                                (std::u16string(logonui::kCredentialProvidersKey) + u"\\" + provider).c_str()),
                  ERROR_SUCCESS);
    EXPECT_FALSE(m_screen->Start());
    EXPECT_NE(m_lines.find("no credential provider is left to show"), std::string::npos) << m_lines;
}

}  // namespace
