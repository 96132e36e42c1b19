/*
 * Shows boxes through MessageBoxW and reads them back with MessageBoxRecords, comparing the stored
 * fields, the returned answers and the text on standard error. The records live under the platform
 * root, so the fixture's temporary root is what lets a test count on starting with none. The
 * second test forks, to show that a record written by one process is read by another.
 */
#include "platform/ui/MessageBox.h"

#include "platform/process/Process.h"
#include "support/TempRoot.h"

#include <sys/wait.h>
#include <unistd.h>

using namespace win;

namespace {

class MessageBoxTest : public kes::test::TempRoot {};

TEST_F(MessageBoxTest, RecordsEveryBoxAsShownAndAnswersItsDefaultButton) {
    const HWND owner = reinterpret_cast<HWND>(static_cast<ULONG_PTR>(0x1234));
    struct Case {
        HWND owner;
        LPCWSTR text;
        LPCWSTR caption;
        UINT type;
        std::u16string recordedText;
        std::u16string recordedCaption;
        int answer;
    };
    const Case cases[] = {
        {nullptr, u"Kestrova Agent is started", u"KestrovaAgent", MB_ICONINFORMATION, u"Kestrova Agent is started",
         u"KestrovaAgent", IDOK},
        // Line feeds, tabs and backslashes stay inside one record.
        {owner, u"/start - run\n\n/help\tor \\?", u"Cap\ttion", MB_YESNO | MB_ICONQUESTION,
         u"/start - run\n\n/help\tor \\?", u"Cap\ttion", IDYES},
        {nullptr, u"second", u"Cap", MB_YESNOCANCEL | MB_DEFBUTTON3, u"second", u"Cap", IDCANCEL},
        {nullptr, nullptr, nullptr, MB_OK, u"", u"Error", IDOK},
    };
    // The capture spans only the loop, so err holds just the output of these calls.
    testing::internal::CaptureStderr();
    for (const Case& c : cases) EXPECT_EQ(MessageBoxW(c.owner, c.text, c.caption, c.type), c.answer);
    const std::string err = testing::internal::GetCapturedStderr();

    const auto records = test::MessageBoxRecords();
    ASSERT_EQ(records.size(), std::size(cases));
    // Records come oldest first, so record i belongs to case i; the size check above keeps both
    // indexes in range.
    for (std::size_t i = 0; i < records.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(records[i].text, cases[i].recordedText);
        EXPECT_EQ(records[i].caption, cases[i].recordedCaption);
        EXPECT_EQ(records[i].style, cases[i].type);
        EXPECT_EQ(records[i].owner, reinterpret_cast<ULONG_PTR>(cases[i].owner));
        EXPECT_EQ(records[i].answer, cases[i].answer);
        EXPECT_EQ(records[i].processId, GetCurrentProcessId());
    }
    EXPECT_EQ(err, "KestrovaAgent: Kestrova Agent is started\n"
                   "Cap\ttion: /start - run\n\n/help\tor \\?\n"
                   "Cap: second\n"
                   "Error: \n");
}

TEST_F(MessageBoxTest, BoxesOfAnotherProcessAreReadThroughTheRoot) {
    EXPECT_TRUE(test::MessageBoxRecords().empty());
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        MessageBoxW(nullptr, u"from the child", u"KestrovaAgent", MB_OK);
        // _exit ends the child at once, so it neither runs the remaining tests nor flushes stdio
        // buffers copied from the parent.
        _exit(0);
    }
    int status = 0;
    // Waiting here fixes the order: the child's record is written before the parent shows its own
    // box.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    MessageBoxW(nullptr, u"from the parent", u"KestrovaAgent", MB_ICONINFORMATION);

    const auto records = test::MessageBoxRecords();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].text, u"from the child");
    EXPECT_EQ(records[0].processId, static_cast<DWORD>(child));
    EXPECT_EQ(records[1].text, u"from the parent");
    EXPECT_EQ(records[1].processId, GetCurrentProcessId());
}

}  // namespace
