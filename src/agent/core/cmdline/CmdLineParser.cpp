/*
 * Finds known switch names in a command line and answers lookups on the resulting list. Parse
 * walks from mark to mark and tests each known name against the text that follows.
 */
#include "agent/core/cmdline/CmdLineParser.h"

#include <algorithm>

namespace kes {

std::vector<std::u16string> CmdLineParser::Parse(std::u16string_view commandLine) const {
    std::vector<std::u16string> found;
    std::size_t p = 0;
    for (;;) {
        const std::size_t mark = commandLine.find_first_of(u"-/", p);
        if (mark == std::u16string_view::npos) break;
        // The search resumes right after the mark, not after the name: in /service/start the marks
        // at 0 and 8 give service and start, and in --help the second dash gets its own try.
        p = mark + 1;
        if (p >= commandLine.size()) break;
        const std::u16string_view rest = commandLine.substr(p);
        for (const std::u16string& name : m_switches)
            if (rest.substr(0, name.size()) == name) found.push_back(name);
    }
    return found;
}

bool CmdLineParser::HasSwitch(const std::vector<std::u16string>& switches, std::u16string_view name) {
    return std::find(switches.begin(), switches.end(), name) != switches.end();
}

std::u16string CmdLineParser::FindFirstSwitch(const std::vector<std::u16string>& switches,
                                              const std::vector<std::u16string>& candidates) {
    // The outer loop runs over the candidates, so their order decides.
    for (const std::u16string& candidate : candidates)
        if (HasSwitch(switches, candidate)) return candidate;
    return {};
}

}  // namespace kes
