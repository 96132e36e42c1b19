#include "connect/dialogs/options/KSLogTab.h"

#include "connect/dialogs/options/OptionsPage_test.h"
#include "platform/file/Path.h"
#include "platform/registry/Registry.h"
#include "platform/ui/dialogs/MessageBox.h"
#include "platform/ui/window/ModalTest.h"
#include "platform/ui/controls/StdControls.h"
#include "shared/foundation/KSConnectConfig.h"
#include "support/FakeViewer.h"
#include "support/ScopedEnv.h"

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <thread>

namespace kes::test {
namespace {

using namespace win;

// The Events button answered by the test instead of a person.
class AnsweredLogTab : public CKSLogTab {
public:
    using CKSLogTab::CKSLogTab;
    // Notes the mask the page passed in, then acts as the user: no answer means Cancel, otherwise
    // the answer becomes the selection and OK is returned.
    INT_PTR RunEventsDialog(CKSCheckListDlg& dialog) override {
        shownMask = dialog.m_selectedMask;
        if (!answer) return IDCANCEL;
        dialog.m_selectedMask = *answer;
        return IDOK;
    }
    std::optional<std::int32_t> answer;
    std::int32_t shownMask = -1;
};

class KSLogTabTest : public OptionsPageTest<AnsweredLogTab> {
protected:
    void SetUp() override {
        OptionsPageTest::SetUp();
        // The settings must exist before Open, since the page takes them by reference.
        m_config = std::make_unique<CKSConnectConfig>(u"KestrovaConnect.log", true);
        m_config->SetTraceFileLocation(u"C:\\Logs\\");
        m_config->SetTraceLevel(0x803F);
    }
    void TearDown() override {
        // The base class goes first, because the page refers to the settings until it is gone.
        OptionsPageTest::TearDown();
        m_config.reset();
    }
    AnsweredLogTab& Open() { return Show(*m_config, nullptr, &m_host); }
    // Runs the action on this thread while another answers the message boxes it brings, one
    // button each in turn; the boxes' texts.
    std::vector<std::u16string> AnsweringAll(const std::vector<int>& buttons, const std::function<void()>& action,
                                             DWORD wait = 5000) {
        // Only the second thread touches this list until join, so it needs no lock.
        std::vector<std::u16string> texts;
        std::thread answerer([&] {
            std::vector<HWND> answered;
            for (int button : buttons) {
                // Boxes already answered are passed along so that one still closing isn't taken
                // for the next. If none appears in time the thread ends, and the list returned is
                // shorter than the buttons.
                HWND box = win::test::WaitForModal(wait, answered);
                if (box == nullptr) return;
                // The text is read before the button is pressed, as the box is gone afterwards.
                if (auto facts = win::test::ReadModal(box)) texts.push_back(facts->text);
                win::test::PressButton(box, button);
                answered.push_back(box);
            }
        });
        action();
        answerer.join();
        return texts;
    }
    // An empty result means that no box came up within the wait.
    std::optional<std::u16string> Answering(int button, const std::function<void()>& action, DWORD wait = 5000) {
        auto texts = AnsweringAll({button}, action, wait);
        if (texts.empty()) return std::nullopt;
        return texts.front();
    }
    // Setting the text raises the edit's change notification, so the page reacts as it does to
    // typing.
    void TypeFolder(const std::u16string& folder) { SetDlgItemTextW(m_page->m_hWnd, 2144, folder.c_str()); }
    // Reads through a second settings object, so the result shows what was really stored and not
    // what m_config holds in memory.
    DWORD StoredLevel() { return CKSConnectConfig(u"KestrovaConnect.log", false).GetTraceLevel(); }

