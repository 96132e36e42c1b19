/*
 * Answers the remote calls that read and change the agent's settings, connect and register it with
 * a broker, and pass on session events. Each handler wraps its parameters in an RpcRequest,
 * returns the refusal if there is one, and otherwise builds a result struct or an error. The agent
 * arrives as the untyped user pointer and may be null; the config calls then touch no setting and
 * the others answer with an error. The settings are shared between calls, so direct access to them
 * here is made under m_settingsReadLock, held for that one step.
 */
#include "agent/core/RpcAgentConfigMethods.h"

#include "agent/core/KSAgent.h"
#include "agent/core/KSAgentService.h"
#include "agent/core/KSTSManager.h"
#include "agent/core/RegisteredBrokerList.h"
#include "agent/core/settings/KSServiceConfig.h"
#include "agent/rpc/ImageState.h"
#include "agent/rpc/NotificationEvent.h"
#include "agent/rpc/RpcReply.h"
#include "agent/rpc/RpcRequest.h"
#include "shared/broker/calls/KSBrokerCommunicator.h"
#include "shared/broker/calls/KSRegistrationData.h"
#include "shared/broker/rpc/KSSecureRpcArgs.h"
#include "shared/devices/USBManager.h"
#include "shared/foundation/KSIdentifiers.h"
#include "shared/logging/KSLog.h"
#include "shared/logging/Log.h"
#include "platform/text/Text.h"

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

using namespace win;

namespace {

constexpr std::int32_t kProductId = 1;
constexpr const char* kAgentVersion = "2024.1.4.0";
constexpr int kMaxBrokerAddressLength = 255;
constexpr DWORD kLogLevelLimit = 255;

// A sender's text as a log line may hold it: escaped, then masked.
std::u16string Masked(const WCHAR* text) { return kes::Log::Obfuscate(EscapeLogText(text ? text : u"")); }

// The reply struct for the registry, which drops it after sending; traced first.
xmlrpc_value* Answer(CKSRpcArgs& reply) {
    xmlrpc_value* value = reply.GetStruct();
    if (!value) return MakeRpcResultF(1000, 0);
    // The reply object still holds the struct and lets go of it when the handler returns, so the
    // registry needs a reference of its own.
    xmlrpc_INCREF(value);
    return LogRpcResponse(value);
}

std::u16string JoinPairs(const std::vector<std::u16string>& pairs) {
    std::u16string joined;
    for (const std::u16string& pair : pairs) {
        if (!joined.empty()) joined += u", ";
        joined += pair;
    }
    return joined;
}

std::u16string NumberPair(const CKSString& name, std::int64_t value) {
    return EscapeLogText(name) + u" " + std::u16string(CKSString(std::to_string(value).c_str()));
}

// Only the name is escaped here, so a value that came from a sender must be passed through Masked
// first.
std::u16string TextPair(const CKSString& name, const std::u16string& value) { return EscapeLogText(name) + u" " + value; }

// The agent's instance identifier, made once when still empty.
CKSString InstanceId(CKSAgent& agent) {
    // The check, the creation and the copy share one lock, so two first requests at the same time
    // get the same identifier. The mutex is not recursive: a caller must not already hold it.
    std::lock_guard<std::mutex> hold(agent.m_settingsReadLock);
    CKSString& id = agent.GetHost().GetInstanceId();
    if (id.IsEmpty()) KSCreateGuidString(id);
    return id;
}

CKSString AgentId(CKSAgent& agent) {
    std::lock_guard<std::mutex> hold(agent.m_settingsReadLock);
    return CKSString(agent.GetSettings().GetAgentID());
}

CKSString FirstBrokerAddress(CKSAgent& agent) {
    std::lock_guard<std::mutex> hold(agent.m_settingsReadLock);
    return agent.GetSettings().GetBrokerAddress();
}

// "Agent.Config.Set"'s refusal of a member: ERROR_TEXT is string 13 filled with its name.
xmlrpc_value* RefuseMember(const WCHAR* name) {
    CKSString format;
    format.LoadString(KS_IDS_PARAMETER_NOT_VALID);
    return MakeRpcResultW(111, format, name);
}

}  // namespace

bool IsSingleBrokerAddress(const WCHAR* address) {
    if (!address || !*address) return false;
    int length = 0;
    for (const WCHAR* c = address; *c; ++c, ++length) {
        // A comma would make the text a list of addresses; spaces, control characters and DEL are
        // refused too. Whether the rest forms a valid host name is not checked.
        if (*c == u',' || *c <= 0x20 || *c == 0x7F) return false;
        // The 256th character ends the scan, so 255 are accepted and a very long text is not read
        // to its end.
        if (length >= kMaxBrokerAddressLength) return false;
    }
    return true;
}

