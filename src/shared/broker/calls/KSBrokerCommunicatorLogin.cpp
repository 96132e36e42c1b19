// The client's broker login: credentials or the second step of a RADIUS login, this machine's
// facts, and the reading of the session, policy, redirect, RADIUS challenge and accepted
// certificates from the reply.
#include "shared/broker/records/KSUserPolicy.h"
#include "platform/rt/WinError.h"
#include "shared/broker/records/KSAcceptedCertificate.h"
#include "shared/broker/calls/KSBrokerCommunicator.h"
#include "shared/broker/calls/KSClientFacts.h"
#include "shared/broker/records/KSLoginInfo.h"
#include "shared/broker/calls/KSLoginMembers.h"
#include "shared/broker/calls/KSReplyMembers.h"
#include "shared/broker/rpc/KSRpcValue.h"
#include "shared/broker/calls/KSStripEscapedTags.h"
#include "shared/logging/Log.h"

#include <xmlrpc-c/base.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

using namespace win;
using kes::broker::IsType;
using kes::broker::ReadTextOrEmpty;

namespace {

// The broker's answer to a certificate login that matched several accounts.
constexpr std::int32_t kChooseCertificate = 135;
// xmlrpc-c's internal and type fault codes.
constexpr std::int32_t kInternalFault = -500;
// Used when the certificate list in a reply can't be read but the error code is still 0.
constexpr std::int32_t kTypeFault = -501;

// A member of another type counts as false, so an integer 1 does not switch a flag on.
bool ReadBool(CKSRpcArgs& args, const WCHAR* name) {
    CKSRpcValue value = args.GetMember(name);
    return IsType(value, XMLRPC_TYPE_BOOL) && value.GetBool();
}

// The base64 member's bytes as ANSI text; false when missing, not base64 or empty.
bool ReadBase64Text(CKSRpcArgs& args, const WCHAR* name, CKSString& out) {
    CKSRpcValue value = args.GetMember(name);
    if (!IsType(value, XMLRPC_TYPE_BASE64)) return false;
    xmlrpc_env env;
    xmlrpc_env_init(&env);
    std::size_t length = 0;
    const unsigned char* bytes = nullptr;
    // xmlrpc-c hands back an allocated copy without a terminating zero. The length must therefore
    // go to the string, and the copy must be freed here, also when it is empty.
    xmlrpc_read_base64(&env, value.GetValue(), &length, &bytes);
    const bool ok = !env.fault_occurred && bytes && length > 0;
    // On failure out keeps its old value, so a caller that needs it empty must clear it first, as
    // Login does.
    if (ok) out = CKSString(reinterpret_cast<const char*>(bytes), static_cast<int>(length));
    if (bytes) std::free(const_cast<unsigned char*>(bytes));
    xmlrpc_env_clean(&env);
    return ok;
}

// A failure lands in the login's own error fields, so Login can return false at once without
// setting a code.
bool AddEncrypted(CKSRpcArgs& request, const WCHAR* name, const CKSString& text, KSLOGININFO& info) {
    return kes::broker::AddEncryptedMember(request, name, text, info.m_errorCode, info.m_errorText);
}

}  // namespace

