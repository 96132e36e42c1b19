/*
 * Passes one command record between processes through a named memory block, guarded by a named
 * mutex and announced by a named event. The receiving side calls Create, then CreateParamsEvent,
 * and calls Take after the event fires; the sending side needs only the static Send, which opens
 * the existing objects. Objects that were already there are checked for their owner before a
 * record goes through them. Take wipes the block, so a record is read once.
 */
#include "connect/app/KSCommandBlock.h"

#include "platform/rt/WinError.h"
#include "platform/security/Security.h"
#include "platform/sync/FileMapping.h"
#include "platform/sync/Handle.h"
#include "platform/sync/Sync.h"
#include "platform/sync/Wait.h"
#include "shared/foundation/KSObjectOwner.h"
#include "shared/logging/Log.h"

#include <string.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

using namespace win;

namespace {

// A descriptor whose one entry lets the calling account in: the block carries a password.
class OwnAccountOnly {
public:
    bool Build() {
        HANDLE token = nullptr;
        if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
        DWORD size = 0;
        GetTokenInformation(token, TokenUser, nullptr, 0, &size);
        // The call above only asks for the needed size and is expected to fail. If no size came
        // back, one byte is reserved and the second call fails, which ends Build with false.
        m_user.resize(size ? size : 1);
        const bool read = GetTokenInformation(token, TokenUser, m_user.data(), size, &size) != FALSE;
        CloseHandle(token);
        if (!read) return false;
        PSID sid = reinterpret_cast<TOKEN_USER*>(m_user.data())->User.Sid;
        auto* acl = reinterpret_cast<PACL>(m_acl);
        if (!InitializeAcl(acl, sizeof m_acl, ACL_REVISION) || !AddAccessAllowedAce(acl, ACL_REVISION, GENERIC_ALL, sid) ||
            !InitializeSecurityDescriptor(&m_descriptor, SECURITY_DESCRIPTOR_REVISION) ||
            !SetSecurityDescriptorDacl(&m_descriptor, TRUE, acl, FALSE))
            return false;
        // The attributes point to m_descriptor, which points to m_acl, so this object must stay in
        // place, uncopied, until the create calls have used it.
        m_attributes = {sizeof(SECURITY_ATTRIBUTES), &m_descriptor, FALSE};
        return true;
    }
    SECURITY_ATTRIBUTES* Attributes() { return &m_attributes; }

private:
    std::vector<BYTE> m_user;
    // An ACL must be DWORD-aligned. One entry needs at most 84 bytes: 8 for the ACL header, 8 for
    // the entry's header and mask, and 68 for the largest SID.
    alignas(DWORD) BYTE m_acl[256] = {};
    SECURITY_DESCRIPTOR m_descriptor{};
    SECURITY_ATTRIBUTES m_attributes{};
};

// Holds the mutex for a scope once the bounded wait got it (an abandoned mutex counts).
class MutexHold {
public:
    explicit MutexHold(HANDLE mutex) : m_mutex(mutex) {
        const DWORD result = WaitForSingleObject(mutex, CKSCommandBlock::LOCK_WAIT_MS);
        // An abandoned mutex also passes to the waiter, so it has to be released like any other.
        m_held = result == WAIT_OBJECT_0 || result == WAIT_ABANDONED;
        if (!m_held)
            kes::Log::Wrn(u"Command params lock not acquired within {} ms, result {}", CKSCommandBlock::LOCK_WAIT_MS,
                          result);
    }
    ~MutexHold() {
        if (m_held) ReleaseMutex(m_mutex);
    }
    MutexHold(const MutexHold&) = delete;
    MutexHold& operator=(const MutexHold&) = delete;
    bool Held() const { return m_held; }

private:
    HANDLE m_mutex;
    bool m_held = false;
};

void Close(HANDLE& handle) {
    if (handle) CloseHandle(handle);
    handle = nullptr;
}

// An object of these names that another account made first (open to all) would hand that
// account every record, the password included: it is closed, logged and not used.
bool Foreign(HANDLE& handle, const char16_t* what) {
    std::u16string owner;
    if (!handle || KSIsOwnedByCurrentUser(handle, &owner)) return false;
    kes::Log::Err(u"Command params {} belongs to another account ({}), not used", what, owner);
    Close(handle);
    // Set last, because logging and closing the handle may change the last error the caller reads.
    SetLastError(ERROR_ACCESS_DENIED);
    return true;
}

// After Create: an object that existed already must be this account's own.
bool Usable(HANDLE& handle, const char16_t* what) {
    if (!handle) return false;
    // Must run directly after the create call, before anything else can overwrite the last error.
    // For an existing object the create call returns a handle but ignores the descriptor passed
    // in, hence the owner check.
    if (GetLastError() != ERROR_ALREADY_EXISTS) return true;
    return !Foreign(handle, what);
}

// The record comes from another process: every text field ends inside its array, and every flag
// is read as a plain 0 or 1, whatever the bytes were.
template <std::size_t N>
void Terminate(WCHAR (&field)[N]) {
    field[N - 1] = 0;
}

void Bound(KSCOMMANDPARAMS& params) {
    Terminate(params.m_address);
    Terminate(params.m_usbAddress);
    Terminate(params.m_xyLocIuid);
    Terminate(params.m_userName);
    Terminate(params.m_password);
    Terminate(params.m_domain);
    Terminate(params.m_machine);
    Terminate(params.m_connectionFile);
    auto* bytes = reinterpret_cast<unsigned char*>(&params);
    // Covers every byte from the first flag to the last, so a wider field placed between them
    // would be corrupted. A byte of 0x41 becomes 1.
    for (std::size_t at = offsetof(KSCOMMANDPARAMS, m_anyMachine); at <= offsetof(KSCOMMANDPARAMS, m_noPrompt); ++at)
        bytes[at] = bytes[at] != 0;
}

}  // namespace

