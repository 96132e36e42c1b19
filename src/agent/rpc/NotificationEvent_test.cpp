/*
 * Runs a table of names through the parser and compares each result with a literal number, so a
 * changed enum value fails here even when the name still maps to the same enumerator.
 */
#include "agent/rpc/NotificationEvent.h"

#include <gtest/gtest.h>

namespace {

TEST(ParseNotificationEvent, ExactNamesGiveTheirCodesAndEverythingElseZero) {
    const struct {
        // A pointer rather than a string, so that null can be a row too.
        const char16_t* name;
        int code;
    } cases[] = {
        {u"CONSOLE_CONNECT", 1}, {u"CONSOLE_DISCONNECT", 2}, {u"REMOTE_CONNECT", 3}, {u"REMOTE_DISCONNECT", 4},
        {u"SESSION_LOGON", 5}, {u"SESSION_LOGOFF", 6}, {u"SESSION_LOCK", 7}, {u"SESSION_UNLOCK", 8},
        {u"SESSION_REMOTE_CONTROL", 9}, {u"ADDRESS_CHANGE", 112}, {u"IDLE_TIME", 115}, {u"IDLE_TIME_CANCEL", 116},
        {u"CPU_LOW", 118}, {u"CPU_HIGH", 119}, {u"AGENT_REGISTER", 120},
        // Other event names are not accepted from the session program.
        {u"AGENT_START", 0}, {u"AGENT_STOP", 0}, {u"SYSTEM_SHUTDOWN", 0}, {u"HEARTBEAT_SKIPPED", 0},
        {u"session_logon", 0}, {u"SESSION_LOGON ", 0}, {u" SESSION_LOGON", 0}, {u"SESSION_LO", 0},
        {u"IDLE_TIME_CANCELLED", 0}, {u"", 0}, {nullptr, 0},
    };
    for (const auto& c : cases) {
        // Narrowing each char16_t to char keeps these ASCII names readable; null is replaced first
        // because length() would dereference it.
        SCOPED_TRACE(c.name ? std::string(c.name, c.name + std::char_traits<char16_t>::length(c.name)) : "(null)");
        EXPECT_EQ(ParseNotificationEvent(c.name), c.code);
    }
}

}  // namespace
