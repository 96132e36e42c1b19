/*
 * Sets up, runs and takes apart the client's application object. The constructor opens the log
 * before its other services, then prepares the sockets, the broker communicator, the
 * single-instance mutex and the dialog makers. InitInstance decides whether this process goes on:
 * a second instance hands its command line to the first and ends, while the first one builds the
 * task queue, the status window and the main dialog in that order. ExitInstance takes the dialog
 * down before the things its threads use, and the destructor releases what is left, the log last.
 * The other methods serve the running program from the shared settings, among them the upgrade,
 * which ends the process itself.
 */
#include "connect/main/KSKestrovaConnect.h"

#include "connect/dialogs/KSClientDialogs.h"
#include "connect/dialogs/login/KSRFIdeasManager.h"
#include "connect/dialogs/KSStandInDialogs.h"
#include "connect/launch/KSViewerSettings.h"
#include "connect/main/KSKestrovaConnectDlg.h"
#include "platform/file/Path.h"
#include "platform/file/TempFile.h"
#include "platform/gdi/Gdi.h"
#include "platform/mfc/app/AfxState.h"
#include "platform/mfc/app/OccManager.h"
#include "platform/mfc/controls/RichEdit.h"
#include "platform/net/Winsock.h"
#include "platform/process/CommandLine.h"
#include "platform/process/Process.h"
#include "platform/resources/Resources.h"
#include "platform/rt/Module.h"
#include "platform/rt/WinError.h"
#include "platform/security/WinTrust.h"
#include "platform/sync/Sync.h"
#include "platform/sysinfo/Version.h"
#include "platform/text/Text.h"
#include "platform/ui/dialogs/CommDlg.h"
#include "platform/ui/window/Message.h"
#include "platform/ui/dialogs/MessageBox.h"
#include "platform/ui/window/WinUser.h"
#include "shared/broker/transport/KSHttp.h"
#include "shared/broker/records/KSMessage.h"
#include "shared/devices/KSWmi.h"
#include "shared/devices/USBManager.h"
#include "shared/foundation/KSFile.h"
#include "shared/foundation/KSObjectOwner.h"
#include "shared/foundation/KSSetupFile.h"
#include "shared/foundation/KSSystem.h"
#include "shared/gui/KSMessageBox.h"
#include "shared/logging/Log.h"

#include <mutex>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

using namespace win;

namespace {

// String identifiers, looked up in whichever module is the current resource handle, so a language
// library has to carry its texts under the same numbers.
constexpr UINT kBadArgumentString = 141;
constexpr UINT kOldWindowsString = 191;
constexpr UINT kUsbOverIpString = 79;
constexpr UINT kShellModeString = 80;
constexpr UINT kPassthroughString = 81;
constexpr UINT kAutoUpdateString = 98;

// A buffer size of 0 makes LoadStringW return a pointer into the resource itself instead of
// copying. That text has no terminating null, so the string is built from the returned length. A
// missing identifier gives an empty string.
std::u16string LoadText(UINT id) {
    LPWSTR text = nullptr;
    const int length = LoadStringW(mfc::AfxGetResourceHandle(), id, reinterpret_cast<LPWSTR>(&text), 0);
    return length > 0 && text ? std::u16string(text, static_cast<std::size_t>(length)) : std::u16string();
}

// The installation's broker trust: an extra authority file and whether the check is on.
kes::KesSSLClientTrust BrokerTrust(CKSConnectConfig& config) {
    kes::KesSSLClientTrust trust;
    trust.verifyServer = config.GetBrokerCertificateCheck();
    const CKSString caFile = config.GetBrokerCAFile();
    // An empty setting leaves the default authority file of the trust object as it is.
    if (!caFile.IsEmpty()) trust.caFile = static_cast<const WCHAR*>(caFile);
    return trust;
}

// The two publisher flags are looked at before the trust status, so a file with otherPublisher set
// is reported as such whatever its status code says.
const WCHAR* CheckReason(const KSSetupCheck& check) {
    if (check.noPublisher) return u"no publisher certificate to check it against";
    if (check.otherPublisher) return u"signed by another publisher";
    switch (check.trust) {
    case TRUST_E_NOSIGNATURE: return u"not signed";
    case TRUST_E_BAD_DIGEST: return u"changed after it was signed";
    case CERT_E_UNTRUSTEDROOT: return u"signed under an authority this machine does not trust";
    default: return u"the signature is not valid";
    }
}

// _Exit runs no exit handlers or static destructors and need not flush the C streams, so they are
// flushed here first.
void EndProcess(int code) {
    std::fflush(nullptr);
    std::_Exit(code);
}

// One translated resource library and the language codes that select it. The identifier is what
// the broker communicator is told; the name is for the log. The code list does not own its
// elements: they live as long as the table because the table is brace-initialized in place, and an
// entry built elsewhere and copied in would be left pointing at a dead array.
struct LanguageLibrary {
    std::initializer_list<const char16_t*> codes;
    const WCHAR* library;
    DWORD identifier;
    const WCHAR* name;
};

// Portuguese and Spanish take their usual Windows identifiers (Portugal, Spain modern sort).
const LanguageLibrary kLanguages[] = {
    {{u"frCA", u"frFR"}, u"KscFrCan.dll", 3084, u"French"},
    {{u"deDE", u"deAT", u"deLI", u"deLU", u"deCH"}, u"KscDeDe.dll", 1031, u"German"},
    {{u"ptPT"}, u"KscPtPt.dll", 2070, u"Portuguese"},
    {{u"esES"}, u"KscEsEs.dll", 3082, u"Spanish"},
};

}  // namespace

