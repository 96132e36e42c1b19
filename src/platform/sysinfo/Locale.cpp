/*
 * Answers Windows' locale and date-format calls from Linux locale names. User() and System()
 * choose a name, from the environment or a test's override, and FromLinux() turns it into a
 * LocaleInfo; Find() does the same for an LCID. Answer() then hands one text back under the
 * Windows buffer rules. Nothing is cached, so a changed variable shows in the next call; the
 * override is the only changing state here, and g_lock guards it. Dates take a separate path that
 * ignores the locale: GetDateFormatW() checks the date, then FormatDate() expands the picture.
 */
#include "platform/sysinfo/Locale.h"

#include "platform/rt/Clock.h"
#include "platform/text/Text.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

namespace win {
namespace {

// One resolved locale, with every text already in UTF-16. The country is empty when the Linux name
// has none, and the name is then the language alone, without a hyphen.
struct LocaleInfo {
    LCID lcid;
    std::u16string name;  // "en-US"
    std::u16string language;
    std::u16string country;
    std::u16string display;
};

// Links an LCID and a Linux tag both ways: FromLinux() searches by tag, Find() by LCID. A new row
// makes the locale known to both.
struct Known {
    LCID lcid;
    const char* tag;  // "en_US"
    const char* display;
};
// Locales with their own LCID; the display names are Windows' own.
constexpr Known kKnown[] = {
    {0x0409, "en_US", "English (United States)"}, {0x0809, "en_GB", "English (United Kingdom)"},
    {0x0407, "de_DE", "German (Germany)"},        {0x040C, "fr_FR", "French (France)"},
    {0x0410, "it_IT", "Italian (Italy)"},          {0x0413, "nl_NL", "Dutch (Netherlands)"},
    {0x0416, "pt_BR", "Portuguese (Brazil)"},      {0x041D, "sv_SE", "Swedish (Sweden)"},
    {0x0411, "ja_JP", "Japanese (Japan)"},         {0x0C0A, "es_ES", "Spanish (Spain, International Sort)"},
};

struct Name {
    const char* code;
    const char* english;
};
// Codes are matched exactly, in lower case here and in upper case for the countries. A missing
// code is no error: FromLinux() then shows the code itself.
const Name kLanguages[] = {
    {"ar", "Arabic"},   {"cs", "Czech"},      {"da", "Danish"},    {"de", "German"},     {"el", "Greek"},
    {"en", "English"},  {"es", "Spanish"},    {"fi", "Finnish"},   {"fr", "French"},     {"he", "Hebrew"},
    {"hu", "Hungarian"}, {"it", "Italian"},   {"ja", "Japanese"},  {"ko", "Korean"},     {"nb", "Norwegian Bokm\u00e5l"},
    {"nl", "Dutch"},    {"pl", "Polish"},     {"pt", "Portuguese"}, {"ru", "Russian"},   {"sv", "Swedish"},
    {"tr", "Turkish"},  {"uk", "Ukrainian"},  {"zh", "Chinese"},
};
const Name kCountries[] = {
    {"AT", "Austria"},     {"AU", "Australia"},      {"BE", "Belgium"},        {"BR", "Brazil"},
    {"CA", "Canada"},      {"CH", "Switzerland"},    {"CN", "China"},          {"CZ", "Czechia"},
    {"DE", "Germany"},     {"DK", "Denmark"},        {"ES", "Spain"},          {"FI", "Finland"},
    {"FR", "France"},      {"GB", "United Kingdom"}, {"GR", "Greece"},         {"HU", "Hungary"},
    {"IE", "Ireland"},     {"IL", "Israel"},         {"IN", "India"},          {"IT", "Italy"},
    {"JP", "Japan"},       {"KR", "Korea"},          {"MX", "Mexico"},         {"NL", "Netherlands"},
    {"NO", "Norway"},      {"NZ", "New Zealand"},    {"PL", "Poland"},         {"PT", "Portugal"},
    {"RU", "Russia"},      {"SE", "Sweden"},         {"TR", "T\u00fcrkiye"},  {"TW", "Taiwan"},
    {"UA", "Ukraine"},     {"US", "United States"},  {"ZA", "South Africa"},
};

// Returns null for a code not in the table, the empty country included, and leaves the fallback to
// the caller. N comes from the array, so rows can be added freely.
template <std::size_t N>
const char* Lookup(const Name (&table)[N], const std::string& code) {
    for (const Name& n : table)
        if (code == n.code) return n.english;
    return nullptr;
}

std::mutex g_lock;
std::optional<std::string> g_systemOverride;

// "de_CH.UTF-8@euro" -> German (Switzerland); "C", "POSIX" and nothing are en_US. Locales
// without an LCID of their own are custom ones, with names made of the language and country.
LocaleInfo FromLinux(const std::string& linux) {
    // Without a "." or "@" the search gives npos, and substr keeps the whole name.
    std::string tag = linux.substr(0, linux.find_first_of(".@"));
    if (tag.empty() || tag == "C" || tag == "POSIX") tag = "en_US";
    const std::size_t bar = tag.find('_');
    const std::string language = tag.substr(0, bar);
    // The npos test matters: npos + 1 wraps to 0, which would make "de" its own country.
    const std::string country = bar == std::string::npos ? "" : tag.substr(bar + 1);
    const char* languageName = Lookup(kLanguages, language);
    const char* countryName = Lookup(kCountries, country);
    LocaleInfo l;
    l.lcid = LOCALE_CUSTOM_UNSPECIFIED;
    l.name = Utf8ToUtf16(country.empty() ? language : language + "-" + country);
    l.language = Utf8ToUtf16(languageName ? languageName : language);  // the codes themselves when unnamed
    l.country = Utf8ToUtf16(countryName ? countryName : country);
    l.display = l.language + (country.empty() ? u"" : u" (" + l.country + u")");
    // An exact tag match replaces the custom LCID and the composed name. For es_ES, "Spanish
    // (Spain)" becomes "Spanish (Spain, International Sort)", while de_CH matches no row and stays
    // custom.
    for (const Known& k : kKnown) {
        if (tag == k.tag) {
            l.lcid = k.lcid;
            l.display = Utf8ToUtf16(k.display);
        }
    }
    return l;
}

// A variable set to nothing counts as unset, so User() moves on to the next one.
std::string Env(const char* name) {
    const char* v = std::getenv(name);
    return v && *v ? v : "";
}

// The first variable with a value decides alone, even when its language is not in the tables.
LocaleInfo User() {
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"})
        if (std::string v = Env(name); !v.empty()) return FromLinux(v);
    return FromLinux("");
}

// The system's locale is the environment's too: a service gets the system's from its
// manager, and tests can set it.
LocaleInfo System() {
    {
        // FromLinux() runs while the lock is held, because it reads the override by reference. The
        // lock is released before the environment is read.
        std::lock_guard<std::mutex> g(g_lock);
        if (g_systemOverride) return FromLinux(*g_systemOverride);
    }
    return User();
}

// The pseudo LCIDs are settled first, as they are not in kKnown. Nullopt means an unknown locale,
// which GetLocaleInfoW() reports as an invalid parameter.
std::optional<LocaleInfo> Find(LCID lcid) {
    if (lcid == LOCALE_USER_DEFAULT || lcid == 0) return User();
    if (lcid == LOCALE_SYSTEM_DEFAULT) return System();
    if (lcid == LOCALE_INVARIANT) return FromLinux("");
    // The mask drops the sort order kept above the low 16 bits: 0x00010407 is found as 0x0407,
    // de_DE.
    for (const Known& k : kKnown)
        if (k.lcid == (lcid & 0xFFFF)) return FromLinux(k.tag);
    return std::nullopt;
}

// Returns the count with the terminator, whether it copies or is only asked for the size. Size 0
// is the query, so callers without one must pass a negative size, which always counts as too
// short.
int Answer(const std::u16string& text, LPWSTR out, int size) {
    const int need = static_cast<int>(text.size() + 1);
    if (size == 0) return need;
    if (!out || size < need) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    // need includes the terminator, which c_str() supplies, so one copy moves both.
    std::memcpy(out, text.c_str(), need * sizeof(WCHAR));
    return need;
}

}  // namespace

LCID GetUserDefaultLCID() { return User().lcid; }
LCID GetSystemDefaultLCID() { return System().lcid; }
// The cast keeps the low 16 bits. The LCIDs FromLinux() gives all fit in them, the custom 0x1000
// too.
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
    const std::optional<LocaleInfo> l = Find(locale);
    if (!l) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    std::u16string text;
    const std::u16string name = l->name;
    // The override flag is masked out because there are no user overrides to skip; the answer is
    // the same with or without it.
    switch (type & ~LOCALE_NOUSEROVERRIDE) {
        case LOCALE_ILANGUAGE: {
            static const char16_t digits[] = u"0123456789abcdef";
            // Four hex digits from the highest down, leading zeros kept: 0x0409 gives "0409" and
            // 0x0C0A gives "0c0a".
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
// Changes System() only; User() goes on reading the environment. An empty string is still an
// override, and gives en_US.
void SetSystemLocale(std::optional<std::string> linuxName) {
    std::lock_guard<std::mutex> g(g_lock);
    g_systemOverride = std::move(linuxName);
}
}  // namespace test

}  // namespace win

namespace win {
namespace {

const char16_t* const kDayNames[] = {u"Sunday", u"Monday", u"Tuesday", u"Wednesday", u"Thursday", u"Friday",
                                     u"Saturday"};
const char16_t* const kMonthNames[] = {u"January", u"February", u"March",     u"April",   u"May",      u"June",
                                       u"July",    u"August",   u"September", u"October", u"November", u"December"};

bool LeapYear(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// The month must be 1 to 12, since it indexes the table.
int DaysInMonth(int y, int m) {
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && LeapYear(y) ? 29 : days[m - 1];
}

// 0 Sunday to 6 Saturday, from the date itself (the record's own day of the week is not read).
int DayOfWeek(int y, int m, int d) {
    static const int offsets[] = {0, 3, 2, 5, 0, 3, 5, 1, 4, 6, 2, 4};
    // January and February count with the year before, which puts the leap day at the end of a
    // year. For 29 February 2024: 2023 + 505 - 20 + 5 + 3 + 29 = 2545, and 2545 % 7 = 4, a
    // Thursday.
    if (m < 3) y -= 1;
    return (y + y / 4 - y / 100 + y / 400 + offsets[m - 1] + d) % 7;
}

// Pads with zeros on the left but never cuts: 5 in two digits is "05", 2026 in one stays "2026".
std::u16string Number(int value, int digits) {
    std::u16string text = Utf8ToUtf16(std::to_string(value));
    while (static_cast<int>(text.size()) < digits) text.insert(text.begin(), u'0');
    return text;
}

// Expands the picture from left to right. The date must have been checked already, because month
// and day go into the name tables unchecked.
std::u16string FormatDate(const SYSTEMTIME& t, const std::u16string& picture) {
    std::u16string out;
    for (std::size_t i = 0; i < picture.size();) {
        const char16_t c = picture[i];
        if (c == u'\'') {
            // Quoted text; two quotes stand for one.
            ++i;
            // A quote that is never closed takes the rest of the picture as text.
            while (i < picture.size()) {
                if (picture[i] == u'\'') {
                    // A doubled quote inside the text is tested before the closing one, otherwise
                    // 'o''clock' would end after the "o" instead of giving o'clock.
                    if (i + 1 < picture.size() && picture[i + 1] == u'\'') {
                        out += u'\'';
                        i += 2;
                        continue;
                    }
                    ++i;
                    break;
                }
                out += picture[i++];
            }
            continue;
        }
        // Equal letters in a row form one field, so "MMMM" is one month name and not four numbers.
        // Runs longer than four give the full name as well.
        std::size_t run = 1;
        while (i + run < picture.size() && picture[i + run] == c) ++run;
        if (c == u'd') {
            if (run == 1) out += Number(t.wDay, 1);
            else if (run == 2) out += Number(t.wDay, 2);
            else if (run == 3) out += std::u16string(kDayNames[DayOfWeek(t.wYear, t.wMonth, t.wDay)]).substr(0, 3);
            else out += kDayNames[DayOfWeek(t.wYear, t.wMonth, t.wDay)];
        } else if (c == u'M') {
            if (run == 1) out += Number(t.wMonth, 1);
            else if (run == 2) out += Number(t.wMonth, 2);
            else if (run == 3) out += std::u16string(kMonthNames[t.wMonth - 1]).substr(0, 3);
            else out += kMonthNames[t.wMonth - 1];
        } else if (c == u'y') {
            // For 2005, "y" gives "5" and "yy" gives "05"; three or more letters give all four
            // digits.
            if (run <= 2) out += Number(t.wYear % 100, run == 1 ? 1 : 2);
            else out += Number(t.wYear, 4);
        } else {
            // Separators and unknown letters are copied as they stand. Case counts: "D" is plain
            // text.
            out.append(run, c);
        }
        i += run;
    }
    return out;
}

}  // namespace

int GetDateFormatW(LCID, DWORD flags, const SYSTEMTIME* date, LPCWSTR format, LPWSTR dateStr, int size) {
    if (size < 0 || (size > 0 && dateStr == nullptr)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // The date flags choose a built-in picture, so they cannot be combined with one from the
    // caller.
    if (format != nullptr && (flags & (DATE_SHORTDATE | DATE_LONGDATE)) != 0) {
        SetLastError(ERROR_INVALID_FLAGS);
        return 0;
    }
    SYSTEMTIME t{};
    if (date != nullptr) {
        t = *date;
    } else {
        GetLocalTime(&t);
    }
    // The month is tested before DaysInMonth() uses it as an index; the order of these conditions
    // must stay. The day limit follows the year, so 29 February passes in 2024 and fails in 2025.
    if (t.wMonth < 1 || t.wMonth > 12 || t.wDay < 1 || t.wDay > DaysInMonth(t.wYear, t.wMonth) || t.wYear < 1601) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // DATE_LONGDATE wins if both flags are set, and no flag at all means the short form.
    const std::u16string picture =
        format != nullptr ? std::u16string(format) : (flags & DATE_LONGDATE) ? u"dddd, MMMM d, yyyy" : u"M/d/yyyy";
    const std::u16string text = FormatDate(t, picture);
    const int needed = static_cast<int>(text.size()) + 1;
    if (size == 0) return needed;
    if (size < needed) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    std::copy(text.begin(), text.end(), dateStr);
    // The copy above moves only the text, so the terminator is written separately; needed has
    // counted it.
    dateStr[text.size()] = 0;
    return needed;
}

}  // namespace win
