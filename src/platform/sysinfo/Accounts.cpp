/*
 * Keeps local user accounts and group memberships in a SQLite database and answers the NetUser and
 * NetLocalGroup calls from it. A change checks its arguments, the server name and the caller's
 * administrator right, opens a Database for writing, runs Statements inside that one transaction
 * and commits; a return before the commit rolls back through the destructor. Look-ups open the
 * database read-only and find nothing when it is missing. Accounts are keyed by RID, found by an
 * upper-case copy of the name, and tied to groups by full SID. Statements must be destroyed before
 * their Database, which declaring them after it ensures.
 */
#include "platform/sysinfo/Accounts.h"

#include "platform/rt/Root.h"
#include "platform/rt/WinError.h"
#include "platform/security/Account.h"
#include "platform/sysinfo/ComputerName.h"
#include "platform/text/Text.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace win {
namespace {

// The count is stored with each hash, so a new value affects new passwords only; rows written
// before are still verified with their own count.
constexpr int kHashRounds = 100000;
constexpr std::size_t kSaltBytes = 16;
// LocalPasswordMatches compares lengths first, so rows holding a hash of another length stop
// matching if this changes.
constexpr std::size_t kHashBytes = 32;
constexpr std::size_t kMaxNameChars = 20;

struct BuiltinGroup {
    const char16_t* name;
    DWORD rid;
};
// The built-in groups of the machine, as Win32_Group lists them.
constexpr BuiltinGroup kGroups[] = {
    {u"Administrators", 544},
    {u"Users", 545},
    {u"Guests", 546},
    {u"Power Users", 547},
    {u"Remote Desktop Users", 555},
    {u"Network Configuration Operators", 556},
    {u"Performance Monitor Users", 558},
    {u"Event Log Readers", 573},
    {u"Remote Management Users", 580},
};

// Works one UTF-16 unit at a time. The result goes into the UNIQUE column folded, so Bob and BOB
// both become BOB and cannot both be accounts; a look-up by name has to fold the same way.
std::u16string Fold(std::u16string_view s) {
    std::u16string out(s);
    for (auto& c : out) c = towupper(c);
    return out;
}

// A null text field is stored as an empty string, not as SQL NULL.
std::u16string Text(LPCWSTR p) { return p ? std::u16string(p) : std::u16string(); }

// Ignores case. The pointer leads into kGroups and stays valid for the life of the program; null
// means a null name or no such group.
const BuiltinGroup* FindGroup(LPCWSTR name) {
    if (!name) return nullptr;
    for (const BuiltinGroup& g : kGroups)
        if (_wcsicmp(g.name, name) == 0) return &g;
    return nullptr;
}

// Builds an account's SID from the machine's: byte 1 counts the sub-authorities, so it goes up by
// one and the RID is appended as four bytes. A 24-byte SID with four sub-authorities becomes 28
// bytes with five.
detail::SidBytes AccountSid(DWORD rid) {
    detail::SidBytes sid = detail::MachineDomainSid();
    sid[1] = static_cast<BYTE>(sid[1] + 1);
    const std::size_t at = sid.size();
    sid.resize(at + 4);
    std::memcpy(&sid[at], &rid, 4);
    return sid;
}

// The RID of a SID of the machine domain that lies in the database's range.
bool AccountRid(PSID sid, DWORD& rid) {
    if (!IsValidSid(sid)) return false;
    const detail::SidBytes domain = detail::MachineDomainSid();
    const DWORD len = GetLengthSid(sid);
    const auto* s = static_cast<const BYTE*>(sid);
    // Reverses AccountSid: the SID must be four bytes longer than the domain's, count one more
    // sub-authority, and agree in the bytes from 2 up to the RID. The length test comes first, so
    // the comparison stays inside the SID.
    if (len != domain.size() + 4 || s[1] != domain[1] + 1 || std::memcmp(s + 2, domain.data() + 2, domain.size() - 2) != 0)
        return false;
    std::memcpy(&rid, s + len - 4, 4);
    return rid >= detail::kLocalAccountRidBase;
}

// ---- the database

std::string DatabaseFile() { return PlatformRoot() + "/accounts/sam.db"; }

// One prepared statement, finalized with the object. The results of prepare and bind are not
// reported; a statement that failed to prepare makes Step return SQLITE_ERROR, so a caller that
// checks Step or Done sees it. Parameters count from 1, result columns from 0.
class Statement {
public:
    Statement(sqlite3* db, const char* sql) { sqlite3_prepare_v2(db, sql, -1, &m_s, nullptr); }
    ~Statement() { sqlite3_finalize(m_s); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    bool Ok() const { return m_s != nullptr; }
    Statement& Bind(int at, std::int64_t v) {
        sqlite3_bind_int64(m_s, at, v);
        return *this;
    }
    Statement& Bind(int at, const std::u16string& v) {
        const std::string u = Utf16ToUtf8(v);
        // SQLITE_TRANSIENT makes SQLite copy the bytes, which is needed because u is gone when
        // Bind returns.
        sqlite3_bind_text(m_s, at, u.data(), static_cast<int>(u.size()), SQLITE_TRANSIENT);
        return *this;
    }
    Statement& Bind(int at, const std::vector<BYTE>& v) {
        sqlite3_bind_blob(m_s, at, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
        return *this;
    }
    int Step() { return m_s ? sqlite3_step(m_s) : SQLITE_ERROR; }
    // For statements that return no rows. True means it ran to its end, also when an UPDATE or
    // DELETE matched nothing.
    bool Done() { return Step() == SQLITE_DONE; }
    std::int64_t Int(int col) const { return sqlite3_column_int64(m_s, col); }
    std::u16string Str(int col) const {
        // The text is fetched before its size, so sqlite3_column_bytes reports the length of this
        // UTF-8 form. SQL NULL reads as an empty string.
        const auto* t = reinterpret_cast<const char*>(sqlite3_column_text(m_s, col));
        return t ? Utf8ToUtf16(std::string(t, static_cast<std::size_t>(sqlite3_column_bytes(m_s, col)))) : u"";
    }
    std::vector<BYTE> Blob(int col) const {
        const auto* b = static_cast<const BYTE*>(sqlite3_column_blob(m_s, col));
        return b ? std::vector<BYTE>(b, b + sqlite3_column_bytes(m_s, col)) : std::vector<BYTE>{};
    }

private:
    sqlite3_stmt* m_s = nullptr;
};

// One connection, and for writers one transaction that ends with Commit or with the rollback in
// the destructor. The connection is opened without SQLite's own mutex, so two threads must not use
// it at once; the functions below each open their own.
class Database {
public:
    // Writers create the database (0600 in a 0700 folder: it holds the password hashes) and
    // take its write lock at once; readers find nothing when there is no database yet.
    static std::unique_ptr<Database> Open(bool write) {
        const std::string file = write ? PlatformPath("accounts/sam.db") : DatabaseFile();
        struct stat st;
        if (!write && ::stat(file.c_str(), &st) != 0) return nullptr;
        if (write) ::chmod(file.substr(0, file.rfind('/')).c_str(), 0700);
        auto db = std::unique_ptr<Database>(new Database);
        const int flags = write ? SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE : SQLITE_OPEN_READONLY;
        // A mask of 077 removes group and other access from a new file: SQLite's default 0644
        // becomes 0600. The mask belongs to the whole process, so the old one is put back right
        // after the open.
        const mode_t old = ::umask(077);
        const int rc = sqlite3_open_v2(file.c_str(), &db->m_db, flags | SQLITE_OPEN_NOMUTEX, nullptr);
        ::umask(old);
        if (rc != SQLITE_OK) return nullptr;
        // A writer that finds another one at work waits up to 30 s for the lock in BEGIN
        // IMMEDIATE; after that Open returns null.
        sqlite3_busy_timeout(db->m_db, 30000);
        if (write) {
            // IMMEDIATE takes the write lock before anything is read, so what a caller then
            // checks, such as a free name or the next RID, cannot be changed by another writer
            // until it commits.
            if (!db->Exec("BEGIN IMMEDIATE") ||
                !db->Exec("CREATE TABLE IF NOT EXISTS users(rid INTEGER PRIMARY KEY, name TEXT NOT NULL,"
                          " folded TEXT NOT NULL UNIQUE, salt BLOB, hash BLOB, rounds INTEGER,"
                          " home_dir TEXT, comment TEXT, script_path TEXT, full_name TEXT, usr_comment TEXT,"
                          " parms TEXT, workstations TEXT, profile TEXT, home_dir_drive TEXT,"
                          " priv INTEGER, flags INTEGER, auth_flags INTEGER, acct_expires INTEGER,"
                          " max_storage INTEGER, country_code INTEGER, code_page INTEGER,"
                          " primary_group INTEGER, password_expired INTEGER);"
                          "CREATE TABLE IF NOT EXISTS members(grp INTEGER NOT NULL, sid BLOB NOT NULL,"
                          " PRIMARY KEY(grp, sid));"
                          "CREATE TABLE IF NOT EXISTS meta(k TEXT PRIMARY KEY, v INTEGER)"))
                return nullptr;
            db->m_inWrite = true;
        }
        return db;
    }
    ~Database() {
        if (m_inWrite) Exec("ROLLBACK");
        sqlite3_close(m_db);
    }
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    sqlite3* Handle() const { return m_db; }
    bool Exec(const char* sql) { return sqlite3_exec(m_db, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }
    bool Commit() {
        if (!Exec("COMMIT")) return false;
        // Cleared only on success, so a failed COMMIT is still followed by the rollback in the
        // destructor.
        m_inWrite = false;
        return true;
    }

private:
    Database() = default;
    sqlite3* m_db = nullptr;
    bool m_inWrite = false;
};

// The order is a contract: ReadAccount reads by these positions, 0 for rid to 19 for
// password_expired, and BindFields uses the same numbers from 2 on as parameters. Salt, hash and
// rounds are left out, so a LocalAccount read here does not carry them.
constexpr const char* kColumns =
    "rid, name, home_dir, comment, script_path, full_name, usr_comment, parms, workstations, profile,"
    " home_dir_drive, priv, flags, auth_flags, acct_expires, max_storage, country_code, code_page,"
    " primary_group, password_expired";

// The statement must stand on a row of a SELECT of kColumns. The SID is not a column: it is
// computed from the RID and the machine's SID at each read.
detail::LocalAccount ReadAccount(const Statement& s) {
    detail::LocalAccount a;
    a.rid = static_cast<DWORD>(s.Int(0));
    a.sid = AccountSid(a.rid);
    a.name = s.Str(1);
    a.homeDir = s.Str(2);
    a.comment = s.Str(3);
    a.scriptPath = s.Str(4);
    a.fullName = s.Str(5);
    a.usrComment = s.Str(6);
    a.parms = s.Str(7);
    a.workstations = s.Str(8);
    a.profile = s.Str(9);
    a.homeDirDrive = s.Str(10);
    a.priv = static_cast<DWORD>(s.Int(11));
    a.flags = static_cast<DWORD>(s.Int(12));
    a.authFlags = static_cast<DWORD>(s.Int(13));
    a.acctExpires = static_cast<DWORD>(s.Int(14));
    a.maxStorage = static_cast<DWORD>(s.Int(15));
    a.countryCode = static_cast<DWORD>(s.Int(16));
    a.codePage = static_cast<DWORD>(s.Int(17));
    a.primaryGroupId = static_cast<DWORD>(s.Int(18));
    a.passwordExpired = static_cast<DWORD>(s.Int(19));
    return a;
}

std::optional<detail::LocalAccount> Find(Database& db, std::u16string_view name) {
    Statement s(db.Handle(), (std::string("SELECT ") + kColumns + " FROM users WHERE folded = ?1").c_str());
    if (!s.Ok()) return std::nullopt;
    s.Bind(1, Fold(name));
    if (s.Step() != SQLITE_ROW) return std::nullopt;
    return ReadAccount(s);
}

// The salted hash of a password; the UTF-8 copy is wiped.
bool HashPassword(std::u16string_view password, const std::vector<BYTE>& salt, int rounds, std::vector<BYTE>& hash) {
    std::string utf8 = Utf16ToUtf8(password);
    hash.assign(kHashBytes, 0);
    const bool ok = PKCS5_PBKDF2_HMAC(utf8.data(), static_cast<int>(utf8.size()), salt.data(),
                                      static_cast<int>(salt.size()), rounds, EVP_sha256(), static_cast<int>(hash.size()),
                                      hash.data()) == 1;
    OPENSSL_cleanse(utf8.data(), utf8.size());
    return ok;
}

// Gives the row a fresh random salt, so equal passwords yield different hashes, and saves salt,
// hash and round count together because checking needs all three. A null password is stored as the
// hash of the empty one.
bool StorePassword(Database& db, DWORD rid, LPCWSTR password) {
    std::vector<BYTE> salt(kSaltBytes), hash;
    if (RAND_bytes(salt.data(), static_cast<int>(salt.size())) != 1) return false;
    if (!HashPassword(password ? std::u16string_view(password) : std::u16string_view(), salt, kHashRounds, hash))
        return false;
    Statement s(db.Handle(), "UPDATE users SET salt = ?1, hash = ?2, rounds = ?3 WHERE rid = ?4");
    s.Bind(1, salt).Bind(2, hash).Bind(3, kHashRounds).Bind(4, rid);
    return s.Done();
}

// The fields a level-4 record sets, bound as ?2 to ?19 in the order of kColumns after the name.
void BindFields(Statement& s, const USER_INFO_4& u, DWORD priv) {
    s.Bind(2, Text(u.usri4_home_dir))
        .Bind(3, Text(u.usri4_comment))
        .Bind(4, Text(u.usri4_script_path))
        .Bind(5, Text(u.usri4_full_name))
        .Bind(6, Text(u.usri4_usr_comment))
        .Bind(7, Text(u.usri4_parms))
        .Bind(8, Text(u.usri4_workstations))
        .Bind(9, Text(u.usri4_profile))
        .Bind(10, Text(u.usri4_home_dir_drive))
        .Bind(11, priv)
        .Bind(12, u.usri4_flags)
        .Bind(13, u.usri4_auth_flags)
        .Bind(14, u.usri4_acct_expires)
        .Bind(15, u.usri4_max_storage)
        .Bind(16, u.usri4_country_code)
        .Bind(17, u.usri4_code_page)
        .Bind(18, u.usri4_primary_group_id)
        .Bind(19, u.usri4_password_expired);
}

// Refuses field values for both NetUserAdd and NetUserSetInfo. One field is reported through
// parmErr, which may be null; with both wrong it is the flags, which are tested first.
NET_API_STATUS CheckFields(const USER_INFO_4& u, LPDWORD parmErr) {
    DWORD field = 0;
    if (!(u.usri4_flags & UF_NORMAL_ACCOUNT))
        field = USER_FLAGS_PARMNUM;
    else if (u.usri4_primary_group_id != DOMAIN_GROUP_RID_USERS)
        field = USER_PRIMARY_GROUP_PARMNUM;
    if (!field) return NERR_Success;
    if (parmErr) *parmErr = field;
    return ERROR_INVALID_PARAMETER;
}

// The length counts UTF-16 units. Names of dots and blanks alone are refused: ". ." fails, "a.b"
// passes.
bool ValidAccountName(std::u16string_view name) {
    if (name.empty() || name.size() > kMaxNameChars) return false;
    bool onlyDotsAndBlanks = true;
    for (char16_t c : name) {
        if (c < 0x20 || std::u16string_view(u"\"/\\[]:;|=,+*?<>").find(c) != std::u16string_view::npos) return false;
        if (c != u'.' && c != u' ') onlyDotsAndBlanks = false;
    }
    return !onlyDotsAndBlanks;
}

bool CallerIsAdministrator() { return detail::CurrentIdentity().administrator; }

// Whether the name is an account or group that the database does not hold: a Linux user, the
// identity the process acts as, a well-known account or group.
bool NameOutsideDatabase(LPCWSTR name, SID_NAME_USE& use) {
    BYTE sid[SECURITY_MAX_SID_SIZE];
    DWORD sidBytes = sizeof sid;
    WCHAR domain[256];
    DWORD domainChars = 256;
    if (!LookupAccountNameW(nullptr, name, sid, &sidBytes, domain, &domainChars, &use)) return false;
    DWORD rid = 0;
    // A SID that AccountRid accepts lies in the database's own range, so its name does not count
    // as outside. Callers read use only when the answer is true.
    return !AccountRid(sid, rid);
}

// The SID of a member text, or the status that refuses it.
NET_API_STATUS MemberSid(LPCWSTR text, detail::SidBytes& sid) {
    if (!text || !*text) return ERROR_NO_SUCH_MEMBER;
    BYTE buffer[SECURITY_MAX_SID_SIZE];
    DWORD sidBytes = sizeof buffer;
    WCHAR domain[256];
    DWORD domainChars = 256;
    SID_NAME_USE use = SidTypeUnknown;
    if (!LookupAccountNameW(nullptr, text, buffer, &sidBytes, domain, &domainChars, &use)) return ERROR_NO_SUCH_MEMBER;
    // Local groups and domains cannot be members; a user or a well-known group passes.
    if (use == SidTypeAlias || use == SidTypeDomain) return ERROR_INVALID_MEMBER;
    sid.assign(buffer, buffer + sidBytes);
    return NERR_Success;
}

// Shared body of both membership calls. The change is all or nothing: if A and B are to be added
// and B is already a member, the caller gets ERROR_MEMBER_IN_ALIAS and A is not added either.
NET_API_STATUS ChangeMembers(LPCWSTR server, LPCWSTR groupName, DWORD level, LPBYTE buffer, DWORD totalEntries,
                             bool add) {
    if (!groupName || (totalEntries && !buffer)) return ERROR_INVALID_PARAMETER;
    if (level != 3) return ERROR_INVALID_LEVEL;
    if (!detail::IsLocalServerName(server)) return ERROR_BAD_NETPATH;
    if (!CallerIsAdministrator()) return ERROR_ACCESS_DENIED;
    const BuiltinGroup* group = FindGroup(groupName);
    if (!group) return NERR_GroupNotFound;
    std::vector<detail::SidBytes> sids;
    const auto* members = reinterpret_cast<const LOCALGROUP_MEMBERS_INFO_3*>(buffer);
    // Names are resolved before the database is opened for writing, so a refused one returns
    // without creating it or waiting for its write lock.
    for (DWORD i = 0; i < totalEntries; ++i) {
        detail::SidBytes sid;
        if (NET_API_STATUS st = MemberSid(members[i].lgrmi3_domainandname, sid); st != NERR_Success) return st;
        // An account named twice in one call counts once; otherwise the second INSERT would break
        // the primary key (grp, sid).
        if (std::find(sids.begin(), sids.end(), sid) == sids.end()) sids.push_back(std::move(sid));
    }
    auto db = Database::Open(true);
    if (!db) return NERR_InternalError;
    for (const auto& sid : sids) {
        Statement s(db->Handle(), "SELECT 1 FROM members WHERE grp = ?1 AND sid = ?2");
        s.Bind(1, group->rid).Bind(2, sid);
        const bool member = s.Step() == SQLITE_ROW;
        if (add && member) return ERROR_MEMBER_IN_ALIAS;
        if (!add && !member) return ERROR_MEMBER_NOT_IN_ALIAS;
    }
    for (const auto& sid : sids) {
        Statement s(db->Handle(), add ? "INSERT INTO members(grp, sid) VALUES(?1, ?2)"
                                      : "DELETE FROM members WHERE grp = ?1 AND sid = ?2");
        s.Bind(1, group->rid).Bind(2, sid);
        if (!s.Done()) return NERR_InternalError;
    }
    return db->Commit() ? NERR_Success : NERR_InternalError;
}

// The database account a change names, or the status that refuses the change.
NET_API_STATUS AccountToChange(Database& db, LPCWSTR userName, detail::LocalAccount& account) {
    if (auto found = Find(db, userName)) {
        SID_NAME_USE use;
        // A Linux user or the process's identity of the same name comes first in every look-up.
        if (NameOutsideDatabase(userName, use)) return ERROR_ACCESS_DENIED;
        account = *found;
        return NERR_Success;
    }
    SID_NAME_USE use;
    // The database has no such row, but the name can still be a user known elsewhere: that gives
    // ERROR_ACCESS_DENIED, while a group or an unknown name gives NERR_UserNotFound.
    if (NameOutsideDatabase(userName, use) && use == SidTypeUser) return ERROR_ACCESS_DENIED;
    return NERR_UserNotFound;
}

}  // namespace

// Creates the account, its RID and its password hash in one transaction, so a failure leaves no
// half-made row and uses up no RID. parmErr is written only when priv, the flags or the primary
// group is refused.
NET_API_STATUS NetUserAdd(LPCWSTR server, DWORD level, LPBYTE buffer, LPDWORD parmErr) {
    if (!buffer) return ERROR_INVALID_PARAMETER;
    if (level != 4) return ERROR_INVALID_LEVEL;
    if (!detail::IsLocalServerName(server)) return ERROR_BAD_NETPATH;
    if (!CallerIsAdministrator()) return ERROR_ACCESS_DENIED;
    const auto& u = *reinterpret_cast<const USER_INFO_4*>(buffer);
    if (!u.usri4_name || !ValidAccountName(u.usri4_name)) return NERR_BadUsername;
    if (u.usri4_priv != USER_PRIV_USER) {
        if (parmErr) *parmErr = USER_PRIV_PARMNUM;
        return ERROR_INVALID_PARAMETER;
    }
    if (NET_API_STATUS st = CheckFields(u, parmErr); st != NERR_Success) return st;
    if (FindGroup(u.usri4_name) || _wcsicmp(u.usri4_name, detail::NetBiosName().c_str()) == 0) return NERR_GroupExists;
    if (SID_NAME_USE use; NameOutsideDatabase(u.usri4_name, use))
        return use == SidTypeUser ? NERR_UserExists : NERR_GroupExists;
    auto db = Database::Open(true);
    if (!db) return NERR_InternalError;
    // Checked under the write lock, so of two processes adding the same name the second sees the
    // first one's row.
    if (Find(*db, u.usri4_name)) return NERR_UserExists;
    // RIDs are never given out twice, so a SID left in an ACL never names a later account.
    std::int64_t rid = detail::kLocalAccountRidBase;
    {
        Statement s(db->Handle(), "SELECT v FROM meta WHERE k = 'next_rid'");
        // No row yet means this is the first account, which gets kLocalAccountRidBase; the next
        // one gets that plus 1. NetUserDel does not lower the counter.
        if (s.Step() == SQLITE_ROW) rid = s.Int(0);
    }
    // A RID has 32 bits in a SID; the cast to DWORD below would turn 0x100000000 into 0.
    if (rid > 0xFFFFFFFFll) return NERR_InternalError;
    {
        Statement s(db->Handle(), "INSERT OR REPLACE INTO meta(k, v) VALUES('next_rid', ?1)");
        s.Bind(1, rid + 1);
        if (!s.Done()) return NERR_InternalError;
    }
    Statement s(db->Handle(),
                "INSERT INTO users(rid, name, folded, home_dir, comment, script_path, full_name, usr_comment, parms,"
                " workstations, profile, home_dir_drive, priv, flags, auth_flags, acct_expires, max_storage,"
                " country_code, code_page, primary_group, password_expired)"
                " VALUES(?1, ?20, ?21, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19)");
    // The name and its folded form take ?20 and ?21, which leaves ?2 to ?19 to BindFields with the
    // same numbers as in the UPDATE of NetUserSetInfo.
    s.Bind(1, rid).Bind(20, Text(u.usri4_name)).Bind(21, Fold(u.usri4_name));
    BindFields(s, u, USER_PRIV_USER);
    if (!s.Done() || !StorePassword(*db, static_cast<DWORD>(rid), u.usri4_password)) return NERR_InternalError;
    return db->Commit() ? NERR_Success : NERR_InternalError;
}

// Level 4 replaces the stored fields except the name and priv, which keep their values whatever
// the record says; level 1003 sets the password alone.
NET_API_STATUS NetUserSetInfo(LPCWSTR server, LPCWSTR userName, DWORD level, LPBYTE buffer, LPDWORD parmErr) {
    if (!userName || !buffer) return ERROR_INVALID_PARAMETER;
    if (level != 4 && level != 1003) return ERROR_INVALID_LEVEL;
    if (!detail::IsLocalServerName(server)) return ERROR_BAD_NETPATH;
    if (!CallerIsAdministrator()) return ERROR_ACCESS_DENIED;
    auto db = Database::Open(true);
    if (!db) return NERR_InternalError;
    detail::LocalAccount account;
    if (NET_API_STATUS st = AccountToChange(*db, userName, account); st != NERR_Success) return st;
    if (level == 4)
        if (NET_API_STATUS st = CheckFields(*reinterpret_cast<const USER_INFO_4*>(buffer), parmErr); st != NERR_Success)
            return st;
    LPCWSTR password = nullptr;
    if (level == 1003) {
        password = reinterpret_cast<const USER_INFO_1003*>(buffer)->usri1003_password;
        if (!password) return ERROR_INVALID_PARAMETER;
    } else {
        const auto& u = *reinterpret_cast<const USER_INFO_4*>(buffer);
        password = u.usri4_password;
        Statement s(db->Handle(),
                    "UPDATE users SET home_dir = ?2, comment = ?3, script_path = ?4, full_name = ?5, usr_comment = ?6,"
                    " parms = ?7, workstations = ?8, profile = ?9, home_dir_drive = ?10, priv = ?11, flags = ?12,"
                    " auth_flags = ?13, acct_expires = ?14, max_storage = ?15, country_code = ?16, code_page = ?17,"
                    " primary_group = ?18, password_expired = ?19 WHERE rid = ?1");
        s.Bind(1, account.rid);
        BindFields(s, u, account.priv);
        if (!s.Done()) return NERR_InternalError;
    }
    // A null password can only come from level 4 here and keeps the old one; an empty string does
    // set an empty password.
    if (password && !StorePassword(*db, account.rid, password)) return NERR_InternalError;
    return db->Commit() ? NERR_Success : NERR_InternalError;
}

NET_API_STATUS NetUserDel(LPCWSTR server, LPCWSTR userName) {
    if (!userName) return ERROR_INVALID_PARAMETER;
    if (!detail::IsLocalServerName(server)) return ERROR_BAD_NETPATH;
    if (!CallerIsAdministrator()) return ERROR_ACCESS_DENIED;
    auto db = Database::Open(true);
    if (!db) return NERR_InternalError;
    detail::LocalAccount account;
    if (NET_API_STATUS st = AccountToChange(*db, userName, account); st != NERR_Success) return st;
    // There is no group filter: the account's memberships in every group go with it, in the same
    // transaction as its row.
    Statement members(db->Handle(), "DELETE FROM members WHERE sid = ?1");
    members.Bind(1, account.sid);
    Statement user(db->Handle(), "DELETE FROM users WHERE rid = ?1");
    user.Bind(1, account.rid);
    if (!members.Done() || !user.Done()) return NERR_InternalError;
    return db->Commit() ? NERR_Success : NERR_InternalError;
}

NET_API_STATUS NetLocalGroupAddMembers(LPCWSTR server, LPCWSTR groupName, DWORD level, LPBYTE buffer,
                                       DWORD totalEntries) {
    return ChangeMembers(server, groupName, level, buffer, totalEntries, true);
}

NET_API_STATUS NetLocalGroupDelMembers(LPCWSTR server, LPCWSTR groupName, DWORD level, LPBYTE buffer,
                                       DWORD totalEntries) {
    return ChangeMembers(server, groupName, level, buffer, totalEntries, false);
}

namespace detail {

std::optional<LocalAccount> FindLocalAccount(std::u16string_view name) {
    auto db = Database::Open(false);
    if (!db) return std::nullopt;
    return Find(*db, name);
}

std::optional<LocalAccount> FindLocalAccount(PSID sid) {
    DWORD rid = 0;
    if (!AccountRid(sid, rid)) return std::nullopt;
    auto db = Database::Open(false);
    if (!db) return std::nullopt;
    Statement s(db->Handle(), (std::string("SELECT ") + kColumns + " FROM users WHERE rid = ?1").c_str());
    if (!s.Ok()) return std::nullopt;
    s.Bind(1, rid);
    if (s.Step() != SQLITE_ROW) return std::nullopt;
    return ReadAccount(s);
}

// Hashes the given password with the row's own salt and round count and compares the results. An
// unknown user, a missing database or a row without a full-length hash gives false.
bool LocalPasswordMatches(std::u16string_view userName, std::u16string_view password) {
    auto db = Database::Open(false);
    if (!db) return false;
    Statement s(db->Handle(), "SELECT salt, hash, rounds FROM users WHERE folded = ?1");
    s.Bind(1, Fold(userName));
    if (s.Step() != SQLITE_ROW) return false;
    const std::vector<BYTE> salt = s.Blob(0), stored = s.Blob(1);
    std::vector<BYTE> hash;
    return HashPassword(password, salt, static_cast<int>(s.Int(2)), hash) && hash.size() == stored.size() &&
           CRYPTO_memcmp(hash.data(), stored.data(), hash.size()) == 0;
}

}  // namespace detail

namespace test {

bool CheckLocalPassword(std::u16string_view userName, std::u16string_view password) {
    return detail::LocalPasswordMatches(userName, password);
}

// Gives sorted names as domain\name, or an empty list for an unknown group or when there is no
// database. A member whose SID cannot be resolved is listed by the text of its SID instead of
// being dropped.
std::vector<std::u16string> LocalGroupMembers(std::u16string_view groupName) {
    std::vector<std::u16string> names;
    const std::u16string group(groupName);
    const BuiltinGroup* g = FindGroup(group.c_str());
    auto db = g ? Database::Open(false) : nullptr;
    if (!db) return names;
    Statement s(db->Handle(), "SELECT sid FROM members WHERE grp = ?1");
    s.Bind(1, g->rid);
    while (s.Step() == SQLITE_ROW) {
        std::vector<BYTE> sid = s.Blob(0);
        WCHAR name[256], domain[256];
        DWORD nameChars = 256, domainChars = 256;
        SID_NAME_USE use;
        if (LookupAccountSidW(nullptr, sid.data(), name, &nameChars, domain, &domainChars, &use))
            names.push_back(std::u16string(domain) + u"\\" + name);
        else
            names.push_back(detail::SidToString(sid.data()));
    }
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace test
}  // namespace win