// A replaceable pointer, so that the process end in Upgrade can be exchanged for a function that
// returns.
void (*CKSKestrovaConnect::s_exitProcess)(int code) = EndProcess;

// The log comes first because later steps report through it. Failures of the sockets, the mutex or
// the hand-off objects are logged and construction carries on; whether the program runs at all is
// decided in InitInstance.
CKSKestrovaConnect::CKSKestrovaConnect() : mfc::CWinApp(), m_communicator(nullptr, false, false) {
    CKSConfig& config = m_settings;
    m_pLog = std::make_unique<CKSLog>(config.m_logFilePath, CKSLog::MaxFileSizeFromMegabytes(config.GetTraceFileSize()),
                                      config.GetTraceLevel(), config.m_shortName,
                                      static_cast<int>(config.GetLogNumberOfFilesToKeep()), kLogMutexName,
                                      static_cast<int>(config.GetLogBackupFrequency()), config.GetLogBackupTime(), 0,
                                      0x8E, static_cast<int>(config.GetLogTimeZone()));
    m_pLog->SetArchiveType(static_cast<int>(config.GetLogArchiveType()));
    // At most the first eleven characters of the version are passed on: a version of fourteen
    // characters loses its last three, a shorter one stays whole.
    m_pLog->Start(kProductName, Utf8ToUtf16(kVersion).substr(0, 11).c_str(), false, kLogMutexName);
    WSADATA data{};
    // WSAStartup returns its error directly, as WSAGetLastError cannot be used before it has
    // succeeded. ExitInstance makes the matching WSACleanup call.
    if (const int error = WSAStartup(MAKEWORD(2, 2), &data); error != 0)
        kes::Log::Err(u"Socket error: {}, WSAStartup failed", error);

    m_communicator.SetTrust(BrokerTrust(m_settings));
    m_communicator.SetOwnId(m_settings.GetClientID());
    m_communicator.SetClientName(u"KestrovaConnect");
    // The viewers get plain pointers to this object's settings and log, so the destructor has to
    // withdraw them before either goes away.
    KSSetViewerSettings(&m_settings, m_pLog.get());

    m_bAdmin = KSIsUserAdmin();
    kes::Log::Inf(m_bAdmin ? u"Running as administrator" : u"Running as non-administrator");

    m_hInstanceMutex = CreateMutexW(nullptr, FALSE, kInstanceMutexName);
    // CreateMutexW returns a valid handle for an existing mutex too; only the last error tells the
    // two cases apart, so no call may come between. If no handle could be made, this process
    // counts as the first instance.
    m_bFirstInstance = !(m_hInstanceMutex && GetLastError() == ERROR_ALREADY_EXISTS);
    // Only a mutex of this account tells of a running instance: another account's, made first,
    // would keep this one from starting and take its command line.
    if (std::u16string owner; !m_bFirstInstance && !KSIsOwnedByCurrentUser(m_hInstanceMutex, &owner)) {
        kes::Log::Err(u"Single instance mutex belongs to another account ({}), starting as the first instance", owner);
        m_bFirstInstance = true;
    }
    // Only the first instance makes the hand-off objects; a second one opens them to send.
    if (m_bFirstInstance && !m_commandBlock.Create())
        kes::Log::Err(u"Unable to create memory block, error {}", GetLastError());
    // Tried even when the memory block failed, so the log shows the error of each object
    // separately.
    if (m_bFirstInstance && !m_commandBlock.CreateParamsEvent())
        kes::Log::Err(u"Unable to create params event, error {}", GetLastError());

    m_pSCReader = std::make_unique<CKSSCReader>();
    // The program's windows: the login dialogs, the status window, the broker-address prompt and
    // the options sheet, hosted by this object, unless a set is installed already.
    if (!KSGetClientDialogs()) {
        m_pOwnDialogs = std::make_unique<CKSStandInDialogs>(m_communicator, this);
        // Installed before the next lines ask for the dialogs, so that the reader manager below
        // comes from this set.
        KSSetClientDialogs(m_pOwnDialogs.get());
    }
    const CKSString installFolder = m_settings.GetInstallFolder();
    IKSClientDialogs* dialogs = KSGetClientDialogs();
    // Held as a raw pointer and given up through Release in the destructor, not through delete.
    m_pRFIdeas = dialogs ? dialogs->CreateRFIdeasManager(installFolder) : new CKSRFIdeasManager(installFolder);
    if (m_pRFIdeas) m_pRFIdeas->Initialize();

    // The touch keyboard's messages are registered as the program starts.
    for (const WCHAR* name : {u"TabletInputPanelDeskBandClicked", u"IPTipDockButtonPressed"})
        RegisterWindowMessageW(name);

    const CKSString hotkeys = m_settings.m_userConfig.GetHotkeys();
    // Only loads the list: there is no main window yet that the keys could be registered for.
    m_hotkeys.Load(hotkeys);
    kes::Log::Dig(u"Initialized hotkeys list by '{}'", static_cast<const WCHAR*>(hotkeys));
    kes::Log::Inf(u"Log timing is in {}",
                  static_cast<const WCHAR*>(CKSLog::GetTimeZoneText(static_cast<int>(m_settings.GetLogTimeZone()))));
}

