// "Select Account": the choice of one account when the broker found that the smart card's
// certificates match several users. One accepted certificate is taken without a window; none
// cancels.
#pragma once
#include "platform/mfc/controls/ListBox.h"
#include "shared/broker/records/KSAcceptedCertificate.h"
#include "shared/foundation/KSList.h"
#include "shared/gui/KSDialog.h"

#include <cstdint>

// The account list; it has no behaviour of its own.
class CKSCertificateListBox : public mfc::CListBox {};

class CKSSelectCertificateDlg : public CKSDialog {
public:
    static constexpr win::UINT IDD = 328;
    static constexpr int IDC_CERTIFICATES = 1130;

    explicit CKSSelectCertificateDlg(mfc::CWnd* parent);
    ~CKSSelectCertificateDlg() override;

    // Borrowed; set before DoModal.
    const CKSList<_KSAcceptedCertificate>* m_acceptedCertificates = nullptr;
    // The chosen CERT_ID after IDOK; 0 before.
    std::int32_t m_chosenId = 0;

protected:
    win::BOOL OnInitDialog() override;
    void OnOK() override;
    void DoDataExchange(mfc::CDataExchange* pDX) override;

    afx_msg void OnSelChange();
    afx_msg void OnDoubleClick();

    DECLARE_MESSAGE_MAP()

private:
    void CenterOnParent();

    CKSCertificateListBox m_list;
    bool m_registered = false;   // entered in the open-dialog table while shown
};