// Returns true only if the call succeeded and any certificate list was readable. A false return
// can still carry data: with kChooseCertificate the accepted certificates are filled in for the
// caller to choose from.
bool CKSBrokerCommunicator::Login(KSLOGININFO& info) {
    CKSBrokerCall call(*this, u" Quillane.login");
    CKSRpcArgs& request = call.Request();
    // The struct is reused between attempts, and the checks after the call take 0 to mean that no
    // error was set, so an old code must not survive.
    info.m_errorCode = 0;
    info.m_errorText.Empty();

    KSAddCertificateList(info.m_certificates, request);
    // The RADIUS session id picks the step. Empty means a first login with credentials; otherwise
    // only the answer or the push goes out with the id, and user name and password are ignored.
    if (info.m_radiusSessionId.IsEmpty()) {
        if (!info.m_userId.IsEmpty()) request.SetString(u"USER_ID", info.m_userId);
        if (!info.m_userName.IsEmpty()) request.SetString(u"USERNAME", info.m_userName);
        // Sent even when empty, unlike the optional members around it. If encryption fails, Login
        // returns before Invoke and nothing reaches the broker.
        if (!AddEncrypted(request, u"SECURE_PASSWORD", info.m_password, info)) return false;
        request.SetString(u"ENCRYPTED_PASSWORD", info.m_encryptedPassword);
        if (!info.m_pin.IsEmpty()) request.SetString(u"PIN", info.m_pin);
        if (!info.m_token.IsEmpty()) request.SetString(u"TOKEN", info.m_token);
        if (!info.m_domain.IsEmpty()) request.SetString(u"DOMAIN", info.m_domain);
    } else {
        // A push replaces the typed answer, so a token still in info is not sent.
        if (info.m_radiusPush)
            request.SetBool(u"RADIUS_PUSH", true);
        else if (!AddEncrypted(request, u"TOKEN", info.m_token, info))
            return false;
        request.SetBase64(u"RADIUS_SESSION_ID", info.m_radiusSessionId, info.m_radiusSessionId.GetLength());
    }
    if (info.m_authenticateOnly) {
        request.SetBool(u"AUTHENTICATE_ONLY", true);
        kes::Log::Dig(u"Login with authenticate only");
    }

    kes::broker::AddLoginClientFacts(request, m_strOwnId, m_strComputerId, m_viewers, info.m_clientName,
                                     info.m_clientVersion.c_str());

    // An error reported by the broker also gives false here, with its code and text in info: ERROR
    // 12 returns false and leaves 12 in m_errorCode.
    bool ok = call.Invoke("Quillane.login", &info.m_errorCode, &info.m_errorText);
    // A failed call must never read as an accepted login, which callers tell by the code.
    if (!ok && info.m_errorCode == 0) info.m_errorCode = kInternalFault;
    CKSRpcArgs& reply = call.Reply();

    if (ok) {
        info.m_redirectAddress.Empty();
        ReadTextOrEmpty(reply, u"REDIRECT_ADDRESS", info.m_redirectAddress);
        // The request has already used the old id. Clearing it ends the challenge, so the next
        // Login sends credentials again unless this reply opens a new one. After a failed call the
        // id stays and the second step can be repeated.
        info.m_radiusSessionId.Empty();
        if (ReadBool(reply, u"REQUIRE_RADIUS_CHECK")) {
            ReadBase64Text(reply, u"RADIUS_SESSION_ID", info.m_radiusSessionId);
            info.m_radiusAllowPush = ReadBool(reply, u"RADIUS_ALLOW_PUSH");
            const struct {
                const WCHAR* name;
                CKSString* field;
            } texts[] = {{u"RADIUS_LABEL_LOGIN", &info.m_radiusLoginLabel},
                         {u"RADIUS_LABEL_PUSH", &info.m_radiusPushLabel},
                         {u"RADIUS_PROMPT", &info.m_radiusPrompt},
                         {u"RADIUS_TITLE", &info.m_radiusTitle}};
            for (const auto& t : texts) {
                CKSString text;
                if (ReadTextOrEmpty(reply, t.name, text)) *t.field = KSStripEscapedTags(text);
            }
        } else if (!info.m_authenticateOnly) {
            // The reply of a full login replaces what an earlier one left. A pending challenge or
            // an authenticate-only check skips this branch and keeps the current session.
            info.m_userPolicy.Reset();
            info.m_sessionId.Empty();
            ReadTextOrEmpty(reply, u"SESSION_ID", info.m_sessionId);
            info.m_brokerUserName.Empty();
            ReadTextOrEmpty(reply, u"USERNAME", info.m_brokerUserName);
            ReadTextOrEmpty(reply, u"USER_ID", info.m_brokerUserId);
            info.m_sessionImageId.Empty();
            ReadTextOrEmpty(reply, u"SESSION_IMAGE_ID", info.m_sessionImageId);
            ParseUserPolicy(reply, info.m_userPolicy);
            info.m_invitationCount = 0;
            // Depends on the policy parsed just before. Without the permission, or with a count
            // that is not an integer, the count stays 0.
            if (info.m_userPolicy.IsSet(CKSUserPolicy::ALLOW_INVITATIONS)) {
                CKSRpcValue count = reply.GetMember(u"INVITATION_COUNT");
                if (IsType(count, XMLRPC_TYPE_INT)) info.m_invitationCount = count.GetInt();
            }
        }
        // An authenticate-only login the broker answered without error is accepted as it stands.
    }

    // Stands outside the success branch because kChooseCertificate arrives as a failed call yet
    // carries the list. The reply check keeps out calls that got no answer.
    if (call.GetReplyValue() && (info.m_errorCode == 0 || info.m_errorCode == kChooseCertificate)) {
        if (!KSReadAcceptedCertificates(reply, info.m_acceptedCertificates, info.m_errorCode, info.m_errorText)) {
            // A code set by the reader is kept. By now the session fields may already be filled,
            // so callers must go by the result and not by a session id.
            if (info.m_errorCode == 0) info.m_errorCode = kTypeFault;
            return false;
        }
    }
    return ok;
}