// Works with or without a preceding ExitInstance: that method nulls the window pointers, so the
// window is not deleted twice, and an object that never ran still gets its window and queue ended
// here.
CKSKestrovaConnect::~CKSKestrovaConnect() {
    if (m_pMainWnd) {
        if (m_pMainWnd->GetSafeHwnd()) m_pMainWnd->DestroyWindow();
        // m_pMainDlg points to the same object, so there is one delete and both pointers are
        // cleared.
        delete m_pMainWnd;
        m_pMainWnd = nullptr;
        m_pMainDlg = nullptr;
    }
    m_pStatusWindow.reset();
    if (m_hInstanceMutex) CloseHandle(m_hInstanceMutex);
    if (m_pRFIdeas) m_pRFIdeas->Release();
    m_pRFIdeas = nullptr;
    m_pSCReader.reset();
    m_taskQueue.Stop();
    // Withdrawn while the log and the settings still exist.
    KSSetViewerSettings(nullptr, nullptr);
    // Our makers go with us; a set installed over them is left to its owner.
    if (m_pOwnDialogs && KSGetClientDialogs() == m_pOwnDialogs.get()) KSSetClientDialogs(nullptr);
    m_pOwnDialogs.reset();
    m_pLog.reset();
}

// Asks for version 6.1 (Windows 7) or later. The parts are compared in order of weight: 6.0 fails
// on the minor number, while 10.0 passes because its major number already exceeds 6, although its
// minor number is below 1.
bool CKSKestrovaConnect::IsWindowsSupported() {
    OSVERSIONINFOEXW version{};
    version.dwOSVersionInfoSize = sizeof version;
    version.dwMajorVersion = 6;
    version.dwMinorVersion = 1;
    version.wServicePackMajor = 0;
    ULONGLONG mask = 0;
    mask = VerSetConditionMask(mask, VER_MAJORVERSION, VER_GREATER_EQUAL);
    mask = VerSetConditionMask(mask, VER_MINORVERSION, VER_GREATER_EQUAL);
    mask = VerSetConditionMask(mask, VER_SERVICEPACKMAJOR, VER_GREATER_EQUAL);
    return VerifyVersionInfoW(&version, VER_MAJORVERSION | VER_MINORVERSION | VER_SERVICEPACKMAJOR, mask) != FALSE;
}

