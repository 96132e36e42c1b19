#include "platform/service/Service.h"
#include "platform/service/ServiceStore.h"
#include "platform/security/Identity.h"

#include "support/TempRoot.h"

#include <gtest/gtest.h>
#include <cerrno>
#include <cstdint>
#include <vector>
#include <sys/wait.h>
#include <unistd.h>

using namespace win;

namespace {

class ServiceClient : public kes::test::TempRoot {
protected:
    void SetUp() override {
        TempRoot::SetUp();
        test::ServiceDefinition d;
        d.name = u"KestrovaAgent";
        d.imagePath = u"\"C:\\Program Files\\Kestrova\\KestrovaAgent.exe\" service";
        d.type = SERVICE_WIN32_OWN_PROCESS;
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
    EXPECT_FALSE(ControlService(service, SERVICE_CONTROL_STOP, &status));
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_NOT_ACTIVE);
    EXPECT_EQ(status.dwCurrentState, SERVICE_STOPPED);
    EXPECT_TRUE(CloseServiceHandle(service));
}

TEST_F(ServiceClient, OpeningChecksTheNameAndTheHandle) {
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
        EXPECT_EQ(GetLastError(), c.error) << std::string(c.name, c.name + std::char_traits<char16_t>::length(c.name));
    }
    SC_HANDLE service = OpenServiceW(m_manager, u"KestrovaAgent", SERVICE_QUERY_CONFIG);
    ASSERT_NE(service, nullptr);
    // A service handle is no manager handle, and the rights asked for are the rights held.
    EXPECT_EQ(OpenServiceW(service, u"KestrovaAgent", SERVICE_QUERY_STATUS), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    SERVICE_STATUS status{};
    EXPECT_FALSE(QueryServiceStatus(service, &status));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_FALSE(QueryServiceStatus(m_manager, &status));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    // A closed handle is gone, and closing it again fails.
    EXPECT_TRUE(CloseServiceHandle(service));
    EXPECT_FALSE(QueryServiceStatus(service, &status));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_FALSE(CloseServiceHandle(service));
    EXPECT_EQ(OpenSCManagerW(nullptr, u"NoSuchDatabase", SC_MANAGER_CONNECT), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_DATABASE_DOES_NOT_EXIST);
}

TEST_F(ServiceClient, TheConfigurationIsReadWithItsSizeAndChangedValueByValue) {
    SC_HANDLE service = OpenServiceW(m_manager, u"KestrovaAgent", SERVICE_QUERY_CONFIG | SERVICE_CHANGE_CONFIG);
    ASSERT_NE(service, nullptr);
    DWORD needed = 0;
    EXPECT_FALSE(QueryServiceConfigW(service, nullptr, 0, &needed));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    ASSERT_GT(needed, sizeof(QUERY_SERVICE_CONFIGW));
    std::vector<std::uint64_t> buffer(needed / 8 + 1);
    auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data());
    EXPECT_FALSE(QueryServiceConfigW(service, config, needed - 1, &needed));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    ASSERT_TRUE(QueryServiceConfigW(service, config, needed, &needed));
    EXPECT_EQ(config->dwServiceType, SERVICE_WIN32_OWN_PROCESS);
    EXPECT_EQ(config->dwStartType, SERVICE_DEMAND_START);
    EXPECT_EQ(config->dwErrorControl, SERVICE_ERROR_NORMAL);
    EXPECT_EQ(std::u16string(config->lpBinaryPathName), u"\"C:\\Program Files\\Kestrova\\KestrovaAgent.exe\" service");
    EXPECT_EQ(std::u16string(config->lpServiceStartName), u"LocalSystem");
    EXPECT_EQ(std::u16string(config->lpDisplayName), u"");

    // Only what is asked for changes.
    ASSERT_TRUE(ChangeServiceConfigW(service, SERVICE_NO_CHANGE, SERVICE_DISABLED, SERVICE_NO_CHANGE, nullptr, nullptr,
                                     nullptr, nullptr, nullptr, nullptr, u"Kestrova Agent"));
    ASSERT_TRUE(QueryServiceConfigW(service, nullptr, 0, &needed) || GetLastError() == ERROR_INSUFFICIENT_BUFFER);
    buffer.assign(needed / 8 + 1, 0);
    config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data());
    ASSERT_TRUE(QueryServiceConfigW(service, config, needed, &needed));
    EXPECT_EQ(config->dwStartType, SERVICE_DISABLED);
    EXPECT_EQ(config->dwServiceType, SERVICE_WIN32_OWN_PROCESS);
    EXPECT_EQ(std::u16string(config->lpDisplayName), u"Kestrova Agent");
    EXPECT_EQ(std::u16string(config->lpBinaryPathName), u"\"C:\\Program Files\\Kestrova\\KestrovaAgent.exe\" service");
    EXPECT_FALSE(ChangeServiceConfigW(service, SERVICE_NO_CHANGE, 9, SERVICE_NO_CHANGE, nullptr, nullptr, nullptr,
                                      nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    CloseServiceHandle(service);

    // The rights asked for are the rights held.
    SC_HANDLE status = OpenServiceW(m_manager, u"KestrovaAgent", SERVICE_QUERY_STATUS);
    EXPECT_FALSE(QueryServiceConfigW(status, config, needed, &needed));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_FALSE(ChangeServiceConfigW(status, SERVICE_NO_CHANGE, SERVICE_AUTO_START, SERVICE_NO_CHANGE, nullptr,
                                      nullptr, nullptr, nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    CloseServiceHandle(status);
}

TEST_F(ServiceClient, AUserOtherThanAnAdministratorOpensTheManagerOnlyToReadIt) {
    test::ScopedIdentity nina(test::MakeIdentity(u"nina", 1013, false));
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
    if (child == 0) {
        char byte;
        ::close(hold[1]);
        while (::read(hold[0], &byte, 1) < 0 && errno == EINTR) {
        }
        ::_exit(0);
    }
    ASSERT_GT(child, 0);
    ::close(hold[0]);
    const std::uint64_t childStart = service_detail::ProcessStartTime(static_cast<std::uint32_t>(child));
    ::close(hold[1]);
    ASSERT_NE(childStart, 0u);
    int ignored = 0;
    ASSERT_EQ(::waitpid(child, &ignored, 0), child);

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
        record.status = {SERVICE_WIN32_OWN_PROCESS, c.state, SERVICE_ACCEPT_STOP, 0, 0, 3, 200};
        record.pid = c.pid;
        record.startTime = c.startTime;
        ASSERT_TRUE(service_detail::WriteStatus(u"KestrovaAgent", record));
        SERVICE_STATUS status{};
        ASSERT_TRUE(QueryServiceStatus(service, &status));
        EXPECT_EQ(status.dwCurrentState, c.expectState);
        EXPECT_EQ(status.dwWin32ExitCode, c.expectExit);
        EXPECT_EQ(status.dwCheckPoint, c.expectState == c.state ? 3u : 0u);
    }
    CloseServiceHandle(service);
}

}  // namespace
