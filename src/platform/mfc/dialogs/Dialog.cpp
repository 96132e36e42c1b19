/*
 * Runs dialogs made from a resource template or one in memory, modal or modeless. The
 * constructors, Create and the indirect variants store the template and parent; CreateFromTemplate
 * builds the window and ties it to the object, and AfxDlgProc passes WM_INITDIALOG to
 * OnInitDialog. DoModal disables the owner, runs a message loop until EndDialog, then restores the
 * owner and destroys the window. OK and Cancel arrive through OnCmdMsg, and OK closes the dialog
 * only if UpdateData accepts the fields.
 */
#include "platform/mfc/dialogs/Dialog.h"

#include "platform/mfc/app/AfxState.h"
#include "platform/mfc/app/WinThread.h"
#include "platform/ui/input/Focus.h"
#include "platform/ui/window/Message.h"
#include "platform/ui/window/ModalLoop.h"
#include "platform/ui/window/Window.h"

namespace mfc {

IMPLEMENT_DYNAMIC(CDialog, CWnd)

BEGIN_MESSAGE_MAP(CDialog, CWnd)
ON_MESSAGE(WM_KICKIDLE, OnKickIdle)
END_MESSAGE_MAP()

CDialog::CDialog() = default;

CDialog::CDialog(UINT nIDTemplate, CWnd* pParentWnd)
    : m_nIDHelp(nIDTemplate), m_lpszTemplateName(MAKEINTRESOURCEW(nIDTemplate)), m_pParentWnd(pParentWnd) {}

CDialog::CDialog(LPCWSTR lpszTemplateName, CWnd* pParentWnd)
    : m_lpszTemplateName(lpszTemplateName), m_pParentWnd(pParentWnd) {
    // A name can be a resource id packed into a pointer; in that case the id also becomes the help
    // id.
    if (IS_INTRESOURCE(lpszTemplateName))
        m_nIDHelp = static_cast<UINT>(reinterpret_cast<ULONG_PTR>(lpszTemplateName));
}

INT_PTR AfxDlgProc(HWND hWnd, UINT message, WPARAM /*wParam*/, LPARAM /*lParam*/) {
    if (message != WM_INITDIALOG) return FALSE;
    // The object can be found this early because the creation hook has already attached it to the
    // window. Without a CDialog, TRUE lets the dialog manager set the focus.
    auto* dialog = dynamic_cast<CDialog*>(CWnd::FromHandlePermanent(hWnd));
    return dialog != nullptr ? dialog->OnInitDialog() : TRUE;
}

HWND CDialog::CreateFromTemplate(HWND hWndParent) {
    // The hook has to be set before the window is created, so that its first messages already
    // reach this object, and removed afterwards so that later windows are not attached to it.
    AfxHookWindowCreate(this);
    HWND hWnd = m_lpszTemplateName != nullptr
                    ? CreateDialogParamW(AfxGetResourceHandle(), m_lpszTemplateName, hWndParent, &AfxDlgProc, 0)
                    : CreateDialogIndirectParamW(AfxGetResourceHandle(), m_lpDialogTemplate, hWndParent,
                                                 &AfxDlgProc, 0);
    AfxUnhookWindowCreate();
    return hWnd;
}

BOOL CDialog::Create(UINT nIDTemplate, CWnd* pParentWnd) {
    m_nIDHelp = nIDTemplate;
    return Create(MAKEINTRESOURCEW(nIDTemplate), pParentWnd);
}

BOOL CDialog::Create(LPCWSTR lpszTemplateName, CWnd* pParentWnd) {
    m_lpszTemplateName = lpszTemplateName;
    if (IS_INTRESOURCE(lpszTemplateName))
        m_nIDHelp = static_cast<UINT>(reinterpret_cast<ULONG_PTR>(lpszTemplateName));
    // A null parent keeps the one stored earlier, such as by the constructor.
    if (pParentWnd != nullptr) m_pParentWnd = pParentWnd;
    return CreateFromTemplate(SafeHwnd(m_pParentWnd)) != nullptr;
}

BOOL CDialog::CreateIndirect(const void* lpDialogTemplate, CWnd* pParentWnd, void* /*lpDialogInit*/) {
    // CreateFromTemplate prefers a name over a memory template, so an old name must be cleared.
    m_lpszTemplateName = nullptr;
    m_lpDialogTemplate = lpDialogTemplate;
    if (pParentWnd != nullptr) m_pParentWnd = pParentWnd;
    return CreateFromTemplate(SafeHwnd(m_pParentWnd)) != nullptr;
}

BOOL CDialog::InitModalIndirect(const void* lpDialogTemplate, CWnd* pParentWnd, void* /*lpDialogInit*/) {
    m_lpszTemplateName = nullptr;
    // Only the pointer is kept, so the template must stay valid until DoModal has used it.
    m_lpDialogTemplate = lpDialogTemplate;
    if (pParentWnd != nullptr) m_pParentWnd = pParentWnd;
    return lpDialogTemplate != nullptr;
}

INT_PTR CDialog::DoModal() {
    // The owner is the top-level window of the parent, else the thread's main window.
    HWND owner = SafeHwnd(m_pParentWnd);
    if (owner == nullptr) owner = SafeHwnd(AfxGetMainWnd());
    if (owner != nullptr) owner = GetAncestor(owner, GA_ROOT);
    // Remembers whether the owner was enabled. If an outer modal dialog had already disabled it,
    // this one must not enable it at the end.
    bool enableOwner = owner != nullptr && win::IsWindowEnabled(owner);
    if (enableOwner) win::EnableWindow(owner, FALSE);

    // Both are set before creation, because OnInitDialog runs inside it and may already call
    // EndDialog. If creation fails, -1 is returned.
    m_nModalResult = -1;
    m_bModal = true;
    HWND hWnd = CreateFromTemplate(owner);
    if (hWnd != nullptr && m_hWnd == hWnd) {
        ModalLoopHooks hooks;
        hooks.filter = [](MSG& msg) { return AfxPreTranslateMessage(&msg) != FALSE; };
        // Idle time: the dialog shows (unless it already ended), hears WM_KICKIDLE, and the thread
        // does its idle work.
        hooks.idle = [this, hWnd](LONG count) {
            // Showing waits for the first idle moment, so a dialog that ends itself during
            // initialisation does not flash up.
            if (count == 0 && !win::IsWindowVisible(hWnd)) win::ShowWindow(hWnd, SW_SHOWNORMAL);
            bool more = SendMessageW(hWnd, WM_KICKIDLE, 0, count) != 0;
            // OnIdle stands on the left of the || so that it runs even when the dialog has already
            // asked for more idle time.
            if (CWinThread* thread = AfxGetThread())
                more = thread->OnIdle(count) || more;
            else if (count == 0)
                AfxDeleteTempMaps();
            return more;
        };
        INT_PTR result = -1;
        if (RunModalLoop(hWnd, nullptr, &result, hooks)) m_nModalResult = static_cast<int>(result);
    }
    m_bModal = false;
    // The owner is enabled before the dialog is hidden, because a disabled window cannot take the
    // activation and another application's window might get it.
    if (enableOwner) win::EnableWindow(owner, TRUE);
    if (m_hWnd != nullptr) {
        win::SetWindowPos(m_hWnd, nullptr, 0, 0, 0, 0,
                       SWP_HIDEWINDOW | SWP_NOSIZE | SWP_NOMOVE | SWP_NOACTIVATE | SWP_NOZORDER);
        // Activation moves only if the dialog still has it, so a window the user has switched to
        // is not disturbed.
        if (owner != nullptr && win::GetActiveWindow() == m_hWnd) win::SetActiveWindow(owner);
        DestroyWindow();
    }
    return m_nModalResult;
}

LRESULT CDialog::OnKickIdle(WPARAM, LPARAM) { return 0; }

BOOL CDialog::OnInitDialog() {
    UpdateData(FALSE);
    return TRUE;   // the dialog manager sets the focus
}

void CDialog::OnOK() {
    if (!UpdateData(TRUE)) return;   // the bad field has been prompted for; the dialog stays
    EndDialog(IDOK);
}

void CDialog::OnCancel() { EndDialog(IDCANCEL); }

void CDialog::EndDialog(int nResult) {
    // Stored before the window check, so the result is kept even if the window is already gone.
    m_nModalResult = nResult;
    if (m_hWnd == nullptr) return;
    // DoModal runs its own loop, which has to be told to stop; outside it the call goes to the
    // system's EndDialog.
    if (m_bModal)
        EndModalLoop(m_hWnd, nResult);
    else
        win::EndDialog(m_hWnd, nResult);
}

BOOL CDialog::OnCmdMsg(UINT nID, int nCode, void* pExtra, void* pHandlerInfo) {
    // The message map comes first, so a handler for IDOK or IDCANCEL there takes the place of OnOK
    // or OnCancel.
    if (CWnd::OnCmdMsg(nID, nCode, pExtra, pHandlerInfo)) return TRUE;
    if (nCode != CN_COMMAND && nCode != BN_CLICKED) return FALSE;
    if (nID == IDOK) {
        OnOK();
        return TRUE;
    }
    if (nID == IDCANCEL) {
        OnCancel();
        return TRUE;
    }
    return FALSE;
}

BOOL CDialog::PreTranslateMessage(MSG* pMsg) {
    if (m_hWnd == nullptr) return FALSE;
    // Only keyboard and mouse messages are offered to IsDialogMessageW, which handles Tab, Enter
    // and Escape. A TRUE result means the message was dealt with and must not be dispatched again.
    bool input = (pMsg->message >= WM_KEYFIRST && pMsg->message <= WM_KEYLAST) ||
                 (pMsg->message >= WM_MOUSEFIRST && pMsg->message <= WM_MOUSELAST);
    return input && IsDialogMessageW(m_hWnd, pMsg);
}

void CDialog::NextDlgCtrl() const { SendMessageW(m_hWnd, WM_NEXTDLGCTL, 0, 0); }
void CDialog::PrevDlgCtrl() const { SendMessageW(m_hWnd, WM_NEXTDLGCTL, 1, 0); }
void CDialog::GotoDlgCtrl(CWnd* pWndCtrl) {
    // The final 1 marks the first argument as a window handle; with 0, as in the two methods
    // above, it gives the direction, 0 for next and 1 for previous.
    SendMessageW(m_hWnd, WM_NEXTDLGCTL, reinterpret_cast<WPARAM>(SafeHwnd(pWndCtrl)), 1);
}
void CDialog::SetDefID(UINT nID) { SendMessageW(m_hWnd, DM_SETDEFID, nID, 0); }
// Returns the whole reply: the id is in the low word and DC_HASDEFID in the high word, so callers
// must take the low word to compare ids.
DWORD CDialog::GetDefID() const { return static_cast<DWORD>(SendMessageW(m_hWnd, DM_GETDEFID, 0, 0)); }

}  // namespace mfc
