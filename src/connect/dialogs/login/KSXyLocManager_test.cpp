// The XyLoc manager over the fake "etwss.dll" in the system folder: initialisation with its
// retry, the bindings, the badge user through locked states and excluded users, the password
// behind the protected access key, the remembered password and events on the library's thread.
#include "connect/dialogs/login/KSXyLocManager.h"

#include "platform/file/KnownFolders.h"
#include "platform/file/Path.h"
#include "platform/process/Process.h"
#include "platform/process/Thread.h"
#include "platform/rt/Module.h"
#include "shared/foundation/KSIdentifiers.h"
#include "support/CapturedLog.h"
#include "support/ScopedEnv.h"
#include "support/TempRoot.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

namespace {

using namespace win;

// The same path that the manager builds for itself, so the fixture and the manager load one file.
constexpr const char16_t* kLibrary = u"C:\\Windows\\System32\\etwss.dll";
// Exactly ten characters, the length that ReadAccessKey insists on.
constexpr const char* kKey = "Rkwpn49Lqa";

class XyLocManager : public kes::test::TempRoot {
protected:
    void SetUp() override {
        TempRoot::SetUp();
        // Trace is part of the mask because the tests look for lines at that level, such as the
        // ones about excluded users.
        m_log = std::make_unique<kes::test::CapturedLog>(kes::Log::kErr | kes::Log::kWrn | kes::Log::kInf |
                                                         kes::Log::kDig | kes::Log::kTrc);
    }
    void TearDown() override {
        // A test that frees the library itself must set m_module to null, or it would be freed a
        // second time here.
        if (m_module) FreeLibrary(m_module);
        m_log.reset();
        TempRoot::TearDown();
    }
    // The fixture keeps a library reference of its own, so the fake and its call counts can still
    // be asked after the manager has released its reference. Tests that need no library leave this
    // out.
    void Install(const char* build = KES_FAKE_ETWSS_PATH) {
        const std::string folder = ToLinuxPath(KnownFolderPath(KnownFolder::System));
        std::filesystem::create_directories(folder);
        std::filesystem::copy_file(build, folder + "/etwss.dll", std::filesystem::copy_options::overwrite_existing);
        // The fake's controls come from the very library the manager loads.
        m_module = LoadLibraryW(kLibrary);
        ASSERT_NE(m_module, nullptr);
        Proc<void (*)()>("FakeWssReset")();
    }
    // The newline after the key makes each successful read also cover the trimming. The mode is
    // set by chmod after writing, so the process's umask has no say in it.
    void WriteKey(const char* key = kKey, mode_t mode = 0600) {
        const std::string path = CKSXyLocManager::AccessKeyPath();
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        std::ofstream(path) << key << "\n";
        ::chmod(path.c_str(), mode);
    }
    void SetUser(int keyId, const char* user, int state) {
        // The account is fixed, and the test for an empty user name finds it again in the log
        // line.
        Proc<void (*)(int, const char*, const char*, int)>("FakeWssSetUser")(keyId, "ACCOUNT-1", user, state);
    }
    int Calls(const char* name) { return Proc<int (*)(const char*)>("FakeWssCalls")(name); }
    template <typename F>
    F Proc(const char* name) const {
        return reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(m_module, name)));
    }
    // An initialised manager with one reference.
    CKSXyLocManager* Ready() {
        auto* manager = new CKSXyLocManager();
        EXPECT_TRUE(manager->Initialize());
        return manager;
    }
    bool Logged(const char* tag, const std::string& text) const { return m_log->Has(tag, text); }

    // 250 / 20 gives the 12.5 ms, so a full run of eight retries takes about 100 ms. The log still
    // says 2000 msec, because that number is computed from the constants and not measured.
    kes::test::ScopedEnv m_scale{"KESTROVA_TIME_SCALE", "20"};   // retries 12.5 ms apart
    std::unique_ptr<kes::test::CapturedLog> m_log;
    HMODULE m_module = nullptr;
};

