// Whether a named kernel object found already existing was made by this process's own account:
// one that another account of the machine made first (open to all) must not be used, since
// whatever goes through it reaches that account.
#pragma once
#include "platform/rt/WinTypes.h"

#include <string>

// True when the object's owner is the calling process's user. `owner`, when given, gets the
// owner's SID text (or the error) for the log.
bool KSIsOwnedByCurrentUser(win::HANDLE object, std::u16string* owner = nullptr);
