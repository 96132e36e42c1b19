/*
 * Answers the broker's requests about the whole machine: its facts, its load, shutting it down,
 * joining it to a domain and waking other machines. Each handler first builds an RpcRequest, which
 * may refuse the call; its refusal is then returned before a member is read or an effect takes
 * place. Data replies are collected in a CKSRpcArgs and leave through Finish, while plain outcomes
 * are built by the MakeRpc functions, so failures reach the broker as an error number in a reply.
 * The agent arrives as the user pointer and may be null, which the two handlers that use it check.
 */
#include "agent/core/RpcServerMethods.h"

#include "agent/core/KSAgent.h"
#include "agent/rpc/ImageState.h"
#include "agent/rpc/RpcReply.h"
#include "agent/rpc/RpcRequest.h"
#include "agent/rpc/WakeOnLan.h"
#include "platform/rt/Clock.h"
#include "platform/rt/WinError.h"
#include "platform/sysinfo/Shutdown.h"
#include "platform/sysinfo/SystemFacts.h"
#include "shared/broker/calls/KSRegistrationData.h"
#include "shared/broker/rpc/KSRpcArgsArray.h"
#include "shared/broker/rpc/KSRpcText.h"
#include "shared/devices/KSWmi.h"
#include "shared/foundation/KSNetwork.h"
#include "shared/foundation/KSSystem.h"
#include "shared/logging/Log.h"

#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>
#include <string>

using namespace win;

namespace {

// Maps wProcessorArchitecture to the text sent to the broker, for example 9 to AMD64. A code
// without a case still yields a text, so the reply member is never left without a value.
const WCHAR* ArchitectureName(WORD code) {
    switch (code) {
    case 0: return u"INTEL";
    case 1: return u"MIPS";
    case 2: return u"ALPHA";
    case 3: return u"PPC";
    case 6: return u"IA64";
    case 9: return u"AMD64";
    case 10: return u"IA32_ON_WIN64";
    default: return u"UNKNOWN";
    }
}

// The reply struct for the registry, which drops it after sending; traced first.
xmlrpc_value* Finish(CKSRpcArgs& reply) {
    // A reply struct that could not be had turns into a plain result with code 1000, so the caller
    // still gets an answer.
    xmlrpc_value* value = reply.GetStruct();
    if (!value) return MakeRpcResultF(1000, 0);
    // The args object is a local of the handler and goes away when the handler returns; this extra
    // reference keeps the value alive for the registry.
    xmlrpc_INCREF(value);
    return LogRpcResponse(value);
}

// GlobalMemoryStatusEx checks dwLength, so it must be set after the zeroing and before the call.
// The result tells whether the figures can be used.
bool ReadMemory(MEMORYSTATUSEX& memory) {
    std::memset(&memory, 0, sizeof memory);
    memory.dwLength = sizeof memory;
    return GlobalMemoryStatusEx(&memory) != FALSE;
}

// Overwrites a text that held a secret, when this copy is the only one.
void Wipe(CKSString& text) {
    CKSStringData* data = text.GetData();
    // A buffer with other holders is left as it is, since zeros written here would change their
    // text too. The volatile pointer keeps the compiler from dropping writes that nothing reads
    // afterwards.
    if (data->refs == 1 && data->length > 0) {
        volatile WCHAR* chars = data->data();
        for (std::int64_t i = 0; i < data->length; ++i) chars[i] = 0;
    }
    text = u"";
}

// The member's text read straight from the request, so that no cached copy of it stays
// behind; the UTF-8 copy is wiped before it is freed.
bool ReadSecret(CKSRpcArgs& args, const WCHAR* member, CKSString& text) {
    CKSRpcValue value = args.GetMember(member);
    // An absent member ends here, before the environment is set up, so there is nothing to clean.
    if (!value.GetValue()) return false;
    xmlrpc_env env;
    xmlrpc_env_init(&env);
    const char* utf8 = nullptr;
    size_t length = 0;
    // Hands out an allocated copy that the caller must free. A member that is not a string raises
    // a fault instead, so the result is false and the join reports the password as missing.
    xmlrpc_read_string_lp(&env, value.GetValue(), &length, &utf8);
    const bool ok = !env.fault_occurred && utf8;
    if (ok) text = kes::rpc::FromUtf8(utf8, static_cast<int>(length));
    if (utf8) {
        std::memset(const_cast<char*>(utf8), 0, length);
        std::free(const_cast<char*>(utf8));
    }
    xmlrpc_env_clean(&env);
    return ok;
}

// The members of one join request, gathered before anything is done. Once password is filled, each
// way out of the handler has to pass through Wipe.
struct JoinRequest {
    CKSString desktopName;
    CKSString domain;
    CKSString user;
    CKSString password;
    CKSString ou;
    bool restart = false;
};

// The agent core's domain join, now or queued until setup completes.
bool JoinDomain(CKSAgent& agent, const JoinRequest& join, bool queue, std::int32_t* code, CKSString* text) {
    // An empty computer name or OU is handed on as a null pointer, which marks it as not given.
    // The code and text are read by the caller only when the result is false.
    const WCHAR* name = join.desktopName.IsEmpty() ? nullptr : static_cast<const WCHAR*>(join.desktopName);
    const WCHAR* ou = join.ou.IsEmpty() ? nullptr : static_cast<const WCHAR*>(join.ou);
    if (queue) return agent.JoinDomainAsync(name, join.user, join.domain, join.password, ou, join.restart, code, text);
    return agent.NetJoinDomain(name, join.user, join.domain, join.password, ou, join.restart, code, text);
}

}  // namespace

