/*
 * Drives the service manager's client calls against a definition database that the fixture fills
 * with one service, KestrovaAgent. A test opens or creates service handles from the fixture's
 * manager handle, asking for just the rights it means to probe, then checks both the answers and
 * the refusals. Most checks go through the calls themselves; some read the registry key behind a
 * definition, or write a status record that a later query must interpret. The last error is read
 * directly after a refused call, before another call can replace it.
 */
#include "platform/service/Service.h"
#include "platform/service/ServiceStore.h"
#include "platform/registry/Registry.h"
#include "platform/security/Identity.h"

#include "support/TempRoot.h"

#include <gtest/gtest.h>
#include <cerrno>
#include <string>
#include <cstdint>
#include <vector>
#include <sys/wait.h>
#include <unistd.h>

using namespace win;

namespace {

// The fixture owns the manager handle, while a test closes the service handles it opens. A fatal
// failure in SetUp skips the test body but still runs TearDown, which is why the handle starts as
// null.
class ServiceClient : public kes::test::TempRoot {
protected:
    // The base class goes first here and last in TearDown, so the definition is made and the
    // manager handle lives entirely within what TempRoot sets up.
    void SetUp() override {
        TempRoot::SetUp();
        test::ServiceDefinition d;
        d.name = u"KestrovaAgent";
        // The quotes belong to the stored value: the path holds a space, and the argument follows
        // outside them. The configuration test compares this string whole.
        d.imagePath = u"\"C:\\Program Files\\Kestrova\\KestrovaAgent.exe\" service";
        d.type = SERVICE_WIN32_OWN_PROCESS;
        // Display name, start type, error control and account are not set. The configuration test
        // relies on what they then read as: the service's own name, SERVICE_DEMAND_START,
        // SERVICE_ERROR_NORMAL and LocalSystem.
        ASSERT_TRUE(test::DefineService(d));
        m_manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
        ASSERT_NE(m_manager, nullptr);
    }
    void TearDown() override {
        if (m_manager) CloseServiceHandle(m_manager);
        TempRoot::TearDown();
    }
    SC_HANDLE m_manager = nullptr;
};

TEST_F(ServiceClient, ANeverStartedServiceReadsStopped) {
    // The name is case-insensitive, as the manager's database is.
    SC_HANDLE service = OpenServiceW(m_manager, u"kestrovaagent", SERVICE_QUERY_STATUS | SERVICE_STOP);
    ASSERT_NE(service, nullptr);
    SERVICE_STATUS status{};
    ASSERT_TRUE(QueryServiceStatus(service, &status));
    EXPECT_EQ(status.dwServiceType, SERVICE_WIN32_OWN_PROCESS);
    EXPECT_EQ(status.dwCurrentState, SERVICE_STOPPED);
    EXPECT_EQ(status.dwWin32ExitCode, ERROR_SERVICE_NEVER_STARTED);
    EXPECT_EQ(status.dwCheckPoint, 0u);

    // A control to a service that does not run fails, and still tells its status.
    status = SERVICE_STATUS{};
    // The handle was opened with SERVICE_STOP, so the refusal is about the service's state and not
    // about rights. The structure was cleared just before, and SERVICE_STOPPED is not zero, so the
    // state checked below must have been filled in by the failing call.
    EXPECT_FALSE(ControlService(service, SERVICE_CONTROL_STOP, &status));
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_NOT_ACTIVE);
    EXPECT_EQ(status.dwCurrentState, SERVICE_STOPPED);
    EXPECT_TRUE(CloseServiceHandle(service));
}

