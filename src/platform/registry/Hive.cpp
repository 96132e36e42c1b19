/*
 * Stores one registry hive per SQLite file: keys, values, a change log, mounts and named metadata,
 * each in a table. Get hands out one cached Hive per path, set up by Init with a root key of id 1;
 * DropAll or a fork makes cached hives stale, and the next Get opens the file anew. The other
 * methods run prepared statements on that connection and turn SQLite results into Windows error
 * codes. Names are matched in folded form and shown as first spelled. Methods that change several
 * rows open no transaction themselves; Begin and Commit around them make the steps one unit.
 */
#include "platform/registry/Hive.h"

#include "platform/rt/Root.h"
#include "platform/text/Text.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <sqlite3.h>
#include <unistd.h>

namespace win::detail {
namespace {

// Guards the map and the whole of Get's open, so two threads asking for one path cannot open it
// twice.
std::mutex& CacheLock() {
    static std::mutex m;
    return m;
}
std::map<std::string, std::shared_ptr<Hive>>& Cache() {
    static std::map<std::string, std::shared_ptr<Hive>> c;
    return c;
}
// Each Hive copies this when it opens; raising it makes all earlier ones stale at once, including
// those held only by a caller.
std::atomic<std::uint64_t> g_generation{1};

bool RegisterReset() {
    win::test::OnRootChanged([] { Hive::DropAll(); });
    return true;
}

// The low byte is SQLite's primary code. Init turns on extended codes, so 1032
// (SQLITE_READONLY_DBMOVED) must be cut to 8 (SQLITE_READONLY) to match. Codes without a case,
// such as a busy database or a broken constraint, become ERROR_REGISTRY_IO_FAILED, so a method
// that needs to tell them apart looks at rc itself.
LSTATUS FromSqlite(int rc) {
    switch (rc & 0xFF) {
    case SQLITE_OK:
    case SQLITE_DONE:
    case SQLITE_ROW:
        return ERROR_SUCCESS;
    case SQLITE_NOMEM:
        return ERROR_NOT_ENOUGH_MEMORY;
    case SQLITE_READONLY:
    case SQLITE_PERM:
    case SQLITE_AUTH:
        return ERROR_ACCESS_DENIED;
    case SQLITE_CANTOPEN:
        return ERROR_CANTOPEN;
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
        return ERROR_BADDB;
    default:
        return ERROR_REGISTRY_IO_FAILED;
    }
}

// SQLITE_TRANSIENT makes SQLite take its own copy, which lets callers bind temporaries such as
// FoldName(name).
void BindBytes(sqlite3_stmt* s, int at, const void* data, std::size_t n) {
    if (n == 0)
        sqlite3_bind_zeroblob(s, at, 0);  // an empty blob, never NULL
    else
        sqlite3_bind_blob(s, at, data, static_cast<int>(n), SQLITE_TRANSIENT);
}
void BindBytes(sqlite3_stmt* s, int at, const Bytes& b) { BindBytes(s, at, b.data(), b.size()); }
// Keeps an absent value (NULL) apart from an empty one (a blob of length 0); ReadKey relies on the
// difference.
void BindOptional(sqlite3_stmt* s, int at, const std::optional<Bytes>& b) {
    if (b)
        BindBytes(s, at, *b);
    else
        sqlite3_bind_null(s, at);
}
// Copies the column, because SQLite's pointer ends with the next step or reset. NULL and an empty
// blob both come back empty, so a caller that must tell them apart asks for the column type first.
Bytes ColumnBytes(sqlite3_stmt* s, int col) {
    auto* p = static_cast<const BYTE*>(sqlite3_column_blob(s, col));
    int n = sqlite3_column_bytes(s, col);
    return p ? Bytes(p, p + n) : Bytes();
}
std::u16string ColumnText16(sqlite3_stmt* s, int col) {
    return Utf16FromBytes(sqlite3_column_blob(s, col), static_cast<std::size_t>(sqlite3_column_bytes(s, col)));
}

// Resets a cached statement when the caller is done with it, whatever the path.
struct StmtScope {
    sqlite3_stmt* s;
    explicit StmtScope(sqlite3_stmt* st) : s(st) {}
    // Without the reset, the next bind on the cached statement would be refused and a half-read
    // SELECT would keep its read transaction open.
    ~StmtScope() {
        if (s) {
            sqlite3_reset(s);
            sqlite3_clear_bindings(s);
        }
    }
};

// Computes what one child level receives from its parent's entries; those without
// CONTAINER_INHERIT_ACE stay behind. NO_PROPAGATE_INHERIT_ACE strips the inheritance bits, so the
// entry stops at this child. Otherwise INHERIT_ONLY_ACE is removed, because the entry now applies
// to the child itself: flags 0x0A (container inherit, inherit only) become 0x12.
std::vector<AceEntry> InheritedAces(const std::vector<AceEntry>& parent) {
    std::vector<AceEntry> out;
    for (const AceEntry& a : parent) {
        if (!(a.flags & CONTAINER_INHERIT_ACE)) continue;
        AceEntry c = a;
        if (a.flags & NO_PROPAGATE_INHERIT_ACE)
            c.flags = INHERITED_ACE;
        else
            c.flags = static_cast<BYTE>((a.flags & ~INHERIT_ONLY_ACE) | INHERITED_ACE);
        out.push_back(std::move(c));
    }
    return out;
}

// AUTOINCREMENT never reuses an id, so an id kept after its key was deleted finds no row and not a
// newer key. The unique indexes on folded forbid two siblings or two values whose names differ
// only in case. The script runs at each writable open, hence IF NOT EXISTS.
const char* const kSchema =
    "CREATE TABLE IF NOT EXISTS keys("
    " id INTEGER PRIMARY KEY AUTOINCREMENT, parent INTEGER NOT NULL, name BLOB NOT NULL, folded BLOB NOT NULL,"
    " class BLOB, owner BLOB, dacl_set INTEGER NOT NULL DEFAULT 0, dacl BLOB, written INTEGER NOT NULL);"
    "CREATE UNIQUE INDEX IF NOT EXISTS keys_child ON keys(parent, folded);"
    "CREATE TABLE IF NOT EXISTS vals("
    " seq INTEGER PRIMARY KEY AUTOINCREMENT, key INTEGER NOT NULL, name BLOB NOT NULL, folded BLOB NOT NULL,"
    " type INTEGER NOT NULL, data BLOB NOT NULL);"
    "CREATE UNIQUE INDEX IF NOT EXISTS vals_name ON vals(key, folded);"
    "CREATE INDEX IF NOT EXISTS vals_key ON vals(key);"
    "CREATE TABLE IF NOT EXISTS changes("
    " seq INTEGER PRIMARY KEY AUTOINCREMENT, key INTEGER NOT NULL, chain TEXT NOT NULL, filter INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS mounts("
    " parent TEXT NOT NULL, name BLOB NOT NULL, folded BLOB NOT NULL, file TEXT NOT NULL,"
    " PRIMARY KEY(parent, folded));"
    "CREATE TABLE IF NOT EXISTS meta(name TEXT PRIMARY KEY, value BLOB);";

}  // namespace

// Upper-cases each UTF-16 unit and writes the high byte first, because SQLite compares blobs byte
// by byte: 'a' gives 00 41 and U+0100 gives 01 00, which sort in unit order. With the low byte
// first, U+0100 would come before 'A'.
Bytes FoldName(std::u16string_view name) {
    Bytes out(name.size() * 2);
    for (std::size_t i = 0; i < name.size(); ++i) {
        WCHAR c = win::towupper(name[i]);
        out[2 * i] = static_cast<BYTE>(c >> 8);
        out[2 * i + 1] = static_cast<BYTE>(c & 0xFF);
    }
    return out;
}

Bytes Utf16Bytes(std::u16string_view text) {
    Bytes out(text.size() * 2);
    if (!text.empty()) std::memcpy(out.data(), text.data(), out.size());
    return out;
}

std::u16string Utf16FromBytes(const void* data, std::size_t bytes) {
    std::u16string out(bytes / 2, u'\0');
    if (data && !out.empty()) std::memcpy(out.data(), data, out.size() * 2);
    return out;
}

std::int64_t NowFileTime() {
    // 100 ns ticks since 1601-01-01.
    auto since1970 = std::chrono::system_clock::now().time_since_epoch();
    // The constant is the distance from 1601 to 1970 in ticks, so one second after the start of
    // 1970 gives 116444736010000000.
    return std::chrono::duration_cast<std::chrono::nanoseconds>(since1970).count() / 100 + 116444736000000000LL;
}

// Returns a hive with ERROR_SUCCESS, or null with the reason in status. On a cache hit create,
// owner and dacl play no part; they matter only when the file is opened here. A failed open is not
// cached, so the next call tries again.
std::shared_ptr<Hive> Hive::Get(const std::string& file, bool create, const Bytes& owner, const Bytes& dacl,
                                LSTATUS& status) {
    static const bool registered = RegisterReset();
    (void)registered;
    std::lock_guard<std::mutex> g(CacheLock());
    auto it = Cache().find(file);
    if (it != Cache().end()) {
        if (!it->second->Stale()) {
            status = ERROR_SUCCESS;
            return it->second;
        }
        Cache().erase(it);
    }
    // Tested beforehand so that a missing file reports ERROR_FILE_NOT_FOUND, not the
    // ERROR_CANTOPEN that the open would give.
    if (!create && ::access(file.c_str(), F_OK) != 0) {
        status = ERROR_FILE_NOT_FOUND;
        return nullptr;
    }
    std::shared_ptr<Hive> hive(new Hive());
    hive->m_file = file;
    hive->m_pid = static_cast<int>(::getpid());
    hive->m_generation = g_generation.load();
    // SQLITE_OPEN_NOMUTEX turns off the connection's own locking, so two threads must not use one
    // hive at the same time.
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | (create ? SQLITE_OPEN_CREATE : 0);
    int rc = sqlite3_open_v2(file.c_str(), &hive->m_db, flags, nullptr);
    if (rc != SQLITE_OK) {
        // A hive we may not write is still readable; the key security decides the rest.
        sqlite3_close(hive->m_db);
        hive->m_db = nullptr;
        rc = sqlite3_open_v2(file.c_str(), &hive->m_db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
        if (rc != SQLITE_OK) {
            status = FromSqlite(rc);
            return nullptr;
        }
    }
    status = hive->Init(owner, dacl);
    if (status != ERROR_SUCCESS) return nullptr;
    Cache()[file] = hive;
    return hive;
}

// The map is emptied under the lock, but old is destroyed after its release, so closing databases
// does not hold up Get. The generation goes up inside the lock, so no Get can cache a hive with
// the old number after the swap.
void Hive::DropAll() {
    std::map<std::string, std::shared_ptr<Hive>> old;
    {
        std::lock_guard<std::mutex> g(CacheLock());
        old.swap(Cache());
        g_generation++;
    }
    // Handles still holding a hive keep it alive; it answers as stale from now on.
}

std::uint64_t Hive::Generation() { return g_generation.load(); }

bool Hive::Stale() const {
    return m_generation != g_generation.load() || m_pid != static_cast<int>(::getpid());
}

Hive::~Hive() {
    // A connection inherited through fork belongs to the parent; closing it here would
    // disturb the parent's locks, so the child lets it go.
    if (m_pid != static_cast<int>(::getpid())) return;
    // Statements go first, because sqlite3_close refuses a connection that still has any.
    for (auto& [sql, s] : m_statements) sqlite3_finalize(s);
    if (m_db) sqlite3_close(m_db);
}

// Prepares a fresh connection and, if the file can be written, creates the schema and root key in
// one transaction. A read-only file returns before that, with its tables taken as they are.
LSTATUS Hive::Init(const Bytes& owner, const Bytes& dacl) {
    sqlite3_busy_timeout(m_db, 30000);
    sqlite3_extended_result_codes(m_db, 1);
    // Switching to WAL needs a moment alone with the file; another process may be doing the same.
    for (int i = 0; i < 200; ++i) {
        int rc = sqlite3_exec(m_db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
        // There are up to 200 tries 5 ms apart, about a second of pauses. Any result but busy or
        // locked ends the loop, another failure included, and opening goes on in whatever journal
        // mode the file has.
        if ((rc & 0xFF) != SQLITE_BUSY && (rc & 0xFF) != SQLITE_LOCKED) break;
        ::usleep(5000);
    }
    Exec("PRAGMA synchronous=NORMAL");
    if (sqlite3_db_readonly(m_db, "main") == 1) return ERROR_SUCCESS;
    // Takes the write lock at once, so processes opening a new file together set it up one after
    // the other.
    LSTATUS st = Begin(true);
    if (st != ERROR_SUCCESS) return st;
    st = Exec(kSchema);
    if (st == ERROR_SUCCESS) {
        // An existing root wins through OR IGNORE, so owner and dacl take effect only for a new
        // hive. Parent 0 marks the top, where Chain and EffectiveSecurity stop climbing.
        sqlite3_stmt* s = Prepare(
            "INSERT OR IGNORE INTO keys(id, parent, name, folded, owner, dacl_set, dacl, written)"
            " VALUES(1, 0, x'', x'', ?, 1, ?, ?)");
        StmtScope scope(s);
        if (!s) {
            st = ERROR_REGISTRY_IO_FAILED;
        } else {
            BindBytes(s, 1, owner);
            BindBytes(s, 2, dacl);
            sqlite3_bind_int64(s, 3, NowFileTime());
            st = FromSqlite(sqlite3_step(s));
        }
    }
    if (st != ERROR_SUCCESS) {
        Rollback();
        return st;
    }
    return Commit();
}

// Compiles a statement once and keeps it for the connection's life. The cached object is shared,
// so a method must not call another that uses the same SQL while its own is still being stepped;
// ChildAt may call ReadKey because their texts differ. Null means the SQL could not be prepared,
// and that is not cached.
sqlite3_stmt* Hive::Prepare(const char* sql) {
    auto it = m_statements.find(sql);
    if (it != m_statements.end()) return it->second;
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v3(m_db, sql, -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr) != SQLITE_OK) return nullptr;
    m_statements[sql] = s;
    return s;
}

LSTATUS Hive::Exec(const char* sql) { return FromSqlite(sqlite3_exec(m_db, sql, nullptr, nullptr, nullptr)); }

// Only the outermost call opens a transaction; inner ones just count, so a Begin(true) inside a
// read transaction does not take the write lock. If opening fails the depth is back at 0, and a
// following Commit or Rollback does nothing.
LSTATUS Hive::Begin(bool write) {
    if (m_depth++ > 0) return ERROR_SUCCESS;
    m_failed = false;
    LSTATUS st = Exec(write ? "BEGIN IMMEDIATE" : "BEGIN");
    if (st != ERROR_SUCCESS) m_depth = 0;
    return st;
}

// An inner Rollback dooms the whole transaction: after Begin, Begin, Rollback, Commit the depth
// goes 2, 1, 0, and this call rolls back and returns ERROR_REGISTRY_IO_FAILED.
LSTATUS Hive::Commit() {
    if (m_depth <= 0) return ERROR_SUCCESS;
    if (--m_depth > 0) return ERROR_SUCCESS;
    if (m_failed) {
        Exec("ROLLBACK");
        return ERROR_REGISTRY_IO_FAILED;
    }
    LSTATUS st = Exec("COMMIT");
    // A failed COMMIT can leave the transaction open, and the next BEGIN would then fail.
    if (st != ERROR_SUCCESS) Exec("ROLLBACK");
    return st;
}

void Hive::Rollback() {
    if (m_depth <= 0) return;
    m_failed = true;
    if (--m_depth == 0) Exec("ROLLBACK");
}

LSTATUS Hive::FindChild(std::int64_t parent, std::u16string_view name, std::int64_t& id) {
    sqlite3_stmt* s = Prepare("SELECT id FROM keys WHERE parent = ? AND folded = ?");
    if (!s) return ERROR_REGISTRY_IO_FAILED;
    StmtScope scope(s);
    sqlite3_bind_int64(s, 1, parent);
    BindBytes(s, 2, FoldName(name));
    int rc = sqlite3_step(s);
    if (rc == SQLITE_ROW) {
        id = sqlite3_column_int64(s, 0);
        return ERROR_SUCCESS;
    }
    return rc == SQLITE_DONE ? ERROR_FILE_NOT_FOUND : FromSqlite(rc);
}

// A missing row is ERROR_KEY_DELETED. daclSet and dacl together hold three cases: not set
// (inherit), set with NULL (a null DACL) and set with bytes. The optionals are reset first, so a
// row used before carries nothing over.
LSTATUS Hive::ReadKey(std::int64_t id, KeyRow& row) {
    sqlite3_stmt* s = Prepare("SELECT id, parent, name, class, owner, dacl_set, dacl, written FROM keys WHERE id = ?");
    if (!s) return ERROR_REGISTRY_IO_FAILED;
    StmtScope scope(s);
    sqlite3_bind_int64(s, 1, id);
    int rc = sqlite3_step(s);
    if (rc != SQLITE_ROW) return rc == SQLITE_DONE ? ERROR_KEY_DELETED : FromSqlite(rc);
    row.id = sqlite3_column_int64(s, 0);
    row.parent = sqlite3_column_int64(s, 1);
    row.name = ColumnText16(s, 2);
    row.keyClass = ColumnText16(s, 3);
    row.owner.reset();
    if (sqlite3_column_type(s, 4) != SQLITE_NULL) row.owner = ColumnBytes(s, 4);
    row.daclSet = sqlite3_column_int(s, 5) != 0;
    row.dacl.reset();
    if (sqlite3_column_type(s, 6) != SQLITE_NULL) row.dacl = ColumnBytes(s, 6);
    row.written = sqlite3_column_int64(s, 7);
    return ERROR_SUCCESS;
}

// A sibling whose name folds the same breaks the unique index and gives ERROR_REGISTRY_IO_FAILED;
// FindChild tells beforehand whether the name is taken.
LSTATUS Hive::CreateChild(std::int64_t parent, std::u16string_view name, std::u16string_view keyClass,
                          const std::optional<Bytes>& owner, const std::optional<Bytes>& dacl, bool daclSet,
                          std::int64_t& id) {
    sqlite3_stmt* s = Prepare(
        "INSERT INTO keys(parent, name, folded, class, owner, dacl_set, dacl, written) VALUES(?,?,?,?,?,?,?,?)");
    if (!s) return ERROR_REGISTRY_IO_FAILED;
    StmtScope scope(s);
    sqlite3_bind_int64(s, 1, parent);
    BindBytes(s, 2, Utf16Bytes(name));
    BindBytes(s, 3, FoldName(name));
    if (keyClass.empty())
        sqlite3_bind_null(s, 4);
    else
        BindBytes(s, 4, Utf16Bytes(keyClass));
    BindOptional(s, 5, owner);
    sqlite3_bind_int(s, 6, daclSet ? 1 : 0);
    BindOptional(s, 7, dacl);
    sqlite3_bind_int64(s, 8, NowFileTime());
    LSTATUS st = FromSqlite(sqlite3_step(s));
    if (st != ERROR_SUCCESS) return st;
    id = sqlite3_last_insert_rowid(m_db);
    return Touch(parent);
}

LSTATUS Hive::Touch(std::int64_t id) {
    sqlite3_stmt* s = Prepare("UPDATE keys SET written = ? WHERE id = ?");
    if (!s) return ERROR_REGISTRY_IO_FAILED;
    StmtScope scope(s);
    sqlite3_bind_int64(s, 1, NowFileTime());
    sqlite3_bind_int64(s, 2, id);
    return FromSqlite(sqlite3_step(s));
}

LSTATUS Hive::ChildCount(std::int64_t id, DWORD& count) {
    sqlite3_stmt* s = Prepare("SELECT count(*) FROM keys WHERE parent = ?");
    if (!s) return ERROR_REGISTRY_IO_FAILED;
    StmtScope scope(s);
    sqlite3_bind_int64(s, 1, id);
    int rc = sqlite3_step(s);
    if (rc != SQLITE_ROW) return FromSqlite(rc);
    count = static_cast<DWORD>(sqlite3_column_int64(s, 0));
    return ERROR_SUCCESS;
}

// Order is by folded name, so adding or deleting a sibling shifts the indexes after it. With 3
// children, index 2 is the last and 3 gives ERROR_NO_MORE_ITEMS.
LSTATUS Hive::ChildAt(std::int64_t id, DWORD index, KeyRow& row) {
    sqlite3_stmt* s = Prepare("SELECT id FROM keys WHERE parent = ? ORDER BY folded LIMIT 1 OFFSET ?");
    if (!s) return ERROR_REGISTRY_IO_FAILED;
    StmtScope scope(s);
    sqlite3_bind_int64(s, 1, id);
    sqlite3_bind_int64(s, 2, index);
    int rc = sqlite3_step(s);
    if (rc != SQLITE_ROW) return rc == SQLITE_DONE ? ERROR_NO_MORE_ITEMS : FromSqlite(rc);
    std::int64_t child = sqlite3_column_int64(s, 0);
    return ReadKey(child, row);
}

// Reads the row first, because Touch needs the parent id once the row is gone. Subkeys are not
// looked at; any left behind would name a parent that no longer exists.
LSTATUS Hive::DeleteKeyRow(std::int64_t id) {
    KeyRow row;
    LSTATUS st = ReadKey(id, row);
    if (st != ERROR_SUCCESS) return st;
    sqlite3_stmt* v = Prepare("DELETE FROM vals WHERE key = ?");
    sqlite3_stmt* k = Prepare("DELETE FROM keys WHERE id = ?");
    if (!v || !k) return ERROR_REGISTRY_IO_FAILED;
    {
        StmtScope scope(v);
        sqlite3_bind_int64(v, 1, id);
        if ((st = FromSqlite(sqlite3_step(v))) != ERROR_SUCCESS) return st;
    }
    {
        StmtScope scope(k);
        sqlite3_bind_int64(k, 1, id);
        if ((st = FromSqlite(sqlite3_step(k))) != ERROR_SUCCESS) return st;
    }
    return Touch(row.parent);
}

// Replaces owner and DACL together, so a caller changing one has to pass the current value of the
// other. The key's written time is left alone.
LSTATUS Hive::SetKeySecurity(std::int64_t id, const std::optional<Bytes>& owner, bool daclSet,
                             const std::optional<Bytes>& dacl) {
    sqlite3_stmt* s = Prepare("UPDATE keys SET owner = ?, dacl_set = ?, dacl = ? WHERE id = ?");
    if (!s) return ERROR_REGISTRY_IO_FAILED;
    StmtScope scope(s);
    BindOptional(s, 1, owner);
    sqlite3_bind_int(s, 2, daclSet ? 1 : 0);
    BindOptional(s, 3, dacl);
    sqlite3_bind_int64(s, 4, id);
    return FromSqlite(sqlite3_step(s));
}

LSTATUS Hive::GetValue(std::int64_t key, std::u16string_view name, ValueRow& row) {
    sqlite3_stmt* s = Prepare("SELECT name, type, data FROM vals WHERE key = ? AND folded = ?");
    if (!s) return ERROR_REGISTRY_IO_FAILED;
    StmtScope scope(s);
    sqlite3_bind_int64(s, 1, key);
    BindBytes(s, 2, FoldName(name));
    int rc = sqlite3_step(s);
    if (rc != SQLITE_ROW) return rc == SQLITE_DONE ? ERROR_FILE_NOT_FOUND : FromSqlite(rc);
    row.name = ColumnText16(s, 0);
    row.type = static_cast<DWORD>(sqlite3_column_int64(s, 1));
    row.data = ColumnBytes(s, 2);
    return ERROR_SUCCESS;
}

LSTATUS Hive::SetValue(std::int64_t key, std::u16string_view name, DWORD type, const BYTE* data, DWORD size) {
    // An existing value keeps its place in the enumeration and the case of its name.
    sqlite3_stmt* s = Prepare(
        "INSERT INTO vals(key, name, folded, type, data) VALUES(?,?,?,?,?)"
        " ON CONFLICT(key, folded) DO UPDATE SET type = excluded.type, data = excluded.data");
    if (!s) return ERROR_REGISTRY_IO_FAILED;
    {
        StmtScope scope(s);
        sqlite3_bind_int64(s, 1, key);
        BindBytes(s, 2, Utf16Bytes(name));
        BindBytes(s, 3, FoldName(name));
        sqlite3_bind_int64(s, 4, type);
        BindBytes(s, 5, data, size);
        LSTATUS st = FromSqlite(sqlite3_step(s));
        if (st != ERROR_SUCCESS) return st;
    }
    return Touch(key);
}

LSTATUS Hive::DeleteValue(std::int64_t key, std::u16string_view name) {
    sqlite3_stmt* s = Prepare("DELETE FROM vals WHERE key = ? AND folded = ?");
    if (!s) return ERROR_REGISTRY_IO_FAILED;
    {
        StmtScope scope(s);
        sqlite3_bind_int64(s, 1, key);
        BindBytes(s, 2, FoldName(name));
        LSTATUS st = FromSqlite(sqlite3_step(s));
        if (st != ERROR_SUCCESS) return st;
        // Has to be read before Touch, whose UPDATE would overwrite the count.
        if (sqlite3_changes(m_db) == 0) return ERROR_FILE_NOT_FOUND;
    }
    return Touch(key);
}

// Counts in order of first creation (seq). Deleting shifts the rest down: with A, B, C, removing
// index 0 makes B index 0.
LSTATUS Hive::ValueAt(std::int64_t key, DWORD index, ValueRow& row) {
    sqlite3_stmt* s = Prepare("SELECT name, type, data FROM vals WHERE key = ? ORDER BY seq LIMIT 1 OFFSET ?");
    if (!s) return ERROR_REGISTRY_IO_FAILED;
    StmtScope scope(s);
    sqlite3_bind_int64(s, 1, key);
    sqlite3_bind_int64(s, 2, index);
    int rc = sqlite3_step(s);
    if (rc != SQLITE_ROW) return rc == SQLITE_DONE ? ERROR_NO_MORE_ITEMS : FromSqlite(rc);
    row.name = ColumnText16(s, 0);
    row.type = static_cast<DWORD>(sqlite3_column_int64(s, 1));
    row.data = ColumnBytes(s, 2);
    return ERROR_SUCCESS;
}

// length() of a blob counts bytes, so names and classes are halved into UTF-16 units while data
// stays in bytes: a longest subkey name of "Software" is 16 bytes, reported as 8. coalesce turns
// the NULL that max() gives over no rows into 0.
LSTATUS Hive::QueryInfo(std::int64_t key, Info& info) {
    sqlite3_stmt* k = Prepare(
        "SELECT count(*), coalesce(max(length(name)), 0) / 2, coalesce(max(length(class)), 0) / 2"
        " FROM keys WHERE parent = ?");
    sqlite3_stmt* v = Prepare(
        "SELECT count(*), coalesce(max(length(name)), 0) / 2, coalesce(max(length(data)), 0)"
        " FROM vals WHERE key = ?");
    if (!k || !v) return ERROR_REGISTRY_IO_FAILED;
    {
        StmtScope scope(k);
        sqlite3_bind_int64(k, 1, key);
        int rc = sqlite3_step(k);
        if (rc != SQLITE_ROW) return FromSqlite(rc);
        info.subKeys = static_cast<DWORD>(sqlite3_column_int64(k, 0));
        info.maxSubKeyChars = static_cast<DWORD>(sqlite3_column_int64(k, 1));
        info.maxClassChars = static_cast<DWORD>(sqlite3_column_int64(k, 2));
    }
    StmtScope scope(v);
    sqlite3_bind_int64(v, 1, key);
    int rc = sqlite3_step(v);
    if (rc != SQLITE_ROW) return FromSqlite(rc);
    info.values = static_cast<DWORD>(sqlite3_column_int64(v, 0));
    info.maxValueNameChars = static_cast<DWORD>(sqlite3_column_int64(v, 1));
    info.maxValueBytes = static_cast<DWORD>(sqlite3_column_int64(v, 2));
    return ERROR_SUCCESS;
}

// Writes the ids from the root down, such as "/1/5/9/" for key 9 under 5 under 1. The slash on
// both sides lets a search for "/5/" miss 15.
LSTATUS Hive::Chain(std::int64_t id, std::string& chain) {
    std::vector<std::int64_t> ids;
    for (std::int64_t at = id; at != 0;) {
        KeyRow row;
        LSTATUS st = ReadKey(at, row);
        if (st != ERROR_SUCCESS) return st;
        ids.push_back(at);
        at = row.parent;
        // A damaged file could hold a loop of parents; the limit ends the climb with ERROR_BADDB.
        if (ids.size() > 4096) return ERROR_BADDB;
    }
    chain = "/";
    for (auto it = ids.rbegin(); it != ids.rend(); ++it) chain += std::to_string(*it) + "/";
    return ERROR_SUCCESS;
}

// Climbs from the key, taking the nearest owner and the nearest DACL, which may sit on different
// ancestors. If no DACL is found up to the root, the result is a null DACL.
LSTATUS Hive::EffectiveSecurity(std::int64_t id, KeySecurity& out) {
    std::vector<KeyRow> rows;  // from the key up to the nearest one with a DACL of its own
    std::optional<Bytes> owner;
    for (std::int64_t at = id; at != 0;) {
        KeyRow row;
        LSTATUS st = ReadKey(at, row);
        if (st != ERROR_SUCCESS) return st;
        if (!owner && row.owner) owner = row.owner;
        bool stop = row.daclSet;
        at = row.parent;
        rows.push_back(std::move(row));
        // The climb goes past a DACL while no owner is known, so the last row need not hold the
        // nearest one; that is why top is searched for below.
        if (stop && owner) break;
        if (rows.size() > 4096) return ERROR_BADDB;
    }
    out = {};
    out.owner = owner ? *owner : AdministratorsSid();
    // Find the nearest explicit DACL, then let its inheritable entries flow down.
    std::size_t top = 0;
    while (top < rows.size() && !rows[top].daclSet) ++top;
    if (top == rows.size()) {
        out.nullDacl = true;
        return ERROR_SUCCESS;
    }
    if (!rows[top].dacl) {
        out.nullDacl = true;
        return ERROR_SUCCESS;
    }
    std::vector<AceEntry> aces = ReadAcl(reinterpret_cast<const ACL*>(rows[top].dacl->data()));
    out.daclProtected = top == 0;
    // One pass per level between the DACL and the key. With the DACL on the grandparent, top is 2:
    // a NO_PROPAGATE_INHERIT_ACE entry can survive the first pass but drops out in the second.
    for (std::size_t i = top; i > 0; --i) aces = InheritedAces(aces);
    out.dacl = top == 0 ? *rows[0].dacl : BuildAcl(aces);
    return ERROR_SUCCESS;
}

LSTATUS Hive::LogChange(const std::string& chain, std::int64_t key, DWORD filter) {
    sqlite3_stmt* s = Prepare("INSERT INTO changes(key, chain, filter) VALUES(?,?,?)");
    if (!s) return ERROR_REGISTRY_IO_FAILED;
    LSTATUS st;
    {
        StmtScope scope(s);
        sqlite3_bind_int64(s, 1, key);
        sqlite3_bind_text(s, 2, chain.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int64(s, 3, filter);
        st = FromSqlite(sqlite3_step(s));
    }
    std::int64_t seq = sqlite3_last_insert_rowid(m_db);
    if (st == ERROR_SUCCESS && seq % 512 == 0) {
        // Keep the log short: waiters only ever look at recent entries.
        sqlite3_stmt* p = Prepare("DELETE FROM changes WHERE seq < ?");
        if (p) {
            StmtScope scope(p);
            // At seq 5120 this removes entries below 1024, leaving at most 4097. A failed clean-up
            // is ignored, since the change itself is already logged.
            sqlite3_bind_int64(p, 1, seq - 4096);
            sqlite3_step(p);
        }
    }
    return st;
}

// Appends to out without clearing it. Entries already pruned by LogChange are missing from the
// result, so a caller far behind sees only the newer ones.
LSTATUS Hive::ChangesAfter(std::int64_t seq, std::vector<Change>& out) {
    sqlite3_stmt* s = Prepare("SELECT seq, key, chain, filter FROM changes WHERE seq > ? ORDER BY seq");
    if (!s) return ERROR_REGISTRY_IO_FAILED;
    StmtScope scope(s);
    sqlite3_bind_int64(s, 1, seq);
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
        const unsigned char* chain = sqlite3_column_text(s, 2);
        out.push_back({sqlite3_column_int64(s, 0), sqlite3_column_int64(s, 1),
                       chain ? reinterpret_cast<const char*>(chain) : "",
                       static_cast<DWORD>(sqlite3_column_int64(s, 3))});
    }
    return FromSqlite(rc);
}

LSTATUS Hive::LastChange(std::int64_t& seq) {
    sqlite3_stmt* s = Prepare("SELECT coalesce(max(seq), 0) FROM changes");
    if (!s) return ERROR_REGISTRY_IO_FAILED;
    StmtScope scope(s);
    int rc = sqlite3_step(s);
    if (rc != SQLITE_ROW) return FromSqlite(rc);
    seq = sqlite3_column_int64(s, 0);
    return ERROR_SUCCESS;
}

// Only name ignores case; parent is compared as exact text. shown receives the spelling given to
// AddMount.
LSTATUS Hive::FindMount(const std::string& parent, std::u16string_view name, std::string& file,
                        std::u16string& shown) {
    sqlite3_stmt* s = Prepare("SELECT file, name FROM mounts WHERE parent = ? AND folded = ?");
    if (!s) return ERROR_REGISTRY_IO_FAILED;
    StmtScope scope(s);
    sqlite3_bind_text(s, 1, parent.c_str(), -1, SQLITE_TRANSIENT);
    BindBytes(s, 2, FoldName(name));
    int rc = sqlite3_step(s);
    if (rc != SQLITE_ROW) return rc == SQLITE_DONE ? ERROR_FILE_NOT_FOUND : FromSqlite(rc);
    const unsigned char* f = sqlite3_column_text(s, 0);
    file = f ? reinterpret_cast<const char*>(f) : "";
    shown = ColumnText16(s, 1);
    return ERROR_SUCCESS;
}

LSTATUS Hive::ListMounts(const std::string& parent, std::vector<std::u16string>& names) {
    sqlite3_stmt* s = Prepare("SELECT name FROM mounts WHERE parent = ? ORDER BY folded");
    if (!s) return ERROR_REGISTRY_IO_FAILED;
    StmtScope scope(s);
    sqlite3_bind_text(s, 1, parent.c_str(), -1, SQLITE_TRANSIENT);
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) names.push_back(ColumnText16(s, 0));
    return FromSqlite(rc);
}

LSTATUS Hive::AddMount(const std::string& parent, std::u16string_view name, const std::string& file) {
    sqlite3_stmt* s = Prepare("INSERT INTO mounts(parent, name, folded, file) VALUES(?,?,?,?)");
    if (!s) return ERROR_REGISTRY_IO_FAILED;
    StmtScope scope(s);
    sqlite3_bind_text(s, 1, parent.c_str(), -1, SQLITE_TRANSIENT);
    BindBytes(s, 2, Utf16Bytes(name));
    BindBytes(s, 3, FoldName(name));
    sqlite3_bind_text(s, 4, file.c_str(), -1, SQLITE_TRANSIENT);
    int rc = sqlite3_step(s);
    // Masked, because extended codes report a duplicate as 1555 (SQLITE_CONSTRAINT_PRIMARYKEY),
    // whose low byte is 19. FromSqlite would make it an I/O failure.
    if ((rc & 0xFF) == SQLITE_CONSTRAINT) return ERROR_ALREADY_EXISTS;
    return FromSqlite(rc);
}

LSTATUS Hive::RemoveMount(const std::string& parent, std::u16string_view name) {
    sqlite3_stmt* s = Prepare("DELETE FROM mounts WHERE parent = ? AND folded = ?");
    if (!s) return ERROR_REGISTRY_IO_FAILED;
    StmtScope scope(s);
    sqlite3_bind_text(s, 1, parent.c_str(), -1, SQLITE_TRANSIENT);
    BindBytes(s, 2, FoldName(name));
    LSTATUS st = FromSqlite(sqlite3_step(s));
    if (st == ERROR_SUCCESS && sqlite3_changes(m_db) == 0) return ERROR_FILE_NOT_FOUND;
    return st;
}

// A missing name is no error: the result is ERROR_SUCCESS with found false and value untouched.
LSTATUS Hive::Meta(const std::string& name, Bytes& value, bool& found) {
    sqlite3_stmt* s = Prepare("SELECT value FROM meta WHERE name = ?");
    if (!s) return ERROR_REGISTRY_IO_FAILED;
    StmtScope scope(s);
    sqlite3_bind_text(s, 1, name.c_str(), -1, SQLITE_TRANSIENT);
    int rc = sqlite3_step(s);
    found = rc == SQLITE_ROW;
    if (found) value = ColumnBytes(s, 0);
    return FromSqlite(rc);
}

LSTATUS Hive::SetMeta(const std::string& name, const Bytes& value) {
    sqlite3_stmt* s = Prepare("INSERT OR REPLACE INTO meta(name, value) VALUES(?, ?)");
    if (!s) return ERROR_REGISTRY_IO_FAILED;
    StmtScope scope(s);
    sqlite3_bind_text(s, 1, name.c_str(), -1, SQLITE_TRANSIENT);
    BindBytes(s, 2, value);
    return FromSqlite(sqlite3_step(s));
}

// Passive mode copies what it can from the log into the database without waiting for readers or
// writers, so success does not mean that the log is emptied.
LSTATUS Hive::Checkpoint() {
    return FromSqlite(sqlite3_wal_checkpoint_v2(m_db, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr));
}

}  // namespace win::detail
