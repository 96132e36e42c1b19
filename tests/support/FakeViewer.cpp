#include "support/FakeViewer.h"

#include "platform/file/Path.h"
#include "support/WaitUntil.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <system_error>

#ifndef KES_FAKE_VIEWER_PATH
#error "KES_FAKE_VIEWER_PATH must name the built fake viewer"
#endif

namespace kes::test {
namespace {

std::string RecordFile() {
    const char* root = std::getenv("KESTROVA_ROOT");
    return std::string(root ? root : ".") + "/fake-viewer-records.jsonl";
}

}  // namespace

FakeViewer::FakeViewer(const std::u16string& windowsPath) : m_windowsPath(windowsPath) {
    namespace fs = std::filesystem;
    m_path = win::ToLinuxPath(windowsPath);
    if (m_path.empty()) return;
    std::error_code error;
    fs::create_directories(fs::path(m_path).parent_path(), error);
    fs::copy_file(KES_FAKE_VIEWER_PATH, m_path, fs::copy_options::overwrite_existing, error);
    if (error) return;
    fs::permissions(m_path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec, error);
    ::setenv("KES_FAKE_VIEWER_RECORD", RecordFile().c_str(), 1);
    m_installed = !error;
}

bool FakeViewer::SetScript(const std::string& text) const {
    std::ofstream out(m_path + ".script", std::ios::trunc);
    out << text;
    return static_cast<bool>(out.flush());
}

std::vector<Json> FakeViewer::Records() {
    std::vector<Json> out;
    std::ifstream in(RecordFile());
    std::string line;
    while (std::getline(in, line)) {
        Json value;
        if (Json::Parse(line, value)) out.push_back(std::move(value));
    }
    return out;
}

std::vector<Json> FakeViewer::Starts() const {
    std::vector<Json> out;
    std::error_code error;
    const auto self = std::filesystem::weakly_canonical(m_path, error);
    for (auto& record : Records()) {
        if (record["event"].Str() != "start") continue;
        if (std::filesystem::weakly_canonical(record["program"].Str(), error) == self) out.push_back(record);
    }
    return out;
}

bool FakeViewer::WaitForStarts(std::size_t count, int ms) const {
    return WaitUntil([&] { return Starts().size() >= count; }, std::chrono::milliseconds(ms));
}

std::string FakeViewer::WaitForEnd(std::int64_t pid, int ms) {
    std::string how;
    WaitUntil(
        [&] {
            for (auto& record : Records())
                if (record["event"].Str() == "end" && record["pid"].Int() == pid) {
                    how = record["how"].Str();
                    return true;
                }
            return false;
        },
        std::chrono::milliseconds(ms));
    return how;
}

}  // namespace kes::test
