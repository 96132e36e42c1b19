/*
 * Checks UuidFromStringW against a table: accepted texts are turned back into braced upper-case
 * form and compared, which shows that the digits landed in the right fields, while malformed ones
 * must be refused.
 */
#include "platform/com/Uuid.h"

#include "platform/com/Com.h"
#include "platform/rt/WinError.h"
#include "support/TempRoot.h"

#include <string>

namespace {

using namespace win;

class UuidTest : public kes::test::TempRoot {};

TEST_F(UuidTest, TextForms) {
    struct Case {
        const WCHAR* text;
        bool ok;
        const char16_t* braced;  // the parsed value in registry form
    };
    // The hyphen, letter G and leading space cases are 36 characters long, so a length check alone
    // would not refuse them.
    const Case cases[] = {
        {u"60B78E88-EAD8-445C-9CFD-0B87F74EA6CD", true, u"{60B78E88-EAD8-445C-9CFD-0B87F74EA6CD}"},
        {u"60b78e88-ead8-445c-9cfd-0b87f74ea6cd", true, u"{60B78E88-EAD8-445C-9CFD-0B87F74EA6CD}"},
        {u"00000000-0000-0000-0000-000000000000", true, u"{00000000-0000-0000-0000-000000000000}"},
        {u"{60B78E88-EAD8-445C-9CFD-0B87F74EA6CD}", false, nullptr},
        {u"60B78E88-EAD8-445C-9CFD-0B87F74EA6C", false, nullptr},
        {u"60B78E88-EAD8-445C-9CFD-0B87F74EA6CDA", false, nullptr},
        {u"60B78E88EAD8-445C-9CFD-0B87F74EA6CD-", false, nullptr},
        {u"60B78E88-EAD8-445C-9CFD-0B87F74EA6CG", false, nullptr},
        {u" 60B78E88-EAD8-445C-9CFD-0B87F74EA6C", false, nullptr},
        {u"", false, nullptr},
    };
    for (const Case& c : cases) {
        UUID uuid{};
        const RPC_STATUS status = UuidFromStringW(c.text, &uuid);
        EXPECT_EQ(status, c.ok ? RPC_S_OK : static_cast<RPC_STATUS>(RPC_S_INVALID_STRING_UUID));
        if (c.ok) {
            WCHAR text[40];
            // The count includes the terminator: 38 characters with the braces, plus one.
            ASSERT_EQ(StringFromGUID2(uuid, text, 40), 39);
            EXPECT_EQ(std::u16string(text), c.braced);
        }
    }
    // Starts out non-zero, so the comparison fails if a null text leaves the value alone.
    UUID uuid{1, 2, 3, {4}};
    EXPECT_EQ(UuidFromStringW(nullptr, &uuid), RPC_S_OK);
    EXPECT_TRUE(IsEqualGUID(uuid, UUID{}));
}

}  // namespace
