/*
 * Edits the log settings: logging on or off, folder, event kinds and time zone, and opens the log
 * file in a text viewer. Handlers for the check box, the folder and the time zone only record the
 * new value and raise a changed flag; OnApply then carries out the flagged parts. The event kinds
 * are the exception and are written as soon as their dialog is confirmed. Leaving the page checks
 * the folder and can offer to create it. The settings object is required, while the running log
 * and the host may be null.
 */
#include "connect/dialogs/options/KSLogTab.h"

#include "connect/dialogs/KSScopedCombo.h"

#include "connect/dialogs/options/IKSOptionsHost.h"
#include "connect/dialogs/KSAppMessageBox.h"
#include "platform/mfc/controls/ComboBox.h"
#include "platform/mfc/dialogs/DataExchange.h"
#include "platform/process/Environment.h"
#include "platform/process/Process.h"
#include "platform/registry/Registry.h"
#include "platform/resources/DialogResource.h"
#include "platform/resources/Resources.h"
#include "platform/file/KnownFolders.h"
#include "platform/ui/controls/Controls.h"
#include "platform/ui/dialogs/MessageBox.h"
#include "platform/ui/controls/StdControls.h"
#include "platform/ui/window/WinUser.h"
#include "shared/foundation/KSConfig.h"
#include "shared/foundation/KSFile.h"
#include "shared/logging/KSLog.h"
#include "shared/logging/Log.h"

#include <algorithm>

using namespace win;