TEST_F(ServiceClient, OpeningChecksTheNameAndTheHandle) {
    // A well-formed name without a definition differs from a malformed one. Definitions are keys
    // directly under Services, so a name is a single key: the empty name, dots and both kinds of
    // slash are refused as names before it matters whether anything exists.
    struct Case {
        const char16_t* name;
        DWORD error;
    } cases[] = {
        {u"NoSuchService", ERROR_SERVICE_DOES_NOT_EXIST},
        {u"", ERROR_INVALID_NAME},
        {u"..", ERROR_INVALID_NAME},
        {u"Kestrova/Agent", ERROR_INVALID_NAME},
        {u"Services\\KestrovaAgent", ERROR_INVALID_NAME},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(OpenServiceW(m_manager, c.name, SERVICE_QUERY_STATUS), nullptr);
        // The name is narrowed character by character for the failure message, which works because
        // the names in the table are plain ASCII.
        EXPECT_EQ(GetLastError(), c.error) << std::string(c.name, c.name + std::char_traits<char16_t>::length(c.name));
    }
    SC_HANDLE service = OpenServiceW(m_manager, u"KestrovaAgent", SERVICE_QUERY_CONFIG);
    ASSERT_NE(service, nullptr);
    // A service handle is no manager handle, and the rights asked for are the rights held.
    EXPECT_EQ(OpenServiceW(service, u"KestrovaAgent", SERVICE_QUERY_STATUS), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    SERVICE_STATUS status{};
    // The handle carries SERVICE_QUERY_CONFIG alone, so a status query fails for want of a right.
    // The same query on the manager handle fails differently, because that is the wrong kind of
    // handle whatever its rights.
    EXPECT_FALSE(QueryServiceStatus(service, &status));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_FALSE(QueryServiceStatus(m_manager, &status));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    // A closed handle is gone, and closing it again fails.
    EXPECT_TRUE(CloseServiceHandle(service));
    // The stale value is used on purpose. No handle is opened between the close and these calls,
    // so the value cannot meanwhile stand for another one.
    EXPECT_FALSE(QueryServiceStatus(service, &status));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_FALSE(CloseServiceHandle(service));
    // A null database name means the default database, as in SetUp; a name that is given must be a
    // known one.
    EXPECT_EQ(OpenSCManagerW(nullptr, u"NoSuchDatabase", SC_MANAGER_CONNECT), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_DATABASE_DOES_NOT_EXIST);
}

TEST_F(ServiceClient, TheConfigurationIsReadWithItsSizeAndChangedValueByValue) {
    SC_HANDLE service = OpenServiceW(m_manager, u"KestrovaAgent", SERVICE_QUERY_CONFIG | SERVICE_CHANGE_CONFIG);
    ASSERT_NE(service, nullptr);
    DWORD needed = 0;
    // The sizing call: a null buffer of size 0 has to fail, yet still store the number of bytes
    // required.
    EXPECT_FALSE(QueryServiceConfigW(service, nullptr, 0, &needed));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    // The strings lie behind the fixed structure and count towards the size, so the structure
    // alone can never be enough.
    ASSERT_GT(needed, sizeof(QUERY_SERVICE_CONFIGW));
    // Eight-byte elements give the alignment that the structure's pointers need. The division
    // rounds down and the extra element makes up for it: 100 bytes give 13 elements, which is 104
    // bytes.
    std::vector<std::uint64_t> buffer(needed / 8 + 1);
    auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data());
    // One byte short must fail like no buffer at all. This call writes the size again, and the
    // next one passes that value on, so it also has to be the full size and not what was offered.
    EXPECT_FALSE(QueryServiceConfigW(service, config, needed - 1, &needed));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    ASSERT_TRUE(QueryServiceConfigW(service, config, needed, &needed));
    EXPECT_EQ(config->dwServiceType, SERVICE_WIN32_OWN_PROCESS);
    EXPECT_EQ(config->dwStartType, SERVICE_DEMAND_START);
    EXPECT_EQ(config->dwErrorControl, SERVICE_ERROR_NORMAL);
    EXPECT_EQ(std::u16string(config->lpBinaryPathName), u"\"C:\\Program Files\\Kestrova\\KestrovaAgent.exe\" service");
    EXPECT_EQ(std::u16string(config->lpServiceStartName), u"LocalSystem");
    // A definition without a display name shows the service's name, as Windows does.
    EXPECT_EQ(std::u16string(config->lpDisplayName), u"KestrovaAgent");

    // Only what is asked for changes.
    ASSERT_TRUE(ChangeServiceConfigW(service, SERVICE_NO_CHANGE, SERVICE_DISABLED, SERVICE_NO_CHANGE, nullptr, nullptr,
                                     nullptr, nullptr, nullptr, nullptr, u"Kestrova Agent"));
    // The new display name is one character longer than the old, so the earlier size may no longer
    // do. A sizing call normally fails with ERROR_INSUFFICIENT_BUFFER; a different error ends the
    // test here.
    ASSERT_TRUE(QueryServiceConfigW(service, nullptr, 0, &needed) || GetLastError() == ERROR_INSUFFICIENT_BUFFER);
    // Assigning may move the storage, so the structure pointer is taken afresh afterwards. The
    // zeros also wipe the first answer, which keeps old values from passing for new ones.
    buffer.assign(needed / 8 + 1, 0);
    config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data());
    ASSERT_TRUE(QueryServiceConfigW(service, config, needed, &needed));
    EXPECT_EQ(config->dwStartType, SERVICE_DISABLED);
    EXPECT_EQ(config->dwServiceType, SERVICE_WIN32_OWN_PROCESS);
    EXPECT_EQ(std::u16string(config->lpDisplayName), u"Kestrova Agent");
    EXPECT_EQ(std::u16string(config->lpBinaryPathName), u"\"C:\\Program Files\\Kestrova\\KestrovaAgent.exe\" service");
    // Start types run from 0 (SERVICE_BOOT_START) to 4 (SERVICE_DISABLED), so 9 is out of range,
    // and it is not the SERVICE_NO_CHANGE marker either.
    EXPECT_FALSE(ChangeServiceConfigW(service, SERVICE_NO_CHANGE, 9, SERVICE_NO_CHANGE, nullptr, nullptr, nullptr,
                                      nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    CloseServiceHandle(service);

    // The rights asked for are the rights held.
    SC_HANDLE status = OpenServiceW(m_manager, u"KestrovaAgent", SERVICE_QUERY_STATUS);
    // The buffer and size that just succeeded are passed again, so the missing
    // SERVICE_QUERY_CONFIG right is the one thing left to fail on.
    EXPECT_FALSE(QueryServiceConfigW(status, config, needed, &needed));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_FALSE(ChangeServiceConfigW(status, SERVICE_NO_CHANGE, SERVICE_AUTO_START, SERVICE_NO_CHANGE, nullptr,
                                      nullptr, nullptr, nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    CloseServiceHandle(status);
}

TEST_F(ServiceClient, AUserOtherThanAnAdministratorOpensTheManagerOnlyToReadIt) {
    // A named object, so that it lives to the end of the test and covers the opens in the loop.
    // The fixture's own manager handle was opened before it and is not used here.
    test::ScopedIdentity nina(test::MakeIdentity(u"nina", 1013, false));
    // Access is granted or refused as a whole: SC_MANAGER_CONNECT passes alone, but combined with
    // SC_MANAGER_CREATE_SERVICE the open fails and does not return a handle with fewer rights.
    struct Case {
        DWORD access;
        bool opened;
    } cases[] = {
        {SC_MANAGER_CONNECT, true},
        {SC_MANAGER_CONNECT | SC_MANAGER_ENUMERATE_SERVICE, true},
        {GENERIC_READ | SC_MANAGER_CONNECT, true},
        {STANDARD_RIGHTS_READ | SC_MANAGER_ENUMERATE_SERVICE | SC_MANAGER_QUERY_LOCK_STATUS | SC_MANAGER_CONNECT, true},
        {SC_MANAGER_ALL_ACCESS, false},
        {SC_MANAGER_CONNECT | SC_MANAGER_CREATE_SERVICE, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.access);
        SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, c.access);
        EXPECT_EQ(manager != nullptr, c.opened);
        // Branches on what really happened and not on the expectation, so a handle that was opened
        // against expectation is still closed.
        if (manager != nullptr) {
            EXPECT_TRUE(CloseServiceHandle(manager));
        } else {
            EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
        }
    }
}

// The status a process recorded holds while that process lives; once it is gone without having
// reported SERVICE_STOPPED, the service reads stopped with ERROR_PROCESS_ABORTED.
TEST_F(ServiceClient, AStatusOfAProcessThatEndedReadsAborted) {
    // The child lives until its start time has been read: a process already ended has none.
    int hold[2];
    ASSERT_EQ(::pipe(hold), 0);
    const pid_t child = ::fork();
    // The child closes its copy of the write end, or its read would never see the end of the pipe.
    // It leaves through _exit, so the test program's exit handlers and buffered output are not run
    // a second time in the child.
    if (child == 0) {
        char byte;
        ::close(hold[1]);
        // Blocks until the parent closes the last write end, when read returns 0. A signal merely
        // repeats the wait.
        while (::read(hold[0], &byte, 1) < 0 && errno == EINTR) {
        }
        ::_exit(0);
    }
    ASSERT_GT(child, 0);
    ::close(hold[0]);
    const std::uint64_t childStart = service_detail::ProcessStartTime(static_cast<std::uint32_t>(child));
    ::close(hold[1]);
    // Checked after the write end is closed, so a failure here does not leave the child waiting on
    // the pipe.
    ASSERT_NE(childStart, 0u);
    int ignored = 0;
    // Reaping matters: until then the ended child would still hold its process id as a zombie.
    // From here on the id and start time describe a process that is gone.
    ASSERT_EQ(::waitpid(child, &ignored, 0), child);

    // A record is believed when its process id is alive and the start time matches. The "pid
    // reused" row has this process's live id with a start time of 1, so it must read as aborted. A
    // recorded SERVICE_STOPPED is final and keeps its exit code 0 although the process is gone.
    struct Case {
        const char* what;
        std::uint32_t pid;
        std::uint64_t startTime;
        DWORD state;
        DWORD expectState;
        DWORD expectExit;
    } cases[] = {
        {"living", static_cast<std::uint32_t>(::getpid()), service_detail::ProcessStartTime(::getpid()),
         SERVICE_RUNNING, SERVICE_RUNNING, 0},
        {"ended", static_cast<std::uint32_t>(child), childStart, SERVICE_STOP_PENDING, SERVICE_STOPPED,
         ERROR_PROCESS_ABORTED},
        {"pid reused", static_cast<std::uint32_t>(::getpid()), 1, SERVICE_RUNNING, SERVICE_STOPPED,
         ERROR_PROCESS_ABORTED},
        {"stopped cleanly", static_cast<std::uint32_t>(child), childStart, SERVICE_STOPPED, SERVICE_STOPPED, 0},
        {"start time unknown", static_cast<std::uint32_t>(child), 0, SERVICE_RUNNING, SERVICE_STOPPED,
         ERROR_PROCESS_ABORTED},
    };
    SC_HANDLE service = OpenServiceW(m_manager, u"KestrovaAgent", SERVICE_QUERY_STATUS);
    ASSERT_NE(service, nullptr);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        service_detail::StatusRecord record;
        // The 3 is the checkpoint and the 200 the wait hint. A checkpoint other than zero lets the
        // last check tell a status passed through as recorded from one that was replaced.
        record.status = {SERVICE_WIN32_OWN_PROCESS, c.state, SERVICE_ACCEPT_STOP, 0, 0, 3, 200};
        record.pid = c.pid;
        record.startTime = c.startTime;
        // Each row overwrites the record of the same service while the one handle stays open, so
        // the query has to read the record anew and may not keep what it saw at opening.
        ASSERT_TRUE(service_detail::WriteStatus(u"KestrovaAgent", record));
        SERVICE_STATUS status{};
        ASSERT_TRUE(QueryServiceStatus(service, &status));
        EXPECT_EQ(status.dwCurrentState, c.expectState);
        EXPECT_EQ(status.dwWin32ExitCode, c.expectExit);
        // Row "living" keeps its state and so its checkpoint 3. Row "ended" goes from
        // SERVICE_STOP_PENDING to SERVICE_STOPPED and reads 0. Row "stopped cleanly" is unchanged
        // and keeps 3.
        EXPECT_EQ(status.dwCheckPoint, c.expectState == c.state ? 3u : 0u);
    }
    CloseServiceHandle(service);
}

}  // namespace

