#include "platform/sysinfo/Locale.h"

#include "platform/rt/WinError.h"
#include "platform/text/Text.h"

#include <cstdlib>
#include <string>

namespace win {
namespace {

struct Name {
    const char* code;
    const char* english;
};

const Name kLanguages[] = {
    {"ar", "Arabic"},   {"cs", "Czech"},      {"da", "Danish"},    {"de", "German"},     {"el", "Greek"},
    {"en", "English"},  {"es", "Spanish"},    {"fi", "Finnish"},   {"fr", "French"},     {"he", "Hebrew"},
    {"hu", "Hungarian"}, {"it", "Italian"},   {"ja", "Japanese"},  {"ko", "Korean"},     {"nb", "Norwegian Bokmål"},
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
    {"RU", "Russia"},      {"SE", "Sweden"},         {"TR", "Türkiye"},        {"TW", "Taiwan"},
    {"UA", "Ukraine"},     {"US", "United States"},  {"ZA", "South Africa"},
};

template <std::size_t N>
const char* Find(const Name (&table)[N], const std::string& code) {
    for (const Name& n : table)
        if (code == n.code) return n.english;
    return nullptr;
}

std::string LinuxLocale() {
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* value = std::getenv(name);
        if (value && *value) return value;
    }
    return "";
}

// "de_CH.UTF-8@euro" -> "German (Switzerland)"; the codes themselves when a table lacks them.
std::string EnglishDisplayName() {
    std::string locale = LinuxLocale();
    locale = locale.substr(0, locale.find_first_of(".@"));
    if (locale.empty() || locale == "C" || locale == "POSIX") locale = "en_US";
    const std::string language = locale.substr(0, locale.find('_'));
    const std::string country = locale.find('_') == std::string::npos ? "" : locale.substr(locale.find('_') + 1);
    const char* languageName = Find(kLanguages, language);
    std::string name = languageName ? languageName : language;
    if (!country.empty()) {
        const char* countryName = Find(kCountries, country);
        name += " (" + std::string(countryName ? countryName : country) + ")";
    }
    return name;
}

}  // namespace

int GetLocaleInfoW(LCID locale, LCTYPE type, LPWSTR data, int size) {
    if (locale != LOCALE_SYSTEM_DEFAULT && locale != LOCALE_USER_DEFAULT) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    if (type != LOCALE_SENGLISHDISPLAYNAME) {
        SetLastError(ERROR_INVALID_FLAGS);
        return 0;
    }
    if (size < 0 || (size > 0 && !data)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    const std::u16string text = Utf8ToUtf16(EnglishDisplayName());
    const int needed = static_cast<int>(text.size()) + 1;
    if (size == 0) return needed;
    if (size < needed) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    std::char_traits<WCHAR>::copy(data, text.data(), text.size());
    data[text.size()] = 0;
    return needed;
}

}  // namespace win
