/*
 * Exercises the registry calls end to end against a temporary platform root, judging them by
 * returned status, stored bytes and enumeration results. Most tests make a key through the
 * fixture's Create, act on the handle with the public calls, then read back through that handle, a
 * second one or the enumeration helpers. A scoped identity changes who the caller is until its
 * block ends, so setup that needs write access to machine keys has to come before it. Some tests
 * also fork, to show that writes and change notifications work between processes; there the child
 * reports only through its exit code.
 */
#include "platform/registry/Registry.h"

#include "platform/security/Identity.h"
#include "platform/sync/Handle.h"
#include "platform/sync/Sync.h"
#include "platform/sync/Wait.h"
#include "support/TempRoot.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using namespace win;

namespace {

// The fixture inherits a temporary root, so the hives a test writes live there. The helpers are
// thin wrappers that keep the status visible where a test needs it.
class RegistryTest : public kes::test::TempRoot {
protected:
    // Opens the key if it is already there, since the disposition is not asked for. Failure is
    // reported with EXPECT because a fatal assertion cannot be used in a function that returns a
    // value; the test then carries on with whatever handle it got. The caller closes the key.
    HKEY Create(HKEY root, const char16_t* path, REGSAM access = KEY_ALL_ACCESS) {
        HKEY k = nullptr;
        EXPECT_EQ(RegCreateKeyExW(root, path, 0, nullptr, 0, access, nullptr, &k, nullptr), ERROR_SUCCESS);
        return k;
    }
    // Takes the object's memory as it lies, so a DWORD is compared in machine byte order:
    // 0x12345678 gives 78 56 34 12 on a little-endian machine.
    static std::vector<BYTE> Bytes(const void* p, std::size_t n) {
        auto* b = static_cast<const BYTE*>(p);
        return std::vector<BYTE>(b, b + n);
    }
    // The count goes in as the buffer's capacity with room for a terminator and comes back as the
    // length without it, which is why the string is built from the count. Failure yields an empty
    // string, so a loop has to watch the status to find the end.
    static std::u16string EnumKeyName(HKEY k, DWORD i, LSTATUS* status = nullptr) {
        WCHAR name[256];
        DWORD chars = 256;
        LSTATUS st = RegEnumKeyExW(k, i, name, &chars, nullptr, nullptr, nullptr, nullptr);
        if (status) *status = st;
        return st == ERROR_SUCCESS ? std::u16string(name, chars) : std::u16string();
    }
    // Works as EnumKeyName does, but here an empty string is also a real answer, the name of the
    // default value, so only the status tells the two apart.
    static std::u16string EnumValueName(HKEY k, DWORD i, LSTATUS* status = nullptr) {
        WCHAR name[256];
        DWORD chars = 256;
        LSTATUS st = RegEnumValueW(k, i, name, &chars, nullptr, nullptr, nullptr, nullptr);
        if (status) *status = st;
        return st == ERROR_SUCCESS ? std::u16string(name, chars) : std::u16string();
    }
    // Users made here differ only in name and uid. Making one changes nothing until it is put into
    // a ScopedIdentity.
    static detail::Identity User(const char16_t* name, unsigned uid) {
        return test::MakeIdentity(name, uid, false);
    }
};

// Stores the whole table before reading any of it, so a value that disturbed another would show.
// Each one is then read for its size alone, into an exact fit, and into a buffer one byte short.
TEST_F(RegistryTest, ValuesKeepTheirTypeAndExactBytes) {
    const char16_t withTerm[] = u"abc";            // 8 bytes with the terminator
    const char16_t noTerm[] = {u'x', u'y', u'z'};  // 6 bytes, no terminator
    const DWORD number = 0x12345678;
    // The UTF-16 strings "a" and "b", each with its terminator, then the empty string that ends
    // the list: five characters, ten bytes.
    const BYTE multi[] = {'a', 0, 0, 0, 'b', 0, 0, 0, 0, 0};
    const ULONGLONG q = 0x1122334455667788ull;
    struct Case {
        const char16_t* name;
        DWORD type;
        std::vector<BYTE> data;
    } cases[] = {
        {u"sz", REG_SZ, Bytes(withTerm, sizeof withTerm)},
        {u"sz-unterminated", REG_SZ, Bytes(noTerm, sizeof noTerm)},
        {u"expand", REG_EXPAND_SZ, Bytes(withTerm, sizeof withTerm)},
        {u"dword", REG_DWORD, Bytes(&number, sizeof number)},
        {u"multi", REG_MULTI_SZ, Bytes(multi, sizeof multi)},
        {u"qword", REG_QWORD, Bytes(&q, sizeof q)},
        {u"empty-binary", REG_BINARY, {}},
        {u"", REG_SZ, Bytes(withTerm, sizeof withTerm)},  // the default value
    };
    HKEY k = Create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Kestrova\\Types");
    // For the empty value the size is 0 and data() may be null, so a write with nothing to point
    // at has to succeed too.
    for (auto& c : cases)
        ASSERT_EQ(RegSetValueExW(k, c.name, 0, c.type, c.data.data(), static_cast<DWORD>(c.data.size())),
                  ERROR_SUCCESS);
    for (auto& c : cases) {
        // Narrows the name one character at a time, which is enough for the ASCII names in the
        // table.
        SCOPED_TRACE(std::string(c.name, c.name + std::char_traits<char16_t>::length(c.name)));
        // No case uses type 99, so a query that left the type untouched would fail the comparison
        // below.
        DWORD type = 99, size = 0;
        ASSERT_EQ(RegQueryValueExW(k, c.name, nullptr, &type, nullptr, &size), ERROR_SUCCESS);
        EXPECT_EQ(type, c.type);
        EXPECT_EQ(size, c.data.size());
        // Four spare bytes hold a marker pattern. For the 8-byte "abc" the buffer is 12 bytes and
        // index 8 must still be 0xEE afterwards. They also keep the pointer non-null for the empty
        // value, which would otherwise turn the read into a size query.
        std::vector<BYTE> buf(c.data.size() + 4, 0xEE);
        size = static_cast<DWORD>(c.data.size());  // an exact fit is enough
        ASSERT_EQ(RegQueryValueExW(k, c.name, nullptr, &type, buf.data(), &size), ERROR_SUCCESS);
        EXPECT_EQ(std::vector<BYTE>(buf.begin(), buf.begin() + size), c.data);
        EXPECT_EQ(buf[c.data.size()], 0xEE);  // nothing written past the value
        // An empty value has no shorter buffer to offer, and 0 - 1 would wrap round to a huge
        // size.
        if (!c.data.empty()) {
            // With 8 bytes stored, 7 are offered; the call must refuse and put 8 back into size,
            // so that a caller can grow its buffer and retry.
            size = static_cast<DWORD>(c.data.size() - 1);
            EXPECT_EQ(RegQueryValueExW(k, c.name, nullptr, &type, buf.data(), &size), ERROR_MORE_DATA);
            EXPECT_EQ(size, c.data.size());
        }
    }
    DWORD size = 0;
    EXPECT_EQ(RegQueryValueExW(k, u"missing", nullptr, nullptr, nullptr, &size), ERROR_FILE_NOT_FOUND);
    // Deleting under another spelling removes the same value, so the query and the second delete
    // below both find nothing.
    EXPECT_EQ(RegDeleteValueW(k, u"DWORD"), ERROR_SUCCESS);
    EXPECT_EQ(RegQueryValueExW(k, u"dword", nullptr, nullptr, nullptr, &size), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(RegDeleteValueW(k, u"dword"), ERROR_FILE_NOT_FOUND);
    RegCloseKey(k);
}

// Text passed to the narrow call is UTF-8 here and must come back as UTF-16, while data of a
// non-string type must pass through unchanged.
TEST_F(RegistryTest, NarrowWritesConvertNameAndStringData) {
    HKEY k = Create(HKEY_CURRENT_USER, u"Software\\Narrow");
    // The accented letter takes two bytes, so the text is six bytes long and becomes five UTF-16
    // characters, ten bytes.
    const char text[] = "h\xc3\xa9llo";  // UTF-8, written without its terminator
    ASSERT_EQ(RegSetValueExA(k, "Gr\xc3\xbc\xc3\x9f", 0, REG_SZ, reinterpret_cast<const BYTE*>(text), 6),
              ERROR_SUCCESS);
    const DWORD one = 1;
    // REG_DWORD is not a string type; converting its four bytes as text would spoil the number.
    ASSERT_EQ(RegSetValueExA(k, "n", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), 4), ERROR_SUCCESS);
    WCHAR buf[16] = {};
    DWORD size = sizeof buf, type = 0;
    // Looks the name up with its u-umlaut in upper case, so case folding has to reach beyond
    // ASCII. The sharp s is written the same in both spellings.
    ASSERT_EQ(RegQueryValueExW(k, u"GR\u00dc\u00df", nullptr, &type, reinterpret_cast<BYTE*>(buf), &size),
              ERROR_SUCCESS);
    EXPECT_EQ(type, REG_SZ);
    // The size comes back in bytes, so 10 / 2 gives the five characters. It has to set the length,
    // because the stored data has no terminator.
    EXPECT_EQ(std::u16string(buf, size / 2), u"h\u00e9llo");  // five characters, still no terminator
    DWORD n = 0;
    // The size is both input and output and still holds 10 from the string, so it is set again to
    // the capacity of n.
    size = 4;
    ASSERT_EQ(RegQueryValueExW(k, u"n", nullptr, &type, reinterpret_cast<BYTE*>(&n), &size), ERROR_SUCCESS);
    EXPECT_EQ(n, 1u);
    RegCloseKey(k);
}

TEST_F(RegistryTest, NamesAreCaseInsensitiveAndKeepTheirCase) {
    HKEY k = Create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\MixedCase\\Inner");
    RegCloseKey(k);
    DWORD disposition = 0;
    // Creating the path in another case has to find the existing key; the disposition shows that
    // no second key was made beside it.
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"software\\MIXEDCASE\\inner", 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, &k, &disposition),
              ERROR_SUCCESS);
    EXPECT_EQ(disposition, static_cast<DWORD>(REG_OPENED_EXISTING_KEY));
    const DWORD a = 1, b = 2;
    RegSetValueExW(k, u"ValueName", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&a), 4);
    // A write under another spelling replaces the data but not the name: one value remains, still
    // called ValueName and now holding 2.
    RegSetValueExW(k, u"VALUENAME", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&b), 4);
    EXPECT_EQ(EnumValueName(k, 0), u"ValueName");
    LSTATUS st;
    EnumValueName(k, 1, &st);
    EXPECT_EQ(st, ERROR_NO_MORE_ITEMS);
    DWORD got = 0, size = 4;
    RegQueryValueExW(k, u"valuename", nullptr, nullptr, reinterpret_cast<BYTE*>(&got), &size);
    EXPECT_EQ(got, 2u);
    RegCloseKey(k);

    HKEY parent = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\mixedcase", 0, KEY_READ, &parent), ERROR_SUCCESS);
    // Keys follow the same rule as values: the spelling used at creation is the one enumerated,
    // whatever case was used to open them later.
    EXPECT_EQ(EnumKeyName(parent, 0), u"Inner");
    RegCloseKey(parent);
    // A path is relative to its root, and a leading backslash is an error, not something to skip.
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"\\SOFTWARE", 0, KEY_READ, &parent), ERROR_BAD_PATHNAME);
}

