// A program a test starts shows message boxes; the root's answer script answers them (by caption
// or by text, pressing a button by id or by its text) and the root's records show them.
#include "platform/ui/dialogs/MessageBox.h"
#include "support/PeerProcess.h"
#include "support/TempRoot.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace {

using namespace win;

// Lets one child program show three message boxes in turn and checks each answer twice: in the
// child's output, which prints what the call returned, and in the records kept under the root. The
// answer script is written before the child starts, so that it is there for the first box.
class MessageBoxScript : public kes::test::TempRoot {};

TEST_F(MessageBoxScript, ChildProgramsBoxesAreAnsweredFromTheRootsScriptAndRecorded) {
    // "Kestrova Update" is a caption and "&No" a button's text, giving 7. "reboot" occurs only in
    // the second box's text and presses id 4, Retry. "cancel" finds its button despite the lower
    // case, giving 2.
    ASSERT_TRUE(test::WriteAnswerScript({{u"Kestrova Update", u"&No"}, {u"reboot", u"4"}, {u"Third", u"cancel"}}));
    kes::test::PeerProcess peer({KES_MESSAGEBOX_PEER,
                                 "Kestrova Update", "Install version 5.1 now?", std::to_string(MB_YESNO | MB_ICONQUESTION),
                                 "Kestrova Agent", "The agent must reboot the machine.", std::to_string(MB_RETRYCANCEL),
                                 "Third", "A box answered by the text of its button", std::to_string(MB_OKCANCEL)});
    ASSERT_TRUE(peer.Started());
    ASSERT_EQ(peer.WaitForExit(std::chrono::seconds(20)), 0) << peer.Output();
    EXPECT_EQ(peer.Output(), "answer 7 error 0\nanswer 4 error 0\nanswer 2 error 0\n");

    const auto records = test::MessageBoxRecords();
    // Fatal, because the loop below runs over the records and would read past the three entries of
    // want if there were more.
    ASSERT_EQ(records.size(), 3u);
    struct Want {
        const char16_t* caption;
        UINT style;
        int answer;
    };
    const Want want[] = {{u"Kestrova Update", MB_YESNO | MB_ICONQUESTION, IDNO},
                         {u"Kestrova Agent", MB_RETRYCANCEL, IDRETRY},
                         {u"Third", MB_OKCANCEL, IDCANCEL}};
    for (std::size_t i = 0; i < records.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(records[i].caption, want[i].caption);
        EXPECT_EQ(records[i].style, want[i].style);
        EXPECT_EQ(records[i].answer, want[i].answer);
        EXPECT_EQ(records[i].processId, static_cast<DWORD>(peer.Pid()));
    }
    EXPECT_EQ(records[1].text, u"The agent must reboot the machine.");
}

}  // namespace
