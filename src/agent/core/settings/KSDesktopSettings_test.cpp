/*
 * Checks the desktop settings block from both sides: an agent object creates it, session objects
 * open it by name, and two tests do one side from a child process under another account. The tests
 * act through the public calls, then look at the raw block and at the captured log, since a
 * refusal shows itself only as a return value and a log line. The block starts empty in each test
 * that creates it, so records are handed out from index 0 and the expected indexes depend on the
 * order of the AddUser, SetPrinters and SetIdleTime calls.
 */
#include "agent/core/settings/KSDesktopSettings.h"

#include "platform/process/Thread.h"
#include "platform/rt/WinError.h"
#include "platform/sync/FileMapping.h"
#include "platform/sync/Handle.h"
#include "platform/sync/Sync.h"
#include "platform/text/Text.h"
#include "shared/logging/Log.h"
#include "support/CapturedLog.h"
#include "support/OtherAccount.h"
#include "support/TempRoot.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace win;

// The length is bounded by the field's size, so a field filled to its last character without a
// terminator is still read within its bounds.
std::u16string Text(const WCHAR* field, std::size_t n) { return std::u16string(field, ::win::wcsnlen(field, n)); }
// Takes the size from the array's type, so a caller cannot pass a length that does not belong to
// the field.
template <std::size_t N>
std::u16string Text(const WCHAR (&field)[N]) {
    return Text(field, N);
}

// Ties the log capture to the life of the temporary root: it starts after the root is set up and
// ends before the root is torn down.
class KSDesktopSettingsTest : public kes::test::TempRoot {
protected:
    void SetUp() override {
        TempRoot::SetUp();
        captured = std::make_unique<kes::test::CapturedLog>();
    }
    void TearDown() override {
        captured.reset();
        TempRoot::TearDown();
    }
    // Gives the matching lines themselves, for tests that count them or need none; LoggedAt also
    // ties the text to its level tag.
    std::vector<std::string> Logged(const std::string& text) const { return captured->Containing(text); }
    bool LoggedAt(const char* tag, const std::string& text) const { return captured->Has(tag, text); }

    std::unique_ptr<kes::test::CapturedLog> captured;
};

TEST_F(KSDesktopSettingsTest, CreatorMakesAZeroedBlockWithItsSizeAndTheOpenerSharesIt) {
    CKSDesktopSettings agent(true);
    DesktopSettingsBlock* block = agent.GetBlock();
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(block->size, KS_DESKTOP_SETTINGS_SIZE);
    const BYTE* bytes = reinterpret_cast<const BYTE*>(block);
    // The size field takes the first 4 bytes of the block, so the check for zeroes starts right
    // behind it.
    EXPECT_TRUE(std::all_of(bytes + 4, bytes + KS_DESKTOP_SETTINGS_SIZE, [](BYTE b) { return b == 0; }));
    EXPECT_TRUE(LoggedAt("DIG", "Created shared desktop settings, size(585868 bytes)"));

    // The id given has 37 characters; the first 32 are kept and EXTRA is cut off without making
    // the call fail.
    ASSERT_TRUE(agent.SetAgentID(u"0123456789ABCDEF0123456789ABCDEFEXTRA"));
    EXPECT_EQ(Text(block->agentId), u"0123456789ABCDEF0123456789ABCDEF");

    // The agent object is still alive here, so the name exists. Finding the id that was set before
    // this open shows that both objects see the same memory.
    CKSDesktopSettings session(false);
    ASSERT_NE(session.GetBlock(), nullptr);
    EXPECT_TRUE(LoggedAt("DIG", "Retrieved shared desktop settings"));
    EXPECT_EQ(Text(session.GetBlock()->agentId), u"0123456789ABCDEF0123456789ABCDEF");
    // The objects the block needs are there for both sides.
    for (const WCHAR* name : {KS_DESKTOP_SETTINGS_MUTEX, KS_DESKTOP_SETTINGS_EVENT}) {
        // Mutex and event have separate open calls. SYNCHRONIZE is enough to prove that the name
        // exists, and the handle is closed at once so the test does not keep the object alive
        // itself.
        HANDLE h = name == KS_DESKTOP_SETTINGS_MUTEX ? OpenMutexW(SYNCHRONIZE, FALSE, name)
                                                     : OpenEventW(SYNCHRONIZE, FALSE, name);
        EXPECT_NE(h, nullptr);
        CloseHandle(h);
    }
    // A 64-bit process under no WOW64 makes no twin event.
    EXPECT_EQ(OpenEventW(SYNCHRONIZE, FALSE, KS_DESKTOP_SETTINGS_EVENT_WOW64), nullptr);
}

