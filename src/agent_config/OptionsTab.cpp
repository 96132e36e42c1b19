/*
 * Edits the agent's listen port, broker list, broker detection and logging switch. OnInitDialog
 * loads the members from the shared configuration, the control handlers raise one changed flag per
 * setting, and OnApply stores the flagged ones and sends the matching control codes. While m_ready
 * is false, the edits' notices are ignored, so fields can be filled by code. ParseBrokerList
 * checks the typed list for applying, validating and testing alike. The log viewers and the broker
 * test act at once, and OnLogSettings stores the results of its own sheet without waiting for
 * OnApply.
 */
#include "agent_config/OptionsTab.h"

#include "agent/core/settings/ServiceControlCode.h"
#include "agent_config/ArchivePage.h"
#include "agent_config/BackupTab.h"
#include "agent_config/ConfigApp.h"
#include "agent_config/LogGeneralTab.h"
#include "agent_config/LoggingSheet.h"
#include "platform/file/File.h"
#include "platform/file/KnownFolders.h"
#include "platform/mfc/dialogs/AfxMessageBox.h"
#include "platform/mfc/dialogs/DataExchange.h"
#include "platform/mfc/app/WaitCursor.h"
#include "platform/net/Winsock.h"
#include "platform/process/Environment.h"
#include "platform/process/Process.h"
#include "platform/sync/Handle.h"
#include "platform/ui/controls/Controls.h"
#include "platform/ui/input/Focus.h"
#include "platform/ui/input/Input.h"
#include "platform/ui/dialogs/MessageBox.h"
#include "platform/ui/window/Paint.h"
#include "platform/ui/controls/StdControls.h"
#include "shared/broker/calls/KSBrokerCommunicator.h"
#include "shared/broker/transport/KSDns.h"
#include "shared/foundation/KSHostAddress.h"
#include "shared/foundation/KSRegistry.h"
#include "shared/foundation/KSVersion.h"

#include <string>

using namespace win;

namespace {

constexpr int kPort = 1530;
constexpr int kBrokers = 5054;
constexpr int kBrokersLabel = 5069;
constexpr int kAutoDetect = 1028;
constexpr int kLogging = 1307;
constexpr int kSettings = 1102;
constexpr int kAgentLog = 1103;
constexpr int kSignOnLog = 5071;

// Both helpers rely on the application object and its configuration being there; the pointers are
// not checked.
CKSServiceConfig& Config() { return *GetConfigApp()->m_pConfig; }
void Send(DWORD code) { GetConfigApp()->SendServiceControl(code); }

CKSString Expanded(const WCHAR* text, DWORD limit) {
    std::u16string buffer(limit + 1, u'\0');
    const DWORD n = ExpandEnvironmentStringsW(text, buffer.data(), limit);
    // The function returns the length with the closing null, or the size it would have needed if
    // that exceeds the limit. In that case, as on failure (0), the text is returned unexpanded
    // rather than cut off.
    if (n == 0 || n > limit) return CKSString(text);
    return CKSString(buffer.c_str());
}

}  // namespace

BEGIN_MESSAGE_MAP(COptionsTab, CKSPropertyPage)
ON_EN_CHANGE(kPort, OnPortChanged)
ON_EN_CHANGE(kBrokers, OnBrokersChanged)
ON_BN_CLICKED(kLogging, OnLoggingClicked)
ON_BN_CLICKED(kAutoDetect, OnAutoDetectClicked)
ON_BN_CLICKED(kAgentLog, OnViewAgentLog)
ON_BN_CLICKED(kSignOnLog, OnViewSignOnLog)
ON_BN_CLICKED(kSettings, OnLogSettings)
ON_BN_CLICKED(5075, OnTestBrokers)
END_MESSAGE_MAP()

COptionsTab::COptionsTab() : CKSPropertyPage(IDD) {}
COptionsTab::~COptionsTab() = default;

void COptionsTab::DoDataExchange(mfc::CDataExchange* pDX) {
    CKSPropertyPage::DoDataExchange(pDX);
    mfc::DDX_Text(pDX, kBrokers, m_strBrokers);
    mfc::DDX_Check(pDX, kLogging, m_nLogging);
    mfc::DDX_Check(pDX, kAutoDetect, m_nAutoDetect);
    mfc::DDX_Text(pDX, kPort, m_nListenPort);
}

