/*
 * Asks a vendor library, loaded at run time, who unlocked the workstation and what that user's
 * password is. The constructor just works out the library's path; Initialize loads it, binds its
 * functions into m_entries and starts it, and the monitoring and query methods then call through
 * that table by index. A null entry is treated as result -5, so those methods can be called before
 * Initialize or after it has failed. Failures to load, bind, start or monitor are kept in
 * m_lastError. The object is reference counted, and the last Release unloads the library.
 */
#include "connect/dialogs/login/KSXyLocManager.h"

#include "connect/dialogs/login/KSLibraryVersion.h"
#include "platform/file/KnownFolders.h"
#include "platform/process/Thread.h"
#include "platform/rt/Clock.h"
#include "platform/rt/Module.h"
#include "platform/rt/Root.h"
#include "platform/rt/WinError.h"
#include "platform/security/DataProtection.h"
#include "shared/foundation/KSAutoLock.h"
#include "shared/foundation/KSCriticalSectionRegistry.h"
#include "shared/foundation/KSDataProtector.h"
#include "shared/foundation/KSFile.h"
#include "shared/foundation/KSIdentifiers.h"
#include "shared/logging/Log.h"
#include "shared/logging/TraceScope.h"

#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace win;

namespace {

// Positions in kEntryNames and m_entries, which must agree: index 15 is the sixteenth name,
// WSSGetXyLocPwd. The names at 5 to 14 are bound too, but have no constant because nothing here
// calls them.
enum : std::size_t {
    kWSSInit = 0,
    kWSSTerminate = 1,
    kWSSRegisterEventHandler = 2,
    kWSSRemoveEventHandler = 3,
    kWSSGetUserInfo = 4,
    kWSSGetXyLocPwd = 15,
};

using InitFn = int (*)(int, int);
using TerminateFn = int (*)();
using RegisterFn = int (*)(KSXYLOCEVENTHANDLER);
using RemoveFn = int (*)();
using GetUserInfoFn = int (*)(KSXYLOCUSERINFO*);
using GetPasswordFn = int (*)(const char*, char*);

// The library's own code for an internal error. It also serves as the result of a call that could
// not be made because its entry is null or the access key is missing.
constexpr std::int32_t kInternalError = -5;
constexpr std::size_t kAccessKeyLength = 10;

const WCHAR* StateName(std::int32_t state) {
    switch (state) {
    case 0: return u"unknown";
    case 1: return u"locked";
    case 2: return u"unlocked";
    case 3: return u"override";
    default: return u"invalid";
    }
}

// The access key from its protected setting: a regular file of the root, readable by its owner
// alone. False (and why, in the log) when there is none to use.
bool ReadAccessKey(char (&key)[kAccessKeyLength + 1]) {
    const std::string path = CKSXyLocManager::AccessKeyPath();
    // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        kes::Log::Wrn(u"XyLoc access key not set ({}), error {}", CKSString(path.c_str()), errno);
        return false;
    }
    struct stat facts {};
    char buffer[64] = {};
    ssize_t got = -1;
    // The checks use the open descriptor, so they apply to the very file that is read. Mode 0600
    // passes; 0644 & 077 leaves 044 and is refused. On refusal got stays -1, which also suppresses
    // the length warning below.
    if (::fstat(fd, &facts) == 0 && S_ISREG(facts.st_mode) && (facts.st_mode & 077) == 0)
        got = ::read(fd, buffer, sizeof buffer - 1);
    else
        kes::Log::Wrn(u"XyLoc access key {} is not a private file, not used", CKSString(path.c_str()));
    ::close(fd);
    std::size_t length = got > 0 ? static_cast<std::size_t>(got) : 0;
    // Trailing line ends and spaces do not count: ten characters and a newline are read as 11
    // bytes and trimmed to 10. A file with 11 other characters is refused, not cut short.
    while (length > 0 && (buffer[length - 1] == '\n' || buffer[length - 1] == '\r' || buffer[length - 1] == ' '))
        --length;
    const bool ok = length == kAccessKeyLength;
    if (got >= 0 && !ok) kes::Log::Wrn(u"XyLoc access key {} does not hold 10 characters", CKSString(path.c_str()));
    // Ten bytes are copied without a terminator; the eleventh byte of key must already be zero, as
    // it is in the caller's cleared array.
    if (ok) memcpy(key, buffer, kAccessKeyLength);
    // Unlike a plain memset, explicit_bzero is not optimised away, so the key does not stay behind
    // on the stack.
    explicit_bzero(buffer, sizeof buffer);
    return ok;
}

}  // namespace