TEST_F(KSDesktopSettingsTest, UserLookUpsFollowTheirDomainRules) {
    CKSDesktopSettings agent(true);
    // The order matters: alice gets record 0 and bob record 1, the indexes the table below
    // expects. The null domain makes bob's record one without a domain.
    ASSERT_EQ(agent.AddUser(u"alice", u"corp.example.com"), 0);
    ASSERT_EQ(agent.AddUser(u"bob", nullptr), 1);
    // Each row is one look-up against those two records. The stored corp.example.com is found by
    // example.com, which is its tail, and by pc.corp.example.com, whose tail it is; corp is only
    // its head and finds nothing. The rows for bob show where the two look-ups differ: with CORP,
    // FindUserIndex gives 1 and GetUserIndex gives -1.
    struct Case {
        const char* what;
        bool find;  // FindUserIndex, else GetUserIndex
        const WCHAR* user;
        const WCHAR* domain;
        int index;
    } cases[] = {
        {"three labels, itself", true, u"alice", u"corp.example.com", 0},
        {"three labels, another case", true, u"ALICE", u"Corp.Example.COM", 0},
        {"three labels, its last two", true, u"alice", u"example.com", 0},
        {"three labels, a longer name below it", true, u"alice", u"pc.corp.example.com", 0},
        {"three labels, its first label alone", true, u"alice", u"corp", -1},
        {"three labels, another domain", true, u"alice", u"example.org", -1},
        {"three labels, another user", true, u"alicia", u"corp.example.com", -1},
        {"local, no domain", true, u"bob", u"", 1},
        {"local, null domain", true, u"Bob", nullptr, 1},
        {"local, any flat domain", true, u"bob", u"CORP", 1},
        {"local, any dotted domain", true, u"BOB", u"corp.example.com", 1},
        {"no user", true, nullptr, u"", -1},
        {"get: three labels, itself", false, u"Alice", u"CORP.example.com", 0},
        {"get: three labels, its last two", false, u"alice", u"example.com", 0},
        {"get: three labels, its first label alone", false, u"alice", u"corp", -1},
        {"get: three labels, no domain", false, u"alice", u"", -1},
        {"get: local, no domain", false, u"BOB", u"", 1},
        {"get: local, null domain", false, u"bob", nullptr, 1},
        {"get: local, a flat domain", false, u"bob", u"CORP", -1},
        {"get: local, a dotted domain", false, u"bob", u"corp.example.com", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.find ? agent.FindUserIndex(c.user, c.domain) : agent.GetUserIndex(c.user, c.domain), c.index);
    }
    // Starts at 7, which is not the right answer, so the 2 below must have been written by the
    // call: records 0 and 1 are taken.
    int freeIndex = 7;
    EXPECT_EQ(agent.FindUserIndex(u"carol", u"corp.example.com", &freeIndex), -1);
    EXPECT_EQ(freeIndex, 2);
    EXPECT_FALSE(Logged("FindUserIndex for carol@corp.example.com: enter").empty());
    EXPECT_FALSE(Logged("Checking domain user(alice@corp.example.com)").empty());
    EXPECT_FALSE(Logged("Checking local user(bob)").empty());
    agent.FindUserIndex(u"bob", u"corp");
    EXPECT_FALSE(Logged("Found local user(bob)").empty());
}

