// userenv: the environment of another account's programs.
#pragma once
#include "platform/rt/WinError.h"
#include "platform/rt/WinTypes.h"

namespace win {

// A UTF-16 block ("NAME=value" strings, then an empty one) for the token's user in the token's
// session: with `inherit` this process's environment without its per-user variables, otherwise a
// default PATH only; then the user's own: HOME (the Linux form of the profile folder), USER, LOGNAME,
// USERNAME, USERPROFILE, APPDATA, LOCALAPPDATA, TEMP and TMP (Windows forms), KESTROVA_SESSION_ID,
// and KESTROVA_ROOT (the one platform root of the machine). Names sorted without case. The token
// needs TOKEN_QUERY. Freed with DestroyEnvironmentBlock.
BOOL CreateEnvironmentBlock(LPVOID* environment, HANDLE token, BOOL inherit);
BOOL DestroyEnvironmentBlock(LPVOID environment);

}  // namespace win