// Picks the resource library for the user's language and returns the identifier that goes with it.
// For example, "deAT" matches the second entry, loads KscDeDe.dll and returns 1031. A language
// outside the table gets the default resources without a warning; a listed one whose library does
// not load gets them with a warning.
DWORD CKSKestrovaConnect::LoadLanguageResources() {
    const CKSString language = m_settings.m_userConfig.GetLanguage();
    for (const LanguageLibrary& entry : kLanguages) {
        bool match = false;
        // The comparison ignores case, so "DEat" selects German too.
        for (const char16_t* code : entry.codes) match = match || _wcsicmp(language, code) == 0;
        if (!match) continue;
        // The program's own folder first, then the installation folder.
        CKSString programFolder;
        HMODULE library = nullptr;
        DWORD error = ERROR_MOD_NOT_FOUND;
        // An unknown program folder becomes an empty string and is skipped. Only the program
        // folder gets a backslash added; the installation folder is joined as it stands and so
        // needs to end with one.
        for (const CKSString& folder : {KSGetModuleDirectory(programFolder) ? programFolder + u"\\" : CKSString(),
                                        m_settings.GetInstallFolder()}) {
            if (folder.IsEmpty() || library) continue;
            library = LoadLibraryW(folder + entry.library);
            // Overwritten by each failed attempt, so the warning carries the error of the last
            // folder tried.
            if (!library) error = GetLastError();
        }
        if (library) {
            // The library is left loaded, because later text and icon lookups go through this
            // handle.
            mfc::AfxSetResourceHandle(library);
            kes::Log::Trc(u"Using {} resource", entry.name);
            return entry.identifier;
        }
        kes::Log::Wrn(u"Unable to load {} resource, error {}", entry.name, error);
        break;
    }
    kes::Log::Trc(u"Using default resource");
    return kDefaultLanguage;
}

// Returns TRUE only once the main dialog exists. An unsupported system, a second instance, a
// request for help and an invalid command line each return FALSE before the task queue starts or a
// window of the program is made.
BOOL CKSKestrovaConnect::InitInstance() {
    mfc::CWinApp::InitInstance();
    SetRegistryKey(u"Kestrova");
    // Comes before the icon and the message texts below, which are taken from the resource handle
    // this call may change.
    m_resourceLanguage = LoadLanguageResources();
    m_communicator.SetLangId(m_resourceLanguage);
    m_hIcon = LoadIconW(mfc::AfxGetResourceHandle(), MAKEINTRESOURCEW(kProgramIcon));

    if (!IsWindowsSupported()) {
        kes::Log::Wrn(u"Kestrova Connect requires Windows 7 or higher, exiting");
        KSMessageBox(nullptr, LoadText(kOldWindowsString).c_str(), m_pszAppName, MB_ICONWARNING);
        return FALSE;
    }

    // Names the rejected option in the message; used by both the first and a later instance.
    auto badArgument = [this](const CKSCommandLineInfo& line) {
        CKSString text;
        text.Format(LoadText(kBadArgumentString).c_str(), static_cast<const WCHAR*>(line.GetPendingOption()));
        KSMessageBox(nullptr, text, m_pszAppName, MB_ICONWARNING);
    };

    // A later instance checks its own command line, so help and error boxes appear from the
    // process the user just started and only valid parameters are sent to the running one.
    if (!m_bFirstInstance) {
        CKSCommandLineInfo line;
        ParseCommandLine(line);
        line.LogParams();
        if (line.m_showHelp) {
            line.ShowUsage();
            kes::Log::Inf(u"Kestrova Connect is running, showed help, exiting");
        } else if (line.IsValid()) {
            if (!CKSCommandBlock::Send(line.m_params))
                kes::Log::Err(u"Unable to hand the command line over, error {}", GetLastError());
            kes::Log::Inf(u"Kestrova Connect is running, executed command arguments, exiting");
        } else {
            badArgument(line);
            kes::Log::Inf(u"Kestrova Connect is running, invalid command arguments, exiting");
        }
        return FALSE;
    }

    mfc::AfxInitRichEdit();
    // Parsed into the member, not a local as above, because IsShellMode goes on reading it while
    // the program runs.
    ParseCommandLine(m_commandLine);
    m_commandLine.LogParams();
    if (m_commandLine.m_showHelp) {
        m_commandLine.ShowUsage();
        return FALSE;
    }
    if (!m_commandLine.IsValid()) {
        badArgument(m_commandLine);
        return FALSE;
    }

    mfc::AfxEnableControlContainer();
    LogSystemInfo();
    kes::Log::Inf(u"Cient UUID: {}", static_cast<const WCHAR*>(m_settings.GetClientID()));
    std::vector<UINT> options;
    GetInstalledOptions(options);
    std::u16string joined;
    // The line break is put before each text but the first, so two options give one break and a
    // single option gives none.
    for (UINT id : options) joined += (joined.empty() ? u"" : u"\r\n") + LoadText(id);
    kes::Log::Inf(u"Installed options: {}", joined.empty() ? std::u16string(u"<none>") : joined);

    m_taskQueue.Start();
    kes::Log::Inf(u"Started Task Queue");
    // Made before the main dialog, whose threads use it. The pointer stays null when no dialog
    // makers are installed.
    if (IKSClientDialogs* dialogs = KSGetClientDialogs()) m_pStatusWindow = dialogs->CreateStatusWindow(2500, nullptr);
    kes::Log::Trc(u"Created status window({:#x})", reinterpret_cast<std::uintptr_t>(m_pStatusWindow.get()));

    // m_pMainWnd and m_pMainDlg are two views of one object; code that deletes it has to clear
    // both.
    m_pMainDlg = new CKSKestrovaConnectDlg(nullptr);
    m_pMainWnd = m_pMainDlg;
    kes::Log::Trc(u"Created main window({:#x})", reinterpret_cast<std::uintptr_t>(m_pMainDlg->GetSafeHwnd()));
    m_pSCReader->SetCallback(m_pMainDlg);
    return TRUE;
}