TEST_F(KSDesktopSettingsTest, TheTwentyFifthUserFindsNoRecordUntilOneIsFreed) {
    CKSDesktopSettings agent(true);
    for (int i = 0; i < KS_DESKTOP_SETTINGS_USERS; ++i) {
        // The names run from userA to userX for i from 0 to 23. Each one lands at index i because
        // AddUser takes the lowest free record.
        const std::u16string user = u"user" + std::u16string(1, static_cast<char16_t>(u'A' + i));
        ASSERT_EQ(agent.AddUser(user.c_str(), u"corp.example.com"), i);
    }
    EXPECT_EQ(agent.AddUser(u"userC", u"CORP.EXAMPLE.COM"), 2);  // a known user keeps its record
    // Starts as a valid index, so the -1 below proves that a full table is reported and the
    // variable is not just left alone.
    int freeIndex = 0;
    EXPECT_EQ(agent.FindUserIndex(u"late", u"corp.example.com", &freeIndex), -1);
    EXPECT_EQ(freeIndex, -1);
    EXPECT_EQ(agent.AddUser(u"late", u"corp.example.com"), -1);
    EXPECT_TRUE(LoggedAt("WRN", "Unable to find availale desktop settings index for late@corp.example.com"));
    // SetIdleTime makes a record for a user who has none, so a full table makes it fail as well.
    EXPECT_FALSE(agent.SetIdleTime(u"late", u"corp.example.com", 60));  // its caller drops the setting

    // userE holds record 4, in the middle of the table. Freeing it shows that a later user fills
    // the gap: late gets index 4 below.
    ASSERT_TRUE(agent.ResetUserSettings(u"userE", u"corp.example.com"));
    EXPECT_TRUE(LoggedAt("DIG", "Reset user settings for userE@corp.example.com"));
    // The first reset zeroed the name along with the rest of the record, so a second one has
    // nothing to match.
    EXPECT_FALSE(agent.ResetUserSettings(u"userE", u"corp.example.com"));
    EXPECT_TRUE(LoggedAt("DIG", "Not resetting user settings, user userE@corp.example.com not found"));
    EXPECT_EQ(agent.AddUser(u"late", u"corp.example.com"), 4);
    EXPECT_TRUE(LoggedAt("DIG", "Adding user(late@corp.example.com) to desktop settings"));
}

TEST_F(KSDesktopSettingsTest, NamesLongerThanTheirFieldsAreRefusedWithTheirMaskedValue) {
    CKSDesktopSettings agent(true);
    // Makes the log write an alias in place of names, which the checks below rely on.
    captured->Log().obfuscation = true;
    // 63 characters is the longest name a field takes and 64 is the first length refused, so the
    // two strings sit on either side of the limit.
    const std::u16string longest(63, u'u');
    const std::u16string tooLong(64, u'v');
    EXPECT_EQ(agent.AddUser(longest.c_str(), longest.c_str()), 0);
    EXPECT_EQ(Text(agent.GetBlock()->users[0].user), longest);

    const std::u16string tooLongDomain(70, u'w');
    // Only one of the two names is too long in each row; shown is that one, whose alias the
    // warning must carry.
    struct Case {
        const char* what;
        std::u16string user, domain, shown;
    } cases[] = {
        {"user", tooLong, u"corp", tooLong},
        {"domain", u"bob", tooLongDomain, tooLongDomain},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(agent.AddUser(c.user.c_str(), c.domain.c_str()), -1);
        // The alias comes from the same function the log uses, so the test does not depend on its
        // form. The next check makes sure it really differs from the name; otherwise a leaked name
        // would pass as an alias.
        const std::string alias = win::Utf16ToUtf8(kes::Log::Obfuscate(c.shown));
        ASSERT_NE(alias, win::Utf16ToUtf8(c.shown));
        const auto lines = Logged(alias + " is longer than 63 characters");
        // Exactly one line: the refused name is reported once, not by several layers.
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines[0].find("WRN"), std::string::npos);
    }
    // The values themselves never reach the log.
    EXPECT_TRUE(Logged(std::string(64, 'v')).empty());
    EXPECT_TRUE(Logged(std::string(70, 'w')).empty());
    // A record without a domain would match bob with any domain, so -1 also rules out that bob was
    // stored with his long domain dropped.
    EXPECT_EQ(agent.FindUserIndex(u"bob", u"corp"), -1);

    EXPECT_EQ(agent.AddUser(nullptr, u"corp"), -1);
    EXPECT_TRUE(LoggedAt("ERR", "Unable to get available user index, username is NULL"));
}

