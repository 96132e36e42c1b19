/*
 * Copies the source while replacing each name between two percent signs, and measures the result
 * before it touches the caller's buffer. A name is looked up in three steps: the exact environment
 * entry, an entry that differs only in case, then the built-in folder defaults. A value goes in as
 * it is and is not scanned again for names.
 */
#include "platform/process/Environment.h"

#include "platform/file/KnownFolders.h"
#include "platform/rt/WinError.h"
#include "platform/text/Text.h"

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

extern char** environ;

namespace win {
namespace {

std::optional<std::u16string> Windows(const std::u16string& name) {
    struct Default {
        const char16_t* name;
        KnownFolder folder;
    };
    static const Default defaults[] = {
        {u"SystemRoot", KnownFolder::Windows},      {u"windir", KnownFolder::Windows},
        {u"ProgramData", KnownFolder::ProgramData}, {u"ALLUSERSPROFILE", KnownFolder::ProgramData},
        {u"ProgramFiles", KnownFolder::ProgramFiles}, {u"USERPROFILE", KnownFolder::Profile},
        {u"APPDATA", KnownFolder::RoamingAppData},  {u"LOCALAPPDATA", KnownFolder::LocalAppData},
        {u"TEMP", KnownFolder::Temp},               {u"TMP", KnownFolder::Temp},
    };
    if (_wcsicmp(name.c_str(), u"SystemDrive") == 0) return u"C:";
    for (const auto& d : defaults)
        if (_wcsicmp(name.c_str(), d.name) == 0) return KnownFolderPath(d.folder);
    return std::nullopt;
}

std::optional<std::u16string> Lookup(const std::u16string& name) {
    const std::string narrow = Utf16ToUtf8(name);
    // A variable set to nothing is still found, so the folder default does not replace it.
    if (const char* value = std::getenv(narrow.c_str())) return Utf8ToUtf16(value);
    for (char** e = environ; e && *e; ++e) {
        const char* eq = std::strchr(*e, '=');
        if (!eq || eq == *e) continue;
        const std::u16string key = Utf8ToUtf16(std::string_view(*e, static_cast<std::size_t>(eq - *e)));
        if (_wcsicmp(key.c_str(), name.c_str()) == 0) return Utf8ToUtf16(eq + 1);
    }
    return Windows(name);
}

}  // namespace

DWORD ExpandEnvironmentStringsW(LPCWSTR source, LPWSTR destination, DWORD size) {
    if (!source) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    const std::u16string_view in(source);
    std::u16string out;
    std::size_t i = 0;
    while (i < in.size()) {
        if (in[i] == u'%') {
            const std::size_t end = in.find(u'%', i + 1);
            // A lone % as in 100% finds no partner and %% encloses no name; both fall through and
            // are copied one character at a time.
            if (end != std::u16string_view::npos && end > i + 1) {
                const std::u16string name(in.substr(i + 1, end - i - 1));
                if (auto value = Lookup(name)) {
                    out += *value;
                    i = end + 1;
                    continue;
                }
                // Unknown: the text stays, and its closing % may open the next name.
                out += in.substr(i, end - i);
                // With A unknown and B set to x, %A%B% gives %A here, then goes on at the second %
                // and ends as %Ax.
                i = end;
                continue;
            }
        }
        out += in[i++];
    }
    const DWORD needed = static_cast<DWORD>(out.size() + 1);
    // A null or short buffer is left unwritten, and the caller learns the size to bring from the
    // result.
    if (destination && size >= needed) {
        std::char_traits<WCHAR>::copy(destination, out.data(), out.size());
        destination[out.size()] = 0;
    }
    SetLastError(ERROR_SUCCESS);
    return needed;
}

}  // namespace win
