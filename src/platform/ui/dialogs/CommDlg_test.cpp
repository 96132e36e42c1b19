/*
 * Tests the Open and Save As boxes in two ways. The plain CommDlg tests queue their answers, so no
 * window appears, and check the returned path, the error code and the logged request. The
 * FileDialogTest cases queue nothing: the test thread blocks inside the box while a worker thread
 * finds the window and drives it with messages. The queues and logs are process-wide, so the queue
 * tests empty their own kind before they start.
 */
#include "platform/ui/dialogs/CommDlg.h"

#include "platform/file/Path.h"
#include "platform/gdi/Gdi.h"
#include "platform/mfc/controls/RichEdit.h"
#include "platform/ui/dialogs/Dialog.h"
#include "platform/ui/dialogs/FileDialog.h"
#include "platform/ui/window/Message.h"
#include "platform/ui/window/ModalTest.h"
#include "platform/ui/controls/StdControls.h"
#include "platform/ui/window/Window.h"
#include "support/HeadlessWindows.h"
#include "support/WaitUntil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

namespace {

using namespace win;

TEST(CommDlg, SaveAsIsAnsweredByTheQueueAndKeepsWhatItWasAskedFor) {
    test::TakeSaveFileRequests();
    // An extension is added only to a name without one. A cancel and a path that does not fit both
    // return FALSE and leave the buffer at "start"; the error code tells them apart. In the last
    // row the extension comes first, so 23 characters and a terminator are measured against 8.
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
        ofn.lpstrFilter = u"All Files\0*.*\0Configuration Files\0*.ksc\0\0";
        ofn.nFilterIndex = 2;
        ofn.lpstrFile = file;
        ofn.nMaxFile = c.size;
        ofn.lpstrDefExt = u"ksc";
        ofn.Flags = OFN_PATHMUSTEXIST | OFN_OVERWRITEPROMPT;
        test::QueueSaveFileAnswer(c.answer);
        EXPECT_EQ(GetSaveFileNameW(&ofn), c.result);
        EXPECT_EQ(CommDlgExtendedError(), c.error);
        EXPECT_EQ(std::u16string(file), c.file);
        // Taking the log in each round empties it, so every pass must find exactly its own
        // request.
        const auto requests = test::TakeSaveFileRequests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].filter,
                  (std::vector<std::u16string>{u"All Files", u"*.*", u"Configuration Files", u"*.ksc"}));
        EXPECT_EQ(requests[0].filterIndex, 2u);
        EXPECT_EQ(requests[0].initialFile, u"start");
        EXPECT_EQ(requests[0].flags, OFN_PATHMUSTEXIST | OFN_OVERWRITEPROMPT);
    }
    // Without a buffer there is no box. (Nothing queued shows the window: FileDialogTest.)
    OPENFILENAMEW ofn{};
    ofn.nMaxFile = 16;
    ofn.lpstrFile = nullptr;
    EXPECT_FALSE(GetSaveFileNameW(&ofn));
    // The call is refused before the request is recorded, so neither the log nor the queue is
    // touched.
    EXPECT_NE(CommDlgExtendedError(), 0u);
    test::TakeSaveFileRequests();
}

TEST(CommDlg, RichEditStartsWithNothingToLoad) { EXPECT_TRUE(mfc::AfxInitRichEdit()); }

TEST(CommDlg, OpenIsAnsweredByItsOwnQueueAsItStands) {
    test::TakeOpenFileRequests();
    WCHAR file[32] = {};
    OPENFILENAMEW ofn{};
    ofn.lpstrFile = file;
    ofn.nMaxFile = 32;
    ofn.lpstrTitle = u"Select path to RDP viewer";
    ofn.lpstrDefExt = u"exe";   // not the open form's concern
    test::QueueOpenFileAnswer(u"C:\\Tools\\viewer");
    EXPECT_TRUE(GetOpenFileNameW(&ofn));
    // The name has no extension and lpstrDefExt is set, yet nothing is added: only the save form
    // completes a queued answer.
    EXPECT_EQ(std::u16string(file), u"C:\\Tools\\viewer");
    test::QueueOpenFileAnswer(std::nullopt);
    EXPECT_FALSE(GetOpenFileNameW(&ofn));
    EXPECT_EQ(CommDlgExtendedError(), 0u);
    const auto requests = test::TakeOpenFileRequests();
    // A cancelled box is logged as well as an answered one, because the request is recorded before
    // its answer is looked at.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].title, u"Select path to RDP viewer");
    // Save and open requests are logged apart, so the two boxes above leave nothing here.
    EXPECT_TRUE(test::TakeSaveFileRequests().empty());
}