// The separator is the caller's choice, so that the stored list can be compared with typed text in
// the style the user chose.
CKSString COptionsTab::StoredBrokers(WCHAR separator) { return CKSString::Join(Config().GetBrokerAddresses(), separator); }

BOOL COptionsTab::OnInitDialog() {
    // Filling the edits below raises change notices; while this is false they do not read
    // half-filled fields back into the members.
    m_ready = false;
    CKSPropertyPage::OnInitDialog();
    CKSServiceConfig& config = Config();
    m_strBrokers = static_cast<const WCHAR*>(StoredBrokers(u','));
    m_nAutoDetect = config.GetAutoDiscover() ? 1 : 0;
    m_nListenPort = config.GetRpcPort();
    // The lowest bit of the trace level is the logging switch; the others keep their meaning while
    // logging is off.
    m_nLogging = (config.GetTraceLevel() & 1) != 0 ? 1 : 0;
    // Works from m_nLogging and not from the check box, so it can run before the fields are shown.
    EnableLoggingButtons();
    UpdateData(FALSE);
    EnableBrokerEdit();
    m_ready = true;
    return TRUE;
}

// The edits' change notices while the fields are shown are no user's changes: each would read
// every field back before the later ones were shown.
void COptionsTab::ShowFields() {
    // The old value is put back instead of true, so a call made while the page is still being set
    // up does not open the gate early.
    const bool ready = m_ready;
    m_ready = false;
    UpdateData(FALSE);
    m_ready = ready;
}

void COptionsTab::EnableLoggingButtons() {
    auto enable = [&](int id, bool on) {
        if (mfc::CWnd* control = GetDlgItem(id)) control->EnableWindow(on);
    };
    enable(kSettings, m_nLogging != 0);
    enable(kAgentLog, m_nLogging != 0);
    const bool signOn = Config().m_signOnEnabled;
    if (mfc::CWnd* button = GetDlgItem(kSignOnLog)) {
        // The sign-on log button is hidden when sign-on is not enabled; when it is shown, it
        // follows the logging switch like the other two.
        button->ShowWindow(signOn ? SW_SHOW : SW_HIDE);
        button->EnableWindow(signOn && m_nLogging != 0);
    }
}

// The broker list can be typed while detection is off; with detection on, the edit and its label
// are greyed.
void COptionsTab::EnableBrokerEdit() {
    for (int id : {kBrokers, kBrokersLabel})
        if (mfc::CWnd* control = GetDlgItem(id)) control->EnableWindow(m_nAutoDetect == 0);
}

void COptionsTab::OnPortChanged() {
    // UpdateData reads every field, not just the port. If it fails, the flag keeps its last state.
    if (!m_ready || !UpdateData(TRUE)) return;
    // Worked out anew on each notice, so typing the stored port back in clears the flag.
    m_bPortChanged = m_nListenPort != Config().GetRpcPort() ? 1 : 0;
    SetModified(m_bPortChanged);
}

void COptionsTab::OnBrokersChanged() {
    if (!m_ready || !UpdateData(TRUE)) return;
    // Any comma makes the whole text comma-separated; otherwise spaces separate. "b1 b2" is thus
    // compared with the stored list joined by a space, and a list that differs in its separator
    // alone does not count as changed.
    const WCHAR separator = m_strBrokers.Find(u',') >= 0 ? u',' : u' ';
    m_bBrokersChanged = m_strBrokers != static_cast<const WCHAR*>(StoredBrokers(separator)) ? 1 : 0;
    SetModified(m_bBrokersChanged);
}

// The member is flipped by hand, in step with the check box. The flag stays up after a second
// click, so OnApply then stores the switch even if it is back where it began.
void COptionsTab::ToggleLogging() {
    m_nLogging = m_nLogging ? 0 : 1;
    EnableLoggingButtons();
    m_bLoggingChanged = 1;
    SetModified(TRUE);
}

void COptionsTab::OnLoggingClicked() { ToggleLogging(); }

