// The switches of a program's command line: each is a known name right after a '-' or '/'.
#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace kes {

class CmdLineParser {
public:
    virtual ~CmdLineParser() = default;

    // The known names found, in order of appearance, duplicates kept. A '-' or '/' starts a
    // switch wherever it stands, also inside another word, and a longer word yields the known
    // name it begins with. Names are compared case-sensitively.
    std::vector<std::u16string> Parse(std::u16string_view commandLine) const;

    // Exact, case-sensitive comparisons of whole names.
    static bool HasSwitch(const std::vector<std::u16string>& switches, std::u16string_view name);
    // The first candidate, in candidate order, that the list holds; empty when none.
    static std::u16string FindFirstSwitch(const std::vector<std::u16string>& switches,
                                          const std::vector<std::u16string>& candidates);

protected:
    std::vector<std::u16string> m_switches;  // the known names, in the order they are tried
};

}  // namespace kes