// The order of the steps is the point here: first the window with its threads, then the pool, then
// the sockets and the status window they may use.
int CKSKestrovaConnect::ExitInstance() {
    // The main window's threads (the start-up thread among them) use the status window and the
    // sockets: taking the window apart waits for them, so it goes before either.
    if (m_pMainWnd) {
        if (m_pMainWnd->GetSafeHwnd()) m_pMainWnd->DestroyWindow();
        delete m_pMainWnd;
        // Cleared so that the destructor finds nothing left to delete.
        m_pMainWnd = nullptr;
        m_pMainDlg = nullptr;
    }
    // The pool's workers end here, before the process's exit handlers: the crypto library's exit
    // clean-up forgets the per-thread state of threads that are still running then.
    m_taskQueue.Stop();
    // Balances the WSAStartup of the constructor, and so comes only after the window's threads and
    // the pool's workers have ended.
    if (WSACleanup() != 0) kes::Log::Err(u"Socket error: {}, WSACleanup failed", WSAGetLastError());
    m_pStatusWindow.reset();
    return 0;
}

// True while at least one of the program's own dialogs is marked open. DisplayMessage keeps
// m_bMessageOpen raised for as long as its message is shown.
bool CKSKestrovaConnect::IsDialogOpen() const {
    return m_bSelectDesktopOpen || m_bOptionsOpen || m_bLoginOpen || m_bUsbListOpen || m_bAttachDevicesOpen ||
           m_bMessageOpen;
}

// The command line switch wins and is answered without taking the lock; otherwise the stored
// setting decides.
bool CKSKestrovaConnect::IsShellMode() {
    if (m_commandLine.m_shellMode) return true;
    // The window's thread and the start-up thread both ask; the settings object reads the
    // registry through state of its own.
    static std::mutex settingsLock;
    std::lock_guard<std::mutex> hold(settingsLock);
    return m_settings.GetRunAsShell();
}

// Appends string identifiers without clearing the list first. The order of the tests is the order
// in which the options appear in the log.
void CKSKestrovaConnect::GetInstalledOptions(std::vector<UINT>& options) {
    // The reference taken to ask is given back at once; the last one ends the manager.
    if (USBManager* usb = USBManager::GetInstance()) {
        if (usb->IsInstalled()) options.push_back(kUsbOverIpString);
        usb->Release();
    }
    if (IsShellMode()) options.push_back(kShellModeString);
    if (m_settings.GetSignOnEnabled()) options.push_back(kPassthroughString);
    if (m_settings.GetUpdateServiceEnabled()) options.push_back(kAutoUpdateString);
}

