// The Manage window: domain edit or list, the kept lists shown without the broker, the broker's
// failures (an expired session ends it), categories by type, and its size limits.
#include "connect/dialogs/resource_windows/KSManageResourceDlg.h"

#include "connect/main/KSKestrovaConnect.h"
#include "platform/gdi/Gdi.h"
#include "platform/mfc/app/WinApp.h"
#include "platform/text/Text.h"
#include "platform/ui/window/Message.h"
#include "platform/ui/window/ModalTest.h"
#include "platform/ui/controls/StdControls.h"
#include "platform/ui/window/SystemMetrics.h"
#include "platform/ui/window/Window.h"
#include "shared/broker/calls/BrokerCallTest.h"
#include "support/BrokerStub.h"
#include "support/HeadlessWindows.h"
#include "support/ModalResponder.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

using namespace win;

namespace {

// Surfaces the inherited modal result, so that a dialog opened with Create instead of DoModal can
// still be asked how it ended. The tests read -1 as not ended.
class Manage : public CKSManageResourceDlg {
public:
    using CKSManageResourceDlg::CKSManageResourceDlg;
    int Result() const { return m_nModalResult; }
};

// The session S1 is the one Kept puts in the dialog's state.
CKSResourceContext Resource(const WCHAR* id, const WCHAR* name, std::int32_t type) {
    CKSResourceContext resource;
    resource.m_sessionId = u"S1";
    resource.m_resourceInfo.m_resourceId = id;
    resource.m_displayName = name;
    resource.m_type = type;
    return resource;
}

KSLOCATIONINFO Location(const WCHAR* id, const WCHAR* name, bool isDefault = false) {
    KSLOCATIONINFO location;
    location.strLocationId = id;
    location.strDisplayName = name;
    location.strDescription = name;
    location.bDefault = isDefault;
    return location;
}

// The order given is kept, and the domain cases rely on it: with no kept domain the last name is
// the one expected.
CKSList<CKSString> Domains(std::vector<const WCHAR*> names) {
    CKSList<CKSString> list;
    for (const WCHAR* n : names) list.AddTail(CKSString(n));
    return list;
}

// Each test gets a running stub broker and an application object whose communicator points at it,
// so the requests a dialog sends can be scripted and afterwards counted.
class ManageResource : public kes::test::HeadlessWindows {
protected:
    // The stub starts first, as the secrets and the communicator are set up from it. A failed
    // start is fatal, so the test body does not run.
    void SetUp() override {
        HeadlessWindows::SetUp();
        std::string error;
        ASSERT_TRUE(m_stub.Start({}, &error)) << error;
        kes::test::InstallStubSecrets(m_stub);
        m_app = std::make_unique<CKSKestrovaConnect>();
        mfc::AfxWinInit(nullptr, nullptr, m_commandLine.data(), 1);
        kes::test::AimAtStub(m_app->m_communicator, m_stub);
    }
    // The application goes while the stub it talks to still runs, and the windowing base is torn
    // down last.
    void TearDown() override {
        m_app.reset();
        mfc::CWnd::DeleteTempMap();
        m_stub.Stop();
        HeadlessWindows::TearDown();
    }
    // What the opener keeps from the last time: a user, a location and its resources.
    static void Kept(KSMANAGERESOURCESTATE& state, const WCHAR* domain = u"") {
        state.m_sessionId = u"S1";
        state.m_userName = u"bob";
        state.m_domain = domain;
        state.m_locations.AddTail(Location(u"L1", u"North", true));
        state.m_locations.AddTail(Location(u"L2", u"East"));
        state.m_resources.AddTail(Resource(u"R1", u"Bob's desk", CKSResourceContext::TYPE_DESKTOP));
        state.m_resources.AddTail(Resource(u"R2", u"Editor", CKSResourceContext::TYPE_APPLICATION));
        // Type 2 belongs to neither category, so three kept resources give only two resource rows.
        state.m_resources.AddTail(Resource(u"R3", u"Odd one", 2));
        // With both lists filled and this flag off, opening the dialog needs no request. The
        // reboot case turns it on again.
        state.m_loadOnOpen = false;
    }
    // Reads the control's own style bit. IsWindowVisible would also depend on whether the dialog
    // around it is shown.
    static bool Shown(Manage& dialog, UINT id) {
        return (GetWindowLongW(dialog.GetDlgItem(static_cast<int>(id))->m_hWnd, GWL_STYLE) & WS_VISIBLE) != 0;
    }
    // Gives an empty text when nothing is selected, since CB_GETCURSEL is then negative and the
    // buffer stays zeroed. CB_GETLBTEXT takes no buffer size, so an entry has to fit in 256
    // characters with its end mark.
    static std::u16string ComboText(Manage& dialog, UINT id) {
        HWND combo = dialog.GetDlgItem(static_cast<int>(id))->m_hWnd;
        const LRESULT index = SendMessageW(combo, CB_GETCURSEL, 0, 0);
        WCHAR text[256] = {};
        if (index >= 0) SendMessageW(combo, CB_GETLBTEXT, static_cast<WPARAM>(index), reinterpret_cast<LPARAM>(text));
        return text;
    }

