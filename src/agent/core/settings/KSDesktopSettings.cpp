/*
 * Creates or opens the named desktop settings block and keeps the user records in it, which other
 * processes read and write as well. The constructor maps the block first and creates the mutex and
 * events only if that worked; without a block the methods that need it return -1 or false. Those
 * methods take the named mutex through BlockLock, check Held, and finish their work on the block
 * before the lock goes. Setters wake nobody: SignalChange does that separately. User policies are
 * kept apart, in this process's memory under m_policyLock.
 */
#include "agent/core/settings/KSDesktopSettings.h"

#include "agent/core/settings/KSObjectSecurity.h"

#include "platform/rt/Memory.h"
#include "platform/rt/WinError.h"
#include "platform/security/AccessControl.h"
#include "platform/security/Account.h"
#include "platform/security/Security.h"
#include "platform/sync/FileMapping.h"
#include "platform/sync/Handle.h"
#include "platform/sync/Sync.h"
#include "platform/text/Text.h"
#include "shared/foundation/KSHelpers.h"
#include "shared/foundation/KSSystem.h"
#include "shared/logging/Log.h"
#include "shared/logging/TraceScope.h"

#include <algorithm>
#include <cstring>
#include <string>

using namespace win;

namespace {

constexpr std::size_t kNameLimit = KS_DESKTOP_SETTINGS_NAME_CHARS - 1;
constexpr std::size_t kPrinterLimit = KS_DESKTOP_SETTINGS_PRINTER_CHARS - 1;
constexpr std::size_t kAgentIdLimit = 32;

// The text of a field of the block, which need not be terminated: other processes write it.
template <std::size_t N>
std::u16string FieldText(const WCHAR (&field)[N]) {
    return std::u16string(field, wcsnlen(field, N));
}

// Copies at most `limit` characters and terminates; the rest of the field is zeroed.
template <std::size_t N>
void CopyField(WCHAR (&field)[N], const WCHAR* text, std::size_t limit) {
    static_assert(N > 0);
    // Null text counts as empty and clears the field. The bound leaves one element for the
    // terminator and also keeps an unterminated source from being read further than the limit.
    std::size_t n = text ? wcsnlen(text, std::min(limit, N - 1)) : 0;
    std::memset(field, 0, sizeof field);
    if (n) std::memcpy(field, text, n * sizeof(WCHAR));
}

const WCHAR* OrEmpty(const WCHAR* text) { return text ? text : u""; }

bool SameUser(const std::u16string& recordUser, const WCHAR* user) { return _wcsicmp(recordUser.c_str(), user) == 0; }

// A trace scope's name is a pattern: braces in a user's name must stay as they are.
std::u16string Literal(const CKSString& text) {
    std::u16string out;
    for (const WCHAR* p = text; *p; ++p) {
        out += *p;
        if (*p == u'{' || *p == u'}') out += *p;
    }
    return out;
}

struct BlockSecurity {
    CKSObjectSecurity mapping, mutex, event;
};

void BuildSecurity(BlockSecurity& security) {
    if (!security.mapping.Build(FILE_MAP_ALL_ACCESS, FILE_MAP_READ | FILE_MAP_WRITE) ||
        !security.mutex.Build(MUTEX_ALL_ACCESS, SYNCHRONIZE | MUTEX_MODIFY_STATE) ||
        !security.event.Build(EVENT_ALL_ACCESS, SYNCHRONIZE | EVENT_MODIFY_STATE))
        kes::Log::Wrn(u"CreateDesktopSettings: Unable to set dacl, error {}", GetLastError());
}

}  // namespace

void CKSDesktopSettings::HandleCloser::operator()(void* handle) const { CloseHandle(handle); }

