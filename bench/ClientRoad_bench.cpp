// The client's main road: from a login request (a connection file's account and desktop, logged
// in without a window) to the start of the desktop's viewer, against the test broker on loopback
// over TLS, whose "Quillane.connection_start" answers DONE. Each round is a new user: login,
// offer list, the connection thread's start call and configuration, the viewer started (the
// recording fake at the RDP viewer's configured path). Median and 95th percentile over the rounds.
#include "connect/app/KSUserContext.h"
#include "connect/main/KSKestrovaConnect.h"
#include "connect/main/KSKestrovaConnectDlg.h"
#include "platform/file/Path.h"
#include "platform/mfc/app/AfxState.h"
#include "platform/mfc/app/Wnd.h"
#include "platform/ui/window/WinUser.h"
#include "shared/broker/calls/BrokerCallTest.h"
#include "shared/broker/transport/KSHttp.h"
#include "shared/foundation/KSAutoLock.h"
#include "shared/foundation/KSRegistry.h"
#include "support/BrokerStub.h"
#include "support/FakeViewer.h"
#include "support/ScopedEnv.h"
#include "support/TempRoot.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace win;

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The viewer's record file grows by one line a start (and one an end).
std::size_t StartsRecorded(const std::string& records) {
    const std::string text = ReadFile(records);
    std::size_t n = 0;
    for (std::size_t at = text.find("\"event\":\"start\""); at != std::string::npos; at = text.find("\"event\":\"start\"", at + 1))
        ++n;
    return n;
}

template <class Done>
bool Until(Done done, std::chrono::seconds bound) {
    const auto end = std::chrono::steady_clock::now() + bound;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        MSG message{};
        while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&message);
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

void BM_ClientLoginToViewerStart(benchmark::State& state) {
    kes::test::ScopedTempRoot root;
    // The viewer's wait for its server's port (which no server answers here) is short at this scale.
    kes::test::ScopedEnv scale("KESTROVA_TIME_SCALE", "500");
    kes::test::ScopedEnv lifetime("KES_FAKE_VIEWER_LIFETIME_MS", "1");
    kes::test::BrokerStub stub;
    kes::test::BrokerStubOptions options;
    options.scenario = ReadFile(std::string(KES_TEST_PEERS_DIR) + "/scenarios/client-demo.json");
    std::string error;
    if (!stub.Start(options, &error)) {
        state.SkipWithError(("the broker stub did not start: " + error).c_str());
        return;
    }
    kes::test::InstallStubSecrets(stub);
    const char16_t* viewerPath = u"C:\\Program Files\\Remote Desktop\\mstsc.exe";
    kes::test::FakeViewer viewer(viewerPath);
    const char* recordFile = std::getenv("KES_FAKE_VIEWER_RECORD");
    if (!viewer.Installed() || !recordFile) {
        state.SkipWithError("the fake viewer could not be placed");
        return;
    }
    const std::string records = recordFile;
    {
        CKSRegistry machine(u"Software\\Kestrova\\Kestrova Connect", HKEY_LOCAL_MACHINE, true);
        machine.WriteString(u"BrokerCAFile", CKSString(ToZPath(stub.CaFile()).c_str()));
        machine.WriteDWORD(u"AutoDiscover", 0);
        machine.WriteString(u"PathRDP", viewerPath);
        CKSRegistry user(u"Software\\Kestrova\\Kestrova Connect", HKEY_CURRENT_USER, true);
        user.WriteDWORD(u"LoginConnect", 0);
    }
    auto app = std::make_unique<CKSKestrovaConnect>();
    std::u16string commandLine;
    mfc::AfxWinInit(nullptr, nullptr, commandLine.data(), 1);
    app->m_taskQueue.Start();
    // No address while the dialog starts: its start-up asks nobody to log in.
    auto* dialog = new CKSKestrovaConnectDlg(nullptr);
    app->m_pMainDlg = dialog;
    app->m_pMainWnd = dialog;
    Until([&] { return !dialog->IsStartUpRunning(); }, std::chrono::seconds(60));
    kes::KesSSLClientTrust trust;
    trust.caFile = ToZPath(stub.CaFile());
    app->m_communicator.SetTrust(trust);
    app->m_communicator.SetAddress(CKSString(stub.Address().c_str()), stub.Port(), 0, 0, false);

    std::vector<double> seconds;
    for (auto _ : state) {
        const std::size_t before = StartsRecorded(records);
        dialog->m_resourceToPick = u"42";
        dialog->m_bStartedWithKscFile = true;
        dialog->m_silentReloginMode = 2;
        auto* user = new CKSUserContext(u"demo", u"KESTROVA", u"round-pass");
        const auto start = std::chrono::steady_clock::now();
        dialog->Login(user);   // takes the reference
        if (!Until([&] { return StartsRecorded(records) > before; }, std::chrono::seconds(60))) {
            state.SkipWithError("the viewer did not start");
            break;
        }
        const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(elapsed);
        seconds.push_back(elapsed);
        // The round's connection ends and is cleared, and its user goes, before the next one.
        state.PauseTiming();
        Until(
            [&] {
                CKSAutoLock hold(dialog->m_threadContexts.GetLock());
                return dialog->m_threadContexts.GetCount() == 0;
            },
            std::chrono::seconds(60));
        dialog->m_userContexts.RemoveAll();
        state.ResumeTiming();
    }
    if (!seconds.empty()) {
        std::sort(seconds.begin(), seconds.end());
        state.counters["median_ms"] = seconds[seconds.size() / 2] * 1000;
        state.counters["p95_ms"] = seconds[std::min(seconds.size() - 1, seconds.size() * 95 / 100)] * 1000;
    }
    // Every round went the whole road: one login and one start call each.
    std::size_t logins = 0, starts = 0;
    for (const auto& request : stub.Requests()) {
        logins += request["method"].Str() == "Quillane.login";
        starts += request["method"].Str() == "Quillane.connection_start";
    }
    state.counters["logins"] = static_cast<double>(logins);
    state.counters["starts"] = static_cast<double>(starts);
    app->m_pMainDlg = nullptr;
    app->m_pMainWnd = nullptr;
    delete dialog;
    app.reset();
    mfc::CWnd::DeleteTempMap();
    stub.Stop();
}
BENCHMARK(BM_ClientLoginToViewerStart)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(40);

}  // namespace
