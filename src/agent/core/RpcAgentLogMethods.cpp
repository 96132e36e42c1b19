/*
 * Answers the calls that write a line to the agent's log, return the compressed end of that log,
 * try a TCP port, report process and network figures, start an upgrade and tell the version. A
 * handler wraps its parameters in an RpcRequest and returns the refusal at once if there is one;
 * only then does it read members or act. Results leave either as a code with a text or as a struct
 * built in a CKSRpcArgs, for which the handler takes a reference of its own. Fetching the log
 * keeps reading apart from answering, because answers write log lines themselves.
 */
#include "agent/core/RpcAgentLogMethods.h"

#include "agent/core/KSAgent.h"
#include "agent/core/KSZlib.h"
#include "agent/core/settings/KSServiceConfig.h"
#include "agent/rpc/RpcReply.h"
#include "agent/rpc/RpcRequest.h"
#include "platform/file/File.h"
#include "platform/rt/Module.h"
#include "platform/rt/WinError.h"
#include "shared/broker/calls/KSRegistrationData.h"
#include "shared/broker/rpc/KSSecureRpcArgs.h"
#include "shared/devices/KSWmi.h"
#include "shared/foundation/KSNetwork.h"
#include "shared/logging/Log.h"

#include <cstdint>
#include <string>
#include <vector>

using namespace win;

namespace {

// Agent.Connect and Agent.Register are expected to report the same text, so a change here has to
// be matched there.
constexpr const WCHAR* kAgentVersion = u"2024.1.4.0";
constexpr std::int32_t kProductId = 1;
constexpr int kPortCheckSeconds = 8;

// The reply struct for the registry, which drops it after sending; traced first.
xmlrpc_value* Finish(CKSRpcArgs& reply) {
    xmlrpc_value* value = reply.GetStruct();
    if (!value) return MakeRpcResultF(1000, 0);
    // GetStruct leaves the reference with the reply object, which dies with the calling handler;
    // the extra one keeps the struct alive for the registry.
    xmlrpc_INCREF(value);
    return LogRpcResponse(value);
}

// The member read as a text: a value that is not a string counts as empty.
CKSString StringOf(CKSRpcArgs& args, const WCHAR* member) {
    // The text is copied into the result while value, which it came from, is still alive.
    CKSRpcValue value = args.GetMember(member);
    const WCHAR* text = value.GetString();
    return text ? CKSString(text) : CKSString();
}

// Tests for presence only: a member of the wrong type still counts as there, and StringOf then
// reads it as empty.
bool Has(CKSRpcArgs& args, const WCHAR* member) { return args.GetMember(member).GetValue() != nullptr; }

// The members the broker sent besides the token and its signature.
std::int32_t RequestMemberCount(CKSRpcArgs& args) {
    // A request that holds nothing but its signature counts 1 - 1 = 0, which Agent.Upgrade refuses
    // with 103; with SOURCE_URL as well it is 2 - 1 = 1.
    static const CKSString signature(KS_TOKEN_SIGNATURE_MEMBER);
    const std::int32_t count = args.GetMemberCount();
    return Has(args, signature) && count > 0 ? count - 1 : count;
}

// zlib's compress as its header declares it.
using CompressProc = int (*)(unsigned char* dest, unsigned long* destLen, const unsigned char* source,
                             unsigned long sourceLen);

// What reading and compressing the log under its lock came to; answered once the lock is free,
// since an answer writes log lines.
struct LogRead {
    // Starts as OpenFailed, so a record that nobody filled in can never pass for a finished read.
    enum class Result { OpenFailed, Empty, CompressFailed, Done } result = Result::OpenFailed;
    // Windows error of the failed open; meaningful only with OpenFailed.
    DWORD error = 0;
    int zlibResult = 0;
    std::size_t size = 0;
    // The compressed bytes, cut to their real length only when the result is Done.
    std::vector<BYTE> packed;
};

// Runs while the log file is held, so it must not write a log line itself; whatever happens is
// left in out for the handler to report.
void ReadAndCompress(const std::u16string& path, CompressProc compress, LogRead& out) {
    // Sharing reading, writing and deletion lets the open succeed while the logger has the file
    // open, and does not stop others from renaming or deleting it meanwhile.
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        out.result = LogRead::Result::OpenFailed;
        out.error = GetLastError();
        return;
    }
    struct Closer {
        // Closes the file on each way out below, also when a vector cannot be allocated.
        HANDLE h;
        ~Closer() { CloseHandle(h); }
    } closer{file};