CKSDesktopSettings::CKSDesktopSettings(bool create) {
    BlockSecurity security;
    BuildSecurity(security);
    if (create)
        Create(security.mapping.Attributes());
    else
        Open();
    if (!m_block) return;

    // These calls open the object if another process already made it, so it does not matter which
    // program starts first. A failure is only logged: BlockLock then works without the mutex, and
    // SignalChange skips a missing event.
    HANDLE mutex = CreateMutexW(security.mutex.Attributes(), FALSE, KS_DESKTOP_SETTINGS_MUTEX);
    if (!mutex) kes::Log::Wrn(u"Unable to create shared desktop settings mutex, error {}", GetLastError());
    m_mutex.reset(mutex);
    HANDLE event = CreateEventW(security.event.Attributes(), TRUE, FALSE, KS_DESKTOP_SETTINGS_EVENT);
    if (!event) kes::Log::Wrn(u"Unable to create Settings event, error {}", GetLastError());
    m_event.reset(event);
    BOOL wow64 = FALSE;
    if (KSIsWow64Process(&wow64) && wow64) {
        HANDLE twin = CreateEventW(security.event.Attributes(), TRUE, FALSE, KS_DESKTOP_SETTINGS_EVENT_WOW64);
        if (!twin) kes::Log::Wrn(u"Unable to create Settings wow64 event, error {}", GetLastError());
        m_wow64Event.reset(twin);
    }
}

CKSDesktopSettings::~CKSDesktopSettings() {
    m_wow64Event.reset();
    m_event.reset();
    m_mutex.reset();
    m_block = nullptr;
    m_memory.Release();
}

// An existing mapping keeps its content (session programs still hold it after an agent
// restart), but only one that LocalSystem made: a block that a user made before the agent
// started is that user's, not ours.
void CKSDesktopSettings::Create(SECURITY_ATTRIBUTES* attributes) {
    // Windows wants this privilege for creating a mapping in the Global namespace from a session
    // other than 0. A failure is no reason to stop, since the creation below reports its own
    // result.
    if (!KSEnablePrivilege(u"SeCreateGlobalPrivilege"))
        kes::Log::Wrn(u"Unable to enable global privilege, error {}", GetLastError());
    HANDLE mapping = CreateFileMappingW(INVALID_HANDLE_VALUE, attributes, PAGE_READWRITE, 0, KS_DESKTOP_SETTINGS_SIZE,
                                        KS_DESKTOP_SETTINGS_MEMORY);
    if (!mapping) {
        kes::Log::Wrn(u"Unable to create shared desktop settings, error {}", GetLastError());
        return;
    }
    // Must be read before a further call can replace the last error; a new mapping and an already
    // existing one both come back as a valid handle.
    const bool existed = GetLastError() == ERROR_ALREADY_EXISTS;
    std::u16string owner;
    if (existed && !KSIsOwnedByLocalSystem(mapping, &owner)) {
        kes::Log::Wrn(u"Shared desktop settings were created by another account ({}), not using them", owner);
        CloseHandle(mapping);
        return;
    }
    // Exactly the block's size: an older mapping of another size fails here instead of being
    // written past its end.
    void* view = MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, KS_DESKTOP_SETTINGS_SIZE);
    if (!view) {
        kes::Log::Wrn(u"Unable to create shared desktop settings, error {}", GetLastError());
        CloseHandle(mapping);
        return;
    }
    m_memory.m_hMapping = mapping;
    m_memory.m_pView = view;
    m_block = static_cast<DesktopSettingsBlock*>(view);
    if (!existed) std::memset(view, 0, KS_DESKTOP_SETTINGS_SIZE);
    // Open compares this field without taking the mutex. In a new block it is written after the
    // zeroing, so a program that looks in between finds 0 and refuses the block.
    m_block->size = KS_DESKTOP_SETTINGS_SIZE;
    kes::Log::Dig(u"Created shared desktop settings, size({} bytes)", KS_DESKTOP_SETTINGS_SIZE);
}

