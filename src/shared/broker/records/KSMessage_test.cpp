/*
 * Checks that a message counts as something to show only with both a kind and a text, using rows
 * that lack one of the two; a failure prints the row's kind.
 */
#include "shared/broker/records/KSMessage.h"

#include <gtest/gtest.h>

namespace {

TEST(KSMessage, HasContentNeedsBothAKindAndAText) {
    struct Case {
        std::int32_t kind;
        const char16_t* text;
        bool shown;
    } cases[] = {
        {CKSMessage::KIND_TEXT, u"Welcome", true},
        {CKSMessage::KIND_URL, u"https://cb/msg", true},
        {CKSMessage::KIND_NONE, u"Welcome", false},
        {CKSMessage::KIND_HTML, u"", false},
    };
    for (const auto& c : cases) {
        CKSMessage message;
        message.m_kind = c.kind;
        message.m_text = c.text;
        EXPECT_EQ(CKSMessage::HasContent(message), c.shown) << c.kind;
    }
}

}  // namespace