TEST_F(KSDesktopSettingsTest, PrintersAreCutToSixteenAndEmptiedWithoutEntries) {
    CKSDesktopSettings agent(true);
    // Zeroed, because the names are copied in below without a terminator.
    WCHAR entries[20][KS_DESKTOP_SETTINGS_PRINTER_CHARS] = {};
    for (int i = 0; i < 20; ++i) {
        // The names end in 0 to 19, so queue15 is the last one kept and queue16 to queue19 are
        // cut.
        const std::u16string name = u"\\\\print\\queue" + win::Utf8ToUtf16(std::to_string(i));
        std::copy(name.begin(), name.end(), entries[i]);
    }
    // alice has no record yet; SetPrinters makes one, and in an empty block that is index 0.
    ASSERT_TRUE(agent.SetPrinters(u"alice", u"corp", entries, u"\\\\print\\queue3", 20));
    // A reference into the live block, not a copy, so it shows the effect of each later call.
    const DesktopUserRecord& record = agent.GetBlock()->users[0];
    EXPECT_EQ(record.printerCount, 16);
    for (int i = 0; i < 16; ++i) EXPECT_EQ(Text(record.printers[i]), Text(entries[i]));
    EXPECT_EQ(Text(record.defaultPrinter), u"\\\\print\\queue3");
    EXPECT_EQ(agent.GetBlock()->flags, 0u);  // the caller sets the flag

    // Going from 16 entries to 3 must clear the rest: slot 3 held queue3 before and has to read as
    // empty now. A null default printer empties that field too.
    ASSERT_TRUE(agent.SetPrinters(u"alice", u"corp", entries, nullptr, 3));
    EXPECT_EQ(record.printerCount, 3);
    EXPECT_EQ(Text(record.printers[3]), u"");
    EXPECT_EQ(Text(record.defaultPrinter), u"");

    ASSERT_TRUE(agent.SetPrinters(u"alice", u"corp", nullptr, u"", 0));
    EXPECT_EQ(record.printerCount, 0);
    // Compares the whole list byte by byte, so that text left behind a zeroed first character
    // would be noticed.
    const BYTE* list = reinterpret_cast<const BYTE*>(record.printers);
    EXPECT_TRUE(std::all_of(list, list + sizeof record.printers, [](BYTE b) { return b == 0; }));
    EXPECT_EQ(Text(record.defaultPrinter), u"");

    // The copy must equal the whole record, padding and unused slots included, and the user is
    // found in another case.
    DesktopUserRecord copy{};
    EXPECT_EQ(agent.GetUserSettings(u"ALICE", u"corp", &copy), 0);
    EXPECT_EQ(std::memcmp(&copy, &record, sizeof copy), 0);
    EXPECT_EQ(agent.GetUserSettings(u"nobody", u"corp", &copy), -1);
}