xmlrpc_value* RpcAgentConfigGet(xmlrpc_env*, xmlrpc_value* params, void* user) {
    auto* agent = static_cast<CKSAgent*>(user);
    RpcRequest request(params, u"Agent.Config.Get");
    if (request.Refused()) return request.Refusal();

    CKSRpcArgs& args = request.Args();
    if (args.GetMemberCount() == 0) return MakeRpcResultF(102, KS_IDS_NO_PARAMETER);

    std::vector<std::u16string> answered;
    // The request struct doubles as the reply: an answered flag is overwritten by its value. The
    // first member that is not a true boolean ends the loop, but what was answered before it
    // stands. With RPC_PORT true, LOG false and BROKER_ADDRESS true in that order, only the port
    // is filled in.
    for (CKSRpcValue member = args.GetFirstMember(); member.GetValue(); member = args.GetNextMember()) {
        const bool wanted = member.GetBool();
        if (member.GetErrorCode() != 0 || !wanted) break;
        const CKSString name = member.GetName();
        // Without an agent nothing is answered, so the call ends in the 104 below.
        if (!agent) continue;
        if (name == u"RPC_PORT") {
            const WORD port = agent->ReadRpcPort();
            args.SetInt(name, port);
            answered.push_back(NumberPair(name, port));
        } else if (name == u"LOG") {
            DWORD level = 0;
            {
                std::lock_guard<std::mutex> hold(agent->m_settingsReadLock);
                level = agent->GetSettings().GetTraceLevel();
            }
            args.SetInt(name, level);
            answered.push_back(NumberPair(name, static_cast<std::int32_t>(level)));
        } else if (name == u"BROKER_ADDRESS" || name == u"CONTROLLER_IP") {
            const CKSString address = FirstBrokerAddress(*agent);
            args.SetString(name, address);
            answered.push_back(TextPair(name, Masked(address)));
        } else if (name == u"BROKER_AUTO_DETECT") {
            const bool on = agent->ReadAutoDiscover();
            args.SetBool(name, on);
            answered.push_back(TextPair(name, on ? u"true" : u"false"));
        }
    }
    if (answered.empty()) return MakeRpcResultF(104, KS_IDS_INVALID_PARAMETERS);
    kes::Log::Dig(u"Agent.Config.Get({})", JoinPairs(answered));
    args.SetInt(u"ERROR", 0);
    return Answer(args);
}

xmlrpc_value* RpcAgentConfigSet(xmlrpc_env*, xmlrpc_value* params, void* user) {
    auto* agent = static_cast<CKSAgent*>(user);
    RpcRequest request(params, u"Agent.Config.Set");
    if (request.Refused()) return request.Refusal();

    CKSRpcArgs& args = request.Args();
    if (args.GetMemberCount() == 0) return MakeRpcResultF(102, KS_IDS_NO_PARAMETER);

    std::vector<std::u16string> applied;
    // The reply of a refused member comes after the pairs applied before it are logged.
    const auto refuse = [&](xmlrpc_value* reply) {
        if (!applied.empty()) kes::Log::Dig(u"Agent.Config.Set({})", JoinPairs(applied));
        return reply;
    };
    // Members take effect one by one, so a refusal does not undo those before it: with LOG 3
    // followed by RPC_PORT 0 the level stays changed and the reply is 101. Names not handled here
    // are passed over and do not count as errors.
    for (CKSRpcValue member = args.GetFirstMember(); member.GetValue(); member = args.GetNextMember()) {
        const CKSString name = member.GetName();
        if (name == u"RPC_PORT") {
            member.SetStrictType(false);
            // Only the low 16 bits count, so 65536 becomes 0 and is refused like a plain 0.
            const WORD port = static_cast<WORD>(static_cast<std::uint32_t>(member.GetInt()) & 0xFFFF);
            if (port == 0) return refuse(MakeRpcResultF(101, KS_IDS_INVALID_PORT));
            // A port equal to the current one is not changed or listed as applied, so sending the
            // same value again has no effect.
            if (agent && port != agent->ReadRpcPort()) {
                agent->ChangeRpcPort(port);
                applied.push_back(NumberPair(name, port));
            }
        } else if (name == u"LOG") {
            member.SetStrictType(false);
            const std::int32_t read = member.GetInt();
            // A value that cannot be read counts as level 0. A negative one turns into a large
            // unsigned number, -1 into 4294967295, and fails the limit check.
            const DWORD level = member.GetErrorCode() == 0 ? static_cast<DWORD>(read) : 0;
            if (level > kLogLevelLimit) return refuse(RefuseMember(u"LOG"));
            if (!agent) continue;
            {
                std::lock_guard<std::mutex> hold(agent->m_settingsReadLock);
                // The plain level is stored, which is what Agent.Config.Get returns; the prefix
                // flag below goes to the service's log alone.
                agent->GetSettings().SetTraceLevel(level);
            }
            // The service's log, when the agent runs in the service (a bare host has none).
            if (auto* service = dynamic_cast<CKSAgentService*>(&agent->GetHost()))
                service->GetLog().SetTraceLevel(level | CKSLog::kProcessPrefix);
            applied.push_back(NumberPair(name, static_cast<std::int32_t>(level)));
        } else if (name == u"BROKER_ADDRESS") {
            // CONTROLLER_IP, which Agent.Config.Get answers with the same address, is not accepted
            // as a name here.
            const WCHAR* text = member.GetString();
            if (!IsSingleBrokerAddress(text)) return refuse(RefuseMember(u"BROKER_ADDRESS"));
            if (!agent) continue;
            {
                std::lock_guard<std::mutex> hold(agent->m_settingsReadLock);
                agent->GetSettings().SetBrokerAddress(text);
            }
            applied.push_back(TextPair(name, Masked(text)));
        } else if (name == u"BROKER_AUTO_DETECT") {
            const bool on = member.GetBool();
            if (!agent) continue;
            {
                std::lock_guard<std::mutex> hold(agent->m_settingsReadLock);
                agent->GetSettings().SetAutoDiscover(on);
            }
            applied.push_back(TextPair(name, on ? u"true" : u"false"));
        }
    }
    if (!applied.empty()) kes::Log::Dig(u"Agent.Config.Set({})", JoinPairs(applied));
    return MakeRpcResultF(0, 0);
}

