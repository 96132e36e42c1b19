// The client's policy and session calls and the readers of policy and message replies.
#include "shared/broker/records/KSUserPolicy.h"
#include "shared/broker/calls/KSBrokerCommunicator.h"
#include "shared/broker/calls/KSClientFacts.h"
#include "shared/broker/records/KSGeneralPolicy.h"
#include "shared/broker/records/KSMessage.h"
#include "shared/broker/rpc/KSRpcArgsArray.h"
#include "shared/broker/rpc/KSRpcText.h"
#include "shared/logging/Log.h"

#include <xmlrpc-c/base.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

using namespace win;

namespace {

// Names the maker of the client to the broker, the same in every build.
constexpr const char* kManufacturer = "Kestrova";

// Tests presence alone, not type. A member of an unexpected type still counts as present, so
// callers that care about the type must check it themselves.
bool IsPresent(const CKSRpcValue& value) { return value.GetValue() != nullptr; }

// A boolean member sets the bit; missing or of another type clears it.
void ReadFlag(CKSRpcArgs& reply, const WCHAR* name, CKSPolicy& policy, std::uint32_t bit) {
    // The type is checked before GetBool so that an int 1 or the string "true" counts as off.
    // SetFlag runs on each path, which is what stops a flag from an earlier reply living on in a
    // reused policy.
    CKSRpcValue value = reply.GetMember(name);
    bool on = false;
    if (IsPresent(value) && xmlrpc_value_type(value.GetValue()) == XMLRPC_TYPE_BOOL) on = value.GetBool();
    policy.SetFlag(bit, on);
}

// A value that has no text, such as an int, gives an empty string here, so callers can't tell it
// from a real empty text.
CKSString TextOf(CKSRpcValue& value) {
    const WCHAR* text = value.GetString();
    return text ? CKSString(text) : CKSString();
}

// "%d.%d.%d.%d" into the four numbers; numbers the text does not reach keep their values.
void ReadVersionNumbers(const CKSString& text, CKSVersion& version) {
    const std::string narrow = text.ToStdString();
    std::sscanf(narrow.c_str(), "%d.%d.%d.%d", &version.m_major, &version.m_minor, &version.m_build,
                &version.m_revision);
}

// Base64 data cut at its first zero byte, as text of the ANSI code page; empty when the
// member is not base64.
CKSString Base64Text(CKSRpcValue& value) {
    // The three uses in ParseMessage test IsPresent first, so the library is handed a real value.
    // A member of another type makes the read fail and ends in the empty string below.
    kes::rpc::Env env;
    std::size_t length = 0;
    const unsigned char* bytes = nullptr;
    xmlrpc_read_base64(&env, value.GetValue(), &length, &bytes);
    if (env.Failed() || !bytes) return CKSString();
    const void* zero = std::memchr(bytes, 0, length);
    // The data carries a length and need not end in a zero, so the length is worked out here. For
    // the 13 bytes "<b>x</b>", zero, "tail", the zero sits at offset 8 and 8 bytes are used;
    // without a zero all 13 would be.
    const std::size_t used = zero ? static_cast<std::size_t>(static_cast<const unsigned char*>(zero) - bytes) : length;
    CKSString text = kes::rpc::FromCodePage(CP_THREAD_ACP, reinterpret_cast<const char*>(bytes),
                                            static_cast<int>(used));
    // xmlrpc_read_base64 hands over a malloc'ed copy that the caller must free. It goes only after
    // the text has been built from it.
    std::free(const_cast<unsigned char*>(bytes));
    return text;
}

// A signed decimal number as the C runtime reads one: leading blanks, a sign, digits up to the
// first other character; no digits give 0.
std::int32_t DecimalNumber(const CKSString& token) {
    const std::string text = token.ToStdString();
    std::size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
    bool negative = false;
    // Takes at most one sign and steps past it, so "+-5" stops at the second sign and gives 0.
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    std::int64_t number = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        number = number * 10 + (text[i] - '0');
        // The cap is 2147483648, one above the largest positive result, so that -2147483648 can
        // still be reached. Capping on each round also keeps a long run of digits from
        // overflowing: the next step is at most 21474836489, which fits 64 bits.
        if (number > 0x80000000LL) number = 0x80000000LL;  // saturate, as the runtime does
    }
    if (negative) number = -number;
    // Trims the one positive value the cap lets through, so "9999999999" gives 2147483647 while
    // "-9999999999" gives -2147483648.
    if (number > 0x7FFFFFFFLL) number = 0x7FFFFFFFLL;
    return static_cast<std::int32_t>(number);
}

