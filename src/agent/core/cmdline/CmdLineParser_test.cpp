#include "agent/core/cmdline/AgentCmdLineParser.h"

#include <gtest/gtest.h>

namespace {

using Switches = std::vector<std::u16string>;

TEST(AgentCmdLineParser, FindsKnownNamesAfterEveryDashOrSlash) {
    const struct {
        std::u16string line;
        Switches found;
    } cases[] = {
        {u"", {}},
        {u"start", {}},                          // no mark, no switch
        {u"/", {}},                              // a mark at the very end
        {u"/st", {}},                            // shorter than every name
        {u"/start", {u"start"}},
        {u"-stop", {u"stop"}},
        {u"/STOP", {}},                          // case-sensitive
        {u"-stopwatch", {u"stop"}},              // a longer word yields the name it begins with
        {u"/stop /start", {u"stop", u"start"}},  // order of appearance
        {u"/help /help", {u"help", u"help"}},    // duplicates kept
        {u"C:/dir/debug.log", {u"debug"}},       // a slash inside another argument starts a switch
        {u"x-silent", {u"silent"}},
        {u"/service/start", {u"service", u"start"}},
        {u"/?", {u"?"}},
        {u"--help", {u"help"}},                  // the second dash is tried too
        {u"-help /silent", {u"help", u"silent"}},
    };
    const AgentCmdLineParser parser;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.line.begin(), c.line.end()));
        EXPECT_EQ(parser.Parse(c.line), c.found);
    }
}

TEST(AgentCmdLineParser, SwitchLookupsCompareWholeNamesInCandidateOrder) {
    const Switches given = {u"stop", u"start", u"silent"};
    EXPECT_TRUE(kes::CmdLineParser::HasSwitch(given, u"silent"));
    EXPECT_FALSE(kes::CmdLineParser::HasSwitch(given, u"sto"));
    EXPECT_FALSE(kes::CmdLineParser::HasSwitch(given, u"Stop"));
    // The candidates' order decides, not the order of appearance.
    EXPECT_EQ(kes::CmdLineParser::FindFirstSwitch(given, {u"?", u"start", u"stop"}), u"start");
    EXPECT_EQ(kes::CmdLineParser::FindFirstSwitch(given, {u"help", u"debug"}), u"");
    EXPECT_EQ(kes::CmdLineParser::FindFirstSwitch({}, {u"help"}), u"");
}

}  // namespace
