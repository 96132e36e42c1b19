// Members both broker logins (the client's and the administrative one) send alike.
#pragma once
#include "platform/rt/WinTypes.h"
#include "shared/broker/calls/KSClientFacts.h"
#include "shared/foundation/KSList.h"
#include "shared/foundation/KSString.h"

#include <cstdint>

namespace kes::broker {

// The text encrypted as the broker reads SECURE_PASSWORD, as base64 member `name`. On failure
// the outputs hold the encryption's code (never 0) and text, and nothing is added.
bool AddEncryptedMember(CKSRpcArgs& request, const win::WCHAR* name, const CKSString& text, std::int32_t& errorCode,
                        CKSString& errorText);

// This machine's facts from MANUFACTURER to CLIENT_ATTRIBUTES, with the given client name and
// version.
void AddLoginClientFacts(CKSRpcArgs& request, const CKSString& ownId, const CKSString& computerId,
                         const CKSList<KSVIEWERINFO>& viewers, const CKSString& clientName, const char* clientVersion);

}  // namespace kes::broker
