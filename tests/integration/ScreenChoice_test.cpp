// Which screen a program's windows go to is its environment's choice; an X server that cannot
// be reached fails window creation with one line on standard error, never headless in silence.
#include "support/PeerProcess.h"
#include "support/TempRoot.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

class ScreenChoice : public kes::test::TempRoot {};

TEST_F(ScreenChoice, AnUnreachableChosenServerFailsTheWindowWithOneLine) {
    struct Case {
        std::vector<std::string> env;   // for env(1): unsetting and setting
        std::string says;
    } cases[] = {
        {{"-u", "KESTROVA_UI", "DISPLAY=:1999"}, "\":1999\""},   // x11 by DISPLAY alone
        {{"-u", "DISPLAY", "KESTROVA_UI=x11"}, "DISPLAY is not set"},
        {{"DISPLAY=:1999", "KESTROVA_UI=wayland"}, "\"wayland\""},
    };
    for (const Case& c : cases) {
        std::vector<std::string> argv{"/usr/bin/env"};
        argv.insert(argv.end(), c.env.begin(), c.env.end());
        argv.insert(argv.end(), {KES_MESSAGEBOX_PEER, "Kestrova Screen", "Nobody sees this box.", "0"});
        std::string output;
        ASSERT_EQ(kes::test::RunProgram(argv, &output), 0) << output;
        // No box: the answer is 0 and the window could not be made (ERROR_NOT_READY).
        EXPECT_NE(output.find("answer 0 error 21\n"), std::string::npos) << output;
        EXPECT_EQ(std::count(output.begin(), output.end(), '\n'), 2) << output;
        EXPECT_NE(output.find(c.says), std::string::npos) << output;
    }
}

}  // namespace
