/*
 * Runs a table of strings through the expansion, checking text and returned size, then makes one
 * call whose buffer is too small.
 */
#include "platform/process/Environment.h"

#include "support/TempRoot.h"

#include <cstdlib>
#include <string>

namespace {

using namespace win;

class EnvironmentTest : public kes::test::TempRoot {};

TEST_F(EnvironmentTest, ExpandsKnownNamesAndKeepsUnknownOnes) {
    ::setenv("KES_ENV_TEST", "value", 1);
    struct Case {
        const char16_t* in;
        std::u16string out;
    } cases[] = {
        {u"%KES_ENV_TEST%\\x", u"value\\x"},
        {u"%kes_env_test%", u"value"},  // without case, as on Windows
        {u"%NOT_SET_ANYWHERE%\\%KES_ENV_TEST%", u"%NOT_SET_ANYWHERE%\\value"},
        {u"100%", u"100%"},
        {u"%%", u"%%"},
        {u"%SystemRoot%\\System32", u"C:\\Windows\\System32"},
        {u"%ProgramData%\\Kestrova", u"C:\\ProgramData\\Kestrova"},
    };
    for (const auto& c : cases) {
        WCHAR buffer[260];
        const DWORD n = ExpandEnvironmentStringsW(c.in, buffer, 260);
        EXPECT_EQ(std::u16string(buffer), c.out);
        // The returned size counts the terminator, so 100% answers 5.
        EXPECT_EQ(n, c.out.size() + 1);
    }
    // The expansion is 5 characters and a terminator, so 6 are needed where 4 are offered; the x
    // put in first shows that nothing was written.
    WCHAR small[4] = {u'x', 0};
    EXPECT_EQ(ExpandEnvironmentStringsW(u"%KES_ENV_TEST%", small, 4), 6u);  // too small: size only
    EXPECT_EQ(small[0], u'x');
    ::unsetenv("KES_ENV_TEST");
}

}  // namespace
