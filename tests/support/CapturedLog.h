// Test helper: sends the process's log to a file in the test's platform root for one scope, at
// the levels given, and reads it back. Make it after the root (in SetUp or the test body).
#pragma once
#include "platform/file/Path.h"
#include "shared/logging/Log.h"

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace kes::test {

class CapturedLog {
public:
    explicit CapturedLog(std::uint32_t levels = kes::Log::kErr | kes::Log::kWrn | kes::Log::kInf | kes::Log::kDig)
        : m_log(kes::Log::Instance()) {
        std::filesystem::create_directories(win::ToLinuxPath(u"C:\\logs"));
        m_log->SetFileName(kFile);
        m_log->levelMask = levels;
        m_log->obfuscation = false;
        m_log->enabled = true;
    }
    ~CapturedLog() {
        m_log->enabled = false;
        m_log->obfuscation = false;
        m_log->levelMask = kes::Log::kErr | kes::Log::kWrn | kes::Log::kInf;
        m_log->SetFileName(u"");
    }
    CapturedLog(const CapturedLog&) = delete;
    CapturedLog& operator=(const CapturedLog&) = delete;

    kes::Log& Log() { return *m_log; }

    // Everything written so far, as written.
    std::string Text() const {
        std::ifstream in(win::ToLinuxPath(kFile), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // Everything written so far, and the file removed, so the next lines start a new one.
    std::string Take() {
        std::string text = Text();
        std::error_code ignored;
        std::filesystem::remove(win::ToLinuxPath(kFile), ignored);
        return text;
    }

    std::vector<std::string> Lines() const {
        std::ifstream in(win::ToLinuxPath(kFile));
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            lines.push_back(line);
        }
        return lines;
    }
    // The lines that hold the text.
    std::vector<std::string> Containing(const std::string& text) const {
        std::vector<std::string> out;
        for (const std::string& line : Lines())
            if (line.find(text) != std::string::npos) out.push_back(line);
        return out;
    }
    // Whether a line at that level ("WRN") holds the text.
    bool Has(const char* tag, const std::string& text) const {
        for (const std::string& line : Containing(text))
            if (line.find(tag) != std::string::npos) return true;
        return false;
    }

private:
    static constexpr const char16_t* kFile = u"C:\\logs\\test.log";
    std::shared_ptr<kes::Log> m_log;
};

}  // namespace kes::test