// Writes its block once per run. With logging off it returns without setting the flag, so a later
// call can still write the block after logging has been turned on.
void CKSKestrovaConnect::LogSystemInfo() {
    if (m_bSystemInfoLogged || (m_settings.GetTraceLevel() & CKSLog::kLogOn) == 0) return;
    m_pLog->LogSystemInfo();
    static const WCHAR* const kChassis[] = {u"Other", u"Unknown", u"Desktop", u"LowProfileDesktop", u"PizzaBox",
                                            u"MiniTower", u"Tower", u"Portable", u"Laptop", u"Notebook", u"HandHeld",
                                            u"DockingStation", u"AllinOne", u"SubNotebook", u"SpaceSaving",
                                            u"LunchBox", u"MainSystemChassis", u"ExpansionChassis", u"SubChassis",
                                            u"BusExpansionChassis", u"PeripheralChassis", u"StorageChassis",
                                            u"RackMountChassis", u"SealedCasePC"};
    CKSWmi wmi(u"root\\CIMV2", true);
    DWORD chassis = 0;
    wmi.GetChassisType(chassis);
    // The chassis codes count from 1 and the array from 0: code 9 reads element 8, "Laptop". The
    // starting value 0, or a code above 24, gives "Undefined".
    kes::Log::Inf(u"Chassis type: {}", chassis >= 1 && chassis <= 24 ? kChassis[chassis - 1] : u"Undefined");
    if (const DWORD timeout = m_settings.GetDisconnectOnLockTimeout(); timeout != 0)
        kes::Log::Inf(u"Disconnect on XyLoc lock timeout: {} sec", timeout);
    // Here the unset value is 0xFFFFFFFF, unlike the lock timeout above where it is 0, so an idle
    // timeout of 0 is logged.
    if (const DWORD idle = m_settings.m_userConfig.GetIdleTimeout(); idle != 0xFFFFFFFFu)
        kes::Log::Inf(u"Configured idle timeout: {} sec", idle);
    // Logs only whether a password is stored, never its value.
    kes::Log::Inf(u"Local user password: {}", m_settings.m_userConfig.GetEPD().IsEmpty() ? u"<none>" : u"***");
    if (IsShellMode()) kes::Log::Trc(u"Running as shell");
    m_bSystemInfoLogged = true;
}

// Takes the part before the first colon: "broker:8443" gives "broker", and an address without a
// colon is taken whole. A null or empty address returns false and leaves host untouched.
bool CKSKestrovaConnect::GetHostFromAddress(const WCHAR* address, CKSString& host) {
    if (!address || !*address) return false;
    const std::u16string text(address);
    host = text.substr(0, text.find(u':')).c_str();
    return true;
}

// The path goes in as the suggested name and comes back as the chosen one; it is left unchanged
// when the box is cancelled or fails.
bool CKSKestrovaConnect::BrowseSaveConnectionFile(const WCHAR* title, CKSString& path) {
    // The box's name buffer holds 520 characters; a longer initial name is cut to fit.
    constexpr std::size_t kNameChars = 520;
    WCHAR file[kNameChars] = {};
    const std::u16string initial = path.IsEmpty() ? std::u16string() : std::u16string(static_cast<const WCHAR*>(path));
    // copy writes no terminating null. The zeroed buffer supplies it, which is why one place is
    // kept free: a name of 600 characters is cut to 519.
    initial.copy(file, std::min(initial.size(), kNameChars - 1));
    const CKSString folder = m_settings.GetInstallFolder();
    OPENFILENAMEW ofn{};
    ofn.lStructSize = sizeof ofn;
    ofn.hwndOwner = m_pMainWnd ? m_pMainWnd->GetSafeHwnd() : nullptr;
    ofn.lpstrFilter = u"All Files\0*.*\0Configuration Files\0*.ksc\0\0";
    // Filter entries count from 1, so 2 preselects the configuration files.
    ofn.nFilterIndex = 2;
    ofn.lpstrFile = file;
    ofn.nMaxFile = kNameChars;
    ofn.lpstrInitialDir = folder;
    ofn.lpstrTitle = title;
    ofn.lpstrDefExt = u"ksc";
    ofn.Flags = OFN_PATHMUSTEXIST | OFN_OVERWRITEPROMPT | OFN_HIDEREADONLY | OFN_ENABLESIZING | OFN_DONTADDTORECENT;
    ofn.FlagsEx = OFN_EX_NOPLACESBAR;
    if (!GetSaveFileNameW(&ofn)) return false;
    path = file;
    return true;
}

