// The connection calls: start and restart, status polling, the connection configuration with
// its fall-back method, release, the broker's web pages and the failure report.
#include "shared/broker/records/KSResourceContext.h"
#include "platform/process/Environment.h"
#include "platform/security/DataProtection.h"
#include "shared/broker/calls/KSBrokerCommunicator.h"
#include "shared/broker/calls/KSReplyMembers.h"
#include "shared/broker/rpc/KSRpcValue.h"
#include "shared/foundation/KSDataProtector.h"
#include "shared/logging/Log.h"

#include <xmlrpc-c/base.h>

#include <cstring>
#include <vector>

using namespace win;
using kes::broker::IsType;

namespace {

// The fault code that xmlrpc-c uses for a method the server does not define. It is the one failure
// that makes GetResourceConfiguration try a second method name.
constexpr std::int32_t kUnknownMethodFault = -506;
// Set on this side when the broker's reply arrived without error but lacks a usable type or a
// needed configuration file.
constexpr std::int32_t kConfigurationError = 111;

// Null and empty text both count as not given.
bool Has(const WCHAR* text) { return text && *text; }

// atoi: leading blanks, an optional sign, digits up to the first other character.
std::int32_t ToInt(const WCHAR* text) {
    // Example: "  -12abc" skips two blanks, takes the sign, reads 12 and stops at 'a', which gives
    // -12. "R17" stops before its first digit and gives 0.
    while (*text == u' ' || *text == u'\t' || *text == u'\n' || *text == u'\r' || *text == u'\v' || *text == u'\f')
        ++text;
    bool negative = false;
    if (*text == u'+' || *text == u'-') negative = *text++ == u'-';
    std::int64_t value = 0;
    for (; *text >= u'0' && *text <= u'9'; ++text) {
        // Capping at 0x80000000 after each digit keeps the next multiplication far inside 64 bits,
        // however long the text is. The cap is one above the largest positive result so that
        // -2147483648 can still be reached; a positive "2147483648" is brought down to 2147483647
        // after the sign is applied.
        value = value * 10 + (*text - u'0');
        if (value > 0x80000000LL) value = 0x80000000LL;  // stays in range; the digits go on being read
    }
    if (negative) value = -value;
    if (value > 0x7FFFFFFF) value = 0x7FFFFFFF;
    return static_cast<std::int32_t>(value);
}

// SESSION_ID, then the resource members when there is a resource id.
void AddIds(CKSRpcArgs& request, const WCHAR* sessionId, const WCHAR* resourceId, bool desktopId) {
    // A null session id is sent as empty text, so the SESSION_ID member is present in any case.
    request.SetString(u"SESSION_ID", sessionId ? sessionId : u"");
    if (!Has(resourceId)) return;
    if (desktopId) request.SetString(u"DESKTOP_ID", resourceId);
    request.SetString(u"RESOURCE_ID", resourceId);
    // The broker gets the id as text and as a number. An id that does not begin with a number
    // gives 0 here, so RESOURCE_ID is the member that identifies it.
    request.SetInt(u"CONNECTION_ID", static_cast<std::uint32_t>(ToInt(resourceId)));
}

// Tells a missing member from one that is there with an unexpected type; several readers below
// treat the two differently.
bool IsPresent(CKSRpcValue& value) { return value.GetValue() != nullptr; }

// A text member: missing and present-but-not-text both read as the empty text.
CKSString Text(CKSRpcArgs& reply, const WCHAR* name, bool* present = nullptr) {
    // Callers that must keep an old value when the member is missing need the present flag,
    // because the empty result alone does not show which case it was.
    CKSRpcValue value = reply.GetMember(name);
    if (present) *present = IsPresent(value);
    if (!IsType(value, XMLRPC_TYPE_STRING)) return CKSString();
    const WCHAR* text = value.GetString();
    return CKSString(text ? text : u"");
}

// A missing STATUS counts as still processing, so a caller that polls goes on. A member that is
// not text gives NO_TEXT. The comparison is exact: "DONE" is done, while "done" or any other word
// ends as ERROR.
std::int32_t ReadStatus(CKSRpcArgs& reply) {
    CKSRpcValue value = reply.GetMember(u"STATUS");
    if (!IsPresent(value)) return KS_CONNECTION_STATUS_PROCESSING;
    if (!IsType(value, XMLRPC_TYPE_STRING)) return KS_CONNECTION_STATUS_NO_TEXT;
    const WCHAR* text = value.GetString();
    const std::u16string_view status(text ? text : u"");
    if (status == u"PROCESSING") return KS_CONNECTION_STATUS_PROCESSING;
    if (status == u"DONE") return KS_CONNECTION_STATUS_DONE;
    return KS_CONNECTION_STATUS_ERROR;
}

// Puts a blank before the method name, as the literal trace words of the other calls have it. A
// null method name becomes empty text.
CKSString TraceWord(const char* prefix, const char* method, const char* suffix) {
    CKSString word(u" ");
    word += CKSString(prefix);
    word += CKSString(method ? method : "");
    word += CKSString(suffix);
    return word;
}

// Either output may be null and is then skipped.
void SetError(std::int32_t* errorCode, CKSString* errorText, std::int32_t code, const CKSString& text) {
    if (errorCode) *errorCode = code;
    if (errorText) *errorText = text;
}

// %...% expanded by the system; the buffer is as large as the expansion asks.
CKSString Expand(const CKSString& text) {
    // The first size suits ordinary texts in one round. ExpandEnvironmentStringsW returns the size
    // it needs, terminator included, so a result above size means that the buffer was too small.
    // Example: a text of 20 units starts with 26020; if 40005 are needed, the second round
    // allocates exactly that. More rounds are allowed because the environment can change between
    // two calls.
    DWORD size = static_cast<DWORD>(text.GetLength()) + 26000;
    for (int round = 0; round < 4; ++round) {
        std::vector<WCHAR> buffer(size);
        const DWORD needed = ExpandEnvironmentStringsW(text, buffer.data(), size);
        // Zero is the system's failure result; the text is then used unexpanded, as it is after
        // four rounds that were all too small.
        if (needed == 0) return text;
        if (needed <= size) return CKSString(buffer.data());
        size = needed;
    }
    return text;
}

}  // namespace

