// The USB redirector stand-in's own model: the local devices (the machine's, or the test
// override's), their states as share, unshare and disconnect move them, the caller's
// notification event and the call record (<root>/usbredirector/calls, one line per call:
// "<entry point> <arguments...> -> <result>"). Nothing is redirected: the local TCP port is
// listened on and callback connections are made by TCP, but nothing is spoken on them.
#pragma once
#include "usbredirector/Override.h"
#include "usbredirector/Records.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct libusb_context;

namespace usbrdr {

class Redirector {
public:
    static Redirector& Instance();
    ~Redirector();

    // Entry points answer 1 on success and 0 on failure with the thread's error pair set.
    std::uint32_t Init();
    std::uint32_t Deinit();
    std::uint32_t LastError(std::uint32_t* extra);
    std::uint32_t SetEvent(void* event);
    std::uint32_t EnumLocalDevices(void* buffer, std::uint32_t* size);
    std::uint32_t GetDeviceDescriptor(std::uint32_t clientId, std::uint32_t deviceId, DeviceRecord* record);
    std::uint32_t Share(const char* entry, std::uint32_t deviceId, const std::string& args);
    std::uint32_t Unshare(std::uint32_t deviceId);
    std::uint32_t Disconnect(std::uint32_t deviceId);
    // Listens at the loopback address with SO_REUSEPORT, so the stand-ins of several processes
    // share a port; a holder without it makes the port in use (10048).
    std::uint32_t SetLocalTcpPort(std::uint16_t port);
    // Callback connections: a TCP connection to the address and port, connected (state 0) once
    // up; a device redirected to one that closes goes back to ReadyToShare.
    std::uint32_t CreateCallbackConnection(const char* address, std::uint16_t port, std::uint32_t reserved,
                                           std::uint32_t* id);
    std::uint32_t GetServerDescriptor(std::uint32_t id, PeerRecord* record);
    std::uint32_t CloseCallbackConnection(std::uint32_t id);
    std::uint32_t EnumCallbackConnections(void* buffer, std::uint32_t* size);
    // The callback connections that are up ("host (a.b.c.d)") and the override's clients.
    std::uint32_t EnumConnectedClients(void* buffer, std::uint32_t* size);
    std::uint32_t ConnectDeviceToClient(std::uint32_t deviceId, std::uint32_t connectionId);
    // Accepted and recorded, nothing else.
    std::uint32_t Accept(const char* entry, const std::string& args);
    // Entry points whose work comes later: they fail with ERROR_CALL_NOT_IMPLEMENTED.
    std::uint32_t NotYet(const char* entry, const std::string& args);

private:
    struct Device {
        FakeDevice info;
        std::uint32_t id = 0;
        std::uint32_t state = 0;
        std::uint32_t fileState = 0;     // the state its override line gave last
        std::uint64_t until = 0;         // when a transition ends (platform ticks), 0: none
        std::uint32_t next = 0;          // the state it ends in
        bool plugged = true;
    };

    struct Connection {
        std::uint32_t id = 0;
        std::string address;  // as given
        std::uint16_t port = 0;
        int fd = -1;
        bool up = false;
        std::string peer;  // the dotted address connected to
    };

    Redirector() = default;
    void ConnectLocked(Connection& c);
    bool ConnectionUpLocked(Connection& c);
    void ConnectionClosedLocked(Connection& c);
    Connection* FindConnectionLocked(std::uint32_t id);
    void CloseAllLocked();
    static PeerRecord PeerOf(std::uint32_t id, std::uint32_t state, std::uint16_t port, const std::string& text);
    std::uint32_t EnumPeersLocked(const char* entry, const std::vector<PeerRecord>& peers, void* buffer,
                                  std::uint32_t* size);
    // Each takes the model lock itself or expects it held, as named.
    bool ScriptedFailureLocked(const char* entry);
    void FailLocked(std::uint32_t error, std::uint32_t extra = 0);
    void RecordLocked(const std::string& line);
    std::uint32_t ResultLocked(const char* entry, const std::string& args, std::uint32_t result);
    void AdvanceLocked(std::uint64_t now);
    bool MergeLocked(const std::vector<FakeDevice>& found);
    void ReadSourcesLocked();
    void SignalLocked();
    Device* FindLocked(std::uint32_t deviceId);
    static DeviceRecord RecordOf(const Device& d);
    void StartTransitionLocked(Device& d, std::uint32_t during, std::uint32_t after, std::uint32_t ms);
    void Monitor(int notify);  // owns the inotify descriptor
    void StopMonitor();

    std::mutex m_lock;
    std::vector<Device> m_devices;
    std::map<std::string, std::uint32_t> m_ids;  // by instance, stable for the library's life
    std::uint32_t m_nextId = 1;
    Override m_override;
    bool m_haveOverride = false;
    void* m_event = nullptr;
    bool m_initialised = false;
    libusb_context* m_usb = nullptr;
    std::atomic<bool> m_usbChanged{false};
    std::thread m_monitor;
    int m_wake = -1;  // eventfd that ends the monitor's wait
    int m_listener = -1;
    std::uint16_t m_listenPort = 0;
    std::vector<Connection> m_connections;
    std::uint32_t m_nextConnection = 1;
    std::atomic<bool> m_stop{false};
};

}  // namespace usbrdr