// Tokens between commas; runs of commas are one separator and empty tokens are dropped.
void ReadIdleTimeouts(CKSRpcValue& value, CKSList<std::uint32_t>& timeouts) {
    // A member that is not text adds nothing. The caller has already emptied the list, so it then
    // stays empty.
    const WCHAR* text = value.GetString();
    if (!text) return;
    const CKSString all(text);
    int start = 0;
    const int length = all.GetLength();
    while (start < length) {
        // For "120,,600" the first token is 0 to 3 and start moves to 4. The comma found at 4
        // makes end equal start, so nothing is added. From 5 no comma is left, end becomes 8 and
        // 600 is added.
        int end = all.Find(u',', start);
        if (end < 0) end = length;
        // Only empty tokens are dropped. A token without digits, such as "abc", adds 0, and "-5"
        // wraps to 4294967291 in the unsigned list.
        if (end > start) timeouts.AddTail(static_cast<std::uint32_t>(DecimalNumber(all.Mid(start, end - start))));
        start = end + 1;
    }
}

// The default domain counts only if the name list of the same reply holds it. Without a list the
// function leaves before touching the policy, so the old names and the old default both stay.
void ReadDomains(CKSRpcArgs& reply, CKSGeneralPolicy& policy) {
    CKSRpcValue defaultValue = reply.GetMember(u"DOMAIN_DEFAULT");
    const CKSString defaultDomain = TextOf(defaultValue);
    CKSRpcValue names = reply.GetMember(u"DOMAIN_NAMES");
    if (!IsPresent(names)) return;
    CKSRpcArgsArray list(names.GetValue());
    // A member that is not an array is logged and dropped here, before RemoveAll, so the earlier
    // names survive it.
    if (list.GetErrorCode() != 0) {
        kes::Log::Err(u"Unable to parse domain name list, error {}, {}", list.GetErrorCode(), list.GetErrorText());
        return;
    }
    policy.m_domainNames.RemoveAll();
    bool matched = false;
    for (std::int32_t i = 0; i < list.GetItemCount(); ++i) {
        CKSRpcValue item = list.GetItem(i);
        const CKSString name = TextOf(item);
        policy.m_domainNames.AddTail(name);
        // The comparison minds case. The IsEmpty test matters because an item that is not text
        // becomes an empty name, which an empty default would otherwise match, wiping the stored
        // default.
        if (!matched && !defaultDomain.IsEmpty() && name == defaultDomain) matched = true;
    }
    // An empty default is neither stored nor logged, and an unknown one is only logged. In both
    // cases the previous default stays.
    if (matched)
        policy.m_defaultDomain = defaultDomain;
    else if (!defaultDomain.IsEmpty())
        kes::Log::Err(u"Invalid default domain({}) specified", kes::Log::Obfuscate(defaultDomain));
}

// Only sets action bits and doesn't clear them, so the caller must clear both first. It runs only
// when the reply allows idle time-outs.
void ReadIdleRules(CKSRpcArgs& reply, CKSGeneralPolicy& policy) {
    CKSRpcValue actions = reply.GetMember(u"IDLE_TIMEOUT_ACTIONS");
    if (const WCHAR* text = actions.GetString()) {
        // The words must match in case, and unknown ones are ignored: "CLOSE_ALL,REBOOT" sets one
        // bit, "lock" sets none. Blanks around a word do no harm, so " LOCK , CLOSE_ALL " sets
        // both.
        for (const CKSString& action : CKSString(text).Tokenize(u',')) {
            if (action == u"CLOSE_ALL") policy.SetFlag(CKSGeneralPolicy::IDLE_ACTION_CLOSE_ALL, true);
            if (action == u"LOCK") policy.SetFlag(CKSGeneralPolicy::IDLE_ACTION_LOCK, true);
        }
    }
    CKSRpcValue defaultTimeout = reply.GetMember(u"IDLE_TIMEOUT_DEFAULT");
    // With strict typing a string "60" is not converted and gives 0, as a missing member does.
    defaultTimeout.SetStrictType(true);
    policy.m_defaultIdleTimeout = defaultTimeout.GetInt();
    policy.m_idleTimeouts.RemoveAll();
    CKSRpcValue timeouts = reply.GetMember(u"IDLE_TIMEOUTS");
    // The built-in choices stand in only for a missing member. One that is present but empty or
    // not text leaves the list empty.
    if (!IsPresent(timeouts)) {
        for (std::uint32_t seconds : {0u, 300u, 600u, 900u}) policy.m_idleTimeouts.AddTail(seconds);
        return;
    }
    ReadIdleTimeouts(timeouts, policy.m_idleTimeouts);
}

