/*
 * Starts and stops dcv sessions on the desktop by running dcv.exe and reading its exit code and
 * output. Both handlers parse the request, check the texts that become arguments, and look for the
 * session in the output of list-sessions before they change anything. Start then either applies
 * permissions to the session it found or creates a new one, and answers with the web port; stop
 * closes the session. For other session types neither handler runs dcv, and both go straight to
 * their reply.
 */
#include "agent/core/RpcSenderMethods.h"

#include "agent/core/KSAgent.h"
#include "agent/rpc/AccountNames.h"
#include "agent/rpc/RpcReply.h"
#include "agent/rpc/RpcRequest.h"
#include "platform/file/File.h"
#include "shared/broker/records/KSViewerType.h"
#include "shared/broker/rpc/KSSecureRpcArgs.h"
#include "shared/foundation/KSRegistry.h"
#include "shared/foundation/KSSystem.h"
#include "shared/foundation/SystemCommandWindows.h"
#include "shared/logging/Log.h"

#include <cstdlib>
#include <string>

using namespace win;

namespace {

constexpr const WCHAR* kDcvProgram = u"c:\\Program Files\\NICE\\DCV\\Server\\bin\\dcv.exe";
// Relative to HKEY_USERS. S-1-5-18 is the SID of the LocalSystem account, so the setting comes
// from that account's hive, whoever is logged on.
constexpr const WCHAR* kConnectivityKey = u"S-1-5-18\\Software\\GSettings\\com\\nicesoftware\\dcv\\connectivity";
constexpr DWORD kDefaultWebPort = 8443;
constexpr std::int32_t kViewerTypeDcv = 18;

// The reply struct for the registry, which drops it after sending; traced first.
xmlrpc_value* Finish(CKSRpcArgs& reply) {
    xmlrpc_value* value = reply.GetStruct();
    if (!value) return MakeRpcResultF(1000, 0);
    // The reply object is a local of the handler, so the registry needs a reference of its own for
    // the value to outlast it.
    xmlrpc_INCREF(value);
    return LogRpcResponse(value);
}

std::u16string Logged(const CKSString& text) { return EscapeLogText(text); }

// A request text that becomes a dcv argument: never an option, no control characters, and a
// valid account name.
bool IsSafeDcvArgument(const CKSString& text) {
    const std::u16string_view view(static_cast<const WCHAR*>(text), text.GetLength());
    // Empty text is refused here, so a caller for whom a member is optional must test for empty
    // first, as RpcSenderStart does. A leading hyphen is refused because dcv would read "--none"
    // as an option and not as a name.
    if (view.empty() || view.front() == u'-') return false;
    for (char16_t c : view)
        if (c < 0x20 || c == 0x7F) return false;
    return IsValidAccountName(view);
}

// Each flag goes with what the caller reads afterwards: returnCommandLine for result.commandLine,
// captureOutput for result.output. SetPermissions and the close in RpcSenderStop pass log as false
// and write their own trace with the exit code.
SystemCommand::Command DcvCommand(bool returnCommandLine, bool captureOutput, bool log) {
    SystemCommand::Options options;
    options.returnCommandLine = returnCommandLine ? 1 : 0;
    options.captureOutput = captureOutput ? 1 : 0;
    options.log = log ? 1 : 0;
    options.terminateOnTimeout = 1;  // a hung dcv is ended at the runner's default time-out
    options.noWindow = 1;
    SystemCommand::Command command(options);
    command.SetProgram(kDcvProgram);
    return command;
}

CKSString ListSessions() {
    SystemCommand::Command command = DcvCommand(false, true, true);
    command.AddArgument(u"list-sessions");
    // Only the text is passed on, not the exit code. When a run yields no output, no session is
    // found: start goes on to create one and stop answers 148.
    return ExecuteSystemCommand(command).output;
}

SystemCommand::Result SetPermissions(const CKSString& session, const WCHAR* option, const CKSString* file = nullptr) {
    SystemCommand::Command command = DcvCommand(true, true, false);
    command.AddArgument(u"set-permissions").AddArgument(u"--session").AddArgument(session).AddArgument(option);
    // The path follows its option as a separate argument, so the order must stay "--file", then
    // the path.
    if (file) command.AddArgument(*file);
    SystemCommand::Result result = ExecuteSystemCommand(command);
    kes::Log::Dig(u"Executed: '{}', output: {}, exit_code: '{}'", result.commandLine, result.output, result.exitCode);
    return result;
}

// Removes the permissions file whichever way the run leaves.
class TempFile {
public:
    explicit TempFile(const CKSString& path) : m_path(path) {}
    ~TempFile() { DeleteFileW(m_path); }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;

private:
    CKSString m_path;
};

// Step 8: the permissions of an existing session, the first member that asks for a change.
// Answers null on success, else the error reply.
xmlrpc_value* ApplyPermissions(RpcRequest& request, const CKSString& session) {
    CKSRpcArgs& args = request.Args();
    SystemCommand::Result result;
    // The order of the tests is the precedence: with DCV_PERMISSIONS_NONE true, a permissions file
    // in the same request is ignored. A flag sent as false counts as not sent, and the next member
    // is tried.
    if (args.GetMember(u"DCV_PERMISSIONS_NONE").GetBool()) {
        result = SetPermissions(session, u"--none");
    } else if (args.GetMember(u"DCV_PERMISSIONS_RESET_BUILTIN").GetBool()) {
        result = SetPermissions(session, u"--reset-builtin");
    } else if (xmlrpc_value* member = args.GetMember(u"DCV_PERMISSIONS_FILE").GetValue()) {
        const std::string bytes = RpcValueGetBinary(member);
        const CKSString text(bytes.data(), static_cast<int>(bytes.size()));
        kes::Log::Dig(u"New {} session permissions:\n{}", Logged(session), text);
        // Made exclusively, owner-only, in the account's private temporary folder.
        CKSString path;
        if (!KSGetTempFilePath(u"dcv", true, path))
            return MakeRpcError(113, u"Can not create writable file for updating session permissions");
        // Declared before the write so that a failed write also removes the file. It lives to the
        // end of this branch, by which time SetPermissions has run dcv and returned.
        const TempFile cleanup(path);
        if (!KSWriteTextFile(text, path)) return MakeRpcError(113, u"Can not write to session permissions file");
        result = SetPermissions(session, u"--file", &path);
    } else {
        // No command has run here, so there is no exit code to judge; the session keeps its
        // permissions and the start succeeds.
        return nullptr;
    }
    if (result.exitCode != 0) return MakeRpcError(113, u"Can not update permissions for provided DCV session");
    return nullptr;
}

DWORD DcvWebPort() {
    DWORD port = kDefaultWebPort;
    CKSRegistry key;
    if (key.Open(kConnectivityKey, HKEY_USERS, false, true, true)) {
        // Read into a separate variable so that a failed read cannot disturb the default. A
        // missing key or a missing value both give 8443.
        DWORD value = 0;
        if (key.ReadDWORD(u"web-port", &value)) port = value;
    }
    return port;
}

// These characters count as part of a name when DcvListShowsSession looks at the neighbours of a
// match; quotes, spaces and brackets therefore end a name.
bool CanBeInSessionName(char16_t c) {
    return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') || c == u'-' ||
           c == u'_' || c == u'.';
}

}  // namespace

