/*
 * Implements the Win32 registry calls on top of SQLite-backed hives. A call turns its HKEY into a
 * KeyObject through Lookup, and most calls then do their row work inside OnKey, which tests the
 * handle's rights, holds the hive's lock and wraps writes in a transaction. Opening and creating
 * go through OpenOrCreate and Walk, which step from one hive into another at user hives and
 * mounts. Rights are worked out when a handle is opened and stored in it, so later calls test the
 * stored mask. Changes made through a handle are logged in their own transaction, and
 * NotifyLocalChange follows a successful commit.
 */
#include "platform/registry/Registry.h"

#include "platform/file/Path.h"
#include "platform/registry/Hive.h"
#include "platform/registry/RegistryNotify.h"
#include "platform/rt/Root.h"
#include "platform/text/Text.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>

namespace win {
namespace detail {
namespace {

// Turns the generic rights into key rights, in the order read, write, execute, all: a request or
// an ACE with GENERIC_READ counts as KEY_READ.
constexpr GENERIC_MAPPING kKeyMapping = {KEY_READ, KEY_WRITE, KEY_EXECUTE, KEY_ALL_ACCESS};
// Every bit a caller may ask for. CheckAccess refuses a request with any other bit before it reads
// the key's security.
constexpr ACCESS_MASK kKeyRights = KEY_ALL_ACCESS | ACCESS_SYSTEM_SECURITY | MAXIMUM_ALLOWED | GENERIC_READ |
                                   GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL | SYNCHRONIZE;

// Only Key has a row in a database. Users is a list put together from the user hive files and the
// mounts, and PerfData can be opened but has nothing below it.
enum class Kind { Key, Users, PerfData };

// Where a key lives. For Kind::Key the hive and id are set; for the other kinds the hive stays
// null, so test the kind before using the pointer.
struct KeyRef {
    Kind kind = Kind::Key;
    std::shared_ptr<Hive> hive;
    std::int64_t id = 0;
    // The ids from the hive's root down to this key, with a slash at both ends. Empty means not
    // worked out yet; WithChain fills it in.
    std::string chain;  // "/1/7/" for notifications
};

// What an open handle stands for. The access mask is fixed when the handle is opened, so a later
// change to the key's DACL does not alter what this handle may do. The generation ties the object
// to the root folder in use at that time.
struct KeyObject {
    KeyRef ref;
    ACCESS_MASK access = 0;
    std::uint64_t generation = 0;
};

// ---- hive files -------------------------------------------------------------------------

std::string MachineHiveFile() { return PlatformPath("registry/HKLM.db"); }

// User names become file names: anything but a plain character is escaped.
std::string SafeFileName(const std::u16string& name) {
    // Works on UTF-8 bytes, so a backslash becomes "%5C" and "A\b" gives "A%5Cb". The percent sign
    // is itself escaped, as "%25", which keeps two different names from ending up in one file.
    // Bytes from 0x80 up pass through, so other scripts stay readable.
    std::string utf8 = Utf16ToUtf8(name);
    std::string out;
    for (unsigned char c : utf8) {
        bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                     c == '_' || c == ' ' || c == '.' || c >= 0x80;
        if (plain) {
            out += static_cast<char>(c);
        } else {
            // Exactly enough for the percent sign, two hex digits and the terminator; c is
            // unsigned, so it never needs a third digit.
            char buf[4];
            std::snprintf(buf, sizeof buf, "%%%02X", c);
            out += buf;
        }
    }
    // These three would be no name at all or a directory reference. They become "%2E", "%2E." and
    // "%2E..", which no other name can produce because a percent sign in a name is written as
    // "%25".
    if (out.empty() || out == "." || out == "..") out = "%2E" + out;
    return out;
}

// The name ".DEFAULT" has no character to escape, so its file is ".DEFAULT.db"; ListUsers
// recognises it by that stem.
std::string UserHiveFile(const std::u16string& name) {
    return PlatformPath("registry/users/" + SafeFileName(name) + ".db");
}

// Keys are containers, so the container-inherit flag is what lets these entries pass down to
// sub-keys. Ordinary users may read the machine hive but not write to it.
Bytes MachineRootDacl() {
    return BuildAcl({{ACCESS_ALLOWED_ACE_TYPE, CONTAINER_INHERIT_ACE, KEY_ALL_ACCESS, AdministratorsSid()},
                     {ACCESS_ALLOWED_ACE_TYPE, CONTAINER_INHERIT_ACE, KEY_ALL_ACCESS, LocalSystemSid()},
                     {ACCESS_ALLOWED_ACE_TYPE, CONTAINER_INHERIT_ACE, KEY_READ, UsersSid()}});
}

// Unlike the machine's DACL this has no entry for users in general, so one ordinary user gets no
// rights in another's hive from it.
Bytes UserRootDacl(const SidBytes& user) {
    return BuildAcl({{ACCESS_ALLOWED_ACE_TYPE, CONTAINER_INHERIT_ACE, KEY_ALL_ACCESS, user},
                     {ACCESS_ALLOWED_ACE_TYPE, CONTAINER_INHERIT_ACE, KEY_ALL_ACCESS, AdministratorsSid()},
                     {ACCESS_ALLOWED_ACE_TYPE, CONTAINER_INHERIT_ACE, KEY_ALL_ACCESS, LocalSystemSid()}});
}

// Declared ahead because the seeding code below uses it before its definition.
LSTATUS CreatePath(Hive& hive, std::int64_t from, std::u16string_view path, std::int64_t& id);

// An empty string means the system's own DMI folder. Returning a reference lets the test hook at
// the end replace the value.
std::string& DmiFolder() {
    static std::string folder;
    return folder;
}

// One line of a DMI fact file, without its line end; nothing when the file cannot be read.
std::optional<std::u16string> ReadDmiFact(const std::string& folder, const char* name) {
    std::FILE* f = std::fopen((folder + "/" + name).c_str(), "rb");
    if (!f) return std::nullopt;
    // One byte is held back, so at most 511 bytes are read and a longer line is cut there. An
    // empty file yields an empty string, which still counts as a fact; only a failed open yields
    // nothing.
    char buffer[512];
    const std::size_t n = std::fread(buffer, 1, sizeof buffer - 1, f);
    std::fclose(f);
    std::string text(buffer, n);
    if (std::size_t end = text.find('\n'); end != std::string::npos) text.resize(end);
    return Utf8ToUtf16(text);
}

// The BIOS description that Windows writes at boot, from the machine's DMI facts.
void SeedBiosDescription(Hive& hive) {
    const std::string folder = DmiFolder().empty() ? std::string("/sys/class/dmi/id") : DmiFolder();
    static const struct {
        const char* file;
        const char16_t* value;
    } kFacts[] = {{"product_family", u"SystemFamily"},
                  {"product_name", u"SystemProductName"},
                  {"bios_version", u"BIOSVersion"}};
    std::int64_t key = 0;
    // The path is made and committed first, in a transaction of its own; the values follow in a
    // second one. Failures are dropped without a report, since a machine hive without these facts
    // is still usable.
    if (CreatePath(hive, Hive::kRoot, u"HARDWARE\\DESCRIPTION\\System\\BIOS", key) != ERROR_SUCCESS) return;
    if (hive.Begin(true) != ERROR_SUCCESS) return;
    for (const auto& fact : kFacts) {
        auto text = ReadDmiFact(folder, fact.file);
        if (!text) continue;
        // The terminator is stored as part of the REG_SZ data: "ABC" is four code units, so eight
        // bytes.
        const Bytes data = Utf16Bytes(*text + u'\0');
        hive.SetValue(key, fact.value, REG_SZ, data.data(), static_cast<DWORD>(data.size()));
    }
    hive.Commit();
}

std::shared_ptr<Hive> MachineHive(LSTATUS& st) {
    std::string file = MachineHiveFile();
    // Has to be tested before Hive::Get, which creates the file. Two processes may both see a
    // missing file, but CreatePath accepts keys that are already there, so seeding twice does no
    // harm.
    bool fresh = ::access(file.c_str(), F_OK) != 0;
    auto hive = Hive::Get(file, true, AdministratorsSid(), MachineRootDacl(), st);
    if (hive && fresh) {
        // The keys the other roots are views of.
        std::lock_guard<std::recursive_mutex> g(hive->Lock());
        // Filled in because CreatePath needs somewhere to put it, and not used afterwards. The
        // results are ignored too: ResolveRoot runs CreatePath again for the view it needs.
        std::int64_t id;
        CreatePath(*hive, Hive::kRoot, u"SOFTWARE\\Classes", id);
        CreatePath(*hive, Hive::kRoot, u"SYSTEM\\CurrentControlSet\\Hardware Profiles\\Current", id);
        SeedBiosDescription(*hive);
    }
    return hive;
}

// The file is named after the user, not the SID, so the SID is also kept in the hive's metadata.
// HiveForSid and ListUsers depend on that entry to tell whose hive a file is.
std::shared_ptr<Hive> UserHive(const std::u16string& name, const SidBytes& sid, bool create, LSTATUS& st) {
    auto hive = Hive::Get(UserHiveFile(name), create, sid, UserRootDacl(sid), st);
    if (hive) {
        std::lock_guard<std::recursive_mutex> g(hive->Lock());
        Bytes have;
        bool found = false;
        hive->Meta("sid", have, found);
        // Written just once; a SID already recorded is left as it is.
        if (!found && hive->Begin(true) == ERROR_SUCCESS) {
            hive->SetMeta("sid", sid);
            hive->Commit();
        }
    }
    return hive;
}

// Creates the missing keys of a path without access checks (hive set-up only).
LSTATUS CreatePath(Hive& hive, std::int64_t from, std::u16string_view path, std::int64_t& id) {
    // The whole path is one transaction, so a failure part-way leaves none of the new keys behind.
    // By then `id` may already have moved to a key that was rolled back, so callers may use it
    // only on success.
    LSTATUS st = hive.Begin(true);
    if (st != ERROR_SUCCESS) return st;
    id = from;
    std::size_t start = 0;
    // The bound includes path.size(), and the last step moves past it. For "A\B", start goes 0, 2,
    // 4 and the loop ends since 4 is above 3. Empty parts are skipped, so an empty path gives back
    // `from`.
    while (start <= path.size()) {
        std::size_t end = path.find(u'\\', start);
        if (end == std::u16string_view::npos) end = path.size();
        std::u16string_view part = path.substr(start, end - start);
        if (!part.empty()) {
            std::int64_t next = 0;
            st = hive.FindChild(id, part, next);
            // No owner, no DACL and daclSet false make the new key take both from its parent.
            if (st == ERROR_FILE_NOT_FOUND) st = hive.CreateChild(id, part, u"", std::nullopt, std::nullopt, false, next);
            if (st != ERROR_SUCCESS) {
                hive.Rollback();
                return st;
            }
            id = next;
        }
        start = end + 1;
    }
    return hive.Commit();
}

// The id alone is not enough, because every hive's root is id 1, a user's or a mounted one
// included; the file tells them apart. Mounts under HKLM show up at this one key.
bool IsMachineRoot(const KeyRef& ref) {
    return ref.kind == Kind::Key && ref.id == Hive::kRoot && ref.hive && ref.hive->File() == MachineHiveFile();
}

// ---- handles ----------------------------------------------------------------------------

std::mutex& HandleLock() {
    // Guards the table, not the objects in it. Lookup copies the shared_ptr out under this lock,
    // so a handle closed by one thread does not free the object another thread is still using.
    static std::mutex m;
    return m;
}
std::unordered_map<ULONG_PTR, std::shared_ptr<KeyObject>>& Handles() {
    static std::unordered_map<ULONG_PTR, std::shared_ptr<KeyObject>> h;
    return h;
}
// Handles are multiples of four, as on Windows. The counter only moves up, so a closed HKEY fails
// the lookup instead of reaching a newer key.
std::atomic<ULONG_PTR> g_nextHandle{0x1000};

HKEY NewHandle(std::shared_ptr<KeyObject> object) {
    ULONG_PTR id = g_nextHandle.fetch_add(4);
    std::lock_guard<std::mutex> g(HandleLock());
    Handles()[id] = std::move(object);
    return reinterpret_cast<HKEY>(id);
}

// The roots have consecutive values in the Windows headers, so a range test covers them all. A
// null key is outside the range, and so are the small numbers NewHandle gives out.
bool IsPredefined(HKEY key) {
    auto v = reinterpret_cast<ULONG_PTR>(key);
    return v >= reinterpret_cast<ULONG_PTR>(HKEY_CLASSES_ROOT) &&
           v <= reinterpret_cast<ULONG_PTR>(HKEY_CURRENT_CONFIG);
}

// The other kinds have no row and no hive, so they keep an empty chain and the hive is not
// touched.
LSTATUS WithChain(KeyRef& ref) {
    if (ref.kind != Kind::Key) return ERROR_SUCCESS;
    std::lock_guard<std::recursive_mutex> g(ref.hive->Lock());
    return ref.hive->Chain(ref.id, ref.chain);
}

// The ACEs have no inherit flag because what lies below HKEY_USERS are roots of other hives, which
// carry security of their own. HKEY_PERFORMANCE_DATA, which has no row either, is given the same
// security.
KeySecurity UsersRootSecurity() {
    KeySecurity s;
    s.owner = AdministratorsSid();
    s.dacl = BuildAcl({{ACCESS_ALLOWED_ACE_TYPE, 0, KEY_ALL_ACCESS, AdministratorsSid()},
                       {ACCESS_ALLOWED_ACE_TYPE, 0, KEY_ALL_ACCESS, LocalSystemSid()},
                       {ACCESS_ALLOWED_ACE_TYPE, 0, KEY_READ, UsersSid()}});
    return s;
}

LSTATUS SecurityOf(const KeyRef& ref, KeySecurity& out) {
    if (ref.kind == Kind::Users) {
        out = UsersRootSecurity();
        return ERROR_SUCCESS;
    }
    if (ref.kind == Kind::PerfData) {
        out = UsersRootSecurity();
        return ERROR_SUCCESS;
    }
    std::lock_guard<std::recursive_mutex> g(ref.hive->Lock());
    return ref.hive->EffectiveSecurity(ref.id, out);
}

// The rights asked for, checked against the key's security; 0 asked is 0 granted.
LSTATUS CheckAccess(const KeyRef& ref, REGSAM desired, ACCESS_MASK& granted) {
    desired &= ~(KEY_WOW64_RES | SYNCHRONIZE);  // one view for both; handles are not waitable
    if (desired & ~kKeyRights) return ERROR_ACCESS_DENIED;
    KeySecurity sec;
    // Read even when no rights are asked for, so a key whose security cannot be read still reports
    // its error.
    LSTATUS st = SecurityOf(ref, sec);
    if (st != ERROR_SUCCESS) return st;
    if (desired == 0) {
        granted = 0;
        return ERROR_SUCCESS;
    }
    // A zero result means refusal here, which is why a request for nothing was settled above,
    // where zero is a success.
    granted = GrantedAccess(CurrentIdentity(), sec.owner.data(), sec.Dacl(), desired, kKeyMapping);
    return granted ? ERROR_SUCCESS : ERROR_ACCESS_DENIED;
}

LSTATUS ResolveRoot(HKEY key, KeyRef& ref) {
    LSTATUS st = ERROR_SUCCESS;
    if (key == HKEY_USERS) {
        ref.kind = Kind::Users;
        return ERROR_SUCCESS;
    }
    if (key == HKEY_PERFORMANCE_DATA) {
        ref.kind = Kind::PerfData;
        return ERROR_SUCCESS;
    }
    // The caller's identity is read at each call, so the same predefined key leads to a different
    // hive when the current identity changes.
    if (key == HKEY_CURRENT_USER) {
        Identity who = CurrentIdentity();
        ref.hive = UserHive(who.userName, who.userSid, true, st);
        ref.id = Hive::kRoot;
    } else {
        ref.hive = MachineHive(st);
        if (!ref.hive) return st;
        ref.id = Hive::kRoot;
        // Two roots are views of a key inside the machine hive; HKEY_LOCAL_MACHINE gets no view
        // and stays at the hive's root.
        const char16_t* view = key == HKEY_CLASSES_ROOT    ? u"SOFTWARE\\Classes"
                               : key == HKEY_CURRENT_CONFIG ? u"SYSTEM\\CurrentControlSet\\Hardware Profiles\\Current"
                                                            : nullptr;
        if (view) {
            std::lock_guard<std::recursive_mutex> g(ref.hive->Lock());
            // CreatePath rather than a plain search, so a view whose key has been deleted is made
            // again instead of failing.
            st = CreatePath(*ref.hive, Hive::kRoot, view, ref.id);
        }
    }
    // A missing hive must never look like success to the caller, so a success status that comes
    // without one becomes ERROR_BADDB.
    if (!ref.hive || st != ERROR_SUCCESS) return st == ERROR_SUCCESS ? ERROR_BADDB : st;
    return WithChain(ref);
}

// The object behind a handle; a predefined root is opened for the caller with every right it has.
LSTATUS Lookup(HKEY key, std::shared_ptr<KeyObject>& object) {
    if (!key) return ERROR_INVALID_HANDLE;
    if (IsPredefined(key)) {
        // Built anew for each call and never put in the table, so a predefined root always
        // reflects the caller's present identity and rights.
        auto o = std::make_shared<KeyObject>();
        LSTATUS st = ResolveRoot(key, o->ref);
        if (st != ERROR_SUCCESS) return st;
        st = CheckAccess(o->ref, MAXIMUM_ALLOWED, o->access);
        // Having no rights on a root is not an error yet. The caller can still open a key below it
        // whose own security lets them in, and any call that needs a right on the root itself
        // fails against the zero mask.
        if (st == ERROR_ACCESS_DENIED) o->access = 0, st = ERROR_SUCCESS;
        if (st != ERROR_SUCCESS) return st;
        o->generation = Hive::Generation();
        object = std::move(o);
        return ERROR_SUCCESS;
    }
    {
        std::lock_guard<std::mutex> g(HandleLock());
        auto it = Handles().find(reinterpret_cast<ULONG_PTR>(key));
        if (it == Handles().end()) return ERROR_INVALID_HANDLE;
        object = it->second;
    }
    // A handle from before the root moved names keys that are gone.
    if (object->generation != Hive::Generation()) return ERROR_INVALID_HANDLE;
    if (object->ref.hive && object->ref.hive->Stale()) {
        // After a fork the child reaches the same database through a connection of its own.
        LSTATUS st;
        // Nothing may be created here, so no owner or DACL is passed. The new connection is stored
        // in the shared object, and later calls through this handle find it there.
        auto fresh = Hive::Get(object->ref.hive->File(), false, {}, {}, st);
        if (!fresh) return st;
        object->ref.hive = fresh;
    }
    return ERROR_SUCCESS;
}

// ---- paths --------------------------------------------------------------------------------

LSTATUS SplitPath(LPCWSTR path, std::vector<std::u16string>& parts) {
    // A null or empty path gives no parts and so means the key itself. Doubled and trailing
    // separators vanish: "A\\B\" becomes "A" and "B". A leading one is refused. A name of 255 code
    // units passes and one of 256 does not.
    parts.clear();
    if (!path || !*path) return ERROR_SUCCESS;
    if (*path == u'\\') return ERROR_BAD_PATHNAME;
    std::u16string cur;
    for (LPCWSTR p = path; *p; ++p) {
        if (*p == u'\\') {
            if (!cur.empty()) parts.push_back(std::move(cur));
            // A moved-from string has no defined content, so it has to be emptied before the next
            // part is collected.
            cur.clear();
        } else {
            cur += *p;
        }
    }
    if (!cur.empty()) parts.push_back(std::move(cur));
    for (const auto& part : parts)
        if (part.size() > 255) return ERROR_INVALID_PARAMETER;
    return ERROR_SUCCESS;
}

// Another user's hive, found by the SID it was made for.
std::shared_ptr<Hive> HiveForSid(const SidBytes& sid, LSTATUS& st) {
    Identity who = CurrentIdentity();
    // The caller's own hive may not exist yet, so this path may create it. For anyone else only
    // files already present are searched.
    if (sid == who.userSid) return UserHive(who.userName, who.userSid, true, st);
    // Asks for a file in the folder and cuts off its one-letter name, which leaves the folder with
    // its trailing slash.
    std::string dir = PlatformPath("registry/users/x");
    dir = dir.substr(0, dir.size() - 1);
    // With an error code, a folder that is missing or cannot be opened gives an empty loop instead
    // of an exception.
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
        if (entry.path().extension() != ".db") continue;
        auto hive = Hive::Get(entry.path().string(), false, {}, {}, st);
        if (!hive) continue;
        std::lock_guard<std::recursive_mutex> g(hive->Lock());
        Bytes have;
        bool found = false;
        if (hive->Meta("sid", have, found) == ERROR_SUCCESS && found && have == sid) return hive;
    }
    // Set explicitly because the last Hive::Get may have left some other status behind, and a file
    // that would not open must not hide that the SID was not found.
    st = ERROR_FILE_NOT_FOUND;
    return nullptr;
}

// One name shown below HKEY_USERS. The file is empty for a mounted hive, whose path stays in the
// mount record.
struct UsersEntry {
    std::u16string name;
    std::string file;
};

std::vector<UsersEntry> ListUsers() {
    std::vector<UsersEntry> out;
    std::string dir = PlatformPath("registry/users/x");
    dir = dir.substr(0, dir.size() - 1);
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
        if (entry.path().extension() != ".db") continue;
        // Recognised by its file name alone, since this hive is created in StepSpecial without a
        // SID in its metadata.
        if (entry.path().stem() == ".DEFAULT") {
            out.push_back({u".DEFAULT", entry.path().string()});
            continue;
        }
        LSTATUS st;
        auto hive = Hive::Get(entry.path().string(), false, {}, {}, st);
        if (!hive) continue;
        std::lock_guard<std::recursive_mutex> g(hive->Lock());
        Bytes sid;
        bool found = false;
        if (hive->Meta("sid", sid, found) == ERROR_SUCCESS && found)
            out.push_back({SidToString(sid.data()), entry.path().string()});
    }
    LSTATUS st;
    if (auto machine = MachineHive(st)) {
        std::lock_guard<std::recursive_mutex> g(machine->Lock());
        std::vector<std::u16string> names;
        machine->ListMounts("HKU", names);
        // Hives loaded under HKEY_USERS are recorded in the machine hive, not in the users folder,
        // so they are added separately.
        for (auto& n : names) out.push_back({n, {}});
    }
    // A directory has no fixed order, and RegEnumKeyExW builds this list again for each index.
    // Sorting by folded name keeps index n on the same entry from call to call while the set of
    // users is unchanged.
    std::sort(out.begin(), out.end(), [](const UsersEntry& a, const UsersEntry& b) {
        return FoldName(a.name) < FoldName(b.name);
    });
    return out;
}

// One step below a root that is not a plain key: HKEY_USERS entries and loaded hives.
LSTATUS StepSpecial(const KeyRef& from, const std::u16string& part, KeyRef& to, bool& handled) {
    // Success with handled still false tells Walk to look for an ordinary child. When handled is
    // true and the result is success, `to` holds the key reached.
    handled = false;
    LSTATUS st = ERROR_SUCCESS;
    std::string parent;
    if (from.kind == Kind::Users)
        parent = "HKU";
    else if (IsMachineRoot(from))
        parent = "HKLM";
    else
        return ERROR_SUCCESS;
    // At the machine root the hive is already at hand. For HKEY_USERS it has to be fetched,
    // because its mounts are recorded there too.
    auto machine = parent == "HKLM" ? from.hive : MachineHive(st);
    if (!machine) return st;
    std::string file;
    std::u16string shown;
    {
        std::lock_guard<std::recursive_mutex> g(machine->Lock());
        st = machine->FindMount(parent, part, file, shown);
    }
    // The mount is tried before the ordinary children, so it wins over a key of the same name. The
    // step lands on the root of another hive, and the chain starts over at "/1/".
    if (st == ERROR_SUCCESS) {
        to = {};
        to.hive = Hive::Get(file, false, {}, {}, st);
        to.id = Hive::kRoot;
        to.chain = "/1/";
        handled = true;
        return to.hive ? ERROR_SUCCESS : st;
    }
    if (st != ERROR_FILE_NOT_FOUND) return st;
    // Below the machine root an unknown mount is simply an ordinary key, left to Walk. HKEY_USERS
    // has no ordinary keys, so from here on the step is settled one way or the other.
    if (from.kind != Kind::Users) return ERROR_SUCCESS;
    handled = true;
    to = {};
    to.id = Hive::kRoot;
    to.chain = "/1/";
    // Made on first use with the machine hive's DACL, as it belongs to no single user. Any other
    // name must be a SID in text form.
    if (_wcsicmp(part.c_str(), u".DEFAULT") == 0) {
        to.hive = Hive::Get(UserHiveFile(u".DEFAULT"), true, AdministratorsSid(), MachineRootDacl(), st);
        return to.hive ? ERROR_SUCCESS : st;
    }
    SidBytes sid;
    if (!StringToSid(part, sid)) return ERROR_FILE_NOT_FOUND;
    to.hive = HiveForSid(sid, st);
    return to.hive ? ERROR_SUCCESS : st;
}

// Passed to Walk to allow creation; a null pointer means open only. The class and the security
// apply to the last part of the path, and keys made on the way there get neither. `created`
// reports back whether that last key is new.
struct CreateRequest {
    std::u16string keyClass;
    const SECURITY_ATTRIBUTES* security = nullptr;
    ACCESS_MASK fromAccess = 0;  // what the caller's handle allows on the starting key
    bool created = false;
};

// Copies the parts out, because the pointers lead into the caller's descriptor. A DACL has three
// cases: absent leaves daclSet false and the key inherits; present but null sets daclSet with no
// bytes, meaning no protection; otherwise the ACL's AclSize bytes are taken.
LSTATUS SecurityFromDescriptor(PSECURITY_DESCRIPTOR sd, std::optional<Bytes>& owner, std::optional<Bytes>& dacl,
                               bool& daclSet) {
    SecurityParts parts;
    if (!ReadSecurityDescriptor(sd, parts)) return ERROR_INVALID_SECURITY_DESCR;
    if (parts.owner) owner = Bytes(static_cast<BYTE*>(parts.owner),
                                   static_cast<BYTE*>(parts.owner) + GetLengthSid(parts.owner));
    daclSet = parts.daclPresent;
    if (parts.dacl) dacl = Bytes(reinterpret_cast<const BYTE*>(parts.dacl),
                                 reinterpret_cast<const BYTE*>(parts.dacl) + parts.dacl->AclSize);
    return ERROR_SUCCESS;
}

// For a member of the administrators the group becomes the owner, not the person, so any
// administrator can manage the key later.
LSTATUS CreatorOwner(Bytes& owner) {
    Identity who = CurrentIdentity();
    owner = who.administrator ? AdministratorsSid() : who.userSid;
    return ERROR_SUCCESS;
}

// Walks (and with `create`, makes) the path below `from`.
LSTATUS Walk(KeyRef from, const std::vector<std::u16string>& parts, CreateRequest* create, KeyRef& out) {
    // Passing through keys that exist needs no right on them; only making a key asks for one, on
    // its parent. OpenOrCreate checks the rights on the key finally reached.
    KeyRef cur = std::move(from);
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const std::u16string& part = parts[i];
        bool last = i + 1 == parts.size();
        if (cur.kind == Kind::PerfData) return ERROR_FILE_NOT_FOUND;
        bool handled = false;
        KeyRef next;
        LSTATUS st = StepSpecial(cur, part, next, handled);
        // No entry can be made directly below HKEY_USERS, so when creating, a failed step there is
        // answered as access denied and not as a missing key.
        if (st != ERROR_SUCCESS) return create && cur.kind == Kind::Users ? ERROR_ACCESS_DENIED : st;
        if (handled) {
            cur = std::move(next);
            // The lookup and the chain update below belong to ordinary children and are skipped.
            // `created` stays false, so a create that ends on a hive root reports an existing key.
            continue;
        }
        Hive& hive = *cur.hive;
        std::lock_guard<std::recursive_mutex> g(hive.Lock());
        std::int64_t id = 0;
        // This first search runs outside a write transaction, so opening a path that exists never
        // has to queue behind a writer.
        st = hive.FindChild(cur.id, part, id);
        if (st == ERROR_FILE_NOT_FOUND && create) {
            st = hive.Begin(true);
            if (st != ERROR_SUCCESS) return st;
            st = hive.FindChild(cur.id, part, id);  // another process may have made it meanwhile
            if (st == ERROR_FILE_NOT_FOUND) {
                ACCESS_MASK parentAccess = create->fromAccess;
                // For the first part the rights come from the caller's handle; further down there
                // is no handle, so they are worked out from the parent's security. Creating "A\B"
                // tests the handle's mask for A and then A's own DACL for B.
                if (i > 0) {
                    KeySecurity sec;
                    st = hive.EffectiveSecurity(cur.id, sec);
                    parentAccess = st == ERROR_SUCCESS ? GrantedAccess(CurrentIdentity(), sec.owner.data(),
                                                                       sec.Dacl(), MAXIMUM_ALLOWED, kKeyMapping)
                                                       : 0;
                } else {
                    KeyRow row;
                    st = hive.ReadKey(cur.id, row);  // the handle's own key may have been deleted
                }
                if (st == ERROR_SUCCESS && !(parentAccess & KEY_CREATE_SUB_KEY)) st = ERROR_ACCESS_DENIED;
                std::optional<Bytes> owner, dacl;
                bool daclSet = false;
                if (st == ERROR_SUCCESS && last && create->security && create->security->lpSecurityDescriptor)
                    st = SecurityFromDescriptor(create->security->lpSecurityDescriptor, owner, dacl, daclSet);
                // Each new key gets an owner of its own, also the keys made on the way, so
                // ownership does not silently follow the parent.
                if (st == ERROR_SUCCESS && !owner) {
                    Bytes o;
                    CreatorOwner(o);
                    owner = o;
                }
                if (st == ERROR_SUCCESS)
                    st = hive.CreateChild(cur.id, part, last ? create->keyClass : u"", owner, dacl, daclSet, id);
                // A new key is a change to its parent, so the parent's chain and id are logged.
                // This happens before the commit, so the key and its log entry appear together or
                // not at all.
                if (st == ERROR_SUCCESS && !cur.chain.empty())
                    st = hive.LogChange(cur.chain, cur.id, REG_NOTIFY_CHANGE_NAME);
                if (st == ERROR_SUCCESS && last) create->created = true;
            }
            if (st != ERROR_SUCCESS) {
                hive.Rollback();
                return st;
            }
            // Each part is committed by itself. If a later part fails, the keys already made above
            // it stay.
            st = hive.Commit();
            if (st == ERROR_SUCCESS) NotifyLocalChange();
        }
        if (st != ERROR_SUCCESS) {
            // A missing child and a deleted parent look the same to FindChild. Reading the current
            // key again tells them apart, so a handle to a deleted key gets ERROR_KEY_DELETED.
            if (st == ERROR_FILE_NOT_FOUND) {
                KeyRow row;
                if (hive.ReadKey(cur.id, row) == ERROR_KEY_DELETED) return ERROR_KEY_DELETED;
            }
            return st;
        }
        cur.id = id;
        // From "/1/7/" a step to id 9 gives "/1/7/9/". An unknown chain has to stay empty:
        // appending to it would give a path that does not start at the root. It is then looked up
        // as a whole at the end.
        cur.chain = cur.chain.empty() ? std::string() : cur.chain + std::to_string(id) + "/";
    }
    out = std::move(cur);
    if (out.kind == Kind::Key && out.chain.empty()) return WithChain(out);
    return ERROR_SUCCESS;
}

