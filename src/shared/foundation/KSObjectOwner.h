// Whether a named kernel object found already existing was made by the account expected:
// one that another account of the machine made first (open to all) must not be used, since
// whatever goes through it reaches that account.
#pragma once
#include "platform/rt/WinTypes.h"
#include "platform/security/Security.h"

#include <string>

// True when the object's owner is `expected` (never when `expected` is null). `owner`, when
// given, gets the owner's SID text (or the error) for the log.
bool KSIsOwnedBy(win::HANDLE object, win::PSID expected, std::u16string* owner);

// True when the object's owner is the calling process's user. `owner` as for KSIsOwnedBy.
bool KSIsOwnedByCurrentUser(win::HANDLE object, std::u16string* owner = nullptr);