// Changes both the stored setting, which the constructor reads at the next start, and the running
// log, which would otherwise keep its old time zone until then.
void CKSKestrovaConnect::SetLogTiming(int mode) {
    m_settings.SetLogTimeZone(static_cast<DWORD>(mode));
    m_pLog->SetTimeZone(mode);
    kes::Log::Inf(u"Log timing changed to {}", static_cast<const WCHAR*>(CKSLog::GetTimeZoneText(mode)));
}

// The old keys are unregistered while m_hotkeys still holds them; loading the new list first would
// lose track of what to unregister. Without a main window the list is only stored and loaded.
void CKSKestrovaConnect::SetHotkeys(const WCHAR* text) {
    const HWND window = m_pMainDlg ? m_pMainDlg->GetSafeHwnd() : nullptr;
    const bool shell = IsShellMode();
    if (window && !m_hotkeys.UnregisterHotKeys(window, shell))
        kes::Log::Wrn(u"Unable to unregister hot keys, error {}", GetLastError());
    // A null text is stored as an empty list.
    if (!m_settings.m_userConfig.SetHotkeys(text ? text : u""))
        kes::Log::Err(u"Unable to store hot keys, error {}", GetLastError());
    // Reads the list back from the settings instead of using the text, so the keys in force follow
    // what the settings hold even when storing failed.
    m_hotkeys.Load(m_settings.m_userConfig.GetHotkeys());
    if (window && !m_hotkeys.RegisterHotKeys(window, shell))
        kes::Log::Wrn(u"Unable to register hot keys, error {}", GetLastError());
}

// Shows a message and waits until it is closed. Plain text goes to a message box; an address or
// page text goes to the HTML window. A message without kind or text shows nothing.
void CKSKestrovaConnect::DisplayMessage(mfc::CWnd* parent, const CKSMessage& message, bool resizable,
                                        bool useTemplate, CKSHtmlDelegateTable* htmlCommands,
                                        const WCHAR* placementKey) {
    if (message.m_kind == CKSMessage::KIND_NONE || message.m_text.IsEmpty()) return;
    // Raises the flag now and lowers it on every way out, the early returns included, so that
    // IsDialogOpen cannot stay true after the message is gone.
    struct OpenFlag {
        std::atomic<bool>& flag;
        explicit OpenFlag(std::atomic<bool>& f) : flag(f) { flag = true; }
        ~OpenFlag() { flag = false; }
    } open(m_bMessageOpen);
    const std::u16string title = LoadText(57344);
    if (message.m_kind == CKSMessage::KIND_TEXT) {
        kes::Log::Trc(u"Display plain text message");
        const HWND owner = m_pMainWnd ? m_pMainWnd->GetSafeHwnd() : nullptr;
        KSMessageBox(owner, message.m_text,
                     message.m_caption.IsEmpty() ? static_cast<const WCHAR*>(m_pszAppName)
                                                 : static_cast<const WCHAR*>(message.m_caption),
                     MB_ICONINFORMATION);
        return;
    }
    kes::Log::Trc(u"Display html message, width({}), height({})", message.m_width, message.m_height);
    IKSClientDialogs* dialogs = KSGetClientDialogs();
    std::unique_ptr<IKSDisplayMessageDialog> window =
        dialogs ? dialogs->CreateDisplayMessageDialog(parent, useTemplate, message.m_width, message.m_height) : nullptr;
    if (!window) {
        kes::Log::Err(u"Unable to display message, error {}", ERROR_NOT_SUPPORTED);
        return;
    }
    window->SetResizable(resizable);
    window->SetPlacementKey(placementKey ? placementKey : u"");
    window->SetCaption(message.m_caption.IsEmpty() ? title.c_str() : static_cast<const WCHAR*>(message.m_caption));
    // The broker's pages are trusted as the broker is: its authority file beside the system
    // store, unchecked only when the broker's check is off.
    window->SetBrowserTrust(m_settings.GetBrokerCAFile(), !m_settings.GetBrokerCertificateCheck());
    // For this kind the message text is the address to load; otherwise it is the page itself.
    if (message.m_kind == CKSMessage::KIND_URL) {
        kes::Log::Trc(u"Load message from URL");
        window->SetAddress(message.m_text);
    } else {
        window->WriteMessageFile(message.m_text);
    }
    // Like the settings above, it has to be in place before DoModal, which returns only when the
    // window closes.
    window->SetDelegateTable(htmlCommands);
    if (window->DoModal() == IKSDisplayMessageDialog::RESULT_ABORT) {
        const DWORD error = window->GetLastError();
        // The window's own error is preferred; the thread's last error stands in when the window
        // reports 0.
        kes::Log::Err(u"Unable to display message, error {}", error != 0 ? error : GetLastError());
    }
}