xmlrpc_value* RpcAgentConnect(xmlrpc_env*, xmlrpc_value* params, void* user) {
    auto* agent = static_cast<CKSAgent*>(user);
    RpcRequest request(params, u"Agent.Connect", agent ? agent->GetRequestAddress() : CKSString());
    if (request.Refused()) return request.Refusal();

    // A missing ADDRESS is empty text here: it passes the loopback check and later skips the
    // cluster update.
    const CKSString address = request.GetString(u"ADDRESS").value_or(CKSString());
    if (address == u"127.0.0.1" || _wcsicmp(address, u"localhost") == 0) {
        const std::u16string shown = EscapeLogText(address);
        CKSString text;
        text.Format(u"Invalid broker(%s) address specified", shown.c_str());
        // The sender gets its own address back unmasked, only escaped, while the log gets the
        // masked form.
        kes::Log::Err(u"Invalid broker({}) address specified", Masked(address));
        return MakeRpcError(104, text);
    }
    const CKSString cluster = request.GetString(u"CLUSTER_UUID").value_or(CKSString());
    kes::Log::Dig(u"Agent.Connect({}({}), {}({}))", u"CLUSTER_UUID", Masked(cluster), u"ADDRESS", Masked(address));
    if (!agent) {
        kes::Log::Err(u"Agent pointer not initialized");
        return MakeRpcResultF(1000, 0);
    }
    // Both texts are needed, as an empty one would not tell which broker belongs to which cluster.
    // The update changes a broker already listed; it adds none.
    if (!address.IsEmpty() && !cluster.IsEmpty() && agent->m_pRegisteredBrokers)
        agent->m_pRegisteredBrokers->UpdateCluster(address, cluster);

    USBManager* usb = USBManager::GetInstance();
    CKSSecureRpcArgs reply;
    if (reply.GetErrorCode() != 0) {
        if (usb) usb->Release();
        return MakeRpcError(reply.GetErrorCode(), reply.GetErrorText());
    }
    const CKSString instanceId = InstanceId(*agent);
    const CKSString agentId = AgentId(*agent);
    const WORD port = agent->ReadRpcPort();
    // Points into the manager, so Release must wait until KSAddAgentInfo has used it.
    const CKSVersion* usbVersion = usb && usb->IsInstalled() ? &usb->GetVersion() : nullptr;
    const std::shared_ptr<CKSBrokerCommunicator> communicator = agent->GetCommunicator();
    KSENCLOSUREINFO enclosure = agent->m_rackLocation;
    KSAddAgentInfo(kProductId, agent->m_hostUuid, kAgentVersion, agent->m_capabilities.load(), port, usbVersion, agentId,
                   instanceId, agent->m_computerUuid.IsEmpty() ? nullptr : static_cast<const WCHAR*>(agent->m_computerUuid),
                   &agent->m_installedSenders, enclosure, reply);
    if (usb) usb->Release();
    KSAddHostInfo(reply);
    KSAddPCoIPInfo(reply);
    KSAddMetadata(agent->GetMetadata(), reply);
    CKSString state;
    reply.SetString(u"SETUP_STATE", GetImageState(state));
    reply.SetInt(u"ERROR", 0);
    return Answer(reply);
}