TEST_F(RegistryTest, EnumerationOrderIsStable) {
    HKEY k = Create(HKEY_CURRENT_USER, u"Software\\Order");
    // The keys are made out of alphabetical order, so an enumeration in creation order would fail
    // the check below.
    for (const char16_t* name : {u"beta", u"Alpha", u"_under", u"gamma", u"Delta"}) RegCloseKey(Create(k, name));
    // Keys: by name, ignoring case (upper-cased compare puts '_' after the letters).
    std::vector<std::u16string> keys;
    LSTATUS st = ERROR_SUCCESS;
    // Indexes run from 0 until the call fails; the status then has to be ERROR_NO_MORE_ITEMS,
    // which tells a normal end from some other failure.
    for (DWORD i = 0; st == ERROR_SUCCESS; ++i) {
        auto n = EnumKeyName(k, i, &st);
        if (st == ERROR_SUCCESS) keys.push_back(n);
    }
    EXPECT_EQ(st, ERROR_NO_MORE_ITEMS);
    // In upper case the letters are 0x41 to 0x5A and the underscore is 0x5F, so it sorts last. A
    // lower-case compare would put it first, as those letters start at 0x61.
    EXPECT_EQ(keys, (std::vector<std::u16string>{u"Alpha", u"beta", u"Delta", u"gamma", u"_under"}));

    // Values: in the order they were made; rewriting one keeps its place.
    const BYTE d[4] = {};
    for (const char16_t* name : {u"z", u"a", u"m"}) RegSetValueExW(k, name, 0, REG_BINARY, d, 4);
    // Rewrites the first value under another case and with another type. Removing and adding it
    // again would move it behind "m", and a case-sensitive match would make a fourth value.
    RegSetValueExW(k, u"Z", 0, REG_DWORD, d, 4);
    std::vector<std::u16string> values;
    for (DWORD i = 0;; ++i) {
        auto n = EnumValueName(k, i, &st);
        if (st != ERROR_SUCCESS) break;
        values.push_back(n);
    }
    EXPECT_EQ(values, (std::vector<std::u16string>{u"z", u"a", u"m"}));

    // Short buffers.
    WCHAR small[3];
    DWORD chars = 3;
    // "Alpha" needs six characters with its terminator and only three are offered.
    EXPECT_EQ(RegEnumKeyExW(k, 0, small, &chars, nullptr, nullptr, nullptr, nullptr), ERROR_MORE_DATA);
    BYTE data[2];
    DWORD size = 2;
    WCHAR name[8];
    // The name buffer is large enough for "z", so it can only be the two-byte data buffer that is
    // too short for the four stored bytes.
    chars = 8;
    EXPECT_EQ(RegEnumValueW(k, 0, name, &chars, nullptr, nullptr, data, &size), ERROR_MORE_DATA);
    EXPECT_EQ(size, 4u);

    DWORD subKeys = 0, maxSub = 0, values2 = 0, maxName = 0, maxData = 0;
    // Name lengths are in characters without the terminator, data lengths in bytes. The value
    // count is 3 and not 4 because "Z" went into "z".
    ASSERT_EQ(RegQueryInfoKeyW(k, nullptr, nullptr, nullptr, &subKeys, &maxSub, nullptr, &values2, &maxName,
                               &maxData, nullptr, nullptr),
              ERROR_SUCCESS);
    EXPECT_EQ(subKeys, 5u);
    EXPECT_EQ(maxSub, 6u);  // "_under"
    EXPECT_EQ(values2, 3u);
    EXPECT_EQ(maxName, 1u);
    EXPECT_EQ(maxData, 4u);
    RegCloseKey(k);
}

