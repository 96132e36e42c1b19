/*
 * Sends the collaboration requests to the broker: invites, the user, invite and location lists,
 * the session image and the enrollment check. The methods share one path: build a CKSBrokerCall
 * with a trace word, fill Request(), run Invoke with the method name, and read Reply() only after
 * Invoke succeeded. Where a reply carries data, a function in kes::broker turns it into the
 * caller's outputs. CheckEnrollment goes by a user id; the other methods go by a session id.
 */
#include "shared/broker/calls/KSBrokerCommunicator.h"
#include "shared/broker/calls/KSCollaborationReplies.h"

// None of these calls logs a failure: the dialogs that ask log it with their own words.

namespace {

// For a call whose whole request is the session id and whose reply is not read: the result of
// Invoke is the answer.
bool SessionCall(CKSBrokerCommunicator& communicator, const win::WCHAR* traceWord, const char* method,
                 const win::WCHAR* sessionId, std::int32_t* errorCode, CKSString* errorText) {
    // Request and reply belong to this one object, so the members have to be set before Invoke
    // runs.
    CKSBrokerCall call(communicator, traceWord);
    call.Request().SetString(u"SESSION_ID", sessionId);
    return call.Invoke(method, errorCode, errorText);
}

// Like SessionCall, with the invite's number added. Cancelling and declining differ only in the
// method name they pass in.
bool InviteCall(CKSBrokerCommunicator& communicator, const win::WCHAR* traceWord, const char* method,
                const win::WCHAR* sessionId, std::int32_t inviteId, std::int32_t* errorCode, CKSString* errorText) {
    CKSBrokerCall call(communicator, traceWord);
    call.Request().SetString(u"SESSION_ID", sessionId);
    // SetInt is handed an unsigned value; the cast keeps the bits, so -1 goes in as 0xFFFFFFFF.
    call.Request().SetInt(u"INVITE_ID", static_cast<std::uint32_t>(inviteId));
    return call.Invoke(method, errorCode, errorText);
}

}  // namespace

// The name is passed twice: the wide text with a leading blank is the trace word, the narrow one
// is the method the broker is asked for.
bool CKSBrokerCommunicator::CancelInvite(const win::WCHAR* sessionId, std::int32_t inviteId, std::int32_t* errorCode,
                                         CKSString* errorText) {
    return InviteCall(*this, u" Quillane.cancel_invite", "Quillane.cancel_invite", sessionId, inviteId, errorCode,
                      errorText);
}

bool CKSBrokerCommunicator::DeclineInvite(const win::WCHAR* sessionId, std::int32_t inviteId, std::int32_t* errorCode,
                                          CKSString* errorText) {
    return InviteCall(*this, u" Quillane.decline_invite", "Quillane.decline_invite", sessionId, inviteId, errorCode,
                      errorText);
}

// No reply member is read, so true means that the call succeeded. A refusal reported as an error
// and a failed call both give false; errorCode and errorText are what tells them apart.
bool CKSBrokerCommunicator::IsHoverMenuAllowed(const win::WCHAR* sessionId, std::int32_t* errorCode,
                                               CKSString* errorText) {
    return SessionCall(*this, u" IsHoverMenuAllowed", "Quillane.is_hover_menu_allowed", sessionId, errorCode,
                       errorText);
}

// The expiration interval travels as text, unlike the numeric intervals that GetInviteUserList
// hands out. The caller learns success or failure only, as nothing is read from the reply.
bool CKSBrokerCommunicator::CollaborationRequest(const win::WCHAR* sessionId, const win::WCHAR* resourceId,
                                                 const win::WCHAR* inviteUserId, const win::WCHAR* expirationInterval,
                                                 const win::WCHAR* notes, bool sendEmail,
                                                 const win::WCHAR* displayName, std::int32_t* errorCode,
                                                 CKSString* errorText) {
    CKSBrokerCall call(*this, u" Quillane.collaboration_request");
    CKSRpcArgs& request = call.Request();
    request.SetString(u"SESSION_ID", sessionId);
    request.SetString(u"RESOURCE_ID", resourceId);
    request.SetString(u"INVITE_USER_ID", inviteUserId);
    request.SetString(u"EXPIRATION_INTERVAL", expirationInterval);
    request.SetString(u"INVITE_NOTES", notes);
    request.SetBool(u"SEND_INVITE_EMAIL", sendEmail);
    request.SetString(u"DISPLAY_NAME", displayName);
    return call.Invoke("Quillane.collaboration_request", errorCode, errorText);
}

