// The browser control's page protocol without a page: parsing local commands and telling which
// documents commands are taken from.
#include "shared/gui/KSHtmlCtrl.h"

#include "platform/text/Text.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

using Commands = std::vector<std::pair<std::u16string, std::u16string>>;

// Copies the list from head to tail, so comparing the result checks the order of the commands as
// well as their text.
Commands Listed(const CKSList<CKSNamedValue>& list) {
    Commands out;
    for (POSITION p = list.GetHeadPosition(); p != nullptr;) {
        // GetNext returns the entry at p and moves p on, which is why the loop header has no step;
        // p is null after the tail.
        const CKSNamedValue& v = list.GetNext(p);
        out.emplace_back(static_cast<const char16_t*>(v.m_name), static_cast<const char16_t*>(v.m_value));
    }
    return out;
}

TEST(KSHtmlCtrlTest, ParseLocalCommandListsTheCommandsLastFirst) {
    struct Case {
        const char16_t* url;
        bool marked;
        Commands commands;
    };
    // The marker may stand anywhere in the address but must be in lower case. For "a@1;b@2" the
    // list is b=2, then a=1. A command splits at its first @, so "a@b@c" is a with the value
    // "b@c". Empty pieces between semicolons are dropped, a command without @ has an empty value,
    // and "@v" is kept with an empty name.
    const Case cases[] = {
        {u"local_command=a@1;b@2", true, {{u"b", u"2"}, {u"a", u"1"}}},
        {u"local_command=a@b@c", true, {{u"a", u"b@c"}}},
        {u"local_command=;;x;", true, {{u"x", u""}}},
        {u"local_command=", true, {}},
        {u"http://broker.example/msg/local_command=invite@12;close", true, {{u"close", u""}, {u"invite", u"12"}}},
        {u"file:///C:/page.html?local_command=@v", true, {{u"", u"v"}}},
        {u"LOCAL_COMMAND=close", false, {{u"kept", u"as it was"}}},
        {u"http://broker.example/page.html", false, {{u"kept", u"as it was"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(win::Utf16ToUtf8(c.url));
        CKSList<CKSNamedValue> list;
        // The entry left in the list tells two outcomes apart. A marked address replaces what was
        // there, even with nothing, as "local_command=" does; an unmarked one leaves the list as
        // it was.
        list.AddTail(CKSNamedValue(u"kept", u"as it was"));
        EXPECT_EQ(CKSHtmlCtrl::ParseLocalCommand(c.url, list), c.marked);
        EXPECT_EQ(Listed(list), c.commands);
    }
}

TEST(KSHtmlCtrlTest, CommandsComeOnlyFromTheOwnersOriginOrItsOwnFileOrResourcePage) {
    struct Case {
        const char16_t* source;
        const char16_t* document;
        bool allowed;
    };
    const Case cases[] = {
        {u"https://broker.example/msg/1.html", u"https://broker.example/other/page?x=1#top", true},
        {u"https://broker.example/msg/1.html", u"https://BROKER.example:443/", true},      // default port, case
        {u"http://broker.example:8080/", u"http://broker.example:8080/next", true},
        {u"https://broker.example/", u"https://user@broker.example/", true},
        {u"https://broker.example/", u"http://broker.example/", false},                     // another scheme
        {u"https://broker.example/", u"https://broker.example:8443/", false},               // another port
        {u"https://broker.example/", u"https://evil.example/", false},
        {u"https://broker.example/", u"https://broker.example.evil.example/", false},
        {u"https://broker.example/", u"https://broker.example@evil.example/", false},
        {u"https://broker.example/", u"about:blank", false},
        {u"http://[::1]:8080/", u"http://[::1]:8080/x", true},
        {u"http://[::1]:8080/", u"http://[::1]:8081/x", false},
        {u"file:///tmp/msg%201.html", u"file:///tmp/msg 1.html?local_command=x", true},   // its own file
        {u"file:///tmp/msg.html", u"file:///tmp/other.html", false},
        {u"file:///tmp/msg.html", u"https://broker.example/", false},
        {u"", u"res://KestrovaConnect.exe/4613", true},                                     // the resource page
        {u"", u"about:blank", false},
        {u"", u"https://broker.example/", false},
        {u"broker.example", u"broker.example", false},                                      // no origin to match
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(win::Utf16ToUtf8(c.source) + " <- " + win::Utf16ToUtf8(c.document));
        EXPECT_EQ(CKSHtmlCtrl::IsFromSource(c.source, c.document), c.allowed);
    }
}

}  // namespace