// The order is fixed by the index constants above. Each name has to resolve, even one that is not
// called here, or InitializeBindings fails.
const char* const CKSXyLocManager::kEntryNames[kEntryCount] = {
    "WSSInit",           "WSSTerminate",         "WSSRegisterEventHandler", "WSSRemoveEventHandler",
    "WSSGetUserInfo",    "WSSReadParam",         "WSSWriteParam",           "WSSGetAmbientBadges",
    "WSSDelete",         "WSSDeleteBadges",      "WSSReadParamOffline",     "WSSWriteParamOffline",
    "WSSRegisterWindowHandler", "WSSRemoveWindowHandler", "WSSXyLocAuthenticate", "WSSGetXyLocPwd",
};

std::string CKSXyLocManager::AccessKeyPath() { return win::PlatformRoot() + "/secrets/xyloc-access-key"; }

// Nothing is loaded here. When the folder or the file is not found, m_libraryPath ends up empty,
// and Initialize takes that as not installed.
CKSXyLocManager::CKSXyLocManager() {
    KSInitializeCriticalSection(&m_lock);
    WCHAR folder[MAX_PATH + 1] = {};
    const UINT length = GetSystemDirectoryW(folder, MAX_PATH);
    // GetSystemDirectoryW returns 0 on failure and the size it needs when the buffer is too small,
    // so a length above MAX_PATH means that folder was not filled.
    if (length == 0 || length > MAX_PATH) {
        m_lastError = static_cast<std::int32_t>(::win::GetLastError());
        kes::Log::Err(u"Unable to get System32 path, error {}", m_lastError.load());
        return;
    }
    m_libraryPath = folder;
    // A separator is added just when it is lacking, so C:\Windows\System32 becomes
    // C:\Windows\System32\etwss.dll.
    if (length > 0 && folder[length - 1] != u'\\') m_libraryPath += u"\\";
    m_libraryPath += u"etwss.dll";
    if (!KSFileExists(m_libraryPath)) {
        m_lastError = static_cast<std::int32_t>(::win::GetLastError());
        m_libraryPath.Empty();
        kes::Log::Inf(u"Xyloc api not installed");
    }
}

CKSXyLocManager::~CKSXyLocManager() {
    // m_library is tested as well as m_initialized, so a library that is loaded but not started is
    // freed too.
    if (m_initialized || m_library) Uninitialize();
    m_rememberedPassword.SecureEmpty();
    KSDeleteCriticalSection(&m_lock);
}

long CKSXyLocManager::AddRef() { return ++m_references; }

long CKSXyLocManager::Release() {
    const long count = --m_references;
    // The count starts at 1 for the creator, so the object must come from new. The value returned
    // is a local copy, because the member is gone after the delete.
    if (count == 0) delete this;
    return count;
}

const WCHAR* CKSXyLocManager::GetErrorText(std::int32_t code) {
    switch (code) {
    case -1: return u"WSS API is not compatible";
    case -2: return u"WSS API is not initialized";
    case -3: return u"XyLoc service is not available";
    case -4: return u"XyLoc service is not responding";
    case -5: return u"WSS API internal error";
    case -6: return u"Cannot open Ensure Store";
    case -7: return u"Cannot read from Ensure Store";
    case -8: return u"Cannot write to Ensure Store";
    case -9: return u"Param not found in Ensure Store";
    case -10: return u"Not enough space in param buffer";
    case -11: return u"param buffer overflow";
    default: return u"Unknown Error";
    }
}