// The flags are rewritten from each reply, while versions, address, domains and message change
// only when their members are there. A reused policy therefore keeps its older values next to
// fresh flags.
void ReadGeneralPolicy(CKSRpcArgs& reply, CKSGeneralPolicy& policy, CKSBrokerCommunicator& communicator) {
    static const struct {
        const WCHAR* name;
        std::uint32_t bit;
    } kLoginFlags[] = {
        {u"HIDE_PASSWORD_FIELD", CKSGeneralPolicy::HIDE_PASSWORD_FIELD},
        {u"HIDE_DOMAIN_FIELD", CKSGeneralPolicy::HIDE_DOMAIN_FIELD},
        {u"ALLOW_USERID_LOGIN", CKSGeneralPolicy::ALLOW_USERID_LOGIN},
        {u"USERID_ENROLLMENT_REQUIRED", CKSGeneralPolicy::USERID_ENROLLMENT_REQUIRED},
        {u"USERID_PIN_REQUIRED", CKSGeneralPolicy::USERID_PIN_REQUIRED},
        {u"FORCE_UPDATE", CKSGeneralPolicy::FORCE_UPDATE},
        {u"ALLOW_SC_LOGIN", CKSGeneralPolicy::ALLOW_SC_LOGIN},
        {u"REQUIRE_SC_LOGIN", CKSGeneralPolicy::REQUIRE_SC_LOGIN},
        {u"ALLOW_TOKEN_LOGIN", CKSGeneralPolicy::ALLOW_TOKEN_LOGIN},
        {u"ALLOW_PROMPT_LOGIN", CKSGeneralPolicy::ALLOW_PROMPT_LOGIN},
        {u"REQUIRE_PROMPT_LOGIN", CKSGeneralPolicy::REQUIRE_PROMPT_LOGIN},
        {u"ALLOW_USERID_OVERRIDE", CKSGeneralPolicy::ALLOW_USERID_OVERRIDE},
    };
    for (const auto& flag : kLoginFlags) ReadFlag(reply, flag.name, policy, flag.bit);

    CKSRpcValue update = reply.GetMember(u"UPDATE_VERSION");
    if (const WCHAR* text = update.GetString(); text && *text) ReadVersionNumbers(CKSString(text), policy.m_updateVersion);

    CKSRpcValue url = reply.GetMember(u"CLIENT_URL");
    // A member that is present but not text replaces the stored address with an empty one; only a
    // missing member keeps it.
    if (IsPresent(url)) policy.m_clientUrl = TextOf(url);

    ReadDomains(reply, policy);

    CKSRpcValue version = reply.GetMember(u"VERSION");
    if (IsPresent(version)) {
        const CKSString text = TextOf(version);
        ReadVersionNumbers(text, policy.m_brokerVersion);
        kes::Log::Inf(u"Connection Broker version {}", text);
    }

    ReadFlag(reply, u"ALLOW_LOCK_WORKSTATION", policy, CKSGeneralPolicy::ALLOW_LOCK_WORKSTATION);
    ReadFlag(reply, u"ALLOW_IDLE_TIMEOUT", policy, CKSGeneralPolicy::ALLOW_IDLE_TIMEOUT);
    // ReadIdleRules only sets these bits, so they are cleared first. That also turns the actions
    // off when idle time-outs are not allowed. The test below reads the bit that ReadFlag has just
    // written, so this order must stay.
    policy.SetFlag(CKSGeneralPolicy::IDLE_ACTION_CLOSE_ALL | CKSGeneralPolicy::IDLE_ACTION_LOCK, false);
    if (policy.IsSet(CKSGeneralPolicy::ALLOW_IDLE_TIMEOUT)) ReadIdleRules(reply, policy);

    ReadFlag(reply, u"MULTI_USER_ENABLED", policy, CKSGeneralPolicy::MULTI_USER_ENABLED);
    ReadFlag(reply, u"AUTO_REFRESH", policy, CKSGeneralPolicy::AUTO_REFRESH);

    // The result is ignored because a policy without a message is still valid.
    communicator.ParseMessage(reply, policy.m_message);
    policy.m_valid = true;
}

