// What the service manager's client and service sides share: definitions read from the registry,
// and each service's folder under the platform root ("services/<name>") with its status file and
// its dispatcher's socket.
#pragma once
#include "platform/service/Service.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>
#include <sys/socket.h>
#include <sys/un.h>

namespace win::service_detail {

struct Definition {
    std::u16string name;         // as the caller spelled it
    std::u16string imagePath;
    std::u16string objectName;   // empty means LocalSystem
    DWORD start = SERVICE_DEMAND_START;
    DWORD type = SERVICE_WIN32_OWN_PROCESS;
};

// The definition key, or nothing (ERROR_SERVICE_DOES_NOT_EXIST set) when it is missing.
std::optional<Definition> ReadDefinition(const std::u16string& name);

// The folder of a service (lower-case name), made on first use.
std::string ServiceFolder(const std::u16string& name);
std::string StatusPath(const std::u16string& name);
std::string SocketPath(const std::u16string& name);
std::string StartTokenPath(const std::u16string& name);
// The test switch that keeps a started service reading as start pending: its length (ms) in
// start.hold, and the tick it ends at, set by each start, in start.hold.until.
std::string StartHoldPath(const std::u16string& name);
void ArmStartHold(const std::u16string& name);

// A status as written by the service's process, with who wrote it, so that a reader can tell a
// process that ended without reporting SERVICE_STOPPED.
struct StatusRecord {
    SERVICE_STATUS status{};
    std::uint32_t pid = 0;
    std::uint64_t startTime = 0;  // the process's start time, against pid reuse
    std::uint32_t uid = 0;        // the account the service runs as
    std::u16string name;          // as the service spells it (at most 256 characters kept)
};

// The services with a recorded status, in name order.
std::vector<std::u16string> RecordedServices();

// Replaces the file whole (written aside, then renamed), readable by everyone.
bool WriteStatus(const std::u16string& name, const StatusRecord& record);
// The recorded status; nothing when the service never started.
std::optional<StatusRecord> ReadStatus(const std::u16string& name);
// The reports of the latest run, for tests: cleared when the dispatcher starts, then one
// {state, checkpoint} per report.
void ClearHistory(const std::u16string& name);
void AppendHistory(const std::u16string& name, const SERVICE_STATUS& status);
std::string HistoryPath(const std::u16string& name);

// The status a client sees: never started, as recorded, or stopped with ERROR_PROCESS_ABORTED
// when the recorded process is gone without having reported SERVICE_STOPPED.
SERVICE_STATUS EffectiveStatus(const std::u16string& name, DWORD type, std::optional<StatusRecord>* record = nullptr);

// Waits at most `timeout` (real time) until `done` holds for the service's effective status and
// its record; wakes on every status change and when the recorded process (or `pid`) ends.
using StatusTest = std::function<bool(const SERVICE_STATUS&, const std::optional<StatusRecord>&)>;
bool WaitForStatus(const std::u16string& name, DWORD type, std::chrono::nanoseconds timeout, const StatusTest& done,
                   std::uint32_t pid = 0);

// The kernel's start time of a process (clock ticks since boot), 0 when it does not exist.
std::uint64_t ProcessStartTime(std::uint32_t pid);

// A Unix socket address for a path of any length (through /proc/self/fd for long ones); the
// folder descriptor it may need is kept open by the object.
class SocketAddress {
public:
    explicit SocketAddress(const std::string& path);
    ~SocketAddress();
    SocketAddress(const SocketAddress&) = delete;
    SocketAddress& operator=(const SocketAddress&) = delete;
    const sockaddr* Data() const { return reinterpret_cast<const sockaddr*>(&m_address); }
    socklen_t Size() const { return sizeof m_address; }
    bool Valid() const { return m_valid; }

private:
    sockaddr_un m_address{};
    int m_folder = -1;
    bool m_valid = false;
};

// The wire of the control socket: one request, one answer.
struct ControlRequest {
    std::uint32_t magic;
    std::uint32_t control;
    std::uint32_t eventType;
    std::uint32_t hasEventData;
    std::uint32_t eventData[2];  // WTSSESSION_NOTIFICATION {cbSize, dwSessionId} for session changes
};
struct ControlReply {
    std::uint32_t magic;
    std::uint32_t result;  // a Win32 error code
    SERVICE_STATUS status;
};
constexpr std::uint32_t kRequestMagic = 0x4B535643;  // "KSVC"
constexpr std::uint32_t kReplyMagic = 0x4B535652;

// Sends one control to a running service's dispatcher: the Win32 result (0 = done) and the status
// it answers with; ERROR_SERVICE_NOT_ACTIVE when no dispatcher listens.
DWORD SendControl(const std::u16string& name, const ControlRequest& request, SERVICE_STATUS& status);
// The same to a dispatcher's socket path, which needs no platform root to be read.
DWORD SendControlTo(const std::string& socketPath, const ControlRequest& request, SERVICE_STATUS& status);

// Whole reads and writes, again after EINTR; sockets are written without SIGPIPE.
bool ReadAll(int fd, void* data, std::size_t size);
bool WriteAll(int fd, const void* data, std::size_t size, bool socket = false);

// Whether a state is one of the seven.
inline bool ValidState(DWORD state) { return state >= SERVICE_STOPPED && state <= SERVICE_PAUSED; }

}  // namespace win::service_detail
