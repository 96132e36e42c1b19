#include "support/ScreenWindows.h"

#include "platform/text/Text.h"
#include "platform/ui/Backend.h"

namespace kes::test {

void ScreenWindows::SetUp() {
    HeadlessWindows::SetUp();
    if (!Xvfb::HasTool("xdotool")) GTEST_SKIP() << "xdotool is not installed";
    m_server = std::make_unique<Xvfb>();
    if (!m_server->Skip().empty()) GTEST_SKIP() << m_server->Skip();
    ASSERT_TRUE(win::test::UseScreen(m_server->Display())) << "no connection to " << m_server->Display();
}

void ScreenWindows::TearDown() {
    HeadlessWindows::TearDown();
    win::test::UseScreen(std::nullopt);
    m_server.reset();
}

int ScreenWindows::Tool(const std::vector<std::string>& argv, std::string* output) const {
    return m_server->Run(argv, output);
}

bool ScreenWindows::PumpUntilViewable(const std::u16string& title) {
    const std::string name = "^" + win::Utf16ToUtf8(title) + "$";
    return PumpUntil([&] { return Tool({"xdotool", "search", "--onlyvisible", "--name", name}) == 0; }, 20000);
}

}  // namespace kes::test
