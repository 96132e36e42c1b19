// The Viewers page of the options sheet: the program path of each display-protocol viewer. Paths
// the start-up search found are shown in normal type, paths configured by hand in bold.
#pragma once
#include "platform/mfc/gdi/Font.h"
#include "platform/mfc/collections/MfcString.h"
#include "shared/gui/KSPropertyPage.h"

#include <memory>
#include <vector>

class IKSOptionsHost;

class CKSViewersTab : public CKSPropertyPage {
public:
    static constexpr win::UINT IDD = 339;

    // One viewer row.
    struct Viewer {
        mfc::CString name;   // the protocol text, also the setting's name after "Path"
        int editId;
        int browseId;
        mfc::CString path;          // the edit's text
        mfc::CString foundPath;     // what the start-up viewer search found
        mfc::CString initialPath;   // what the page showed when it opened
    };

    // The host (borrowed) gives the settings and the communicator's viewer list.
    explicit CKSViewersTab(IKSOptionsHost* host);
    ~CKSViewersTab() override;

    win::BOOL OnInitDialog() override;
    win::BOOL OnApply() override;

    const std::vector<std::shared_ptr<Viewer>>& GetViewers() const { return m_viewers; }

protected:
    void DoDataExchange(mfc::CDataExchange* pDX) override;
    win::LRESULT WindowProc(win::UINT message, win::WPARAM wParam, win::LPARAM lParam) override;

private:
    void Browse(Viewer& viewer);
    void Edited(Viewer& viewer);
    void MarkBold(const Viewer& viewer);

    std::vector<std::shared_ptr<Viewer>> m_viewers;
    mfc::CFont m_boldFont;
    IKSOptionsHost* m_host;
};