TEST_F(RegistryTest, HandleAccessIsEnforced) {
    RegCloseKey(Create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Access"));
    // Each row opens the same key with one access mask and lists what four operations must answer.
    // ERROR_FILE_NOT_FOUND and ERROR_NO_MORE_ITEMS mean that the access check passed and there was
    // simply nothing to find. The last row adds a WOW64 flag, which must neither change the rights
    // nor lead to a different key.
    struct Case {
        REGSAM access;
        LSTATUS query, set, enumKeys, create;
    } cases[] = {
        {KEY_READ, ERROR_FILE_NOT_FOUND, ERROR_ACCESS_DENIED, ERROR_NO_MORE_ITEMS, ERROR_ACCESS_DENIED},
        {KEY_SET_VALUE, ERROR_ACCESS_DENIED, ERROR_SUCCESS, ERROR_ACCESS_DENIED, ERROR_ACCESS_DENIED},
        {KEY_WRITE, ERROR_ACCESS_DENIED, ERROR_SUCCESS, ERROR_ACCESS_DENIED, ERROR_SUCCESS},
        {KEY_ALL_ACCESS | KEY_WOW64_32KEY, ERROR_FILE_NOT_FOUND, ERROR_SUCCESS, ERROR_NO_MORE_ITEMS, ERROR_SUCCESS},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.access);
        HKEY k = nullptr;
        ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Access", 0, c.access, &k), ERROR_SUCCESS);
        DWORD size = 0;
        EXPECT_EQ(RegQueryValueExW(k, u"none", nullptr, nullptr, nullptr, &size), c.query);
        const BYTE d[4] = {};
        EXPECT_EQ(RegSetValueExW(k, u"v", 0, REG_DWORD, d, 4), c.set);
        // Clears the value again where the row could write it. The status is ignored because a row
        // without the set right has nothing to remove.
        RegDeleteValueW(k, u"v");
        LSTATUS st;
        EnumKeyName(k, 0, &st);
        EXPECT_EQ(st, c.enumKeys);
        HKEY sub = nullptr;
        EXPECT_EQ(RegCreateKeyExW(k, u"Sub", 0, nullptr, 0, KEY_READ, nullptr, &sub, nullptr), c.create);
        // A handle here means the create was allowed. The sub-key has to go before the next row:
        // KEY_WRITE makes one, and the row after it expects to enumerate none.
        if (sub) {
            RegCloseKey(sub);
            RegDeleteKeyW(k, u"Sub");
        }
        RegCloseKey(k);
    }
    // A number that no open or create returned must be refused as a handle.
    EXPECT_EQ(RegCloseKey(reinterpret_cast<HKEY>(0x1234)), ERROR_INVALID_HANDLE);
}

