// The update program as an administrator runs it from a prompt and as the service manager runs
// it: the command line's boxes and service definition, the single instance, the service's one
// job run, and the control handler.
#include "connect/update/KSKestrovaUpdateService.h"

#include "platform/file/Path.h"
#include "platform/registry/Registry.h"
#include "platform/security/Identity.h"
#include "platform/service/Service.h"
#include "platform/sync/Sync.h"
#include "platform/text/Text.h"
#include "platform/ui/dialogs/MessageBox.h"
#include "shared/foundation/KSRegistry.h"
#include "platform/security/Security.h"
#include "support/OtherAccount.h"
#include "support/PeerProcess.h"
#include "support/TempRoot.h"
#include "support/WaitUntil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

using namespace win;

namespace {

constexpr auto kBound = std::chrono::seconds(60);
constexpr const WCHAR* kClientKey = u"Software\\Kestrova\\Kestrova Connect";
constexpr const WCHAR* kDefinitionKey = u"System\\CurrentControlSet\\Services\\KestrovaUpdate";
constexpr const char16_t* kHelp =
    u"/register - Register Kestrova Guest Agent.\n/unregister - Unregister Kestrova Guest Agent.\n"
    u"/run - Run Kestrova Guest Agent as a service.\n/help or /? - Display this message box.";
constexpr const char16_t* kUnknown = u"Unknown command, please use /help or /? to get a list of available commands.";

class UpdateProgram : public kes::test::TempRoot {
protected:
    void SetUp() override {
        TempRoot::SetUp();
        CKSRegistry key(kClientKey, HKEY_LOCAL_MACHINE, true);
        ASSERT_TRUE(key.WriteDWORD(u"TraceLevel", 0x803F));
        ASSERT_TRUE(key.WriteString(u"TraceFileLocation", u"C:\\logs\\"));
    }
    void TearDown() override {
        // A service still running (a failed test) is stopped before its root goes.
        SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
        if (SC_HANDLE service = OpenServiceW(manager, u"KestrovaUpdate", SERVICE_STOP | SERVICE_QUERY_STATUS)) {
            SERVICE_STATUS status{};
            if (ControlService(service, SERVICE_CONTROL_STOP, &status)) WaitForStopped();
            CloseServiceHandle(service);
        }
        CloseServiceHandle(manager);
        TempRoot::TearDown();
    }

