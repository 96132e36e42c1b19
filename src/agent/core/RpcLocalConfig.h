// The three members of "Server.Config.Set" that change the desktop machine itself: local
// accounts (LOCAL_USERS), local group members (LOCAL_GROUPS) and values under
// HKEY_LOCAL_MACHINE (REGISTRY_KEYS). Each function takes the request's array and returns false
// only when the array is malformed, with a code and text that say where; single failures are
// logged and the rest goes on.
#pragma once
#include "platform/rt/WinTypes.h"
#include "shared/broker/rpc/KSRpcArgsArray.h"
#include "shared/foundation/KSString.h"

#include <cstdint>

bool KSSetLocalUserValues(CKSRpcArgsArray& users, std::int32_t* errorCode, CKSString* errorText);
bool SetLocalGroups(CKSRpcArgsArray& groups, std::int32_t* errorCode, CKSString* errorText);
bool SetRegistryKeys(CKSRpcArgsArray& keys, std::int32_t* errorCode, CKSString* errorText);

// Creates the account, or updates password, comment and full name of an existing one. status:
// the network-management status of the step that failed (0 on success); parmErr: the field the
// account creation refused.
bool SetLocalUser(const win::WCHAR* userName, const win::WCHAR* password, const win::WCHAR* comment,
                  const win::WCHAR* fullName, bool attachProfile, win::DWORD* status, win::DWORD* parmErr);
// True when a profile folder of the user exists; path is then its path, else empty.
bool GetUserProfilePath(const win::WCHAR* userName, CKSString& path);
// Whether the profile folder may be deleted or granted: a direct child of the profiles folder,
// itself a folder and no link.
bool IsProfileInProfilesFolder(const win::WCHAR* path);
