// The sysinfo area's settings: small "key=value" text files under <root>/sysinfo, grouped in
// "[section]" blocks. Tests write them through the win::test hooks; people may write them by hand.
#pragma once
#include <string>
#include <utility>
#include <vector>

namespace win::detail {

struct SettingSection {
    std::string name;  // empty for the keys before the first "[section]"
    std::vector<std::pair<std::string, std::string>> values;
    // The value of a key (first occurrence), or `fallback` when it is missing.
    std::string Get(const std::string& key, const std::string& fallback = {}) const;
    bool Has(const std::string& key) const;
};

// The sections of <root>/sysinfo/<file>; empty when the file does not exist. The first
// section is always the unnamed one.
std::vector<SettingSection> ReadSettings(const std::string& file);
// Replaces the file as a whole (written beside it and renamed, so readers never see half).
bool WriteSettings(const std::string& file, const std::vector<SettingSection>& sections);
bool RemoveSettings(const std::string& file);

// Number parsing that accepts decimal and 0x hexadecimal; `fallback` when the text is no number.
unsigned long ParseNumber(const std::string& text, unsigned long fallback);

}  // namespace win::detail