    kes::test::BrokerStub m_stub;
    std::u16string m_commandLine;
    std::unique_ptr<CKSKestrovaConnect> m_app;
};

// One domain or none: the edit box with the kept domain; more: the list, with the kept domain, else
// the policy's last, and a kept one the list lacks gives its first entry. Nothing asks the broker.
TEST_F(ManageResource, TheDomainIsAnEditBoxOrAListAndTheKeptListsNeedNoBroker) {
    // ZETA is not among the three names and yields ALPHA although BETA was added first, so the
    // combo's first entry is expected to be the first in sorted order. OLD in the edit box shows
    // that a kept domain wins over the single offered one.
    const struct {
        std::vector<const WCHAR*> domains;
        const WCHAR* kept;
        bool list;
        const char16_t* shown;
    } cases[] = {
        {{}, u"", false, u""},
        {{u"LAB"}, u"OLD", false, u"OLD"},
        {{u"BETA", u"ALPHA", u"GAMMA"}, u"", true, u"GAMMA"},
        {{u"BETA", u"ALPHA", u"GAMMA"}, u"BETA", true, u"BETA"},
        {{u"BETA", u"ALPHA", u"GAMMA"}, u"ZETA", true, u"ALPHA"},
    };
    for (const auto& c : cases) {
        // The state is filled between construction and Create, because creating the window runs
        // OnInitDialog, which reads it.
        Manage dialog(Domains(c.domains), nullptr);
        Kept(dialog.State(), c.kept);
        ASSERT_TRUE(dialog.Create(CKSManageResourceDlg::IDD));
        EXPECT_EQ(Shown(dialog, CKSManageResourceDlg::IDC_DOMAIN_LIST), c.list);
        EXPECT_EQ(Shown(dialog, CKSManageResourceDlg::IDC_DOMAIN_EDIT), !c.list);
        if (c.list) {
            EXPECT_EQ(ComboText(dialog, CKSManageResourceDlg::IDC_DOMAIN_LIST), c.shown);
        } else {
            WCHAR text[64] = {};
            GetWindowTextW(dialog.GetDlgItem(CKSManageResourceDlg::IDC_DOMAIN_EDIT)->m_hWnd, text, 64);
            EXPECT_EQ(std::u16string(text), c.shown);
        }
        EXPECT_EQ(ComboText(dialog, CKSManageResourceDlg::IDC_LOCATION), u"North");  // the default one
        dialog.DestroyWindow();
    }
    // Checked after the last case, so one request from any of the five openings fails the test.
    EXPECT_TRUE(m_stub.Requests().empty());
}

// Desktops and applications in their categories, other types left out; a header's double click
// does not connect; a resource row does.
TEST_F(ManageResource, ResourcesFallIntoTheirCategoriesAndOnlyARowConnects) {
    Manage dialog(Domains({}), nullptr);
    Kept(dialog.State());
    ASSERT_TRUE(dialog.Create(CKSManageResourceDlg::IDD));
    // R1 is the desktop and R2 the application. A category made for R3 would raise the category
    // count to 3.
    EXPECT_EQ(dialog.m_list.GetCategoryItemCount(u"Desktops"), 1);
    EXPECT_EQ(dialog.m_list.GetCategoryItemCount(u"Applications"), 1);
    EXPECT_EQ(dialog.m_list.GetCategoryCount(), 2);
    const int header = dialog.m_list.GetCategoryIndex(u"Desktops");
    ASSERT_GE(header, 0);
    dialog.m_list.SetCurSel(header);
    // SetCurSel sends no notification, so the test sends the one a click would cause. It must grey
    // Connect while a header is selected.
    SendMessageW(dialog.m_hWnd, WM_COMMAND, MAKELONG(CKSManageResourceDlg::IDC_RESOURCES, LBN_SELCHANGE),
                 reinterpret_cast<LPARAM>(dialog.m_list.m_hWnd));
    EXPECT_FALSE(IsWindowEnabled(dialog.GetDlgItem(IDOK)->m_hWnd));
    SendMessageW(dialog.m_hWnd, WM_COMMAND, MAKELONG(CKSManageResourceDlg::IDC_RESOURCES, LBN_DBLCLK),
                 reinterpret_cast<LPARAM>(dialog.m_list.m_hWnd));
    EXPECT_EQ(dialog.Result(), -1);
    // The row after the header is the category's first resource, here R1.
    dialog.m_list.SetCurSel(header + 1);
    SendMessageW(dialog.m_hWnd, WM_COMMAND, MAKELONG(CKSManageResourceDlg::IDC_RESOURCES, LBN_DBLCLK),
                 reinterpret_cast<LPARAM>(dialog.m_list.m_hWnd));
    EXPECT_EQ(dialog.Result(), IDOK);
    EXPECT_TRUE(dialog.GetChosenResource().m_resourceInfo.m_resourceId == u"R1");

    // Twice as wide as it opened at most, as high as the screens.
    MINMAXINFO limits{};
    // The dialog has recorded IDOK, but its window still exists and answers. It has not been
    // resized, so its present width is the opening width: opened 500 wide, it may grow to 1000.
    SendMessageW(dialog.m_hWnd, WM_GETMINMAXINFO, 0, reinterpret_cast<LPARAM>(&limits));
    RECT window{};
    GetWindowRect(dialog.m_hWnd, &window);
    EXPECT_EQ(limits.ptMaxTrackSize.x, 2 * (window.right - window.left));
    EXPECT_EQ(limits.ptMaxTrackSize.y, GetSystemMetrics(SM_CYVIRTUALSCREEN));
    if (const char* dir = std::getenv("KES_PICTURE_DIR")) {  // to look at
        dialog.ShowWindow(SW_SHOW);
        UpdateWindow(dialog.m_hWnd);
        EXPECT_TRUE(test::WriteWindowPng(dialog.m_hWnd, std::string(dir) + "/manage-330.png"));
    }
    if (IsWindow(dialog.m_hWnd)) dialog.DestroyWindow();
}

// The broker's failures: an expired session ends the window with the session id emptied; a
// rebooting broker's resource list shows text 23 around 99; Refresh needs a user name.
TEST_F(ManageResource, BrokerFailuresAreToldAndAnExpiredSessionEndsTheWindow) {
    // Guards the collected texts, which the responder's callback adds to and the test takes out,
    // possibly on different threads.
    std::mutex lock;
    std::vector<std::u16string> shown;
    // Answers each message box with OK after noting its text. The inner scope gives the lock back
    // before the press, because the press lets the dialog go on and the test may then want the
    // same lock.
    kes::test::ModalResponder answer([&](const test::ModalFacts& facts) {
        {
            std::lock_guard<std::mutex> hold(lock);
            shown.push_back(facts.text);
        }
        test::PressButton(facts.hwnd, IDOK);
    });
    // Hands over the texts and clears them, so each check sees only what was shown since the one
    // before.
    const auto told = [&] {
        std::lock_guard<std::mutex> hold(lock);
        auto out = shown;
        shown.clear();
        return out;
    };

    ASSERT_TRUE(m_stub.SetScenario(R"({"methods": {"Quillane.location_list": [
        {"result": {"ERROR": 1, "ERROR_TEXT": "Session expired"}}]}})"));
    {
        Manage dialog(Domains({}), nullptr);
        // Only a session id is set. With no locations kept, opening has to ask for them and meets
        // the scripted error.
        dialog.State().m_sessionId = u"S1";
        // The refusal comes while the window is still being created, so Create may report failure.
        // That is accepted as long as the dialog ended with IDCANCEL.
        ASSERT_TRUE(dialog.Create(CKSManageResourceDlg::IDD) || dialog.Result() == IDCANCEL);
        EXPECT_EQ(dialog.Result(), IDCANCEL);
        EXPECT_TRUE(dialog.State().m_sessionId.IsEmpty());
        EXPECT_EQ(told(), std::vector<std::u16string>{u"Unable to retrieve list of locations. Session expired"});
        if (dialog.m_hWnd) dialog.DestroyWindow();
    }

    ASSERT_TRUE(m_stub.SetScenario(R"({"methods": {"Quillane.connection_list": [
        {"result": {"ERROR": -503, "ERROR_TEXT": "Rebooting"}}]}})"));
    {
        Manage dialog(Domains({}), nullptr);
        Kept(dialog.State());
        // The kept locations spare the location request, so the resource list is the only thing
        // asked for.
        dialog.State().m_loadOnOpen = true;
        ASSERT_TRUE(dialog.Create(CKSManageResourceDlg::IDD));
        // Unlike the expired session, error -503 leaves the dialog open and the session id in
        // place, but the kept resources are no longer listed.
        EXPECT_EQ(dialog.Result(), -1);
        EXPECT_EQ(told(), std::vector<std::u16string>{
                              u"Unable to retrieve list of available Desktops. Your Connection Broker may be rebooting. "
                              u"Please wait 3-5 minutes and restart Kestrova Connect."});
        EXPECT_EQ(dialog.m_list.GetCount(), 0);
        EXPECT_FALSE(dialog.State().m_sessionId.IsEmpty());

        SetWindowTextW(dialog.GetDlgItem(CKSManageResourceDlg::IDC_USER)->m_hWnd, u"");
        SendMessageW(dialog.m_hWnd, WM_COMMAND, MAKELONG(CKSManageResourceDlg::IDC_REFRESH, BN_CLICKED),
                     reinterpret_cast<LPARAM>(dialog.GetDlgItem(CKSManageResourceDlg::IDC_REFRESH)->m_hWnd));
        EXPECT_EQ(told(), std::vector<std::u16string>{u"Please specify the user name."});
        dialog.DestroyWindow();
    }
    // The stub's log spans both dialogs: the first request belongs to the expired session, the
    // second to the rebooting broker.
    const auto requests = m_stub.Requests();
    ASSERT_EQ(requests.size(), 2u);  // the refresh without a user name asked nothing
    EXPECT_EQ(requests[1]["method"].Str(), "Quillane.connection_list");
}

}  // namespace