TEST_F(RegistryTest, MachineKeysAreReadOnlyForOrdinaryUsers) {
    // Made before the identity changes, since the ordinary user below could not create it.
    HKEY k = Create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Kestrova\\Client");
    const DWORD port = 443;
    RegSetValueExW(k, u"Port", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&port), 4);
    RegCloseKey(k);

    test::ScopedIdentity alice(User(u"alice", 1001));
    HKEY rw = nullptr;
    // The refusal comes when the key is opened with write rights, not later at the first write
    // through the handle.
    EXPECT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Kestrova\\Client", 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, &rw, nullptr),
              ERROR_ACCESS_DENIED);
    // Asking only for KEY_READ does not help when the key is missing, because making it needs the
    // right to create under its parent.
    EXPECT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Kestrova\\New", 0, nullptr, 0, KEY_READ, nullptr,
                              &rw, nullptr),
              ERROR_ACCESS_DENIED);
    const BYTE d[4] = {};
    // A predefined root is used here without being opened, so the rights have to be checked
    // against the caller on the call itself.
    EXPECT_EQ(RegSetValueExW(HKEY_LOCAL_MACHINE, u"x", 0, REG_DWORD, d, 4), ERROR_ACCESS_DENIED);

    HKEY ro = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Kestrova\\Client", 0, KEY_READ, &ro), ERROR_SUCCESS);
    DWORD got = 0, size = 4;
    EXPECT_EQ(RegQueryValueExW(ro, u"Port", nullptr, nullptr, reinterpret_cast<BYTE*>(&got), &size), ERROR_SUCCESS);
    EXPECT_EQ(got, 443u);
    RegCloseKey(ro);

    // Their own hive is theirs to write.
    HKEY mine = Create(HKEY_CURRENT_USER, u"Software\\Kestrova");
    EXPECT_EQ(RegSetValueExW(mine, u"x", 0, REG_DWORD, d, 4), ERROR_SUCCESS);
    RegCloseKey(mine);
}

TEST_F(RegistryTest, KeySecurityDecidesWhoMayWrite) {
    HKEY k = Create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Shared");
    // The child exists before the DACL is changed, so the writes at the end also show that an
    // inheritable entry reaches sub-keys already there.
    RegCloseKey(Create(k, u"Child"));
    auto users = detail::UsersSid();
    auto admins = detail::AdministratorsSid();
    // Both entries carry CONTAINER_INHERIT_ACE, which passes the grant down to sub-keys; without
    // it only the key itself would be opened up.
    auto acl = detail::BuildAcl({{ACCESS_ALLOWED_ACE_TYPE, CONTAINER_INHERIT_ACE, KEY_ALL_ACCESS, admins},
                                 {ACCESS_ALLOWED_ACE_TYPE, CONTAINER_INHERIT_ACE, KEY_ALL_ACCESS, users}});
    SECURITY_DESCRIPTOR sd;
    InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION);
    // The descriptor keeps a pointer to the ACL and not a copy, so acl has to stay alive until
    // RegSetKeySecurity has run.
    SetSecurityDescriptorDacl(&sd, TRUE, reinterpret_cast<PACL>(acl.data()), FALSE);
    ASSERT_EQ(RegSetKeySecurity(k, DACL_SECURITY_INFORMATION, &sd), ERROR_SUCCESS);

    DWORD size = 0;
    // Unlike RegQueryValueExW, which answers a size query with ERROR_SUCCESS, this call reports
    // the needed size together with ERROR_INSUFFICIENT_BUFFER.
    ASSERT_EQ(RegGetKeySecurity(k, DACL_SECURITY_INFORMATION, nullptr, &size), ERROR_INSUFFICIENT_BUFFER);
    std::vector<BYTE> got(size);
    ASSERT_EQ(RegGetKeySecurity(k, DACL_SECURITY_INFORMATION, got.data(), &size), ERROR_SUCCESS);
    BOOL present = FALSE;
    PACL dacl = nullptr;
    ASSERT_TRUE(GetSecurityDescriptorDacl(got.data(), &present, &dacl, nullptr));
    ASSERT_TRUE(present);
    // The DACL pointer leads into got, and AclSize covers the header and its entries, so the
    // comparison is byte for byte with the ACL that was set.
    EXPECT_EQ(std::vector<BYTE>(reinterpret_cast<BYTE*>(dacl), reinterpret_cast<BYTE*>(dacl) + dacl->AclSize), acl);
    RegCloseKey(k);

    test::ScopedIdentity bob(User(u"bob", 1002));
    const BYTE d[4] = {};
    for (const char16_t* path : {u"SOFTWARE\\Shared", u"SOFTWARE\\Shared\\Child"}) {
        HKEY w = nullptr;
        ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, path, 0, KEY_WRITE, &w), ERROR_SUCCESS);
        EXPECT_EQ(RegSetValueExW(w, u"x", 0, REG_DWORD, d, 4), ERROR_SUCCESS);
        RegCloseKey(w);
    }
    // A plain user may not change the DACL it was given.
    HKEY w = nullptr;
    // The grant was made on Shared and flows downwards only; its parent SOFTWARE still refuses
    // write access to the same user.
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE", 0, KEY_WRITE, &w), ERROR_ACCESS_DENIED);
}

TEST_F(RegistryTest, DeletingKeys) {
    HKEY k = Create(HKEY_CURRENT_USER, u"Software\\Del\\Leaf");
    EXPECT_EQ(RegDeleteKeyW(HKEY_CURRENT_USER, u"Software\\Del"), ERROR_ACCESS_DENIED);  // has a sub-key
    // Deletes the key while k is still open on it, and through a different spelling.
    EXPECT_EQ(RegDeleteKeyExW(HKEY_CURRENT_USER, u"Software\\Del\\LEAF", KEY_WOW64_64KEY, 0), ERROR_SUCCESS);
    const BYTE d[4] = {};
    // The open handle stays recognisable after the delete: it answers ERROR_KEY_DELETED, not
    // ERROR_INVALID_HANDLE, for writes and reads alike.
    EXPECT_EQ(RegSetValueExW(k, u"x", 0, REG_DWORD, d, 4), ERROR_KEY_DELETED);
    DWORD size = 0;
    EXPECT_EQ(RegQueryValueExW(k, u"x", nullptr, nullptr, nullptr, &size), ERROR_KEY_DELETED);
    RegCloseKey(k);
    // Succeeds now because the leaf was its only sub-key; the repeat then finds no key at all.
    EXPECT_EQ(RegDeleteKeyW(HKEY_CURRENT_USER, u"Software\\Del"), ERROR_SUCCESS);
    EXPECT_EQ(RegDeleteKeyW(HKEY_CURRENT_USER, u"Software\\Del"), ERROR_FILE_NOT_FOUND);
}