namespace {

// Gives a value's stored characters with their terminators, which is why the callers append a null
// to what they expect: "LocalSystem" is stored as 24 bytes and comes back as 12 characters.
// Failures come back as marker texts without a null, so they cannot equal an expected value, and
// the type is then left untouched.
std::u16string TextValue(const std::u16string& key, const WCHAR* name, DWORD* type = nullptr) {
    WCHAR buffer[512] = {};
    DWORD size = sizeof buffer;
    DWORD kind = 0;
    HKEY handle = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_READ, &handle) != ERROR_SUCCESS) return u"<no key>";
    const LSTATUS rc = RegQueryValueExW(handle, name, nullptr, &kind, reinterpret_cast<BYTE*>(buffer), &size);
    RegCloseKey(handle);
    if (rc != ERROR_SUCCESS) return u"<none>";
    if (type) *type = kind;
    return std::u16string(buffer, size / sizeof(WCHAR));
}

// The last part is the service's name, so it has to match the name that the create call below
// uses.
constexpr const WCHAR* kUpdateKey = u"System\\CurrentControlSet\\Services\\KestrovaUpdate";

}  // namespace

// An installer's registration: the definition key as written, its description, a second
// create refused, and the delete taking the key with its sub-keys.
TEST_F(ServiceClient, CreateDescribeAndDeleteADefinition) {
    // The literal's own terminator follows the last written null and so closes the list. The array
    // has 33 characters: 18, 8 and 6 for the names with their nulls, and 1 for the end.
    static const WCHAR dependencies[] = u"LanmanWorkstation\0NetBIOS\0RPCSS\0";
    SC_HANDLE service = CreateServiceW(m_manager, u"KestrovaUpdate", u"Kestrova Update", SERVICE_ALL_ACCESS,
                                       SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL,
                                       u"\"C:\\Program Files\\Kestrova\\KestrovaUpdate.exe\" /service", nullptr,
                                       nullptr, dependencies, nullptr, nullptr);
    ASSERT_NE(service, nullptr) << GetLastError();
    DWORD type = 0;
    EXPECT_EQ(TextValue(kUpdateKey, u"ImagePath", &type),
              std::u16string(u"\"C:\\Program Files\\Kestrova\\KestrovaUpdate.exe\" /service") + u'\0');
    EXPECT_EQ(type, REG_EXPAND_SZ);
    EXPECT_EQ(TextValue(kUpdateKey, u"DependOnService", &type),
              std::u16string(dependencies, std::size(dependencies)));  // the list ends in a second null
    EXPECT_EQ(type, REG_MULTI_SZ);
    // The create call passed a null account, and the default is written out in the key, not just
    // supplied on reading.
    EXPECT_EQ(TextValue(kUpdateKey, u"ObjectName"), std::u16string(u"LocalSystem") + u'\0');
    SERVICE_STATUS status{};
    ASSERT_TRUE(QueryServiceStatus(service, &status));
    EXPECT_EQ(status.dwCurrentState, SERVICE_STOPPED);

    // A writable array, because the structure's member points to non-constant text.
    WCHAR text[] = u"Manages Kestrova Connect updates";
    SERVICE_DESCRIPTIONW description{text};
    EXPECT_TRUE(ChangeServiceConfig2W(service, SERVICE_CONFIG_DESCRIPTION, &description));
    EXPECT_EQ(TextValue(kUpdateKey, u"Description"), std::u16string(text) + u'\0');
    // The levels for description and failure actions are 1 and 2. With 3 the call must fail on the
    // level without treating the structure as a description.
    EXPECT_FALSE(ChangeServiceConfig2W(service, 3, &description));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_LEVEL);

    // Differs from the existing service in case, path and start type, and is still a duplicate,
    // since the name alone decides and is compared without regard to case.
    EXPECT_EQ(CreateServiceW(m_manager, u"kestrovaupdate", nullptr, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                             SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, u"other.exe", nullptr, nullptr, nullptr,
                             nullptr, nullptr),
              nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_EXISTS);

    // Gives the definition a sub-key before the delete, because a plain RegDeleteKeyW refuses a
    // key that has any.
    HKEY parameters = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, (std::u16string(kUpdateKey) + u"\\Parameters").c_str(), 0, nullptr,
                              0, KEY_ALL_ACCESS, nullptr, &parameters, nullptr),
              ERROR_SUCCESS);
    RegCloseKey(parameters);
    SC_HANDLE reader = OpenServiceW(m_manager, u"KestrovaUpdate", SERVICE_QUERY_STATUS);
    // Tried before the real delete, while the service still exists, so the error can only concern
    // the reader's missing DELETE right.
    EXPECT_FALSE(DeleteService(reader));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_TRUE(DeleteService(service));
    // After the delete, old and new users see different errors: a handle still open reports the
    // service as marked for deletion, while opening by name already finds no such service, even
    // with two handles open.
    EXPECT_FALSE(DeleteService(service));
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_MARKED_FOR_DELETE);
    EXPECT_EQ(OpenServiceW(m_manager, u"KestrovaUpdate", SERVICE_QUERY_STATUS), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_DOES_NOT_EXIST);
    CloseServiceHandle(reader);
    CloseServiceHandle(service);
}

