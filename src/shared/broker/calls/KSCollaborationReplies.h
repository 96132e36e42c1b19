// What the client's collaboration, location, session-image and enrollment calls read from a
// broker reply that carries no error. Kept apart from the calls so that each reading rule can
// be tried on a reply built in place.
#pragma once
#include "platform/rt/WinTypes.h"
#include "shared/broker/records/KSInvitationInfo.h"
#include "shared/broker/records/KSLocationInfo.h"
#include "shared/broker/rpc/KSRpcArgs.h"
#include "shared/foundation/KSList.h"
#include "shared/foundation/KSString.h"

#include <cstdint>
#include <string>
#include <vector>

namespace kes::broker {

// Appends to the four arrays; the two of each list grow independently. False when
// INVITE_USERS or INVITE_EXPIRATION_INTERVALS is not an array. allowEmail is left alone when
// ALLOW_GENERATE_EMAIL is absent.
bool ReadInviteUsers(CKSRpcArgs& reply, std::vector<CKSString>& userNames, std::vector<std::int32_t>& userIds,
                     std::vector<std::int32_t>& intervals, std::vector<CKSString>& intervalTexts, bool& allowEmail);
// True without INVITES; false when it is not an array.
bool ReadInviteList(CKSRpcArgs& reply, std::vector<KSINVITATIONINFO>& invites);
// Empties the list first; false when LOCATION_LIST is absent or not an array.
bool ReadLocationList(CKSRpcArgs& reply, CKSList<KSLOCATIONINFO>& locations);
// SESSION_IMAGE into the file at path (created or truncated); no image leaves an empty file.
bool WriteSessionImage(CKSRpcArgs& reply, const win::WCHAR* path, std::int32_t* errorCode, CKSString* errorText);
void ReadEnrollment(CKSRpcArgs& reply, bool& enrolled, CKSString& userName);

// Where the client keeps the session image: its per-user data folder, which a standard user
// can write (the installation folder is not).
std::u16string SessionImagePath();

}  // namespace kes::broker