// 1 is the number GetResourceConfiguration stores for a CISCO entry. 0, its value for no usable
// VPN entry, reads as UNKNOWN too.
CKSString KSVpnTypeName(std::int32_t type) { return CKSString(type == 1 ? u"CISCO" : u"UNKNOWN"); }

// The status is written only on success, from the reply's STATUS member. A null method name or
// status pointer returns false without a call and without setting the error outputs.
bool CKSBrokerCommunicator::CallConnectionMethodEx(const char* methodName, const WCHAR* sessionId,
                                                   const WCHAR* resourceId, bool manage, std::int32_t* status,
                                                   std::int32_t* errorCode, CKSString* errorText) {
    if (!methodName || !status) return false;
    CKSBrokerCall call(*this, TraceWord("", methodName, ""));
    AddIds(call.Request(), sessionId, resourceId, true);
    // MANAGE is left out rather than sent as false.
    if (manage) call.Request().SetBool(u"MANAGE", true);
    if (!call.Invoke(methodName, errorCode, errorText)) return false;
    *status = ReadStatus(call.Reply());
    return true;
}

// The same path as CallConnectionMethodEx, but MANAGE is not part of the request.
bool CKSBrokerCommunicator::CallConnectionMethod(const char* methodName, const WCHAR* sessionId,
                                                 const WCHAR* resourceId, std::int32_t* status,
                                                 std::int32_t* errorCode, CKSString* errorText) {
    if (!methodName || !status) return false;
    CKSBrokerCall call(*this, TraceWord("", methodName, ""));
    AddIds(call.Request(), sessionId, resourceId, true);
    if (!call.Invoke(methodName, errorCode, errorText)) return false;
    *status = ReadStatus(call.Reply());
    return true;
}

// For methods whose reply carries no status: success of the call is all that is reported.
bool CKSBrokerCommunicator::CallResourceMethod(const char* methodName, const WCHAR* sessionId,
                                               const WCHAR* resourceId, std::int32_t* errorCode,
                                               CKSString* errorText) {
    if (!methodName) return false;
    CKSBrokerCall call(*this, TraceWord("", methodName, ""));
    AddIds(call.Request(), sessionId, resourceId, true);
    return call.Invoke(methodName, errorCode, errorText);
}