namespace {

constexpr int kGroup = 1602;
constexpr int kEnable = 1024;
constexpr int kFileLabel = 2109;
constexpr int kFileName = 1507;
constexpr int kFolderLabel = 2120;
constexpr int kFolder = 2144;
constexpr int kView = 1103;
constexpr int kBrowse = 1100;
constexpr int kEventsGroup = 1601;
constexpr int kEventsText = 2106;
constexpr int kEventsButton = 1101;
constexpr int kTimeZone = 5072;

// The event bits the check list owns; the rest of the level is kept.
constexpr DWORD kEventBits = 0x02 | 0x04 | 0x08 | 0x80 | 0x10 | 0x20;
// Logging on, with the thread and process ids in each line's prefix.
constexpr DWORD kEventsBase = 0xA001;

constexpr DWORD kText = WS_CHILD | WS_VISIBLE | SS_LEFT;
constexpr DWORD kButton = WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_PUSHBUTTON;

const DialogResource kTemplate(
    CKSLogTab::IDD,
    DialogDecl{
        .style = WS_CHILD | WS_DISABLED | WS_CAPTION | DS_SETFONT,
        .cx = 235,
        .cy = 156,
        .caption = u"Log",
        .pointSize = 8,
        .face = u"MS Sans Serif",
        .items = {
            {.classAtom = kButtonAtom, .text = u"", .id = kGroup, .style = WS_CHILD | WS_VISIBLE | BS_GROUPBOX, .x = 7,
             .y = 7, .cx = 221, .cy = 62},
            {.classAtom = kButtonAtom, .text = u"Enable Logging", .id = kEnable,
             .style = WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_AUTOCHECKBOX, .x = 14, .y = 6, .cx = 64, .cy = 10},
            {.classAtom = kStaticAtom, .text = u"Filename:", .id = kFileLabel, .style = kText, .x = 14, .y = 22,
             .cx = 36, .cy = 8},
            {.classAtom = kStaticAtom, .text = u"", .id = kFileName, .style = kText | SS_NOPREFIX, .x = 52, .y = 22,
             .cx = 120, .cy = 8},
            {.classAtom = kButtonAtom, .text = u"&View", .id = kView, .style = kButton, .x = 174, .y = 19, .cx = 48,
             .cy = 14},
            {.classAtom = kStaticAtom, .text = u"&Folder:", .id = kFolderLabel, .style = kText, .x = 14, .y = 40,
             .cx = 36, .cy = 8},
            {.classAtom = kEditAtom, .text = u"", .id = kFolder,
             .style = WS_CHILD | WS_VISIBLE | WS_BORDER | WS_TABSTOP | ES_AUTOHSCROLL, .x = 52, .y = 38, .cx = 118,
             .cy = 12},
            {.classAtom = kButtonAtom, .text = u"&Browse...", .id = kBrowse, .style = kButton, .x = 174, .y = 37,
             .cx = 48, .cy = 14},
            {.classAtom = kButtonAtom, .text = u"Events to log", .id = kEventsGroup,
             .style = WS_CHILD | WS_VISIBLE | BS_GROUPBOX, .x = 7, .y = 74, .cx = 221, .cy = 36},
            {.classAtom = kStaticAtom,
             .text = u"Click this button to turn on and off various types of logging events.", .id = kEventsText,
             .style = kText, .x = 14, .y = 86, .cx = 154, .cy = 18},
            {.classAtom = kButtonAtom, .text = u"&Events...", .id = kEventsButton, .style = kButton, .x = 174,
             .y = 87, .cx = 48, .cy = 14},
            {.classAtom = kButtonAtom, .text = u"Time", .id = 5074, .style = WS_CHILD | WS_VISIBLE | BS_GROUPBOX,
             .x = 7, .y = 115, .cx = 221, .cy = 34},
            {.classAtom = kStaticAtom, .text = u"Log events in:", .id = 5073, .style = kText, .x = 14, .y = 130,
             .cx = 56, .cy = 8},
            {.classAtom = kComboBoxAtom, .text = u"", .id = kTimeZone,
             .style = WS_CHILD | WS_VISIBLE | WS_TABSTOP | WS_VSCROLL | CBS_DROPDOWN, .x = 72, .y = 128, .cx = 96,
             .cy = 60},
        },
    });

// These texts are fetched by their numbers through Loaded, so a number changed here must be
// changed at the call too. Each %s is filled in by the caller's Format.
const StringResource kBrowseTitle(142, u"Select the folder for the Trace Log.");
const StringResource kCreateQuestion(
    143, u"The specified folder '%s' does not exist.\r\nWould you like to create a new folder?");
const StringResource kCreateFailed(144, u"Unable to create folder '%s'.\r\nPlease enter a valid folder name.");
const StringResource kNoTraceFile(149, u"Trace file has not been created.");
const StringResource kViewFailed(150, u"Failed to view log file %s.");
const StringResource kSystemTime(32791, u"System time");
const StringResource kUtcTime(32792, u"UTC time");

// Replaces environment variables in the text. The API returns 0 on failure and a length above the
// limit when the buffer is too small; in both cases the text comes back unexpanded. Going through
// c_str() cuts off the unused zeros at the end of the buffer.
mfc::CString Expand(const WCHAR* text, DWORD limit) {
    std::u16string buffer(limit, u'\0');
    const DWORD length = ExpandEnvironmentStringsW(text, buffer.data(), limit);
    if (length == 0 || length > limit) return text;
    return buffer.c_str();
}

mfc::CString Loaded(UINT id) {
    mfc::CString text;
    text.LoadString(id);
    return text;
}

// The file for the viewer's "%1": as one argument, quoted when it holds a blank and the
// command does not quote it already.
mfc::CString InsertFile(const mfc::CString& command, const mfc::CString& file) {
    const std::u16string source = command.GetString();
    const bool blank = file.Find(u' ') >= 0 || file.Find(u'\t') >= 0;
    std::u16string result;
    // Every %1 is replaced and everything else, other placeholders included, is copied as it
    // stands. With the file C:\My Logs\a.log, view.exe %1 becomes view.exe "C:\My Logs\a.log",
    // while view.exe "%1" keeps its own quotes. A command without %1 comes back unchanged and so
    // doesn't name the file.
    for (size_t i = 0; i < source.size(); ++i) {
        if (source[i] == u'%' && i + 1 < source.size() && source[i + 1] == u'1') {
            // Only the character directly before %1 is looked at.
            const bool quoted = i > 0 && source[i - 1] == u'"';
            if (blank && !quoted) result += u"\"" + std::u16string(file.GetString()) + u"\"";
            else result += file.GetString();
            // Steps over the 1, which belongs to the placeholder.
            ++i;
        } else {
            result += source[i];
        }
    }
    return result.c_str();
}

}  // namespace

