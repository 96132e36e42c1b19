// The session program's about box: one About page with the product, its version and the
// agent's installed options; OK alone, centred.
#pragma once
#include "shared/gui/KSAboutTab.h"
#include "shared/gui/KSPropertySheet.h"

#include <memory>

class CKSAboutDlg : public CKSPropertySheet {
public:
    static constexpr win::UINT kCaption = 51;
    static constexpr win::DWORD kOpenWindowNumber = 313;

    explicit CKSAboutDlg(mfc::CWnd* pParent);
    ~CKSAboutDlg() override;

    win::BOOL OnInitDialog() override;

private:
    std::unique_ptr<CKSAboutTab> m_pAboutTab;
};