    LARGE_INTEGER length{};
    std::size_t wanted = 0;
    if (GetFileSizeEx(file, &length) && length.QuadPart > 0) {
        // A log of the limit or more is read from its end: one that is 100 bytes over starts at
        // offset 100, so the newest lines are kept. If the seek fails, wanted stays 0 and the
        // result is Empty.
        if (static_cast<std::uint64_t>(length.QuadPart) >= KS_LOG_GET_MAX_BYTES) {
            LARGE_INTEGER back{};
            back.QuadPart = -static_cast<LONGLONG>(KS_LOG_GET_MAX_BYTES);
            if (SetFilePointerEx(file, back, nullptr, FILE_END)) wanted = KS_LOG_GET_MAX_BYTES;
        } else {
            wanted = static_cast<std::size_t>(length.QuadPart);
        }
    }
    std::vector<BYTE> bytes(wanted);
    std::size_t got = 0;
    // ReadFile may return less than asked for, so reading goes on until all is there. An error or
    // the end of the file stops it, and what has arrived by then is used.
    while (got < wanted) {
        DWORD read = 0;
        if (!ReadFile(file, bytes.data() + got, static_cast<DWORD>(wanted - got), &read, nullptr) || read == 0) break;
        got += read;
    }
    out.size = got;
    if (got == 0) {
        out.result = LogRead::Result::Empty;
        return;
    }
    out.packed.resize(LogGetCompressedBound(got));
    // Goes in as the room available and comes back as the bytes written, hence the second resize
    // below.
    unsigned long packedSize = out.packed.size();
    out.zlibResult = compress(out.packed.data(), &packedSize, bytes.data(), got);
    // zlib reports success as 0 (Z_OK).
    if (out.zlibResult != 0) {
        out.result = LogRead::Result::CompressFailed;
        return;
    }
    out.packed.resize(packedSize);
    out.result = LogRead::Result::Done;
}

}  // namespace

// Writes the caller's text to the agent's log under the prefix EXTRN. A missing message and one
// that is blank after trimming are both refused with 104, but with different texts.
xmlrpc_value* RpcAgentLog(xmlrpc_env*, xmlrpc_value* params, void* user) {
    auto* agent = static_cast<CKSAgent*>(user);
    RpcRequest request(params, u"Agent.Log", agent ? agent->GetRequestAddress() : CKSString());
    if (request.Refused()) return request.Refusal();
    if (!agent) {
        kes::Log::Err(u"Agent pointer not initialized");
        return MakeRpcResultF(1000, 0);
    }
    CKSRpcArgs& args = request.Args();
    if (!Has(args, u"MESSAGE")) return MakeRpcError(104, u"Nothing to log");
    CKSString message = StringOf(args, u"MESSAGE");
    message.Trim();
    if (message.IsEmpty()) return MakeRpcError(104, u"Log message is empty");

    const CKSString level = Has(args, u"LEVEL") ? StringOf(args, u"LEVEL") : CKSString(u"INF");
    // Escaped, so that one call writes exactly one line.
    const std::u16string text = EscapeLogText(message);
    // Only a view of level's buffer, so level has to stay alive and unchanged through the
    // comparisons. These are case-sensitive, and a name outside the five writes no line while the
    // call still answers 0.
    const std::u16string_view name(static_cast<const WCHAR*>(level));
    if (name == u"ERR")
        kes::Log::Err(u"EXTRN: {}", text);
    else if (name == u"WRN")
        kes::Log::Wrn(u"EXTRN: {}", text);
    else if (name == u"INF")
        kes::Log::Inf(u"EXTRN: {}", text);
    else if (name == u"TRC")
        kes::Log::Trc(u"EXTRN: {}", text);
    else if (name == u"DIG")
        kes::Log::Dig(u"EXTRN: {}", text);
    return MakeRpcResultF(0, 0);
}

