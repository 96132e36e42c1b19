// The Hotkeys page of the options sheet: the five Ctrl + Shift hot keys of the client, one
// letter or digit each, kept together in the user's Hotkeys setting.
#pragma once
#include "platform/mfc/gdi/Font.h"
#include "platform/mfc/collections/MfcString.h"
#include "shared/gui/KSPropertyPage.h"

#include <vector>

class IKSOptionsHost;

class CKSHotkeysTab : public CKSPropertyPage {
public:
    static constexpr win::UINT IDD = 337;

    struct Row {
        int label;
        int edit;
        mfc::CString key;
    };

    explicit CKSHotkeysTab(IKSOptionsHost* host);
    ~CKSHotkeysTab() override;

    win::BOOL OnInitDialog() override;
    win::BOOL OnApply() override;
    win::BOOL PreTranslateMessage(win::MSG* pMsg) override;

protected:
    void DoDataExchange(mfc::CDataExchange* pDX) override;
    afx_msg void OnKeyChange(win::UINT nID);
    afx_msg void OnKeySetFocus(win::UINT nID);

    DECLARE_MESSAGE_MAP()

private:
    void SelectFocusedKey();

    IKSOptionsHost* m_host;
    mfc::CFont m_font;
    std::vector<Row> m_rows;
    mfc::CString m_current;   // the Hotkeys value the page was opened with
};
