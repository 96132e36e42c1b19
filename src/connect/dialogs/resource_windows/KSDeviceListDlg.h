// The "USB Passthrough" window: the local USB devices the redirector can pass to a remote
// desktop, checked to attach them to (or detach them from) the desktop chosen in its combo box.
// A thread of its own waits for the main window's word that the device list changed and asks
// the window to refresh.
#pragma once
#include "connect/dialogs/resource_windows/IKSDeviceListDialog.h"
#include "connect/dialogs/resource_windows/KSSelectDeviceListBox.h"
#include "shared/foundation/KSList.h"
#include "shared/gui/KSDialog.h"

#include <atomic>
#include <cstdint>

class USBManager;

class CKSDeviceListDlg : public CKSDialog, public IKSDeviceListDialog {
public:
    static constexpr win::UINT IDD = 138;
    static constexpr win::UINT IDC_DEVICES = 1025;
    static constexpr win::UINT IDC_DESKTOPS = 1047;
    static constexpr win::UINT IDC_SELECT_ALL = 1120;
    static constexpr win::UINT IDC_UNSELECT_ALL = 1121;
    static constexpr win::UINT IDC_NOTE = 1128;
    static constexpr win::UINT IDC_PROMPT = 1129;
    // The command the listener posts (and the dialog sends itself) to refresh the list.
    static constexpr win::UINT ID_REFRESH_DEVICES = 10000;

    // Takes a reference on the manager (none when null) and starts the listener at once. The
    // event, the resources and the id list are the caller's and outlive the dialog.
    CKSDeviceListDlg(std::int32_t mode, USBManager* manager, win::HANDLE usbListEvent,
                     const CKSResourceList& resources, CKSList<win::DWORD>& deviceIds, mfc::CWnd* parent);
    ~CKSDeviceListDlg() override;
    CKSDeviceListDlg(const CKSDeviceListDlg&) = delete;
    CKSDeviceListDlg& operator=(const CKSDeviceListDlg&) = delete;

    win::INT_PTR DoModal() override { return CKSDialog::DoModal(); }
    // Only after the user's OK; the dialog that ended itself chose nothing.
    bool GetSelectedDesktop(CKSResourceContext& desktop) const override;

    win::BOOL OnInitDialog() override;
    void OnOK() override;
    // Lists the devices again for the chosen desktop, keeping the checks of the rows still listed.
    void RefreshDevices();
    void UpdateButtons();

    CKSSelectDeviceListBox m_list;

protected:
    afx_msg void OnSelectAll();
    afx_msg void OnUnselectAll();
    afx_msg void OnRefreshDevices();
    afx_msg void OnCheckChange();
    afx_msg void OnDesktopChange();
    afx_msg void OnDestroy();
    DECLARE_MESSAGE_MAP()

private:
    static unsigned _USBEventListener(void* self);
    void USBEventListener();
    void EndItself();
    void Enable(win::UINT id, bool enabled);

    std::int32_t m_mode;
    USBManager* m_pUSBManager;
    win::HANDLE m_hUSBListEvent;
    const CKSResourceList& m_resources;
    const CKSResourceContext* m_pChosen = nullptr;
    CKSList<win::DWORD>& m_deviceIds;
    bool m_bPolicyCheck = true;
    win::HANDLE m_hStopEvent = nullptr;
    win::HANDLE m_hThread = nullptr;
    // The window the listener posts to: set while it exists, read on the listener's thread.
    std::atomic<win::HWND> m_hListenerTarget{nullptr};
    bool m_bEnded = false;      // the dialog ended itself (nothing to choose)
    bool m_bConfirmed = false;  // the user pressed OK
};
