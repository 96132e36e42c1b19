/*
 * Builds the environment for a program that will run as a token's user, as one malloc'd UTF-16
 * block. Variables are gathered in a map, first from this process or a default PATH, then from the
 * token's identity and session, so the user's values replace inherited ones. The map is then
 * flattened in its own order. The caller owns the block and returns it to DestroyEnvironmentBlock.
 */
#include "platform/security/EnvironmentBlock.h"

#include "platform/file/Path.h"
#include "platform/rt/Root.h"
#include "platform/security/UserToken.h"
#include "platform/text/Text.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

extern char** environ;

namespace win {
namespace {

// Variables that belong to the caller's own account or process, never handed to another user.
constexpr const char* kPerUser[] = {
    "HOME",          "USER",           "LOGNAME",         "USERNAME",       "USERPROFILE",   "APPDATA",
    "LOCALAPPDATA",  "TEMP",           "TMP",             "TMPDIR",         "MAIL",          "SHELL",
    "PWD",           "OLDPWD",         "XDG_RUNTIME_DIR", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME",
    "XDG_STATE_HOME", "DBUS_SESSION_BUS_ADDRESS", "KESTROVA_SERVICE_NAME", "KESTROVA_SESSION_ID", "KESTROVA_ROOT",
};

// Ordering without case gives the block its sort order and also makes "Path" and "PATH" one entry,
// where a later assignment replaces the value.
struct NoCase {
    bool operator()(const std::u16string& a, const std::u16string& b) const { return _wcsicmp(a.c_str(), b.c_str()) < 0; }
};

bool PerUser(const std::string& name) {
    for (const char* n : kPerUser)
        if (name == n) return true;
    return false;
}

}  // namespace

BOOL CreateEnvironmentBlock(LPVOID* environment, HANDLE token, BOOL inherit) {
    if (!environment) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    detail::Identity who;
    DWORD session = 0;
    TOKEN_TYPE type = TokenPrimary;
    // On this and every other failure the caller's pointer is left unwritten.
    if (!detail::TokenFacts(token, TOKEN_QUERY, who, session, type)) return FALSE;

    std::map<std::u16string, std::u16string, NoCase> vars;
    if (inherit) {
        for (char** e = environ; e && *e; ++e) {
            const std::string entry(*e);
            const std::size_t eq = entry.find('=');
            // Entries with no '=' or an empty name are dropped. Only the first '=' splits, so
            // "A=b=c" gives the name A and the value "b=c".
            if (eq == std::string::npos || eq == 0 || PerUser(entry.substr(0, eq))) continue;
            vars[Utf8ToUtf16(entry.substr(0, eq))] = Utf8ToUtf16(entry.substr(eq + 1));
        }
    } else {
        vars[u"PATH"] = u"/usr/local/bin:/usr/bin:/bin";
    }
    // LocalSystem's profile is the system one, as on Windows.
    const std::u16string profile =
        who.localSystem ? u"C:\\Windows\\System32\\config\\systemprofile" : u"C:\\Users\\" + who.userName;
    vars[u"HOME"] = Utf8ToUtf16(ToLinuxPath(profile));
    vars[u"USER"] = who.userName;
    vars[u"LOGNAME"] = who.userName;
    vars[u"USERNAME"] = who.userName;
    vars[u"USERPROFILE"] = profile;
    vars[u"APPDATA"] = profile + u"\\AppData\\Roaming";
    vars[u"LOCALAPPDATA"] = profile + u"\\AppData\\Local";
    const std::u16string temp = who.localSystem ? u"C:\\Windows\\Temp" : profile + u"\\AppData\\Local\\Temp";
    vars[u"TEMP"] = temp;
    vars[u"TMP"] = temp;
    vars[u"KESTROVA_SESSION_ID"] = Utf8ToUtf16(std::to_string(session));
    vars[u"KESTROVA_ROOT"] = Utf8ToUtf16(PlatformRoot());

    // Each string ends in a zero and one more closes the block: a lone A=1 takes 3 + 1 + 1 = 5
    // units, or 10 bytes.
    std::u16string block;
    for (const auto& [name, value] : vars) {
        block += name;
        block += u'=';
        block += value;
        block += u'\0';
    }
    block += u'\0';
    auto* out = static_cast<WCHAR*>(std::malloc(block.size() * sizeof(WCHAR)));
    if (!out) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    std::memcpy(out, block.data(), block.size() * sizeof(WCHAR));
    *environment = out;
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

BOOL DestroyEnvironmentBlock(LPVOID environment) {
    // Must stay the counterpart of the malloc above; free also accepts null.
    std::free(environment);
    return TRUE;
}

}  // namespace win
