// The checks before parsing and the library form of characters beyond U+FFFF.
#include "shared/broker/rpc/KSRpcXml.h"

#include "platform/text/Text.h"
#include "shared/broker/rpc/KSRpcText.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using kes::rpc::RefuseXml;

// Writes the whole run of opening tags before the closing ones, so the depth reached equals
// `levels`. An empty `close` leaves the elements open, as the comment and CDATA cases need.
// Nested("<a/><a>", "</a>", 2) gives <a/><a><a/><a></a></a>, which is two levels deep.
std::string Nested(const char* open, const char* close, std::size_t levels) {
    std::string xml;
    for (std::size_t i = 0; i < levels; ++i) xml += open;
    for (std::size_t i = 0; i < levels; ++i) xml += close;
    return xml;
}

TEST(RpcXmlRefuse, DepthAndDeclarations) {
    // The limit is inclusive: 256 open elements pass and 257 are refused, so the cases sit on both
    // sides of that edge.
    const std::size_t limit = kes::rpc::kXmlElementDepthLimit;
    struct Case {
        std::string xml;
        const char* why;  // a word of the refusal, or null when accepted
    } cases[] = {
        {Nested("<a>", "</a>", limit), nullptr},
        {Nested("<a>", "</a>", limit + 1), "deeper"},
        {Nested("<a x='>'>", "</a>", limit + 1), "deeper"},        // a '>' inside a value ends no tag
        {Nested("<a/><a>", "</a>", limit), nullptr},               // empty elements open nothing
        {"<a>" + Nested("<b>", "</b>", limit) + "</a>", "deeper"},
        {std::string(limit * 2, 'x') + Nested("<a>", "</a>", 3), nullptr},
        {"<!-- " + Nested("<a>", "", limit + 1) + " --><r/>", nullptr},  // commented out
        {"<r><![CDATA[" + Nested("<a>", "", limit + 1) + "]]></r>", nullptr},
        {"<?xml version=\"1.0\"?><!DOCTYPE r><r/>", "document type"},
        {"<?xml version=\"1.0\"?><!ENTITY e \"x\"><r/>", "document type"},
        {"<r><!-- a --><!doctype r></r>", "document type"},
        {std::string("<\0r\0>\0", 6), "UTF-8"},                     // UTF-16 would hide a declaration
        {"<r", nullptr},                                              // broken: the parser says so
    };
    for (const Case& c : cases) {
        // The nested documents run to well over a thousand characters; 40 are enough to tell the
        // cases apart in a failure.
        SCOPED_TRACE(c.xml.substr(0, 40));
        const std::string why = RefuseXml(c.xml);
        if (!c.why)
            EXPECT_EQ(why, "");
        else
            EXPECT_NE(why.find(c.why), std::string::npos) << why;
    }
    // The overload with an environment must both return true and leave the fault there, because a
    // caller may pass that fault on like one from the parser.
    xmlrpc_env env;
    xmlrpc_env_init(&env);
    EXPECT_TRUE(RefuseXml(&env, "<!DOCTYPE r><r/>"));
    EXPECT_EQ(env.fault_code, XMLRPC_PARSE_ERROR);
    xmlrpc_env_clean(&env);
}

// Every character survives our text -> library UTF-8 -> serialized call -> wire -> library ->
// our text, and the wire carries plain UTF-8.
TEST(RpcXmlCharacters, RoundTripThroughTheLibrary) {
    // The private-use characters are the edges of the two halves of a pair and of the escape mark
    // U+E800. U+E801 and U+F8FF lie just past the escaped range, so they cross as themselves.
    const std::u16string texts[] = {
        u"plain", u"\u00e9\u4e2d\ufffd", u"\U0001F600", u"a\U00010000b\U0010FFFFc",
        u"\ue000\ue3ff\ue400\ue7ff\ue800\ue801\uf8ff", u"\ue000\ue400",  // genuine look-alikes of a pair
        std::u16string(1, u'\xd83d') + u"x",                             // a lone surrogate stays as it is
    };
    for (const std::u16string& text : texts) {
        SCOPED_TRACE(win::Utf16ToUtf8(text));
        xmlrpc_env env;
        xmlrpc_env_init(&env);
        const std::string library = kes::rpc::ToUtf8(text.c_str());
        xmlrpc_value* value = xmlrpc_string_new_lp(&env, library.size(), library.data());
        ASSERT_FALSE(env.fault_occurred) << env.fault_string;
        // Appending takes a reference of the array's own, so `value` still has to be released
        // separately at the end.
        xmlrpc_value* params = xmlrpc_array_new(&env);
        xmlrpc_array_append_item(&env, params, value);
        xmlrpc_mem_block* block = xmlrpc_mem_block_new(&env, 0);
        kes::rpc::SerializeCall(&env, block, "M.m", params);
        ASSERT_FALSE(env.fault_occurred);
        const std::string wire(XMLRPC_MEMBLOCK_CONTENTS(char, block), XMLRPC_MEMBLOCK_SIZE(char, block));
        // The wire is compared only for texts without the code unit 0xD83D: a surrogate standing
        // alone has no valid UTF-8 form to look for.
        if (text.find(u'\xd83d') == std::u16string::npos) {
            EXPECT_NE(wire.find(win::Utf16ToUtf8(text)), std::string::npos) << wire;
        }
        const std::string back = kes::rpc::WireToLibrary(wire);
        const char* method = nullptr;
        xmlrpc_value* parsed = nullptr;
        xmlrpc_parse_call(&env, back.data(), back.size(), &method, &parsed);
        ASSERT_FALSE(env.fault_occurred) << env.fault_string;
        xmlrpc_value* item = nullptr;
        xmlrpc_array_read_item(&env, parsed, 0, &item);
        const char* utf8 = nullptr;
        std::size_t length = 0;
        xmlrpc_read_string_lp(&env, item, &length, &utf8);
        ASSERT_FALSE(env.fault_occurred);
        EXPECT_EQ(std::u16string(static_cast<const win::WCHAR*>(kes::rpc::FromUtf8(utf8, static_cast<int>(length)))),
                  text.find(u'\xd83d') == std::u16string::npos ? text : win::Utf8ToUtf16(win::Utf16ToUtf8(text)));
        // The string and the method name are malloc'd copies that belong to the caller, so free()
        // takes them. `item` came with its own reference and is released apart from the array it
        // was read from.
        std::free(const_cast<char*>(utf8));
        std::free(const_cast<char*>(method));
        xmlrpc_DECREF(item);
        xmlrpc_DECREF(parsed);
        xmlrpc_mem_block_free(block);
        xmlrpc_DECREF(params);
        xmlrpc_DECREF(value);
        xmlrpc_env_clean(&env);
    }
}

TEST(RpcXmlCharacters, CharacterReferencesBeyondThePlaneAreRead) {
    // 0x1F600 is 128512, so the first two references name the same character in both notations.
    // The reference to U+E000 must be resolved too, since that character needs its escape mark.
    // &#65; and &amp; stay as written and are left to the parser.
    const std::string wire = "<r>&#x1F600;&#128512;&#xE000;&#65;&amp;</r>";
    const std::u16string text = win::Utf8ToUtf16(kes::rpc::WireToLibrary(wire));
    EXPECT_EQ(kes::rpc::TextFromLibrary(text), u"<r>\U0001F600\U0001F600\ue000&#65;&amp;</r>");
}

}  // namespace