// The row with the null name ends the list. A new kind also needs its bit in kEventBits, or
// OnEvents masks the choice out.
const KSCHECKLISTITEM CKSLogTab::kEvents[] = {{u"Errors", 0x02}, {u"Warnings", 0x04}, {u"Information", 0x08},
                                              {u"Winsock", 0x80}, {u"Trace", 0x10},    {u"Diagnostic", 0x20},
                                              {nullptr, 0}};

// The map uses plain numbers, which must agree with the control ids declared above.
BEGIN_MESSAGE_MAP(CKSLogTab, CKSPropertyPage)
ON_BN_CLICKED(1024, OnEnableLogging)
ON_BN_CLICKED(1103, OnView)
ON_BN_CLICKED(1101, OnEvents)
ON_BN_CLICKED(1100, OnBrowse)
ON_EN_CHANGE(2144, OnFolderChanged)
ON_CBN_SELCHANGE(5072, OnTimeZoneChanged)
END_MESSAGE_MAP()

CKSLogTab::CKSLogTab(CKSConfig& config, CKSLog* log, IKSOptionsHost* host)
    : CKSPropertyPage(IDD), m_config(config), m_log(log), m_host(host) {}

// The combo index is itself the time zone value: 0 for system time, 1 for UTC.
void CKSLogTab::DoDataExchange(mfc::CDataExchange* pDX) {
    CKSPropertyPage::DoDataExchange(pDX);
    mfc::DDX_Text(pDX, kFolder, m_folder);
    mfc::DDX_Check(pDX, kEnable, m_loggingOn);
    mfc::DDX_CBIndex(pDX, kTimeZone, m_timeZone);
}

// Works from m_loggingOn and not from the check box, so callers set the member first. The check
// box and the time zone stay usable while logging is off.
void CKSLogTab::EnableLoggingControls() {
    for (int id : {kFileLabel, kFileName, kFolderLabel, kFolder, kBrowse, kView, kEventsGroup, kEventsText,
                   kEventsButton})
        if (mfc::CWnd* w = GetDlgItem(id)) w->EnableWindow(m_loggingOn != 0);
}

BOOL CKSLogTab::OnInitDialog() {
    CKSPropertyPage::OnInitDialog();
    m_folder = static_cast<const WCHAR*>(m_config.m_logFolder);

    const mfc::CString path = static_cast<const WCHAR*>(m_config.m_logFilePath);
    // Finds the last separator of either kind. In C:\Logs\a.log it is at index 7, so the name
    // starts at 8; without a separator, -1 + 1 = 0 keeps the whole text.
    const int slash = path.FindOneOf(u"\\/") >= 0 ? std::max(path.ReverseFind(u'\\'), path.ReverseFind(u'/')) : -1;
    SetDlgItemText(kFileName, path.Mid(slash + 1));

    m_loggingOn = (m_config.GetTraceLevel() & CKSLog::kLogOn) != 0;
    EnableLoggingControls();

    CKSScopedCombo zonesScope(*this, kTimeZone);
    auto* zones = zonesScope.get();
    if (zones != nullptr) {
        // The combo has no sort style, so the strings stay in this order and their positions match
        // the stored values.
        zones->SetItemData(zones->AddString(Loaded(32791)), 0);
        zones->SetItemData(zones->AddString(Loaded(32792)), 1);
    }
    m_timeZone = static_cast<int>(m_config.GetLogTimeZone());
    // The exchange comes after the strings are added, because an index can only be selected once
    // its item exists.
    UpdateData(FALSE);
    m_ready = true;
    return TRUE;
}

// The check box flips itself on a click and the member is flipped alongside it. The flag stays up
// even when a second click restores the first state, so OnApply then writes that state again.
void CKSLogTab::OnEnableLogging() {
    m_loggingOn = !m_loggingOn;
    EnableLoggingControls();
    m_loggingOnChanged = true;
    SetModified();
}

