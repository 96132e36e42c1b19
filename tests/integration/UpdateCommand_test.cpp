// The newcomer's command for the update service (tools/run-update): the signed installer is
// started from a private folder with the silent switches; an unsigned or foreign-signed one is
// refused, deleted, and nothing runs.
#include "support/PeerProcess.h"
#include "support/TempRoot.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>

namespace {

// A file that cannot be opened gives an empty string, since the iterator of a failed stream is at
// its end at once. The refused cases rely on this when no record was written.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class UpdateCommand : public kes::test::TempRoot {};

TEST_F(UpdateCommand, SignedStartsAndOthersAreRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "the stub broker needs port 443";
    // An empty flag adds no argument and leaves the plain run, the only one expected to start the
    // installer.
    const struct {
        const char* flag;
        bool started;
        const char* said;
    } cases[] = {
        {"", true, "installer arguments: /NORUN /SP- /VERYSILENT /SUPPRESSMSGBOXES"},
        {"--unsigned", false, "installer refused: error 0x800b0100, not signed"},
        {"--foreign", false, "installer refused: error 0x800b0109"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.flag);
        // The cases share this root and the one that starts the installer comes first, so the
        // later empty records also show that its record is not carried over.
        const std::string root = RootPath() + "/run";
        std::vector<std::string> argv = {KES_RUN_UPDATE, "--root", root, "--build", KES_BUILD_DIR};
        if (*c.flag) argv.push_back(c.flag);
        std::string output;
        // A refusal also ends with status 0, so the outcome has to be read from the output and the
        // record.
        ASSERT_EQ(kes::test::RunProgram(argv, &output, std::chrono::seconds(120)), 0) << output;
        EXPECT_NE(output.find(c.said), std::string::npos) << output;
        EXPECT_NE(output.find("broker stub received: Quillane.get_policy CLIENT=KSC CLIENT_VERSION=2024.1.3.0"),
                  std::string::npos)
            << output;
        // Both requests are expected in every case, so a refused installer was still asked for
        // from the broker.
        EXPECT_NE(output.find("broker stub received: GET /dl/sub\\KestrovaConnectSetup.exe"), std::string::npos)
            << output;
        const std::string record = ReadFile(root + "/installer-record");
        // The record holds the program's path, then one argument a line. regex_match covers the
        // whole text, so an extra, missing or reordered switch fails. The folder ends in six
        // varying characters, as in KSSetup.a1B2c3.
        if (c.started) {
            const std::regex started(root + "/drive_c/Windows/Temp/KSSetup\\.[A-Za-z0-9]{6}/KestrovaConnectSetup\\.exe\n"
                                     "/NORUN\n/SP-\n/VERYSILENT\n/SUPPRESSMSGBOXES\n");
            EXPECT_TRUE(std::regex_match(record, started)) << record;
        } else {
            EXPECT_TRUE(record.empty()) << record;
            EXPECT_NE(output.find(": deleted"), std::string::npos) << output;
            // Searches the whole drive, so a copy left in any folder fails the test, not just one
            // in the temporary folder.
            for (const auto& entry : std::filesystem::recursive_directory_iterator(root + "/drive_c"))
                EXPECT_NE(entry.path().filename(), "KestrovaConnectSetup.exe") << entry.path();
        }
    }
}

}  // namespace
