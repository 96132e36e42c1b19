/*
 * Plays both ends around the login listener: an agent side that writes commands into the shared
 * block, and a logon host that shows the provider's tiles and asks them for a serialization. A
 * typical test shows the tiles, sends a command, waits until the host is told that the credentials
 * changed, enumerates again and serializes tile 0. It then checks the packed credentials and the
 * answer the agent finds in the block. Other tests cover refused commands, failures, access by
 * another account, and a listener whose thread is stuck in the host.
 */
#include "credential_provider/ProviderFixture_test.h"

#include "agent/core/settings/KSObjectSecurity.h"
#include "platform/com/Com.h"
#include "platform/security/Credentials.h"
#include "platform/security/Lsa.h"
#include "platform/sync/FileMapping.h"
#include "platform/sync/Sync.h"
#include "platform/sync/Wait.h"
#include "platform/sysinfo/ComputerName.h"
#include "shared/foundation/CredProvBlock.h"
#include "support/OtherAccount.h"
#include "support/ScopedEnv.h"
#include "support/WaitUntil.h"

#include <chrono>
#include <cstring>
#include <future>
#include <string>

using namespace win;
using namespace std::chrono_literals;

namespace {

constexpr const char* kMultiple = "A new operation started while an old one was still in progress";

// Cuts each unit to one byte, which is right only for the plain ASCII messages compared here.
std::string Narrow(const WCHAR* text) {
    std::string out;
    for (; *text; ++text) out += static_cast<char>(*text);
    return out;
}

// The agent's end of the channel, as the agent writes a command and waits for its answer.
class AgentSide {
public:
    // Opens the same named objects as the listener, with the same kind of security; whichever side
    // comes first makes them. When the agent is first, the listener finds an existing block and
    // does not clear it.
    AgentSide() {
        security.Build(GENERIC_ALL, 0);
        mapping = CreateFileMappingW(INVALID_HANDLE_VALUE, security.Attributes(), PAGE_READWRITE, 0,
                                     KS_CRED_PROV_BLOCK_SIZE, KS_CRED_PROV_MEMORY_BLOCK);
        block = mapping ? static_cast<CredProvBlock*>(
                              MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, KS_CRED_PROV_BLOCK_SIZE))
                        : nullptr;
        command = CreateEventW(security.Attributes(), TRUE, FALSE, KS_CRED_PROV_EVENT);
    }
    ~AgentSide() {
        if (block) UnmapViewOfFile(block);
        if (mapping) CloseHandle(mapping);
        if (command) CloseHandle(command);
    }
    // Writes and signals a command; its result event (none when `withEvent` is false).
    HANDLE Send(DWORD what, const std::u16string& user, const std::u16string& password, const std::u16string& domain,
                bool withEvent = true) {
        // Copies without a limit or a terminator of its own. A text may be at most as long as the
        // field, and one of exactly that length leaves the field unterminated, which one test
        // below uses.
        auto put = [](WCHAR* field, const std::u16string& text) {
            std::memset(field, 0, KS_CRED_PROV_TEXT_CHARS * sizeof(WCHAR));
            std::memcpy(field, text.data(), text.size() * sizeof(WCHAR));
        };
        block->command = what;
        put(block->user, user);
        put(block->password, password);
        put(block->domain, domain);
        // The counter gives each command its own event, ending in 1 for the first and 2 for the
        // second, so that an answer to one cannot wake the waiter of another. The single character
        // stays a digit up to nine commands.
        const std::u16string name = withEvent ? u"Global\\KESTROVA_CREDPROV_RESULT_EVENT_" + std::u16string(1, u'0' + ++counter) : u"";
        put(block->resultEventName, name);
        // Clears the previous answer, so that a result seen later was written for this command.
        block->result = 0;
        put(block->message, u"");
        // Made before the command is signalled, so the listener opens this event and the answer
        // cannot be missed. The caller closes the handle.
        HANDLE result = withEvent ? CreateEventW(security.Attributes(), FALSE, FALSE, name.c_str()) : nullptr;
        SetEvent(command);
        return result;
    }
    bool PasswordZero() const {
        // Looks at the whole field and not just up to a terminator, so a remainder behind a zero
        // character would count too.
        const auto* bytes = reinterpret_cast<const BYTE*>(block->password);
        for (std::size_t i = 0; i < sizeof block->password; ++i)
            if (bytes[i]) return false;
        return true;
    }