bool CKSBrokerCommunicator::GetConnectionStatus(const WCHAR* sessionId, const WCHAR* resourceId,
                                                std::int32_t* status, CKSString* statusText,
                                                std::int32_t* errorCode, CKSString* errorText) {
    if (!status || !statusText) return false;
    CKSBrokerCall call(*this, u" GetConnectionStatus");
    // With false, DESKTOP_ID stays out of the request; the status, configuration and web page
    // calls identify the resource by RESOURCE_ID and CONNECTION_ID.
    AddIds(call.Request(), sessionId, resourceId, false);
    if (!call.Invoke("Quillane.Session.Status", errorCode, errorText)) return false;
    *status = ReadStatus(call.Reply());
    // A reply without STATUS_TEXT leaves the caller's last text standing, so a poll does not blank
    // what was shown before. A member that is present but not text does empty it.
    bool present = false;
    CKSString text = Text(call.Reply(), u"STATUS_TEXT", &present);
    if (present) *statusText = text;
    return true;
}

bool CKSBrokerCommunicator::SetConnectionStatus(const WCHAR* sessionId, const WCHAR* resourceId,
                                                std::int32_t status, const WCHAR* statusText,
                                                std::int32_t* errorCode, CKSString* errorText) {
    CKSBrokerCall call(*this, u" SetConnectionStatus");
    AddIds(call.Request(), sessionId, resourceId, false);
    // Whatever is neither ERROR nor PROCESSING is reported as DONE, KS_CONNECTION_STATUS_NO_TEXT
    // included.
    const WCHAR* text = status == KS_CONNECTION_STATUS_ERROR        ? u"ERROR"
                        : status == KS_CONNECTION_STATUS_PROCESSING ? u"PROCESSING"
                                                                    : u"DONE";
    call.Request().SetString(u"STATUS", text);
    // Null leaves the member out; an empty text is still sent.
    if (statusText) call.Request().SetString(u"STATUS_TEXT", statusText);
    return call.Invoke("Quillane.set_connection_status", errorCode, errorText);
}

// A fail-over to another resource: only that resource is read from the reply.
bool CKSBrokerCommunicator::ReadFailover(CKSRpcArgs& reply, const WCHAR* sessionId, CKSResourceContext& resource) {
    // False means that there is no usable fail-over and the caller goes on with the normal
    // configuration. That covers a missing FAILOVER, one that is not a struct, and one whose
    // CONNECTION is not a struct or names no resource.
    CKSRpcValue failover = reply.GetMember(u"FAILOVER");
    if (!IsType(failover, XMLRPC_TYPE_STRUCT)) return false;
    CKSRpcArgs failoverArgs(failover.GetValue(), false);
    CKSRpcValue connection = failoverArgs.GetMember(u"CONNECTION");
    if (!IsType(connection, XMLRPC_TYPE_STRUCT)) return false;
    CKSRpcArgs connectionArgs(connection.GetValue(), false);
    ParseResource(connectionArgs, &resource);
    // Only a resource with an id counts. The session id, prompt and message below are set after
    // this check, so a rejected fail-over does not reach them.
    if (resource.m_resourceInfo.m_resourceId.IsEmpty()) return false;
    resource.m_sessionId = sessionId ? sessionId : u"";
    CKSRpcValue prompt = failoverArgs.GetMember(u"CLIENT_PROMPT");
    // A missing CLIENT_PROMPT leaves the field as it was; one of another type than boolean turns
    // it off.
    if (IsPresent(prompt)) resource.m_clientPrompt = IsType(prompt, XMLRPC_TYPE_BOOL) && prompt.GetBool();
    CKSRpcValue message = failoverArgs.GetMember(u"MESSAGE");
    if (IsType(message, XMLRPC_TYPE_STRUCT)) {
        CKSRpcArgs messageArgs(message.GetValue(), false);
        ParseMessage(messageArgs, resource.m_message);
    }
    return true;
}

