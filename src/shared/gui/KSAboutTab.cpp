/*
 * Fills the controls of the About page when its dialog is created. The constructor settles the
 * texts, while picture and links wait for OnInitDialog, since their controls do not exist earlier.
 * The option list is read once at that point, so later additions to it do not appear.
 */
#include "shared/gui/KSAboutTab.h"

#include "platform/ui/window/Window.h"

using namespace win;

namespace {

constexpr UINT kAboutTemplate = 199;

// IS_INTRESOURCE tells an id packed into a pointer from a real address. It also holds for null,
// which is therefore tested first and never looked up as string 0.
mfc::CString TextOrString(LPCWSTR text) {
    mfc::CString result;
    if (text != nullptr && IS_INTRESOURCE(text))
        result.LoadString(static_cast<UINT>(reinterpret_cast<ULONG_PTR>(text)));
    else
        result = text;
    return result;
}

}  // namespace

BEGIN_MESSAGE_MAP(CKSAboutTab, CKSPropertyPage)
ON_WM_DESTROY()
END_MESSAGE_MAP()

CKSAboutTab::CKSAboutTab(LPCWSTR lpszProductName, LPCWSTR lpszFullVersion, LPCWSTR lpszShortVersion,
                         int nLowColourDIB, int nOtherDIB, UINT nIDCaption)
    : CKSPropertyPage(kAboutTemplate, nIDCaption),
      m_strProductName(TextOrString(lpszProductName)),
      m_strShortVersion(TextOrString(lpszShortVersion)),
      m_strFullVersion(TextOrString(lpszFullVersion)),
      m_nLowColourDIB(nLowColourDIB),
      m_nOtherDIB(nOtherDIB) {}

CKSAboutTab::~CKSAboutTab() = default;

void CKSAboutTab::DoDataExchange(mfc::CDataExchange*) {}

BOOL CKSAboutTab::OnInitDialog() {
    CKSPropertyPage::OnInitDialog();

    // The product's pages are product settings kept in the string table.
    struct Link {
        CKSStaticHyperlink& link;
        UINT control;
        UINT address;
    } links[] = {{m_homePage, 1100, 2107}, {m_documentation, 2104, 2118}, {m_support, 2105, 2119}};
    for (Link& l : links) {
        // An address set before the dialog opens wins over the string table.
        if (l.link.m_strAddress.IsEmpty()) l.link.m_strAddress.LoadString(l.address);
        l.link.SubclassDlgItem(l.control, this);
    }

    if (GetDlgItem(1092) != nullptr) {
        m_picture.SubclassDlgItem(1092, this);
        // The -1 means no separate high-colour picture, so m_nOtherDIB serves those displays too.
        m_picture.LoadDIB(m_nLowColourDIB, m_nOtherDIB, -1);
    }

    mfc::CString text;
    text.Format(u"%s %s", m_strProductName.GetString(), m_strShortVersion.GetString());
    SetDlgItemText(2106, text);
    // An unsigned first argument selects the overload that loads the format from the string table.
    text.Format(2120u, m_strFullVersion.GetString());
    SetDlgItemText(2018, text);
    mfc::CString options;
    for (mfc::POSITION at = m_installedOptions.GetHeadPosition(); at != nullptr;) {
        // The break goes before every line but the first, so an empty option still takes a line
        // and none trails at the end.
        if (at != m_installedOptions.GetHeadPosition()) options += u"\r\n";
        options += m_installedOptions.GetNext(at);
    }
    SetDlgItemText(2126, options);
    return TRUE;
}