LSTATUS OpenOrCreate(HKEY key, LPCWSTR subKey, REGSAM desired, CreateRequest* create, PHKEY result) {
    if (!result) return ERROR_INVALID_PARAMETER;
    *result = nullptr;
    std::shared_ptr<KeyObject> from;
    LSTATUS st = Lookup(key, from);
    if (st != ERROR_SUCCESS) return st;
    std::vector<std::u16string> parts;
    st = SplitPath(subKey, parts);
    if (st != ERROR_SUCCESS) return st;
    if (create) create->fromAccess = from->access;
    auto object = std::make_shared<KeyObject>();
    // HKEY_CLASSES_ROOT is the user's "Software\Classes" laid over the machine's: a key the user
    // has is the one opened (and a create finds it there); every other goes to the machine's.
    bool found = false;
    // Applies to the predefined root with a sub-key only, not to handles opened below it. The
    // search in the user's hive never creates, and if it fails for any reason the machine's view
    // is used.
    if (key == HKEY_CLASSES_ROOT && !parts.empty()) {
        std::shared_ptr<KeyObject> user;
        if (Lookup(HKEY_CURRENT_USER, user) == ERROR_SUCCESS) {
            std::vector<std::u16string> userParts{u"Software", u"Classes"};
            userParts.insert(userParts.end(), parts.begin(), parts.end());
            KeyRef ref;
            if (Walk(user->ref, userParts, nullptr, ref) == ERROR_SUCCESS && ref.kind == Kind::Key) {
                object->ref = ref;
                found = true;
                if (create) create->created = false;
            }
        }
    }
    if (!found) {
        st = Walk(from->ref, parts, create, object->ref);
        if (st != ERROR_SUCCESS) return st;
    }
    // An empty path makes Walk return without looking at any row, so this is where reopening a
    // handle whose key has been deleted is caught.
    if (object->ref.kind == Kind::Key) {
        std::lock_guard<std::recursive_mutex> g(object->ref.hive->Lock());
        KeyRow row;
        st = object->ref.hive->ReadKey(object->ref.id, row);
        if (st != ERROR_SUCCESS) return st;
    }
    // The wanted rights are tested against the final key's own security, for a new key as well.
    // The handle started from plays no part, so a reopened key can get more rights than that
    // handle had.
    st = CheckAccess(object->ref, desired, object->access);
    if (st != ERROR_SUCCESS) return st;
    object->generation = Hive::Generation();
    *result = NewHandle(std::move(object));
    return ERROR_SUCCESS;
}