// The box's window, worked from another thread as a person would.
class FileDialogTest : public kes::test::HeadlessWindows {
protected:
    // The tree made under drive_c is what the box shows as drive C, so Viewers/bin/tool.exe
    // appears there as C:\Viewers\bin\tool.exe.
    void SetUp() override {
        HeadlessWindows::SetUp();
        for (const char* folder : {"Viewers/bin", "Viewers/sub", "Out"})
            std::filesystem::create_directories(RootPath() + "/drive_c/" + folder);
        for (const char* name : {"Viewers/bin/tool.exe", "Viewers/readme.txt", "Out/a.ksc"})
            std::ofstream(RootPath() + "/drive_c/" + name) << "x";
    }
    // Runs the box here while `person` works its window; the box's answer.
    BOOL Run(OPENFILENAMEW& ofn, bool save, const std::function<void(HWND box)>& person) {
        // The box keeps this thread busy until it closes, so its window has to be worked from
        // another one. `person` must end by closing the box, or the call below does not return.
        std::thread worker([&] {
            HWND box = test::WaitForModal(10000);
            if (box == nullptr) {
                ADD_FAILURE() << "no box";
                return;
            }
            person(box);
        });
        const BOOL result = save ? GetSaveFileNameW(&ofn) : GetOpenFileNameW(&ofn);
        // Joined before returning, because the worker uses this call's arguments by reference.
        worker.join();
        return result;
    }
    static std::vector<std::u16string> Rows(HWND box) {
        HWND list = GetDlgItem(box, detail::kFileList);
        std::vector<std::u16string> rows;
        const int count = static_cast<int>(SendMessageW(list, LB_GETCOUNT, 0, 0));
        for (int i = 0; i < count; ++i) {
            // LB_GETTEXT is given no buffer size, so a row may have at most 299 characters here.
            WCHAR text[300] = {};
            SendMessageW(list, LB_GETTEXT, static_cast<WPARAM>(i), reinterpret_cast<LPARAM>(text));
            rows.emplace_back(text);
        }
        return rows;
    }
    static std::u16string Folder(HWND box) {
        WCHAR text[300] = {};
        GetDlgItemTextW(box, detail::kFileFolder, text, 300);
        return text;
    }
    static bool Has(const std::vector<std::u16string>& rows, const std::u16string& row) {
        return std::find(rows.begin(), rows.end(), row) != rows.end();
    }
    // A double click on the row with that text; waits until the folder shown is `then` (when given).
    static void DoubleClick(HWND box, const std::u16string& row) {
        const auto rows = Rows(box);
        const auto at = std::find(rows.begin(), rows.end(), row);
        // A failed ASSERT leaves only this helper; the calling test goes on.
        ASSERT_NE(at, rows.end()) << "no row";
        HWND list = GetDlgItem(box, detail::kFileList);
        // LB_SETCURSEL notifies nobody, so the double click is sent as the WM_COMMAND the list
        // would have sent. SendMessageW returns after the box has handled it, so the new folder
        // can be read straight away.
        SendMessageW(list, LB_SETCURSEL, static_cast<WPARAM>(at - rows.begin()), 0);
        SendMessageW(box, WM_COMMAND, MAKELONG(detail::kFileList, LBN_DBLCLK), reinterpret_cast<LPARAM>(list));
    }
    // Presses the button from this thread while another answers the box it brings; its text.
    static std::u16string PressAnswering(HWND box, int id, int answer) {
        // Posted, not sent: the press brings up a message box, and a sent message would not return
        // before that box closed, leaving this thread unable to answer it.
        PostMessageW(box, WM_COMMAND, static_cast<WPARAM>(id), 0);
        HWND message = test::WaitForModal(10000, {box});
        if (message == nullptr) return u"<none>";
        std::u16string text;
        if (auto facts = test::ReadModal(message)) text = facts->text;
        test::PressButton(message, answer);
        // Waits for the message box to be gone, so that the caller's next step meets the file
        // dialog again.
        kes::test::WaitUntil([&] { return !IsWindow(message); }, std::chrono::seconds(10));
        return text;
    }
};