    std::unique_ptr<CKSConnectConfig> m_config;
};

TEST_F(KSLogTabTest, ThePageShowsTheConfiguredLogAndItsControlsFollowLoggingOn) {
    Open();
    EXPECT_EQ(Text(1507), u"KestrovaConnect.log");
    EXPECT_EQ(Text(2144), u"C:\\Logs\\");
    EXPECT_TRUE(Checked(1024));
    EXPECT_EQ(SendMessageW(Item(5072), CB_GETCOUNT, 0, 0), 2);
    EXPECT_EQ(SendMessageW(Item(5072), CB_GETCURSEL, 0, 0), 0);
    for (int id : {2109, 1507, 2120, 2144, 1100, 1103, 1601, 2106, 1101}) EXPECT_TRUE(Enabled(id)) << id;
    EXPECT_TRUE(Picture(m_sheet->m_hWnd, "log-303.png"));
    // The click turns logging off, and the controls follow at once, before any Apply.
    Click(1024);
    for (int id : {2109, 1507, 2120, 2144, 1100, 1103, 1601, 2106, 1101}) EXPECT_FALSE(Enabled(id)) << id;
    EXPECT_TRUE(m_page->m_bModified);
}

// In the last case 0x923F without the check list's bits is 0x9201; adding 0x80 gives 0x9281 and
// the base bits 0xA001 make it 0xB281. The page stays unmodified because the level has already
// been written.
TEST_F(KSLogTabTest, EventsReplaceOnlyTheirBitsAndAreWrittenAtOnce) {
    const struct {
        DWORD before;
        std::int32_t chosen;
        DWORD after;
    } cases[] = {
        {0x803F, 0x06, 0xA007},                  // Errors and Warnings
        {0x8001, 0x06, 0xA007},                  // from a level without the prefix bits
        {0x1000 | 0x200 | 0x803F, 0x80, 0xB281},  // name masking and overwrite stay
    };
    for (const auto& c : cases) {
        m_config->SetTraceLevel(c.before);
        Open();
        EXPECT_FALSE(m_page->m_bModified);
        m_page->answer = c.chosen;
        Click(1101);
        // The dialog is given the whole level, not just the bits it lists.
        EXPECT_EQ(m_page->shownMask, static_cast<std::int32_t>(c.before | 0x8000));
        EXPECT_EQ(StoredLevel(), c.after);
        EXPECT_FALSE(m_page->m_bModified);
    }
    // Cancel of the check list changes nothing.
    m_page->answer.reset();
    Click(1101);
    EXPECT_EQ(StoredLevel(), 0xB281u);
}

// The question names the expanded folder, while the settings keep the variable as typed and gain a
// closing backslash.
TEST_F(KSLogTabTest, AMissingFolderIsOfferedAndMadeWithItsParents) {
    ScopedEnv env("KES_NEW_LOGS", "C:\\Kept");
    Open();
    TypeFolder(u"%KES_NEW_LOGS%\\Client\\Trace");
    EXPECT_TRUE(m_page->m_bModified);

    // No: the page stays.
    BOOL left = TRUE;
    auto asked = Answering(IDNO, [&] { left = m_page->OnKillActive(); });
    ASSERT_TRUE(asked);
    EXPECT_NE(asked->find(u"'C:\\Kept\\Client\\Trace'"), std::u16string::npos) << std::string(asked->begin(), asked->end());
    EXPECT_FALSE(left);

    // Yes: made, and the page may be left; apply keeps the text as typed.
    asked = Answering(IDYES, [&] { left = m_page->OnKillActive(); });
    ASSERT_TRUE(asked);
    EXPECT_TRUE(left);
    EXPECT_TRUE(std::filesystem::is_directory(ToLinuxPath(u"C:\\Kept\\Client\\Trace")));
    EXPECT_TRUE(m_page->OnApply());
    EXPECT_EQ(std::u16string(m_config->m_logFolder), u"%KES_NEW_LOGS%\\Client\\Trace\\");

    // An existing or empty folder asks nothing.
    for (const char16_t* folder : {u"C:\\Kept\\Client", u""}) {
        TypeFolder(folder);
        // No box is expected, so the wait is short; it runs its full length each time.
        asked = Answering(IDNO, [&] { left = m_page->OnKillActive(); }, 300);
        EXPECT_FALSE(asked);
        EXPECT_TRUE(left);
    }
}

// A plain file stands where a parent folder is needed, so creation must fail. Two boxes follow,
// the question and then the failure.
TEST_F(KSLogTabTest, AFolderThatCannotBeMadeKeepsThePage) {
    std::filesystem::create_directories(ToLinuxPath(u"C:\\Blocked"));
    std::ofstream(ToLinuxPath(u"C:\\Blocked\\file")) << "x";
    Open();
    TypeFolder(u"C:\\Blocked\\file\\logs");
    BOOL left = TRUE;
    const auto texts = AnsweringAll({IDYES, IDOK}, [&] { left = m_page->OnKillActive(); });
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_EQ(texts[1], u"Unable to create folder 'C:\\Blocked\\file\\logs'.\r\nPlease enter a valid folder name.");
    EXPECT_FALSE(left);
}

// The folder doesn't count as changed, so Apply leaves the stored spelling alone.
TEST_F(KSLogTabTest, CaseOnlyFolderChangesAreNoChange) {
    Open();
    TypeFolder(u"c:\\LOGS\\");
    EXPECT_FALSE(m_page->m_bModified);
    EXPECT_TRUE(m_page->OnApply());
    EXPECT_EQ(std::u16string(m_config->m_logFolder), u"C:\\Logs\\");
}

// Three clicks from off end at on. The level changes from 0x803E to 0x803F, and the system
// information is asked for once, by Apply and not by the clicks.
TEST_F(KSLogTabTest, LoggingToggledTwiceIsWrittenOnWithTheSystemInformation) {
    m_config->SetTraceLevel(0x803E);   // off
    Open();
    EXPECT_FALSE(Checked(1024));
    Click(1024);
    Click(1024);
    Click(1024);
    EXPECT_TRUE(Checked(1024));
    EXPECT_TRUE(m_page->OnApply());
    EXPECT_EQ(StoredLevel(), 0x803Fu);
    EXPECT_EQ(m_host.systemInfo, 1);
    EXPECT_TRUE(m_page->m_bModified);   // kept for a later Cancel
}

TEST_F(KSLogTabTest, TheTimeZoneGoesToTheProgramWhenChanged) {
    Open();
    SendMessageW(Item(5072), CB_SETCURSEL, 1, 0);
    // CB_SETCURSEL doesn't send a notification of its own, so the test sends the one a user's
    // choice would cause.
    SendMessageW(m_page->m_hWnd, WM_COMMAND, MAKELONG(5072, CBN_SELCHANGE), reinterpret_cast<LPARAM>(Item(5072)));
    EXPECT_TRUE(m_page->m_bModified);
    EXPECT_TRUE(m_page->OnApply());
    EXPECT_EQ(m_host.timing, std::vector<int>{1});
}

// Goes through the outcomes in turn: no log file, a file but no program to open it, and a
// registered viewer.
TEST_F(KSLogTabTest, ViewStartsTheTextViewerWithTheLogFile) {
    Open();
    // No file yet: said so.
    auto said = Answering(IDOK, [&] { Click(1103); });
    ASSERT_TRUE(said);
    EXPECT_EQ(*said, u"Trace file has not been created.");

    std::filesystem::create_directories(ToLinuxPath(u"C:\\Logs"));
    std::ofstream(ToLinuxPath(u"C:\\Logs\\KestrovaConnect.log")) << "a line\n";
    // No viewer registered: the missing notepad cannot start.
    said = Answering(IDOK, [&] { Click(1103); });
    ASSERT_TRUE(said);
    EXPECT_EQ(*said, u"Failed to view log file C:\\Logs\\KestrovaConnect.log.");

    FakeViewer fake(u"C:\\Program Files\\Text Viewer\\viewer.exe");
    ASSERT_TRUE(fake.Installed());
    ASSERT_TRUE(fake.SetScript("exit 0\n"));   // the viewer leaves at once: nothing outlives the test
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Classes\\txtfile\\shell\\open\\command", 0, nullptr, 0,
                              KEY_WRITE, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    // The program is quoted for the blanks in its path and %1 is bare. The log path has no blanks,
    // so it goes in without quotes.
    const std::u16string command = u"\"C:\\Program Files\\Text Viewer\\viewer.exe\" %1";
    // The size is in bytes and includes the terminator, hence the extra character.
    RegSetValueExW(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(command.c_str()),
                   static_cast<DWORD>((command.size() + 1) * sizeof(char16_t)));
    RegCloseKey(key);
    // No box may appear this time, as the viewer starts.
    said = Answering(IDOK, [&] { Click(1103); }, 500);
    EXPECT_FALSE(said);
    ASSERT_TRUE(fake.WaitForStarts(1));
    const auto starts = fake.Starts();
    // One argument shows that the path arrived whole, and the recorded content that it was the
    // right file.
    ASSERT_EQ(starts[0]["arguments"].Items().size(), 1u);
    EXPECT_EQ(starts[0]["file"].Str(), "a line\n");
}

}  // namespace
}  // namespace kes::test