// Goes through load, bind and start in that order. A failure after loading runs Uninitialize, so a
// later call starts again from an unloaded library. A call on an initialised manager returns true
// without a second WSSInit.
bool CKSXyLocManager::Initialize() {
    kes::TraceScope trace(u"XyLocManager::Initialize");
    if (m_initialized) {
        kes::Log::Wrn(u"XyLoc Manager already initialized, skipping");
        return true;
    }
    if (m_libraryPath.IsEmpty()) {
        kes::Log::Wrn(u"XyLoc is not installed, skipping");
        return false;
    }
    m_library = LoadLibraryW(m_libraryPath);
    if (!m_library) {
        m_lastError = static_cast<std::int32_t>(::win::GetLastError());
        kes::Log::Err(u"Unable to load '{}', error {}", m_libraryPath, m_lastError.load());
        return false;
    }
    KSReadLibraryVersion(m_libraryPath, m_version, m_versionText);
    kes::Log::Inf(u"XyLoc API installed, version: {}", static_cast<const WCHAR*>(m_versionText));

    if (!InitializeBindings()) {
        // m_wssInitialized is still false here, so the library is freed without a WSSTerminate.
        Uninitialize();
        return false;
    }
    auto init = [this] {
        kes::TraceScope scope(u"WSSInit", true);
        return reinterpret_cast<InitFn>(m_entries[kWSSInit])(4, 1);
    };
    int result = init();
    // Just -5 is retried, once, with a WSSTerminate in between. Results -5 then 0 succeed; -5 then
    // -3 fail with -3 as the last error; a first result of -3 fails at once.
    if (result == kInternalError) {
        kes::Log::Wrn(u"Unable to initialize XyLoc WSS API, error {}, {}, retrying once", result, GetErrorText(result));
        {
            kes::TraceScope scope(u"WSSTerminate", true);
            reinterpret_cast<TerminateFn>(m_entries[kWSSTerminate])();
        }
        result = init();
    }
    if (result == 0) {
        m_initialized = true;
        m_wssInitialized = true;
        return true;
    }
    m_lastError = result;
    kes::Log::Err(u"Failed to initialize XyLoc WSS API, error {}, last error {}, {}", result, ::win::GetLastError(),
                  GetErrorText(result));
    Uninitialize();
    return false;
}

// Stops at the first name that does not resolve. Entries bound before it stay set until
// Uninitialize, which Initialize calls on this failure, clears the table.
bool CKSXyLocManager::InitializeBindings() {
    if (!m_library) return false;
    kes::Log::Dig(u"Binding to XyLoc API");
    for (std::size_t i = 0; i < kEntryCount; ++i) {
        m_entries[i] = reinterpret_cast<void*>(GetProcAddress(m_library, kEntryNames[i]));
        if (!m_entries[i]) {
            // Read straight after GetProcAddress, before the logging below can change the thread's
            // last error.
            m_lastError = static_cast<std::int32_t>(::win::GetLastError());
            // The vendor's spelling of the last entry is what the log has always said.
            const char* name = i == kWSSGetXyLocPwd ? "WSSGetXylocPwd" : kEntryNames[i];
            kes::Log::Err(u"Unable to bind to {}(), error {}", CKSString(name), m_lastError.load());
            return false;
        }
    }
    kes::Log::Dig(u"Bound to XyLoc API");
    return true;
}

// The order matters: WSSTerminate lives in the library and must run before FreeLibrary, and the
// table is cleared because its pointers lead into the unloaded module. Afterwards a call finds a
// null entry and yields -5. m_lastError is left as it was, so the reason for a failed Initialize
// can still be read.
bool CKSXyLocManager::Uninitialize() {
    kes::TraceScope trace(u"XyLocManager::Uninitialize");
    if (m_library) {
        // WSSTerminate is called here just to match a WSSInit that succeeded.
        if (m_wssInitialized && m_entries[kWSSTerminate]) {
            kes::TraceScope scope(u"WSSTerminate", true);
            reinterpret_cast<TerminateFn>(m_entries[kWSSTerminate])();
        }
        m_wssInitialized = false;
        kes::Log::Dig(u"Free XyLoc library");
        FreeLibrary(m_library);
        m_library = nullptr;
    }
    kes::Log::Dig(u"Clearing XyLoc API bindings");
    for (void*& entry : m_entries) entry = nullptr;
    m_initialized = false;
    return true;
}