// Restart wins over power-off, and power-off over a plain shutdown; force is added to whichever
// was chosen. With all three true the result is EWX_REBOOT | EWX_FORCE, and power-off has no
// effect.
std::uint32_t ServerShutdownFlags(bool restart, bool force, bool powerOff) {
    std::uint32_t flags = restart ? EWX_REBOOT : powerOff ? EWX_POWEROFF : EWX_SHUTDOWN;
    if (force) flags |= EWX_FORCE;
    return flags;
}

xmlrpc_value* RpcServerInformation(xmlrpc_env*, xmlrpc_value* params, void* user) {
    auto* agent = static_cast<CKSAgent*>(user);
    // The caller's address is handed over so that a refusal can name it; without an agent it is
    // empty.
    RpcRequest request(params, u"Server.Information", agent ? agent->GetRequestAddress() : CKSString());
    if (request.Refused()) return request.Refusal();

    SYSTEM_INFO system{};
    GetSystemInfo(&system);
    CKSRpcArgs reply;
    reply.SetString(u"PROCESSOR_ARCHITECTURE", ArchitectureName(system.wProcessorArchitecture));
    DWORD processes = 0, threads = 0;
    // When the counts cannot be had, both members are left out rather than sent as zero.
    if (KSGetProcessAndThreadCounts(&processes, &threads)) {
        reply.SetInt(u"NUMBER_PROCESSES", processes);
        reply.SetInt(u"NUMBER_THREADS", threads);
    }
    MEMORYSTATUSEX memory{};
    ReadMemory(memory);
    // Byte counts need 64 bits: 8 GiB is 8589934592, more than a 32-bit XML-RPC integer can carry.
    reply.SetUInt64(u"AVAILABLE_RAM", memory.ullAvailPhys);
    reply.SetUInt64(u"AVAILABLE_VIRTUAL_RAM", memory.ullAvailVirtual);
    reply.SetUInt64(u"TOTAL_RAM", memory.ullTotalPhys);
    reply.SetUInt64(u"TOTAL_VIRTUAL_RAM", memory.ullTotalVirtual);
    reply.SetInt(u"MEMORY_LOAD", memory.dwMemoryLoad);
    SYSTEMTIME utc{}, local{};
    GetSystemTime(&utc);
    GetLocalTime(&local);
    CKSString text;
    // The day comes before the month, so 5 March 2025 is sent as 05/03/2025.
    text.Format(u"%02d/%02d/%4d %02d:%02d:%02d UTC", utc.wDay, utc.wMonth, utc.wYear, utc.wHour, utc.wMinute,
                utc.wSecond);
    reply.SetString(u"DATETIME", text);
    text.Format(u"%02d:%02d", local.wHour, local.wMinute);
    reply.SetString(u"LOCAL_TIME", text);
    KSAddHostInfo(reply);
    KSAddPCoIPInfo(reply);
    if (agent) {
        CKSRpcArgsArray protocols;
        // PROTOCOLS is present only when at least one was gathered; the broker gets no empty
        // array.
        if (agent->m_installedSenders.GetProtocols(protocols) != 0) reply.SetValue(u"PROTOCOLS", protocols.GetArray());
    }
    reply.SetInt(u"ERROR", 0);
    return Finish(reply);
}