TEST_F(XyLocManager, WithoutTheLibraryNothingStarts) {
    auto* manager = new CKSXyLocManager();
    EXPECT_TRUE(manager->GetLibraryPath().IsEmpty());
    EXPECT_TRUE(Logged("INF", "Xyloc api not installed"));
    EXPECT_FALSE(manager->Initialize());
    EXPECT_TRUE(Logged("WRN", "XyLoc is not installed, skipping"));
    // With no library the table is empty, so a valid handler still gets -5, and the log names the
    // function that could not be called.
    EXPECT_FALSE(manager->StartMonitoring([](std::int32_t, std::int32_t) { return 0; }));
    EXPECT_EQ(manager->GetLastError(), -5);
    EXPECT_TRUE(Logged("WRN", "Invoking WSSRegisterEventHandler() while uninitialized"));
    // Monitoring did not start, so there is nothing to stop, and that counts as success.
    EXPECT_TRUE(manager->StopMonitoring());
    EXPECT_EQ(manager->Release(), 0);
}

TEST_F(XyLocManager, InitialisationRetriesAnInternalErrorOnceAndAMissingExportUnloads) {
    Install();
    // The first WSSInit gives -5 and the second 0, which accounts for two WSSInit calls and the
    // one WSSTerminate between them.
    const int once[] = {-5, 0};
    Proc<void (*)(const int*, int)>("FakeWssSetInitResults")(once, 2);
    CKSXyLocManager* manager = Ready();
    EXPECT_TRUE(manager->IsInitialized());
    EXPECT_EQ(Calls("WSSInit"), 2);
    EXPECT_EQ(Calls("WSSTerminate"), 1);
    EXPECT_TRUE(Logged("WRN", "Unable to initialize XyLoc WSS API, error -5, WSS API internal error, retrying once"));
    EXPECT_TRUE(manager->Initialize());   // already: nothing more
    EXPECT_EQ(Calls("WSSInit"), 2);
    manager->Release();
    EXPECT_EQ(Calls("WSSTerminate"), 2);   // released: terminated and unloaded

    // The two codes differ to show which one is kept: the last error must be -3, from the retry,
    // and not the first -5.
    const int twice[] = {-5, -3};
    Proc<void (*)(const int*, int)>("FakeWssSetInitResults")(twice, 2);
    manager = new CKSXyLocManager();
    EXPECT_FALSE(manager->Initialize());
    EXPECT_FALSE(manager->IsInitialized());
    EXPECT_EQ(manager->GetLastError(), -3);
    EXPECT_TRUE(Logged("ERR", "Failed to initialize XyLoc WSS API, error -3, last error"));
    EXPECT_TRUE(Logged("ERR", "XyLoc service is not available"));
    manager->Release();

    // The old build has to be unloaded before the other one is copied over it and loaded from the
    // same path. The manager's reference went with its Release, so this is the last one.
    FreeLibrary(m_module);
    m_module = nullptr;
    Install(KES_FAKE_ETWSS_NOPWD_PATH);
    manager = new CKSXyLocManager();
    EXPECT_FALSE(manager->Initialize());
    // The log spells the name with a small l, unlike the entry in kEntryNames, so the expected
    // text differs from the exported name on purpose.
    EXPECT_TRUE(Logged("ERR", "Unable to bind to WSSGetXylocPwd(), error"));
    // Binding fails before the start, so WSSInit is not reached.
    EXPECT_EQ(Calls("WSSInit"), 0);
    manager->Release();
}

