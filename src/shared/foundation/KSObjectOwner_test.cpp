#include "shared/foundation/KSObjectOwner.h"

#include "platform/rt/Memory.h"
#include "platform/rt/WinError.h"
#include "platform/security/Account.h"
#include "platform/sync/Sync.h"
#include "platform/text/Text.h"
#include "support/TempRoot.h"

#include <gtest/gtest.h>

#include <string>

using namespace win;

namespace {

class ObjectOwner : public kes::test::TempRoot {};

// A named object this process made: it is the current user's, owned by that SID alone, and the
// owner's text is reported whether or not it matches.
TEST_F(ObjectOwner, AnObjectOfOursIsOwnedByOurSidAlone) {
    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, u"KSObjectOwnerTest");
    ASSERT_NE(event, nullptr);
    std::u16string ours;
    ASSERT_TRUE(KSIsOwnedByCurrentUser(event, &ours));
    ASSERT_EQ(ours.rfind(u"S-1-5-", 0), 0u);

    PSID self = nullptr, other = nullptr;
    ASSERT_TRUE(ConvertStringSidToSidW(ours.c_str(), &self));
    ASSERT_TRUE(ConvertStringSidToSidW(ours == u"S-1-5-18" ? u"S-1-5-19" : u"S-1-5-18", &other));
    const struct {
        const char* what;
        PSID expected;
        bool owned;
    } cases[] = {{"our SID", self, true}, {"another SID", other, false}, {"no SID", nullptr, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::u16string owner;
        EXPECT_EQ(KSIsOwnedBy(event, c.expected, &owner), c.owned);
        EXPECT_EQ(owner, ours);
        EXPECT_EQ(KSIsOwnedBy(event, c.expected, nullptr), c.owned);
    }
    LocalFree(self);
    LocalFree(other);
    CloseHandle(event);
}

// A handle whose owner cannot be read is nobody's; the owner's text says the error.
TEST_F(ObjectOwner, AnUnreadableOwnerIsNotOursAndReportsTheError) {
    std::u16string owner;
    EXPECT_FALSE(KSIsOwnedByCurrentUser(nullptr, &owner));
    EXPECT_EQ(owner.rfind(u"unknown, error ", 0), 0u) << Utf16ToUtf8(owner);
    EXPECT_GT(owner.size(), std::u16string(u"unknown, error ").size());
}

}  // namespace