void COptionsTab::OnAutoDetectClicked() {
    m_nAutoDetect = m_nAutoDetect ? 0 : 1;
    m_bAutoDetectChanged = 1;
    SetModified(TRUE);
    EnableBrokerEdit();
    // Paints the greyed edit now, since the lookup that follows can hold the thread for a while.
    win::UpdateWindow(m_hWnd);
    CKSDns dns(u"_connection_broker._tcp");
    // Cached answers are dropped so that the search sees the current records. This also happens
    // when detection is being switched off, before the early return.
    dns.FlushResolverCache();
    if (!m_nAutoDetect) return;
    KSSrvRecord record{};
    // Finding nothing, or a record without a target, leaves the typed list as it is.
    if (!dns.FindActiveAddress(record, nullptr, nullptr) || record.target[0] == 0) return;
    if (m_strBrokers == record.target) return;
    m_strBrokers = record.target;
    // Raised by hand, because ShowFields holds back the notice through which OnBrokersChanged
    // would do it. The broker found is shown here and stored later by OnApply.
    m_bBrokersChanged = 1;
    ShowFields();
}

void COptionsTab::FocusBrokerEdit() {
    if (mfc::CWnd* edit = GetDlgItem(kBrokers)) {
        // 0 and -1 select the whole text, so the next keystroke replaces the rejected list.
        edit->SendMessage(EM_SETSEL, 0, -1);
        edit->SendMessage(EM_SCROLLCARET);
        win::SetFocus(edit->m_hWnd);
    }
}

// Turns the text into host names without ports: "b1.example:443, b2.example" gives "b1.example"
// and "b2.example". False means that the user has already seen a warning; the list may then hold
// the names before the bad one and is not to be used. An empty text gives true with an empty list.
bool COptionsTab::ParseBrokerList(std::vector<CKSString>& list) {
    list.clear();
    const CKSString text(static_cast<const WCHAR*>(m_strBrokers));
    const WCHAR separator = m_strBrokers.Find(u',') >= 0 ? u',' : u' ';
    for (CKSString piece : text.Split(separator)) {
        piece.Trim();
        // Doubled or trailing separators give empty pieces, which are skipped without a warning.
        if (piece.IsEmpty()) continue;
        const int colon = piece.Find(u':');
        if (colon >= 0) {
            piece = piece.Left(colon);
            piece.Trim();
        }
        CKSString resolved;
        // A piece such as ":443" has no name left after the cut and is refused here, unlike an
        // empty piece. The resolved address serves as a check alone; the list receives the name as
        // typed.
        if (piece.IsEmpty() || !KSResolveHostAddress(piece, &resolved)) {
            mfc::CString message;
            message.Format(static_cast<const WCHAR*>(LoadAppletString(57376)), static_cast<const WCHAR*>(piece));
            mfc::AfxMessageBox(message, MB_ICONWARNING);
            return false;
        }
        list.push_back(piece);
    }
    return true;
}

bool COptionsTab::ValidateBrokerList() {
    std::vector<CKSString> list;
    return ParseBrokerList(list);
}

// The settings are handled one after another, and each flag is cleared once its value is stored.
// When a later check returns FALSE, the parts already done are not repeated on the next try, and
// the rejected one keeps its flag.
BOOL COptionsTab::OnApply() {
    CKSServiceConfig& config = Config();
    if (m_bLoggingChanged) {
        const DWORD level = config.GetTraceLevel();
        // A level of 0 becomes 3, the switch plus the "Errors" category, since the switch alone
        // would select no category. Switching off clears just the lowest bit, so 0x803F becomes
        // 0x803E and returns to 0x803F when logging is turned on again.
        const DWORD wanted = m_nLogging ? (level == 0 ? 3 : (level | 1)) : (level & ~1u);
        config.SetTraceLevel(wanted);
        Send(SERVICE_CONTROL_CHANGETRACELEVEL);
        m_bLoggingChanged = 0;
    }
    if (m_bPortChanged) {
        // Must come before the cast to WORD below, which would quietly turn 70000 into 4464.
        if (m_nListenPort < 1 || m_nListenPort > 65535) {
            mfc::CString message;
            message.Format(static_cast<const WCHAR*>(LoadAppletString(10059)),
                           static_cast<const WCHAR*>(LoadAppletString(10067)));
            mfc::AfxMessageBox(message, MB_ICONWARNING);
            m_nListenPort = config.GetRpcPort();
            // Shows the stored port again without its change notice being taken for the user's
            // typing.
            ShowFields();
            if (mfc::CWnd* edit = GetDlgItem(kPort)) win::SetFocus(edit->m_hWnd);
            return FALSE;
        }
        config.SetRpcPort(static_cast<WORD>(m_nListenPort));
        Send(SERVICE_CONTROL_CHANGE_LISTENPORTS);
        m_bPortChanged = 0;
    }
    bool brokerDue = false;
    if (m_bAutoDetectChanged) {
        config.SetAutoDiscover(m_nAutoDetect != 0);
        m_bAutoDetectChanged = 0;
        brokerDue = true;
    }
    if (m_bBrokersChanged) {
        std::vector<CKSString> list;
        if (!ParseBrokerList(list)) {
            FocusBrokerEdit();
            return FALSE;
        }
        config.SetBrokerAddresses(list);
        m_bBrokersChanged = 0;
        brokerDue = true;
    }
    // Detection and the broker list share one control code, so changing both sends it once, after
    // both are stored.
    if (brokerDue) Send(SERVICE_CONTROL_CHANGE_BROKER_ADDRESS);
    return CKSPropertyPage::OnApply();
}

