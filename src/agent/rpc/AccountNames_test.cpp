// The account and domain name check that guards every name taken from a request.
#include "agent/rpc/AccountNames.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(AccountNames, UserAndDomainNamesByTheirCharacters) {
    using namespace std::string_literals;
    const struct {
        std::u16string name;
        bool account;
        bool domain;
    } cases[] = {
        {u"alice", true, true},
        {u"Alice.Smith", true, true},
        {u"svc-kes_01", true, true},
        {u"j\u00f6rg", true, true},           // letters beyond ASCII
        {u"Jane Doe", true, false},           // a blank only in user names
        {u" lead", true, false},
        {u".hidden", true, true},
        {u"a..b", true, true},
        {u"", false, false},
        {u".", false, false},
        {u"..", false, false},
        {u" ", false, false},
        {u". .", false, false},
        {u"..\\..\\Windows", false, false},
        {u"../etc", false, false},
        {u"a\"b", false, false},
        {u"a/b", false, false},
        {u"a\\b", false, false},
        {u"a[b", false, false},
        {u"a]b", false, false},
        {u"a:b", false, false},
        {u"a;b", false, false},
        {u"a|b", false, false},
        {u"a=b", false, false},
        {u"a,b", false, false},
        {u"a+b", false, false},
        {u"a*b", false, false},
        {u"a?b", false, false},
        {u"a<b", false, false},
        {u"a>b", false, false},
        {u"a\tb", false, false},
        {u"a\nb", false, false},
        {u"a\x7f" u"b", false, false},
        {u"a\u0085b", false, false},           // a control character beyond ASCII
        {u"ab\0"s, false, false},              // an embedded NUL
        {u"a@b", true, true},                  // '@' and '#' are not among the refused ones
        {u"a#b", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name.begin(), c.name.end()));
        EXPECT_EQ(IsValidAccountName(c.name), c.account);
        EXPECT_EQ(IsValidDomainName(c.name), c.domain);
    }
}

}  // namespace