    // Runs the program with the words of `line`: its exit code.
    static int Run(const std::string& line) {
        std::vector<std::string> argv = {KES_UPDATE_PROGRAM};
        std::istringstream in(line);
        for (std::string w; in >> w;) argv.push_back(w);
        return kes::test::RunProgram(argv, nullptr, kBound);
    }
    static std::string Log() {
        std::ifstream in(ToLinuxPath(u"C:\\logs\\KestrovaConnect.log"), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    static int Count(const std::string& text, const std::string& part) {
        int n = 0;
        for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
        return n;
    }
    std::vector<std::u16string> TakeBoxes() {
        std::vector<std::u16string> texts;
        for (const auto& box : test::MessageBoxRecords()) {
            EXPECT_EQ(box.caption, u"KestrovaUpdate");
            EXPECT_EQ(box.style, MB_ICONINFORMATION);
            EXPECT_EQ(box.owner, 0u);
            texts.push_back(box.text);
        }
        std::filesystem::remove_all(RootPath() + "/ui");
        return texts;
    }
    static std::u16string Value(const WCHAR* name, DWORD* type = nullptr) {
        HKEY key = nullptr;
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kDefinitionKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return u"<no key>";
        WCHAR buffer[512] = {};
        DWORD size = sizeof buffer, kind = 0;
        const LSTATUS rc = RegQueryValueExW(key, name, nullptr, &kind, reinterpret_cast<BYTE*>(buffer), &size);
        RegCloseKey(key);
        if (rc != ERROR_SUCCESS) return u"<none>";
        if (type) *type = kind;
        if (kind == REG_DWORD) {
            DWORD number = 0;
            std::memcpy(&number, buffer, sizeof number);
            return Utf8ToUtf16(std::to_string(number));
        }
        std::u16string text(buffer, size / sizeof(WCHAR));
        while (kind != REG_MULTI_SZ && !text.empty() && text.back() == u'\0') text.pop_back();
        return text;
    }
    static bool Defined() { return Value(u"ImagePath") != u"<no key>"; }
    static SERVICE_STATUS Status() {
        SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
        SC_HANDLE service = OpenServiceW(manager, u"KestrovaUpdate", SERVICE_QUERY_STATUS);
        SERVICE_STATUS status{};
        if (service) QueryServiceStatus(service, &status);
        if (service) CloseServiceHandle(service);
        CloseServiceHandle(manager);
        return status;
    }
    static bool WaitForStopped() {
        return kes::test::WaitUntil([] { return Status().dwCurrentState == SERVICE_STOPPED; }, kBound);
    }
};

// The register command writes the definition of its own service; an existing one is left as it
// is; unregister takes it away, and succeeds when there is none.
TEST_F(UpdateProgram, RegisterAndUnregisterTheService) {
    const struct {
        const char* line;
        const char16_t* box;
        bool definedAfter;
    } steps[] = {
        {"/unregister", u"Kestrova Update is unregistered", false},
        {"/register /run", u"Kestrova Update is registered", true},   // register first, run dropped
        {"/register", u"Kestrova Update is registered", true},
        {"/unregister", u"Kestrova Update is unregistered", false},
        {"-REGISTER", u"Kestrova Update is registered", true},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.line);
        EXPECT_EQ(Run(s.line), 0);
        EXPECT_EQ(TakeBoxes(), std::vector<std::u16string>{s.box});
        EXPECT_EQ(Defined(), s.definedAfter);
    }
    // Nothing was started by "/register /run".
    EXPECT_EQ(Status().dwWin32ExitCode, ERROR_SERVICE_NEVER_STARTED);
    EXPECT_EQ(Value(u"DisplayName"), u"Kestrova Update");
    EXPECT_EQ(Value(u"Description"), u"Manages Kestrova Connect updates");
    EXPECT_EQ(Value(u"ImagePath"), u"\"" + ToZPath(KES_UPDATE_PROGRAM) + u".exe\" /service");
    EXPECT_EQ(Value(u"Type"), u"16");
    EXPECT_EQ(Value(u"Start"), u"2");
    EXPECT_EQ(Value(u"ErrorControl"), u"1");
    EXPECT_EQ(Value(u"ObjectName"), u"LocalSystem");
    DWORD type = 0;
    EXPECT_EQ(Value(u"DependOnService", &type), std::u16string(u"LanmanWorkstation\0NetBIOS\0RPCSS\0\0", 33));
    EXPECT_EQ(type, REG_MULTI_SZ);
    const std::string log = Log();
    EXPECT_EQ(Count(log, "Registering Kestrova Update"), 3) << log;
    EXPECT_EQ(Count(log, "Initializing Kestrova Update service"), 0) << log;  // commands never run the job
}

// Help, an unknown switch, and the lines that go on to the job: outside the service manager the
// job runs in-process, once.
TEST_F(UpdateProgram, HelpUnknownAndInProcessRuns) {
    const struct {
        const char* line;
        const char16_t* box;   // null: none, and the job ran
        const char* logLine;
    } cases[] = {
        {"/?", kHelp, nullptr},
        {"/debug /HELP", kHelp, nullptr},
        {"/bogus", kUnknown, "WRN: Unknown command line argument(bogus) specified"},
        {"/register /bogus", kUnknown, "WRN: Unknown command line argument(bogus) specified"},
        {"", nullptr, "Could not run as service"},
        {"/debug", nullptr, "Could not run as service"},
        {"/register /service", nullptr, "Could not run as service"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        std::filesystem::remove(ToLinuxPath(u"C:\\logs\\KestrovaConnect.log"));
        EXPECT_EQ(Run(c.line), 0);
        const auto boxes = TakeBoxes();
        const std::string log = Log();
        if (c.box) {
            EXPECT_EQ(boxes, std::vector<std::u16string>{c.box});
            EXPECT_EQ(Count(log, "Initializing Kestrova Update service"), 0) << log;
        } else {
            EXPECT_TRUE(boxes.empty());
            EXPECT_EQ(Count(log, "Initializing Kestrova Update service"), 1) << log;
        }
        if (c.logLine) {
            EXPECT_EQ(Count(log, c.logLine), 1) << log;
        }
        EXPECT_FALSE(Defined());
    }
}

// The program loads the drawing libraries only when it makes a box (one the answer script
// presses), and the job, which makes none, runs without them, X11's and nftables': the loader's
// own record of every library it loads (LD_DEBUG=files), at the start or later by dlopen, is read.
TEST_F(UpdateProgram, TheDrawingLibrariesAreLoadedOnlyForABox) {
    const struct {
        const char* line;
        bool drawing;
    } cases[] = {
        {"/debug", false},
        {"/?", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        ASSERT_TRUE(test::WriteAnswerScript({{u"KestrovaUpdate", u"OK"}}));
        const std::string record = RootPath() + "/loader";
        std::filesystem::remove_all(record);
        std::filesystem::create_directories(record);
        EXPECT_EQ(kes::test::RunProgram({"/usr/bin/env", "LD_DEBUG=files", "LD_DEBUG_OUTPUT=" + record + "/files",
                                         KES_UPDATE_PROGRAM, c.line},
                                        nullptr, kBound),
                  0);
        std::string loaded;   // the lines naming a library found: "file=libc.so.6 [0];  needed by ..."
        for (const auto& file : std::filesystem::directory_iterator(record)) {
            std::ifstream in(file.path(), std::ios::binary);
            for (std::string line; std::getline(in, line);) {
                if (const auto at = line.find("file="); at != std::string::npos) loaded += line.substr(at) + "\n";
            }
        }
        ASSERT_NE(loaded.find("file=libkes_platform.so"), std::string::npos) << loaded;
        for (const char* library : {"file=libcairo.so.2", "file=libpango-1.0.so.0", "file=libglib-2.0.so.0"}) {
            EXPECT_EQ(loaded.find(library) != std::string::npos, c.drawing) << library << "\n" << loaded;
        }
        for (const char* library : {"file=libxcb-randr.so.0", "file=libxkbcommon.so.0", "file=libnftables.so.1"}) {
            EXPECT_EQ(loaded.find(library), std::string::npos) << library << "\n" << loaded;
        }
        TakeBoxes();
    }
}

// A second copy, service or in-process, finds the machine's mutex and leaves at once with 0.
TEST_F(UpdateProgram, ASecondInstanceExitsWithZero) {
    HANDLE first = CreateMutexW(nullptr, FALSE, CKSKestrovaUpdateService::kMutexName);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(Run("/debug"), 0);
    const std::string log = Log();
    EXPECT_EQ(Count(log, "INF: Kestrova Update is already running, exiting"), 1) << log;
    EXPECT_EQ(Count(log, "Initializing Kestrova Update service"), 0) << log;
    CloseHandle(first);
    EXPECT_EQ(Run("/debug"), 0);
    EXPECT_EQ(Count(Log(), "Initializing Kestrova Update service"), 1);
}

// Another account makes the machine-wide mutex first, open to all: the service logs it and runs
// its job all the same.
TEST_F(UpdateProgram, AMutexOfAnotherAccountDoesNotStopTheService) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another account";
    kes::test::PlantedAsAccount planter(65534, [](SECURITY_ATTRIBUTES* all) {
        return CreateMutexW(all, FALSE, CKSKestrovaUpdateService::kMutexName) != nullptr;
    });
    ASSERT_EQ(planter.Result(), 0);
    EXPECT_EQ(Run("/debug"), 0);
    const std::string log = Log();
    EXPECT_EQ(Count(log, "ERR: Kestrova Update mutex belongs to another account (S-1-5-21-"), 1) << log;
    EXPECT_EQ(Count(log, "already running, exiting"), 0) << log;
    EXPECT_EQ(Count(log, "Initializing Kestrova Update service"), 1) << log;
}

// Through the service manager: "/run" starts the registered service, which runs the job once,
// then reports stopped with exit code 0; a second "/run" starts it again.
TEST_F(UpdateProgram, OneServiceStartRunsTheJobOnce) {
    ASSERT_EQ(Run("/register"), 0);
    TakeBoxes();
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE(round);
        EXPECT_EQ(Run("/run"), 0);
        EXPECT_EQ(TakeBoxes(), std::vector<std::u16string>{u"Kestrova Update service started"});
        ASSERT_TRUE(kes::test::WaitUntil([&] { return Count(Log(), "RunService: exit") == round; }, kBound)) << Log();
        ASSERT_TRUE(WaitForStopped());
        const SERVICE_STATUS status = Status();
        EXPECT_EQ(status.dwWin32ExitCode, 0u);
        EXPECT_EQ(status.dwServiceSpecificExitCode, 0u);
        const auto history = test::StatusHistory(u"KestrovaUpdate");
        ASSERT_FALSE(history.empty());
        EXPECT_EQ(history.back().first, SERVICE_STOPPED);
        EXPECT_NE(std::find(history.begin(), history.end(), std::pair<DWORD, DWORD>{SERVICE_RUNNING, 0}),
                  history.end());
    }
    const std::string log = Log();
    EXPECT_EQ(Count(log, "Initializing Kestrova Update service"), 2) << log;
    EXPECT_EQ(Count(log, "Could not run as service"), 0) << log;
}

// The handler and the actions that need the service manager's rights, in this process.
class UpdateModule : public kes::test::TempRoot {};

TEST_F(UpdateModule, HandlerAnswersAndLogs) {
    CKSKestrovaUpdateService module;
    const struct {
        DWORD control;
        DWORD result;
    } cases[] = {{SERVICE_CONTROL_INTERROGATE, 0},        {SERVICE_CONTROL_PAUSE, 0},
                 {SERVICE_CONTROL_CONTINUE, 0},           {SERVICE_CONTROL_PARAMCHANGE, ERROR_CALL_NOT_IMPLEMENTED},
                 {SERVICE_CONTROL_SESSIONCHANGE, ERROR_CALL_NOT_IMPLEMENTED}, {SERVICE_CONTROL_STOP, 0},
                 {SERVICE_CONTROL_SHUTDOWN, 0}};
    for (const auto& c : cases) EXPECT_EQ(module.Handler(c.control), c.result) << c.control;
    // Without a status handle nothing is reported.
    EXPECT_EQ(module.GetStatus().dwCurrentState, 0u);
}

TEST_F(UpdateModule, WithoutTheManagersRightsTheActionsFail) {
    CKSKestrovaUpdateService module;
    test::ScopedIdentity user(test::MakeIdentity(u"nobody", 65534, false));
    EXPECT_FALSE(module.ParseCommandLine(u"/unregister"));
    EXPECT_FALSE(module.ParseCommandLine(u"/register"));
    EXPECT_FALSE(module.ParseCommandLine(u"/run"));
    std::vector<std::u16string> texts;
    for (const auto& box : test::MessageBoxRecords()) texts.push_back(box.text);
    EXPECT_EQ(texts, (std::vector<std::u16string>{u"Kestrova Update failed to unregister",
                                                   u"Kestrova Update failed to register",
                                                   u"Kestrova Update serivce failed to start"}));
    EXPECT_FALSE(module.IsInstalled());
}

}  // namespace