    CKSObjectSecurity security;
    HANDLE mapping = nullptr;
    CredProvBlock* block = nullptr;
    HANDLE command = nullptr;
    int counter = 0;
};

// Every test starts with the agent key set to 1, the value the filter tests use for wrapping mode.
class LoginListener : public kes::test::ProviderFixture {
protected:
    void SetUp() override {
        ProviderFixture::SetUp();
        MakeKey(kes::test::kAgentKey, 1);
    }
    void TearDown() override {
        // The switch lies outside the fixture, so it is turned off here even when a test stopped
        // early at a failed assertion.
        test::FailCredentialPacking(false);
        ProviderFixture::TearDown();
    }
    // The logon screen with the provider in the scenario, its tiles enumerated.
    void Show(kes::test::LogonHost& host, CREDENTIAL_PROVIDER_USAGE_SCENARIO scenario) {
        ASSERT_EQ(host.SetScenario(scenario), S_OK);
        ASSERT_EQ(host.Advise(), S_OK);
        ASSERT_EQ(host.EnumerateFields(), S_OK);
        ASSERT_EQ(host.EnumerateTiles(), S_OK);
    }
    // The listener took the command and asked the logon screen to enumerate again.
    void AwaitTaken(AgentSide& agent, kes::test::LogonHost& host, int changes = 1) {
        // Waits for the total number of notifications, not for one more. The listener wipes the
        // password before it notifies the provider, so the block can be checked as soon as the
        // count is reached.
        ASSERT_TRUE(kes::test::WaitUntil([&] { return host.CredentialsChangedCount() == changes; }, 20s));
        EXPECT_TRUE(agent.PasswordZero());
    }
    // The result events are auto-reset, so a successful wait uses up the signal and a second wait
    // would need a new one.
    static bool Signalled(HANDLE event) { return WaitForSingleObject(event, 20000) == WAIT_OBJECT_0; }
    static std::u16string Unprotect(std::u16string sealed) {
        CRED_PROTECTION_TYPE type = CredUnprotected;
        // Confirms that the password was sealed with system protection before opening it; an
        // unsealed text would fail here. The length passed on includes the terminator.
        EXPECT_TRUE(CredIsProtectedW(sealed.data(), &type));
        EXPECT_EQ(type, CredForSystemProtection);
        WCHAR back[128] = {};
        DWORD n = 128;
        EXPECT_TRUE(CredUnprotectW(FALSE, sealed.data(), static_cast<DWORD>(sealed.size() + 1), back, &n));
        return back;
    }
};

TEST_F(LoginListener, LoginBecomesOneAutoLogonTileAndAFinishedSerialization) {
    AgentSide agent;
    ASSERT_NE(agent.block, nullptr);
    // Three wrapped tiles make the change visible: the host shows 3 before the command, 1 while it
    // is pending and 3 again after the answer.
    kes::test::LogonHost::Fake().tiles = 3;
    kes::test::LogonHost& host = Host();
    Show(host, CPUS_LOGON);
    EXPECT_EQ(host.count, 3u);
    HANDLE result = agent.Send(CREDPROV_LOGIN, u"daemon", u"pw 1 ", u"CORP");
    AwaitTaken(agent, host);
    EXPECT_EQ(host.Events().back().context, kes::test::LogonHost::kAdviseContext);

    ASSERT_EQ(host.EnumerateTiles(), S_OK);
    EXPECT_EQ(host.count, 1u);
    EXPECT_EQ(host.defaultTile, 0u);
    EXPECT_EQ(host.autoLogon, TRUE);
    const kes::test::HostSerialization s = host.Serialize(0);
    ASSERT_EQ(s.hr, S_OK);
    EXPECT_EQ(s.response, CPGSR_RETURN_CREDENTIAL_FINISHED);
    EXPECT_TRUE(IsEqualGUID(s.provider, kes::test::CLSID_KestrovaCredentialProvider));
    EXPECT_EQ(s.package, KES_NEGOTIATE_PACKAGE_ID);
    WCHAR user[64], domain[64], password[256];
    DWORD un = 64, dn = 64, pn = 256;
    // Unpacked with flags 0, which leaves the password in its protected form, so it goes through
    // Unprotect below. The blank at the end of the password has to survive the whole way.
    ASSERT_TRUE(CredUnPackAuthenticationBufferW(0, const_cast<BYTE*>(s.bytes.data()), static_cast<DWORD>(s.bytes.size()),
                                                user, &un, domain, &dn, password, &pn));
    EXPECT_EQ(std::u16string(user), u"daemon");
    EXPECT_EQ(std::u16string(domain), u"CORP");
    EXPECT_EQ(Unprotect(password), u"pw 1 ");

    ASSERT_TRUE(Signalled(result));
    EXPECT_EQ(agent.block->result, static_cast<DWORD>(CREDPROV_SUCCESS));
    EXPECT_EQ(agent.block->message[0], 0);
    CloseHandle(result);
    ASSERT_EQ(host.EnumerateTiles(), S_OK);  // nothing pending any more
    EXPECT_EQ(host.count, 3u);
    // The wrapped tile was not asked: the serialization was packed from the agent's credentials
    // alone.
    EXPECT_FALSE(kes::test::LogonHost::Fake().Called("tile 0: GetSerialization"));
}