// A user who is no administrator may connect and read, not create: the manager refuses the
// handle, as the update program's "could not open service manager" expects.
TEST_F(ServiceClient, ManagerRightsBeyondReadingAreForAdministrators) {
    test::ScopedIdentity user(test::MakeIdentity(u"nobody", 65534, false));
    EXPECT_EQ(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_EQ(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CREATE_SERVICE), nullptr);
    SC_HANDLE reader = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT | SC_MANAGER_ENUMERATE_SERVICE);
    ASSERT_NE(reader, nullptr);
    // The manager handle itself is valid, so this checks that creating depends on the rights held
    // by the handle and is not left to the earlier check at opening.
    EXPECT_EQ(CreateServiceW(reader, u"KestrovaUpdate", nullptr, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                             SERVICE_AUTO_START, SERVICE_ERROR_NORMAL, u"x.exe", nullptr, nullptr, nullptr, nullptr,
                             nullptr),
              nullptr);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    CloseServiceHandle(reader);
}

namespace {

// The whole definition as QueryServiceConfigW answers it, asked first for its size.
struct ReadConfig {
    // The strings are copies, so they outlive the query buffer. The dependency list is flattened
    // with a bar after each name, which makes it comparable as one string.
    DWORD type = 0, start = 0, errorControl = 0;
    std::u16string path, group, dependencies, account, display;
};
// Clears the result first, so nothing of an earlier read survives a failure. It returns false when
// the sizing call does not fail as expected or when the real query fails.
bool Read(SC_HANDLE service, ReadConfig& out) {
    out = ReadConfig{};
    DWORD needed = 0;
    if (QueryServiceConfigW(service, nullptr, 0, &needed) || GetLastError() != ERROR_INSUFFICIENT_BUFFER) return false;
    // A byte vector suffices here: the default allocator's memory is aligned for any basic type,
    // pointers included.
    std::vector<BYTE> buffer(needed);
    auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data());
    if (!QueryServiceConfigW(service, config, needed, &needed)) return false;
    out.type = config->dwServiceType;
    out.start = config->dwStartType;
    out.errorControl = config->dwErrorControl;
    out.path = config->lpBinaryPathName;
    out.group = config->lpLoadOrderGroup;
    // Steps from name to name until it meets an empty one. For "MpsSvc" and "RPCSS" the names
    // start at 0 and 7, the end is at 13, and the result is "MpsSvc|RPCSS|". An empty list stops
    // at once and leaves an empty string.
    for (const WCHAR* p = config->lpDependencies; *p; p += std::char_traits<WCHAR>::length(p) + 1)
        out.dependencies += std::u16string(p) + u"|";
    out.account = config->lpServiceStartName;
    out.display = config->lpDisplayName;
    return true;
}

}  // namespace