bool CKSXyLocManager::StartMonitoring(KSXYLOCEVENTHANDLER handler) {
    if (!handler) {
        m_lastError = kInternalError;
        kes::Log::Err(u"Invalid parameters provided to start monitoring XyLoc events");
        return false;
    }
    m_eventHandler = true;
    // Starts as an error, so an unbound entry takes the same failure path as a refusal by the
    // library.
    int result = kInternalError;
    {
        kes::TraceScope scope(u"WSSRegisterEventHandler", true);
        if (m_entries[kWSSRegisterEventHandler])
            result = reinterpret_cast<RegisterFn>(m_entries[kWSSRegisterEventHandler])(handler);
        else
            kes::Log::Wrn(u"Invoking WSSRegisterEventHandler() while uninitialized");
    }
    if (result == 0) {
        m_monitoring = true;
        kes::Log::Trc(u"Started monitoring XyLoc events");
        return true;
    }
    m_lastError = result;
    kes::Log::Err(u"Unable to start monitoring XyLoc events. {}", GetErrorText(result));
    return false;
}

bool CKSXyLocManager::StopMonitoring() {
    if (!m_monitoring) return true;
    // Cleared before the library is asked: IsMonitoring is false from here on even if the removal
    // fails, and another StopMonitoring returns true without a further call.
    m_monitoring = false;
    int result = kInternalError;
    {
        kes::TraceScope scope(u"WSSRemoveEventHandler", true);
        if (m_entries[kWSSRemoveEventHandler])
            result = reinterpret_cast<RemoveFn>(m_entries[kWSSRemoveEventHandler])();
        else
            kes::Log::Wrn(u"Invoking WSSRemoveEventHandler() while uninitialized");
    }
    if (result == 0) {
        kes::Log::Trc(u"Stopped monitoring XyLoc events");
        return true;
    }
    m_lastError = result;
    kes::Log::Err(u"Unable to stop XyLoc event monitoring. {}", GetErrorText(result));
    return false;
}

std::int32_t CKSXyLocManager::CallGetUserInfo(KSXYLOCUSERINFO& info) {
    // Cleared first, so the record holds zeros and not stack contents when the entry is missing.
    memset(&info, 0, sizeof info);
    kes::TraceScope scope(u"WSSGetUserInfo", true);
    if (!m_entries[kWSSGetUserInfo]) {
        kes::Log::Wrn(u"Invoking WSSGetUserInfo() while uninitialized");
        return kInternalError;
    }
    const int result = reinterpret_cast<GetUserInfoFn>(m_entries[kWSSGetUserInfo])(&info);
    // The library's texts end within their fields whatever it wrote.
    info.account[sizeof info.account - 1] = 0;
    info.userName[sizeof info.userName - 1] = 0;
    return result;
}

// False means unlocked, some other state, or that the state could not be read; just the last of
// these is logged as an error.
bool CKSXyLocManager::IsLockedState() {
    KSXYLOCUSERINFO info;
    const std::int32_t result = CallGetUserInfo(info);
    if (result == 0) return info.state == 1;
    kes::Log::Err(u"IsLockedState: Unable to get user information. {}", GetErrorText(result));
    return false;
}

