/*
 * Answers Windows-style security queries and changes for files by combining the Linux owner and
 * mode with a descriptor saved per file. A request first resolves the name to the file's identity
 * and canonical path, then loads the saved descriptor or, failing that, derives one from the mode.
 * Queries pack the wanted parts into one LocalAlloc block; changes go to the file by chown and
 * chmod before the merged descriptor is saved. A process-wide mutex guards loading and saving.
 * Merging entry lists into ACLs and reporting a kernel object's owner are separate paths that use
 * no saved descriptor.
 */
#include "platform/security/AccessControl.h"

#include "platform/file/Path.h"
#include "platform/rt/Memory.h"
#include "platform/rt/Root.h"
#include "platform/security/Account.h"
#include "platform/security/Identity.h"
#include "platform/sync/NamedObject.h"
#include "platform/text/Text.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>

namespace win {
namespace {

// The first three rights each stand for one mode bit (r, w, x) in BitsOfRights; kDeleteChild is
// added for writable folders and has no mode bit of its own.
constexpr ACCESS_MASK kReadData = 0x0001;
constexpr ACCESS_MASK kWriteData = 0x0002;
constexpr ACCESS_MASK kExecute = 0x0020;
constexpr ACCESS_MASK kDeleteChild = 0x0040;

// Hold this around Read and Store. Store's temporary name differs by process id alone, so two
// threads saving the same file without the lock would write into one temporary file.
std::mutex g_lock;

// What identifies a file and what its rights derive from. The key names the saved descriptor;
// birth and real then confirm that it still belongs to this file, since an inode number can be
// reused after a delete.
struct FileFacts {
    uid_t uid = 0;
    mode_t mode = 0;
    std::string key;    // <dev>-<ino>
    std::string birth;  // birth time, "-" when the file system keeps none
    std::string real;   // the canonical Linux path
    bool folder = false;
};

// Any errno not listed, such as EIO or ELOOP, is reported as ERROR_INVALID_PARAMETER.
DWORD ErrorOf(int e) {
    switch (e) {
        case ENOENT: return ERROR_FILE_NOT_FOUND;
        case ENOTDIR: return ERROR_PATH_NOT_FOUND;
        case EACCES:
        case EPERM: return ERROR_ACCESS_DENIED;
        default: return ERROR_INVALID_PARAMETER;
    }
}

// Fills f after all checks have passed, so a failed call leaves it as it was. Both statx with no
// flags and realpath follow symbolic links, so the facts are those of the link's target.
DWORD Facts(LPCWSTR name, FileFacts& f) {
    if (!name || !*name) return ERROR_INVALID_PARAMETER;
    const std::string linux = ToLinuxPath(name);
    if (linux.empty()) return ERROR_PATH_NOT_FOUND;
    struct statx sx;
    if (::statx(AT_FDCWD, linux.c_str(), 0, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0) {
        // Saved at once, because the stat call below can overwrite errno.
        const int e = errno;
        // As on Windows: a missing folder on the way is a missing path, a missing last part a missing file.
        struct stat parent;
        // Keeps everything up to the last slash: "/a/b/c.txt" gives "/a/b/". With no slash, npos +
        // 1 wraps to 0 and the folder is empty, which counts as a missing path.
        const std::string folder = linux.substr(0, linux.find_last_of('/') + 1);
        if (e == ENOENT && (folder.empty() || ::stat(folder.c_str(), &parent) != 0)) return ERROR_PATH_NOT_FOUND;
        return ErrorOf(e);
    }
    char real[PATH_MAX];
    if (!::realpath(linux.c_str(), real)) return ErrorOf(errno);
    f.uid = sx.stx_uid;
    f.mode = sx.stx_mode;
    f.folder = S_ISDIR(sx.stx_mode);
    // Device 8:1 with inode 131 gives "2049-131".
    f.key = std::to_string(makedev(sx.stx_dev_major, sx.stx_dev_minor)) + "-" + std::to_string(sx.stx_ino);
    // The mask tells whether the file system really supplied a birth time. The nanoseconds are not
    // zero-padded, so the text is fit for comparing for equality but not for ordering.
    f.birth = (sx.stx_mask & STATX_BTIME)
                  ? std::to_string(sx.stx_btime.tv_sec) + "." + std::to_string(sx.stx_btime.tv_nsec)
                  : "-";
    f.real = real;
    return ERROR_SUCCESS;
}

// What we keep beside a file: the descriptor that was last written for it, valid while the same
// file (device, inode, birth time) is at the same path.
std::string StorePath(const FileFacts& f) { return PlatformPath("security/files/" + f.key); }

// Reads three lines: birth time, path, and the descriptor in hex. A missing file or a mismatch
// yields nullopt, and Read then falls back to the mode.
std::optional<std::vector<BYTE>> LoadStored(const FileFacts& f) {
    std::ifstream in(StorePath(f));
    std::string birth, path, hex;
    if (!std::getline(in, birth) || !std::getline(in, path) || !std::getline(in, hex)) return std::nullopt;
    // Another birth time means the inode now belongs to a new file; another path means the file
    // was moved or is reached through a different hard link. An odd digit count cannot be whole
    // bytes.
    if (birth != f.birth || path != f.real || hex.size() % 2) return std::nullopt;
    std::vector<BYTE> sd(hex.size() / 2);
    for (std::size_t i = 0; i < sd.size(); ++i) sd[i] = static_cast<BYTE>(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
    detail::SecurityParts parts;
    // The size test must come first: the parser is given a bare pointer with no length, so it
    // could not tell that the header is cut short.
    if (sd.size() < sizeof(SECURITY_DESCRIPTOR_RELATIVE) || !detail::ReadSecurityDescriptor(sd.data(), parts))
        return std::nullopt;
    return sd;
}

// Writes a temporary file in the same folder and renames it over the old one, so a reader sees
// either the old descriptor or the new one, not a half-written file.
bool Store(const FileFacts& f, const std::vector<BYTE>& sd) {
    const std::string path = StorePath(f);
    const std::string temp = path + ".new" + std::to_string(::getpid());
    {
        std::ofstream out(temp, std::ios::trunc);
        out << f.birth << '\n' << f.real << '\n';
        static const char* digits = "0123456789abcdef";
        // Two digits per byte, high half first: 0xA5 is written as "a5", the order in which
        // LoadStored reads them.
        for (BYTE b : sd) out << digits[b >> 4] << digits[b & 15];
        out << '\n';
        // Flushing here makes a write error, such as a full disk, show before the rename replaces
        // the good copy.
        if (!out.flush()) return false;
    }
    return std::rename(temp.c_str(), path.c_str()) == 0;
}

// Turns one rwx digit into file rights. 5 gives 0x00120089 | 0x001200A0 = 0x001200A9, while 7
// gives FILE_ALL_ACCESS, which holds more than the three generic sets together. 0 gives an empty
// mask, for which DaclFromMode writes no entry.
ACCESS_MASK RightsOfBits(mode_t bits, bool folder) {
    if ((bits & 7) == 7) return FILE_ALL_ACCESS;
    ACCESS_MASK m = 0;
    if (bits & 4) m |= FILE_GENERIC_READ;
    if (bits & 2) m |= FILE_GENERIC_WRITE | DELETE | (folder ? kDeleteChild : 0);
    if (bits & 1) m |= FILE_GENERIC_EXECUTE;
    return m;
}

// Generic rights are mapped to file rights first, otherwise an entry holding just GENERIC_READ
// would count as nothing. Only the read-data, write-data and execute bits matter, so 0x001200A9
// gives back 5, and DELETE alone gives 0.
mode_t BitsOfRights(ACCESS_MASK m) {
    m = detail::MapGenericMask(m, detail::FileGenericMapping());
    return static_cast<mode_t>(((m & kReadData) ? 4 : 0) | ((m & kWriteData) ? 2 : 0) | ((m & kExecute) ? 1 : 0));
}

// Mode 0750 on a user's file gives full access to the owner, Administrators and SYSTEM, and no
// Everyone entry. The group digit gets no entry. On folders the entries are marked for inheritance
// by files and subfolders.
std::vector<BYTE> DaclFromMode(const FileFacts& f) {
    const BYTE inherit = f.folder ? (OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE) : 0;
    std::vector<detail::AceEntry> aces;
    if (ACCESS_MASK owner = RightsOfBits((f.mode >> 6) & 7, f.folder))
        aces.push_back({ACCESS_ALLOWED_ACE_TYPE, inherit, owner, detail::SidForUid(f.uid)});
    // Root may do anything with any file.
    aces.push_back({ACCESS_ALLOWED_ACE_TYPE, inherit, FILE_ALL_ACCESS, detail::AdministratorsSid()});
    // For uid 0 the owner's SID is SYSTEM's own, so this entry would repeat the same trustee.
    if (f.uid != 0) aces.push_back({ACCESS_ALLOWED_ACE_TYPE, inherit, FILE_ALL_ACCESS, detail::LocalSystemSid()});
    if (ACCESS_MASK other = RightsOfBits(f.mode & 7, f.folder))
        aces.push_back({ACCESS_ALLOWED_ACE_TYPE, inherit, other, detail::EveryoneSid()});
    return detail::BuildAcl(aces);
}

// The uid an owner SID stands for: SYSTEM and Administrators are root, local users their uid.
std::optional<uid_t> UidOfSid(PSID sid) {
    // Must come first, since the length and the bytes are read from the SID below.
    if (!IsValidSid(sid)) return std::nullopt;
    const detail::SidBytes admins = detail::AdministratorsSid();
    // Comparing lengths first keeps memcmp from reading past a shorter SID.
    if (GetLengthSid(sid) == admins.size() && std::memcmp(admins.data(), sid, admins.size()) == 0) return 0;
    unsigned uid = 0;
    if (detail::UidOfLocalSid(sid, uid)) return uid;
    return std::nullopt;
}

// The state that Read produces, SetNamedSecurityInfoW edits and Build packs. A DACL without
// entries still has its header bytes, so it is not confused with the empty vector of a null DACL:
// the first grants nothing, the second everything.
struct Current {
    detail::SidBytes owner, group;
    bool daclPresent = true;
    std::vector<BYTE> dacl;  // empty with daclPresent: a null DACL
    SECURITY_DESCRIPTOR_CONTROL control = 0;
};

// Prefers the saved descriptor over the mode, so after a chmod from outside, the saved DACL is
// still the one returned.
Current Read(const FileFacts& f) {
    Current c;
    c.owner = detail::SidForUid(f.uid);
    c.group = detail::UsersSid();
    if (auto sd = LoadStored(f)) {
        detail::SecurityParts parts;
        detail::ReadSecurityDescriptor(sd->data(), parts);
        // The saved owner counts while it still stands for the file's uid; after a chown from
        // outside, the SID of the new uid is used. This keeps Administrators as the owner of a
        // root file, where the uid alone would give SYSTEM.
        if (parts.owner && UidOfSid(parts.owner) == std::optional<uid_t>(f.uid))
            c.owner.assign(static_cast<BYTE*>(parts.owner), static_cast<BYTE*>(parts.owner) + GetLengthSid(parts.owner));
        if (parts.group)
            c.group.assign(static_cast<BYTE*>(parts.group), static_cast<BYTE*>(parts.group) + GetLengthSid(parts.group));
        // Of the saved control bits, just the protected flag is carried on.
        c.control = parts.control & SE_DACL_PROTECTED;
        c.daclPresent = parts.daclPresent;
        if (parts.dacl) {
            const BYTE* p = reinterpret_cast<const BYTE*>(parts.dacl);
            // The part pointers refer into sd, which ends with this block, so the bytes are copied
            // out.
            c.dacl.assign(p, p + parts.dacl->AclSize);
        }
        return c;
    }
    c.dacl = DaclFromMode(f);
    return c;
}

// Parts not asked for are passed as null or absent. A null DACL is passed as a null pointer with
// the present flag set, which differs from having no DACL.
std::vector<BYTE> Build(const Current& c, SECURITY_INFORMATION what) {
    return detail::BuildSelfRelative((what & OWNER_SECURITY_INFORMATION) ? const_cast<BYTE*>(c.owner.data()) : nullptr,
                                     (what & GROUP_SECURITY_INFORMATION) ? const_cast<BYTE*>(c.group.data()) : nullptr,
                                     c.dacl.empty() ? nullptr : reinterpret_cast<const ACL*>(c.dacl.data()),
                                     (what & DACL_SECURITY_INFORMATION) && c.daclPresent,
                                     (what & DACL_SECURITY_INFORMATION) ? c.control : 0);
}

bool SameSid(const detail::SidBytes& a, const detail::SidBytes& b) { return a == b; }

// The Linux mode a DACL gives the file: the owner's rights as user bits, Everyone's as other bits.
mode_t ModeOfDacl(const FileFacts& f, const Current& c) {
    // A null DACL gives owner and others full access. The mask 07070 keeps the group digit and the
    // setuid, setgid and sticky bits: 0750 becomes 0757.
    if (c.daclPresent && c.dacl.empty()) return (f.mode & 07070) | 0707;
    mode_t user = 0, other = 0, userDenied = 0, otherDenied = 0;
    const detail::SidBytes everyone = detail::EveryoneSid();
    for (const detail::AceEntry& ace : detail::ReadAcl(reinterpret_cast<const ACL*>(c.dacl.data()))) {
        // Inherit-only entries apply to children of a folder, not to the folder itself.
        if (ace.flags & INHERIT_ONLY_ACE) continue;
        // The recorded owner and the uid's own SID can differ, as with Administrators and SYSTEM
        // for root, so an entry for either one counts.
        const bool forOwner = SameSid(ace.sid, c.owner) || SameSid(ace.sid, detail::SidForUid(f.uid));
        const bool forEveryone = SameSid(ace.sid, everyone);
        const mode_t bits = BitsOfRights(ace.mask);
        // For each bit the first entry that mentions it decides, as in a Windows access check, and
        // Everyone's entries count for the owner too. Deny Everyone write, then allow the owner
        // all: userDenied is 2, user is 7 & ~2 = 5, other is 0, so an old mode of 0640 becomes
        // 0540.
        if (ace.type == ACCESS_DENIED_ACE_TYPE) {
            if (forOwner || forEveryone) userDenied |= bits & ~user;
            if (forEveryone) otherDenied |= bits & ~other;
        } else {
            if (forOwner || forEveryone) user |= bits & ~userDenied;
            if (forEveryone) other |= bits & ~otherDenied;
        }
    }
    return (f.mode & 07070) | (user << 6) | other;
}

// Gives the caller a LocalAlloc copy of a self-relative descriptor and pointers to its parts.
DWORD HandOut(const std::vector<BYTE>& bytes, PSID* owner, PSID* group, PACL* dacl, PACL* sacl,
              PSECURITY_DESCRIPTOR* sd) {
    void* block = LocalAlloc(LMEM_FIXED, bytes.size());
    if (!block) return ERROR_NOT_ENOUGH_MEMORY;
    std::memcpy(block, bytes.data(), bytes.size());
    detail::SecurityParts parts;
    // Parses the copy, not the vector, so the part pointers stay valid until the caller frees the
    // block.
    detail::ReadSecurityDescriptor(block, parts);
    if (owner) *owner = parts.owner;
    if (group) *group = parts.group;
    if (dacl) *dacl = const_cast<PACL>(parts.dacl);
    // No descriptor built here carries a SACL, so a caller who asks for one gets null.
    if (sacl) *sacl = nullptr;
    *sd = block;
    return ERROR_SUCCESS;
}

}  // namespace

GENERIC_MAPPING detail::FileGenericMapping() {
    return {FILE_GENERIC_READ, FILE_GENERIC_WRITE, FILE_GENERIC_EXECUTE, FILE_ALL_ACCESS};
}

DWORD GetNamedSecurityInfoW(LPCWSTR name, SE_OBJECT_TYPE type, SECURITY_INFORMATION what, PSID* owner, PSID* group,
                            PACL* dacl, PACL* sacl, PSECURITY_DESCRIPTOR* sd) {
    if (type != SE_FILE_OBJECT) return ERROR_NOT_SUPPORTED;
    // The part pointers refer into the block returned through sd; without sd the caller could
    // neither keep nor free it.
    if (!sd && (owner || group || dacl || sacl)) return ERROR_INVALID_PARAMETER;
    if ((what & SACL_SECURITY_INFORMATION) && !detail::CurrentIdentity().administrator) return ERROR_PRIVILEGE_NOT_HELD;
    FileFacts f;
    // ERROR_SUCCESS is 0, so any other code ends the call here.
    if (DWORD e = Facts(name, f)) return e;
    std::vector<BYTE> bytes;
    {
        std::lock_guard<std::mutex> g(g_lock);
        bytes = Build(Read(f), what);
    }
    // With no output wanted, the call just tells whether the file can be resolved.
    if (!sd) return ERROR_SUCCESS;
    return HandOut(bytes, owner, group, dacl, sacl, sd);
}

DWORD GetSecurityInfo(HANDLE handle, SE_OBJECT_TYPE type, SECURITY_INFORMATION what, PSID* owner, PSID* group,
                      PACL* dacl, PACL* sacl, PSECURITY_DESCRIPTOR* sd) {
    // The flags must equal the owner flag exactly; adding any other part is refused instead of
    // being ignored.
    if (type != SE_KERNEL_OBJECT || what != OWNER_SECURITY_INFORMATION || group || dacl || sacl)
        return ERROR_NOT_SUPPORTED;
    if (!sd) return ERROR_INVALID_PARAMETER;
    unsigned uid = 0;
    // The reason for the failure is taken from the thread's last error, so nothing may run between
    // the two calls that could change it.
    if (!sync_detail::NamedObjectOwnerUid(handle, uid)) return GetLastError();
    detail::SidBytes sid = detail::SidForUid(uid);
    return HandOut(detail::BuildSelfRelative(sid.data(), nullptr, nullptr, false), owner, nullptr, nullptr, nullptr, sd);
}

DWORD SetNamedSecurityInfoW(LPWSTR name, SE_OBJECT_TYPE type, SECURITY_INFORMATION what, PSID owner, PSID group,
                            PACL dacl, PACL sacl) {
    (void)sacl;
    if (type != SE_FILE_OBJECT) return ERROR_NOT_SUPPORTED;
    // Either protection flag by itself counts as a DACL write, so the dacl argument is used and
    // the DACL permission check applies.
    if (what & (PROTECTED_DACL_SECURITY_INFORMATION | UNPROTECTED_DACL_SECURITY_INFORMATION))
        what |= DACL_SECURITY_INFORMATION;
    const detail::Identity who = detail::CurrentIdentity();
    if ((what & SACL_SECURITY_INFORMATION) && !who.administrator) return ERROR_PRIVILEGE_NOT_HELD;
    // Held from resolving the file to saving, so that two threads changing different parts of one
    // descriptor do not lose each other's change.
    std::lock_guard<std::mutex> g(g_lock);
    FileFacts f;
    if (DWORD e = Facts(name, f)) return e;
    // Judged by the uid the file had on entry, before the owner step below rewrites f.uid.
    const bool mayWriteDac = who.administrator || who.uid == f.uid;
    Current c = Read(f);
    const std::string path = f.real;
    if (what & OWNER_SECURITY_INFORMATION) {
        if (!IsValidSid(owner)) return ERROR_INVALID_OWNER;
        auto uid = UidOfSid(owner);
        if (!uid) return ERROR_INVALID_OWNER;
        // Without administrator rights the owner may be set just to a SID that stands for the
        // current uid.
        if (!who.administrator && *uid != f.uid) return ERROR_ACCESS_DENIED;
        // The gid of -1 tells chown to leave the group alone, and the call is skipped when the uid
        // stays the same.
        if (*uid != f.uid && ::chown(path.c_str(), *uid, static_cast<gid_t>(-1)) != 0) return ErrorOf(errno);
        c.owner.assign(static_cast<BYTE*>(owner), static_cast<BYTE*>(owner) + GetLengthSid(owner));
        // ModeOfDacl below matches entries against f.uid, so it has to see the new owner.
        f.uid = *uid;
    }
    // The group lives in the saved descriptor alone; the file's Linux gid is not changed.
    if (what & GROUP_SECURITY_INFORMATION) {
        if (!mayWriteDac) return ERROR_ACCESS_DENIED;
        if (!IsValidSid(group)) return ERROR_INVALID_PARAMETER;
        c.group.assign(static_cast<BYTE*>(group), static_cast<BYTE*>(group) + GetLengthSid(group));
    }
    if (what & DACL_SECURITY_INFORMATION) {
        if (!mayWriteDac) return ERROR_ACCESS_DENIED;
        if (dacl && !IsValidAcl(dacl)) return ERROR_INVALID_ACL;
        c.daclPresent = true;
        c.dacl.clear();
        // A null dacl leaves the vector empty with daclPresent set, which is a null DACL.
        if (dacl) c.dacl.assign(reinterpret_cast<BYTE*>(dacl), reinterpret_cast<BYTE*>(dacl) + dacl->AclSize);
        // With neither flag the earlier protected state stays; with both, the unprotect step runs
        // last and wins.
        if (what & PROTECTED_DACL_SECURITY_INFORMATION) c.control |= SE_DACL_PROTECTED;
        if (what & UNPROTECTED_DACL_SECURITY_INFORMATION) c.control &= ~SE_DACL_PROTECTED;
        // Computed after the owner and DACL in c are updated, as it reads both.
        const mode_t mode = ModeOfDacl(f, c);
        if ((mode & 07777) != (f.mode & 07777) && ::chmod(path.c_str(), mode & 07777) != 0) return ErrorOf(errno);
    }
    // The chown or chmod may have moved nothing that identifies the file; store under the same key.
    if (!Store(f, Build(c, OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION)))
        return ERROR_ACCESS_DENIED;
    return ERROR_SUCCESS;
}

// Works on lists in memory and sets *newAcl as its last step, so a failed call leaves the caller's
// pointer alone. Entries are applied in order, each seeing the result of those before it.
DWORD SetEntriesInAclW(ULONG count, PEXPLICIT_ACCESS_W entries, PACL oldAcl, PACL* newAcl) {
    if (!newAcl || (count && !entries)) return ERROR_INVALID_PARAMETER;
    if (oldAcl && !IsValidAcl(oldAcl)) return ERROR_INVALID_ACL;
    // Kept apart so they can be joined in the order Windows expects: explicit denials, explicit
    // grants, inherited entries. The changes below touch the explicit lists and leave inherited
    // entries as they are.
    std::vector<detail::AceEntry> explicitDeny, explicitAllow, inherited;
    for (const detail::AceEntry& ace : detail::ReadAcl(oldAcl)) {
        if (ace.flags & INHERITED_ACE)
            inherited.push_back(ace);
        else
            (ace.type == ACCESS_DENIED_ACE_TYPE ? explicitDeny : explicitAllow).push_back(ace);
    }
    for (ULONG i = 0; i < count; ++i) {
        const EXPLICIT_ACCESS_W& e = entries[i];
        detail::SidBytes sid;
        if (e.Trustee.TrusteeForm == TRUSTEE_IS_SID) {
            // In this form the name field holds a SID pointer, not text.
            auto* p = reinterpret_cast<PSID>(e.Trustee.ptstrName);
            if (!IsValidSid(p)) return ERROR_INVALID_SID;
            sid.assign(static_cast<BYTE*>(p), static_cast<BYTE*>(p) + GetLengthSid(p));
        } else if (e.Trustee.TrusteeForm == TRUSTEE_IS_NAME) {
            if (!e.Trustee.ptstrName) return ERROR_INVALID_PARAMETER;
            if (_wcsicmp(e.Trustee.ptstrName, u"CURRENT_USER") == 0) {
                sid = detail::CurrentIdentity().userSid;
            } else {
                BYTE buffer[SECURITY_MAX_SID_SIZE];
                // Goes in as the buffer size and comes back as the SID's real length, which the
                // assign below relies on.
                DWORD size = sizeof buffer;
                WCHAR domain[256];
                DWORD domainChars = 256;
                SID_NAME_USE use;
                if (!LookupAccountNameW(nullptr, e.Trustee.ptstrName, buffer, &size, domain, &domainChars, &use))
                    return ERROR_NONE_MAPPED;
                sid.assign(buffer, buffer + size);
            }
        } else {
            return ERROR_INVALID_PARAMETER;
        }
        // Keeps the four inheritance bits and drops INHERITED_ACE (0x10), so a later merge treats
        // the new entry as explicit.
        const BYTE flags = static_cast<BYTE>(e.grfInheritance & 0x0F);
        // Removes each entry of this trustee from a list, whatever its flags or rights.
        auto drop = [&](std::vector<detail::AceEntry>& list) {
            std::erase_if(list, [&](const detail::AceEntry& a) { return a.sid == sid; });
        };
        switch (e.grfAccessMode) {
            case NOT_USED_ACCESS: break;
            case SET_ACCESS:
                drop(explicitDeny);
                drop(explicitAllow);
                explicitAllow.push_back({ACCESS_ALLOWED_ACE_TYPE, flags, e.grfAccessPermissions, sid});
                break;
            // Rights are added to an entry with the same trustee and the same flags: 0x00120089
            // plus 0x001200A0 gives 0x001200A9. With other flags a new entry is needed, because
            // merging would change what children inherit. Existing denials stay and still come
            // first.
            case GRANT_ACCESS: {
                bool merged = false;
                for (auto& a : explicitAllow)
                    if (a.sid == sid && a.flags == flags) {
                        a.mask |= e.grfAccessPermissions;
                        merged = true;
                    }
                if (!merged) explicitAllow.push_back({ACCESS_ALLOWED_ACE_TYPE, flags, e.grfAccessPermissions, sid});
                break;
            }
            case DENY_ACCESS:
                // The trustee's grants stay in the list; the denial overrides them because it is
                // placed ahead.
                explicitDeny.push_back({ACCESS_DENIED_ACE_TYPE, flags, e.grfAccessPermissions, sid});
                break;
            case REVOKE_ACCESS:
                drop(explicitDeny);
                drop(explicitAllow);
                break;
            // The audit modes end here, as these lists hold no audit entries.
            default: return ERROR_INVALID_PARAMETER;
        }
    }
    std::vector<detail::AceEntry> all = explicitDeny;
    all.insert(all.end(), explicitAllow.begin(), explicitAllow.end());
    all.insert(all.end(), inherited.begin(), inherited.end());
    std::vector<BYTE> acl = detail::BuildAcl(all);
    void* out = LocalAlloc(LMEM_FIXED, acl.size());
    if (!out) return ERROR_NOT_ENOUGH_MEMORY;
    std::memcpy(out, acl.data(), acl.size());
    *newAcl = static_cast<PACL>(out);
    return ERROR_SUCCESS;
}

}  // namespace win