// Runs `body` on the handle's key with the hive locked, once the handle allows `need`.
template <typename Body>
LSTATUS OnKey(HKEY key, ACCESS_MASK need, bool write, Body&& body) {
    std::shared_ptr<KeyObject> object;
    LSTATUS st = Lookup(key, object);
    if (st != ERROR_SUCCESS) return st;
    // Every bit of `need` must be present. A caller passing 0 skips the test and has to do a check
    // of its own, as saving and restoring do.
    if ((object->access & need) != need) return ERROR_ACCESS_DENIED;
    if (object->ref.kind == Kind::PerfData) return write ? ERROR_ACCESS_DENIED : ERROR_FILE_NOT_FOUND;
    // HKEY_USERS has no database behind it, so the body runs with a null hive, without lock or
    // transaction. Each body must deal with that pointer before using it.
    if (object->ref.kind == Kind::Users) return body(*object, nullptr);
    Hive& hive = *object->ref.hive;
    std::lock_guard<std::recursive_mutex> g(hive.Lock());
    if (!write) {
        st = body(*object, &hive);
        // An empty result may just mean that the key itself is gone. Reading its row turns that
        // into ERROR_KEY_DELETED, which a caller can tell from a missing value.
        if (st == ERROR_FILE_NOT_FOUND || st == ERROR_NO_MORE_ITEMS) {
            KeyRow row;
            if (hive.ReadKey(object->ref.id, row) == ERROR_KEY_DELETED) return ERROR_KEY_DELETED;
        }
        return st;
    }
    st = hive.Begin(true);
    if (st != ERROR_SUCCESS) return st;
    KeyRow row;
    // Checked inside the transaction, so no other process can delete the key between this test and
    // the write. Without it a value could be stored under an id that no longer exists.
    st = hive.ReadKey(object->ref.id, row);
    if (st == ERROR_SUCCESS) st = body(*object, &hive);
    // An error from the body undoes all it did, its log entry included, so bodies need no clean-up
    // of their own in this hive.
    if (st != ERROR_SUCCESS) {
        hive.Rollback();
        return st;
    }
    st = hive.Commit();
    if (st == ERROR_SUCCESS) NotifyLocalChange();
    return st;
}

// A null name and an empty one mean the same thing: the key's default value.
std::u16string NameOf(LPCWSTR name) { return name ? std::u16string(name) : std::u16string(); }

// On entry `chars` is the room with the terminator, on return the length without it. "Run" needs
// room for 4 and reports 3. When the name does not fit, the count is left as it was.
LSTATUS CopyName(const std::u16string& name, LPWSTR out, LPDWORD chars) {
    if (!chars) return ERROR_INVALID_PARAMETER;
    if (!out || *chars < name.size() + 1) return ERROR_MORE_DATA;
    std::memcpy(out, name.c_str(), (name.size() + 1) * sizeof(WCHAR));
    *chars = static_cast<DWORD>(name.size());
    return ERROR_SUCCESS;
}

// The full size is reported even when the data does not fit, so the caller can enlarge the buffer
// and try again. A null buffer asks for the size alone and succeeds.
LSTATUS CopyData(const Bytes& data, LPBYTE out, LPDWORD size) {
    if (!size) return out ? ERROR_INVALID_PARAMETER : ERROR_SUCCESS;
    DWORD room = *size;
    *size = static_cast<DWORD>(data.size());
    if (!out) return ERROR_SUCCESS;
    if (room < data.size()) return ERROR_MORE_DATA;
    if (!data.empty()) std::memcpy(out, data.data(), data.size());
    return ERROR_SUCCESS;
}

