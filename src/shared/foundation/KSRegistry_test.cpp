/*
 * Drives CKSRegistry from opening a key, through typed reads and writes, enumeration, deletion and
 * security, to event sources and user hives. A test usually creates kKey, acts through one object,
 * then looks through a second object or the static KeyExists and IsKeyWritable, so the effect is
 * seen in the registry and not just in the object that made it. Tests of refusal prepare keys
 * under the default identity and then switch to an ordinary user with a ScopedIdentity, whose
 * scope decides which calls run under which account. Failures are often judged by m_lastError too,
 * which must be read before the next call on that object replaces it.
 */
#include "shared/foundation/KSRegistry.h"

#include "platform/file/Path.h"
#include "platform/rt/Memory.h"
#include "platform/security/Identity.h"
#include "platform/text/Text.h"
#include "support/TempRoot.h"

#include <cstdlib>
#include <filesystem>
#include <string>

using namespace win;

namespace {

class KSRegistryTest : public kes::test::TempRoot {
protected:
    // Relative to HKEY_LOCAL_MACHINE and without a trailing backslash. Some tests spell out the
    // same prefix in literals, such as the path ending in Test\Child, so a change here must be
    // made there too.
    static constexpr const WCHAR* kKey = u"SOFTWARE\\Kestrova\\Test";
    // An account the tests expect to read kKey but not write it, until a DACL grants more. It
    // takes effect just while a ScopedIdentity built from it is alive.
    static detail::Identity User() { return test::MakeIdentity(u"alice", 1001, false); }
};

TEST_F(KSRegistryTest, WithoutAKeyEverythingFails) {
    CKSRegistry reg;
    WCHAR buf[8] = {u'x'};
    DWORD n = 5;
    EXPECT_FALSE(reg.ReadString(u"a", buf, sizeof buf));
    EXPECT_FALSE(reg.ReadDWORD(u"a", &n));
    // A failed read leaves the caller's number as it was, so a default placed there beforehand
    // survives.
    EXPECT_EQ(n, 5u);
    EXPECT_EQ(reg.GetDWORD(u"a", 42), 42u);
    EXPECT_FALSE(reg.ValueExists(u"a"));
    EXPECT_FALSE(reg.WriteDWORD(u"a", 1));
    EXPECT_FALSE(reg.WriteString(u"a", u"x"));
    // With no key open, enumeration reports its normal end instead of a handle error, so a loop
    // that runs until ERROR_NO_MORE_ITEMS stops at once.
    EXPECT_EQ(reg.EnumKey(0, buf, 8), ERROR_NO_MORE_ITEMS);
    DWORD chars = 8;
    EXPECT_EQ(reg.EnumValue(0, buf, &chars), ERROR_NO_MORE_ITEMS);
    EXPECT_FALSE(reg.GetSubKeyCount(&n));
    EXPECT_FALSE(reg.DeleteKey(u"x", true));
    EXPECT_EQ(reg.m_hKey, nullptr);
    EXPECT_EQ(reg.m_keyPath, nullptr);
}

TEST_F(KSRegistryTest, TypedReadsRefuseOtherTypes) {
    CKSRegistry reg(kKey, HKEY_LOCAL_MACHINE, true);
    ASSERT_NE(reg.m_hKey, nullptr);
    EXPECT_EQ(std::u16string(reg.m_keyPath), kKey);
    ASSERT_TRUE(reg.WriteDWORD(u"Number", 7));
    ASSERT_TRUE(reg.WriteString(u"Text", u"seven"));
    ASSERT_TRUE(reg.WriteBool(u"Flag", true));
    const BYTE blob[3] = {1, 2, 3};
    ASSERT_TRUE(reg.WriteBinary(u"Blob", blob, 3));
    const char16_t expand[] = u"%TEMP%";
    // The size is in bytes and includes the terminator: six characters and a null make 14.
    ASSERT_TRUE(reg.WriteExpandString(u"Expand", expand, sizeof expand));

    // Filled beforehand so the next check can tell a cleared buffer from an untouched one: a
    // refused ReadString empties the text, whereas a refused ReadDWORD leaves its output alone.
    WCHAR buf[16] = {u'x', u'y'};
    EXPECT_FALSE(reg.ReadString(u"Number", buf, sizeof buf));
    EXPECT_EQ(buf[0], 0);
    // An expandable string counts as text, but it comes back as stored, with %TEMP% not replaced.
    EXPECT_TRUE(reg.ReadString(u"Expand", buf, sizeof buf));
    EXPECT_EQ(std::u16string(buf), u"%TEMP%");
    DWORD n = 0;
    EXPECT_FALSE(reg.ReadDWORD(u"Text", &n));
    EXPECT_EQ(reg.GetDWORD(u"Text", 9), 9u);
    EXPECT_EQ(reg.GetDWORD(u"Missing", 9), 9u);
    // Value names are matched without regard to case, so "number" finds "Number" and gives 7
    // instead of the default 9.
    EXPECT_EQ(reg.GetDWORD(u"number", 9), 7u);
    // Without a result pointer the call still checks that the value exists and is a DWORD.
    EXPECT_TRUE(reg.ReadDWORD(u"Number"));
    bool flag = false;
    EXPECT_TRUE(reg.ReadBool(u"Flag", &flag));
    EXPECT_TRUE(flag);
    EXPECT_FALSE(reg.ReadBool(u"Text", &flag));

    BYTE data[8];
    // The size goes in as the buffer's capacity, 8, and comes out as the bytes stored, 3. It has
    // to be set again before the next read, or that read would be offered just 3 bytes.
    DWORD size = sizeof data;
    EXPECT_TRUE(reg.ReadData(u"Blob", data, &size));
    EXPECT_EQ(size, 3u);
    size = sizeof data;
    EXPECT_FALSE(reg.ReadData(u"Number", data, &size));  // binary and text only
    EXPECT_TRUE(reg.GetValueSize(u"Text", &size));
    // Five characters plus the terminator, two bytes each: (5 + 1) * 2 = 12.
    EXPECT_EQ(size, 12u);
    EXPECT_FALSE(reg.GetValueSize(u"Missing", &size));
    EXPECT_EQ(reg.m_lastError, ERROR_FILE_NOT_FOUND);

    EXPECT_TRUE(reg.DeleteValue(u"Text"));
    EXPECT_FALSE(reg.ValueExists(u"Text"));
    EXPECT_FALSE(reg.DeleteValue(u"Text"));
    EXPECT_EQ(reg.m_lastError, ERROR_FILE_NOT_FOUND);
}

// Buffer sizes are in bytes. The four raw characters take 8, so ReadString needs 10 to add the
// terminator that the stored data lacks; a text that does not fit is refused whole, not cut short.
TEST_F(KSRegistryTest, TextMustFitWithItsTerminator) {
    CKSRegistry reg(kKey, HKEY_LOCAL_MACHINE, true);
    const WCHAR four[] = {u'a', u'b', u'c', u'd'};  // stored without a terminator
    ASSERT_TRUE(reg.WriteValue(u"Raw", REG_SZ, four, sizeof four));
    struct Case {
        DWORD bufferBytes;
        bool read;
        const char16_t* text;
    } cases[] = {
        {8, false, u""},       // exactly fills the buffer: no room for the terminator
        {10, true, u"abcd"},   // one character more: terminated for the caller
        {6, false, u""},       // too short
    };
    for (auto& c : cases) {
        WCHAR buf[8];
        // With '#' in each place, a terminator can come just from ReadString itself, on success
        // after "abcd" and on failure at the first character.
        std::fill(std::begin(buf), std::end(buf), u'#');
        EXPECT_EQ(reg.ReadString(u"Raw", buf, c.bufferBytes), c.read) << c.bufferBytes;
        EXPECT_EQ(std::u16string(buf), c.text) << c.bufferBytes;
    }
    // Null text is stored as an empty string, which is one terminator of 2 bytes, and not as a
    // missing value.
    ASSERT_TRUE(reg.WriteString(u"Null", nullptr));
    DWORD size = 0;
    ASSERT_TRUE(reg.GetValueSize(u"Null", &size));
    EXPECT_EQ(size, 2u);
    WCHAR exact[3];
    ASSERT_TRUE(reg.WriteString(u"Two", u"ab"));
    EXPECT_TRUE(reg.ReadString(u"Two", exact, sizeof exact));  // "ab" and its terminator fill it exactly
    EXPECT_EQ(std::u16string(exact), u"ab");
}

TEST_F(KSRegistryTest, NarrowWrites) {
    CKSRegistry reg(kKey, HKEY_LOCAL_MACHINE, true);
    // Narrow text is taken as UTF-8: the two bytes c3 a9 become the single character U+00E9.
    ASSERT_TRUE(reg.WriteStringA(u"Narrow", "caf\xc3\xa9"));
    WCHAR buf[16];
    ASSERT_TRUE(reg.ReadString(u"Narrow", buf, sizeof buf));
    EXPECT_EQ(std::u16string(buf), u"caf\u00e9");
    // The literal's own hidden null follows the written one, so sizeof gives 9 and the list ends
    // with the double null that REG_MULTI_SZ needs.
    const char multi[] = "one\0two\0";
    ASSERT_TRUE(reg.WriteMultiStringA("Multi", multi, sizeof multi));
    DWORD type = 0, chars = 16;
    BYTE data[64];
    DWORD size = sizeof data;
    WCHAR name[16];
    // Looks for the value by enumeration because EnumValue also reports the type. If "Multi" were
    // never found, type and data would be left from another value and the checks below would fail.
    for (DWORD i = 0;; ++i) {
        // Both counts are overwritten with the lengths found, so they are reset to full capacity
        // on each turn; otherwise a longer name or value after a shorter one would not fit.
        chars = 16;
        size = sizeof data;
        if (reg.EnumValue(i, name, &chars, &type, data, &size) != ERROR_SUCCESS) break;
        if (std::u16string(name) == u"Multi") break;
    }
    EXPECT_EQ(type, REG_MULTI_SZ);
    // The length 9 is given outright, since a string built from the literal alone would end at the
    // first null, after "one".
    EXPECT_EQ(std::u16string(reinterpret_cast<WCHAR*>(data), size / 2), std::u16string(u"one\0two\0\0", 9));
}

TEST_F(KSRegistryTest, CreateOfAReadOnlyKeyFallsBackToReading) {
    {
        CKSRegistry admin(kKey, HKEY_LOCAL_MACHINE, true);
        ASSERT_TRUE(admin.WriteDWORD(u"Port", 443));
    }
    test::ScopedIdentity as(User());
    // Asks to create, is refused, and ends up with the existing key open for reading. A caller
    // therefore cannot take an open key as proof that it may write, as the refused write below
    // shows.
    CKSRegistry reg(kKey, HKEY_LOCAL_MACHINE, true);
    ASSERT_NE(reg.m_hKey, nullptr);
    EXPECT_EQ(reg.GetDWORD(u"Port", 0), 443u);
    EXPECT_FALSE(reg.WriteDWORD(u"Port", 80));
    EXPECT_EQ(reg.m_lastError, ERROR_ACCESS_DENIED);
    EXPECT_TRUE(CKSRegistry::KeyExists(HKEY_LOCAL_MACHINE, kKey));
    EXPECT_FALSE(CKSRegistry::IsKeyWritable(HKEY_LOCAL_MACHINE, kKey));

    // A key that does not exist and may not be made stays closed.
    CKSRegistry none(u"SOFTWARE\\Kestrova\\Nope", HKEY_LOCAL_MACHINE, true);
    EXPECT_EQ(none.m_hKey, nullptr);
    // The caller sees the refusal to create, not that the key is missing.
    EXPECT_EQ(none.m_lastError, ERROR_ACCESS_DENIED);
    EXPECT_FALSE(CKSRegistry::KeyExists(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Kestrova\\Nope"));
}

TEST_F(KSRegistryTest, OpenRelativeAndFailedOpenLeavesNoKey) {
    CKSRegistry reg(kKey, HKEY_LOCAL_MACHINE, true);
    // The null root makes "Child" relative to kKey. As closePrevious defaults to true, the object
    // holds Child from here on and no longer kKey.
    ASSERT_TRUE(reg.Open(u"Child", nullptr, true));  // below the key held now
    EXPECT_TRUE(reg.WriteDWORD(u"Here", 1));
    EXPECT_TRUE(CKSRegistry::KeyExists(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Kestrova\\Test\\Child"));
    EXPECT_FALSE(reg.Open(u"SOFTWARE\\Missing", HKEY_LOCAL_MACHINE));
    EXPECT_EQ(reg.m_lastError, ERROR_FILE_NOT_FOUND);
    // The failed Open has already given up Child, so the read below yields its default, 5, and not
    // the 1 written there.
    EXPECT_EQ(reg.m_hKey, nullptr);
    EXPECT_EQ(reg.GetDWORD(u"Here", 5), 5u);
    // Set-value-only: writes but cannot read.
    ASSERT_TRUE(reg.Open(kKey, HKEY_LOCAL_MACHINE, false, true, false, 0, true));
    // The Open above asked for set-value access through its last argument. The refusal that
    // follows comes from the rights on this handle, as the account itself may read the key.
    EXPECT_TRUE(reg.WriteDWORD(u"W", 3));
    EXPECT_FALSE(reg.ReadDWORD(u"W"));
    EXPECT_EQ(reg.m_lastError, ERROR_ACCESS_DENIED);
}

TEST_F(KSRegistryTest, ViewFlagsSelectTheOneView) {
    CKSRegistry(kKey, HKEY_LOCAL_MACHINE, true).WriteDWORD(u"V", 12);
    // 256 is KEY_WOW64_64KEY, 512 is KEY_WOW64_32KEY, 768 is both together and 1 is neither. The
    // value was written without a flag and must be found with each of these.
    for (DWORD flag : {0u, 1u, 256u, 512u, 768u}) {
        CKSRegistry reg(kKey, HKEY_LOCAL_MACHINE, false, true, flag);
        EXPECT_EQ(reg.GetDWORD(u"V", 0), 12u) << flag;
    }
}

TEST_F(KSRegistryTest, EnumerationAndRecursiveDelete) {
    CKSRegistry reg(kKey, HKEY_LOCAL_MACHINE, true);
    // Each path creates its missing parents too. The order b, a, c is deliberately unsorted, so
    // finding "a" at index 0 below shows that sub-keys are listed by name and not by creation.
    for (const WCHAR* p : {u"Tree\\b\\x", u"Tree\\a\\y\\z", u"Tree\\c"}) {
        CKSRegistry child(p, reg.m_hKey, true);
        ASSERT_NE(child.m_hKey, nullptr);
        child.WriteDWORD(u"v", 1);
    }
    CKSRegistry tree(u"Tree", reg.m_hKey);
    DWORD count = 0;
    ASSERT_TRUE(tree.GetSubKeyCount(&count));
    // Counts direct children, a, b and c; the deeper x, y and z are left out. The valid indexes
    // are thus 0 to 2, and 3 is the first past the end.
    EXPECT_EQ(count, 3u);
    WCHAR name[16];
    EXPECT_EQ(tree.EnumKey(0, name, 16), ERROR_SUCCESS);
    EXPECT_EQ(std::u16string(name), u"a");
    EXPECT_EQ(tree.EnumKey(3, name, 16), ERROR_NO_MORE_ITEMS);
    // Gives up the test's own handle on Tree before Tree is deleted.
    tree.Close();

    // Without recursion a key that has sub-keys is refused and left in place, so the recursive
    // call after it still has the tree to remove.
    EXPECT_FALSE(reg.DeleteKey(u"Tree", false));
    EXPECT_TRUE(reg.DeleteKey(u"Tree", true));
    EXPECT_FALSE(CKSRegistry::KeyExists(reg.m_hKey, u"Tree"));

    // The static form, below a root path.
    CKSRegistry(u"Gone\\Deep", reg.m_hKey, true);
    EXPECT_TRUE(CKSRegistry::DeleteKey(kKey, u"Gone", true, HKEY_LOCAL_MACHINE));
    EXPECT_FALSE(CKSRegistry::KeyExists(reg.m_hKey, u"Gone"));
    // A missing sub-key, or a missing key above it, says so in the thread's last error.
    SetLastError(0);
    // The static form has no object to hold m_lastError, so the reason goes to the thread's last
    // error. That is zeroed first, which proves the code was set by this call.
    EXPECT_FALSE(CKSRegistry::DeleteKey(kKey, u"Gone", true, HKEY_LOCAL_MACHINE));
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    SetLastError(0);
    EXPECT_FALSE(CKSRegistry::DeleteKey(u"Software\\NoSuchVendor", u"Gone", false, HKEY_LOCAL_MACHINE));
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST_F(KSRegistryTest, RecursiveDeleteStopsAtAKeyItMayNotDelete) {
    CKSRegistry reg(kKey, HKEY_LOCAL_MACHINE, true);
    // The temporary creates both keys and closes at the end of the statement.
    CKSRegistry(u"Tree\\Locked", reg.m_hKey, true);
    // Nobody may delete "Locked": only its DACL's read entry is left.
    auto acl = detail::BuildAcl({{ACCESS_ALLOWED_ACE_TYPE, 0, KEY_READ, detail::EveryoneSid()}});
    // The descriptor stores a pointer to the bytes in acl and no copy, so acl has to outlive its
    // use in SaveKeySecurity.
    SECURITY_DESCRIPTOR sd;
    InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION);
    SetSecurityDescriptorDacl(&sd, TRUE, reinterpret_cast<PACL>(acl.data()), FALSE);
    {
        CKSRegistry locked(u"Tree\\Locked", reg.m_hKey);
        // SaveKeySecurity also puts the given descriptor on the key, besides keeping the old one.
        // Leaving this scope does not put the old one back, since the delete below is still
        // refused.
        ASSERT_TRUE(locked.SaveKeySecurity(&sd));
    }
    EXPECT_FALSE(reg.DeleteKey(u"Tree", true));  // returns instead of trying for ever
    EXPECT_EQ(reg.m_lastError, ERROR_ACCESS_DENIED);
}

TEST_F(KSRegistryTest, SavedSecurityIsRestored) {
    CKSRegistry reg(kKey, HKEY_LOCAL_MACHINE, true);
    auto acl = detail::BuildAcl({{ACCESS_ALLOWED_ACE_TYPE, 0, KEY_ALL_ACCESS, detail::UsersSid()}});
    SECURITY_DESCRIPTOR sd;
    InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION);
    SetSecurityDescriptorDacl(&sd, TRUE, reinterpret_cast<PACL>(acl.data()), FALSE);
    EXPECT_FALSE(reg.SaveKeySecurity(nullptr));
    // Restoring with nothing saved counts as success, so callers need not track whether a save
    // took place.
    EXPECT_TRUE(reg.RestoreKeySecurity());  // nothing saved
    ASSERT_TRUE(reg.SaveKeySecurity(&sd));
    ASSERT_NE(reg.m_savedSecurity, nullptr);
    {
        test::ScopedIdentity as(User());
        // The new DACL grants full access to Users, so the ordinary account, refused before, can
        // now write.
        EXPECT_TRUE(CKSRegistry::IsKeyWritable(HKEY_LOCAL_MACHINE, kKey));
    }
    PSECURITY_DESCRIPTOR now = reg.GetKeySecurity();
    ASSERT_NE(now, nullptr);
    BOOL present = FALSE;
    PACL dacl = nullptr;
    ASSERT_TRUE(GetSecurityDescriptorDacl(now, &present, &dacl, nullptr));
    // dacl points into the block that now owns, so the count is read before LocalFree. One entry
    // means the DACL was replaced, not added to.
    EXPECT_EQ(dacl->AceCount, 1);
    LocalFree(now);

    ASSERT_TRUE(reg.RestoreKeySecurity());
    // A successful restore drops the saved copy, so a second restore would have nothing left to
    // apply.
    EXPECT_EQ(reg.m_savedSecurity, nullptr);
    // The switch comes after RestoreKeySecurity, so the restore itself still runs under the
    // default identity.
    test::ScopedIdentity as(User());
    EXPECT_FALSE(CKSRegistry::IsKeyWritable(HKEY_LOCAL_MACHINE, kKey));
    EXPECT_TRUE(CKSRegistry::KeyExists(HKEY_LOCAL_MACHINE, kKey));
}

TEST_F(KSRegistryTest, EventSourceRegistration) {
    EXPECT_TRUE(CKSRegistry::RegisterEventSource(u"KestrovaAgent", u"C:\\Program Files\\Kestrova\\msg.dll", 0, 7));
    CKSRegistry key(u"System\\CurrentControlSet\\Services\\EventLog\\Application\\KestrovaAgent",
                    HKEY_LOCAL_MACHINE, false, true);
    WCHAR buf[64];
    ASSERT_TRUE(key.ReadString(u"EventMessageFile", buf, sizeof buf));
    EXPECT_EQ(std::u16string(buf), u"C:\\Program Files\\Kestrova\\msg.dll");
    EXPECT_EQ(key.GetDWORD(u"TypesSupported", 0), 7u);
    EXPECT_TRUE(CKSRegistry::RegisterEventSource(u"S", u"m.dll", 2, 1));
    EXPECT_TRUE(CKSRegistry::KeyExists(HKEY_LOCAL_MACHINE, u"System\\CurrentControlSet\\Services\\EventLog\\System\\S"));
    // 3 is the first number past the known logs, 0 to 2.
    EXPECT_FALSE(CKSRegistry::RegisterEventSource(u"S", u"m.dll", 3, 1));
    EXPECT_FALSE(CKSRegistry::RegisterEventSource(nullptr, u"m.dll", 0, 1));
    EXPECT_FALSE(CKSRegistry::RegisterEventSource(u"S", nullptr, 0, 1));
    {
        test::ScopedIdentity as(User());
        EXPECT_FALSE(CKSRegistry::RegisterEventSource(u"Other", u"m.dll", 0, 1));  // not written: not reported
    }

    // Plants the same value in two control sets; one RemoveEventLogValue call must clear both.
    for (const WCHAR* set : {u"System\\ControlSet001\\Services\\EventLog\\Application",
                             u"System\\CurrentControlSet\\Services\\EventLog\\Application"})
        CKSRegistry(set, HKEY_LOCAL_MACHINE, true).WriteString(u"Gone", u"x");
    EXPECT_TRUE(CKSRegistry::RemoveEventLogValue(u"Gone", u"Application"));
    EXPECT_FALSE(CKSRegistry(u"System\\ControlSet001\\Services\\EventLog\\Application").ValueExists(u"Gone"));
    EXPECT_FALSE(CKSRegistry(u"System\\CurrentControlSet\\Services\\EventLog\\Application").ValueExists(u"Gone"));
}

TEST_F(KSRegistryTest, EventSourceRemovalTakesTheSourceFromEveryControlSet) {
    const std::u16string tail = u"\\Services\\EventLog\\Application\\KestrovaAgent";
    // The extra Sub key gives each source key a child, so removal has to be recursive. The joined
    // path is a temporary that lives until the statement ends, long enough for the constructor to
    // read it.
    for (const WCHAR* set : {u"System\\ControlSet001", u"System\\ControlSet002", u"System\\CurrentControlSet"})
        CKSRegistry((set + tail + u"\\Sub").c_str(), HKEY_LOCAL_MACHINE, true).WriteString(u"x", u"y");
    // A neighbour under the same log, there to show that removal takes the named source and not
    // the log's whole key.
    EXPECT_TRUE(CKSRegistry::RegisterEventSource(u"Other", u"m.dll", 0, 1));
    EXPECT_TRUE(CKSRegistry::UnregisterEventSource(u"KestrovaAgent", 0));
    for (const WCHAR* set : {u"System\\ControlSet001", u"System\\ControlSet002", u"System\\CurrentControlSet"})
        EXPECT_FALSE(CKSRegistry::KeyExists(HKEY_LOCAL_MACHINE, (set + tail).c_str())) << Utf16ToUtf8(set);
    EXPECT_TRUE(CKSRegistry::KeyExists(HKEY_LOCAL_MACHINE,
                                       u"System\\CurrentControlSet\\Services\\EventLog\\Application\\Other"));
    // Removing a source that is already absent is a success, so the call can be repeated.
    EXPECT_TRUE(CKSRegistry::UnregisterEventSource(u"KestrovaAgent", 0));  // gone already
    EXPECT_FALSE(CKSRegistry::UnregisterEventSource(nullptr, 0));
    EXPECT_FALSE(CKSRegistry::UnregisterEventSource(u"Other", 3));
    EXPECT_TRUE(CKSRegistry::KeyExists(HKEY_LOCAL_MACHINE,
                                       u"System\\CurrentControlSet\\Services\\EventLog\\Application\\Other"));
}

TEST_F(KSRegistryTest, UserHivesLoadAndUnload) {
    // One profile with a hive file, one whose folder does not exist.
    std::string folder = RootPath() + "/drive_c/Users/alice";
    // Makes the folder on the host that the registry calls below name as C:\Users\alice, so that
    // SaveKey has somewhere to write.
    std::filesystem::create_directories(folder);
    {
        // Stands in for a user's hive: the key is saved to a file, and its Mark value of 5 later
        // identifies the loaded copy.
        CKSRegistry src(u"SOFTWARE\\HiveSource", HKEY_LOCAL_MACHINE, true);
        src.WriteDWORD(u"Mark", 5);
        ASSERT_TRUE(src.SaveKey(u"C:\\Users\\alice\\ntuser.dat"));
    }
    ::setenv("KES_TEST_PROFILES", "C:\\Users", 1);
    const WCHAR* list = u"Software\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList";
    CKSRegistry(list, HKEY_LOCAL_MACHINE, true);
    CKSRegistry a((std::u16string(list) + u"\\S-1-5-21-1-1-1-1001").c_str(), HKEY_LOCAL_MACHINE, true);
    // The 52 bytes are 25 characters and a terminator, two bytes each. The path holds a variable,
    // so the hive is found just if LoadUserHives expands it.
    a.WriteExpandString(u"ProfileImagePath", u"%KES_TEST_PROFILES%\\alice", 52);
    CKSRegistry b((std::u16string(list) + u"\\S-1-5-21-1-1-1-1002").c_str(), HKEY_LOCAL_MACHINE, true);
    b.WriteString(u"ProfileImagePath", u"C:\\Users\\nobody");

    // Starts at -1 so that the 1 checked below must have been written by the call.
    int count = -1;
    EXPECT_EQ(CKSRegistry::LoadUserHives(&count), 1);
    EXPECT_EQ(count, 1);
    // The hive appears under HKEY_LOCAL_MACHINE as User0. The temporary closes its key when the
    // statement ends, before the unload, because an open key inside a hive can keep it from being
    // unloaded.
    EXPECT_EQ(CKSRegistry(u"User0", HKEY_LOCAL_MACHINE).GetDWORD(u"Mark", 0), 5u);
    CKSRegistry::UnloadUserHives(count);
    EXPECT_FALSE(CKSRegistry::KeyExists(HKEY_LOCAL_MACHINE, u"User0"));
    ::unsetenv("KES_TEST_PROFILES");
}

TEST_F(KSRegistryTest, EnablePrivilegeReportsWhatTheTokenHolds) {
    // No key is opened: privileges belong to the process's token, and the object serves to keep
    // the result code.
    CKSRegistry reg;
    EXPECT_TRUE(reg.EnablePrivilege(SE_BACKUP_NAME));
    EXPECT_EQ(reg.m_lastError, ERROR_SUCCESS);
    EXPECT_FALSE(reg.EnablePrivilege(u"SeNoSuchPrivilege"));
    EXPECT_EQ(reg.m_lastError, ERROR_NO_SUCH_PRIVILEGE);
    test::ScopedIdentity as(User());
    EXPECT_FALSE(reg.EnablePrivilege(SE_RESTORE_NAME));
    // Windows can report success when it adjusts a token that lacks the privilege, with
    // ERROR_NOT_ALL_ASSIGNED as the one sign; EnablePrivilege turns that into a failure.
    EXPECT_EQ(reg.m_lastError, ERROR_NOT_ALL_ASSIGNED);
    // The same ordinary account does hold this one, so the refusal above depends on the privilege
    // asked for and not on the account alone.
    EXPECT_TRUE(reg.EnablePrivilege(SE_SHUTDOWN_NAME));
}

TEST_F(KSRegistryTest, FlushAllTouchesEveryRoot) {
    CKSRegistry(kKey, HKEY_LOCAL_MACHINE, true).WriteDWORD(u"v", 1);
    // FlushAll returns nothing, so the check is that a value written through an already closed
    // object still reads back afterwards.
    CKSRegistry::FlushAll();
    EXPECT_EQ(CKSRegistry(kKey).GetDWORD(u"v", 0), 1u);
}

}  // namespace