void CKSDesktopSettings::Open() {
    HANDLE mapping = OpenFileMappingW(FILE_MAP_READ | FILE_MAP_WRITE, FALSE, KS_DESKTOP_SETTINGS_MEMORY);
    if (!mapping) {
        kes::Log::Wrn(u"Unable to open shared desktop settings, error {}", GetLastError());
        return;
    }
    // The whole block must be there before its size field is believed; a smaller mapping is
    // mapped whole only to tell what its size field says.
    void* view = MapViewOfFile(mapping, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, KS_DESKTOP_SETTINGS_SIZE);
    const bool whole = view != nullptr;
    if (!view) view = MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0);
    if (!view) {
        kes::Log::Wrn(u"Unable to open shared desktop settings, error {}", GetLastError());
        CloseHandle(mapping);
        return;
    }
    DWORD size = 0;
    std::memcpy(&size, view, sizeof size);
    // Both tests are needed: a mapping that is too small is refused even if its size field holds
    // 585868, as the later records would lie outside the view.
    if (!whole || size != KS_DESKTOP_SETTINGS_SIZE) {
        kes::Log::Wrn(u"Shared desktop settings size incompatible: mem_size({}), code_size({})", size,
                      KS_DESKTOP_SETTINGS_SIZE);
        UnmapViewOfFile(view);
        CloseHandle(mapping);
        return;
    }
    m_memory.m_hMapping = mapping;
    m_memory.m_pView = view;
    m_block = static_cast<DesktopSettingsBlock*>(view);
    kes::Log::Dig(u"Retrieved shared desktop settings");
}

// A Windows mutex can be taken again by the thread that owns it. Methods here rely on that:
// SetIdleTime holds the lock, AddUser takes it again and FindUserIndex a third time, and each
// destructor gives back one level.
CKSDesktopSettings::BlockLock::BlockLock(const CKSDesktopSettings& settings, const char16_t* operation)
    : m_mutex(settings.m_mutex.get()) {
    // With no mutex the lock counts as held but not owned, so callers go on and the destructor
    // releases nothing.
    if (!m_mutex) {
        m_held = true;
        return;
    }
    const DWORD result = WaitForSingleObject(m_mutex, kLockTimeout);
    switch (result) {
        case WAIT_OBJECT_0: m_held = m_owned = true; break;
        // The previous owner ended without releasing it. The wait still grants ownership, so this
        // must be released like a normal acquisition.
        case WAIT_ABANDONED_0:
            kes::Log::Wrn(u"Desktop settings mutex was abandoned by its owner, taken in {}", operation);
            m_held = m_owned = true;
            break;
        case WAIT_TIMEOUT:
            kes::Log::Wrn(u"Timed out after {} ms waiting for the desktop settings mutex in {}", kLockTimeout,
                          operation);
            break;
        default:
            kes::Log::Wrn(u"Unable to wait for the desktop settings mutex in {}, error {}", operation,
                          GetLastError());
            break;
    }
}

CKSDesktopSettings::BlockLock::~BlockLock() {
    if (m_owned) ReleaseMutex(m_mutex);
}

// The caller must hold the block's lock, pass non-null names and set *freeIndex to -1 beforehand.
// If record 0 is taken and records 1 and 2 are free, a failed search returns -1 with *freeIndex at
// 1; a match resets it to -1. The search does not stop at a free record, because ResetUserSettings
// can leave gaps before a user.
int CKSDesktopSettings::FindIndex(const WCHAR* user, const WCHAR* domain, bool anyDomainForLocal, bool log,
                                  int* freeIndex) {
    for (int i = 0; i < KS_DESKTOP_SETTINGS_USERS; ++i) {
        const DesktopUserRecord& record = m_block->users[i];
        const std::u16string recordUser = FieldText(record.user);
        if (recordUser.empty()) {
            if (freeIndex && *freeIndex < 0) *freeIndex = i;
            continue;
        }
        const std::u16string recordDomain = FieldText(record.domain);
        const bool local = recordDomain.empty();
        // User names compare without regard to case. A record with no domain is a local account:
        // with anyDomainForLocal it matches the user under whatever domain is given, otherwise the
        // domains must compare equal as well.
        const bool match = SameUser(recordUser, user) && ((local && anyDomainForLocal) ||
                                                          KSCompareHostNames(recordDomain.c_str(), domain) == 0);
        if (log) {
            const std::u16string shownUser = kes::Log::Obfuscate(recordUser);
            if (local)
                kes::Log::Dig(match ? u"Found local user({})" : u"Checking local user({})", shownUser);
            else
                kes::Log::Dig(match ? u"Found domain user({}@{})" : u"Checking domain user({}@{})", shownUser,
                              kes::Log::Obfuscate(recordDomain));
        }
        if (match) {
            if (freeIndex) *freeIndex = -1;
            return i;
        }
    }
    return -1;
}

