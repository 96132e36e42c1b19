/*
 * Shows whether the agent service runs and lets the user start or stop it. ShowState is the one
 * place that changes the display: it sets the buttons, the animation, the text and the timer
 * together. The timer it leaves running asks the application object for the service's real state
 * and calls ShowState again when that differs from what is shown. Changes made outside this page
 * are thus picked up as well.
 */
#include "agent_config/StatusTab.h"

#include "agent_config/ConfigApp.h"
#include "platform/mfc/dialogs/AfxMessageBox.h"
#include "platform/service/Service.h"
#include "platform/ui/dialogs/MessageBox.h"

using namespace win;

namespace {
constexpr UINT_PTR kRunningTimer = 2;
constexpr UINT_PTR kStoppedTimer = 3;
constexpr int kStart = 1116;
constexpr int kStop = 1117;
bool Running() { return GetConfigApp()->IsServiceInState(SERVICE_RUNNING); }
}  // namespace

BEGIN_MESSAGE_MAP(CStatusTab, CKSPropertyPage)
ON_WM_TIMER()
ON_WM_DESTROY()
ON_BN_CLICKED(kStart, OnStart)
ON_BN_CLICKED(kStop, OnStop)
END_MESSAGE_MAP()

CStatusTab::CStatusTab() : CKSPropertyPage(IDD) {}
CStatusTab::~CStatusTab() = default;

BOOL CStatusTab::OnInitDialog() {
    CKSPropertyPage::OnInitDialog();
    UpdateData(FALSE);
    // Subclassing is done once; a control that is already attached must not be attached again.
    if (m_animation.m_hWnd == nullptr) m_animation.SubclassDlgItem(1198, this);
    m_animation.Open(3503);
    ShowState(Running());
    return TRUE;
}

void CStatusTab::ShowState(bool running) {
    if (mfc::CWnd* start = GetDlgItem(kStart)) start->EnableWindow(!running);
    if (mfc::CWnd* stop = GetDlgItem(kStop)) stop->EnableWindow(running);
    if (running) {
        m_animation.Play(0, static_cast<UINT>(-1), static_cast<UINT>(-1));
    } else {
        m_animation.Stop();
        m_animation.Seek(0);
    }
    SetDlgItemText(2136, LoadAppletString(running ? 10058 : 10050));
    // The other state's timer goes first, so only one polls at a time. A stop is noticed within
    // about 200 ms, a start within about a second.
    KillTimer(running ? kStoppedTimer : kRunningTimer);
    SetTimer(running ? kRunningTimer : kStoppedTimer, running ? 200 : 1000, nullptr);
}

void CStatusTab::OnTimer(UINT_PTR nIDEvent) {
    if (nIDEvent == kRunningTimer) {
        UpdateData(FALSE);
        if (!Running()) ShowState(false);
    } else if (nIDEvent == kStoppedTimer) {
        // While OnStart is at work it decides itself when to show the service as running, so the
        // tick leaves the display alone.
        if (!m_bStarting && Running()) ShowState(true);
    }
}

void CStatusTab::OnDestroy() {
    KillTimer(kRunningTimer);
    KillTimer(kStoppedTimer);
    CKSPropertyPage::OnDestroy();
}

void CStatusTab::OnStart() {
    m_bStarting = 1;
    if (GetConfigApp()->OnStartService()) ShowState(true);
    m_bStarting = 0;
}

void CStatusTab::OnStop() {
    if (Running()) {
        if (mfc::AfxMessageBox(LoadAppletString(10003), MB_ICONQUESTION | MB_YESNO) != IDYES) return;
        // Shown as stopped before the request is made. If the service keeps running, the next tick
        // of the stopped timer switches the display back.
        ShowState(false);
        GetConfigApp()->OnStopService();
        UpdateData(FALSE);
        return;
    }
    ShowState(false);
    mfc::AfxMessageBox(LoadAppletString(10027), MB_ICONINFORMATION);
}
