/*
 * Sets a pretended Windows version for each row of a table and compares the answer of the version
 * test with the expected one.
 */
#include "shared/gui/KSWindowsVersion.h"

#include "platform/sysinfo/Version.h"
#include "support/TempRoot.h"

namespace {

using namespace win;

class KSWindowsVersionTest : public kes::test::TempRoot {
protected:
    void TearDown() override {
        // Passes no version, so that the one from the last case does not carry over into other
        // tests.
        test::SetWindowsVersion(std::nullopt);
        TempRoot::TearDown();
    }
};

TEST_F(KSWindowsVersionTest, MajorMinorAndServicePackAreComparedAsOneVersion) {
    struct Case {
        DWORD major, minor;
        WORD servicePack;
        WORD askMajor, askMinor, askServicePack;
        bool answer;
    } cases[] = {
        {6, 1, 0, 6, 1, 0, true},   {6, 1, 0, 6, 2, 0, false}, {6, 2, 0, 6, 2, 0, true},  {10, 0, 0, 6, 2, 0, true},
        {6, 0, 2, 6, 1, 0, false},  {6, 1, 1, 6, 1, 1, true},  {6, 1, 0, 6, 1, 1, false}, {6, 2, 0, 6, 1, 1, true},
        {5, 2, 3, 6, 1, 0, false},
    };
    // The first differing number decides: 6.2 SP0 passes for 6.1 SP1 although its service pack is
    // lower, and 6.0 SP2 fails for 6.1 SP0.
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.major << "." << c.minor << " SP" << c.servicePack << " asked "
                                        << c.askMajor << "." << c.askMinor << " SP" << c.askServicePack);
        detail::WindowsVersion v;
        v.major = c.major;
        v.minor = c.minor;
        v.servicePackMajor = c.servicePack;
        test::SetWindowsVersion(v);
        EXPECT_EQ(KSIsWindowsVersionOrGreater(c.askMajor, c.askMinor, c.askServicePack), c.answer);
    }
}

}  // namespace
