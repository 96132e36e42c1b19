// Two programs writing one log under the program log's control mutex, as the agent and the
// session program do: no line is mixed with another or lost, also while the log rotates by size;
// and every line goes to the file then at the log's name, whatever was done to it since.
#include "platform/file/Path.h"
#include "platform/sync/Handle.h"
#include "platform/sync/Sync.h"
#include "support/PeerProcess.h"
#include "support/TempRoot.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

namespace {

class SharedLog : public kes::test::TempRoot {};

TEST_F(SharedLog, TwoProgramsWriteWholeLinesUnderTheControlMutex) {
    struct Case {
        const char* name;
        const char* maxSize;  // bytes; "0": no rotation
    } cases[] = {{"one file", "0"}, {"rotating by size", "400000"}};
    constexpr int kLines = 300;
    constexpr int kLength = 3000;  // several writes a line: lines could mix without the mutex

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string folder = win::ToLinuxPath(u"C:\\logs");
        fs::remove_all(folder);
        fs::create_directories(folder);
        win::HANDLE go = win::CreateEventW(nullptr, win::TRUE, win::FALSE, u"LogPeerGo");
        ASSERT_NE(go, nullptr);
        std::vector<std::unique_ptr<kes::test::PeerProcess>> peers;
        for (const char* tag : {"A", "B"})
            peers.push_back(std::make_unique<kes::test::PeerProcess>(std::vector<std::string>{
                KES_LOG_PEER, "C:\\logs\\shared.log", "KSALogMutex", tag, std::to_string(kLines),
                std::to_string(kLength), c.maxSize}));
        win::SetEvent(go);
        for (auto& p : peers) EXPECT_EQ(p->WaitForExit(std::chrono::seconds(60)), 0) << p->Output();
        win::CloseHandle(go);

        // Every line of every file (the log and its backups) is one whole line of one peer.
        const std::regex line("\\d\\d/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3} INF: ([AB]) (\\d+) x{" +
                              std::to_string(kLength) + "}");
        std::map<std::string, std::vector<int>> seen;
        int files = 0;
        std::vector<fs::path> paths;
        for (const auto& e : fs::directory_iterator(folder)) paths.push_back(e.path());
        std::sort(paths.begin(), paths.end());  // backups by time stamp and counter, before the log
        for (const auto& path : paths) {
            ++files;
            std::ifstream in(path, std::ios::binary);
            std::stringstream s;
            s << in.rdbuf();
            const std::string text = s.str();
            std::size_t start = 0;
            while (start < text.size()) {
                const std::size_t end = text.find("\r\n", start);
                ASSERT_NE(end, std::string::npos) << path << ": a line without its end";
                const std::string one = text.substr(start, end - start);
                std::smatch m;
                ASSERT_TRUE(std::regex_match(one, m, line)) << path << ": " << one.substr(0, 80);
                seen[m[1]].push_back(std::stoi(m[2]));
                start = end + 2;
            }
        }
        if (std::string(c.maxSize) != "0") {
            EXPECT_GT(files, 2);
        }
        for (const char* tag : {"A", "B"}) {
            std::vector<int> numbers = seen[tag];
            std::sort(numbers.begin(), numbers.end());
            ASSERT_EQ(numbers.size(), static_cast<std::size_t>(kLines)) << tag;
            for (int i = 0; i < kLines; ++i) ASSERT_EQ(numbers[static_cast<std::size_t>(i)], i) << tag;
        }
    }
}

// Two programs log in turns while this one renames, deletes and makes anew (in another case)
// the file between their lines: each line goes to the file then at the log's name.
TEST_F(SharedLog, EveryLineGoesToTheFileThenAtTheName) {
    const std::string folder = win::ToLinuxPath(u"C:\\logs");
    fs::create_directories(folder);
    std::vector<std::unique_ptr<kes::test::PeerProcess>> peers;
    for (const char* tag : {"A", "B"})
        peers.push_back(std::make_unique<kes::test::PeerProcess>(
            std::vector<std::string>{KES_LOG_PEER, "C:\\logs\\shared.log", "-", tag, "-", "0", "0"}));
    auto logBoth = [&](const std::string& a, const std::string& b) {
        for (auto [peer, text] : {std::pair{0, a}, std::pair{1, b}}) {
            peers[peer]->Write(text + "\n");
            ASSERT_TRUE(peers[peer]->WaitForOutput("logged " + text + "\n", std::chrono::seconds(60)))
                << peers[peer]->Output();
        }
    };
    // The messages of a file's lines, in order ("A one B two").
    auto messages = [&](const std::string& name) {
        std::ifstream in(folder + "/" + name, std::ios::binary);
        const std::regex line("\\d\\d/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3} INF: ([ABC] \\w+)\r");
        std::string out;
        for (std::string text; std::getline(in, text);) {
            std::smatch m;
            out += (out.empty() ? "" : " ") + (std::regex_match(text, m, line) ? m[1].str() : "<" + text + ">");
        }
        return out;
    };
    auto names = [&] {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    };

    ASSERT_NO_FATAL_FAILURE(logBoth("one", "two"));
    fs::rename(folder + "/shared.log", folder + "/renamed.log");
    ASSERT_NO_FATAL_FAILURE(logBoth("three", "four"));
    EXPECT_EQ(messages("renamed.log"), "A one B two");
    EXPECT_EQ(messages("shared.log"), "A three B four");

    fs::remove(folder + "/shared.log");
    ASSERT_NO_FATAL_FAILURE(logBoth("five", "six"));
    EXPECT_EQ(messages("shared.log"), "A five B six");

    fs::remove(folder + "/shared.log");
    std::ofstream(folder + "/SHARED.LOG", std::ios::binary) << "01/01/25 00:00:00.000 INF: C made\r\n";
    ASSERT_NO_FATAL_FAILURE(logBoth("seven", "eight"));
    EXPECT_EQ(messages("SHARED.LOG"), "C made A seven B eight");
    EXPECT_EQ(names(), (std::vector<std::string>{"SHARED.LOG", "renamed.log"}));

    for (auto& p : peers) {
        p->CloseInput();
        EXPECT_EQ(p->WaitForExit(std::chrono::seconds(20)), 0) << p->Output();
    }
}

}  // namespace