TEST_F(KSDesktopSettingsTest, IdleTimeSetsItsFlagAndOnlySignalChangeWakesReaders) {
    CKSDesktopSettings agent(true);
    // SYNCHRONIZE is the right that the waits below need.
    HANDLE event = OpenEventW(SYNCHRONIZE | EVENT_MODIFY_STATE, FALSE, KS_DESKTOP_SETTINGS_EVENT);
    ASSERT_NE(event, nullptr);
    // Another flag is set first, so the check below shows that SetIdleTime adds its bit and keeps
    // those already there.
    ASSERT_TRUE(agent.SetFlags(DesktopConfigurationChanged));
    ASSERT_TRUE(agent.SetIdleTime(u"alice", u"corp", 900));
    EXPECT_EQ(agent.GetBlock()->flags, static_cast<DWORD>(DesktopConfigurationChanged | DesktopIdleTimeChanged));
    EXPECT_EQ(agent.GetBlock()->users[0].idleTimeout, 900u);
    // A wait of 0 only polls. The time-out proves that neither SetFlags nor SetIdleTime set the
    // event, so a caller can make several changes and wake the readers once.
    EXPECT_EQ(WaitForSingleObject(event, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    agent.SignalChange();
    EXPECT_EQ(WaitForSingleObject(event, 0), static_cast<DWORD>(WAIT_OBJECT_0));
    EXPECT_EQ(WaitForSingleObject(event, 0), static_cast<DWORD>(WAIT_OBJECT_0));  // manual reset
    CloseHandle(event);
}

TEST_F(KSDesktopSettingsTest, AnOpenerRefusesABlockOfAnotherSize) {
    {
        // No creator exists, so the open fails with error 2, the system's code for a name that is
        // not found. The object still exists without a block, and its operations must fail instead
        // of touching a null pointer.
        CKSDesktopSettings session(false);
        EXPECT_EQ(session.GetBlock(), nullptr);
        EXPECT_TRUE(LoggedAt("WRN", "Unable to open shared desktop settings, error 2"));
        EXPECT_FALSE(session.SetFlags(DesktopIdleCancel));
        EXPECT_EQ(session.FindUserIndex(u"alice", u""), -1);
        EXPECT_EQ(session.AddUser(u"alice", u""), -1);
        EXPECT_TRUE(LoggedAt("ERR", "Desktop struct is not allocated"));
    }
    // The first row has a mapping of full size with 585000 in the size field. In the second the
    // field is right but only 4096 bytes are mapped, so trusting the field alone would lead to
    // reads past the view. The warning quotes only the field, so there it shows 585868 twice.
    struct Case {
        const char* what;
        DWORD mappingSize;
        DWORD sizeField;
    } cases[] = {
        {"a size field of another version", KS_DESKTOP_SETTINGS_SIZE, 585000},
        {"a mapping smaller than its size field says", 4096, KS_DESKTOP_SETTINGS_SIZE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The test plays the creator here, using the block's own name, so that it can choose both
        // sizes freely.
        HANDLE mapping = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, c.mappingSize,
                                            KS_DESKTOP_SETTINGS_MEMORY);
        ASSERT_NE(mapping, nullptr);
        // The size field is the first DWORD of the block, so a DWORD view is enough to set it.
        auto* view = static_cast<DWORD*>(MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, 0));
        ASSERT_NE(view, nullptr);
        *view = c.sizeField;
        CKSDesktopSettings session(false);
        EXPECT_EQ(session.GetBlock(), nullptr);
        EXPECT_TRUE(LoggedAt("WRN", "Shared desktop settings size incompatible: mem_size(" +
                                        std::to_string(c.sizeField) + "), code_size(585868)"));
        // No mutex or event is made for a block that is not used.
        EXPECT_EQ(OpenMutexW(SYNCHRONIZE, FALSE, KS_DESKTOP_SETTINGS_MUTEX), nullptr);
        // Both must go before the next row: while the name is alive, CreateFileMappingW returns
        // the existing mapping with its old size.
        UnmapViewOfFile(view);
        CloseHandle(mapping);
    }
}

TEST_F(KSDesktopSettingsTest, AnAbandonedMutexIsTakenWithAWarning) {
    CKSDesktopSettings agent(true);
    HANDLE mutex = OpenMutexW(SYNCHRONIZE, FALSE, KS_DESKTOP_SETTINGS_MUTEX);
    ASSERT_NE(mutex, nullptr);
    // A thread that ends while it owns a mutex leaves it abandoned, and the next wait on it
    // reports that.
    HANDLE thread = CreateThread(
        nullptr, 0,
        [](LPVOID m) -> DWORD { return WaitForSingleObject(static_cast<HANDLE>(m), 5000); },  // ends holding it
        mutex, 0, nullptr);
    ASSERT_NE(thread, nullptr);
    // The thread must have ended before AddUser runs, or the mutex would be merely busy. The limit
    // of 10000 ms is longer than the thread's own 5000 ms wait.
    ASSERT_EQ(WaitForSingleObject(thread, 10000), static_cast<DWORD>(WAIT_OBJECT_0));
    CloseHandle(thread);
    EXPECT_EQ(agent.AddUser(u"alice", u"corp"), 0);
    EXPECT_TRUE(LoggedAt("WRN", "Desktop settings mutex was abandoned by its owner, taken in AddUser"));
    EXPECT_EQ(agent.GetUserIndex(u"alice", u"corp"), 0);  // and given back
    CloseHandle(mutex);
}

TEST_F(KSDesktopSettingsTest, PolicyComesOnlyFromTheAgentsOwnTable) {
    CKSDesktopSettings agent(true);
    ASSERT_EQ(agent.AddUser(u"alice", u"corp.example.com"), 0);
    // What a user wrote into the block is not policy.
    DesktopUserRecord& record = agent.GetBlock()->users[0];
    // These values differ from the agent's entry below, 5 against 120 and 1 against false, so a
    // policy read from the block would be recognised.
    record.logoutAfterDisconnect = 1;
    record.logoutDelay = 5;
    record.shutdownAtLogoff = 1;
    DesktopUserPolicy policy;
    EXPECT_FALSE(agent.GetUserPolicy(u"alice", u"corp.example.com", policy));

    // Writes the agent's table directly; the inner braces are logoutAfterDisconnect, logoutDelay
    // and shutdownAtLogoff in that order.
    agent.m_userPolicies.push_back({u"alice", u"corp.example.com", {true, 120, false}});
    // The domain rules are those of GetUserIndex: example.com matches as the tail of the stored
    // domain, while corp alone does not.
    ASSERT_TRUE(agent.GetUserPolicy(u"ALICE", u"example.com", policy));
    EXPECT_TRUE(policy.logoutAfterDisconnect);
    EXPECT_EQ(policy.logoutDelay, 120u);
    EXPECT_FALSE(policy.shutdownAtLogoff);
    EXPECT_FALSE(agent.GetUserPolicy(u"alice", u"corp", policy));

    ASSERT_TRUE(agent.ResetUserSettings(u"alice", u"corp.example.com"));
    EXPECT_FALSE(agent.GetUserPolicy(u"alice", u"corp.example.com", policy));  // logged off: forgotten
}

// For tests that act as a second account, which takes root; each skips itself when run without it.
class KSDesktopSettingsAccessTest : public KSDesktopSettingsTest {
protected:
    static constexpr unsigned kNobody = 65534;
};

TEST_F(KSDesktopSettingsAccessTest, SessionProgramsOfOtherAccountsOpenEveryObject) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another account";
    kes::test::OpenNamedObjectsToOtherAccounts();
    CKSDesktopSettings agent(true);
    ASSERT_NE(agent.GetBlock(), nullptr);
    ASSERT_EQ(agent.AddUser(u"nobody", u""), 0);
    // The child's return value tells which step failed: 1 for the block, 2 for the user's record,
    // 3 for writing a flag, 4 for the event. 0 means that all of them worked.
    EXPECT_EQ(kes::test::RunAsAccount(kNobody,
                                      [] {
                                          CKSDesktopSettings session(false);
                                          if (!session.GetBlock()) return 1;
                                          if (session.GetUserIndex(u"nobody", u"") != 0) return 2;
                                          if (!session.SetFlags(DesktopIdleCancel)) return 3;
                                          HANDLE e = OpenEventW(EVENT_MODIFY_STATE, FALSE, KS_DESKTOP_SETTINGS_EVENT);
                                          return e && ResetEvent(e) ? 0 : 4;
                                      }),
              0);
    // Read through the agent's own mapping, so the child's write reached the shared block. The
    // block started zeroed, so this is the only bit set.
    EXPECT_EQ(agent.GetBlock()->flags, static_cast<DWORD>(DesktopIdleCancel));
}

