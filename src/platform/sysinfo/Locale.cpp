#include "platform/sysinfo/Locale.h"

#include "platform/text/Text.h"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>

namespace win {
namespace {

struct LocaleInfo {
    LCID lcid;
    const char16_t* name;  // "en-US"
    const char16_t* language;
    const char16_t* country;
    const char16_t* display;
};

constexpr LocaleInfo kLocales[] = {
    {0x0409, u"en-US", u"English", u"United States", u"English (United States)"},
    {0x0809, u"en-GB", u"English", u"United Kingdom", u"English (United Kingdom)"},
    {0x0407, u"de-DE", u"German", u"Germany", u"German (Germany)"},
    {0x040C, u"fr-FR", u"French", u"France", u"French (France)"},
    {0x0410, u"it-IT", u"Italian", u"Italy", u"Italian (Italy)"},
    {0x0413, u"nl-NL", u"Dutch", u"Netherlands", u"Dutch (Netherlands)"},
    {0x0416, u"pt-BR", u"Portuguese", u"Brazil", u"Portuguese (Brazil)"},
    {0x041D, u"sv-SE", u"Swedish", u"Sweden", u"Swedish (Sweden)"},
    {0x0411, u"ja-JP", u"Japanese", u"Japan", u"Japanese (Japan)"},
    {0x0C0A, u"es-ES", u"Spanish", u"Spain", u"Spanish (Spain, International Sort)"},
};

std::mutex g_lock;
std::optional<std::string> g_systemOverride;

// "de_DE.UTF-8@euro" -> the entry for de-DE; anything unknown is en-US.
const LocaleInfo& FromLinux(const std::string& linux) {
    std::string tag = linux.substr(0, linux.find_first_of(".@"));
    for (char& c : tag)
        if (c == '_') c = '-';
    for (const auto& l : kLocales)
        if (_wcsicmp(Utf8ToUtf16(tag).c_str(), l.name) == 0) return l;
    return kLocales[0];
}

std::string Env(const char* name) {
    const char* v = std::getenv(name);
    return v && *v ? v : "";
}

const LocaleInfo& User() {
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"})
        if (std::string v = Env(name); !v.empty()) return FromLinux(v);
    return kLocales[0];
}

const LocaleInfo& System() {
    {
        std::lock_guard<std::mutex> g(g_lock);
        if (g_systemOverride) return FromLinux(*g_systemOverride);
    }
    for (const char* file : {"/etc/default/locale", "/etc/locale.conf"}) {
        std::ifstream in(file);
        std::string line;
        while (std::getline(in, line)) {
            if (line.rfind("LANG=", 0) != 0) continue;
            std::string v = line.substr(5);
            if (!v.empty() && v.front() == '"') v = v.substr(1, v.find('"', 1) - 1);
            return FromLinux(v);
        }
    }
    return kLocales[0];
}

const LocaleInfo* Find(LCID lcid) {
    if (lcid == LOCALE_USER_DEFAULT || lcid == 0) return &User();
    if (lcid == LOCALE_SYSTEM_DEFAULT) return &System();
    if (lcid == LOCALE_INVARIANT) return &kLocales[0];
    for (const auto& l : kLocales)
        if (l.lcid == (lcid & 0xFFFF)) return &l;
    return nullptr;
}

int Answer(const std::u16string& text, LPWSTR out, int size) {
    const int need = static_cast<int>(text.size() + 1);
    if (size == 0) return need;
    if (!out || size < need) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    std::memcpy(out, text.c_str(), need * sizeof(WCHAR));
    return need;
}

}  // namespace

LCID GetUserDefaultLCID() { return User().lcid; }
LCID GetSystemDefaultLCID() { return System().lcid; }
LANGID GetUserDefaultLangID() { return static_cast<LANGID>(User().lcid); }
LANGID GetSystemDefaultLangID() { return static_cast<LANGID>(System().lcid); }
LANGID GetUserDefaultUILanguage() { return static_cast<LANGID>(User().lcid); }

// Unlike GetLocaleInfoW, the name functions have no size query: a size of 0 is a short buffer.
int GetUserDefaultLocaleName(LPWSTR name, int size) { return Answer(User().name, name, size > 0 ? size : -1); }
int GetSystemDefaultLocaleName(LPWSTR name, int size) { return Answer(System().name, name, size > 0 ? size : -1); }

int GetLocaleInfoW(LCID locale, LCTYPE type, LPWSTR data, int size) {
    if (size < 0 || (size > 0 && !data)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    const LocaleInfo* l = Find(locale);
    if (!l) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    std::u16string text;
    const std::u16string name = l->name;
    switch (type & ~LOCALE_NOUSEROVERRIDE) {
        case LOCALE_ILANGUAGE: {
            static const char16_t digits[] = u"0123456789abcdef";
            for (int shift = 12; shift >= 0; shift -= 4) text += digits[(l->lcid >> shift) & 15];
            break;
        }
        case LOCALE_SNAME: text = name; break;
        case LOCALE_SISO639LANGNAME: text = name.substr(0, name.find(u'-')); break;
        case LOCALE_SISO3166CTRYNAME: text = name.substr(name.find(u'-') + 1); break;
        case LOCALE_SENGLISHDISPLAYNAME: text = l->display; break;
        case LOCALE_SENGLISHLANGUAGENAME: text = l->language; break;
        case LOCALE_SENGLISHCOUNTRYNAME: text = l->country; break;
        default: SetLastError(ERROR_INVALID_FLAGS); return 0;
    }
    return Answer(text, data, size);
}

namespace test {
void SetSystemLocale(std::optional<std::string> linuxName) {
    std::lock_guard<std::mutex> g(g_lock);
    g_systemOverride = std::move(linuxName);
}
}  // namespace test

}  // namespace win