xmlrpc_value* RpcAgentRegister(xmlrpc_env*, xmlrpc_value* params, void* user) {
    auto* agent = static_cast<CKSAgent*>(user);
    RpcRequest request(params, u"Agent.Register", agent ? agent->GetRequestAddress() : CKSString(), true);
    if (request.Refused()) return request.Refusal();

    if (!agent) {
        kes::Log::Err(u"Agent pointer not initialized");
        return MakeRpcResultF(1000, 0);
    }
    if (request.GetBool(u"ENABLE_NOTIFICATION", false)) {
        CKSString address;
        // The address in the request wins. Without one the address of the agent's communicator is
        // taken, and with neither the address stays empty.
        if (std::optional<CKSString> given = request.GetString(u"ADDRESS")) {
            address = *given;
        } else if (const std::shared_ptr<CKSBrokerCommunicator> communicator = agent->GetCommunicator()) {
            address = communicator->GetAddress();
        }
        const CKSString cluster = request.GetString(u"CLUSTER_UUID").value_or(CKSString());
        kes::Log::Dig(u"Agent.Register({}({}), {}({}), {}({}))", u"ENABLE_NOTIFICATION", u"true", u"CLUSTER_UUID",
                      Masked(cluster), u"ADDRESS", Masked(address));
        if (agent->m_pRegisteredBrokers) agent->m_pRegisteredBrokers->UpdateCluster(address, cluster);
    } else {
        kes::Log::Dig(u"Agent.Register({}({}))", u"ENABLE_NOTIFICATION", u"false");
    }

    CKSSecureRpcArgs reply;
    if (reply.GetErrorCode() != 0) return MakeRpcError(reply.GetErrorCode(), reply.GetErrorText());
    reply.SetStringA(u"AGENT_VERSION", kAgentVersion);
    reply.SetString(u"AGENT_UUID", AgentId(*agent));
    // Whichever of Agent.Connect and Agent.Register first finds the identifier empty makes it; the
    // other then returns the same one.
    reply.SetString(u"AGENT_INSTANCE_UUID", InstanceId(*agent));
    reply.SetInt(u"CAPABILITIES", agent->m_capabilities.load());
    reply.SetInt(u"ERROR", 0);
    return Answer(reply);
}

xmlrpc_value* RpcAgentSessionNotification(xmlrpc_env*, xmlrpc_value* params, void* user) {
    auto* agent = static_cast<CKSAgent*>(user);
    RpcRequest request(params, u"Agent.SessionNotification", agent ? agent->GetRequestAddress() : CKSString(), true);
    if (request.Refused()) return request.Refusal();

    if (!agent) {
        kes::Log::Err(u"Agent pointer not initialized");
        return MakeRpcResultF(1000, 0);
    }
    // A session event is taken only from this machine; another sender is refused before the event
    // or the user is read.
    if (!agent->IsRequestFromLocalHost()) return MakeRpcError(1000, u"Unsupported request");

    CKSRpcArgs& args = request.Args();
    CKSRpcValue eventMember = args.GetMember(u"NOTIFICATION_EVENT");
    if (!eventMember.GetValue()) return MakeRpcError(104, u"Missing NOTIFICATION parameter");
    const WCHAR* eventName = eventMember.GetString();
    // Zero stands for no known event, and a name that comes back null is treated the same way.
    const AgentEventType event = eventName ? ParseNotificationEvent(eventName) : static_cast<AgentEventType>(0);
    if (event == 0) return MakeRpcError(104, u"Unknown NOTIFICATION event");

    CKSRpcValue userMember = args.GetMember(u"USERNAME");
    if (!userMember.GetValue()) return MakeRpcError(104, u"Missing USERNAME parameter");
    const WCHAR* userText = userMember.GetString();
    // A request without USERNAME is refused above, but a member whose text comes back null goes on
    // as an empty name.
    const CKSString userName = userText ? userText : u"";
    const CKSString domain = request.GetString(u"DOMAIN").value_or(CKSString());

    const int session = CKSTSManager::FindCachedSession(userName, domain);
    SessionInfo record;
    // The sign is tested before the cast, since -1 would become session 4294967295. The lookup can
    // still fail after a match and then ends in the same error.
    if (session < 0 || !CKSTSManager::LookupCachedSession(static_cast<DWORD>(session), record)) {
        const std::u16string shownUser = Masked(userName);
        const std::u16string shownDomain = Masked(domain);
        CKSString text;
        text.Format(u"Unable to find session context for user(%s@%s)", shownUser.c_str(), shownDomain.c_str());
        return MakeRpcError(1000, text);
    }
    // The record is a local copy, so the pointer is good only until this handler returns.
    agent->ProcessEvent(event, &record, nullptr);
    return MakeRpcResultF(0, 0);
}