// Accepts a real base64 value or a string holding base64 text, and gives the decoded bytes for
// both. Null, other types and failed decoding all give an empty result, so callers cannot tell
// these from empty content.
std::string RpcValueGetBinary(xmlrpc_value* value) {
    std::string bytes;
    if (!value) return bytes;
    xmlrpc_env env;
    xmlrpc_env_init(&env);
    switch (xmlrpc_value_type(value)) {
    case XMLRPC_TYPE_BASE64: {
        size_t length = 0;
        const unsigned char* data = nullptr;
        xmlrpc_read_base64(&env, value, &length, &data);
        if (!env.fault_occurred && data) bytes.assign(reinterpret_cast<const char*>(data), length);
        // The xmlrpc-c read functions hand out an allocated copy that the caller must free. After
        // a fault the pointer is still null, which free accepts.
        std::free(const_cast<unsigned char*>(data));
        break;
    }
    case XMLRPC_TYPE_STRING: {
        size_t length = 0;
        const char* text = nullptr;
        xmlrpc_read_string_lp(&env, value, &length, &text);
        if (!env.fault_occurred && text) {
            xmlrpc_mem_block* decoded = xmlrpc_base64_decode(&env, text, length);
            if (!env.fault_occurred && decoded)
                bytes.assign(static_cast<const char*>(xmlrpc_mem_block_contents(decoded)),
                             xmlrpc_mem_block_size(decoded));
            // The decoded block belongs to the library's own allocator and needs its matching
            // call, unlike the string freed below.
            if (decoded) xmlrpc_mem_block_free(decoded);
        }
        std::free(const_cast<char*>(text));
        break;
    }
    default: break;
    }
    if (env.fault_occurred) bytes.clear();
    xmlrpc_env_clean(&env);
    return bytes;
}

SystemCommand::Result ExecuteSystemCommand(const SystemCommand::Command& command) {
    return SystemCommandWindows::GetInstance()->Execute(command);
}

// Looks for the name as a whole word. For "kes-bob", the text 'kes-bob2' does not count, because
// the 2 could continue the name, while 'kes-bob' between quotes does. A name at the very start or
// end of the output counts too.
bool DcvListShowsSession(const CKSString& output, const CKSString& sessionName) {
    const std::u16string_view text(static_cast<const WCHAR*>(output), output.GetLength());
    const std::u16string_view name(static_cast<const WCHAR*>(sessionName), sessionName.GetLength());
    // An empty name would be found at position 0 of any text, so it is ruled out first.
    if (name.empty()) return false;
    // The search resumes one character after a rejected match, so a later or overlapping
    // occurrence can still succeed.
    for (std::size_t at = text.find(name); at != std::u16string_view::npos; at = text.find(name, at + 1)) {
        const std::size_t end = at + name.size();
        if ((at == 0 || !CanBeInSessionName(text[at - 1])) && (end == text.size() || !CanBeInSessionName(text[end])))
            return true;
    }
    return false;
}