// Fetches the installer from the broker, saves it in a fresh folder, checks its signature and
// starts it, each step only if the one before succeeded. Failures return false and the client runs
// on; success ends the process, because the installer is to replace the program.
bool CKSKestrovaConnect::Upgrade(const WCHAR* installerPath, bool silent) {
    kes::Log::Trc(u"Upgrading Kestrova Connect");
    CKSHttp http(u"KestrovaConnect", 0);
    http.SetUseSsl(true);
    http.m_trust = BrokerTrust(m_settings);
    // The upgrade runs over a verified connection whatever the setting says.
    http.m_trust.verifyServer = true;
    const CKSString host = m_communicator.GetAddress();
    std::uint64_t size = 0;
    // The body is read from the http object, so it is used before FreeResponse below. An empty
    // file counts as a failed download.
    const char* body = http.GetFile(host, installerPath, m_communicator.GetPort(), &size);
    if (!body || size == 0) {
        kes::Log::Err(u"Unable to retrieve upgrade file, error {}, {}", http.GetErrorCode(),
                      static_cast<const WCHAR*>(http.GetErrorText()));
        return false;
    }

    // A new private folder of the temporary folder: nothing planted there can be what runs.
    const std::u16string name = KSSetupFileName(installerPath);
    WCHAR temp[MAX_PATH + 1] = {};
    const DWORD tempLength = GetTempPathW(MAX_PATH + 1, temp);
    std::u16string folder;
    int dir = -1;
    if (!KSIsPlainFileName(name))
        SetLastError(ERROR_INVALID_NAME);
    else if (tempLength == 0 || tempLength > MAX_PATH)
        SetLastError(ERROR_PATH_NOT_FOUND);
    else
        dir = KSMakeSetupFolder(std::u16string(temp, tempLength), folder);
    // Skipped when no folder was made; the last error then still holds the reason set in the
    // branches above.
    const bool saved = dir >= 0 && KSSaveSetupFile(dir, name, body, size);
    // Read at once, because closing the folder and freeing the response may change the last error.
    const DWORD saveError = GetLastError();
    if (dir >= 0) ::close(dir);
    http.FreeResponse();
    const std::u16string path = folder + u"\\" + name;
    if (!saved) {
        // The folder name is empty when the failure came before a folder was made, and then there
        // is nothing to remove.
        if (!folder.empty()) ::rmdir(ToLinuxPath(folder).c_str());
        kes::Log::Err(u"Unable to save upgrade file, error {}", saveError);
        return false;
    }

    // Checks the file as saved on disk, since that is what gets started, and not the downloaded
    // bytes in memory.
    const KSSetupCheck check = KSCheckSetupFile(path, u"client");
    if (!check.passed) {
        kes::Log::Err(u"Upgrade file({}) failed the signature check, error {:#010x}, {}", path,
                      static_cast<DWORD>(check.trust), CheckReason(check));
        ::unlink(ToLinuxPath(path).c_str());
        ::rmdir(ToLinuxPath(folder).c_str());
        return false;
    }

    const std::u16string language = static_cast<const WCHAR*>(m_settings.m_userConfig.GetLanguage());
    // The path is quoted because it may contain spaces. With silent set and the language "deDE",
    // the path is followed by /SP- /SILENT and the argument /LANG=deDE.
    const std::u16string commandLine = u"\"" + path + u"\"" + (silent ? u" /SP- /SILENT" : u"") + u" " +
                                       QuoteCommandLineArgument(u"/LANG=" + language);
    PROCESS_INFORMATION process{};
    if (!KSStartSetupFile(path, commandLine, DETACHED_PROCESS | NORMAL_PRIORITY_CLASS, process)) {
        kes::Log::Err(u"Unable to start upgrade process, error {}", GetLastError());
        return false;
    }
    kes::Log::Trc(u"Started upgrade process");
    // Closing the handles does not end the installer; it runs on after this process is gone.
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    // Closed by hand, because the exit below runs no destructor that would do it.
    m_pLog->Close();
    s_exitProcess(0);
    // Reached only when s_exitProcess has been set to a function that returns.
    return false;
}