// False has two sources: Invoke failed, or the reply could not be read. In the second case
// errorCode and errorText keep what the successful Invoke left there, so a caller must go by the
// return value and not by the code.
bool CKSBrokerCommunicator::GetInviteUserList(const win::WCHAR* sessionId, const win::WCHAR* resourceId,
                                              std::vector<CKSString>& userNames, std::vector<std::int32_t>& userIds,
                                              std::vector<std::int32_t>& intervals,
                                              std::vector<CKSString>& intervalTexts, bool& allowEmail,
                                              std::int32_t* errorCode, CKSString* errorText) {
    CKSBrokerCall call(*this, u" GetInviteUserList");
    call.Request().SetString(u"SESSION_ID", sessionId);
    call.Request().SetString(u"RESOURCE_ID", resourceId);
    if (!call.Invoke("Quillane.get_invite_users", errorCode, errorText)) return false;
    return kes::broker::ReadInviteUsers(call.Reply(), userNames, userIds, intervals, intervalTexts, allowEmail);
}

bool CKSBrokerCommunicator::GetInviteList(const win::WCHAR* sessionId, std::vector<KSINVITATIONINFO>& invites,
                                          std::int32_t* errorCode, CKSString* errorText) {
    CKSBrokerCall call(*this, u" Quillane.get_invite_list");
    call.Request().SetString(u"SESSION_ID", sessionId);
    if (!call.Invoke("Quillane.get_invite_list", errorCode, errorText)) return false;
    return kes::broker::ReadInviteList(call.Reply(), invites);
}

// The trace word and the broker's method name differ here; only the text given to Invoke reaches
// the broker as the method.
bool CKSBrokerCommunicator::GetLocationList(const win::WCHAR* sessionId, CKSList<KSLOCATIONINFO>& locations,
                                            std::int32_t* errorCode, CKSString* errorText) {
    CKSBrokerCall call(*this, u" GetLocationList");
    call.Request().SetString(u"SESSION_ID", sessionId);
    if (!call.Invoke("Quillane.location_list", errorCode, errorText)) return false;
    return kes::broker::ReadLocationList(call.Reply(), locations);
}

bool CKSBrokerCommunicator::GetSessionImage(const win::WCHAR* sessionId, const win::WCHAR* filePath,
                                            std::int32_t* errorCode, CKSString* errorText) {
    CKSBrokerCall call(*this, u" GetSessionImage");
    call.Request().SetString(u"SESSION_ID", sessionId);
    if (!call.Invoke("Quillane.session_image", errorCode, errorText)) return false;
    // The error outputs are passed on as well, because writing to filePath can still fail after
    // the broker has answered without error.
    return kes::broker::WriteSessionImage(call.Reply(), filePath, errorCode, errorText);
}

// The return value says whether the question was answered; the answer itself is in enrolled. On
// false, neither enrolled nor userName has been touched.
bool CKSBrokerCommunicator::CheckEnrollment(const win::WCHAR* userId, bool& enrolled, CKSString& userName,
                                            std::int32_t* errorCode, CKSString* errorText) {
    CKSBrokerCall call(*this, u" CheckEnrollment");
    // A null or empty user id is turned down before Invoke, with code 1 and the text "Missing
    // required parameter(USER_ID)".
    if (!userId || !*userId) {
        if (errorCode) *errorCode = 1;
        if (errorText) errorText->Format(u"Missing required parameter(%s)", u"USER_ID");
        return false;
    }
    call.Request().SetString(u"USER_ID", userId);
    if (!call.Invoke("Quillane.check_enrollment", errorCode, errorText)) return false;
    kes::broker::ReadEnrollment(call.Reply(), enrolled, userName);
    return true;
}