xmlrpc_value* RpcServerStatus(xmlrpc_env*, xmlrpc_value* params, void*) {
    RpcRequest request(params, u"Server.Status");
    if (request.Refused()) return request.Refusal();

    CKSRpcArgs reply;
    {
        // The inner block ends the WMI object's life before the memory is read and the reply is
        // sent.
        CKSWmi wmi(u"root\\CIMV2", true);
        reply.SetDouble(u"CPU_PERCENT", wmi.GetMaxCpuUsage());
    }
    MEMORYSTATUSEX memory{};
    // Stays 0 when the read fails or the total is 0, which also avoids dividing by zero. With 8
    // GiB in total and 2 GiB available, (8 - 2) / 8 * 100 gives 75.
    double percent = 0.0;
    if (ReadMemory(memory) && memory.ullTotalPhys != 0)
        percent = static_cast<double>(memory.ullTotalPhys - memory.ullAvailPhys) /
                  static_cast<double>(memory.ullTotalPhys) * 100.0;
    reply.SetDouble(u"RAM_PERCENT", percent);
    reply.SetInt(u"ERROR", 0);
    return Finish(reply);
}

xmlrpc_value* RpcServerShutdown(xmlrpc_env*, xmlrpc_value* params, void*) {
    RpcRequest request(params, u"Server.Shutdown");
    if (request.Refused()) return request.Refusal();

    // A request without members means a forced restart. To power the machine off, the broker must
    // send RESTART as false along with POWEROFF as true.
    const bool restart = request.GetBool(u"RESTART", true);
    const bool force = request.GetBool(u"FORCE", true);
    const bool powerOff = request.GetBool(u"POWEROFF", false);
    kes::Log::Trc(u"{}System {}", force ? u"Force " : u"", restart ? u"Restart " : u"Shutdown");
    if (!KSShutdownSystem(ServerShutdownFlags(restart, force, powerOff), SHTDN_REASON_FLAG_PLANNED, false))
        return MakeRpcResultW(1000, u"Failed to initiate system shutdown, error %d", static_cast<int>(GetLastError()));
    return MakeRpcError(0, nullptr);
}

