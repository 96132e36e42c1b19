// Test helper: the lines of a log file (Windows-form path), without their CR LF ends.
#pragma once
#include "platform/file/Path.h"

#include <fstream>
#include <string>
#include <vector>

namespace kes::test {

inline std::vector<std::string> ReadLogLines(const std::u16string& windowsPath) {
    std::ifstream in(win::ToLinuxPath(windowsPath));
    std::vector<std::string> lines;
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
    }
    return lines;
}

}  // namespace kes::test
