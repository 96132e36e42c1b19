// The client's tray menu built for one user with 200 resources, as every right click builds it.
#include "connect/app/KSUserContext.h"
#include "connect/main/KSKestrovaConnect.h"
#include "connect/main/KSKestrovaConnectDlg.h"
#include "platform/mfc/app/AfxState.h"
#include "platform/mfc/app/Wnd.h"
#include "support/TempRoot.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

namespace {

// Builds the application, dialog, user and resources once, outside the timed loop, so the figure
// covers BuildTrayMenu alone.
void BM_BuildTrayMenuOneUser200Resources(benchmark::State& state) {
    kes::test::ScopedTempRoot root;
    auto app = std::make_unique<CKSKestrovaConnect>();
    std::u16string commandLine;
    mfc::AfxWinInit(nullptr, nullptr, commandLine.data(), 1);
    auto* dialog = new CKSKestrovaConnectDlg(nullptr);
    app->m_pMainDlg = dialog;
    app->m_pMainWnd = dialog;
    auto* user = new CKSUserContext(u"alice", u"CORP", u"");
    user->m_sessionId = u"S1";
    user->SetLoginState(CKSUserContext::LOGIN_DONE);
    for (int i = 0; i < 200; ++i) {
        CKSResourceContext resource;
        const std::u16string id = u"R" + std::u16string(std::to_string(i).begin(), std::to_string(i).end());
        resource.m_resourceInfo.m_resourceId = id.c_str();
        resource.m_displayName = (u"Desktop " + id).c_str();
        resource.m_sessionId = u"S1";
        // Mixes the resource states so that the menu is not uniform: i % 3 picks 67 of the 200 and
        // i % 2 picks 100, and a resource such as i = 6 has both.
        resource.m_allowRelease = resource.m_assigned = (i % 3) == 0;
        resource.m_usbPolicy.m_powerControlEnabled = (i % 2) == 0;
        user->m_resources.AddTail(resource);
    }
    dialog->m_userContexts.Add(user);
    // Gives up the reference that came from new; the dialog's list is what reaches the user from
    // here on.
    user->Release();
    for (auto _ : state) dialog->BuildTrayMenu();
    // The application's two pointers are cleared before the dialog is deleted, so its own
    // destruction cannot reach a dead window.
    app->m_pMainDlg = nullptr;
    app->m_pMainWnd = nullptr;
    delete dialog;
    app.reset();
    // MFC normally drops temporary window wrappers in idle time, and no message loop runs here.
    mfc::CWnd::DeleteTempMap();
}
BENCHMARK(BM_BuildTrayMenuOneUser200Resources)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace
