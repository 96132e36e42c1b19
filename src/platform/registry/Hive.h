// One hive database: its SQLite connection, cached statements and the key and value rows.
#pragma once
#include "platform/registry/Registry.h"
#include "platform/security/Identity.h"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace win::detail {

using Bytes = std::vector<BYTE>;

struct KeyRow {
    std::int64_t id = 0;
    std::int64_t parent = 0;
    std::u16string name;
    std::u16string keyClass;
    std::optional<Bytes> owner;  // none: the parent's
    bool daclSet = false;        // false: inherited from the parent
    std::optional<Bytes> dacl;   // with daclSet, none means a null DACL (no protection)
    std::int64_t written = 0;    // FILETIME ticks
};

struct ValueRow {
    std::u16string name;
    DWORD type = 0;
    Bytes data;
};

// The effective owner and DACL of a key after inheritance.
struct KeySecurity {
    Bytes owner;
    bool nullDacl = false;
    Bytes dacl;
    bool daclProtected = false;
    const ACL* Dacl() const { return nullDacl ? nullptr : reinterpret_cast<const ACL*>(dacl.data()); }
};

// The folded form of a name: upper-cased UTF-16, big-endian so byte order is code-unit order.
Bytes FoldName(std::u16string_view name);
Bytes Utf16Bytes(std::u16string_view text);
std::u16string Utf16FromBytes(const void* data, std::size_t bytes);
std::int64_t NowFileTime();

class Hive {
public:
    static constexpr std::int64_t kRoot = 1;

    // The hive kept in `file`, opened once per process (and again after a fork or a root
    // change). A new database gets a root key with `owner` and `dacl`, then `seed` runs on it.
    static std::shared_ptr<Hive> Get(const std::string& file, bool create, const Bytes& owner, const Bytes& dacl,
                                     LSTATUS& status);
    // Drops every cached connection (the root changed).
    static void DropAll();
    static std::uint64_t Generation();

    ~Hive();
    Hive(const Hive&) = delete;
    Hive& operator=(const Hive&) = delete;

    const std::string& File() const { return m_file; }
    std::recursive_mutex& Lock() { return m_lock; }
    bool Stale() const;

    // Transactions. Begin(true) takes the write lock at once, so two writers queue up.
    LSTATUS Begin(bool write);
    LSTATUS Commit();
    void Rollback();

    // Row access; callers hold Lock() and a transaction.
    LSTATUS FindChild(std::int64_t parent, std::u16string_view name, std::int64_t& id);
    LSTATUS ReadKey(std::int64_t id, KeyRow& row);
    LSTATUS CreateChild(std::int64_t parent, std::u16string_view name, std::u16string_view keyClass,
                        const std::optional<Bytes>& owner, const std::optional<Bytes>& dacl, bool daclSet,
                        std::int64_t& id);
    LSTATUS Touch(std::int64_t id);
    LSTATUS ChildCount(std::int64_t id, DWORD& count);
    LSTATUS ChildAt(std::int64_t id, DWORD index, KeyRow& row);
    LSTATUS DeleteKeyRow(std::int64_t id);
    LSTATUS SetKeySecurity(std::int64_t id, const std::optional<Bytes>& owner, bool daclSet,
                           const std::optional<Bytes>& dacl);

    LSTATUS GetValue(std::int64_t key, std::u16string_view name, ValueRow& row);
    LSTATUS SetValue(std::int64_t key, std::u16string_view name, DWORD type, const BYTE* data, DWORD size);
    LSTATUS DeleteValue(std::int64_t key, std::u16string_view name);
    LSTATUS ValueAt(std::int64_t key, DWORD index, ValueRow& row);
    struct Info {
        DWORD subKeys = 0, maxSubKeyChars = 0, maxClassChars = 0, values = 0, maxValueNameChars = 0,
              maxValueBytes = 0;
    };
    LSTATUS QueryInfo(std::int64_t key, Info& info);

    // The ids from the root down to `id`, "/1/7/9/", for matching change notifications.
    LSTATUS Chain(std::int64_t id, std::string& chain);
    LSTATUS EffectiveSecurity(std::int64_t id, KeySecurity& out);

    // Change log read by notification waiters in every process.
    LSTATUS LogChange(const std::string& chain, std::int64_t key, DWORD filter);
    struct Change {
        std::int64_t seq;
        std::int64_t key;
        std::string chain;
        DWORD filter;
    };
    LSTATUS ChangesAfter(std::int64_t seq, std::vector<Change>& out);
    LSTATUS LastChange(std::int64_t& seq);

    // Hive mounts (kept in the machine hive): parent is "HKLM" or "HKU".
    LSTATUS FindMount(const std::string& parent, std::u16string_view name, std::string& file, std::u16string& shown);
    LSTATUS ListMounts(const std::string& parent, std::vector<std::u16string>& names);
    LSTATUS AddMount(const std::string& parent, std::u16string_view name, const std::string& file);
    LSTATUS RemoveMount(const std::string& parent, std::u16string_view name);

    LSTATUS Meta(const std::string& name, Bytes& value, bool& found);
    LSTATUS SetMeta(const std::string& name, const Bytes& value);

    LSTATUS Checkpoint();

private:
    Hive() = default;
    sqlite3_stmt* Prepare(const char* sql);
    LSTATUS Exec(const char* sql);
    LSTATUS Init(const Bytes& owner, const Bytes& dacl);

    sqlite3* m_db = nullptr;
    std::string m_file;
    std::recursive_mutex m_lock;
    std::map<const char*, sqlite3_stmt*> m_statements;
    std::uint64_t m_generation = 0;
    int m_pid = 0;
    int m_depth = 0;  // nested Begin calls share the outer transaction
    bool m_failed = false;
};

}  // namespace win::detail