xmlrpc_value* RpcServerJoinDomain(xmlrpc_env*, xmlrpc_value* params, void* user) {
    auto* agent = static_cast<CKSAgent*>(user);
    RpcRequest request(params, u"Server.JoinDomain");
    if (request.Refused()) return request.Refusal();

    JoinRequest join;
    CKSRpcArgs& args = request.Args();
    // Presence is tested apart from the text: an absent name is allowed, while one that is present
    // but not a string falls through to the empty-name refusal.
    if (args.GetMember(u"DESKTOP_NAME").GetValue()) {
        join.desktopName = request.GetString(u"DESKTOP_NAME").value_or(CKSString());
        join.desktopName.Trim();
        // The length counts after trimming: 15 characters pass and 16 are refused. No password has
        // been read yet, so these returns have nothing to wipe.
        if (join.desktopName.GetLength() > 15) {
            const std::u16string name = EscapeLogText(join.desktopName);
            kes::Log::Err(u"Desktop name({}) too long", name);
            return MakeRpcError(104, CKSString(u"Desktop name(") + name.c_str() + u") too long");
        }
        if (join.desktopName.IsEmpty()) {
            kes::Log::Err(u"Desktop name empty");
            return MakeRpcError(104, u"Desktop name empty");
        }
    }
    // The common way out for an absent required member; it wipes the password so that callers need
    // not care whether it was read yet.
    const auto missing = [&](const WCHAR* member) {
        kes::Log::Wrn(u"Missing required {} parameter", member);
        Wipe(join.password);
        CKSString text;
        text.Format(u"Missing required %s parameter", member);
        return MakeRpcError(144, text);
    };
    std::optional<CKSString> domain = request.GetString(u"DOMAIN");
    if (!domain) return missing(u"DOMAIN");
    join.domain = *domain;
    std::optional<CKSString> upn = request.GetString(u"UPN_USERNAME");
    if (!upn) return missing(u"UPN_USERNAME");
    join.user = *upn;
    // Read after the other required members, so a request refused for one of those never has its
    // password copied.
    if (!ReadSecret(args, u"PASSWORD", join.password)) return missing(u"PASSWORD");
    if (std::optional<CKSString> ou = request.GetString(u"OU"))
        join.ou = *ou;
    else
        kes::Log::Dig(u"Organizational Unit not specified");
    join.restart = request.GetBool(u"RESTART", false);

    // The password is already in memory at this point, so this exit has to wipe it too.
    if (!agent) {
        Wipe(join.password);
        kes::Log::Err(u"Agent pointer not initialized");
        return MakeRpcResultF(1000, 0);
    }
    CKSString state;
    const bool incomplete = IsImageStateIncomplete(&state);
    std::int32_t code = 0;
    CKSString text;
    xmlrpc_value* reply = nullptr;
    if (incomplete) {
        const std::u16string shown = EscapeLogText(state);
        kes::Log::Dig(u"Retrieved image state: {}", shown);
        CKSString queued;
        queued.Format(u"System setup in progress, state(%s), queuing up domain join task", shown.c_str());
        kes::Log::Trc(u"{}", static_cast<const WCHAR*>(queued));
        // A join that was queued answers 145 and not 0, which tells the broker that the machine
        // has not joined yet. If queuing fails, the agent's own code and text are passed on.
        reply = JoinDomain(*agent, join, true, &code, &text) ? MakeRpcError(145, queued) : MakeRpcError(code, text);
    } else {
        reply = JoinDomain(*agent, join, false, &code, &text) ? MakeRpcError(0, nullptr) : MakeRpcError(code, text);
    }
    // Both branches end here, after the agent has taken what it needs from the request.
    Wipe(join.password);
    return reply;
}

xmlrpc_value* RpcServerWakeOnLan(xmlrpc_env*, xmlrpc_value* params, void*) {
    RpcRequest request(params, u"Server.WakeOnLan");
    if (request.Refused()) return request.Refusal();

    const CKSString list = request.GetString(u"MAC_LIST").value_or(CKSString());
    const std::uint16_t port = static_cast<std::uint16_t>(request.GetInt(u"PORT").value_or(KS_WOL_DEFAULT_PORT));
    const std::u16string all(static_cast<const WCHAR*>(list));
    // Start moves one past each comma, and past the end after the last part. For "a,b", of size 3,
    // the parts begin at 0 and 2, then start is 4 and the loop stops. An empty list is skipped at
    // once, without a warning.
    for (std::size_t start = 0; start <= all.size() && !all.empty();) {
        std::size_t end = all.find(u',', start);
        if (end == std::u16string::npos) end = all.size();
        CKSString part(all.substr(start, end - start));
        part.Trim();
        start = end + 1;
        const std::string mac = part.ToStdString();
        // One bad entry is logged and skipped; the rest of the list is still served and the reply
        // stays 0.
        if (!IsMacAddressText(mac.c_str())) {
            kes::Log::Wrn(u"Invalid MAC address: {}", EscapeLogText(part));
            continue;
        }
        const KSNetworkAddressList adapters = KSGetNetworkAddresses(false);
        // With no adapter known, one packet is still sent, without a local address or mask.
        if (adapters.IsEmpty()) {
            SendWakeOnLan(mac.c_str(), nullptr, port);
            continue;
        }
        for (POSITION at = adapters.GetHeadPosition(); at;) {
            const KSNetworkAddress& adapter = adapters.GetNext(at);
            in_addr mask{};
            // The mask is copied without a byte swap, so it has to be in network byte order, as
            // inet_ntop expects. A mask of 0 is passed on as null below.
            mask.s_addr = adapter.mask;
            char maskText[INET_ADDRSTRLEN] = {};
            ::inet_ntop(AF_INET, &mask, maskText, sizeof maskText);
            const std::string address = adapter.addressText.ToStdString();
            SendWakeOnLan(mac.c_str(), address.c_str(), port, adapter.mask != 0 ? maskText : nullptr);
        }
    }
    return MakeRpcError(0, nullptr);
}
