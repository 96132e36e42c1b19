#include "agent_config/LogGeneralTab.h"

#include "agent/core/settings/ServiceControlCode.h"
#include "agent_config/ConfigApp.h"
#include "platform/mfc/dialogs/DataExchange.h"

using namespace win;

namespace {

constexpr DWORD kObfuscate = 0x1000;
constexpr DWORD kReadAlways = 0x8000;   // every read of the level adds it

// Needs the application object and its configuration to exist; neither pointer is checked.
CKSServiceConfig& Config() { return *GetConfigApp()->m_pConfig; }
void Send(DWORD code) { GetConfigApp()->SendServiceControl(code); }

}  // namespace

// The null text ends the list. The bits of the rows together must equal kEventBits (0xBE): a row
// with a bit outside it could be ticked but not unticked again, because OnEvents would carry the
// old bit over.
const KSCHECKLISTITEM CLogGeneralTab::kEvents[] = {
    {u"Errors", 0x02}, {u"Warnings", 0x04}, {u"Information", 0x08}, {u"Winsock", 0x80},
    {u"Trace", 0x10},  {u"Diagnostic", 0x20}, {nullptr, 0},
};

BEGIN_MESSAGE_MAP(CLogGeneralTab, CKSLogGeneralPage)
ON_BN_CLICKED(1101, OnEvents)
END_MESSAGE_MAP()

CLogGeneralTab::CLogGeneralTab() : CKSLogGeneralPage(IDD) {}
CLogGeneralTab::~CLogGeneralTab() = default;

CKSString CLogGeneralTab::GetCurrentLogFolder() { return Config().m_logFolder; }
CKSString CLogGeneralTab::GetCurrentLogFilePath() { return Config().m_logFilePath; }
DWORD CLogGeneralTab::GetCurrentTimeZone() { return Config().GetLogTimeZone(); }

BOOL CLogGeneralTab::OnInitDialog() {
    // Set ahead of the base class call, since MFC dialogs move members into their controls during
    // OnInitDialog.
    m_nObfuscate = (Config().m_traceLevel & kObfuscate) != 0 ? 1 : 0;
    return CKSLogGeneralPage::OnInitDialog();
}

// Each value is stored before its code is sent, so the agent finds the new value when it reacts.
// The flags are cleared afterwards, which keeps a second OnOK from sending the same change again.
void CLogGeneralTab::OnOK() {
    UpdateData(TRUE);
    CKSServiceConfig& config = Config();
    if (m_bFolderChanged) {
        config.SetTraceFileLocation(m_strFolder);
        Send(SERVICE_CONTROL_CHANGEFILELOCATION);
        m_bFolderChanged = 0;
    }
    if (m_bTimeZoneChanged) {
        config.SetLogTimeZone(static_cast<DWORD>(m_nTimeZone));
        Send(SERVICE_CONTROL_CHANGE_TIME_ZONE);
        m_bTimeZoneChanged = 0;
    }
    // Read here rather than kept from OnInitDialog, because OnEvents may have changed it since.
    // With the box ticked, 0x2003 becomes 0x3003.
    const DWORD level = config.m_traceLevel;
    const DWORD wanted = m_nObfuscate ? (level | kObfuscate) : (level & ~kObfuscate);
    if (wanted != level) {
        config.SetTraceLevel(wanted);
        Send(SERVICE_CONTROL_CHANGETRACELEVEL);
    }
    CKSLogGeneralPage::OnOK();
}

// Only the category bits are the dialog's: obfuscation and the other flags of the level stay,
// so that a later Cancel of the sheet cannot lose them.
void CLogGeneralTab::OnEvents() {
    CKSServiceConfig& config = Config();
    DWORD current = config.GetTraceLevel();
    // A level below 2 holds no category bit; 2 gives the dialog "Errors" as its starting tick.
    if (current < 2) current = 2;
    CKSCheckListDlg dialog(200, kEvents, static_cast<std::int32_t>(current));
    if (dialog.DoModal() != IDOK) return;
    const DWORD held = config.m_traceLevel & ~kReadAlways;
    // With 0x12FF held and just "Errors" picked, clearing the categories leaves 0x1241, and adding
    // 0x02 and 0x2001 gives 0x3243. Bit 0x01 is the logging switch of the Options page, so a
    // confirmed choice also turns logging on.
    const DWORD level = (held & ~kEventBits) | static_cast<DWORD>(dialog.m_selectedMask) | 0x2001;
    // Compared with the value without kReadAlways, so that bit alone does not count as a change.
    if (level == held) return;
    config.SetTraceLevel(level);
    Send(SERVICE_CONTROL_CHANGETRACELEVEL);
}
