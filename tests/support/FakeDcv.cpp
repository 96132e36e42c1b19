/*
 * Installs a scripted command program under the platform root and talks to it through files in its
 * folder: the scenario goes in as JSON, and the recorded calls come back as one JSON value per
 * line. Setting a scenario also clears the earlier state and record.
 */
#include "support/FakeDcv.h"

#include "platform/file/Path.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#ifndef KES_TEST_PEERS_PATH
#error "KES_TEST_PEERS_PATH must name tests/peers"
#endif

namespace kes::test {

FakeDcv::FakeDcv(const std::u16string& windowsPath) {
    namespace fs = std::filesystem;
    const std::u16string folder = windowsPath.substr(0, windowsPath.find_last_of(u'\\'));
    std::error_code error;
    fs::create_directories(win::ToLinuxPath(folder), error);
    m_folder = win::ToLinuxPath(folder);
    // Each early return leaves m_installed false.
    if (error || m_folder.empty() || win::ToLinuxPath(windowsPath).empty()) return;
    const std::string target = win::ToLinuxPath(windowsPath);
    fs::copy_file(std::string(KES_TEST_PEERS_PATH) + "/fake_dcv.py", target, fs::copy_options::overwrite_existing,
                  error);
    if (error) return;
    // The copy is run as a program, so it needs execute permission whatever the source file's mode
    // is.
    fs::permissions(target, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec, error);
    m_installed = !error && SetScenario("{}");
}

bool FakeDcv::SetScenario(const std::string& json) {
    std::error_code error;
    // These files may not exist yet, so the results of the removals are ignored.
    std::filesystem::remove(m_folder + "/dcv-state.json", error);
    std::filesystem::remove(m_folder + "/dcv-calls.jsonl", error);
    std::ofstream out(m_folder + "/dcv-scenario.json", std::ios::trunc);
    out << json;
    // The flush pushes the text out first, so the result covers the write itself.
    return static_cast<bool>(out.flush());
}

std::vector<Json> FakeDcv::Calls() const {
    std::vector<Json> calls;
    std::ifstream in(m_folder + "/dcv-calls.jsonl");
    std::string line;
    while (std::getline(in, line)) {
        Json call;
        // Lines that don't parse are skipped; a missing file gives an empty list.
        if (Json::Parse(line, call)) calls.push_back(std::move(call));
    }
    return calls;
}

std::vector<std::string> FakeDcv::CommandLines() const {
    std::vector<std::string> lines;
    for (const Json& call : Calls()) {
        std::string text;
        // Arguments ["a", "b c"] become "a b c", so use Calls() where the boundaries matter.
        for (const Json& arg : call["args"].Items()) text += (text.empty() ? "" : " ") + arg.Str();
        lines.push_back(text);
    }
    return lines;
}

}  // namespace kes::test