void SetFileTime(FILETIME* ft, std::int64_t t) {
    if (!ft) return;
    // The low half is masked off and the high half is shifted as unsigned, so no sign bits are
    // dragged in: 0x100000002 gives low 2 and high 1.
    ft->dwLowDateTime = static_cast<DWORD>(t & 0xFFFFFFFF);
    ft->dwHighDateTime = static_cast<DWORD>(static_cast<std::uint64_t>(t) >> 32);
}

bool IsAdministrator() { return CurrentIdentity().administrator; }

// Hive files are named in Windows form (a leading separator is the Linux root).
std::string HostPath(LPCWSTR file) { return ToLinuxPath(file ? std::u16string_view(file) : std::u16string_view()); }

// Copies a key's values and sub-keys into another hive, below `to`.
LSTATUS CopyTree(Hive& from, std::int64_t fromId, Hive& to, std::int64_t toId) {
    // Rows are fetched by position, so the source must not change during the copy; callers hold a
    // read transaction on it. The class and security of the top key are not copied, only its
    // contents.
    for (DWORD i = 0;; ++i) {
        ValueRow v;
        LSTATUS st = from.ValueAt(fromId, i, v);
        if (st == ERROR_NO_MORE_ITEMS) break;
        if (st != ERROR_SUCCESS) return st;
        st = to.SetValue(toId, v.name, v.type, v.data.data(), static_cast<DWORD>(v.data.size()));
        if (st != ERROR_SUCCESS) return st;
    }
    for (DWORD i = 0;; ++i) {
        KeyRow k;
        LSTATUS st = from.ChildAt(fromId, i, k);
        if (st == ERROR_NO_MORE_ITEMS) break;
        if (st != ERROR_SUCCESS) return st;
        std::int64_t child = 0;
        // Owner and DACL are copied as stored, not as they take effect. A key that inherited its
        // DACL goes on inheriting, now from its new parent.
        st = to.CreateChild(toId, k.name, k.keyClass, k.owner, k.dacl, k.daclSet, child);
        if (st == ERROR_SUCCESS) st = CopyTree(from, k.id, to, child);
        if (st != ERROR_SUCCESS) return st;
    }
    return ERROR_SUCCESS;
}

// With `self` false the key's own row stays and only its contents go. Restoring relies on this:
// the id is unchanged, so open handles and logged chains still refer to the key.
LSTATUS DeleteTree(Hive& hive, std::int64_t id, bool self) {
    for (;;) {
        KeyRow k;
        // Always index 0, because each deletion moves the next child to the front; counting
        // upwards would skip every other one.
        LSTATUS st = hive.ChildAt(id, 0, k);
        if (st == ERROR_NO_MORE_ITEMS) break;
        if (st != ERROR_SUCCESS) return st;
        st = DeleteTree(hive, k.id, true);
        if (st != ERROR_SUCCESS) return st;
    }
    if (self) return hive.DeleteKeyRow(id);
    for (;;) {
        ValueRow v;
        LSTATUS st = hive.ValueAt(id, 0, v);
        if (st == ERROR_NO_MORE_ITEMS) break;
        if (st != ERROR_SUCCESS) return st;
        st = hive.DeleteValue(id, v.name);
        if (st != ERROR_SUCCESS) return st;
    }
    return ERROR_SUCCESS;
}

}  // namespace
}  // namespace detail

using namespace detail;

LSTATUS RegOpenKeyExW(HKEY key, LPCWSTR subKey, DWORD options, REGSAM desired, PHKEY result) {
    (void)options;  // REG_OPTION_OPEN_LINK: we keep no links
    // A null or empty sub-key opens the same key again, with the rights asked for here.
    return OpenOrCreate(key, subKey, desired, nullptr, result);
}

LSTATUS RegCreateKeyExW(HKEY key, LPCWSTR subKey, DWORD reserved, LPWSTR keyClass, DWORD options, REGSAM desired,
                        const SECURITY_ATTRIBUTES* security, PHKEY result, LPDWORD disposition) {
    (void)reserved;
    (void)options;  // every key is kept; volatile keys are not needed by any caller
    // Null is refused but an empty string is not; that opens the key itself and reports it as
    // existing.
    if (!subKey) return ERROR_INVALID_PARAMETER;
    CreateRequest request;
    request.keyClass = NameOf(keyClass);
    request.security = security;
    LSTATUS st = OpenOrCreate(key, subKey, desired, &request, result);
    if (st == ERROR_SUCCESS && disposition)
        *disposition = request.created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
    return st;
}

LSTATUS RegCloseKey(HKEY key) {
    if (IsPredefined(key)) return ERROR_SUCCESS;
    std::shared_ptr<KeyObject> object;
    {
        std::lock_guard<std::mutex> g(HandleLock());
        auto it = Handles().find(reinterpret_cast<ULONG_PTR>(key));
        if (it == Handles().end()) return ERROR_INVALID_HANDLE;
        // The object is moved out so that it is released after the table's lock has been dropped.
        // Erasing the entry makes a second close fail with ERROR_INVALID_HANDLE.
        object = std::move(it->second);
        Handles().erase(it);
    }
    CancelNotifications(reinterpret_cast<ULONG_PTR>(key));
    return ERROR_SUCCESS;
}

LSTATUS RegQueryValueExW(HKEY key, LPCWSTR name, LPDWORD reserved, LPDWORD type, LPBYTE data, LPDWORD size) {
    if (reserved || (data && !size)) return ERROR_INVALID_PARAMETER;
    return OnKey(key, KEY_QUERY_VALUE, false, [&](KeyObject& o, Hive* hive) -> LSTATUS {
        if (!hive) return ERROR_FILE_NOT_FOUND;
        ValueRow v;
        LSTATUS st = hive->GetValue(o.ref.id, NameOf(name), v);
        if (st != ERROR_SUCCESS) return st;
        // Set before the data is copied, so a caller whose buffer is too small still learns the
        // type along with the size.
        if (type) *type = v.type;
        return CopyData(v.data, data, size);
    });
}

LSTATUS RegSetValueExW(HKEY key, LPCWSTR name, DWORD reserved, DWORD type, const BYTE* data, DWORD size) {
    (void)reserved;
    // A null pointer is accepted when the size is 0, which stores a value with no data.
    if (!data && size) return ERROR_NOACCESS;
    return OnKey(key, KEY_SET_VALUE, true, [&](KeyObject& o, Hive* hive) -> LSTATUS {
        if (!hive) return ERROR_ACCESS_DENIED;
        LSTATUS st = hive->SetValue(o.ref.id, NameOf(name), type, data, size);
        // Logged under the key itself, not its parent, since a value belongs to the key. If the
        // log entry fails, the value is rolled back with it.
        if (st == ERROR_SUCCESS) st = hive->LogChange(o.ref.chain, o.ref.id, REG_NOTIFY_CHANGE_LAST_SET);
        return st;
    });
}

LSTATUS RegSetValueExA(HKEY key, LPCSTR name, DWORD reserved, DWORD type, const BYTE* data, DWORD size) {
    // Repeated from the wide version because the text types read the bytes here, before that
    // version gets to check them.
    if (!data && size) return ERROR_NOACCESS;
    std::u16string wideName = Utf8ToUtf16(name ? name : "");
    if (type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ) {
        // Exactly the bytes given are converted, so a missing terminator stays missing.
        std::u16string wide = Utf8ToUtf16(std::string_view(reinterpret_cast<const char*>(data), size));
        // The size is counted again for UTF-16: "abc" with its terminator is 4 bytes on entry and
        // 8 when stored. Types other than the three text ones keep their bytes unchanged.
        return RegSetValueExW(key, wideName.c_str(), reserved, type, reinterpret_cast<const BYTE*>(wide.data()),
                              static_cast<DWORD>(wide.size() * sizeof(WCHAR)));
    }
    return RegSetValueExW(key, wideName.c_str(), reserved, type, data, size);
}

LSTATUS RegDeleteValueW(HKEY key, LPCWSTR name) {
    return OnKey(key, KEY_SET_VALUE, true, [&](KeyObject& o, Hive* hive) -> LSTATUS {
        if (!hive) return ERROR_FILE_NOT_FOUND;
        LSTATUS st = hive->DeleteValue(o.ref.id, NameOf(name));
        // Reached only when the value was there; deleting a missing one returns the error and logs
        // nothing.
        if (st == ERROR_SUCCESS) st = hive->LogChange(o.ref.chain, o.ref.id, REG_NOTIFY_CHANGE_LAST_SET);
        return st;
    });
}

LSTATUS RegEnumKeyExW(HKEY key, DWORD index, LPWSTR name, LPDWORD nameChars, LPDWORD reserved, LPWSTR keyClass,
                      LPDWORD classChars, FILETIME* lastWrite) {
    if (reserved || !nameChars) return ERROR_INVALID_PARAMETER;
    return OnKey(key, KEY_ENUMERATE_SUB_KEYS, false, [&](KeyObject& o, Hive* hive) -> LSTATUS {
        KeyRow row;
        if (!hive) {
            // The list is made again for each index, so a user hive that appears or goes during an
            // enumeration can shift the entries after it.
            std::vector<UsersEntry> users = ListUsers();
            if (index >= users.size()) return ERROR_NO_MORE_ITEMS;
            row.name = users[index].name;
        } else {
            std::vector<std::u16string> mounts;
            if (IsMachineRoot(o.ref)) hive->ListMounts("HKLM", mounts);
            DWORD plain = 0;
            LSTATUS st = hive->ChildCount(o.ref.id, plain);
            if (st != ERROR_SUCCESS) return st;
            // With 5 plain keys and 2 mounts, indexes 0 to 4 are the keys, 5 and 6 are the mounts,
            // and 7 ends the enumeration.
            if (index >= plain + mounts.size()) return ERROR_NO_MORE_ITEMS;
            if (index >= plain) {
                row.name = mounts[index - plain];  // loaded hives follow the keys of the hive itself
            } else {
                st = hive->ChildAt(o.ref.id, index, row);
                if (st != ERROR_SUCCESS) return st;
            }
        }
        // User entries and mounts fill in the name alone, so their class is reported empty and
        // their last write time as zero.
        LSTATUS st = CopyName(row.name, name, nameChars);
        if (st != ERROR_SUCCESS) return st;
        if (classChars) {
            if (keyClass) {
                st = CopyName(row.keyClass, keyClass, classChars);
                if (st != ERROR_SUCCESS) return st;
            } else {
                *classChars = static_cast<DWORD>(row.keyClass.size());
            }
        }
        SetFileTime(lastWrite, row.written);
        return ERROR_SUCCESS;
    });
}

LSTATUS RegEnumValueW(HKEY key, DWORD index, LPWSTR name, LPDWORD nameChars, LPDWORD reserved, LPDWORD type,
                      LPBYTE data, LPDWORD size) {
    if (reserved || !nameChars || (data && !size)) return ERROR_INVALID_PARAMETER;
    return OnKey(key, KEY_QUERY_VALUE, false, [&](KeyObject& o, Hive* hive) -> LSTATUS {
        if (!hive) return ERROR_NO_MORE_ITEMS;
        ValueRow v;
        LSTATUS st = hive->ValueAt(o.ref.id, index, v);
        if (st != ERROR_SUCCESS) return st;
        // The name comes first: if it does not fit, the call ends before the type and size are
        // touched, and the caller can repeat the same index with more room.
        st = CopyName(v.name, name, nameChars);
        if (st != ERROR_SUCCESS) return st;
        if (type) *type = v.type;
        return CopyData(v.data, data, size);
    });
}

LSTATUS RegQueryInfoKeyW(HKEY key, LPWSTR keyClass, LPDWORD classChars, LPDWORD reserved, LPDWORD subKeys,
                         LPDWORD maxSubKeyChars, LPDWORD maxClassChars, LPDWORD values, LPDWORD maxValueNameChars,
                         LPDWORD maxValueBytes, LPDWORD securityBytes, FILETIME* lastWrite) {
    if (reserved) return ERROR_INVALID_PARAMETER;
    return OnKey(key, KEY_QUERY_VALUE, false, [&](KeyObject& o, Hive* hive) -> LSTATUS {
        Hive::Info info;
        KeyRow row;
        if (hive) {
            LSTATUS st = hive->ReadKey(o.ref.id, row);
            if (st == ERROR_SUCCESS) st = hive->QueryInfo(o.ref.id, info);
            if (st != ERROR_SUCCESS) return st;
            // Mounts are counted here as well, so the number of sub-keys and the longest name
            // agree with what RegEnumKeyExW goes on to list.
            if (IsMachineRoot(o.ref)) {
                std::vector<std::u16string> mounts;
                hive->ListMounts("HKLM", mounts);
                for (auto& m : mounts) {
                    info.subKeys++;
                    info.maxSubKeyChars = std::max<DWORD>(info.maxSubKeyChars, static_cast<DWORD>(m.size()));
                }
            }
        } else {
            for (auto& u : ListUsers()) {
                info.subKeys++;
                info.maxSubKeyChars = std::max<DWORD>(info.maxSubKeyChars, static_cast<DWORD>(u.name.size()));
            }
        }
        if (classChars) {
            if (keyClass) {
                LSTATUS st = CopyName(row.keyClass, keyClass, classChars);
                if (st != ERROR_SUCCESS) return st;
            } else {
                *classChars = static_cast<DWORD>(row.keyClass.size());
            }
        }
        if (subKeys) *subKeys = info.subKeys;
        if (maxSubKeyChars) *maxSubKeyChars = info.maxSubKeyChars;
        if (maxClassChars) *maxClassChars = info.maxClassChars;
        if (values) *values = info.values;
        if (maxValueNameChars) *maxValueNameChars = info.maxValueNameChars;
        if (maxValueBytes) *maxValueBytes = info.maxValueBytes;
        // Found by building the descriptor and measuring it. The owner also serves as the group,
        // since no group is stored; RegGetKeySecurity does the same, so the two sizes match when
        // owner, group and DACL are asked for.
        if (securityBytes) {
            KeySecurity sec;
            SecurityOf(o.ref, sec);
            *securityBytes = static_cast<DWORD>(
                BuildSelfRelative(sec.owner.data(), sec.owner.data(), sec.Dacl(), true).size());
        }
        SetFileTime(lastWrite, row.written);
        return ERROR_SUCCESS;
    });
}

LSTATUS RegDeleteKeyExW(HKEY key, LPCWSTR subKey, REGSAM desired, DWORD reserved) {
    (void)reserved;
    if (!subKey) return ERROR_INVALID_PARAMETER;
    HKEY target = nullptr;
    // Going through an open makes the usual path rules apply, the user's classes included, and
    // tests the DELETE right on the target itself. An empty sub-key therefore deletes the key the
    // handle refers to.
    LSTATUS st = RegOpenKeyExW(key, subKey, 0, DELETE | (desired & KEY_WOW64_RES), &target);
    if (st != ERROR_SUCCESS) return st;
    std::shared_ptr<KeyObject> object;
    st = Lookup(target, object);
    if (st == ERROR_SUCCESS && (object->ref.kind != Kind::Key || object->ref.id == Hive::kRoot))
        st = ERROR_ACCESS_DENIED;  // roots and loaded hives are not deleted this way
    if (st == ERROR_SUCCESS) {
        Hive& hive = *object->ref.hive;
        std::lock_guard<std::recursive_mutex> g(hive.Lock());
        st = hive.Begin(true);
        if (st == ERROR_SUCCESS) {
            KeyRow row;
            DWORD children = 0;
            // Read before the row is deleted, as the parent's id is needed for the log. It also
            // reports a key that another process deleted after the open above.
            st = hive.ReadKey(object->ref.id, row);
            if (st == ERROR_SUCCESS) st = hive.ChildCount(object->ref.id, children);
            // Windows answers a key with sub-keys as access denied.
            if (st == ERROR_SUCCESS && children) st = ERROR_ACCESS_DENIED;
            if (st == ERROR_SUCCESS) st = hive.DeleteKeyRow(object->ref.id);
            if (st == ERROR_SUCCESS) {
                // Drops the last id from the chain. In "/1/7/9/" the search starts before the
                // closing slash, finds the one at position 4 and keeps "/1/7/". A root was refused
                // earlier, so there are always at least two ids.
                std::string parentChain = object->ref.chain.substr(
                    0, object->ref.chain.rfind('/', object->ref.chain.size() - 2) + 1);
                st = hive.LogChange(parentChain, row.parent, REG_NOTIFY_CHANGE_NAME);
                // Two entries are logged: the parent has lost a name, and the key itself is marked
                // as deleted under its own chain.
                if (st == ERROR_SUCCESS) st = hive.LogChange(object->ref.chain, object->ref.id, kNotifyDeleted);
            }
            if (st == ERROR_SUCCESS) {
                st = hive.Commit();
                if (st == ERROR_SUCCESS) NotifyLocalChange();
            } else {
                hive.Rollback();
            }
        }
    }
    // The handle opened above is private to this call and must be given back on success and on
    // failure alike.
    RegCloseKey(target);
    return st;
}

LSTATUS RegDeleteKeyW(HKEY key, LPCWSTR subKey) { return RegDeleteKeyExW(key, subKey, 0, 0); }

LSTATUS RegGetKeySecurity(HKEY key, SECURITY_INFORMATION what, PSECURITY_DESCRIPTOR sd, LPDWORD size) {
    if (!size) return ERROR_INVALID_PARAMETER;
    ACCESS_MASK need = 0;
    if (what & (OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION))
        need |= READ_CONTROL;
    if (what & SACL_SECURITY_INFORMATION) need |= ACCESS_SYSTEM_SECURITY;
    return OnKey(key, need, false, [&](KeyObject& o, Hive*) -> LSTATUS {
        KeySecurity sec;
        LSTATUS st = SecurityOf(o.ref, sec);
        if (st != ERROR_SUCCESS) return st;
        PSID owner = (what & OWNER_SECURITY_INFORMATION) ? sec.owner.data() : nullptr;
        PSID group = (what & GROUP_SECURITY_INFORMATION) ? sec.owner.data() : nullptr;
        bool withDacl = (what & DACL_SECURITY_INFORMATION) != 0;
        // The boolean tells a DACL that was not asked for from a null one. Both pass a null
        // pointer, but only the second puts a DACL into the descriptor.
        Bytes out = BuildSelfRelative(owner, group, withDacl ? sec.Dacl() : nullptr, withDacl,
                                      withDacl && sec.daclProtected ? SE_DACL_PROTECTED : 0);
        // The needed size is returned in either case, so a first call with no buffer tells the
        // caller how much to allocate.
        DWORD room = *size;
        *size = static_cast<DWORD>(out.size());
        if (!sd || room < out.size()) return ERROR_INSUFFICIENT_BUFFER;
        std::memcpy(sd, out.data(), out.size());
        return ERROR_SUCCESS;
    });
}

LSTATUS RegSetKeySecurity(HKEY key, SECURITY_INFORMATION what, PSECURITY_DESCRIPTOR sd) {
    if (!sd) return ERROR_INVALID_PARAMETER;
    SecurityParts parts;
    if (!ReadSecurityDescriptor(sd, parts)) return ERROR_INVALID_SECURITY_DESCR;
    ACCESS_MASK need = 0;
    if (what & DACL_SECURITY_INFORMATION) need |= WRITE_DAC;
    if (what & (OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION)) need |= WRITE_OWNER;
    if (what & SACL_SECURITY_INFORMATION) need |= ACCESS_SYSTEM_SECURITY;
    return OnKey(key, need, true, [&](KeyObject& o, Hive* hive) -> LSTATUS {
        if (!hive) return ERROR_ACCESS_DENIED;
        KeyRow row;
        LSTATUS st = hive->ReadKey(o.ref.id, row);
        if (st != ERROR_SUCCESS) return st;
        // Starts from what the key has now, because the row is written as a whole; a part not
        // named in `what` must keep its present value.
        std::optional<Bytes> owner = row.owner;
        bool daclSet = row.daclSet;
        std::optional<Bytes> dacl = row.dacl;
        if (what & OWNER_SECURITY_INFORMATION) {
            if (!parts.owner) return ERROR_INVALID_OWNER;
            // Only an administrator may give a key away; anyone else may only take it.
            if (!IsAdministrator() && !TokenHasSid(CurrentIdentity(), parts.owner)) return ERROR_INVALID_OWNER;
            auto* p = static_cast<BYTE*>(parts.owner);
            owner = Bytes(p, p + GetLengthSid(parts.owner));
        }
        if (what & DACL_SECURITY_INFORMATION) {
            // The key now has a DACL of its own, and without bytes that is a null DACL. A
            // descriptor with a present but null DACL ends in just that state, which gives
            // everyone access.
            daclSet = true;
            dacl.reset();
            if (parts.daclPresent && parts.dacl) {
                auto* p = reinterpret_cast<const BYTE*>(parts.dacl);
                dacl = Bytes(p, p + parts.dacl->AclSize);
            } else if (!parts.daclPresent) {
                daclSet = false;  // no DACL in the descriptor: inherit again
            }
        }
        st = hive->SetKeySecurity(o.ref.id, owner, daclSet, dacl);
        if (st == ERROR_SUCCESS) st = hive->LogChange(o.ref.chain, o.ref.id, REG_NOTIFY_CHANGE_SECURITY);
        return st;
    });
}