// The index is only sure to mean this user while the lock is held, so a caller that goes on to use
// the record takes the lock first.
int CKSDesktopSettings::FindUserIndex(const WCHAR* user, const WCHAR* domain, int* freeIndex) {
    if (freeIndex) *freeIndex = -1;
    if (!m_block || !user) return -1;
    domain = OrEmpty(domain);
    CKSString scope;
    scope.Format(u"FindUserIndex for %s@%s", kes::Log::Obfuscate(user).c_str(), kes::Log::Obfuscate(domain).c_str());
    kes::TraceScope trace(Literal(scope), true);
    BlockLock lock(*this, u"FindUserIndex");
    if (!lock.Held()) return -1;
    return FindIndex(user, domain, true, true, freeIndex);
}

// Stricter and quieter than FindUserIndex: a local record does not match just any domain, and the
// search is not logged.
int CKSDesktopSettings::GetUserIndex(const WCHAR* user, const WCHAR* domain) {
    if (!m_block || !user) return -1;
    BlockLock lock(*this, u"GetUserIndex");
    if (!lock.Held()) return -1;
    return FindIndex(user, OrEmpty(domain), false, false, nullptr);
}

int CKSDesktopSettings::AddUser(const WCHAR* user, const WCHAR* domain) {
    if (!m_block) {
        kes::Log::Err(u"Desktop struct is not allocated");
        return -1;
    }
    // An empty name would make a record that reads as free.
    if (!user || !*user) {
        kes::Log::Err(u"Unable to get available user index, username is NULL");
        return -1;
    }
    domain = OrEmpty(domain);
    // A longer name is refused, not cut: the stored text would no longer equal the name searched
    // for, and each call would add another record. 63 characters fit, 64 do not.
    if (wcslen(user) > kNameLimit) {
        kes::Log::Wrn(u"User name {} is longer than {} characters, not added to desktop settings",
                      kes::Log::Obfuscate(user), kNameLimit);
        return -1;
    }
    if (wcslen(domain) > kNameLimit) {
        kes::Log::Wrn(u"Domain {} is longer than {} characters, not added to desktop settings",
                      kes::Log::Obfuscate(domain), kNameLimit);
        return -1;
    }
    BlockLock lock(*this, u"AddUser");
    if (!lock.Held()) return -1;
    int freeIndex = -1;
    const int index = FindUserIndex(user, domain, &freeIndex);
    if (index >= 0) return index;
    if (freeIndex < 0) {
        kes::Log::Wrn(u"Unable to find availale desktop settings index for {}@{}", kes::Log::Obfuscate(user),
                      kes::Log::Obfuscate(domain));
        return -1;
    }
    kes::Log::Dig(u"Adding user({}@{}) to desktop settings", kes::Log::Obfuscate(user), kes::Log::Obfuscate(domain));
    DesktopUserRecord& record = m_block->users[freeIndex];
    // The user name is written last since it is what marks the record as taken. The other fields
    // are not touched here; ResetUserSettings frees a record by zeroing all of it.
    CopyField(record.domain, domain, kNameLimit);
    CopyField(record.user, user, kNameLimit);
    return freeIndex;
}

int CKSDesktopSettings::GetUserSettings(const WCHAR* user, const WCHAR* domain, DesktopUserRecord* record) {
    if (!m_block || !user) return -1;
    BlockLock lock(*this, u"GetUserSettings");
    if (!lock.Held()) return -1;
    const int index = FindUserIndex(user, domain);
    // When the user is not found the caller's record keeps its old content; a null record asks for
    // the index alone.
    if (index >= 0 && record) std::memcpy(record, &m_block->users[index], sizeof *record);
    return index;
}