const WCHAR* TrueFalse(const CKSPolicy& policy, std::uint32_t bit) { return policy.IsSet(bit) ? u"true" : u"false"; }

}  // namespace

// The policy is written only after the call has succeeded, so a failure leaves the caller's
// earlier values as they were. GetUserPolicy differs: it resets its policy first.
bool CKSBrokerCommunicator::GetPolicy(const char* clientKind, const char* clientVersion, CKSGeneralPolicy& policy,
                                      std::int32_t* errorCode, CKSString* errorText) {
    CKSBrokerCall call(*this, u" GetPolicy");
    CKSRpcArgs& request = call.Request();
    // The members go out in the order they are set here, and the test checks that order. Null
    // arguments are sent as empty strings.
    request.SetStringA(u"CLIENT", clientKind ? clientKind : "");
    request.SetStringA(u"CLIENT_VERSION", clientVersion ? clientVersion : "");
    request.SetStringA(u"MANUFACTURER", kManufacturer);
    request.SetString(u"CLIENT_UUID", m_strOwnId);
    KSAddDeviceInfo(m_strComputerId, request);
    if (!call.Invoke("Quillane.get_policy", errorCode, errorText)) return false;
    ReadGeneralPolicy(call.Reply(), policy, *this);
    return true;
}

bool CKSBrokerCommunicator::GetUserPolicy(const WCHAR* sessionId, CKSUserPolicy& policy, std::int32_t* errorCode,
                                          CKSString* errorText) {
    // The reset comes before the call, so after a failure the caller holds a policy with no flags
    // set and not marked valid, rather than the rights of an earlier session.
    policy.Reset();
    CKSBrokerCall call(*this, u" GetUserPolicy");
    call.Request().SetString(u"SESSION_ID", sessionId ? sessionId : u"");
    if (!call.Invoke("Quillane.get_user_policy", errorCode, errorText)) return false;
    ParseUserPolicy(call.Reply(), policy);
    return true;
}

bool CKSBrokerCommunicator::ValidateSession(const WCHAR* sessionId, std::int32_t* errorCode, CKSString* errorText) {
    CKSBrokerCall call(*this, u" ValidateSession");
    call.Request().SetString(u"SESSION_ID", sessionId ? sessionId : u"");
    // A broker error code other than 0 also makes this false, so a false result can mean a refused
    // session as well as a failed call. Both output pointers may be null.
    return call.Invoke("Quillane.validate_session", errorCode, errorText);
}