TEST_F(FileDialogTest, AFolderWalkThroughTheFilterToAFileAndAMissingNameRefusedInPlace) {
    WCHAR file[MAX_PATH] = {};
    OPENFILENAMEW ofn{};
    ofn.lpstrFilter = u"Programs\0*.exe;*.com\0All Files\0*.*\0\0";
    ofn.nFilterIndex = 1;
    ofn.lpstrFile = file;
    ofn.nMaxFile = MAX_PATH;
    ofn.lpstrInitialDir = u"C:\\Viewers";
    ofn.lpstrTitle = u"Select path to RDP viewer";
    ofn.Flags = OFN_FILEMUSTEXIST | OFN_PATHMUSTEXIST;
    const BOOL chosen = Run(ofn, false, [&](HWND box) {
        EXPECT_EQ(test::ReadModal(box)->caption, u"Select path to RDP viewer");
        EXPECT_EQ(Folder(box), u"C:\\Viewers\\");
        auto rows = Rows(box);
        // At least one drive, the parent entry and the two folders.
        ASSERT_GE(rows.size(), 4u);
        EXPECT_EQ(rows[0], u"C:\\");   // the drives first
        EXPECT_TRUE(Has(rows, u"..") && Has(rows, u"[bin]") && Has(rows, u"[sub]"));
        EXPECT_FALSE(Has(rows, u"readme.txt"));   // not a program
        // The picture goes to the folder named by KES_TEST_PICTURES, or to the test's own root
        // when that is not set.
        const char* pictures = std::getenv("KES_TEST_PICTURES");
        EXPECT_TRUE(test::WriteWindowPng(box, (pictures ? std::string(pictures) : RootPath()) + "/file-dialog.png"));

        HWND filter = GetDlgItem(box, detail::kFileFilter);
        // CB_SETCURSEL sends no CBN_SELCHANGE, so the notification that makes the box list the
        // files again is sent by hand.
        SendMessageW(filter, CB_SETCURSEL, 1, 0);
        SendMessageW(box, WM_COMMAND, MAKELONG(detail::kFileFilter, CBN_SELCHANGE), reinterpret_cast<LPARAM>(filter));
        EXPECT_TRUE(Has(Rows(box), u"readme.txt"));

        test::SetControlText(box, detail::kFileName, u"missing.exe");
        EXPECT_EQ(PressAnswering(box, IDOK, IDOK),
                  u"C:\\Viewers\\missing.exe\nFile not found.\nCheck the file name and try again.");
        EXPECT_TRUE(IsWindow(box));

        DoubleClick(box, u"[bin]");
        EXPECT_EQ(Folder(box), u"C:\\Viewers\\bin\\");
        DoubleClick(box, u"..");
        EXPECT_EQ(Folder(box), u"C:\\Viewers\\");
        DoubleClick(box, u"C:\\");
        EXPECT_EQ(Folder(box), u"C:\\");
        EXPECT_FALSE(Has(Rows(box), u".."));   // a drive's root has nothing above
        test::SetControlText(box, detail::kFileName, u"Viewers\\bin");   // a typed folder is opened
        PostMessageW(box, WM_COMMAND, IDOK, 0);
        // The press was posted, so the folder changes some time later; the row for tool.exe can be
        // found only after that.
        kes::test::WaitUntil([&] { return Folder(box) == u"C:\\Viewers\\bin\\"; }, std::chrono::seconds(10));
        DoubleClick(box, u"tool.exe");
    });
    EXPECT_TRUE(chosen);
    EXPECT_EQ(std::u16string(file), u"C:\\Viewers\\bin\\tool.exe");
    // The filter picked in the box comes back to the caller: combo row 1, counted from zero, is
    // filter 2 in the 1-based field.
    EXPECT_EQ(ofn.nFilterIndex, 2u);
    // "C:\Viewers\bin\" has 15 characters, so the file name starts at offset 15.
    EXPECT_EQ(ofn.nFileOffset, 15u);
}