void CKSLogTab::OnTimeZoneChanged() {
    CKSScopedCombo zonesScope(*this, kTimeZone);
    auto* zones = zonesScope.get();
    if (zones == nullptr) return;
    m_timeZone = zones->GetCurSel();
    // Choosing the configured zone again doesn't lower a flag raised earlier; OnApply then passes
    // on whatever is selected at that point.
    if (static_cast<DWORD>(m_timeZone) != m_config.m_logTimeZone) {
        m_timeZoneChanged = true;
        SetModified();
    }
}

void CKSLogTab::OnFolderChanged() {
    if (!m_ready) return;   // the edit's own notes while the page is made
    WCHAR text[MAX_PATH * 2] = {};
    GetDlgItemText(kFolder, text, MAX_PATH * 2);
    m_folder = text;
    if (m_folder.CompareNoCase(m_config.m_logFolder) != 0) {
        m_folderChanged = true;
        SetModified();
    }
}

void CKSLogTab::OnBrowse() {
    WCHAR path[MAX_PATH] = {};
    WCHAR current[MAX_PATH] = {};
    GetDlgItemText(kFolder, current, MAX_PATH);
    // The copy leaves out the terminator; the zeros that path starts with supply it.
    std::char_traits<WCHAR>::copy(path, current, std::char_traits<WCHAR>::length(current));
    if (!KSBrowseForFolder(m_hWnd, Loaded(142), path)) return;
    m_folder = path;
    // Setting the edit raises its change notification, so OnFolderChanged sets the flag and the
    // modified mark for a browsed folder as well.
    SetDlgItemText(kFolder, m_folder);
}

void CKSLogTab::OnEvents() {
    const DWORD old = m_config.GetTraceLevel();
    CKSCheckListDlg dialog(200, kEvents, static_cast<std::int32_t>(old));
    if (RunEventsDialog(dialog) != IDOK) return;
    // Replaces only the bits of the check list. With old 0x803F and a choice of 0x06, the first
    // part leaves 0x8001, the choice makes it 0x8007, and kEventsBase brings it to 0xA007.
    const DWORD level = (old & ~kEventBits) | (static_cast<DWORD>(dialog.m_selectedMask) & kEventBits) | kEventsBase;
    if (level == old) return;
    // Written at once: the sheet's Cancel does not take it back.
    m_config.SetTraceLevel(level);
    // The running log is told separately, as the call above only reaches the settings.
    if (m_log != nullptr) m_log->SetTraceLevel(level);
}

// Builds the path from the folder now on the page, applied or not. An unchanged folder gives the
// configured path; otherwise the file name is appended, with a backslash only where the folder
// doesn't end in one. D:\Trace and a.log give D:\Trace\a.log.
mfc::CString CKSLogTab::LogFileToView() const {
    mfc::CString file;
    if (m_folder.Compare(m_config.m_logFolder) == 0) {
        file = static_cast<const WCHAR*>(m_config.m_logFilePath);
    } else if (!m_folder.IsEmpty() && m_folder[m_folder.GetLength() - 1] == u'\\') {
        file.Format(u"%s%s", m_folder.GetString(), static_cast<const WCHAR*>(m_config.m_logFileName));
    } else {
        file.Format(u"%s\\%s", m_folder.GetString(), static_cast<const WCHAR*>(m_config.m_logFileName));
    }
    return Expand(file, MAX_PATH);
}

