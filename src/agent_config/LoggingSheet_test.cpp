// The "Log Settings" sheet as an administrator uses it from the Options page, with the real agent
// as the service that hears the control codes.
#include "agent_config/ArchivePage.h"
#include "agent_config/BackupTab.h"
#include "agent_config/ConfigApp.h"
#include "agent_config/LogGeneralTab.h"
#include "agent_config/LoggingSheet.h"
#include "agent_config/OptionsTab.h"
#include "agent_config/SheetDriver_test.h"
#include "support/ScopedEnv.h"

#include <fstream>
#include <iterator>

namespace kes::test {
namespace {

using namespace win;
using namespace std::chrono_literals;

// Drives the sheet through the same handler as the page's button, so storing and the sending of
// control codes are tested together with the dialogs.
class LoggingSheetTest : public SheetDriver {
protected:
    // Runs the Options page's "Log Settings" on this thread while the script drives the sheet
    // from another; a script that ended early leaves the sheet cancelled.
    void RunLogSettings(const std::function<void(HWND sheet)>& script) {
        // The sheet's modal loop holds the calling thread, so the script needs its own. An ASSERT
        // that fails in a script returns from the script alone, and CloseLeftOpen still runs.
        std::thread driver([&] {
            HWND sheet = NextModal();
            EXPECT_NE(sheet, nullptr);
            if (sheet == nullptr) return;
            script(sheet);
            CloseLeftOpen(sheet);
        });
        COptionsTab options;
        options.OnLogSettings();
        // Joined before returning, because the driver thread uses the script and this frame by
        // reference.
        driver.join();
    }
    // The agent's log lines, in the old log folder and then the new one.
    static std::string LogsOf(const std::vector<std::u16string>& folders) {
        std::string all;
        for (const auto& folder : folders) {
            // The file name is appended directly, so each folder must end in a backslash. A file
            // that cannot be opened adds nothing, which lets a caller poll before the new log
            // exists.
            std::ifstream in(ToLinuxPath(folder + u"KestrovaAgent.log"), std::ios::binary);
            all += std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
        return all;
    }

};

// Unselect All, then a tick on the first row ("Errors"), then OK.
void PickOnlyErrors(HWND dialog) {
    EXPECT_TRUE(win::test::PressButton(dialog, 1121));
    HWND list = GetDlgItem(dialog, 1701);
    RECT row{};
    // The rectangle comes back in the list's client coordinates, hence the conversion to screen
    // coordinates before the click.
    SendMessageW(list, LB_GETITEMRECT, 0, reinterpret_cast<LPARAM>(&row));
    // Eight pixels in from the left edge and halfway down the row, to land on the tick box.
    POINT box{row.left + 8, (row.top + row.bottom) / 2};
    ClientToScreen(list, &box);
    // Shown and on top before it is clicked.
    EXPECT_TRUE(WaitUntil([&] { return WindowFromPoint(box) == list; }, 10s));
    win::test::Click(box.x, box.y);
    // The click is handled on the sheet's thread some time later; an enabled OK button shows that
    // the tick has arrived.
    EXPECT_TRUE(WaitUntil([&] { return IsWindowEnabled(GetDlgItem(dialog, IDOK)) != 0; }, 10s));
    EXPECT_TRUE(win::test::PressButton(dialog, IDOK));
}

TEST_F(LoggingSheetTest, EventsStoresItsCategoriesAtOnceAndTheGeneralOkAddsObfuscation) {
    // Of 0x20BF, clearing the categories 0xBE leaves 0x2001, and "Errors" adds 0x02, which gives
    // the 0x2003 awaited below.
    WriteDword(u"TraceLevel", 0x20BF);
    MakeApp();
    ASSERT_TRUE(StartAgent()) << AgentLog();
    RunLogSettings([&](HWND sheet) {
        HWND general = Page(sheet);
        EXPECT_EQ(win::test::ReadModal(sheet)->caption, u"Log Settings");
        // Posted, because the handler opens a modal dialog: a sent click would hold the script
        // until that dialog closed, and the script is what closes it.
        PostClick(general, 1101);
        HWND events = NextModal();
        ASSERT_NE(events, nullptr);
        EXPECT_EQ(win::test::ReadModal(events)->caption, u"Log Events");
        PickOnlyErrors(events);
        // Stored and told while the sheet is still open.
        EXPECT_TRUE(WaitUntil([] { return Dword(u"TraceLevel") == 0x2003u; }, 10s)) << *Dword(u"TraceLevel");
        EXPECT_TRUE(AgentLogged("Handling SERVICE_CONTROL_CHANGETRACELEVEL")) << AgentLog();
        EXPECT_TRUE(IsWindow(sheet));
        // Ticking the box stores nothing by itself. The sheet's OK adds 0x1000 to the level that
        // the Events dialog left, so 0x2003 ends as 0x3003.
        EXPECT_TRUE(win::test::CheckControl(general, 1516, BST_CHECKED));
        PostClick(sheet, IDOK);
        EXPECT_TRUE(WaitUntil([&] { return !IsWindow(sheet); }, 10s));
    });
    // The agent now logs errors only, so the second 129 leaves no line to see.
    EXPECT_EQ(Dword(u"TraceLevel"), 0x3003u);
}

TEST_F(LoggingSheetTest, EventsKeepsTheLevelsOtherFlagsThroughALaterCancel) {
    WriteDword(u"TraceLevel", 0x12FF);   // obfuscation, DMP, overwrite and every category
    MakeApp();
    RunLogSettings([&](HWND sheet) {
        PostClick(Page(sheet), 1101);
        HWND events = NextModal();
        ASSERT_NE(events, nullptr);
        PickOnlyErrors(events);
        // Of 0x12FF, the bits outside the categories are 0x1241; with "Errors" and the
        // always-added 0x2001 that makes 0x3243.
        EXPECT_TRUE(WaitUntil([] { return Dword(u"TraceLevel") == 0x3243u; }, 10s)) << *Dword(u"TraceLevel");
        PostClick(sheet, IDCANCEL);
        EXPECT_TRUE(WaitUntil([&] { return !IsWindow(sheet); }, 10s));
    });
    // The same value as before the Cancel: the Events choice was stored when its own dialog
    // closed, and the cancelled sheet does not take it back.
    EXPECT_EQ(Dword(u"TraceLevel"), 0x3243u);
    EXPECT_TRUE(win::test::MessageBoxRecords().empty());   // a stopped service is told nothing
}

TEST_F(LoggingSheetTest, EveryPageVisitedButNothingChangedWritesNothing) {
    MakeApp();
    RunLogSettings([&](HWND sheet) {
        Keep(sheet, "log-general");
        // Each page is selected once so that it is created and takes part in the OK; a page that
        // was never shown would prove nothing about unwanted writes.
        SelectPage(sheet, 1);
        Keep(sheet, "log-backup");
        SelectPage(sheet, 2);
        Keep(sheet, "log-archive");
        EXPECT_NE(ControlText(Page(sheet), 1522), u"");
        PostClick(sheet, IDOK);
        EXPECT_TRUE(WaitUntil([&] { return !IsWindow(sheet); }, 10s));
    });
    EXPECT_EQ(Dword(u"TraceLevel"), 0x803Fu);
    // The check is for absence, not for a value, since writing a default back would also create
    // the entry.
    for (const char16_t* name : {u"LogTimeZone", u"LogBackupFrequency", u"LogBackupTime",
                                 u"LogDayOfWeek", u"LogDayOfMonth", u"TraceFileSize", u"LogArchiveType",
                                 u"LogNumberOfFilesToKeep"})
        EXPECT_FALSE(Dword(name).has_value()) << testing::PrintToString(std::u16string(name));
    EXPECT_EQ(Text(u"TraceFileLocation"), u"C:\\logs\\");
    EXPECT_TRUE(win::test::MessageBoxRecords().empty());
}

TEST_F(LoggingSheetTest, AMissingFolderIsMadeInItsExpandedFormAndStoredAsTyped) {
    // Set before the sheet runs, so that %KSTEST% can be expanded when the folder is checked.
    ScopedEnv base("KSTEST", "C:\\base");
    MakeApp();
    RunLogSettings([&](HWND sheet) {
        HWND general = Page(sheet);
        EXPECT_EQ(ControlText(general, 1507), u"KestrovaAgent.log");
        // No keeps the page.
        win::test::SetControlText(general, 2144, u"C:\\nowhere\\deep");
        // Leaving the page triggers the folder check. The message is posted because the question
        // box appears while it is handled, and the script has to answer that box.
        PostMessageW(sheet, PSM_SETCURSEL, 1, 0);
        Answer(u"The specified folder 'C:\\nowhere\\deep' does not exist.\r\nWould you like to create a new folder?",
               IDNO);
        EXPECT_TRUE(WaitUntil([&] { return Page(sheet) == general; }, 10s));
        win::test::SetControlText(general, 2144, u"%KSTEST%\\kslogs");
        PostClick(sheet, IDOK);
        // The question names the expanded path: %KSTEST%\kslogs with KSTEST as C:\base gives
        // C:\base\kslogs.
        Answer(u"The specified folder 'C:\\base\\kslogs' does not exist.\r\nWould you like to create a new folder?",
               IDYES);
        EXPECT_TRUE(WaitUntil([&] { return !IsWindow(sheet); }, 10s));
    });
    EXPECT_TRUE(std::filesystem::is_directory(ToLinuxPath(u"C:\\base\\kslogs")));
    // The refused folder must not exist, nor its parent.
    EXPECT_FALSE(std::filesystem::exists(ToLinuxPath(u"C:\\nowhere")));
    // The variable stays unexpanded in the stored text, and a closing backslash is added, which
    // code that appends a file name directly relies on.
    EXPECT_EQ(Text(u"TraceFileLocation"), u"%KSTEST%\\kslogs\\");
}

TEST_F(LoggingSheetTest, TheLastDaysOfTheMonthOfferTheMonthsLastDay) {
    struct Case {
        int answer;
        // 32 is the stored form of "last day of the month"; 31 means the 31st itself, with the
        // shorter months skipped.
        DWORD stored;
    } cases[] = {{IDYES, 32}, {IDNO, 31}};
    MakeApp();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stored);
        m_seen.clear();
        RunLogSettings([&](HWND sheet) {
            SelectPage(sheet, 1);
            HWND backup = Page(sheet);
            EXPECT_TRUE(win::test::PressButton(backup, 1904));   // Monthly
            // Monthly opens the list of month days, 5017, and leaves 5016 closed.
            EXPECT_TRUE(IsWindowEnabled(GetDlgItem(backup, 5017)));
            EXPECT_FALSE(IsWindowEnabled(GetDlgItem(backup, 5016)));
            // List positions start at 0, so the 31st day is at 30.
            Choose(backup, 5017, 30);   // "31st Day"
            EXPECT_NE(ControlText(backup, 5018), u"");
            PostClick(sheet, IDOK);
            Answer(u"You have selected to do log backups on the 31th of each month.\r\nThis will skip the months of "
                   u"February, April, June, September, and November.\r\n\r\nWould you like to configure the backups "
                   u"to occur on the last day of each month?",
                   c.answer);
            EXPECT_TRUE(WaitUntil([&] { return !IsWindow(sheet); }, 10s));
        });
        EXPECT_EQ(Dword(u"LogDayOfMonth"), c.stored);
        EXPECT_EQ(Dword(u"LogBackupFrequency"), 2u);
        // Time and size were not touched. They appear because a modified backup page has all of
        // its settings written together, so its starting values are stored too.
        EXPECT_EQ(Dword(u"LogBackupTime"), 1200u);
        EXPECT_EQ(Dword(u"TraceFileSize"), 10u);
    }
}

TEST_F(LoggingSheetTest, TheSizeLimitIsAtLeastOneMegabyteAndUnlimitedSizeDisablesTheArchiveTab) {
    MakeApp();
    CConfigApp& app = *m_app;
    // The sheet is put together here in the way OnLogSettings does it, so that the test can look
    // into sheet.m_tab and backup, which are locals over there.
    CLoggingSheet sheet(app.m_pConfig->GetLogBackupFrequency());
    CLogGeneralTab general;
    // After the folder come time, frequency, day of week, day of month and size limit. Frequency 4
    // starts with the size edit 1508 open and 2200 closed.
    CBackupTab backup(u"C:\\logs\\", 1200, 4, 1, 1, 10);
    CArchivePage archive(1, 1);
    sheet.AddPage(&general);
    sheet.AddPage(&backup);
    sheet.AddPage(&archive);
    std::thread driver([&] {
        HWND window = NextModal();
        ASSERT_NE(window, nullptr);
        SelectPage(window, 1);
        HWND page = Page(window);
        EXPECT_TRUE(IsWindowEnabled(GetDlgItem(page, 1508)));
        EXPECT_FALSE(IsWindowEnabled(GetDlgItem(page, 2200)));
        // Zero is refused: the box appears, the edit is set to the minimum of 1 and the sheet
        // stays open, so the OK has not gone through.
        win::test::SetControlText(page, 1508, u"0");
        PostClick(window, IDOK);
        Answer(u"The minimum file size for the log file is 1MB.\r\nPlease enter a value greater than or equal to 1MB.",
               IDOK);
        EXPECT_TRUE(WaitUntil([&] { return ControlText(page, 1508) == u"1"; }, 10s));
        EXPECT_TRUE(IsWindow(window));
        // Larger than the disk: the free space goes in.
        win::test::SetDiskFreeSpace(300ull * 1024 * 1024);
        win::test::SetControlText(page, 1508, u"500");
        PostClick(window, IDOK);
        Answer(u"Available disk space on drive 'C:' is 300 MB.\r\nFile size specified is greater than available disk "
               u"space.",
               IDOK);
        EXPECT_TRUE(WaitUntil([&] { return ControlText(page, 1508) == u"300"; }, 10s));
        // The baseline for the next steps: two refused OKs have left the archive tab enabled.
        EXPECT_TRUE(sheet.m_tab.IsItemEnabled(2));
        EXPECT_TRUE(win::test::PressButton(page, 5000));   // unlimited file size
        EXPECT_FALSE(sheet.m_tab.IsItemEnabled(2));
        EXPECT_FALSE(IsWindowEnabled(GetDlgItem(page, 1508)));
        Keep(window, "log-backup-unlimited");
        // Choosing a schedule brings the archive tab back and swaps the two controls: 2200 opens
        // and the size edit stays closed.
        EXPECT_TRUE(win::test::PressButton(page, 1900));   // daily
        EXPECT_TRUE(sheet.m_tab.IsItemEnabled(2));
        EXPECT_TRUE(IsWindowEnabled(GetDlgItem(page, 2200)));
        EXPECT_FALSE(IsWindowEnabled(GetDlgItem(page, 1508)));
        PostClick(window, IDCANCEL);
    });
    sheet.DoModal();
    driver.join();
    // Daily is 0. The page's member follows the button at once, so it holds the choice even after
    // Cancel; writing it to the registry is left to the sheet's caller.
    EXPECT_EQ(backup.m_nFrequency, 0);
}

TEST_F(LoggingSheetTest, EveryChangedSettingIsToldToTheAgentInItsOrder) {
    // The folder exists beforehand, so that OK does not stop at the question about creating it.
    std::filesystem::create_directories(ToLinuxPath(u"C:\\newlogs"));
    MakeApp();
    ASSERT_TRUE(StartAgent()) << AgentLog();
    RunLogSettings([&](HWND sheet) {
        HWND general = Page(sheet);
        win::test::SetControlText(general, 2144, u"C:\\newlogs");
        Choose(general, 5078, 1);   // UTC
        win::test::CheckControl(general, 1516, BST_CHECKED);
        // The archive page is visited before the backup page, but the codes do not follow the
        // visits: the General page sends its own during OK, then OnLogSettings sends the archive
        // code and the two backup codes.
        SelectPage(sheet, 2);
        win::test::SetControlText(Page(sheet), 1522, u"5");
        SelectPage(sheet, 1);
        EXPECT_TRUE(win::test::PressButton(Page(sheet), 1900));   // daily
        PostClick(sheet, IDOK);
        EXPECT_TRUE(WaitUntil([&] { return !IsWindow(sheet); }, 10s));
    });
    EXPECT_EQ(Text(u"TraceFileLocation"), u"C:\\newlogs\\");
    EXPECT_EQ(Dword(u"LogTimeZone"), 1u);
    EXPECT_EQ(Dword(u"TraceLevel"), 0x803Fu | 0x1000u);
    EXPECT_EQ(Dword(u"LogNumberOfFilesToKeep"), 5u);
    // Just the number of files was edited; the archive type is written along with it.
    EXPECT_EQ(Dword(u"LogArchiveType"), 1u);
    EXPECT_EQ(Dword(u"LogBackupFrequency"), 0u);
    const char* order[] = {"Handling SERVICE_CONTROL_CHANGEFILELOCATION", "Handling SERVICE_CONTROL_CHANGE_TIME_ZONE",
                           "Handling SERVICE_CONTROL_CHANGETRACELEVEL", "Handling SERVICE_CONTROL_CHANGEARCHIVETYPE",
                           "Handling SERVICE_CONTROL_CHANGE_LOGFREQUENCY request",
                           "Handling SERVICE_CONTROL_CHANGEFILESIZE"};
    // The agent changes folders on the first code, so its lines may be split over two files.
    // Reading the old folder first keeps them in the order they were written.
    const std::vector<std::u16string> folders{u"C:\\logs\\", u"C:\\newlogs\\"};
    // Waits for the last line expected; the others were sent before it.
    ASSERT_TRUE(WaitUntil([&] { return LogsOf(folders).find(order[5]) != std::string::npos; }, kBound))
        << LogsOf(folders);
    const std::string logs = LogsOf(folders);
    std::size_t at = 0;
    // Each search starts where the previous line was found, so a line that occurs earlier in the
    // log alone fails the test.
    for (const char* line : order) {
        const std::size_t found = logs.find(line, at);
        EXPECT_NE(found, std::string::npos) << line << "\n" << logs;
        if (found != std::string::npos) at = found;
    }
}

}  // namespace
}  // namespace kes::test