// Fills connection from the broker's reply, or failoverResource when the reply names another
// resource. The checks come in between the assignments: a false return can leave the command
// parameters, the file text and the viewer type already set, so the record is complete only on
// true.
bool CKSBrokerCommunicator::GetResourceConfiguration(const WCHAR* sessionId, const WCHAR* resourceId,
                                                     KSCONNECTIONINFO* connection,
                                                     CKSResourceContext* failoverResource,
                                                     std::int32_t* errorCode, CKSString* errorText) {
    if (!connection) {
        kes::Log::Err(u"Invalid connection info struct");
        return false;
    }
    CKSBrokerCall call(*this, u" GetResourceConfiguration");
    AddIds(call.Request(), sessionId, resourceId, false);
    // Kept locally because the code decides about the second attempt, and the caller may have
    // passed a null errorCode. The outputs are written once, after the last attempt.
    std::int32_t code = 0;
    CKSString text;
    // The second name is tried only for the unknown-method fault, and only when there is no reply
    // value. Other errors are final after one request.
    bool ok = call.Invoke("Quillane.get_resource_configuration", &code, &text);
    // An older broker knows the call by its former name; the same struct (and CALL_GUID) goes again.
    if (!ok && code == kUnknownMethodFault && !call.GetReplyValue())
        ok = call.Invoke("Quillane.connection_configuration", &code, &text);
    SetError(errorCode, errorText, code, text);
    if (!ok) return false;
    CKSRpcArgs& reply = call.Reply();

    // On a fail-over the result is true although connection has not been touched. A caller that
    // passes failoverResource has to check its resource id before using connection.
    if (failoverResource && ReadFailover(reply, sessionId, *failoverResource)) return true;

    // Command parameters, with the environment expanded.
    connection->m_commandParams = Text(reply, u"CMD_PARAM");
    // Expansion comes before the {LOCAL_...} and {STRONG_PASSWORD} replacements further down, so a
    // percent sign inside a domain, user name or password is not taken for an environment
    // variable.
    if (!connection->m_commandParams.IsEmpty()) connection->m_commandParams = Expand(connection->m_commandParams);

    // The configuration file: its bytes up to the first zero, in the ANSI code page.
    bool hasConfigFile = false;
    {
        CKSRpcValue file = reply.GetMember(u"CONFIG_FILE");
        // Another type than base64 counts as no file, and so does an empty one. Example of the
        // cut: for the seven bytes "abc", zero, "def", the zero is at offset 3 and three bytes are
        // kept.
        if (IsType(file, XMLRPC_TYPE_BASE64)) {
            xmlrpc_env env;
            xmlrpc_env_init(&env);
            std::size_t length = 0;
            const unsigned char* bytes = nullptr;
            xmlrpc_read_base64(&env, file.GetValue(), &length, &bytes);
            if (!env.fault_occurred && bytes && length >= 1) {
                const void* zero = std::memchr(bytes, 0, length);
                const std::size_t used = zero ? static_cast<std::size_t>(static_cast<const unsigned char*>(zero) - bytes)
                                              : length;
                connection->m_configFile = CKSString(reinterpret_cast<const char*>(bytes), static_cast<int>(used));
                hasConfigFile = true;
            }
            // xmlrpc_read_base64 hands over a buffer it allocated, which the caller has to free;
            // the environment is cleaned on success and on failure alike.
            if (bytes) std::free(const_cast<unsigned char*>(bytes));
            xmlrpc_env_clean(&env);
        }
    }

    // A missing TYPE and an unknown one give different error texts. A TYPE that is present but not
    // text reads as empty, passes this check and ends below as "unknown connection type()".
    bool typePresent = false;
    const CKSString type = Text(reply, u"TYPE", &typePresent);
    if (!typePresent) {
        connection->m_viewerType.m_type = 0;
        SetError(errorCode, errorText, kConfigurationError, CKSString(u"Connection Broker did not return connection type"));
        return false;
    }
    connection->m_viewerType.Parse(type);
    const std::int32_t viewer = connection->m_viewerType.m_type;
    if (viewer == 0) {
        CKSString message;
        message.Format(u"Connection Broker returned unknown connection type(%s)", static_cast<const WCHAR*>(type));
        SetError(errorCode, errorText, kConfigurationError, message);
        return false;
    }
    // Set to true only; a flag that the caller's record already carries is not reset here. The
    // marker itself stays in the file text.
    if (viewer == 10 && connection->m_configFile.Find(u"{USB_SESSION}") >= 0) connection->m_usbSession = true;

    bool certPresent = false;
    CKSString certificate = Text(reply, u"CERT", &certPresent);
    // Without CERT the record keeps its certificate. USERNAME, DOMAIN, HOST_ADDRESS and HOST_IP
    // behave differently: when missing, they become empty.
    if (certPresent) connection->m_certificate = certificate;

    // These viewer types work without a file. The check needs the parsed type, which is why it
    // comes after Parse and not where the file is read.
    if (!hasConfigFile && viewer != 2 && viewer != 10 && viewer != 16 && viewer != 20) {
        SetError(errorCode, errorText, kConfigurationError,
                 CKSString(u"Connection Broker did not return a configuration file"));
        return false;
    }

    connection->m_userName = Text(reply, u"USERNAME");
    CKSString protectedPassword;
    bool passwordPresent = false;
    CKSString password = Text(reply, u"PASSWORD", &passwordPresent);
    // The record gets the plain password; the protected form is made only for the placeholder.
    // CRYPTPROTECT_UI_FORBIDDEN makes Windows data protection fail rather than show a prompt.
    if (passwordPresent) {
        connection->m_password = password;
        CKSDataProtector::ProtectPassword(password, protectedPassword, CRYPTPROTECT_UI_FORBIDDEN);
    } else {
        // Drops a password left in a record that is used again.
        connection->m_password.SecureEmpty();
    }
    connection->m_domain = Text(reply, u"DOMAIN");
    connection->m_hostAddress = Text(reply, u"HOST_ADDRESS");
    connection->m_hostIp = Text(reply, u"HOST_IP");
    {
        CKSRpcValue port = reply.GetMember(u"HOST_AGENT_PORT");
        // A missing port goes back to 8080, even if the record held another one. HOST_USB_PORT at
        // the end keeps the old value instead.
        connection->m_hostAgentPort = IsPresent(port) ? static_cast<std::uint16_t>(port.GetInt()) : 8080;
    }

    // Both texts get the account name and domain held by the communicator.
    for (CKSString* target : {&connection->m_commandParams, &connection->m_configFile}) {
        target->Replace(u"{LOCAL_DOMAIN}", m_strAccountDomain);
        target->Replace(u"{LOCAL_USER}", m_strAccountName);
    }
    // Without a protected password the placeholder is left visible in the texts; replacing it with
    // an empty text would hide that none was sent.
    if (!protectedPassword.IsEmpty())
        for (CKSString* target : {&connection->m_commandParams, &connection->m_configFile})
            target->Replace(u"{STRONG_PASSWORD}", protectedPassword);

    // Type, user name and password are cleared first, so a reply without a CISCO entry does not
    // leave old credentials in the record.
    KSVPNINFO& vpn = connection->m_vpn;
    vpn.m_type = 0;
    vpn.m_userName.Empty();
    vpn.m_password.SecureEmpty();
    {
        CKSRpcValue vpnValue = reply.GetMember(u"VPN");
        if (IsType(vpnValue, XMLRPC_TYPE_STRUCT)) {
            CKSRpcArgs vpnArgs(vpnValue.GetValue(), false);
            // The match is exact, so "cisco" is not accepted. The view refers to a temporary that
            // lives until the comparison is finished; it must not be kept in a variable.
            if (std::u16string_view(Text(vpnArgs, u"TYPE")) == u"CISCO") {
                vpn.m_type = 1;
                struct {
                    const WCHAR* name;
                    CKSString* field;
                } fields[] = {{u"USERNAME", &vpn.m_userName}, {u"PASSWORD", &vpn.m_password}, {u"PROFILE", &vpn.m_profile}};
                // Members missing from the reply are skipped, the others lose their surrounding
                // white space: "  vu " is stored as "vu".
                for (auto& f : fields) {
                    bool present = false;
                    CKSString value = Text(vpnArgs, f.name, &present);
                    if (!present) continue;
                    value.Trim();
                    *f.field = value;
                }
            }
        }
    }

    {
        CKSRpcValue usbPort = reply.GetMember(u"HOST_USB_PORT");
        if (IsPresent(usbPort)) connection->m_hostUsbPort = static_cast<std::uint16_t>(usbPort.GetInt());
    }
    return true;
}

// Fetches a message, such as the address of a web page, with a method chosen by the caller. False
// with an errorCode of 0 is possible: the broker answered without error, but ParseMessage found no
// message in the reply.
bool CKSBrokerCommunicator::GetURL(const char* methodName, const WCHAR* sessionId, const WCHAR* resourceId,
                                   CKSMessage* message, std::int32_t* errorCode, CKSString* errorText) {
    if (!methodName || !message) return false;
    CKSString trace;
    // The method name is narrow text inside a wide format, hence %hs.
    trace.Format(u" GetURL(%hs)", methodName);
    CKSBrokerCall call(*this, trace);
    AddIds(call.Request(), sessionId, resourceId, false);
    call.Request().SetInt(u"WEB_COMPONENT", 1);
    if (!call.Invoke(methodName, errorCode, errorText)) return false;
    return ParseMessage(call.Reply(), *message);
}