TEST_F(LoginListener, UnlockWithoutADomainUsesTheComputerName) {
    AgentSide agent;
    kes::test::LogonHost& host = Host();
    Show(host, CPUS_UNLOCK_WORKSTATION);
    HANDLE result = agent.Send(CREDPROV_UNLOCK, u"daemon", u"pw", u"");
    AwaitTaken(agent, host);
    ASSERT_EQ(host.EnumerateTiles(), S_OK);
    const kes::test::HostSerialization s = host.Serialize(0);
    ASSERT_EQ(s.hr, S_OK);
    ASSERT_GE(s.bytes.size(), 64u);
    DWORD type = 0;
    std::memcpy(&type, s.bytes.data(), 4);
    EXPECT_EQ(type, 7u);
    UNICODE_STRING strings[3];
    // Three strings of 16 bytes each lie at offsets 8, 24 and 40. Their Buffer members hold
    // offsets from the start of the serialization instead of addresses, and the first text begins
    // at 64.
    for (int i = 0; i < 3; ++i) std::memcpy(&strings[i], s.bytes.data() + 8 + 16 * i, sizeof strings[i]);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(strings[0].Buffer), 64u);
    auto text = [&](const UNICODE_STRING& u) {
        // Length counts bytes, so half of it is the number of UTF-16 units.
        return std::u16string(reinterpret_cast<const char16_t*>(s.bytes.data() + reinterpret_cast<std::uintptr_t>(u.Buffer)),
                              u.Length / 2);
    };
    WCHAR computer[32];
    DWORD size = 32;
    ASSERT_TRUE(GetComputerNameW(computer, &size));
    // The command's domain was empty, so the computer's name takes its place in the first string.
    EXPECT_EQ(text(strings[0]), std::u16string(computer));
    EXPECT_EQ(text(strings[1]), u"daemon");
    EXPECT_EQ(Unprotect(text(strings[2])), u"pw");
    ASSERT_TRUE(Signalled(result));
    CloseHandle(result);
}

TEST_F(LoginListener, ASecondCommandWhilePendingIsAnsweredAtOnce) {
    AgentSide agent;
    kes::test::LogonHost& host = Host();
    Show(host, CPUS_LOGON);
    HANDLE first = agent.Send(CREDPROV_LOGIN, u"daemon", u"one", u"CORP");
    AwaitTaken(agent, host);
    HANDLE second = agent.Send(CREDPROV_LOGIN, u"other", u"two", u"CORP");
    // The second command is answered while the first is still open, before anything has been
    // serialized.
    ASSERT_TRUE(Signalled(second));
    EXPECT_EQ(agent.block->result, static_cast<DWORD>(CREDPROV_MULTIPLE_OPERATION_ERROR));
    EXPECT_EQ(Narrow(agent.block->message), kMultiple);
    EXPECT_TRUE(agent.PasswordZero());
    // Still one: a refused command does not make the logon screen enumerate again.
    EXPECT_EQ(host.CredentialsChangedCount(), 1);
    // The pending command keeps its own credentials and its own answer.
    ASSERT_EQ(host.EnumerateTiles(), S_OK);
    const kes::test::HostSerialization s = host.Serialize(0);
    WCHAR user[64], password[256];
    DWORD un = 64, pn = 256;
    ASSERT_TRUE(CredUnPackAuthenticationBufferW(0, const_cast<BYTE*>(s.bytes.data()), static_cast<DWORD>(s.bytes.size()),
                                                user, &un, nullptr, nullptr, password, &pn));
    // Without a domain buffer the unpacked user name carries the domain in front. Name and
    // password are those of the first command, not "other" and "two".
    EXPECT_EQ(std::u16string(user), u"CORP\\daemon");
    EXPECT_EQ(Unprotect(password), u"one");
    ASSERT_TRUE(Signalled(first));
    // The same field held the refusal a moment ago; each answer overwrites the one before it, so
    // it is read right after its own event.
    EXPECT_EQ(agent.block->result, static_cast<DWORD>(CREDPROV_SUCCESS));
    CloseHandle(first);
    CloseHandle(second);
}

