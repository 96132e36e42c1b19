// The USB redirector stand-in's own model: the local devices (the machine's, or the test
// override's), their states as share, unshare and disconnect move them, the caller's
// notification event and the call record (<root>/usbredirector/calls, one line per call:
// "<entry point> <arguments...> -> <result>"). Nothing is redirected.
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
    std::uint32_t EnumEmpty(const char* entry, void* buffer, std::uint32_t* size);
    std::uint32_t GetDeviceDescriptor(std::uint32_t clientId, std::uint32_t deviceId, DeviceRecord* record);
    std::uint32_t Share(const char* entry, std::uint32_t deviceId, const std::string& args);
    std::uint32_t Unshare(std::uint32_t deviceId);
    std::uint32_t Disconnect(std::uint32_t deviceId);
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

    Redirector() = default;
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
    void Monitor();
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
    std::atomic<bool> m_stop{false};
};

}  // namespace usbrdr
