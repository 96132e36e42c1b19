// The test override of the USB redirector stand-in: fake devices and scripted outcomes, read
// from <root>/usbredirector/override. While the file exists it replaces the machine's devices;
// rewriting it plugs and unplugs devices (by instance text) and signals the caller's event.
//
// One entry per line; '#' starts a comment line. A line is a keyword and name=value pairs;
// a value with blanks is written in double quotes, a quote inside it doubled (""). Texts are
// taken as bytes, exactly as written.
//
//   device vendor=0781 product=5581 class=08 subclass=06 protocol=50 state=0
//          first="Ultra Fit" second="SanDisk" instance="USB\VID_0781&PID_5581\4C53"
//          [id=7] [client=0]
//       One device (all on one line). vendor, product and the three codes are hexadecimal,
//       the rest decimal. id is the redirector's handle (by default one is given per instance),
//       state its state when it is plugged in or when the line's state changes (default 0).
//   remote server=10.0.0.7 vendor=0781 product=5581 ... instance="..." [state=3] [id=30007]
//       A device a USB server offers: server is the server's address as urAddServer was given
//       it, or the dotted address it resolved to. The keys are a device line's; state
//       defaults to 3 (ReadyToShare) and ids to one per server and instance.
//   client id=9 text="laptop (10.0.0.5)" [port=20020]
//       A connected client beside the callback connections that are up.
//   fail entry=urShareDeviceEx error=31 extra=5 [count=1]
//       The next count calls of that entry point fail (answer 0) with that error pair.
//       entry=urEnumLocalDevices(buffer) counts only the calls that pass a buffer; so do
//       urEnumRemoteDevices(buffer) and urEnumCallbackConnections(buffer).
//   timing sharing=200 disconnecting=200 unsharing=200 connecting=200
//       How long, in platform milliseconds, Sharing, Disconnecting and Unsharing last, and how
//       long a remote device takes to read Connected after urConnectDeviceToClient.
//   disconnect-keeps-redirected
//       A disconnect is accepted but the device stays Redirected.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace usbrdr {

struct FakeDevice {
    std::optional<std::uint32_t> id;
    std::uint32_t clientId = 0;
    std::uint32_t state = 0;
    std::uint16_t vendorId = 0;
    std::uint16_t productId = 0;
    std::uint8_t classCode = 0;
    std::uint8_t subclassCode = 0;
    std::uint8_t protocolCode = 0;
    std::string firstText;
    std::string secondText;
    std::string instance;
    std::string server;  // remote devices: the server offering it
};

struct FakeClient {
    std::uint32_t id = 0;
    std::uint16_t port = 0;
    std::string text;
};

struct ScriptedFailure {
    std::uint32_t error = 0;
    std::uint32_t extra = 0;
    int count = 1;
};

struct Override {
    std::vector<FakeDevice> devices;
    std::vector<FakeDevice> remoteDevices;
    std::vector<FakeClient> clients;
    std::map<std::string, ScriptedFailure> failures;  // by entry point name
    std::uint32_t sharingMs = 200;
    std::uint32_t disconnectingMs = 200;
    std::uint32_t unsharingMs = 200;
    std::uint32_t connectingMs = 200;
    bool disconnectKeepsRedirected = false;
};

// The override in the text; lines it cannot read are skipped.
Override ParseOverride(const std::string& text);

}  // namespace usbrdr
