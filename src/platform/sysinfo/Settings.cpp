/*
 * Reads and writes small sectioned key=value text files under the sysinfo folder. Reading keeps
 * sections and keys in file order and lookups return the first match, so a repeated key's later
 * values stay in the list but are not found. Comments and lines without "=" are dropped on
 * reading, so reading a file and writing it back loses them.
 */
#include "platform/sysinfo/Settings.h"

#include "platform/rt/Root.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace win::detail {
namespace {

std::string Trim(const std::string& s) {
    std::size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return {};
    std::size_t e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

std::string PathOf(const std::string& file) { return PlatformPath("sysinfo/" + file); }

}  // namespace

std::string SettingSection::Get(const std::string& key, const std::string& fallback) const {
    for (const auto& [k, v] : values)
        if (k == key) return v;
    return fallback;
}

bool SettingSection::Has(const std::string& key) const {
    for (const auto& kv : values)
        if (kv.first == key) return true;
    return false;
}

std::vector<SettingSection> ReadSettings(const std::string& file) {
    std::vector<SettingSection> out;
    std::ifstream in(PathOf(file));
    if (!in) return out;
    out.emplace_back();
    std::string line;
    while (std::getline(in, line)) {
        std::string t = Trim(line);
        if (t.empty() || t[0] == '#' || t[0] == ';') continue;
        if (t.front() == '[' && t.back() == ']') {
            out.push_back({Trim(t.substr(1, t.size() - 2)), {}});
            continue;
        }
        std::size_t eq = t.find('=');
        if (eq == std::string::npos) continue;
        // Values keep inner and trailing blanks that matter for names; only the key is trimmed.
        std::string value = line.substr(line.find('=') + 1);
        while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.pop_back();
        // The key comes from the trimmed line and the value from the raw one: " name = a b " gives
        // the key "name" and the value " a b ".
        out.back().values.emplace_back(Trim(t.substr(0, eq)), value);
    }
    return out;
}

bool WriteSettings(const std::string& file, const std::vector<SettingSection>& sections) {
    const std::string path = PathOf(file);
    // The process id keeps two processes from writing the same temporary file.
    const std::string temp = path + ".new" + std::to_string(::getpid());
    {
        std::ofstream out(temp, std::ios::trunc);
        if (!out) return false;
        for (const SettingSection& s : sections) {
            // A section without a name gets no header, so it must come first: anywhere else its
            // keys would be read back into the section above.
            if (!s.name.empty()) out << '[' << s.name << "]\n";
            for (const auto& [k, v] : s.values) out << k << '=' << v << '\n';
        }
        out.flush();
        if (!out) {
            std::remove(temp.c_str());
            return false;
        }
    }
    if (std::rename(temp.c_str(), path.c_str()) != 0) {
        std::remove(temp.c_str());
        return false;
    }
    return true;
}

bool RemoveSettings(const std::string& file) {
    return std::remove(PathOf(file).c_str()) == 0;
}

unsigned long ParseNumber(const std::string& text, unsigned long fallback) {
    std::string t = Trim(text);
    if (t.empty()) return fallback;
    char* end = nullptr;
    unsigned long v = std::strtoul(t.c_str(), &end, 0);
    // The whole text must be a number: "0x1F" gives 31, while "12x" stops at the x and gives the
    // fallback.
    return (end && *end == 0) ? v : fallback;
}

}  // namespace win::detail