xmlrpc_value* RpcAgentLogGet(xmlrpc_env*, xmlrpc_value* params, void* user) {
    auto* agent = static_cast<CKSAgent*>(user);
    RpcRequest request(params, u"Agent.Log.Get", agent ? agent->GetRequestAddress() : CKSString());
    if (request.Refused()) return request.Refusal();

    // The shared pointer keeps the log object alive until the handler returns.
    std::shared_ptr<kes::Log> log = kes::Log::Instance();
    if (!log->enabled.load()) return MakeRpcResultF(110, KS_IDS_LOG_NOT_ENABLED);

    CKSZlib zlib;  // unloaded when the handler ends
    // Taken straight after the constructor, before another call can overwrite it; it is used only
    // if the library or its function turns out to be missing.
    DWORD loadError = GetLastError();
    CompressProc compress = nullptr;
    if (zlib.GetHandle()) {
        compress = ProcCast<CompressProc>(GetProcAddress(zlib.GetHandle(), "compress"));
        if (!compress) loadError = GetLastError();
    }
    if (!compress) return MakeRpcResultW(1000, u"Unable to load zip library, error %d", static_cast<int>(loadError));

    // No line is written while the file is read and compressed; the answers, which write
    // lines, come after.
    LogRead read;
    // The callback fills read in both cases; false means the wait for the mutex timed out and the
    // file was read without it. The warning can be written only now that the file is no longer
    // held.
    const bool serialised = log->WithFileHeld([&](const std::u16string& path) { ReadAndCompress(path, compress, read); });
    if (!serialised) kes::Log::Wrn(u"Timed out waiting for the log control mutex, the log was read unserialised");

    switch (read.result) {
    case LogRead::Result::OpenFailed:
        return MakeRpcResultW(1000, u"Failed to open log file for reading, error %d", static_cast<int>(read.error));
    case LogRead::Result::Empty: return MakeRpcResultF(138, 0);
    case LogRead::Result::CompressFailed:
        return MakeRpcResultW(1000, u"Failed to compress log, error %d", read.zlibResult);
    case LogRead::Result::Done: break;
    }
    kes::Log::Dig(u"Log size {}, compressed size {}", read.size, read.packed.size());
    CKSRpcArgs reply;
    // LOG_TGZ carries the zlib stream exactly as compress produced it.
    reply.SetBase64(u"LOG_TGZ", read.packed.data(), read.packed.size());
    xmlrpc_value* value = reply.GetStruct();
    if (!value) return MakeRpcResultF(1000, 0);
    // Returned without Finish, so the struct with the whole packed log is not traced into that
    // same log.
    xmlrpc_INCREF(value);
    return value;
}

// Tries a TCP connection from this machine to the given address and port. Success answers 0; a
// failed attempt answers 121 with the socket error in the text.
xmlrpc_value* RpcAgentPortCheck(xmlrpc_env*, xmlrpc_value* params, void*) {
    RpcRequest request(params, u"Agent.PortCheck");
    if (request.Refused()) return request.Refusal();

    CKSRpcArgs& args = request.Args();
    if (!Has(args, u"ADDRESS")) {
        kes::Log::Dig(u"Agent.PortCheck({})", u"ADDRESS");
        return MakeRpcResultF(104, KS_IDS_INVALID_PARAMETERS);
    }
    CKSString address = StringOf(args, u"ADDRESS");
    address.Trim();
    // The escaped form is for log lines and reply texts only; the connection below uses the
    // address itself.
    const std::u16string shown = EscapeLogText(address);
    if (address.IsEmpty()) {
        kes::Log::Wrn(u"Invalid broker address('{}') specified", kes::Log::Obfuscate(shown));
        return MakeRpcResultF(104, KS_IDS_INVALID_PARAMETERS);
    }
    CKSRpcValue portValue = args.GetMember(u"PORT");
    if (!portValue.GetValue()) {
        kes::Log::Dig(u"Agent.PortCheck({})", u"PORT");
        return MakeRpcResultF(104, KS_IDS_INVALID_PARAMETERS);
    }
    portValue.SetStrictType(false);  // a decimal text counts
    // Only the low 16 bits count, so 65979 is tried as port 443.
    const auto port = static_cast<USHORT>(static_cast<std::uint32_t>(portValue.GetInt()) & 0xFFFF);

    const std::string host = address.ToStdString();
    int socketError = 0;
    if (KSTestTcpConnection(host.c_str(), port, kPortCheckSeconds, &socketError)) return MakeRpcResultF(0, 0);
    // The reply text goes to the log too: the address as a line may hold it.
    return MakeRpcResult(121, u"Port check on '%s:%d' returned windows system error %d", shown.c_str(),
                         static_cast<int>(port), socketError);
}