// Also cleans up after a Create that stopped halfway, since the members start as null and Close
// skips null.
CKSCommandBlock::~CKSCommandBlock() {
    if (m_view) UnmapViewOfFile(m_view);
    Close(m_mapping);
    Close(m_event);
    Close(m_mutex);
}

bool CKSCommandBlock::Create() {
    OwnAccountOnly security;
    if (!security.Build()) return false;
    m_mapping = CreateFileMappingW(INVALID_HANDLE_VALUE, security.Attributes(), PAGE_READWRITE, 0,
                                   sizeof(KSCOMMANDPARAMS), BLOCK_NAME);
    if (!Usable(m_mapping, u"block")) return false;
    m_mutex = CreateMutexW(security.Attributes(), FALSE, MUTEX_NAME);
    if (!Usable(m_mutex, u"mutex")) return false;
    m_view = MapViewOfFile(m_mapping, FILE_MAP_ALL_ACCESS, 0, 0, sizeof(KSCOMMANDPARAMS));
    return m_view != nullptr;
}

bool CKSCommandBlock::CreateParamsEvent() {
    OwnAccountOnly security;
    if (!security.Build()) return false;
    // Auto-reset and initially unset. Two sends before a wait leave a single signal, and the later
    // record replaces the earlier one.
    m_event = CreateEventW(security.Attributes(), FALSE, FALSE, EVENT_NAME);
    return Usable(m_event, u"event");
}

bool CKSCommandBlock::Take(KSCOMMANDPARAMS& params) {
    // Cleared first, so a failed call leaves an empty record and no stale data.
    std::memset(&params, 0, sizeof params);
    if (!m_view || !m_mutex) return false;
    MutexHold hold(m_mutex);
    if (!hold.Held()) return false;
    std::memcpy(&params, m_view, sizeof params);
    // Done while the mutex is still held, so no record can arrive between the copy and the wipe
    // and be lost. Unlike memset, explicit_bzero is not optimized away.
    explicit_bzero(m_view, sizeof(KSCOMMANDPARAMS));
    // Works on the private copy, which the other process can no longer alter.
    Bound(params);
    return true;
}

bool CKSCommandBlock::Send(const KSCOMMANDPARAMS& params) {
    HANDLE mapping = OpenFileMappingW(FILE_MAP_ALL_ACCESS, FALSE, BLOCK_NAME);
    HANDLE event = OpenEventW(EVENT_MODIFY_STATE, FALSE, EVENT_NAME);
    HANDLE mutex = OpenMutexW(SYNCHRONIZE | MUTEX_ALL_ACCESS, FALSE, MUTEX_NAME);
    bool sent = false;
    // The record carries the password: it goes only into objects of this account.
    if (mapping && event && mutex && !Foreign(mapping, u"block") && !Foreign(event, u"event") &&
        !Foreign(mutex, u"mutex")) {
        void* view = MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, sizeof(KSCOMMANDPARAMS));
        if (view) {
            {
                // The inner scope releases the mutex before SetEvent, so the woken reader does not
                // have to wait for this hold.
                MutexHold hold(mutex);
                if (hold.Held()) {
                    std::memcpy(view, &params, sizeof params);
                    sent = true;
                }
            }
            UnmapViewOfFile(view);
            if (sent) sent = SetEvent(event) != FALSE;
        }
    }
    // Close skips null, which covers handles that failed to open and those Foreign has already
    // closed.
    Close(mapping);
    Close(event);
    Close(mutex);
    return sent;
}