LSTATUS RegSaveKeyW(HKEY key, LPCWSTR file, const SECURITY_ATTRIBUTES* security) {
    (void)security;
    if (!file || !*file) return ERROR_INVALID_PARAMETER;
    if (!IsAdministrator()) return ERROR_PRIVILEGE_NOT_HELD;  // the backup privilege
    std::string path = HostPath(file);
    // Hive::Get would open an existing file and the copy would land among its contents, so the
    // target must be new.
    if (::access(path.c_str(), F_OK) == 0) return ERROR_ALREADY_EXISTS;
    // No key right is needed: the administrator test above takes its place.
    return OnKey(key, 0, false, [&](KeyObject& o, Hive* hive) -> LSTATUS {
        if (!hive) return ERROR_ACCESS_DENIED;
        KeySecurity sec;
        LSTATUS st = hive->EffectiveSecurity(o.ref.id, sec);
        if (st != ERROR_SUCCESS) return st;
        // The saved tree's root keeps the security the key has now.
        auto out = Hive::Get(path, true, sec.owner, sec.nullDacl ? Bytes() : sec.dacl, st);
        if (!out) return st == ERROR_ACCESS_DENIED ? st : ERROR_CANTWRITE;
        std::lock_guard<std::recursive_mutex> g(out->Lock());
        // A read transaction keeps the source steady while CopyTree counts through its rows, even
        // if another process writes to it.
        st = hive->Begin(false);
        if (st != ERROR_SUCCESS) return st;
        st = out->Begin(true);
        if (st == ERROR_SUCCESS) {
            st = CopyTree(*hive, o.ref.id, *out, Hive::kRoot);
            if (st == ERROR_SUCCESS)
                st = out->Commit();
            else
                out->Rollback();
        }
        // Ends the read transaction whatever became of the copy; nothing was written in this hive.
        hive->Commit();
        // Follows the commit, since a checkpoint can carry only committed data into the database
        // file.
        if (st == ERROR_SUCCESS) st = out->Checkpoint();
        return st;
    });
}

LSTATUS RegRestoreKeyW(HKEY key, LPCWSTR file, DWORD flags) {
    (void)flags;
    if (!file || !*file) return ERROR_INVALID_PARAMETER;
    if (!IsAdministrator()) return ERROR_PRIVILEGE_NOT_HELD;  // the restore privilege
    LSTATUS st;
    // Opened before the key is touched, so a missing or damaged file is reported while the old
    // contents are still in place.
    auto in = Hive::Get(HostPath(file), false, {}, {}, st);
    if (!in) return st == ERROR_FILE_NOT_FOUND ? st : ERROR_BADDB;
    return OnKey(key, 0, true, [&](KeyObject& o, Hive* hive) -> LSTATUS {
        if (!hive) return ERROR_ACCESS_DENIED;
        // Restoring a hive into itself would delete the rows that are about to be copied.
        if (in.get() == hive) return ERROR_ACCESS_DENIED;
        std::lock_guard<std::recursive_mutex> g(in->Lock());
        // Old contents go first, then the new are copied, all inside OnKey's write transaction. If
        // the copy fails, the rollback brings the old contents back.
        LSTATUS s = DeleteTree(*hive, o.ref.id, false);
        if (s != ERROR_SUCCESS) return s;
        s = in->Begin(false);
        if (s != ERROR_SUCCESS) return s;
        s = CopyTree(*in, Hive::kRoot, *hive, o.ref.id);
        in->Commit();
        if (s == ERROR_SUCCESS)
            s = hive->LogChange(o.ref.chain, o.ref.id, REG_NOTIFY_CHANGE_NAME | REG_NOTIFY_CHANGE_LAST_SET);
        return s;
    });
}

LSTATUS RegLoadKeyW(HKEY key, LPCWSTR subKey, LPCWSTR file) {
    if (key != HKEY_LOCAL_MACHINE && key != HKEY_USERS) return ERROR_INVALID_PARAMETER;
    if (!subKey || !*subKey || !file || !*file) return ERROR_INVALID_PARAMETER;
    if (std::u16string_view(subKey).find(u'\\') != std::u16string_view::npos) return ERROR_INVALID_PARAMETER;
    if (!IsAdministrator()) return ERROR_PRIVILEGE_NOT_HELD;
    std::string path = HostPath(file);
    if (::access(path.c_str(), F_OK) != 0) return ERROR_FILE_NOT_FOUND;
    LSTATUS st;
    // Opened only to see that the file is a usable hive. Loading copies nothing; it records the
    // path, and StepSpecial opens the hive when a path leads through it.
    auto hive = Hive::Get(path, false, {}, {}, st);
    if (!hive) return ERROR_BADDB;
    auto machine = MachineHive(st);
    if (!machine) return st;
    std::lock_guard<std::recursive_mutex> g(machine->Lock());
    std::string parent = key == HKEY_LOCAL_MACHINE ? "HKLM" : "HKU";
    // The search for a key of that name and the new record share one write transaction, so no
    // other process can create the key in between.
    st = machine->Begin(true);
    if (st != ERROR_SUCCESS) return st;
    std::int64_t existing = 0;
    // Only HKLM has ordinary keys that could clash. For HKEY_USERS the machine hive holds mount
    // records but no keys.
    if (parent == "HKLM" && machine->FindChild(Hive::kRoot, subKey, existing) == ERROR_SUCCESS)
        st = ERROR_ALREADY_EXISTS;
    // Made absolute because other processes, with other working directories, read the record
    // later.
    if (st == ERROR_SUCCESS) st = machine->AddMount(parent, subKey, std::filesystem::absolute(path).string());
    if (st != ERROR_SUCCESS) {
        machine->Rollback();
        return st == ERROR_ALREADY_EXISTS ? ERROR_SHARING_VIOLATION : st;
    }
    return machine->Commit();
}

LSTATUS RegUnLoadKeyW(HKEY key, LPCWSTR subKey) {
    if (key != HKEY_LOCAL_MACHINE && key != HKEY_USERS) return ERROR_INVALID_PARAMETER;
    if (!subKey || !*subKey) return ERROR_INVALID_PARAMETER;
    if (!IsAdministrator()) return ERROR_PRIVILEGE_NOT_HELD;
    LSTATUS st;
    auto machine = MachineHive(st);
    if (!machine) return st;
    std::lock_guard<std::recursive_mutex> g(machine->Lock());
    st = machine->Begin(true);
    if (st != ERROR_SUCCESS) return st;
    // Removes the record and nothing else: the file stays, and handles already open below the
    // mount keep their own reference to the hive.
    st = machine->RemoveMount(key == HKEY_LOCAL_MACHINE ? "HKLM" : "HKU", subKey);
    if (st != ERROR_SUCCESS) {
        machine->Rollback();
        return st == ERROR_FILE_NOT_FOUND ? ERROR_INVALID_PARAMETER : st;
    }
    return machine->Commit();
}

LSTATUS RegFlushKey(HKEY key) {
    if (key == HKEY_PERFORMANCE_DATA || key == HKEY_USERS) return ERROR_SUCCESS;
    std::shared_ptr<KeyObject> object;
    LSTATUS st = Lookup(key, object);
    if (st != ERROR_SUCCESS) return st;
    // A handle can also stand for HKEY_USERS or the performance data when it was opened with an
    // empty path, and those have no hive to write out.
    if (object->ref.kind != Kind::Key) return ERROR_SUCCESS;
    std::lock_guard<std::recursive_mutex> g(object->ref.hive->Lock());
    return object->ref.hive->Checkpoint();
}

LSTATUS RegNotifyChangeKeyValue(HKEY key, BOOL watchSubtree, DWORD filter, HANDLE event, BOOL asynchronous) {
    filter &= ~REG_NOTIFY_THREAD_AGNOSTIC;
    // Four filter bits may be set, 0x1 to 0x8. The thread-agnostic flag is removed first, so
    // passing it alone counts as no filter.
    if (!filter || (filter & ~0xFu)) return ERROR_INVALID_PARAMETER;
    if (asynchronous && !event) return ERROR_INVALID_PARAMETER;
    std::shared_ptr<KeyObject> object;
    LSTATUS st = Lookup(key, object);
    if (st != ERROR_SUCCESS) return st;
    if (!(object->access & KEY_NOTIFY)) return ERROR_ACCESS_DENIED;
    if (object->ref.kind != Kind::Key) return ERROR_NOT_SUPPORTED;
    // A predefined key has no table entry that RegCloseKey could cancel by, so 0 is passed in its
    // place. No hive lock is held during this call, so others can go on writing while it waits.
    return WatchKey(IsPredefined(key) ? 0 : reinterpret_cast<ULONG_PTR>(key), object->ref.hive, object->ref.id,
                    watchSubtree != FALSE, filter, asynchronous ? event : nullptr);
}

namespace test {
// Takes effect only if called before the machine hive's file exists, as the facts are read once,
// when that hive is first made.
void SetDmiFolder(const std::string& folder) { detail::DmiFolder() = folder; }
}  // namespace test

}  // namespace win