void COptionsTab::OnViewAgentLog() { OpenLogFile(Config().m_logFilePath, 10028, 10016); }

void COptionsTab::OnViewSignOnLog() {
    CKSString path;
    // The parts are joined without a separator, so the log folder must end in a backslash.
    path.Format(u"%s%s", static_cast<const WCHAR*>(Config().m_logFolder), u"KSLogon.log");
    OpenLogFile(path, 10028, 10016);
}

// Opens the log in the program registered for text files, or in Notepad if none is registered. The
// caller supplies the text shown for a missing file and the one for a program that does not start.
void COptionsTab::OpenLogFile(const WCHAR* path, UINT missingId, UINT failedId) {
    const CKSString file = Expanded(path, MAX_PATH);
    if (GetFileAttributesW(file) == INVALID_FILE_ATTRIBUTES) {
        mfc::AfxMessageBox(LoadAppletString(missingId), MB_ICONINFORMATION);
        return;
    }
    std::u16string command;
    CKSRegistry key(u"Software\\Classes\\txtfile\\shell\\open\\command", HKEY_LOCAL_MACHINE, false, true);
    WCHAR opener[MAX_PATH + 1] = {};
    // A null name reads the key's default value, where Windows keeps the command line of a file
    // type.
    if (key.ReadString(nullptr, opener, sizeof opener) && opener[0] != 0) {
        // Only "%1" is filled in; no other insert of the registered text is read.
        command = static_cast<const WCHAR*>(Expanded(opener, MAX_PATH));
        const std::u16string insert(static_cast<const WCHAR*>(file));
        // The search goes on behind the inserted path, so a path that itself contains "%1" is not
        // filled in again and the loop ends.
        for (std::size_t at = command.find(u"%1"); at != std::u16string::npos;
             at = command.find(u"%1", at + insert.size()))
            command.replace(at, 2, insert);
    } else {
        WCHAR windows[MAX_PATH] = {};
        GetSystemWindowsDirectoryW(windows, MAX_PATH);
        command = std::u16string(windows) + u"\\notepad.exe " + static_cast<const WCHAR*>(file);
    }
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESHOWWINDOW;
    startup.wShowWindow = SW_SHOW;
    PROCESS_INFORMATION process{};
    // CreateProcessW may write to its command line, so it gets the string's own buffer and not a
    // constant. With no application name given, the program is taken from the start of that line.
    if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, NORMAL_PRIORITY_CLASS | DETACHED_PROCESS,
                        nullptr, nullptr, &startup, &process)) {
        mfc::CString message;
        message.Format(static_cast<const WCHAR*>(LoadAppletString(failedId)), static_cast<const WCHAR*>(file));
        mfc::AfxMessageBox(message, MB_ICONWARNING);
        return;
    }
    // Closing the handles does not end the viewer; it runs on by itself.
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
}