void CKSBrokerCommunicator::ParseUserPolicy(CKSRpcArgs& reply, CKSUserPolicy& policy) {
    static const struct {
        const WCHAR* name;
        std::uint32_t bit;
    } kFlags[] = {
        {u"SC_REMOVE_CLOSE_ALL", CKSUserPolicy::SC_REMOVE_CLOSE_ALL},
        {u"SC_REMOVE_TERM_SESSION", CKSUserPolicy::SC_REMOVE_TERM_SESSION},
        {u"SC_REMOVE_NOTIFY_CB", CKSUserPolicy::SC_REMOVE_NOTIFY_CB},
        {u"ON_EXIT_CLOSE_ALL", CKSUserPolicy::ON_EXIT_CLOSE_ALL},
        {u"USB_ENABLED", CKSUserPolicy::USB_ENABLED},
        {u"ALLOW_MANAGE_RESOURCES", CKSUserPolicy::ALLOW_MANAGE_RESOURCES},
        {u"ALLOW_INVITATIONS", CKSUserPolicy::ALLOW_INVITATIONS},
        {u"ON_CONNECT_EXIT", CKSUserPolicy::ON_CONNECT_EXIT},
        {u"ON_DISCONNECT_LOGOUT", CKSUserPolicy::ON_DISCONNECT_LOGOUT},
        {u"REQUIRE_HOVER_MENU_CHECK", CKSUserPolicy::REQUIRE_HOVER_MENU_CHECK},
        {u"SINGLE_SELECTION", CKSUserPolicy::SINGLE_SELECTION},
    };
    // Each bit of the table is set or cleared, whatever the policy held before. Bits outside the
    // table are left alone.
    for (const auto& flag : kFlags) ReadFlag(reply, flag.name, policy, flag.bit);
    policy.m_valid = true;
    // The placeholders are filled by position, so the arguments must keep the order of the text.
    // ALLOW_INVITATIONS, ON_DISCONNECT_LOGOUT and SINGLE_SELECTION are read but not part of this
    // summary.
    kes::Log::Dig(u"CloseConnections({}), TerminateSession({}), and NotifyCB({}) on SC removal, "
                  u"CloseConnectionsOnExit({}), USB({}), ManagementAllowed({}), ExitOnConnect({}), HoverCheck({})",
                  TrueFalse(policy, CKSUserPolicy::SC_REMOVE_CLOSE_ALL),
                  TrueFalse(policy, CKSUserPolicy::SC_REMOVE_TERM_SESSION),
                  TrueFalse(policy, CKSUserPolicy::SC_REMOVE_NOTIFY_CB),
                  TrueFalse(policy, CKSUserPolicy::ON_EXIT_CLOSE_ALL), TrueFalse(policy, CKSUserPolicy::USB_ENABLED),
                  TrueFalse(policy, CKSUserPolicy::ALLOW_MANAGE_RESOURCES),
                  TrueFalse(policy, CKSUserPolicy::ON_CONNECT_EXIT),
                  TrueFalse(policy, CKSUserPolicy::REQUIRE_HOVER_MENU_CHECK));
}

// Fills the message from the first content member found, in the order HTML, text, URL, path; later
// ones are then ignored. Caption and size are read apart from that choice. Without a content
// member the old text and kind stay.
bool CKSBrokerCommunicator::ParseMessage(CKSRpcArgs& reply, CKSMessage& message) {
    CKSRpcValue caption = reply.GetMember(u"MESSAGE_CAPTION");
    if (IsPresent(caption)) message.m_caption = TextOf(caption);

    if (CKSRpcValue html = reply.GetMember(u"MESSAGE_HTML"); IsPresent(html)) {
        // The kind is set even when the data can't be decoded. The text is then empty, and the
        // return value reports that there is nothing to show.
        message.m_text = Base64Text(html);
        message.m_kind = CKSMessage::KIND_HTML;
    } else if (CKSRpcValue text = reply.GetMember(u"MESSAGE_TEXT"); IsPresent(text)) {
        message.m_text = TextOf(text);
        message.m_kind = CKSMessage::KIND_TEXT;
    } else if (CKSRpcValue url = reply.GetMember(u"MESSAGE_URL"); IsPresent(url)) {
        message.m_text = Base64Text(url);
        message.m_kind = CKSMessage::KIND_URL;
    } else if (CKSRpcValue path = reply.GetMember(u"MESSAGE_PATH"); IsPresent(path)) {
        const CKSString where = Base64Text(path);
        const CKSString address = GetAddress();
        message.m_text.Format(u"%s://%s/%s", u"https", static_cast<const WCHAR*>(address),
                              static_cast<const WCHAR*>(where));
        message.m_kind = CKSMessage::KIND_URL;
    }

    CKSRpcValue width = reply.GetMember(u"MESSAGE_WIDTH");
    if (IsPresent(width)) {
        width.SetStrictType(true);
        // The width is kept aside until the height is known to be there, so a lone width changes
        // nothing. Strict typing turns a string "640" into 0.
        const std::int32_t w = width.GetInt();
        CKSRpcValue height = reply.GetMember(u"MESSAGE_HEIGHT");
        if (IsPresent(height)) {
            height.SetStrictType(true);
            message.m_width = w;
            message.m_height = height.GetInt();
        }
    }
    // Judges the message as it now stands, not what this reply brought. A message kept from an
    // earlier reply also gives true.
    return message.m_kind != CKSMessage::KIND_NONE && !message.m_text.IsEmpty();
}
