/*
 * Turns the certificate array of a login reply into list records. The error code is both input and
 * output: it first decides whether to read at all, and then receives the fault of a malformed
 * member.
 */
#include "shared/broker/records/KSAcceptedCertificate.h"
#include "shared/broker/rpc/KSRpcArgsArray.h"

bool KSReadAcceptedCertificates(CKSRpcArgs& reply, CKSList<_KSAcceptedCertificate>& list, std::int32_t& errorCode,
                                CKSString& errorText) {
    // Another error is no failure of this step, so it gives true and keeps the call's own code and
    // text.
    if (errorCode != 0 && errorCode != 135) return true;
    CKSRpcValue member = reply.GetMember(u"ACCEPTED_CERT_LIST");
    if (!member.GetValue()) return true;
    CKSRpcArgsArray items(member.GetValue());
    if (items.GetErrorCode() != 0 || !items.GetArray()) {
        errorCode = items.GetErrorCode();
        errorText = items.GetErrorText();
        return false;
    }
    // Cleared only after the array is confirmed, so the early returns above keep the old entries,
    // while an empty array empties the list.
    list.RemoveAll();
    for (std::int32_t i = 0; i < items.GetItemCount(); ++i) {
        CKSRpcValue item = items.GetItem(i);
        if (!item.GetValue() || xmlrpc_value_type(item.GetValue()) != XMLRPC_TYPE_STRUCT) continue;
        CKSRpcArgs entry(item.GetValue());
        CKSRpcValue id = entry.GetMember(u"CERT_ID");
        CKSRpcValue name = entry.GetMember(u"DISPLAY_NAME");
        if (!id.GetValue() || !name.GetValue()) continue;
        _KSAcceptedCertificate certificate;
        certificate.m_id = id.GetInt();
        certificate.m_displayName = name.GetString();
        CKSRpcValue user = entry.GetMember(u"USERNAME");
        // The user name is optional; without it the field stays empty and the entry is still
        // added.
        if (user.GetValue()) certificate.m_userName = user.GetString();
        list.AddTail(certificate);
    }
    return true;
}
