#include "support/TempRoot.h"

#include "platform/rt/Root.h"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <system_error>

namespace kes::test {
namespace {

std::string MakeRoot(std::string& previous, bool& hadPrevious) {
    if (const char* old = std::getenv("KESTROVA_ROOT")) {
        previous = old;
        hadPrevious = true;
    }
    std::string tmpl = (std::filesystem::temp_directory_path() / "kestrova-test-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    ::setenv("KESTROVA_ROOT", tmpl.c_str(), 1);
    win::test::RootChanged();
    return tmpl;
}

void DropRoot(const std::string& root, const std::string& previous, bool hadPrevious) {
    win::test::RootChanged();
    if (hadPrevious)
        ::setenv("KESTROVA_ROOT", previous.c_str(), 1);
    else
        ::unsetenv("KESTROVA_ROOT");
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
    win::test::RootChanged();
}

}  // namespace

namespace {

// Tests that need no fixture of their own still never touch the machine's real root: the whole
// test program runs under a root of its own, which the fixtures above replace per test.
class ProgramRoot : public ::testing::Environment {
public:
    void SetUp() override {
        // Windows stay headless (also in the programs tests start) unless a test asks for a screen.
        ::setenv("KESTROVA_UI", "headless", 1);
        m_root = MakeRoot(m_previous, m_hadPrevious);
    }
    void TearDown() override { DropRoot(m_root, m_previous, m_hadPrevious); }

private:
    std::string m_root;
    std::string m_previous;
    bool m_hadPrevious = false;
};

[[maybe_unused]] ::testing::Environment* const g_programRoot =
    ::testing::AddGlobalTestEnvironment(new ProgramRoot);

}  // namespace

void TempRoot::SetUp() { m_root = MakeRoot(m_previous, m_hadPrevious); }
void TempRoot::TearDown() { DropRoot(m_root, m_previous, m_hadPrevious); }

ScopedTempRoot::ScopedTempRoot() { m_root = MakeRoot(m_previous, m_hadPrevious); }
ScopedTempRoot::~ScopedTempRoot() { DropRoot(m_root, m_previous, m_hadPrevious); }

}  // namespace kes::test