TEST_F(XyLocManager, ALockedWorkstationGivesUpAfterEightRetriesAndAnUnlockIsWaitedFor) {
    Install();
    WriteKey();
    CKSXyLocManager* manager = Ready();
    SetUser(7, "bob", 1);
    EXPECT_TRUE(manager->IsLockedState());
    CKSString user, domain, password;
    EXPECT_FALSE(manager->GetAuthenticatedUser(user, domain, password, false, nullptr));
    // One read by IsLockedState, then nine by GetAuthenticatedUser: the first try and its eight
    // retries.
    EXPECT_EQ(Calls("WSSGetUserInfo"), 1 + 9);
    EXPECT_TRUE(Logged("ERR", "Unable to get authenticated XyLoc user information after 2000 msec, state: locked"));
    EXPECT_EQ(m_log->Containing("XyLoc state LOCKED, while getting user information, retrying in 250 msec").size(), 8u);

    // Unlocked after three more reads: the fourth gives the user.
    Proc<void (*)(int, int)>("FakeWssChangeStateAfter")(3, 2);
    Proc<void (*)(const char*, int)>("FakeWssSetPassword")("badge-pass", 0);
    // Three locked reads cost three retries, well within the eight allowed, so the call succeeds.
    EXPECT_TRUE(manager->GetAuthenticatedUser(user, domain, password, true, nullptr));
    EXPECT_EQ(user, u"bob");
    EXPECT_EQ(password, u"badge-pass");
    EXPECT_FALSE(manager->IsLockedState());
    char key[32] = {};
    Proc<void (*)(char*, int)>("FakeWssLastKey")(key, sizeof key);
    // The key reaches the library without the newline that WriteKey put after it.
    EXPECT_STREQ(key, kKey);
    EXPECT_TRUE(Logged("TRC", "XyLoc provided password(***) for user("));
    // logPassword was true in the call above, and the clear password must still not appear
    // anywhere in the log.
    EXPECT_EQ(m_log->Text().find("badge-pass"), std::string::npos);

    // A user name that stays empty gives up the same way.
    SetUser(7, "  ", 2);
    EXPECT_FALSE(manager->GetAuthenticatedUser(user, domain, password, false, nullptr));
    EXPECT_TRUE(Logged("ERR", "Unable to get user information. Username is empty for account(ACCOUNT-1) after 2000 msec"));
    manager->Release();
}

TEST_F(XyLocManager, ExcludedUsersAndStatesThatGiveNoUser) {
    Install();
    WriteKey();
    Proc<void (*)(const char*, int)>("FakeWssSetPassword")("pw", 0);
    CKSXyLocManager* manager = Ready();
    // Each row is one call, and given is the expected return value. The last row has no excluded
    // user, so just its state 0 can turn it down.
    struct Case {
        int keyId;
        const char* user;
        int state;
        const char16_t* excluded;
        bool given;
    } cases[] = {
        {0, "kiosk", 2, u"0", false},     // key id 0 excluded
        {5, "kiosk", 2, u"0", true},      // only key id 0
        {5, "Kiosk", 3, u"KIOSK", false}, // that user in any letter case
        {5, "alice", 2, u"KIOSK", true},
        {5, "alice", 2, nullptr, true},
        {5, "alice", 0, nullptr, false},  // neither unlocked nor override
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.user);
        SetUser(c.keyId, c.user, c.state);
        CKSString user, domain, password;
        EXPECT_EQ(manager->GetAuthenticatedUser(user, domain, password, false, c.excluded), c.given);
    }
    EXPECT_TRUE(Logged("TRC", "Ignoring user("));
    EXPECT_TRUE(Logged("TRC", "Ignoring specified XyLoc kiosk user("));
    EXPECT_TRUE(Logged("TRC", "System is locked, unable to get user information"));
    manager->Release();
}

