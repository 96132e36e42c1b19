/*
 * Drives the Save As box through its answer queue and checks the result, the extended error, the
 * file buffer and the recorded request. Each case queues one answer, makes one call and then takes
 * the requests, so nothing carries over to the next.
 */
#include "platform/ui/CommDlg.h"

#include "platform/mfc/RichEdit.h"

#include <gtest/gtest.h>

namespace {

using namespace win;

TEST(CommDlg, SaveAsIsAnsweredByTheQueueAndKeepsWhatItWasAskedFor) {
    // The queue and records last as long as the process, so whatever an earlier test left is
    // dropped first.
    test::TakeSaveFileRequests();
    const struct {
        std::optional<std::u16string> answer;
        DWORD size;
        BOOL result;
        DWORD error;
        std::u16string file;
    } cases[] = {
        {u"Z:\\home\\me\\office", 64, TRUE, 0, u"Z:\\home\\me\\office.ksc"},
        {u"Z:\\home\\me\\office.txt", 64, TRUE, 0, u"Z:\\home\\me\\office.txt"},
        {std::nullopt, 64, FALSE, 0, u"start"},
        {u"Z:\\a\\very\\long\\name", 8, FALSE, FNERR_BUFFERTOOSMALL, u"start"},
    };
    for (const auto& c : cases) {
        WCHAR file[64] = u"start";
        OPENFILENAMEW ofn{};
        ofn.lStructSize = sizeof ofn;
        // The embedded zeros separate the texts, and the empty text at the end stops the walk.
        ofn.lpstrFilter = u"All Files\0*.*\0Configuration Files\0*.ksc\0\0";
        ofn.nFilterIndex = 2;
        ofn.lpstrFile = file;
        // With size 8, the path and its added extension need 24 characters, so the call fails and
        // "start" stays in the buffer.
        ofn.nMaxFile = c.size;
        ofn.lpstrDefExt = u"ksc";
        ofn.Flags = OFN_PATHMUSTEXIST | OFN_OVERWRITEPROMPT;
        test::QueueSaveFileAnswer(c.answer);
        EXPECT_EQ(GetSaveFileNameW(&ofn), c.result);
        EXPECT_EQ(CommDlgExtendedError(), c.error);
        EXPECT_EQ(std::u16string(file), c.file);
        const auto requests = test::TakeSaveFileRequests();
        // Exactly one also for cancelled and too-small cases, since the request is recorded before
        // the answer is looked at.
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].filter,
                  (std::vector<std::u16string>{u"All Files", u"*.*", u"Configuration Files", u"*.ksc"}));
        EXPECT_EQ(requests[0].filterIndex, 2u);
        EXPECT_EQ(requests[0].initialFile, u"start");
        EXPECT_EQ(requests[0].flags, OFN_PATHMUSTEXIST | OFN_OVERWRITEPROMPT);
    }
    // Nothing queued: the box is cancelled.
    WCHAR file[16] = {};
    OPENFILENAMEW ofn{};
    ofn.lpstrFile = file;
    ofn.nMaxFile = 16;
    EXPECT_FALSE(GetSaveFileNameW(&ofn));
    EXPECT_EQ(CommDlgExtendedError(), 0u);
    // A missing buffer is refused before anything is recorded; the nonzero error tells it from a
    // cancel.
    ofn.lpstrFile = nullptr;
    EXPECT_FALSE(GetSaveFileNameW(&ofn));
    EXPECT_NE(CommDlgExtendedError(), 0u);
    test::TakeSaveFileRequests();
}

TEST(CommDlg, RichEditStartsWithNothingToLoad) { EXPECT_TRUE(mfc::AfxInitRichEdit()); }

}  // namespace
