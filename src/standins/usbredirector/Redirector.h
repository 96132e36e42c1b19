// The USB redirector stand-in's own model: the local devices (the machine's, or the test
// override's), their states as share, unshare and disconnect move them, the caller's
// notification event and the call record (<root>/usbredirector/calls, one line per call:
// "<entry point> <arguments...> -> <result>"). Nothing is redirected: the local TCP port is
// listened on and callback connections and USB servers are made by TCP, but nothing is
// spoken on them. Ids come from ranges of their own: local devices from 1, callback
// connections from 10001, servers from 20001, remote devices from 30001.
#pragma once
#include "standins/usbredirector/Override.h"
#include "standins/usbredirector/Records.h"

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
    // (local device, callback connection), or (server, remote device of that server).
    std::uint32_t ConnectDeviceToClient(std::uint32_t first, std::uint32_t second);
    // USB servers: a TCP connection to the address and port, connected (state 0) once up.
    std::uint32_t AddServer(const char* address, std::uint16_t port, std::uint32_t option, std::uint32_t* id);
    std::uint32_t EnumServers(void* buffer, std::uint32_t* size);
    std::uint32_t RemoveServer(std::uint32_t id);
    // The override's remote devices of the server; their second id is the server's.
    std::uint32_t EnumRemoteDevices(std::uint32_t serverId, void* buffer, std::uint32_t* size);
    // Accepted and recorded, nothing else.
    std::uint32_t Accept(const char* entry, const std::string& args);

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
    Connection* FindServerLocked(std::uint32_t id);
    // The remote device of that id offered by the server, or null.
    Device* FindRemoteLocked(const Connection& server, std::uint32_t deviceId);
    static bool Offers(const Connection& server, const Device& d);
    void MergeRemoteLocked(const std::vector<FakeDevice>& found);
    void CloseAllLocked();
    static PeerRecord PeerOf(std::uint32_t id, std::uint32_t state, std::uint16_t port, const std::string& text);
    std::uint32_t EnumPeersLocked(const std::string& entry, const std::vector<PeerRecord>& peers, void* buffer,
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
    std::uint32_t m_nextConnection = 10001;
    std::vector<Connection> m_servers;
    std::uint32_t m_nextServer = 20001;
    std::vector<Device> m_remote;
    std::map<std::string, std::uint32_t> m_remoteIds;  // by server and instance
    std::uint32_t m_nextRemote = 30001;
    std::atomic<bool> m_stop{false};
};

}  // namespace usbrdr