// An installer's second run changes the definition it made: what it names changes, the rest
// stays, and the description and failure actions read back as written.
TEST_F(ServiceClient, ChangeAndQueryADefinitionWithItsFailureActions) {
    static const WCHAR first[] = u"MpsSvc\0RPCSS\0";
    SC_HANDLE service = CreateServiceW(m_manager, u"KestrovaTest", u"Kestrova Agent", SERVICE_ALL_ACCESS,
                                       SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL,
                                       u"\"C:\\A\\KestrovaAgent.exe\" /service", nullptr, nullptr, first, nullptr,
                                       nullptr);
    ASSERT_NE(service, nullptr) << GetLastError();
    ReadConfig config;
    ASSERT_TRUE(Read(service, config));
    EXPECT_EQ(config.type, SERVICE_WIN32_OWN_PROCESS);
    EXPECT_EQ(config.start, SERVICE_AUTO_START);
    EXPECT_EQ(config.errorControl, SERVICE_ERROR_NORMAL);
    EXPECT_EQ(config.path, u"\"C:\\A\\KestrovaAgent.exe\" /service");
    EXPECT_EQ(config.dependencies, u"MpsSvc|RPCSS|");
    EXPECT_EQ(config.account, u"LocalSystem");
    EXPECT_EQ(config.display, u"Kestrova Agent");

    static const WCHAR second[] = u"wmiApSrv\0LanmanWorkstation\0";
    // Null pointers and SERVICE_NO_CHANGE leave a value alone, so path, dependencies and display
    // name are what changes. The new dependency list replaces the first one and is not added to
    // it.
    ASSERT_TRUE(ChangeServiceConfigW(service, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE,
                                     u"\"C:\\B\\KestrovaAgent.exe\" /service", nullptr, nullptr, second, nullptr,
                                     nullptr, u"Kestrova Agent 2"));
    ASSERT_TRUE(Read(service, config));
    EXPECT_EQ(config.start, SERVICE_AUTO_START);
    EXPECT_EQ(config.path, u"\"C:\\B\\KestrovaAgent.exe\" /service");
    EXPECT_EQ(config.dependencies, u"wmiApSrv|LanmanWorkstation|");
    EXPECT_EQ(config.display, u"Kestrova Agent 2");
    EXPECT_EQ(config.account, u"LocalSystem");
    EXPECT_FALSE(ChangeServiceConfigW(service, SERVICE_NO_CHANGE, 9, SERVICE_NO_CHANGE, nullptr, nullptr, nullptr,
                                      nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

    // No description and no failure actions yet.
    DWORD needed = 0;
    // Aligned because the answers are read in place as structures holding pointers.
    alignas(8) BYTE buffer[512];
    // A missing description is no error: the query succeeds and the pointer is null. Failure
    // actions likewise read as a count of zero.
    ASSERT_TRUE(QueryServiceConfig2W(service, SERVICE_CONFIG_DESCRIPTION, buffer, sizeof buffer, &needed));
    EXPECT_EQ(reinterpret_cast<SERVICE_DESCRIPTIONW*>(buffer)->lpDescription, nullptr);
    ASSERT_TRUE(QueryServiceConfig2W(service, SERVICE_CONFIG_FAILURE_ACTIONS, buffer, sizeof buffer, &needed));
    EXPECT_EQ(reinterpret_cast<SERVICE_FAILURE_ACTIONSW*>(buffer)->cActions, 0u);

    WCHAR text[] = u"Executes Kestrova Connection Broker requests.";
    SERVICE_DESCRIPTIONW description{text};
    ASSERT_TRUE(ChangeServiceConfig2W(service, SERVICE_CONFIG_DESCRIPTION, &description));
    SC_ACTION actions[] = {{SC_ACTION_RESTART, 0}, {SC_ACTION_RESTART, 0}, {SC_ACTION_NONE, 0}};
    // The 3 has to match the length of the action array. The null message and command must later
    // read back as null and not as empty strings.
    SERVICE_FAILURE_ACTIONSW failure{INFINITE, nullptr, nullptr, 3, actions};
    ASSERT_TRUE(ChangeServiceConfig2W(service, SERVICE_CONFIG_FAILURE_ACTIONS, &failure));

    // Eight bytes hold the structure's pointer on a 64-bit build but none of the text. The size
    // asked for is then 8 plus 92, as 45 characters and the null take two bytes each, so 100.
    EXPECT_FALSE(QueryServiceConfig2W(service, SERVICE_CONFIG_DESCRIPTION, buffer, 8, &needed));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(needed, sizeof(SERVICE_DESCRIPTIONW) + sizeof text);
    ASSERT_TRUE(QueryServiceConfig2W(service, SERVICE_CONFIG_DESCRIPTION, buffer, sizeof buffer, &needed));
    EXPECT_EQ(std::u16string(reinterpret_cast<SERVICE_DESCRIPTIONW*>(buffer)->lpDescription), text);
    ASSERT_TRUE(QueryServiceConfig2W(service, SERVICE_CONFIG_FAILURE_ACTIONS, buffer, sizeof buffer, &needed));
    // Points into the shared buffer, so these checks have to finish before the next query writes
    // to it.
    const auto* read = reinterpret_cast<SERVICE_FAILURE_ACTIONSW*>(buffer);
    EXPECT_EQ(read->dwResetPeriod, INFINITE);
    EXPECT_EQ(read->lpRebootMsg, nullptr);
    EXPECT_EQ(read->lpCommand, nullptr);
    // Fatal on a mismatch, because the loop below indexes three actions.
    ASSERT_EQ(read->cActions, 3u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(read->lpsaActions[i].Type, actions[i].Type) << i;
        EXPECT_EQ(read->lpsaActions[i].Delay, 0u) << i;
    }
    EXPECT_FALSE(QueryServiceConfig2W(service, 3, buffer, sizeof buffer, &needed));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_LEVEL);

    // Reading needs SERVICE_QUERY_CONFIG, changing SERVICE_CHANGE_CONFIG.
    SC_HANDLE status = OpenServiceW(m_manager, u"KestrovaTest", SERVICE_QUERY_STATUS);
    // Even a sizing call needs the right: access is checked before the buffer, or this would
    // report ERROR_INSUFFICIENT_BUFFER.
    EXPECT_FALSE(QueryServiceConfigW(status, nullptr, 0, &needed));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_FALSE(ChangeServiceConfigW(status, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, u"x.exe",
                                      nullptr, nullptr, nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    CloseServiceHandle(status);

    // A deleted definition can be neither read nor changed through an old handle.
    EXPECT_TRUE(DeleteService(service));
    // The handle still has full rights and the buffer is missing, yet the deletion is what gets
    // reported, so that check also comes before the size.
    EXPECT_FALSE(QueryServiceConfigW(service, nullptr, 0, &needed));
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_MARKED_FOR_DELETE);
    EXPECT_FALSE(ChangeServiceConfig2W(service, SERVICE_CONFIG_DESCRIPTION, &description));
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_MARKED_FOR_DELETE);
    CloseServiceHandle(service);
}

// A program's settings written before its service was made ("KestrovaAgent\Parameters") make
// no service; creating the service keeps them.
TEST_F(ServiceClient, ASettingsKeyWithoutAProgramIsNoServiceYet) {
    const std::u16string key = u"System\\CurrentControlSet\\Services\\KestrovaSettingsFirst\\Parameters";
    HKEY parameters = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &parameters,
                              nullptr),
              ERROR_SUCCESS);
    const DWORD port = 8443;
    RegSetValueExW(parameters, u"RpcPort", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&port), sizeof port);
    RegCloseKey(parameters);
    // Creating the Parameters key also made the key above it, under the service's name but without
    // values. Opening must not take that bare key for a service.
    EXPECT_EQ(OpenServiceW(m_manager, u"KestrovaSettingsFirst", SERVICE_QUERY_STATUS), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_DOES_NOT_EXIST);
    SC_HANDLE service = CreateServiceW(m_manager, u"KestrovaSettingsFirst", nullptr, SERVICE_ALL_ACCESS,
                                       SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL,
                                       u"C:\\A\\a.exe", nullptr, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(service, nullptr) << GetLastError();
    ReadConfig config;
    ASSERT_TRUE(Read(service, config));
    EXPECT_EQ(config.start, SERVICE_AUTO_START);
    EXPECT_EQ(config.account, u"LocalSystem");
    // Starts as 0, so the 8443 checked below has to come from the registry.
    DWORD read = 0, size = sizeof read;
    HKEY k = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_READ, &k), ERROR_SUCCESS);
    EXPECT_EQ(RegQueryValueExW(k, u"RpcPort", nullptr, nullptr, reinterpret_cast<BYTE*>(&read), &size), ERROR_SUCCESS);
    RegCloseKey(k);
    EXPECT_EQ(read, 8443u);
    // Creating over a bare settings key works once; now that the key holds a definition, the same
    // call is refused as a duplicate.
    EXPECT_EQ(CreateServiceW(m_manager, u"KestrovaSettingsFirst", nullptr, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                             SERVICE_AUTO_START, SERVICE_ERROR_NORMAL, u"C:\\A\\a.exe", nullptr, nullptr, nullptr,
                             nullptr, nullptr),
              nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_EXISTS);
    CloseServiceHandle(service);
}