// Checks the list as typed, before it is applied, but with the certificate settings from the
// stored configuration. Any invalid name ends the test before a connection is tried.
void COptionsTab::OnTestBrokers() {
    std::vector<CKSString> list;
    if (!ParseBrokerList(list)) {
        FocusBrokerEdit();
        return;
    }
    CKSServiceConfig& config = Config();
    kes::KesSSLClientTrust trust;
    trust.verifyServer = config.GetBrokerCertificateCheck();
    trust.caFile = std::u16string(static_cast<const WCHAR*>(config.GetBrokerCAFile()));
    const CKSVersion required(u"8.1.3");
    mfc::CString report;
    for (const CKSString& address : list) {
        {
            // The wait cursor lasts for this block and so is gone before the report box appears.
            mfc::CWaitCursor wait;
            WSADATA data{};
            // Paired with WSACleanup below for each address; Winsock counts these calls, so other
            // users in the process keep theirs.
            WSAStartup(MAKEWORD(2, 2), &data);
            CKSBrokerCommunicator communicator(address, false, false);
            communicator.SetCertificateFolder(config.GetInstallFolder());
            communicator.SetTrust(trust);
            CKSVersion version;
            CKSString errorText;
            // The port comes from the communicator, because ParseBrokerList has cut it off the
            // names. A result other than 0 means failure, and the message then depends on whether
            // an error text came with it.
            const std::int32_t code = communicator.CheckConnection(communicator.GetAddress(), communicator.GetPort(),
                                                                   &version, &errorText, 8, true);
            WSACleanup();
            mfc::CString line;
            if (code != 0) {
                if (!errorText.IsEmpty())
                    line.Format(static_cast<const WCHAR*>(LoadAppletString(10029)), static_cast<const WCHAR*>(address),
                                static_cast<unsigned>(code), static_cast<const WCHAR*>(errorText));
                else
                    line.Format(static_cast<const WCHAR*>(LoadAppletString(10043)), static_cast<const WCHAR*>(address),
                                static_cast<int>(code));
            } else {
                mfc::CString text;
                text.Format(u"%d.%d.%d.%d", version.m_major, version.m_minor, version.m_build, version.m_revision);
                // A broker older than 8.1.3 gets its own message: 8.0.9 selects 10069, 8.1.3
                // selects 10057. A major version of 0 is not compared and also gets 10057.
                const UINT id = version.m_major != 0 && version.Compare(required) < 0 ? 10069 : 10057;
                line.Format(static_cast<const WCHAR*>(LoadAppletString(id)), static_cast<const WCHAR*>(address),
                            static_cast<LPCWSTR>(text));
            }
            // One line per broker is gathered, so a failure does not stop the remaining checks and
            // the user sees a single box.
            report += line;
            report += u"\n";
        }
        ReleaseCapture();
    }
    mfc::AfxMessageBox(report, MB_ICONWARNING);
}

// Runs the log sheet and stores the archive and backup results. The General page stores its own
// during OK, so its control codes go out before the ones sent here.
void COptionsTab::OnLogSettings() {
    CConfigApp* app = GetConfigApp();
    CKSServiceConfig& config = *app->m_pConfig;
    CLoggingSheet sheet(config.GetLogBackupFrequency());
    CLogGeneralTab general;
    CBackupTab backup(config.m_logFolder, config.GetLogBackupTime(), config.GetLogBackupFrequency(),
                      config.GetLogDayOfWeek(), config.GetLogDayOfMonth(), config.GetTraceFileSize());
    CArchivePage archive(config.GetLogNumberOfFilesToKeep(), config.GetLogArchiveType());
    // The order fixes the tab positions: CLoggingSheet enables and disables the archive page as
    // tab 2. The sheet and pages are locals and have to last until DoModal returns.
    sheet.AddPage(&general);
    sheet.AddPage(&backup);
    sheet.AddPage(&archive);
    // Cancel drops the archive and backup edits, while a choice confirmed in the Events dialog has
    // already been stored.
    if (sheet.DoModal() != IDOK) return;
    if (archive.m_bChanged) {
        config.SetLogArchiveType(static_cast<DWORD>(archive.m_nArchiveType));
        config.SetLogNumberOfFilesToKeep(static_cast<DWORD>(archive.m_nNumberOfFiles));
        app->SendServiceControl(SERVICE_CONTROL_CHANGEARCHIVETYPE);
    }
    // One flag covers the whole page, so all five values are written even if a single one changed.
    // They are stored before either code is sent, so the agent does not meet a mix of old and new.
    if (backup.m_bModified) {
        config.SetLogBackupTime(backup.GetBackupTimeOfDay());
        config.SetLogBackupFrequency(static_cast<DWORD>(backup.m_nFrequency));
        config.SetLogDayOfWeek(static_cast<DWORD>(backup.m_nDayOfWeek));
        config.SetLogDayOfMonth(static_cast<DWORD>(backup.m_nDayOfMonth));
        config.SetTraceFileSize(static_cast<DWORD>(backup.m_nSizeLimit));
        app->SendServiceControl(SERVICE_CONTROL_CHANGE_LOGFREQUENCY);
        app->SendServiceControl(SERVICE_CONTROL_CHANGEFILESIZE);
    }
}
