/*
 * Opens the Viewers page over a real settings object and a communicator holding two found viewers.
 * File dialog answers are queued in advance, and the requests the page made are taken back for
 * checking. Results are read from the edits, from the stored settings and from the communicator's
 * list.
 */
#include "connect/dialogs/options/KSViewersTab.h"

#include "connect/dialogs/options/OptionsPage_test.h"
#include "platform/gdi/Gdi.h"
#include "platform/gdi/WinGdi.h"
#include "platform/ui/dialogs/CommDlg.h"
#include "shared/broker/calls/KSBrokerCommunicator.h"
#include "shared/foundation/KSConnectConfig.h"

namespace kes::test {
namespace {

using namespace win;

class KSViewersTabTest : public OptionsPageTest<CKSViewersTab> {
protected:
    void SetUp() override {
        OptionsPageTest::SetUp();
        // Drops requests left from earlier, so that a test can count its own.
        win::test::TakeOpenFileRequests();
        m_config = std::make_unique<CKSConnectConfig>();
        m_communicator = std::make_unique<CKSBrokerCommunicator>(u"", false, false);
        m_communicator->GetViewers().AddTail(KSVIEWERINFO{u"Remote Desktop", u"RDP", u"10.0", u"C:\\Found\\mstsc.exe"});
        m_communicator->GetViewers().AddTail(KSVIEWERINFO{u"TigerVNC", u"VNC", u"1.12", u"C:\\Found\\vnc.exe"});
        // VNC is both found and configured, RDP only found, and the other four rows neither, which
        // gives each starting case.
        m_config->SetPath(u"VNC", u"C:\\Configured\\vncviewer.exe");
        m_host.config = m_config.get();
        m_host.communicator = m_communicator.get();
    }
    void TearDown() override {
        // The page goes first, since through the host it borrows the communicator and the settings
        // released below.
        OptionsPageTest::TearDown();
        win::test::TakeOpenFileRequests();
        m_communicator.reset();
        m_config.reset();
    }
    CKSViewersTab& Open() { return Show(&m_host); }
    // Asks the edit for the font it really uses. No font handle counts as not bold.
    bool Bold(int edit) const {
        LOGFONTW font{};
        const auto handle = reinterpret_cast<HGDIOBJ>(SendMessageW(Item(edit), WM_GETFONT, 0, 0));
        return handle != nullptr && GetObjectW(handle, sizeof font, &font) != 0 && font.lfWeight >= FW_BOLD;
    }
    // Asks a new CKSConnectConfig and not m_config, the object the page was given to write to.
    static std::u16string Stored(const char16_t* name) { return static_cast<const WCHAR*>(CKSConnectConfig().GetPath(name)); }
    // The last entry of the type wins, the same rule the page applies when it opens.
    std::u16string CommunicatorPath(const char16_t* type) {
        std::u16string path;
        for (POSITION p = m_communicator->GetViewers().GetHeadPosition(); p;) {
            const KSVIEWERINFO& info = m_communicator->GetViewers().GetNext(p);
            if (info.type == type) path = static_cast<const WCHAR*>(info.path);
        }
        return path;
    }

    std::unique_ptr<CKSConnectConfig> m_config;
    std::unique_ptr<CKSBrokerCommunicator> m_communicator;
};

TEST_F(KSViewersTabTest, FoundPathsInNormalTypeConfiguredOnesInBoldAndNothingWrittenUnchanged) {
    Open();
    // 1174 is the RDP edit, one above its label id 1173; likewise 1195 is VNC and 1192 DCV.
    EXPECT_EQ(Text(1174), u"C:\\Found\\mstsc.exe");
    EXPECT_FALSE(Bold(1174));
    EXPECT_EQ(Text(1195), u"C:\\Configured\\vncviewer.exe");
    EXPECT_TRUE(Bold(1195));
    EXPECT_EQ(Text(1192), u"");   // neither found nor configured
    EXPECT_TRUE(Picture(m_sheet->m_hWnd, "viewers-339.png"));
    EXPECT_FALSE(m_page->m_bModified);
    EXPECT_TRUE(m_page->OnApply());
    // The found path was on show during OnApply, yet it has not become a configured one.
    EXPECT_EQ(Stored(u"RDP"), u"");
}

TEST_F(KSViewersTabTest, BrowseTakesAFileThatDiffersInMoreThanCase) {
    Open();
    // Differs from the configured path in case alone, so Browse returns before touching the row.
    win::test::QueueOpenFileAnswer(u"c:\\configured\\VNCVIEWER.EXE");
    Click(1196);
    EXPECT_EQ(Text(1195), u"C:\\Configured\\vncviewer.exe");
    EXPECT_FALSE(m_page->m_bModified);

    win::test::QueueOpenFileAnswer(std::nullopt);   // cancelled: nothing changes
    Click(1175);
    EXPECT_FALSE(m_page->m_bModified);

    win::test::QueueOpenFileAnswer(u"C:\\Other\\viewer.exe");
    Click(1175);
    EXPECT_EQ(Text(1174), u"C:\\Other\\viewer.exe");
    EXPECT_TRUE(Bold(1174));
    EXPECT_TRUE(m_page->m_bModified);
    const auto requests = win::test::TakeOpenFileRequests();
    // The answer ignored for its case and the cancelled one count too, since each click opened the
    // dialog.
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[2].title, u"Select path to RDP viewer");
    EXPECT_EQ(requests[2].owner, m_page->m_hWnd);
    EXPECT_EQ(requests[2].maxFile, 260u);
    // Empty although the row already showed a path: Browse starts from a cleared buffer.
    EXPECT_EQ(requests[2].initialFile, u"");
    EXPECT_EQ(requests[2].flags, OFN_FILEMUSTEXIST | OFN_PATHMUSTEXIST);

    EXPECT_TRUE(m_page->OnApply());
    EXPECT_EQ(Stored(u"RDP"), u"C:\\Other\\viewer.exe");
    EXPECT_EQ(CommunicatorPath(u"RDP"), u"C:\\Other\\viewer.exe");
    EXPECT_EQ(Stored(u"VNC"), u"C:\\Configured\\vncviewer.exe");
}

TEST_F(KSViewersTabTest, AClearedPathIsWrittenEmptyAndTheFoundOneShowsNextTime) {
    Open();
    // Setting the text raises EN_CHANGE, so the page reacts as it does to typing.
    SetDlgItemTextW(m_page->m_hWnd, 1195, u"");
    EXPECT_TRUE(m_page->m_bModified);
    EXPECT_TRUE(m_page->OnApply());
    EXPECT_EQ(Stored(u"VNC"), u"");
    EXPECT_EQ(CommunicatorPath(u"VNC"), u"");

    // The next opening: the found path, in normal type.
    m_communicator->SetViewerPath(u"VNC", u"C:\\Found\\vnc.exe");
    // A new settings object reads the emptied VNC path, so the page falls back to the list, where
    // the line above has put the found path again.
    m_config = std::make_unique<CKSConnectConfig>();
    m_host.config = m_config.get();
    Open();
    EXPECT_EQ(Text(1195), u"C:\\Found\\vnc.exe");
    EXPECT_FALSE(Bold(1195));
    // The opening text typed again in other letters is no change.
    SetDlgItemTextW(m_page->m_hWnd, 1195, u"c:\\found\\VNC.exe");
    EXPECT_FALSE(m_page->m_bModified);
}

}  // namespace
}  // namespace kes::test
