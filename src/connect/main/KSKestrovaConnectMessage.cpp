// How the client shows a broker message: plain text in a message box, a page in the message
// window with the broker's trust.
#include "connect/main/KSKestrovaConnect.h"

#include "connect/dialogs/KSClientDialogs.h"
#include "platform/mfc/Wnd.h"
#include "platform/rt/WinError.h"
#include "platform/ui/MessageBox.h"
#include "shared/broker/records/KSMessage.h"
#include "shared/gui/KSHtmlDelegateTable.h"
#include "shared/gui/KSMessageBox.h"
#include "shared/logging/Log.h"

using namespace win;

namespace {

constexpr UINT kAppTitle = 57344;

// Restores the busy flag as it was, however the message ends.
struct BusyFlag {
    explicit BusyFlag(bool& flag) : m_flag(flag), m_was(flag) { m_flag = true; }
    ~BusyFlag() { m_flag = m_was; }
    BusyFlag(const BusyFlag&) = delete;
    BusyFlag& operator=(const BusyFlag&) = delete;
    bool& m_flag;
    bool m_was;
};

}  // namespace

bool CKSKestrovaConnect::DisplayMessage(HWND parent, const CKSMessage& message, bool resizable, bool useTemplate,
                                        const void* htmlCommands, const WCHAR* placementKey) {
    if (message.m_kind == CKSMessage::KIND_NONE || message.m_text.IsEmpty()) return false;
    BusyFlag busy(m_bMessageOpen);
    CKSString caption = message.m_caption;
    if (caption.IsEmpty()) caption.LoadString(kAppTitle);
    if (message.m_kind == CKSMessage::KIND_TEXT) {
        kes::Log::Trc(u"Display plain text message");
        KSMessageBox(mfc::CWnd::SafeHwnd(m_pMainWnd), message.m_text, caption, MB_ICONINFORMATION);
        return true;
    }
    kes::Log::Trc(u"Display html message, width({}), height({})", message.m_width, message.m_height);
    IKSClientDialogs* dialogs = KSGetClientDialogs();
    if (!dialogs) return false;
    std::unique_ptr<IKSDisplayMessageDialog> window = dialogs->CreateDisplayMessageDialog(
        parent ? mfc::CWnd::FromHandle(parent) : m_pMainWnd, useTemplate, message.m_width, message.m_height);
    if (!window) return false;
    window->SetResizable(resizable);
    window->SetPlacementKey(placementKey ? placementKey : u"");
    window->SetCaption(caption);
    // The broker's pages are trusted as the broker is: its authority file beside the system
    // store, unchecked only when the broker's check is off.
    window->SetBrowserTrust(m_settings.GetBrokerCAFile(), !m_settings.GetBrokerCertificateCheck());
    if (message.m_kind == CKSMessage::KIND_URL) {
        kes::Log::Trc(u"Load message from URL");
        window->SetAddress(message.m_text);
    } else {
        window->WriteMessageFile(message.m_text);
    }
    window->SetDelegateTable(const_cast<CKSHtmlDelegateTable*>(static_cast<const CKSHtmlDelegateTable*>(htmlCommands)));
    if (window->DoModal() == IKSDisplayMessageDialog::RESULT_ABORT) {
        DWORD error = window->GetLastError();
        if (error == 0) error = ::win::GetLastError();
        kes::Log::Err(u"Unable to display message, error {}", error);
        return false;
    }
    return true;
}