// Gathers the process list and the network rates into one struct, with ERROR 0 set last.
xmlrpc_value* RpcAgentStats(xmlrpc_env*, xmlrpc_value* params, void*) {
    RpcRequest request(params, u"Agent.Stats");
    if (request.Refused()) return request.Refusal();

    CKSSecureRpcArgs reply;  // the token first; the reply goes on without one that cannot be made
    KSAddProcessList(reply);
    {
        // The inner block ends the WMI connection before the reply is traced and returned.
        CKSWmi wmi(u"root\\CIMV2", true);
        double received = 0.0, sent = 0.0;
        wmi.GetMaxNetworkRates(received, sent);
        reply.SetDouble(u"NETWORK_DOWNLOAD_SPEED", received);
        reply.SetDouble(u"NETWORK_UPLOAD_SPEED", sent);
    }
    reply.SetInt(u"ERROR", 0);
    return Finish(reply);
}

// Checks the parameters, then leaves the work to the agent's Upgrade. An empty request gives 103
// and a missing SOURCE_URL 104.
xmlrpc_value* RpcAgentUpgrade(xmlrpc_env*, xmlrpc_value* params, void* user) {
    auto* agent = static_cast<CKSAgent*>(user);
    RpcRequest request(params, u"Agent.Upgrade");
    if (request.Refused()) return request.Refusal();
    if (!agent) {
        kes::Log::Err(u"Agent pointer not initialized");
        return MakeRpcResultF(1000, 0);
    }
    CKSRpcArgs& args = request.Args();
    if (RequestMemberCount(args) == 0) return MakeRpcResultF(103, KS_IDS_INVALID_PARAMETER_COUNT);
    if (!Has(args, u"SOURCE_URL")) {
        kes::Log::Dig(u"Agent.Upgrade({})", u"SOURCE_URL");
        return MakeRpcResultF(104, KS_IDS_INVALID_PARAMETERS);
    }
    const CKSString url = StringOf(args, u"SOURCE_URL");
    // The broker comes from the agent's own settings and not from the request.
    const CKSString broker = agent->GetSettings().GetBrokerAddress();
    // A reboot needs the caller's explicit consent: without the member it is false.
    const bool allowReboot = request.GetBool(u"ALLOW_REBOOT", false);
    kes::Log::Dig(u"Agent.Upgrade({} '{}', {} '{}', {} '{}')", u"BROKER_ADDRESS",
                  kes::Log::Obfuscate(static_cast<const WCHAR*>(broker)), u"SOURCE_URL", EscapeLogText(url),
                  u"ALLOW_REBOOT", allowReboot ? u"true" : u"false");

    std::int32_t code = 0;
    CKSString text;
    // On failure, Upgrade's own code and text become the reply unchanged.
    if (agent->Upgrade(broker, 443, allowReboot, url, &code, &text)) return MakeRpcResultF(0, 0);
    return MakeRpcError(code, text);
}

// Needs the agent only for the caller's address, so it also answers when the pointer is null.
xmlrpc_value* RpcAgentVersion(xmlrpc_env*, xmlrpc_value* params, void* user) {
    auto* agent = static_cast<CKSAgent*>(user);
    RpcRequest request(params, u"Agent.Version", agent ? agent->GetRequestAddress() : CKSString());
    if (request.Refused()) return request.Refusal();

    CKSRpcArgs reply;
    reply.SetString(u"AGENT_VERSION", kAgentVersion);
    kes::Log::Dig(u"Agent.Version({} {})", u"AGENT_VERSION", kAgentVersion);
    reply.SetInt(u"PRODUCT_ID", kProductId);
    reply.SetInt(u"ERROR", 0);
    return Finish(reply);
}
