/*
 * Turns the firewall model into a script of nft commands and has libnftables run it.
 * ApplyFirewallModel is the entry point: it first asks the settings file, then the effective user,
 * and only then hands the model to ApplyNftables, which runs the text built by NftablesCommands.
 * Each of the three ways to fail ends in WarnOnce, which writes one warning to the event log and
 * shares its set of roots, under a mutex, between threads.
 */
#include "platform/firewall/Nftables.h"

#include "platform/eventlog/EventLog.h"
#include "platform/rt/Root.h"
#include "platform/text/Text.h"

#include <nftables/libnftables.h>

#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <unistd.h>

namespace win::detail {
namespace {

// The roots this process has already warned about (a test moves the root; a program never does).
struct Warned {
    std::mutex lock;
    std::set<std::string> roots;
};

Warned& WarnedRoots() {
    static Warned* warned = new Warned;  // changes may come from static destructors
    return *warned;
}

// The file is read afresh on each call. A missing file gives no lines and so false; the last
// "nftables=" line wins, and a value other than exactly "1" turns it off.
bool SettingsAskForNftables() {
    std::ifstream in(PlatformRoot() + "/firewall/settings");
    std::string line;
    bool on = false;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.rfind("nftables=", 0) == 0) on = line.substr(9) == "1";
    }
    return on;
}

void WarnOnce(const std::string& reason) {
    const std::string root = PlatformRoot();
    {
        Warned& w = WarnedRoots();
        std::lock_guard<std::mutex> g(w.lock);
        // The root is recorded before the event is written, so a second reason for the same root
        // stays silent, even when no event source could be opened.
        if (!w.roots.insert(root).second) return;
    }
    const std::u16string text = Utf8ToUtf16("The firewall rules are kept in " + root +
                                            "/firewall/rules only and are not applied to this machine: " +
                                            reason + ".");
    HANDLE source = RegisterEventSourceW(nullptr, u"Firewall");
    if (!source) return;
    LPCWSTR strings[] = {text.c_str()};
    ReportEventW(source, EVENTLOG_WARNING_TYPE, 0, 1, nullptr, 1, 0, strings, nullptr);
    DeregisterEventSource(source);
}

}  // namespace

std::string NftablesCommands(const FirewallModel& model) {
    std::ostringstream out;
    // Adding first makes the delete valid when the table does not exist yet.
    out << "add table inet kestrova\n"
        << "delete table inet kestrova\n"
        << "add table inet kestrova\n"
        << "add chain inet kestrova input { type filter hook input priority 0 ; policy accept ; }\n";
    if (model.profiles[model.currentProfile].firewallEnabled) {
        for (const FwPort& p : model.ports)
            out << "add rule inet kestrova input " << (p.protocol == 17 ? "udp" : "tcp") << " dport " << p.port << ' '
                << (p.enabled ? "accept" : "drop") << "\n";
    }
    return out.str();
}

bool ApplyNftables(const FirewallModel& model, std::string& error) {
    nft_ctx* ctx = nft_ctx_new(NFT_CTX_DEFAULT);
    if (!ctx) {
        error = "libnftables could not make a context";
        return false;
    }
    // With both buffers on, libnftables keeps its output and errors in the context instead of
    // writing them to the process's stdout and stderr.
    nft_ctx_buffer_output(ctx);
    nft_ctx_buffer_error(ctx);
    const std::string commands = NftablesCommands(model);
    const bool ok = nft_run_cmd_from_buffer(ctx, commands.c_str()) == 0;
    if (!ok) {
        // This text belongs to the context, so it is copied into error before nft_ctx_free.
        const char* text = nft_ctx_get_error_buffer(ctx);
        error = text && *text ? text : "libnftables refused the table";
        while (!error.empty() && (error.back() == '\n' || error.back() == ' ')) error.pop_back();
    }
    nft_ctx_free(ctx);
    return ok;
}

void ApplyFirewallModel(const FirewallModel& model) {
    if (!SettingsAskForNftables()) {
        WarnOnce("the root's firewall settings do not ask for nftables");
        return;
    }
    if (::geteuid() != 0) {
        WarnOnce("nftables needs a process running as root");
        return;
    }
    std::string error;
    if (!ApplyNftables(model, error)) WarnOnce("libnftables failed: " + error);
}

}  // namespace win::detail