xmlrpc_value* RpcSenderStart(xmlrpc_env*, xmlrpc_value* params, void* user) {
    auto* agent = static_cast<CKSAgent*>(user);
    RpcRequest request(params, u"Sender.Start", agent ? agent->GetRequestAddress() : CKSString());
    if (request.Refused()) return request.Refusal();

    const CKSString userName = request.GetString(u"USERNAME").value_or(CKSString());
    const CKSString sessionType = request.GetString(u"SESSION_TYPE").value_or(CKSString());
    CKSString session = request.GetString(u"SESSION_ID_NAME").value_or(CKSString());
    kes::Log::Dig(u"Sender.Start({}({}), {}({}), {}({}))", u"USERNAME", Logged(userName), u"SESSION_TYPE",
                  Logged(sessionType), u"SESSION_ID_NAME", Logged(session));

    // Built before dcv is touched, so an error in the reply object ends the request while no
    // session has been created or changed.
    CKSSecureRpcArgs reply(request.Args().GetPeerAddress().c_str());
    if (reply.GetErrorCode() != 0) return MakeRpcError(reply.GetErrorCode(), reply.GetErrorText());

    KSViewerType type;
    type.Parse(sessionType);
    if (type.m_type == kViewerTypeDcv) {
        // Both texts reach dcv as arguments: nothing that reads as an option or is not a name.
        if ((!userName.IsEmpty() && !IsSafeDcvArgument(userName)) || (!session.IsEmpty() && !IsSafeDcvArgument(session)))
            return MakeRpcError(104, u"Invalid parameters");
        // With USERNAME "bob" and no SESSION_ID_NAME the session becomes "kes-bob". The default is
        // set after the check above, which lets an empty name pass.
        if (session.IsEmpty()) session = CKSString(u"kes-") + userName;

        const CKSString listed = ListSessions();
        if (listed.Find(u"owner") >= 0 && DcvListShowsSession(listed, session)) {
            // Null means success or nothing to change, and control goes on to the port reply.
            if (xmlrpc_value* error = ApplyPermissions(request, session)) return error;
        } else {
            SystemCommand::Command command = DcvCommand(false, false, true);
            command.AddArgument(u"create-session").AddArgument(u"--owner").AddArgument(userName).AddArgument(session);
            if (ExecuteSystemCommand(command).exitCode != 0) return MakeRpcError(113, u"Can not create DCV session");
            // Reached only for a session created by this request; one that already existed leaves
            // the agent's stored name as it was.
            if (agent) agent->SetDcvSessionName(session);
        }
    }

    reply.SetInt(u"PORT", DcvWebPort());
    return Finish(reply);
}

xmlrpc_value* RpcSenderStop(xmlrpc_env*, xmlrpc_value* params, void* user) {
    auto* agent = static_cast<CKSAgent*>(user);
    RpcRequest request(params, u"Sender.Stop", agent ? agent->GetRequestAddress() : CKSString());
    if (request.Refused()) return request.Refusal();

    const CKSString sessionType = request.GetString(u"SESSION_TYPE").value_or(CKSString());
    const CKSString session = request.GetString(u"SESSION_ID_NAME").value_or(CKSString());
    kes::Log::Dig(u"Sender.Stop({}({}), {}({}))", u"SESSION_TYPE", Logged(sessionType), u"SESSION_ID_NAME",
                  Logged(session));

    KSViewerType type;
    type.Parse(sessionType);
    if (type.m_type == kViewerTypeDcv) {
        // Unlike start, there is no default name here: an empty SESSION_ID_NAME is refused with
        // 104.
        if (!IsSafeDcvArgument(session)) return MakeRpcError(104, u"Invalid parameters");
        const CKSString listed = ListSessions();
        kes::Log::Dig(u"'dcv list-sessions' output: '{}'", listed);
        // Checked before closing so that the caller can tell an unknown session (148) from a close
        // that failed (113).
        if (!DcvListShowsSession(listed, session)) return MakeRpcError(148, u"DCV session doesn't exist");
        SystemCommand::Command command = DcvCommand(true, false, false);
        command.AddArgument(u"close-session").AddArgument(session);
        const SystemCommand::Result result = ExecuteSystemCommand(command);
        kes::Log::Dig(u"Executed '{}', exit_code '{}'", result.commandLine, result.exitCode);
        if (result.exitCode != 0) return MakeRpcError(113, u"Can not close DCV session");
    }

    CKSSecureRpcArgs reply(request.Args().GetPeerAddress().c_str());
    if (reply.GetErrorCode() != 0) return MakeRpcError(reply.GetErrorCode(), reply.GetErrorText());
    reply.SetInt(u"ERROR", 0);
    return Finish(reply);
}
