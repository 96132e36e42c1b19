// Remote desktop access for a local account: membership of "Remote Desktop Users" and a new
// generated password, handed out only in its protected form. No method or thread calls it yet.
#pragma once
#include "platform/rt/WinTypes.h"
#include "shared/foundation/KSString.h"

inline constexpr const win::WCHAR* KS_REMOTE_DESKTOP_USERS = u"Remote Desktop Users";

// Adds the user to the group (already a member counts as done; another failure is logged and
// the password is set all the same), then sets a new password of 12 to 16 characters and gives
// it protected for the current account (upper-case hex text). The protected text is empty when
// the password could not be protected or set. The password itself leaves no copy behind.
void AddUserToRemoteDesktopUsers(const win::WCHAR* user, CKSString& protectedPassword);

// The password text: letters, digits and punctuation, each character from the system's
// cryptographic generator. False when the generator failed (the text is then empty).
bool GenerateAccountPassword(int minimum, int maximum, CKSString& password);