// A text that fills its whole field, without a terminator, is read as its first 511 characters.
TEST_F(LoginListener, BlockTextsStopAt511Characters) {
    AgentSide agent;
    kes::test::LogonHost& host = Host();
    Show(host, CPUS_LOGON);
    // The whole field, no terminator.
    HANDLE result = agent.Send(CREDPROV_LOGIN, std::u16string(KS_CRED_PROV_TEXT_CHARS, u'u'), u"pw", u"CORP");
    AwaitTaken(agent, host);
    ASSERT_EQ(host.EnumerateTiles(), S_OK);
    const kes::test::HostSerialization s = host.Serialize(0);
    WCHAR user[1024], password[256];
    DWORD un = 1024, pn = 256;
    ASSERT_TRUE(CredUnPackAuthenticationBufferW(0, const_cast<BYTE*>(s.bytes.data()), static_cast<DWORD>(s.bytes.size()),
                                                user, &un, nullptr, nullptr, password, &pn));
    // Of the 512 characters sent, 511 arrive; with the domain and the backslash in front the name
    // has 516, well within the buffer.
    EXPECT_EQ(std::u16string(user), u"CORP\\" + std::u16string(511, u'u'));
    ASSERT_TRUE(Signalled(result));
    CloseHandle(result);
}

TEST_F(LoginListener, WithoutAResultEventTheCredentialsAreTakenAndTheAnswerDropped) {
    AgentSide agent;
    kes::test::LogonHost& host = Host();
    Show(host, CPUS_LOGON);
    agent.Send(CREDPROV_LOGIN, u"daemon", u"pw", u"CORP", false);
    // Replaces the 0 that Send wrote, so that any answer put into the block would show as a change
    // from 7.
    agent.block->result = 7;
    AwaitTaken(agent, host);
    ASSERT_EQ(host.EnumerateTiles(), S_OK);
    EXPECT_EQ(host.count, 1u);
    EXPECT_EQ(host.Serialize(0).response, CPGSR_RETURN_CREDENTIAL_FINISHED);
    EXPECT_EQ(agent.block->result, 7u);  // nothing written
    ASSERT_TRUE(UnloadProvider());
    // The answer found an empty event slot, so it was only logged.
    EXPECT_NE(ReadLog().find("DIG: Agent already signaled"), std::string::npos);
}

// Reaches the failure answer in two ways. Without tiles, the enumeration alone already answers the
// command; with tiles, the answer comes when serializing fails.
TEST_F(LoginListener, FailuresAnswerLogonFailed) {
    for (bool noTile : {false, true}) {
        SCOPED_TRACE(noTile ? "no tile" : "packing and the wrapped tile fail");
        AgentSide agent;
        kes::test::FakeProviderState& fake = kes::test::LogonHost::Fake();
        fake.Reset();
        if (noTile) fake.tiles = 0;
        kes::test::LogonHost& host = Host();
        Show(host, CPUS_LOGON);
        HANDLE result = agent.Send(CREDPROV_LOGIN, u"daemon", u"pw", u"CORP");
        AwaitTaken(agent, host);
        if (noTile) {
            ASSERT_EQ(host.EnumerateTiles(), S_OK);
            EXPECT_EQ(host.count, 0u);
        } else {
            ASSERT_EQ(host.EnumerateTiles(), S_OK);
            // Both ways to a serialization have to fail, our own packing and the wrapped tile's,
            // and the host then gets E_FAIL.
            test::FailCredentialPacking(true);
            fake.failures["GetSerialization"] = E_FAIL;
            EXPECT_EQ(host.Serialize(0).hr, E_FAIL);
            test::FailCredentialPacking(false);
        }
        ASSERT_TRUE(Signalled(result));
        EXPECT_EQ(agent.block->result, static_cast<DWORD>(CREDPROV_LOGON_FAILED));
        EXPECT_EQ(Narrow(agent.block->message), "Unable to automatically logon user");
        CloseHandle(result);
        // Unloaded in each round, so the next one begins with a new provider and a new listener.
        ASSERT_TRUE(UnloadProvider());
    }
}

