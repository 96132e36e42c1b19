/*
 * Runs a list of steps from a timer inside a modal dialog while an icon is animated. Each tick
 * stops the timer, shows the next frame, calls the current step and sets the timer again unless
 * the dialog ends. After the list has finished or a step has failed, two more ticks pass before
 * the dialog closes with a result taken from m_bDone. Steps run on the dialog's own thread, so a
 * slow one holds up the animation.
 */
#include "agent_config/KSWaitDialog.h"

#include "platform/gdi/Gdi.h"
#include "platform/mfc/app/AfxState.h"
#include "platform/resources/DataResource.h"
#include "platform/resources/Resources.h"
#include "platform/rt/Clock.h"
#include "platform/ui/controls/Controls.h"
#include "platform/ui/window/Message.h"
#include "platform/ui/window/Window.h"
#include "shared/logging/Log.h"

#include <exception>

using namespace win;

namespace {

constexpr UINT kTemplate = 1003, kCancellableTemplate = 1004;
constexpr int kIconControl = 8024, kMessageControl = 2043;
constexpr WORD kFrameIds[CKSWaitDialog::kIconCount] = {209, 217, 210, 211, 212, 213, 214, 215, 216, 206, 207, 208};

// Text as given, or the applet's string of that number.
CKSString TextOrString(const WCHAR* text) {
    // Null would pass IS_INTRESOURCE as well, so it is tested first and becomes an empty text.
    if (text == nullptr || !IS_INTRESOURCE(text)) return CKSString(text != nullptr ? text : u"");
    WCHAR buffer[1024];
    const int n = LoadStringW(mfc::AfxGetResourceHandle(),
                              static_cast<UINT>(reinterpret_cast<std::uintptr_t>(text)), buffer, 1024);
    return n > 0 ? CKSString(std::u16string(buffer, static_cast<std::size_t>(n))) : CKSString();
}

}  // namespace

BEGIN_MESSAGE_MAP(CKSWaitDialog, CKSDialog)
ON_WM_TIMER()
ON_WM_DESTROY()
END_MESSAGE_MAP()

CKSWaitDialog::CKSWaitDialog(const WCHAR* title, const WCHAR* message, bool cancellable, KSWaitStepList* steps)
    : CKSDialog(cancellable ? kCancellableTemplate : kTemplate),
      m_title(TextOrString(title)),
      m_message(TextOrString(message)),
      m_bCancellable(cancellable),
      m_pSteps(steps) {
    m_pIcons = new HICON[kIconCount];
    const HINSTANCE module = mfc::AfxGetResourceHandle();
    for (int i = 0; i < kIconCount; ++i) m_pIcons[i] = LoadIconW(module, MAKEINTRESOURCEW(kFrameIds[i]));
    if (m_pSteps != nullptr) m_posCurrent = m_pSteps->GetHeadPosition();
}

CKSWaitDialog::~CKSWaitDialog() {
    StopTimer();
    // The icons are shared resources of the module: only the array is ours.
    delete[] m_pIcons;
}

BOOL CKSWaitDialog::OnInitDialog() {
    CKSDialog::OnInitDialog();
    ModifyStyleEx(WS_EX_CONTEXTHELP, 0);
    CenterWindow();
    SetWindowText(m_title);
    SetDlgItemText(kMessageControl, m_message);
    m_nStartTime = GetTickCount64();
    NextFrame();
    m_nTimer = SetTimer(kTimerId, kTickMs, nullptr);
    return TRUE;
}

void CKSWaitDialog::StopTimer() {
    if (m_nTimer != 0 && m_hWnd != nullptr) KillTimer(m_nTimer);
    m_nTimer = 0;
}

void CKSWaitDialog::NextFrame() {
    // A frame whose icon did not load is passed over.
    for (DWORD tries = 0; tries < m_nIconCount; ++tries) {
        // The counter runs on and the remainder picks the frame: 13 % 12 is 1, the second icon.
        HICON icon = m_pIcons[m_nFrameCounter % m_nIconCount];
        ++m_nFrameCounter;
        if (icon != nullptr) {
            SendDlgItemMessage(kIconControl, STM_SETICON, reinterpret_cast<WPARAM>(icon));
            return;
        }
    }
}

bool CKSWaitDialog::CallStep() {
    if (m_bFinished || m_pSteps == nullptr) return true;
    if (m_posCurrent == nullptr) {
        m_bFinished = true;
        return true;
    }
    m_bDone = false;
    bool ok = false;
    bool done = false;
    try {
        ok = m_pSteps->GetAt(m_posCurrent)(m_bFirstCall, done);
    } catch (const std::exception& e) {
        kes::Log::Err(u"Wait dialog step failed: {}", e.what());
        ok = false;
    } catch (...) {
        kes::Log::Err(u"Wait dialog step failed");
        ok = false;
    }
    m_bDone = done;
    if (!ok) {
        m_bFinished = true;
        return false;
    }
    m_bFirstCall = false;
    if (m_bDone) {
        // The next step in the list gets a first call of its own.
        m_bFirstCall = true;
        m_pSteps->GetNext(m_posCurrent);
        if (m_posCurrent == nullptr) m_bFinished = true;
    }
    return true;
}

bool CKSWaitDialog::RunStep() { return CallStep(); }

void CKSWaitDialog::Finish(int result) {
    m_nFrameCounter = 0;
    m_nEndCounter = 0;
    m_bFinished = false;
    EndDialog(result);
}

void CKSWaitDialog::OnTimer(UINT_PTR nIDEvent) {
    if (nIDEvent != kTimerId) {
        CKSDialog::OnTimer(nIDEvent);
        return;
    }
    // With the timer off, a step that pumps messages is not entered again by another tick.
    StopTimer();
    NextFrame();
    CallStep();
    // The finishing tick counts too: a step done at 1.0 s makes this 1, the tick at 1.5 s makes it
    // 2, and the one at 2.0 s makes it 3 and closes the dialog.
    if (m_bFinished && ++m_nEndCounter > 2) {
        Finish(m_bDone ? IDOK : IDCANCEL);
        return;
    }
    // This also overtakes steps that have just finished: from 20000 ms on, a tick still short of
    // the closing count ends with IDCANCEL.
    if (!m_bCancellable && GetTickCount64() - m_nStartTime > kTimeoutMs) {
        Finish(IDCANCEL);
        return;
    }
    m_nTimer = SetTimer(kTimerId, kTickMs, nullptr);
}

void CKSWaitDialog::OnDestroy() {
    StopTimer();
    CKSDialog::OnDestroy();
}