TEST_F(FileDialogTest, CancelAndAPathTooLongForTheBuffer) {
    WCHAR file[MAX_PATH] = u"C:\\Out\\start.ksc";
    OPENFILENAMEW ofn{};
    ofn.lpstrFile = file;
    ofn.nMaxFile = MAX_PATH;
    EXPECT_FALSE(Run(ofn, false, [&](HWND box) {
        WCHAR name[64] = {};
        GetDlgItemTextW(box, detail::kFileName, name, 64);
        EXPECT_EQ(std::u16string(name), u"start.ksc");   // the caller's name, in its folder
        EXPECT_EQ(Folder(box), u"C:\\Out\\");
        PostMessageW(box, WM_COMMAND, IDCANCEL, 0);
    }));
    EXPECT_EQ(CommDlgExtendedError(), 0u);
    // A cancel writes nothing, so the caller's starting name is still in the buffer.
    EXPECT_EQ(std::u16string(file), u"C:\\Out\\start.ksc");

    // A file whose path is 260 characters or more does not fit a MAX_PATH buffer.
    std::u16string deep = u"C:\\Out";
    while (deep.size() < 250) deep += u"\\" + std::u16string(40, u'd');
    // Each round adds 41 characters to the 6 of C:\Out, so the loop ends at 252, and "\viewer.exe"
    // brings the path to 263.
    std::filesystem::create_directories(ToLinuxPath(deep));
    const std::u16string longFile = deep + u"\\viewer.exe";
    std::ofstream(ToLinuxPath(longFile)) << "x";
    ASSERT_GE(longFile.size(), 260u);
    // The file exists, so this flag lets it through and the failure can come only from the buffer
    // size.
    ofn.Flags = OFN_FILEMUSTEXIST;
    EXPECT_FALSE(Run(ofn, false, [&](HWND box) {
        test::SetControlText(box, detail::kFileName, longFile);
        PostMessageW(box, WM_COMMAND, IDOK, 0);
    }));
    EXPECT_EQ(CommDlgExtendedError(), FNERR_BUFFERTOOSMALL);
}

TEST_F(FileDialogTest, SaveAddsTheExtensionAndAsksBeforeReplacing) {
    WCHAR file[MAX_PATH] = {};
    OPENFILENAMEW ofn{};
    ofn.lpstrFile = file;
    ofn.nMaxFile = MAX_PATH;
    ofn.lpstrInitialDir = u"C:\\Out";
    ofn.lpstrDefExt = u"ksc";
    ofn.Flags = OFN_OVERWRITEPROMPT | OFN_PATHMUSTEXIST;
    EXPECT_TRUE(Run(ofn, true, [&](HWND box) {
        EXPECT_EQ(test::ReadModal(box)->caption, u"Save As");
        test::SetControlText(box, detail::kFileName, u"a");
        // The extension is added before the check for an existing file: "a" becomes a.ksc, which
        // SetUp made. Answering No keeps the box open for another name.
        EXPECT_EQ(PressAnswering(box, IDOK, IDNO), u"C:\\Out\\a.ksc already exists.\nDo you want to replace it?");
        EXPECT_TRUE(IsWindow(box));
        test::SetControlText(box, detail::kFileName, u"b");
        // There is no b.ksc yet, so this press closes the box without a question.
        PostMessageW(box, WM_COMMAND, IDOK, 0);
    }));
    EXPECT_EQ(std::u16string(file), u"C:\\Out\\b.ksc");
}

}  // namespace