TEST_F(XyLocManager, APasswordNotAvailableStillGivesTheUserAndTheClientsDomain) {
    Install();
    CKSString expectedUser, expectedDomain;
    // The manager takes the domain from the same function, so the test holds on whatever account
    // it runs under.
    ASSERT_TRUE(KSGetCurrentUser(expectedUser, expectedDomain, nullptr));
    CKSXyLocManager* manager = Ready();
    SetUser(3, "carol", 2);
    // Starts with a value to show that the call empties password even when it gets none.
    CKSString user, domain, password = u"stale";

    // Without the access key no password is asked for.
    EXPECT_TRUE(manager->GetAuthenticatedUser(user, domain, password, false, nullptr));
    EXPECT_EQ(user, u"carol");
    EXPECT_EQ(domain, expectedDomain);
    EXPECT_TRUE(password.IsEmpty());
    EXPECT_EQ(Calls("WSSGetXyLocPwd"), 0);
    // No library call was made; the text belongs to the -5 that result starts with.
    EXPECT_TRUE(Logged("ERR", "Unable to get user(carol) password. WSS API internal error"));

    // A key others can read is not used either.
    WriteKey(kKey, 0644);
    EXPECT_TRUE(manager->GetAuthenticatedUser(user, domain, password, false, nullptr));
    // Still 0: the file is refused for its mode 0644 before the library is asked.
    EXPECT_EQ(Calls("WSSGetXyLocPwd"), 0);

    WriteKey();
    // Now the key is good and the library itself refuses with -9. The call is counted, the user is
    // still given and the password stays empty.
    Proc<void (*)(const char*, int)>("FakeWssSetPassword")("", -9);
    EXPECT_TRUE(manager->GetAuthenticatedUser(user, domain, password, false, nullptr));
    EXPECT_EQ(Calls("WSSGetXyLocPwd"), 1);
    EXPECT_TRUE(password.IsEmpty());
    EXPECT_EQ(domain, expectedDomain);
    EXPECT_TRUE(Logged("ERR", "Unable to get user(carol) password. Param not found in Ensure Store"));

    Proc<void (*)(int)>("FakeWssSetUserInfoResult")(-4);
    // An error in reading the user, unlike one in reading the password, makes the whole call fail.
    EXPECT_FALSE(manager->GetAuthenticatedUser(user, domain, password, false, nullptr));
    EXPECT_TRUE(Logged("ERR", "Unable to get user information. XyLoc service is not responding"));
    EXPECT_FALSE(manager->IsLockedState());
    EXPECT_TRUE(Logged("ERR", "IsLockedState: Unable to get user information. XyLoc service is not responding"));
    manager->Release();
}

TEST_F(XyLocManager, TheRememberedPasswordIsComparedProtected) {
    // No Install here: remembering a password works without the vendor's library.
    auto* manager = new CKSXyLocManager();
    // The first call has nothing to compare with, so it answers false and stores. Each changed
    // password does the same, and a repeat of the stored one answers true.
    EXPECT_FALSE(manager->UpdatePassword(u"first"));
    EXPECT_TRUE(manager->UpdatePassword(u"first"));
    EXPECT_FALSE(manager->UpdatePassword(u"second"));
    EXPECT_TRUE(manager->UpdatePassword(u"second"));
    EXPECT_FALSE(manager->UpdatePassword(u"First"));
    manager->Release();
}

// The handler captures nothing, so it reports through globals. They are atomic because it runs on
// another thread; g_onEventThread is a plain pointer, set before the handler is registered.
std::atomic<int> g_events{0};
std::atomic<int> g_onLibraryThread{0};
std::atomic<DWORD> g_handlerThread{0};
int (*g_onEventThread)() = nullptr;

TEST_F(XyLocManager, EventsReachTheHandlerOnTheLibrarysThread) {
    Install();
    g_onEventThread = Proc<int (*)()>("FakeWssOnEventThread");
    CKSXyLocManager* manager = Ready();
    EXPECT_TRUE(manager->StopMonitoring());   // not monitoring: the library is not asked
    EXPECT_EQ(Calls("WSSRemoveEventHandler"), 0);
    EXPECT_FALSE(manager->StartMonitoring(nullptr));
    EXPECT_TRUE(Logged("ERR", "Invalid parameters provided to start monitoring XyLoc events"));
    ASSERT_TRUE(manager->StartMonitoring([](std::int32_t event, std::int32_t trigger) {
        // Event 2 with trigger 1 adds 2 * 10 + 1 = 21. Swapped arguments would give 12 and a
        // second delivery 42.
        g_events += event * 10 + trigger;
        g_onLibraryThread = g_onEventThread();
        g_handlerThread = GetCurrentThreadId();
        return 0;
    }));
    EXPECT_TRUE(manager->IsMonitoring());
    EXPECT_EQ(Proc<int (*)(int, int)>("FakeWssRaiseEvent")(2, 1), 0);
    EXPECT_EQ(g_events, 21);
    EXPECT_EQ(g_onLibraryThread, 1);
    // Compares the handler's thread with the test's own, a check that does not depend on the
    // fake's answer above.
    EXPECT_NE(g_handlerThread, GetCurrentThreadId());
    EXPECT_TRUE(manager->StopMonitoring());
    EXPECT_EQ(Calls("WSSRemoveEventHandler"), 1);
    EXPECT_EQ(Proc<int (*)(int, int)>("FakeWssRaiseEvent")(2, 1), -1);   // no handler left
    manager->Release();
}

}  // namespace