// True means that a user was found, not that there is a password: password is emptied first and
// stays empty when it cannot be obtained, so the caller must check it. On a false return userName
// may already have been changed, for example when the user is excluded.
bool CKSXyLocManager::GetAuthenticatedUser(CKSString& userName, CKSString& domain, CKSString& password,
                                           bool logPassword, const WCHAR* excludedUser) {
    kes::TraceScope trace(u"CKSXyLocManager::GetAuthenticatedUser");
    password.SecureEmpty();
    KSXYLOCUSERINFO info;
    int retries = 0;
    // A locked state and an empty user name share one retry counter. With 8 retries of 250 ms that
    // is at most nine reads and 2000 ms of waiting, even if the two conditions alternate. An error
    // from the library ends the loop at once, without a retry.
    for (;;) {
        const std::int32_t result = CallGetUserInfo(info);
        if (result != 0) {
            kes::Log::Err(u"Unable to get user information. {}", GetErrorText(result));
            return false;
        }
        if (info.state == 1) {
            if (retries == kRetries) {
                kes::Log::Err(u"Unable to get authenticated XyLoc user information after {} msec, state: {}",
                              retries * kRetryWait, StateName(info.state));
                return false;
            }
            kes::Log::Wrn(u"XyLoc state LOCKED, while getting user information, retrying in 250 msec");
            ++retries;
            Sleep(kRetryWait);
            continue;
        }
        kes::Log::Dig(u"XyLoc state: {}", StateName(info.state));
        userName = CKSString(info.userName);
        userName.Trim();
        if (!userName.IsEmpty()) break;
        if (retries == kRetries) {
            kes::Log::Err(u"Unable to get user information. Username is empty for account({}) after {} msec",
                          kes::Log::Obfuscate(CKSString(info.account)), retries * kRetryWait);
            return false;
        }
        kes::Log::Wrn(u"Unable to get user information, retrying in 250 msec");
        ++retries;
        Sleep(kRetryWait);
    }
    // State 1 cannot get this far, since the loop retries it or gives up. This turns away states
    // such as 0 that came with a user name.
    if (info.state != 2 && info.state != 3) {
        kes::Log::Trc(u"System is locked, unable to get user information");
        return false;
    }
    // The text has two meanings: "0" excludes whoever has key id 0, and anything else is a user
    // name compared in lower case. Null or an empty text excludes nobody.
    if (excludedUser && *excludedUser) {
        const CKSString excluded = excludedUser;
        if (excluded == u"0") {
            if (info.keyId == 0) {
                kes::Log::Trc(u"Ignoring user({}) with XyLocKeyID({})", kes::Log::Obfuscate(userName), info.keyId);
                return false;
            }
        } else {
            CKSString a = excluded, b = userName;
            a.MakeLower();
            b.MakeLower();
            if (a == b) {
                kes::Log::Trc(u"Ignoring specified XyLoc kiosk user({})", kes::Log::Obfuscate(userName));
                return false;
            }
        }
    }
    CKSString accountUser;
    // The domain is that of the current user, not something the badge record supplies; accountUser
    // is filled but not used.
    KSGetCurrentUser(accountUser, domain, nullptr);

    char key[kAccessKeyLength + 1] = {};
    std::int32_t result = kInternalError;
    char buffer[256] = {};
    {
        kes::TraceScope scope(u"WSSGetXyLocPwd", true);
        // The key is read just when the entry is bound. If either is lacking, result stays -5 and
        // the error below gives the text for an internal error.
        if (!m_entries[kWSSGetXyLocPwd])
            kes::Log::Wrn(u"Invoking WSSGetXyLocPwd() while uninitialized");
        else if (ReadAccessKey(key))
            result = reinterpret_cast<GetPasswordFn>(m_entries[kWSSGetXyLocPwd])(key, buffer);
    }
    explicit_bzero(key, sizeof key);
    // Ends the text inside the buffer, so building the CKSString cannot read beyond it.
    buffer[sizeof buffer - 1] = 0;
    if (result == 0) {
        password = CKSString(buffer);
        explicit_bzero(buffer, sizeof buffer);
        if (logPassword)
            kes::Log::Trc(u"XyLoc provided password({}) for user({})", password.IsEmpty() ? u"<none>" : u"***",
                          kes::Log::Obfuscate(userName));
        return true;
    }
    explicit_bzero(buffer, sizeof buffer);
    kes::Log::Err(u"Unable to get user({}) password. {}", kes::Log::Obfuscate(userName), GetErrorText(result));
    // Still true: the user is known, and just the password is missing.
    return true;
}

// True means that the password equals the remembered one. False covers a first password, a changed
// one and a remembered one that cannot be unprotected; the new one is then stored. The lock covers
// the comparison and the replacement together.
bool CKSXyLocManager::UpdatePassword(const WCHAR* password) {
    CKSAutoLock hold(&m_lock);
    if (!m_rememberedPassword.IsEmpty()) {
        CKSString remembered;
        const std::string hex = m_rememberedPassword.ToStdString();
        // The stored text is unprotected and compared in clear. A null password counts as an empty
        // one here.
        const bool same = CKSDataProtector::UnprotectString(hex.c_str(), remembered, CRYPTPROTECT_UI_FORBIDDEN) &&
                          remembered == (password ? password : u"");
        // Wiped before the result is looked at, so the clear copy is gone on either path.
        remembered.SecureEmpty();
        if (same) return true;
    }
    CKSString protectedText;
    // If protecting fails, the earlier remembered password stays, and the answer is still false.
    if (CKSDataProtector::ProtectPassword(password, protectedText, CRYPTPROTECT_UI_FORBIDDEN)) {
        m_rememberedPassword.SecureEmpty();
        m_rememberedPassword = protectedText;
    }
    return false;
}
