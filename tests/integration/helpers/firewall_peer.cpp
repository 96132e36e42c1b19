// The second process of the firewall tests: changes and reads the firewall of the root it
// inherits. Exit code 0 when the command worked.
//
//   firewall_peer add-ports <first> <count>     USB-style port exceptions, one after the other
//   firewall_peer disable-port <port>
//   firewall_peer show-port <port>              prints "<name>|<enabled>"
//   firewall_peer show-rule <name>              prints "<application>|<enabled>"
#include "platform/firewall/NetFw.h"
#include "platform/text/Text.h"
#include "shared/devices/KSFirewall.h"

#include <cstdio>
#include <cstdlib>
#include <string>

using namespace win;

namespace {

// Takes ownership of the string: the text is copied out by its stored length and the BSTR freed,
// so the caller must not use it afterwards. A null BSTR gives an empty string.
std::string Take(BSTR text) {
    std::string s = Utf16ToUtf8(text ? std::u16string(text, SysStringLen(text)) : std::u16string());
    SysFreeString(text);
    return s;
}

// Walks from the firewall manager down to one port entry. Each step runs only while hr is still a
// success, so the first failure skips the rest, prints nothing and gives exit code 2.
int ShowPort(LONG port) {
    INetFwMgr* manager = nullptr;
    INetFwPolicy* policy = nullptr;
    INetFwProfile* profile = nullptr;
    INetFwOpenPorts* ports = nullptr;
    INetFwOpenPort* entry = nullptr;
    HRESULT hr = CoCreateInstance(CLSID_NetFwMgr, nullptr, CLSCTX_INPROC_SERVER, IID_INetFwMgr,
                                  reinterpret_cast<void**>(&manager));
    if (SUCCEEDED(hr)) hr = manager->get_LocalPolicy(&policy);
    if (SUCCEEDED(hr)) hr = policy->get_CurrentProfile(&profile);
    if (SUCCEEDED(hr)) hr = profile->get_GloballyOpenPorts(&ports);
    // The lookup is by number and protocol together, so a UDP entry for the same port does not
    // count.
    if (SUCCEEDED(hr)) hr = ports->Item(port, NET_FW_IP_PROTOCOL_TCP, &entry);
    BSTR name = nullptr;
    VARIANT_BOOL enabled = VARIANT_FALSE;
    if (SUCCEEDED(hr)) hr = entry->get_Name(&name);
    if (SUCCEEDED(hr)) hr = entry->get_Enabled(&enabled);
    // VARIANT_TRUE is -1, so the comparison is what makes the output 1 or 0.
    if (SUCCEEDED(hr)) std::printf("%s|%d\n", Take(name).c_str(), enabled != VARIANT_FALSE);
    // Pointers that a failed step never reached are still null, hence the test before each
    // Release.
    for (IUnknown* p : std::initializer_list<IUnknown*>{entry, ports, profile, policy, manager})
        if (p) p->Release();
    return SUCCEEDED(hr) ? 0 : 2;
}

// Same chain as ShowPort, but through the policy's rule list, with the rule found by name.
int ShowRule(const std::string& name) {
    INetFwPolicy2* policy = nullptr;
    INetFwRules* rules = nullptr;
    INetFwRule* rule = nullptr;
    BSTR wanted = SysAllocString(Utf8ToUtf16(name).c_str());
    HRESULT hr = CoCreateInstance(CLSID_NetFwPolicy2, nullptr, CLSCTX_INPROC_SERVER, IID_INetFwPolicy2,
                                  reinterpret_cast<void**>(&policy));
    if (SUCCEEDED(hr)) hr = policy->get_Rules(&rules);
    if (SUCCEEDED(hr)) hr = rules->Item(wanted, &rule);
    BSTR application = nullptr;
    VARIANT_BOOL enabled = VARIANT_FALSE;
    if (SUCCEEDED(hr)) hr = rule->get_ApplicationName(&application);
    if (SUCCEEDED(hr)) hr = rule->get_Enabled(&enabled);
    if (SUCCEEDED(hr)) std::printf("%s|%d\n", Take(application).c_str(), enabled != VARIANT_FALSE);
    // The name stays ours after Item, so it is freed here whether or not the rule was found.
    SysFreeString(wanted);
    for (IUnknown* p : std::initializer_list<IUnknown*>{rule, rules, policy})
        if (p) p->Release();
    return SUCCEEDED(hr) ? 0 : 2;
}

}  // namespace

// Exit codes tell failures apart: 64 for a bad command line, 3 for a failed Initialize, 1 for a
// failed change, 2 for a failed read.
int main(int argc, char** argv) {
    if (argc < 3) return 64;
    const std::string command = argv[1];
    CKSFirewall firewall;
    if (FAILED(firewall.Initialize(COINIT_MULTITHREADED))) return 3;
    if (command == "add-ports" && argc == 4) {
        const int first = std::atoi(argv[2]);
        const int count = std::atoi(argv[3]);
        // With 5000 and 3 this sets 5000, 5001 and 5002. The first failure stops the loop and
        // leaves the earlier ports set; a count of 0 succeeds without a change.
        for (int i = 0; i < count; ++i)
            if (!firewall.SetPortException(static_cast<std::uint16_t>(first + i), true, u"USB")) return 1;
        return 0;
    }
    if (command == "disable-port") return firewall.SetPortException(static_cast<std::uint16_t>(std::atoi(argv[2])), false, u"USB") ? 0 : 1;
    if (command == "show-port") return ShowPort(std::atoi(argv[2]));
    if (command == "show-rule") return ShowRule(argv[2]);
    // Also reached by add-ports without its count, since that branch needs exactly four arguments.
    return 64;
}
