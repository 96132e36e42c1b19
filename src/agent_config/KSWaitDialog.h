// A small modal dialog with an animated icon that runs a list of steps on a timer while the user
// waits (the agent service's start and stop).
#pragma once
#include "shared/foundation/KSList.h"
#include "shared/foundation/KSString.h"
#include "shared/gui/KSDialog.h"

#include <functional>

// A step: called with firstCall set once, then again on every tick until it sets done (true) or
// answers false (failed).
using KSWaitStep = std::function<bool(bool firstCall, bool& done)>;
using KSWaitStepList = CKSList<KSWaitStep>;

class CKSWaitDialog : public CKSDialog {
public:
    static constexpr int kIconCount = 12;
    static constexpr win::UINT_PTR kTimerId = 1;
    static constexpr win::UINT kTickMs = 500;
    static constexpr win::ULONGLONG kTimeoutMs = 19999;

    // title and message: text, or a string id below 0x10000. steps: the caller's, or none (the
    // dialog then runs until its time-out or Cancel).
    CKSWaitDialog(const win::WCHAR* title, const win::WCHAR* message, bool cancellable, KSWaitStepList* steps);
    ~CKSWaitDialog() override;

    win::BOOL OnInitDialog() override;
    // The current step once, outside the timer, with a tick's bookkeeping; false when it failed.
    bool RunStep();
    void StopTimer();
    void NextFrame();

protected:
    afx_msg void OnTimer(win::UINT_PTR nIDEvent);
    afx_msg void OnDestroy();
    DECLARE_MESSAGE_MAP()

private:
    bool CallStep();
    void Finish(int result);

    CKSString m_title;
    CKSString m_message;
    bool m_bFinished = false;
    bool m_bDone = false;
    win::DWORD m_nFrameCounter = 0;
    win::DWORD m_nEndCounter = 0;
    win::DWORD m_nIconCount = kIconCount;
    win::HICON* m_pIcons = nullptr;
    bool m_bCancellable = false;
    bool m_bFirstCall = true;
    KSWaitStepList* m_pSteps = nullptr;
    POSITION m_posCurrent = nullptr;
    win::UINT_PTR m_nTimer = 0;
    win::ULONGLONG m_nStartTime = 0;
};
