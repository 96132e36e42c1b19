/*
 * Takes a mapping of the PCoIP UDP port as the remote user's presence and turns its appearance and
 * loss into events for the console session. Starting depends on the PCoIP agent's registry key,
 * and the start that finds it also writes the two addresses there. Each poll then compares the
 * port tables with the values the previous poll stored, so a mapping that comes and goes between
 * two polls goes unnoticed.
 */
#include "agent/monitors/MonitorPCoIP.h"

#include "agent/monitors/MonitorAgent.h"
#include "agent/monitors/PortState.h"
#include "platform/net/Winsock.h"
#include "shared/foundation/KSRegistry.h"
#include "shared/logging/Log.h"

#include <arpa/inet.h>
#include <cstring>

namespace {

constexpr win::USHORT kPort = 4172;
constexpr const char16_t* kKey64 = u"SOFTWARE\\Wow6432Node\\Teradici\\PCoIPAgent";
constexpr const char16_t* kKey = u"SOFTWARE\\Teradici\\PCoIPAgent";

// The host's first IPv4 address as its own name look-up gives it.
CKSString PrivateAddress() {
    // The returned entry belongs to the socket library: it is not freed here, and the address is
    // copied out of it.
    const win::HOSTENT* host = win::gethostbyname("");
    if (!host || host->h_addrtype != AF_INET || !host->h_addr_list || !host->h_addr_list[0]) {
        kes::Log::Err(u"Socket error: {}, Unable to get IP address list, using locahost", win::WSAGetLastError());
        return u"localhost";
    }
    // The list holds plain char pointers, so the bytes are copied instead of being read through an
    // in_addr pointer.
    in_addr address{};
    std::memcpy(&address, host->h_addr_list[0], sizeof address);
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &address, text, sizeof text);
    CKSString result;
    // Dotted IPv4 text is pure ASCII, so widening each char gives valid UTF-16.
    for (const char* c = text; *c; ++c) result += static_cast<char16_t>(*c);
    return result;
}

}  // namespace

MonitorPCoIP::~MonitorPCoIP() = default;

bool MonitorPCoIP::StartPCoIPMonitoring() {
    // An installed monitor returns before it touches the registry; a failed start leaves the flag
    // false and can be tried again.
    if (m_installed) return true;
    kes::Log::Trc(u"StartPCoIPMonitoring: enter");
    const MonitorAgent* agent = MonitorAgent::Instance();
    if (!agent) return false;
    CKSRegistry key;
    const char16_t* path = kKey64;
    // A 32-bit program on 64-bit Windows has its keys under Wow6432Node, so that path is tried
    // first. The path variable keeps the last one tried, which is the one the error line names.
    bool open = key.Open(path, win::HKEY_LOCAL_MACHINE);
    if (!open) {
        path = kKey;
        open = key.Open(path, win::HKEY_LOCAL_MACHINE);
    }
    const CKSString publicAddress = agent->GetPublicAddress();
    // A missing key is logged as an error only when there is an address to write; with no public
    // address the start still fails, but without that line.
    if (!publicAddress.IsEmpty()) {
        const CKSString privateAddress = PrivateAddress();
        kes::Log::Dig(u"PCoIP public address({}), private address({})", publicAddress, privateAddress);
        if (open) {
            key.WriteString(u"PCoIPClientConnectionAddress", publicAddress);
            key.WriteString(u"PCoIPConnectionAddress", privateAddress);
        } else {
            kes::Log::Err(u"Failed to find PCoIP agent registry key({}), error {}", path, key.m_lastError);
        }
    }
    kes::Log::Trc(u"StartPCoIPMonitoring: exit");
    if (open) {
        kes::Log::Dig(u"MonitorPCoIP: installed");
        m_installed = true;
    }
    key.Close();
    return open;
}

bool MonitorPCoIP::Check() {
    const PortState tcp = GetTcpPortState(kPort);
    // The stored state starts at -1, the value for a port without rows, so an idle port logs
    // nothing at the first poll.
    if (tcp.state != m_lastTcpState) {
        kes::Log::Dig(u"PCoIP TCP port({}) state changed from({}) to({})", kPort, m_lastTcpStateName, tcp.name);
        m_lastTcpState = tcp.state;
        m_lastTcpStateName = tcp.name;
    }

    const win::LONG address = GetUdpPortAddress(kPort);
    if (address != -1 && m_lastUdpAddress != -1) {
        if (address != m_lastUdpAddress) {
            kes::Log::Wrn(u"PCoIP UDP port({}) address changed from({}) to({})", kPort, m_lastUdpAddress, address);
            m_lastUdpAddress = address;
        }
    } else if (address != -1) {
        kes::Log::Trc(u"PCoIP UDP port({}) address: {}", kPort, address);
        // Stored before the event goes out, so the next poll sees the port as already mapped and
        // does not connect again.
        m_lastUdpAddress = address;
        const win::DWORD session = ConsoleSession(u"Physical console session is in the process of being attached");
        kes::Log::Dig(u"PCoIP session({}) connection detected", session);
        Report(session, u"PCOIP", AgentEventRemoteConnect);
    } else if (m_lastUdpAddress != -1) {
        kes::Log::Trc(u"PCoIP UDP port({}) address changed from({}) to unmapped", kPort, m_lastUdpAddress);
        m_lastUdpAddress = -1;
        // With the console already detaching, the disconnect goes out for session 0.
        const win::DWORD session = ConsoleSession(u"Physical console session is in the process of being detached");
        kes::Log::Dig(u"PCoIP session({}) disconnect detected", session);
        Queue(AgentEventRemoteDisconnect, CachedSession(session));  // the session is not marked again
    }
    return true;
}