// Takes the command registered for text files, or Notepad if there is none, and starts it with the
// log file. A file that doesn't exist ends the matter with a message.
void CKSLogTab::OnView() {
    // Brings the folder typed so far into m_folder, which LogFileToView reads.
    UpdateData(TRUE);
    const mfc::CString file = LogFileToView();
    if (!KSFileExists(file)) {
        KSAppMessageBox(Loaded(149), MB_ICONINFORMATION, m_hWnd);
        return;
    }

    mfc::CString command;
    WCHAR value[MAX_PATH] = {};
    // The size is in bytes and holds back one character. Registry strings may lack their
    // terminator, and the last zero of the buffer then ends the text.
    DWORD size = sizeof value - sizeof(WCHAR);
    DWORD type = 0;
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Classes\\txtfile\\shell\\open\\command", 0, KEY_READ, &key) ==
        ERROR_SUCCESS) {
        if (RegQueryValueExW(key, nullptr, nullptr, &type, reinterpret_cast<LPBYTE>(value), &size) == ERROR_SUCCESS &&
            (type == REG_SZ || type == REG_EXPAND_SZ) && value[0] != 0)
            command = InsertFile(Expand(value, MAX_PATH), file);
        RegCloseKey(key);
    }
    // Reached with an empty command when the key is missing, can't be read, or holds an empty
    // value or one that isn't a string.
    if (command.IsEmpty()) {
        WCHAR windows[MAX_PATH] = {};
        GetSystemWindowsDirectoryW(windows, MAX_PATH);
        command.Format(u"%s\\notepad.exe %s", windows, file.GetString());
    }

    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESHOWWINDOW;
    startup.wShowWindow = SW_SHOW;
    PROCESS_INFORMATION info{};
    // CreateProcessW may write into its command line, so it gets a modifiable copy.
    std::u16string line = command.GetString();
    if (CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, NORMAL_PRIORITY_CLASS | DETACHED_PROCESS,
                       nullptr, nullptr, &startup, &info)) {
        // Closing the handles doesn't end the viewer; it runs on by itself and nothing here waits
        // for it.
        CloseHandle(info.hThread);
        CloseHandle(info.hProcess);
        return;
    }
    mfc::CString text;
    text.Format(Loaded(150), file.GetString());
    KSAppMessageBox(text, MB_ICONWARNING, m_hWnd);
}

// Returning FALSE keeps the user on the page. That happens when the exchange fails, when the offer
// to create the folder is declined, and when creating it fails.
BOOL CKSLogTab::OnKillActive() {
    if (!UpdateData(TRUE)) return FALSE;
    if (m_folder.IsEmpty()) return TRUE;
    // Check and question use the expanded path, so the user sees the real folder, while m_folder
    // keeps its variables as typed.
    const mfc::CString expanded = Expand(m_folder, MAX_PATH * 2);
    if (KSDirectoryExists(expanded)) return TRUE;
    mfc::CString question;
    question.Format(Loaded(143), expanded.GetString());
    if (KSAppMessageBox(question, MB_ICONQUESTION | MB_YESNO, m_hWnd) != IDYES) return FALSE;
    if (KSCreateDirectories(m_folder, nullptr)) return TRUE;
    mfc::CString failed;
    failed.Format(Loaded(144), m_folder.GetString());
    KSAppMessageBox(failed, MB_OK, m_hWnd);
    return FALSE;
}

// Handles each part only if its flag is up, and lowers the flag so that a second Apply doesn't
// repeat the work. The folder goes first, so that logging switched on in the same step already has
// its new file.
BOOL CKSLogTab::OnApply() {
    UpdateData(TRUE);
    if (m_folderChanged) {
        m_folderChanged = false;
        m_config.SetTraceFileLocation(m_folder);
        // Read after SetTraceFileLocation, which has by then changed the path to the new folder.
        if (m_log != nullptr) m_log->SetLogFile(m_config.m_logFilePath);
    }
    if (m_loggingOnChanged) {
        m_loggingOnChanged = false;
        // The level is read afresh because OnEvents may have stored another one since the page
        // opened; just the logging bit is changed in it.
        DWORD level = m_config.GetTraceLevel();
        level = m_loggingOn ? (level | CKSLog::kLogOn) : (level & ~CKSLog::kLogOn);
        m_config.SetTraceLevel(level);
        kes::Log::Trc(u"Logging {}", m_loggingOn ? u"enabled" : u"disabled");
        if (m_log != nullptr) m_log->Enable(m_loggingOn != 0);
        // Comes after Enable, so that the log is already on when the system information is
        // written.
        if (m_loggingOn && m_host != nullptr) m_host->LogSystemInfo();
    }
    if (m_timeZoneChanged) {
        // The zone goes to the host alone; this page doesn't write it to m_config.
        if (m_host != nullptr) m_host->SetLogTiming(m_timeZone);
        m_timeZoneChanged = false;
    }
    // The modified flag stays: a later Cancel asks again and applies nothing new.
    return TRUE;
}