TEST_F(RegistryTest, UsersHaveHivesOfTheirOwn) {
    const BYTE a[4] = {1}, b[4] = {2};
    auto alice = User(u"alice", 1001);
    auto bob = User(u"bob", 1002);
    {
        // The identity lasts to the closing brace, so the two users take turns and
        // HKEY_CURRENT_USER leads to a different hive in each block.
        test::ScopedIdentity as(alice);
        HKEY k = Create(HKEY_CURRENT_USER, u"Software\\Who");
        RegSetValueExW(k, u"me", 0, REG_BINARY, a, 4);
        RegCloseKey(k);
    }
    {
        test::ScopedIdentity as(bob);
        HKEY k = Create(HKEY_CURRENT_USER, u"Software\\Who");
        RegSetValueExW(k, u"me", 0, REG_BINARY, b, 4);
        RegCloseKey(k);
        // Alice's hive is hers alone.
        std::u16string path = detail::SidToString(alice.userSid.data()) + u"\\Software\\Who";
        // Under HKEY_USERS a hive goes by its owner's SID, which lets one user name another's
        // hive; the answer must be a refusal.
        EXPECT_EQ(RegOpenKeyExW(HKEY_USERS, path.c_str(), 0, KEY_READ, &k), ERROR_ACCESS_DENIED);
    }
    // An administrator reaches her hive through HKEY_USERS.
    std::u16string path = detail::SidToString(alice.userSid.data()) + u"\\Software\\Who";
    HKEY k = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_USERS, path.c_str(), 0, KEY_READ, &k), ERROR_SUCCESS);
    BYTE got[4] = {};
    DWORD size = 4;
    RegQueryValueExW(k, u"me", nullptr, nullptr, got, &size);
    // Both users wrote the same path and value name, so still finding 1 shows that the second
    // write went to another hive.
    EXPECT_EQ(got[0], 1);
    RegCloseKey(k);
    std::vector<std::u16string> names;
    LSTATUS st = ERROR_SUCCESS;
    for (DWORD i = 0; st == ERROR_SUCCESS; ++i) {
        auto n = EnumKeyName(HKEY_USERS, i, &st);
        if (st == ERROR_SUCCESS) names.push_back(n);
    }
    // Searches for the one SID that matters, so the test depends neither on the order of the hives
    // nor on which others are present.
    EXPECT_NE(std::find(names.begin(), names.end(), detail::SidToString(bob.userSid.data())), names.end());
}

TEST_F(RegistryTest, SaveRestoreLoadAndUnload) {
    HKEY k = Create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Tree");
    const char16_t text[] = u"kept";
    RegSetValueExW(k, u"Top", 0, REG_SZ, reinterpret_cast<const BYTE*>(text), sizeof text);
    // One call makes both levels, relative to an open handle, so the saved tree has depth as well
    // as values.
    HKEY sub = Create(k, u"Sub\\Deeper");
    const DWORD n = 7;
    RegSetValueExW(sub, u"N", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&n), 4);
    RegCloseKey(sub);
    std::string file = RootPath() + "/saved.hive";
    // Widens byte by byte, which holds as long as the temporary path is ASCII.
    std::u16string wfile(file.begin(), file.end());
    ASSERT_EQ(RegSaveKeyW(k, wfile.c_str(), nullptr), ERROR_SUCCESS);
    // Saving never replaces a file: the second attempt to the same path must fail and leave the
    // first save to be loaded below.
    EXPECT_EQ(RegSaveKeyW(k, wfile.c_str(), nullptr), ERROR_ALREADY_EXISTS);
    RegCloseKey(k);

    ASSERT_EQ(RegLoadKeyW(HKEY_LOCAL_MACHINE, u"Loaded", wfile.c_str()), ERROR_SUCCESS);
    HKEY loaded = nullptr;
    // The saved key itself becomes the mount point, so its sub-keys sit directly under the mounted
    // name and "Tree" is not part of the path.
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"loaded\\Sub\\Deeper", 0, KEY_READ, &loaded), ERROR_SUCCESS);
    DWORD got = 0, size = 4;
    EXPECT_EQ(RegQueryValueExW(loaded, u"N", nullptr, nullptr, reinterpret_cast<BYTE*>(&got), &size), ERROR_SUCCESS);
    EXPECT_EQ(got, 7u);
    // Closed before the unload, so that this test holds no handle into the hive when it goes away.
    RegCloseKey(loaded);
    ASSERT_EQ(RegUnLoadKeyW(HKEY_LOCAL_MACHINE, u"Loaded"), ERROR_SUCCESS);
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Loaded", 0, KEY_READ, &loaded), ERROR_FILE_NOT_FOUND);

    HKEY copy = Create(HKEY_CURRENT_USER, u"Software\\Copy");
    RegSetValueExW(copy, u"Old", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&n), 4);
    // Restoring replaces the key's contents and does not merge: "Old" disappears and "Top"
    // arrives, here in a different hive from the one that was saved.
    ASSERT_EQ(RegRestoreKeyW(copy, wfile.c_str(), 0), ERROR_SUCCESS);
    size = 0;
    EXPECT_EQ(RegQueryValueExW(copy, u"Old", nullptr, nullptr, nullptr, &size), ERROR_FILE_NOT_FOUND);
    WCHAR buf[8];
    size = sizeof buf;
    EXPECT_EQ(RegQueryValueExW(copy, u"Top", nullptr, nullptr, reinterpret_cast<BYTE*>(buf), &size), ERROR_SUCCESS);
    // Builds the string up to its terminator, which is there because sizeof text counted it when
    // the value was written.
    EXPECT_EQ(std::u16string(buf), u"kept");
    RegCloseKey(copy);

    test::ScopedIdentity alice(User(u"alice", 1001));
    // The file exists and loaded earlier, so the refusal is about the caller's missing privilege.
    EXPECT_EQ(RegLoadKeyW(HKEY_LOCAL_MACHINE, u"Again", wfile.c_str()), ERROR_PRIVILEGE_NOT_HELD);
}