bool CKSDesktopSettings::ResetUserSettings(const WCHAR* user, const WCHAR* domain) {
    if (!m_block || !user) return false;
    domain = OrEmpty(domain);
    BlockLock lock(*this, u"ResetUserSettings");
    if (!lock.Held()) return false;
    const int index = FindUserIndex(user, domain);
    if (index < 0) {
        kes::Log::Dig(u"Not resetting user settings, user {}@{} not found", kes::Log::Obfuscate(user),
                      kes::Log::Obfuscate(domain));
        return false;
    }
    // Zeroing empties the user name, which is what makes the record free again.
    std::memset(&m_block->users[index], 0, sizeof(DesktopUserRecord));
    kes::Log::Dig(u"Reset user settings for {}@{}", kes::Log::Obfuscate(user), kes::Log::Obfuscate(domain));
    // m_policyLock is taken inside the block's lock. Code that needs both must keep this order, or
    // two threads could wait for each other.
    std::lock_guard<std::mutex> guard(m_policyLock);
    std::erase_if(m_userPolicies, [&](const PolicyEntry& e) {
        return _wcsicmp(e.user, user) == 0 && KSCompareHostNames(e.domain, domain) == 0;
    });
    return true;
}

bool CKSDesktopSettings::SetAgentID(const WCHAR* id) {
    if (!m_block) return false;
    BlockLock lock(*this, u"SetAgentID");
    if (!lock.Held()) return false;
    // An id longer than 32 characters is cut, and null clears the field.
    CopyField(m_block->agentId, id, kAgentIdLimit);
    return true;
}

// The record is taken under the same lock that writes it, so no reset can come between.
bool CKSDesktopSettings::SetIdleTime(const WCHAR* user, const WCHAR* domain, DWORD seconds) {
    if (!m_block) {
        kes::Log::Err(u"Desktop struct is not allocated");
        return false;
    }
    BlockLock lock(*this, u"SetIdleTime");
    if (!lock.Held()) return false;
    const int index = AddUser(user, domain);
    if (index < 0) return false;
    m_block->flags |= DesktopIdleTimeChanged;
    m_block->users[index].idleTimeout = seconds;
    return true;
}

bool CKSDesktopSettings::SetPrinters(const WCHAR* user, const WCHAR* domain,
                                     const WCHAR (*entries)[KS_DESKTOP_SETTINGS_PRINTER_CHARS],
                                     const WCHAR* defaultPrinter, int count) {
    if (!m_block) {
        kes::Log::Err(u"Desktop struct is not allocated");
        return false;
    }
    BlockLock lock(*this, u"SetPrinters");
    if (!lock.Held()) return false;
    const int index = AddUser(user, domain);
    if (index < 0) return false;
    DesktopUserRecord& record = m_block->users[index];
    // A count of 20 stores 16 printers; a negative count or null entries store none. The slots
    // after the stored ones are cleared, so no name of an earlier, longer list remains.
    const int stored = entries ? std::clamp(count, 0, KS_DESKTOP_SETTINGS_PRINTERS) : 0;
    for (int i = 0; i < stored; ++i) CopyField(record.printers[i], entries[i], kPrinterLimit);
    for (int i = stored; i < KS_DESKTOP_SETTINGS_PRINTERS; ++i) std::memset(record.printers[i], 0, sizeof record.printers[i]);
    record.printerCount = static_cast<WORD>(stored);
    CopyField(record.defaultPrinter, defaultPrinter, kPrinterLimit);
    return true;
}

// Bits are only added here. The lock keeps this read and write together, so a bit that another
// holder of the mutex clears is not brought back.
bool CKSDesktopSettings::SetFlags(DWORD bits) {
    if (!m_block) return false;
    BlockLock lock(*this, u"SetFlags");
    if (!lock.Held()) return false;
    m_block->flags |= bits;
    return true;
}

// Takes no lock and changes nothing in the block, so call it after the setters have stored their
// values: a woken program may read the block at once.
void CKSDesktopSettings::SignalChange() {
    if (m_event) SetEvent(m_event.get());
    if (m_wow64Event) SetEvent(m_wow64Event.get());
}

// Reads only this process's own list, so it needs neither a mapped block nor the named mutex. When
// there is no entry, policy is left as it was.
bool CKSDesktopSettings::GetUserPolicy(const WCHAR* user, const WCHAR* domain, DesktopUserPolicy& policy) const {
    if (!user) return false;
    domain = OrEmpty(domain);
    std::lock_guard<std::mutex> guard(m_policyLock);
    for (const PolicyEntry& e : m_userPolicies) {
        if (_wcsicmp(e.user, user) == 0 && KSCompareHostNames(e.domain, domain) == 0) {
            policy = e.policy;
            return true;
        }
    }
    return false;
}
