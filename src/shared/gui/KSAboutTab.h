// The About page of the option sheets: the product's picture, name and versions, its links and
// the options installed with it.
#pragma once
#include "platform/mfc/collections/List.h"
#include "platform/mfc/collections/MfcString.h"
#include "shared/gui/KSBitmapCtrl.h"
#include "shared/gui/KSPropertyPage.h"
#include "shared/gui/KSStaticHyperlink.h"

class CKSAboutTab : public CKSPropertyPage {
public:
    // The three texts are given as text or as string ids (MAKEINTRESOURCEW); the picture ids are
    // DIB resources for displays of at most 256 colours without a palette and for all others.
    CKSAboutTab(win::LPCWSTR lpszProductName, win::LPCWSTR lpszFullVersion, win::LPCWSTR lpszShortVersion,
                int nLowColourDIB, int nOtherDIB, win::UINT nIDCaption);
    ~CKSAboutTab() override;

    win::BOOL OnInitDialog() override;

    // One line each, filled by the owner before the page is shown.
    mfc::CList<mfc::CString> m_installedOptions{10};

protected:
    void DoDataExchange(mfc::CDataExchange* pDX) override;

    DECLARE_MESSAGE_MAP()

private:
    CKSBitmapCtrl m_picture;
    mfc::CString m_strProductName;
    mfc::CString m_strShortVersion;
    mfc::CString m_strFullVersion;
    CKSStaticHyperlink m_homePage;
    CKSStaticHyperlink m_documentation;
    CKSStaticHyperlink m_support;
    int m_nLowColourDIB;
    int m_nOtherDIB;
};
