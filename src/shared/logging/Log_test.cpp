#include "shared/logging/Log.h"

#include "platform/file/Path.h"
#include "platform/process/Process.h"
#include "platform/rt/Clock.h"
#include "shared/logging/TraceScope.h"
#include "support/TempRoot.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

namespace {

using kes::Log;

// 2024-12-31 23:59:58.007 UTC
constexpr std::int64_t kLastSecondOf2024 = (1735689598LL * 1000 + 7) * 10000;

class LogTest : public kes::test::TempRoot {
protected:
    void SetUp() override {
        TempRoot::SetUp();
        win::test::FreezeWallClock(kLastSecondOf2024);
        std::filesystem::create_directories(win::ToLinuxPath(u"C:\\logs"));
        log = Log::Instance();
        log->SetFileName(u"C:\\logs\\test.log");
        log->levelMask = 14;
        log->timeMode = 1;
        log->prefixMode = 0;
        log->threadId = false;
        log->obfuscation = false;
        log->enabled = true;
    }
    void TearDown() override {
        log->enabled = false;
        log->levelMask = 14;
        log->timeMode = 0;
        log->prefixMode = 0;
        log->threadId = false;
        log->obfuscation = false;
        log->SetFileName(u"");
        win::test::FreezeWallClock(std::nullopt);
        TempRoot::TearDown();
    }
    std::string LogPath() const { return win::ToLinuxPath(u"C:\\logs\\test.log"); }
    // The file's bytes as written.
    std::string Contents() const {
        std::ifstream in(LogPath(), std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    static std::string Hex(unsigned value) {
        char buffer[16];
        std::snprintf(buffer, sizeof buffer, "%x", value);
        return buffer;
    }

    std::shared_ptr<Log> log;
};

TEST_F(LogTest, LineHasDateTimeTagAndCrLf) {
    Log::Inf(u"Created main window({})", 7);
    EXPECT_EQ(Contents(), "12/31/24 23:59:58.007 INF: Created main window(7)\r\n");
}

}  // namespace