TEST_F(LoginListener, OnlyLocalSystemOpensTheBlockAndTheCommandEvent) {
    kes::test::LogonHost& host = Host();
    ASSERT_EQ(host.CreateProvider(), S_OK);  // the listener makes both objects
    const int answer = kes::test::RunAsAccount(1, [] {
        HANDLE block = OpenFileMappingW(FILE_MAP_READ, FALSE, KS_CRED_PROV_MEMORY_BLOCK);
        // The error matters as much as the null handle: a name that does not exist would also give
        // null, but with a different error. The return values 1 and 2 tell which of the two
        // objects failed the check.
        if (block || GetLastError() != ERROR_ACCESS_DENIED) return 1;
        HANDLE event = OpenEventW(SYNCHRONIZE, FALSE, KS_CRED_PROV_EVENT);
        if (event || GetLastError() != ERROR_ACCESS_DENIED) return 2;
        return 0;
    });
    EXPECT_EQ(answer, 0);
}

// A newer provider replaces the listener; unloading stops the last one; a logon screen stuck in
// CredentialsChanged still lets the listener go.
TEST_F(LoginListener, ListenersStopWhenReplacedOrUnloadedEvenWhenStuck) {
    AgentSide agent;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> entered{false};
    {
        kes::test::LogonHost first;
        Show(first, CPUS_LOGON);
        // Holds the first listener's thread inside its provider call until the promise is
        // fulfilled, so that it cannot react to its stop event.
        first.OnCredentialsChanged([&] {
            entered = true;
            released.wait();
        });
        HANDLE stuck = agent.Send(CREDPROV_LOGIN, u"daemon", u"pw", u"CORP");
        // The second provider may be made only once the thread is really inside the hook;
        // otherwise the first listener could stop in time and nothing would be stuck.
        ASSERT_TRUE(kes::test::WaitUntil([&] { return entered.load(); }, 20s));

        kes::test::ScopedEnv scale("KESTROVA_TIME_SCALE", "100");
        kes::test::LogonHost second;
        ASSERT_EQ(second.CreateProvider(), S_OK);  // the stuck listener is let go after its wait
        // Freed only after the replacement, so Stop has already given up waiting. The first thread
        // then returns to its wait, where the stop event comes before the command event, and it
        // takes no further command.
        release.set_value();
        Show(second, CPUS_LOGON);
        // Taken although the first command was never answered, because the pending flag belongs to
        // each listener and the second one has none.
        HANDLE result = agent.Send(CREDPROV_LOGIN, u"daemon", u"pw", u"CORP");
        ASSERT_TRUE(kes::test::WaitUntil([&] { return second.CredentialsChangedCount() == 1; }, 20s));
        // The stuck call is counted when it returns from the released hook, which may come after
        // the second's: only the one it was stuck in.
        ASSERT_TRUE(kes::test::WaitUntil([&] { return first.CredentialsChangedCount() >= 1; }, 20s));
        EXPECT_EQ(first.CredentialsChangedCount(), 1);
        CloseHandle(result);
        CloseHandle(stuck);
    }
    // Tried repeatedly, because a thread left running holds a module reference until it ends.
    ASSERT_TRUE(kes::test::WaitUntil([&] { return UnloadProvider(); }, 20s));
    const std::string log = ReadLog();
    // 258 is WAIT_TIMEOUT, which shows that Stop gave up waiting instead of failing.
    EXPECT_NE(log.find("TRC: Wait thread did not stop, result 258"), std::string::npos);
    EXPECT_NE(log.find("DIG: Left wait thread running, the library stays loaded until it ends"), std::string::npos);
    EXPECT_EQ(log.find("Terminat"), std::string::npos);
    std::size_t stops = 0;
    for (std::size_t at = log.find("Stopping wait thread"); at != std::string::npos; at = log.find("Stopping wait thread", at + 1))
        ++stops;
    EXPECT_EQ(stops, 2u);  // the stuck one once it got free, and the last one at the unload
}

}  // namespace
