/*
 * Prepares the registry, a console session, the message secrets and the broker's key file, then
 * runs the agent program as a child process and talks to it over loopback. Start has to succeed
 * before Command is of use, because it picks the port that the agent listens on and that Command
 * connects to. Log reads the file in the trace folder that Start configures.
 */
#include "support/SignOnAgent.h"

#include "platform/file/Path.h"
#include "platform/registry/Registry.h"
#include "platform/session/Wts.h"
#include "support/NetPeers.h"
#include "support/WaitUntil.h"

#include <filesystem>
#include <fstream>
#include <iterator>

using namespace win;

namespace kes::test {

namespace {

constexpr const char16_t* kAgentKey = u"System\\CurrentControlSet\\Services\\KestrovaAgent\\Parameters";

// Creates the key when it is missing and gives false when either the key or the value cannot be
// written. The size is in bytes.
bool SetValue(const char16_t* path, const char16_t* name, DWORD type, const void* data, DWORD size) {
    HKEY key = nullptr;
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr) != ERROR_SUCCESS)
        return false;
    const bool ok = RegSetValueExW(key, name, 0, type, static_cast<const BYTE*>(data), size) == ERROR_SUCCESS;
    RegCloseKey(key);
    return ok;
}
bool SetDword(const char16_t* path, const char16_t* name, DWORD value) {
    return SetValue(path, name, REG_DWORD, &value, sizeof value);
}
bool SetText(const char16_t* path, const char16_t* name, const std::u16string& value) {
    return SetValue(path, name, REG_SZ, value.c_str(), static_cast<DWORD>((value.size() + 1) * sizeof(char16_t)));
}

// Makes a JSON string literal: DOM\bob becomes "DOM\\bob", so a backslash or quote in a password
// cannot end or alter the member.
std::string Quote(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

}  // namespace

SignOnAgent::~SignOnAgent() { m_agent.reset(); }

bool SignOnAgent::Start(const std::string& timeScale) {
    // Chosen before the agent exists, since it must be in RpcPort when the agent starts; 0 counts
    // as failure.
    m_port = ClosedPort("0.0.0.0");
    bool ok = m_port != 0;
    // The call stands left of && so that each setting is still attempted after an earlier one
    // failed; the combined result is tested once, before the launch.
    ok = SetText(kAgentKey, u"MetadataEndpointAWS", u"127.0.0.1") && ok;
    ok = SetText(kAgentKey, u"MetadataEndpointGoogleCloud", u"127.0.0.1") && ok;
    ok = SetText(kAgentKey, u"BrokerAddress", u"127.0.0.1") && ok;
    ok = SetDword(kAgentKey, u"AutoDiscover", 0) && ok;
    ok = SetDword(kAgentKey, u"TraceLevel", 0x803F) && ok;
    ok = SetText(kAgentKey, u"TraceFileLocation", u"C:\\logs\\") && ok;
    ok = SetText(kAgentKey, u"InstallLocation", u"C:\\Program Files\\Kestrova\\") && ok;
    ok = SetDword(kAgentKey, u"RpcPort", m_port) && ok;
    ok = SetDword(kAgentKey, u"SignOnEnabled", 1) && ok;
    for (const char16_t* key : {u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Winlogon",
                                u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Policies\\System"})
        ok = SetDword(key, u"DisableCAD", 1) && ok;
    ok = win::test::AddSession(win::test::MakeSession(1, u"Console", WTSActive, u"", u"", WTS_PROTOCOL_TYPE_CONSOLE)) && ok;
    ok = win::test::SetConsoleSession(1) && ok;
    ok = AgentClient::WriteSecrets() && ok;
    // The broker's key as the agent's key store keeps it: "<address>.pem" in its folder.
    const std::string certs = ToLinuxPath(u"C:\\Program Files\\Kestrova\\certs");
    std::filesystem::create_directories(certs);
    std::filesystem::create_directories(ToLinuxPath(u"C:\\logs"));
    // The file name has to match BrokerAddress above and the peer named in Command.
    std::ofstream(certs + "/127.0.0.1.pem") << AgentClient::BrokerPublicKeyPem();  // of the configured broker
    if (!ok) return false;
    m_agent = std::make_unique<PeerProcess>(
        std::vector<std::string>{"/usr/bin/env", "KESTROVA_TIME_SCALE=" + timeScale, KES_AGENT_PROGRAM, "/debug"});
    // A started process may not be listening yet, so this polls the port for up to 120 seconds; a
    // failed launch skips the wait.
    return m_agent->Started() &&
           WaitUntil([&] { return CanConnect("127.0.0.1", m_port); }, std::chrono::seconds(120));
}

Json SignOnAgent::Command(const std::string& method, const std::string& user, const std::string& password,
                          const std::string& domain) const {
    AgentCall call;
    call.method = method;
    call.membersJson = "{\"USERNAME\":" + Quote(user) + ",\"PASSWORD\":" + Quote(password) + ",\"DOMAIN\":" +
                       Quote(domain) + "}";
    call.peer = "127.0.0.1";  // the broker whose key is stored
    call.bound = std::chrono::milliseconds(120000);
    return AgentClient(m_port).Reply(call);
}

std::string SignOnAgent::Log() {
    // A log that does not exist yet reads as an empty string.
    std::ifstream in(ToLinuxPath(u"C:\\logs\\KestrovaAgent.log"), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace kes::test