TEST_F(KSDesktopSettingsAccessTest, ABlockAnotherAccountPlantedIsNotUsed) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another account";
    kes::test::OpenNamedObjectsToOtherAccounts();
    // The child makes the mapping before the agent starts and holds it until the planter object
    // goes, so the name is already taken when the agent tries to create it.
    kes::test::HeldAsAccount planter(kNobody, [] {
        HANDLE h = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, KS_DESKTOP_SETTINGS_SIZE,
                                      KS_DESKTOP_SETTINGS_MEMORY);
        auto* block = h ? static_cast<DesktopSettingsBlock*>(MapViewOfFile(h, FILE_MAP_WRITE, 0, 0, 0)) : nullptr;
        if (!block) return 1;
        // The size is made right on purpose, so that only the owner of the mapping is left as a
        // reason to refuse it.
        block->size = KS_DESKTOP_SETTINGS_SIZE;
        const std::u16string user = u"planted";
        std::copy(user.begin(), user.end(), block->users[0].user);
        block->users[0].logoutAfterDisconnect = 1;
        return 0;  // the child holds both until released
    });
    ASSERT_EQ(planter.Result(), 0);

    CKSDesktopSettings agent(true);
    EXPECT_EQ(agent.GetBlock(), nullptr);
    // Only the start of the SID is compared; the part that identifies the account is left open.
    EXPECT_TRUE(LoggedAt("WRN", "Shared desktop settings were created by another account (S-1-5-21-"));
    EXPECT_EQ(agent.SetIdleTime(u"planted", u"", 60), false);

    // The planted content is untouched, and no agent object was made beside it.
    HANDLE h = OpenFileMappingW(FILE_MAP_READ, FALSE, KS_DESKTOP_SETTINGS_MEMORY);
    ASSERT_NE(h, nullptr);
    auto* seen = static_cast<const DesktopSettingsBlock*>(MapViewOfFile(h, FILE_MAP_READ, 0, 0, 0));
    ASSERT_NE(seen, nullptr);
    // The name is still there and the idle time is still 0, so neither the agent's start nor its
    // SetIdleTime call wrote to the foreign block.
    EXPECT_EQ(Text(seen->users[0].user), u"planted");
    EXPECT_EQ(seen->users[0].idleTimeout, 0u);
    EXPECT_EQ(OpenMutexW(SYNCHRONIZE, FALSE, KS_DESKTOP_SETTINGS_MUTEX), nullptr);
    UnmapViewOfFile(seen);
    CloseHandle(h);
}

}  // namespace