// Two processes write distinct names to one key at the same time; no write may fail and none may
// be lost.
TEST_F(RegistryTest, TwoProcessesWriteAtOnce) {
    RegCloseKey(Create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Busy"));
    constexpr int kEach = 150;
    // Returns its outcome as a small number, so that the child can hand it over as an exit code: 1
    // for a failed open, 2 for a failed write. Each process opens its own handle after the fork.
    auto writeAll = [](char16_t tag) {
        HKEY k = nullptr;
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Busy", 0, KEY_ALL_ACCESS, &k) != ERROR_SUCCESS) return 1;
        for (DWORD i = 0; i < kEach; ++i) {
            // Names are unique within a process because i % 26 and i / 26 together identify i: 149
            // gives "TF" (19 and 5), as in "p-TF". The tag keeps the two processes apart.
            std::u16string name = std::u16string(1, tag) + std::u16string(u"-") +
                                  std::u16string(1, static_cast<char16_t>(u'A' + i % 26)) +
                                  std::u16string(1, static_cast<char16_t>(u'A' + i / 26));
            if (RegSetValueExW(k, name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&i), 4) != ERROR_SUCCESS)
                return 2;
        }
        RegCloseKey(k);
        return 0;
    };
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // _exit ends the child without running exit handlers or returning into the test framework, so
    // only the parent reports results.
    if (child == 0) ::_exit(writeAll(u'c'));
    EXPECT_EQ(writeAll(u'p'), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    HKEY k = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Busy", 0, KEY_READ, &k), ERROR_SUCCESS);
    DWORD values = 0;
    RegQueryInfoKeyW(k, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &values, nullptr, nullptr, nullptr,
                     nullptr);
    // 150 values from each side make 300; a lower count would mean that one process had
    // overwritten the other's work.
    EXPECT_EQ(values, 2u * kEach);
    RegCloseKey(k);
}

TEST_F(RegistryTest, ChangeNotificationWakesTheWaiter) {
    HKEY watched = Create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Watched");
    RegCloseKey(Create(watched, u"Below"));
    struct Case {
        const char* what;
        bool subtree;
        DWORD filter;
        bool otherProcess;
        const char16_t* writeTo;
    } cases[] = {
        // First, so the writer is forked before this process has any other thread.
        {"value from another process", false, REG_NOTIFY_CHANGE_LAST_SET, true, u"SOFTWARE\\Watched"},
        {"value here", false, REG_NOTIFY_CHANGE_LAST_SET, false, u"SOFTWARE\\Watched"},
        {"value below, subtree", true, REG_NOTIFY_CHANGE_LAST_SET, false, u"SOFTWARE\\Watched\\Below"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The wait is registered once the waiter thread blocks; a write before that is not
        // seen, so the writer keeps writing until the waiter wakes.
        const BYTE d[4] = {};
        // Stays at -1 when no child is made, so the clean-up below acts only on a real process id.
        pid_t child = -1;
        if (c.otherProcess) {
            child = ::fork();
            if (child == 0) {
                HKEY k = nullptr;
                RegOpenKeyExW(HKEY_LOCAL_MACHINE, c.writeTo, 0, KEY_SET_VALUE, &k);
                // 2000 writes 5 ms apart last at least ten seconds, matching the parent's
                // deadline; normally the child is killed long before that.
                for (int i = 0; i < 2000; ++i) {
                    RegSetValueExW(k, u"v", 0, REG_BINARY, d, 4);
                    ::usleep(5000);
                }
                ::_exit(0);
            }
        }
        // A null event with FALSE selects the blocking form, so it needs a thread of its own. The
        // future's destructor waits for that thread, so the wait must have ended before this round
        // is over.
        auto waiting = std::async(std::launch::async, [&] {
            return RegNotifyChangeKeyValue(watched, c.subtree, c.filter, nullptr, FALSE);
        });
        bool woke = false;
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // Each round makes a write if this process is the writer, then gives the waiter 20 ms,
        // until it wakes or ten seconds have passed.
        while (!woke && std::chrono::steady_clock::now() < until) {
            if (!c.otherProcess) {
                HKEY k = nullptr;
                RegOpenKeyExW(HKEY_LOCAL_MACHINE, c.writeTo, 0, KEY_SET_VALUE, &k);
                RegSetValueExW(k, u"v", 0, REG_BINARY, d, 4);
                RegCloseKey(k);
            }
            woke = waiting.wait_for(std::chrono::milliseconds(20)) == std::future_status::ready;
        }
        // Stops and reaps the writer whether or not the waiter woke, so it cannot disturb the next
        // case.
        if (child > 0) {
            ::kill(child, SIGKILL);
            ::waitpid(child, nullptr, 0);
        }
        EXPECT_TRUE(woke);
        // Without this a failed case would hang in get() below. Closing the handle fires its
        // watches, and the blocked call then returns ERROR_SUCCESS just as it does for a change.
        if (!woke) {
            // Closing the key ends the wait.
            RegCloseKey(watched);
            watched = Create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Watched");
        }
        EXPECT_EQ(waiting.get(), ERROR_SUCCESS);
    }
    // A change elsewhere does not wake a watch without the subtree.
    auto waiting = std::async(std::launch::async, [&] {
        // The writes below pass the filter and the watched key is in their chain of ancestors;
        // only the missing subtree flag keeps them from matching.
        return RegNotifyChangeKeyValue(watched, FALSE, REG_NOTIFY_CHANGE_LAST_SET, nullptr, FALSE);
    });
    HKEY below = nullptr;
    RegOpenKeyExW(watched, u"Below", 0, KEY_SET_VALUE, &below);
    const BYTE d[4] = {};
    for (int i = 0; i < 10; ++i) RegSetValueExW(below, u"v", 0, REG_BINARY, d, 4);
    RegCloseKey(below);
    // 50 ms spans many of the poller's 3 ms rounds, so a change that wrongly matched would have
    // woken the waiter by now.
    EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    RegCloseKey(watched);  // closing the key ends the wait
    EXPECT_EQ(waiting.wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

TEST_F(RegistryTest, WatchesFireWhenMadeAtOnceAndInAForkedChild) {
    // Two threads make the first watches of this process at once, before anything here has
    // written: both belong to the one notifier, and one change wakes both.
    HANDLE events[2] = {CreateEventW(nullptr, TRUE, FALSE, nullptr), CreateEventW(nullptr, TRUE, FALSE, nullptr)};
    std::vector<std::future<LSTATUS>> made;
    for (HANDLE e : events)
        made.push_back(std::async(std::launch::async, [e] {
            // The watch sits on the root with its subtree, so a key made two levels down counts.
            // With an event the call returns once the watch is registered.
            return RegNotifyChangeKeyValue(HKEY_LOCAL_MACHINE, TRUE, REG_NOTIFY_CHANGE_NAME, e, TRUE);
        }));
    // Collecting both results first guarantees that both watches exist before the key is made; a
    // change made earlier would not wake them.
    for (auto& m : made) ASSERT_EQ(m.get(), ERROR_SUCCESS);
    HKEY k = Create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Together");
    for (HANDLE e : events) EXPECT_EQ(WaitForSingleObject(e, 10000), WAIT_OBJECT_0);
    const BYTE d[4] = {};

    // A child forked while this process has a notifier and its poller gets one of its own.
    ASSERT_EQ(RegNotifyChangeKeyValue(k, FALSE, REG_NOTIFY_CHANGE_NAME, events[0], TRUE), ERROR_SUCCESS);
    // The watch just made keeps the parent's notifier busy at the fork. The child inherits that
    // memory but not the polling thread, so it can be woken only if it starts a notifier of its
    // own.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        HANDLE e = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        // The exit code tells the failures apart: 2 when the watch could not be made, 1 when the
        // event was never signalled, 0 on success.
        if (RegNotifyChangeKeyValue(k, FALSE, REG_NOTIFY_CHANGE_LAST_SET, e, TRUE) != ERROR_SUCCESS) ::_exit(2);
        RegSetValueExW(k, u"w", 0, REG_BINARY, d, 4);
        ::_exit(WaitForSingleObject(e, 10000) == WAIT_OBJECT_0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    for (HANDLE e : events) CloseHandle(e);
    RegCloseKey(k);
}

TEST_F(RegistryTest, HandlesFromAnEarlierRootAreInvalid) {
    HKEY k = Create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Before");
    {
        // Moves the platform to another root for this block while k still belongs to the first
        // one.
        kes::test::ScopedTempRoot other;
        const BYTE d[4] = {};
        // The handle was never closed, yet it must not reach into the new root or go on writing to
        // the old one.
        EXPECT_EQ(RegSetValueExW(k, u"x", 0, REG_DWORD, d, 4), ERROR_INVALID_HANDLE);
        HKEY again = nullptr;
        // The new root has hives of its own, so the key made under the first does not exist there.
        EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Before", 0, KEY_READ, &again), ERROR_FILE_NOT_FOUND);
    }
    RegCloseKey(k);
}

}  // namespace

namespace {

TEST_F(RegistryTest, AsynchronousNotificationSignalsTheEvent) {
    HKEY k = Create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Async");
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_EQ(RegNotifyChangeKeyValue(k, FALSE, REG_NOTIFY_CHANGE_NAME, event, TRUE), ERROR_SUCCESS);
    const BYTE d[4] = {};
    RegSetValueExW(k, u"v", 0, REG_BINARY, d, 4);  // a value is not a name change
    // The value write must leave the watch armed as well as unfired, since the same watch has to
    // catch the key made next.
    EXPECT_EQ(WaitForSingleObject(event, 50), WAIT_TIMEOUT);
    // A new direct sub-key is a name change of the watched key itself, so no subtree flag is
    // needed.
    RegCloseKey(Create(k, u"Child"));
    EXPECT_EQ(WaitForSingleObject(event, 10000), WAIT_OBJECT_0);
    // A bad event is refused when the watch is requested, not when a change later tries to signal
    // it.
    EXPECT_EQ(RegNotifyChangeKeyValue(k, FALSE, REG_NOTIFY_CHANGE_NAME, reinterpret_cast<HANDLE>(0x7777), TRUE),
              ERROR_INVALID_HANDLE);
    CloseHandle(event);
    RegCloseKey(k);
}

}  // namespace

namespace {

// A new machine hive carries the BIOS description of the machine's DMI facts.
TEST_F(RegistryTest, NewMachineHiveSeedsTheBiosDescriptionFromDmiFacts) {
    const std::string dmi = RootPath() + "/dmi";
    ASSERT_EQ(::mkdir(dmi.c_str(), 0755), 0);
    // Returns nothing so that ASSERT_NE can be used; a failed assertion leaves only the lambda,
    // not the test.
    auto write = [&](const char* name, const char* text) {
        std::FILE* f = std::fopen((dmi + "/" + name).c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fputs(text, f);
        std::fclose(f);
    };
    // The texts end in a newline, which must not reach the stored values.
    write("product_family", "ThinkPad X1\n");
    write("product_name", "21HM\n");  // no bios_version file
    // Has to be set before the new root below, because the facts are read when a machine hive is
    // first made.
    test::SetDmiFolder(dmi);
    // Puts the default folder back even when an assertion leaves the test early. Being declared
    // before the new root, it is destroyed after it.
    struct Restore {
        ~Restore() { test::SetDmiFolder(""); }
    } restore;
    // A second root guarantees a machine hive that does not exist yet; one made earlier would not
    // pick up the folder.
    kes::test::ScopedTempRoot fresh;

    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"HARDWARE\\DESCRIPTION\\System\\BIOS", 0, KEY_READ, &key),
              ERROR_SUCCESS);
    // Returns a marker text on failure, so that an absent value cannot be mistaken for one that is
    // present but empty.
    auto read = [&](const char16_t* name, DWORD& type) {
        WCHAR buffer[128] = {};
        DWORD size = sizeof buffer;
        LSTATUS st = RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size);
        return st == ERROR_SUCCESS ? std::u16string(buffer) : std::u16string(u"(missing)");
    };
    DWORD type = 0;
    EXPECT_EQ(read(u"SystemFamily", type), u"ThinkPad X1");
    EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
    EXPECT_EQ(read(u"SystemProductName", type), u"21HM");
    // A fact with no file behind it leaves the value out altogether instead of storing an empty
    // string.
    EXPECT_EQ(read(u"BIOSVersion", type), u"(missing)");
    RegCloseKey(key);
}

}  // namespace

namespace {

// Returns the text of a key's default value, or an empty string on failure. The status carries the
// failed open or the failed query, whichever came first, so a caller can tell a missing key from
// an empty text.
std::u16string DefaultText(HKEY root, const char16_t* path, LSTATUS* status = nullptr) {
    HKEY k = nullptr;
    LSTATUS st = RegOpenKeyExW(root, path, 0, KEY_READ, &k);
    if (status) *status = st;
    if (st != ERROR_SUCCESS) return {};
    WCHAR text[64] = {};
    // Holds one character back: 126 of the 128 bytes are offered, so the zeroed last character
    // ends the string even if the stored data has no terminator.
    DWORD size = sizeof(text) - sizeof(WCHAR);
    DWORD type = 0;
    st = RegQueryValueExW(k, nullptr, nullptr, &type, reinterpret_cast<BYTE*>(text), &size);
    RegCloseKey(k);
    if (status) *status = st;
    return st == ERROR_SUCCESS ? std::u16string(text) : std::u16string();
}

// Makes the key and the missing ones above it, then sets the default value, which a null name
// stands for.
void SetDefaultText(HKEY root, const char16_t* path, const char16_t* text) {
    HKEY k = nullptr;
    ASSERT_EQ(RegCreateKeyExW(root, path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr), ERROR_SUCCESS);
    const std::u16string value(text);
    // The size is in bytes and counts the terminator: "user tgx" has 8 characters, so (8 + 1) * 2
    // = 18 bytes are stored.
    ASSERT_EQ(RegSetValueExW(k, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                             static_cast<DWORD>((value.size() + 1) * sizeof(WCHAR))),
              ERROR_SUCCESS);
    RegCloseKey(k);
}

}  // namespace

// The classes root shows the user's classes over the machine's, key by key.
TEST_F(RegistryTest, ClassesRootReadsTheUsersClassesFirst) {
    // Sets up the three situations: .tgx in both places, .nxs only for the machine, and tgxfile
    // only for the user.
    SetDefaultText(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Classes\\.tgx", u"machine tgx");
    SetDefaultText(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Classes\\.nxs", u"machine nxs");
    SetDefaultText(HKEY_CURRENT_USER, u"Software\\Classes\\.tgx", u"user tgx");
    SetDefaultText(HKEY_CURRENT_USER, u"Software\\Classes\\tgxfile\\shell\\open\\command", u"user command");

    EXPECT_EQ(DefaultText(HKEY_CLASSES_ROOT, u".tgx"), u"user tgx");
    EXPECT_EQ(DefaultText(HKEY_CLASSES_ROOT, u".TGX"), u"user tgx");
    EXPECT_EQ(DefaultText(HKEY_CLASSES_ROOT, u".nxs"), u"machine nxs");
    // The machine has no such key, so the user's classes also add to the view and do not only
    // override it.
    EXPECT_EQ(DefaultText(HKEY_CLASSES_ROOT, u"tgxfile\\shell\\open\\command"), u"user command");
    LSTATUS st = ERROR_SUCCESS;
    DefaultText(HKEY_CLASSES_ROOT, u".missing", &st);
    EXPECT_EQ(st, ERROR_FILE_NOT_FOUND);

    // A create of a key the user has opens the user's; any other goes to the machine's.
    HKEY k = nullptr;
    DWORD disposition = 0;
    // The user's .tgx is found first, so the create opens that key and reports it as existing.
    ASSERT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, u".tgx", 0, nullptr, 0, KEY_READ, nullptr, &k, &disposition),
              ERROR_SUCCESS);
    EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);
    RegCloseKey(k);
    // The user has no .new, so creating it through the classes root has to land among the
    // machine's classes; the two reads below check both places.
    SetDefaultText(HKEY_CLASSES_ROOT, u".new", u"made through the classes root");
    EXPECT_EQ(DefaultText(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Classes\\.new"), u"made through the classes root");
    DefaultText(HKEY_CURRENT_USER, u"Software\\Classes\\.new", &st);
    EXPECT_EQ(st, ERROR_FILE_NOT_FOUND);

    // Once the user's key goes, the machine's shows again.
    ASSERT_EQ(RegDeleteKeyW(HKEY_CURRENT_USER, u"Software\\Classes\\.tgx"), ERROR_SUCCESS);
    // The choice is made when the key is opened, so deleting the user's key is enough to uncover
    // the machine's text, which was hidden and never overwritten.
    EXPECT_EQ(DefaultText(HKEY_CLASSES_ROOT, u".tgx"), u"machine tgx");
}
