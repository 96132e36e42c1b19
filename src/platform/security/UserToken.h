// Tokens of other accounts, as the session manager hands them out, and what a token stands for.
#pragma once
#include "platform/security/Identity.h"

namespace win::detail {

// A primary token of `who` in the session; the handle has TOKEN_ALL_ACCESS.
HANDLE NewUserToken(const Identity& who, DWORD session);
// The identity, session and type behind a token handle that grants `access`; false with the last
// error set otherwise.
bool TokenFacts(HANDLE token, DWORD access, Identity& who, DWORD& session, TOKEN_TYPE& type);
// The identity of a local Linux account by name; false when there is no such account.
bool AccountIdentity(const std::u16string& name, Identity& who);

}  // namespace win::detail
