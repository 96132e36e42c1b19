// Connection files: the read rules, the exact bytes written, the protected password and the
// values that a line cannot carry.
#include "connect/app/KSKscFile.h"

#include "support/TempRoot.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace {

// Gives each test two names for one file: the standard streams use the host path, the class under
// test the Windows path. Write and Read go around CKSPropertiesFile, so a test controls and sees
// the raw bytes, not what the class makes of them.
class ConnectionFile : public kes::test::TempRoot {
protected:
    std::string HostPath(const char* name) const { return RootPath() + "/" + name; }
    // The same file as the system names it: Z: is the Linux root.
    CKSString WinPath(const char* name) const { return CKSString(("Z:" + HostPath(name)).c_str()); }
    // Binary mode keeps the line ends and high bytes as given. The stream is a temporary that
    // closes at the end of the statement, so the bytes are on disk before a Load that follows.
    void Write(const char* name, const std::string& bytes) const {
        std::ofstream(HostPath(name), std::ios::binary) << bytes;
    }
    // A file that cannot be opened reads as an empty string, so a missing file shows up as a
    // failed comparison of the contents.
    std::string Read(const char* name) const {
        std::ifstream in(HostPath(name), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    static std::u16string Value(const CKSPropertiesFile& file, const char16_t* key) {
        const CKSString* value = file.GetValue(key);
        return value ? std::u16string(static_cast<const char16_t*>(*value)) : u"<none>";
    }
};

TEST_F(ConnectionFile, LinesAreReadByTheRules) {
    // One quote is stripped at each end, and each end on its own: the desktop name loses its outer
    // pair and keeps the inner one, while the value of "half" loses just its leading quote.
    Write("in.ksc",
          "# a comment\r\n"
          "\r\n"
          "  Username = \"alice\"  \r\n"         // blanks, the key's case, quotes
          "domain=CORP=X\n"                      // the first '=' splits
          "no equals sign here\r\n"
          "\tresource_id=41\r\n"
          "resource_id=42\r\n"                   // a later line wins
          "desktop_name=\"quoted \"inside\"\"\r\n"
          "#password=hidden\r\n"
          "broker_address=broker.corp:443\t\r\n"
          "Caf\xE9=na\xEFve\r\n"                 // single bytes are ISO 8859-1
          "empty=\r\n"
          "half=\"open\n"
          "last=no line break");
    CKSPropertiesFile file(WinPath("in.ksc"));
    ASSERT_TRUE(file.Load());

    struct Case {
        const char16_t* key;
        const char16_t* value;
    };
    const Case cases[] = {
        {u"username", u"alice"},
        {u"Username", u"<none>"},   // keys are stored in lower case and looked up exactly
        {u"domain", u"CORP=X"},
        {u"resource_id", u"42"},
        {u"desktop_name", u"quoted \"inside\""},
        {u"password", u"<none>"},
        {u"broker_address", u"broker.corp:443"},
        {u"caf\u00E9", u"na\u00EFve"},  // only A to Z are lowered
        {u"empty", u""},
        {u"half", u"open"},
        {u"last", u"no line break"},
    };
    // The failure label copies four code units of the key, so a key added to the table needs at
    // least three characters before its terminator.
    for (const Case& c : cases) EXPECT_EQ(Value(file, c.key), c.value) << std::string(c.key, c.key + 4);
    // The two resource_id lines share one entry, and the comments, the blank line and the line
    // without '=' add none, which leaves nine.
    EXPECT_EQ(file.GetCount(), 9u);
}

TEST_F(ConnectionFile, CommentsAndEmptyLinesLoadAsNoEntriesAndAMissingFileKeepsThem) {
    Write("empty.ksc", "# only a comment\r\n\r\nno equals\r\n");
    CKSPropertiesFile file(WinPath("empty.ksc"));
    // Puts an entry in before loading, so that the count of zero shows that Load dropped it and
    // not that the object was empty from the start.
    file.SetValue(u"old", u"entry");
    ASSERT_TRUE(file.Load());
    EXPECT_EQ(file.GetCount(), 0u);

    file.SetValue(u"old", u"entry");
    // The entry survives because Load returns on the failed open, before it reaches the point
    // where it clears the map.
    file.SetFileName(WinPath("missing.ksc"));
    EXPECT_FALSE(file.Load());
    EXPECT_EQ(Value(file, u"old"), u"entry");
}

TEST_F(ConnectionFile, SavedFileHasTheHeaderAnEmptyLineAndSortedKeys) {
    CKSKscFile file(WinPath("out.ksc"));
    // Set out of order: the file is written in code-unit order of the keys.
    file.SetValue(CKSKscFile::KEY_USERNAME, u"alice");
    file.SetValue(CKSKscFile::KEY_RESOURCE_ID, u"42");
    file.SetValue(CKSKscFile::KEY_BROKER_ADDRESS, u"broker.corp");
    file.SetValue(CKSKscFile::KEY_DOMAIN, u"CORP");
    // Save adds no quotes and escapes nothing. The inner quotes and the second '=' can stay, as a
    // reader splits at the first '=' and strips quotes at the ends only; U+00E9 becomes the single
    // byte E9.
    file.SetValue(CKSKscFile::KEY_DESKTOP_NAME, u"Caf\u00E9 \"1\" = a");
    file.SetValue(CKSKscFile::KEY_PASSWORD, u"0A1B");
    ASSERT_TRUE(file.Save());
    EXPECT_EQ(Read("out.ksc"),
              "# Kestrova Connect generated configuration file\r\n"
              "\r\n"
              "broker_address=broker.corp\r\n"
              "desktop_name=Caf\xE9 \"1\" = a\r\n"
              "domain=CORP\r\n"
              "password=0A1B\r\n"
              "resource_id=42\r\n"
              "username=alice\r\n");

    // Reads the file through a second object, so the values can only come from disk. The header
    // starts with '#' and yields no entry, so the count is the six keys that were set.
    CKSKscFile back(WinPath("out.ksc"));
    ASSERT_TRUE(back.Load());
    EXPECT_EQ(back.GetCount(), 6u);
    EXPECT_EQ(Value(back, u"resource_id"), u"42");
}

TEST_F(ConnectionFile, AValueThatALineCannotCarryIsRefusedAndNoFileIsLeft) {
    // A line feed would start a second line, here a forged broker address. U+0100 is the first
    // code above the one-byte limit of U+00FF, and U+1F600 is stored as two surrogate units, both
    // above it.
    const char16_t* refused[] = {u"Desk\nbroker_address=evil", u"Desk\r", u"Desk \u0100", u"\U0001F600"};
    for (const char16_t* value : refused) {
        CKSKscFile file(WinPath("bad.ksc"));
        file.SetValue(CKSKscFile::KEY_USERNAME, u"alice");
        file.SetValue(CKSKscFile::KEY_DESKTOP_NAME, value);
        EXPECT_FALSE(file.Save());
        // Save builds the whole text before it creates the file, so a refusal must leave nothing
        // on disk, not even an empty file.
        EXPECT_FALSE(std::filesystem::exists(HostPath("bad.ksc")));
    }
    CKSKscFile file(WinPath("bad.ksc"));
    // Keys go through the same check as values, so a line feed in a key is refused as well.
    file.SetValue(u"user\nname", u"alice");
    EXPECT_FALSE(file.Save());
    EXPECT_FALSE(std::filesystem::exists(HostPath("bad.ksc")));
}

TEST_F(ConnectionFile, ProtectedPasswordComesBackOnlyForTheSameUserAndRoot) {
    {
        // The inner scope ends the life of the writing object, so the part below depends on the
        // saved file alone.
        CKSKscFile file(WinPath("pw.ksc"));
        ASSERT_TRUE(KSSetConnectionFilePassword(file, u"Pässwörd1"));
        const CKSString* stored = file.GetValue(CKSKscFile::KEY_PASSWORD);
        ASSERT_NE(stored, nullptr);
        // Hex digits fit the one-byte form and hold no blank, quote or '=', so the read rules
        // cannot alter the stored text.
        for (int i = 0; i < stored->GetLength(); ++i)  // upper-case hex only
            EXPECT_TRUE((stored->GetAt(i) >= u'0' && stored->GetAt(i) <= u'9') ||
                        (stored->GetAt(i) >= u'A' && stored->GetAt(i) <= u'F'));
        ASSERT_TRUE(file.Save());
    }
    CKSKscFile loaded(WinPath("pw.ksc"));
    ASSERT_TRUE(loaded.Load());
    CKSString password;
    ASSERT_TRUE(KSGetConnectionFilePassword(loaded, password));
    EXPECT_EQ(password, u"Pässwörd1");
    password.SecureEmpty();

    // Another platform root is another machine's key: the entry counts as absent.
    const CKSString path = WinPath("pw.ksc");
    // Stays in force to the end of the test. The path is absolute from the Linux root, so it still
    // names the file written under the first root.
    kes::test::ScopedTempRoot elsewhere;
    CKSKscFile foreign(path);
    // Loading needs no key, as the protected password is just text to the file class; the
    // difference between the roots shows when it is decoded.
    ASSERT_TRUE(foreign.Load());
    EXPECT_FALSE(KSGetConnectionFilePassword(foreign, password));
    EXPECT_TRUE(password.IsEmpty());
    // The protected entry that cannot be decoded is still there, so this shows that it does not
    // block the plain one.
    foreign.SetValue(CKSKscFile::KEY_PLAIN_PASSWORD, u"plain1");
    ASSERT_TRUE(KSGetConnectionFilePassword(foreign, password));
    EXPECT_EQ(password, u"plain1");
    EXPECT_EQ(Value(foreign, CKSKscFile::KEY_PLAIN_PASSWORD), u"plain1");  // wiping the copy keeps the entry
}

TEST_F(ConnectionFile, PlainPasswordIsTheFallbackForAMissingDamagedOrEmptyOne) {
    // No file name is given, as these cases work on entries in memory and never load or save.
    CKSPropertiesFile file;
    CKSString password;
    EXPECT_FALSE(KSGetConnectionFilePassword(file, password));
    ASSERT_TRUE(KSSetConnectionFilePassword(file, u""));
    // A copy that must outlive the loop: the array below holds a pointer into its text.
    const CKSString empty = *file.GetValue(CKSKscFile::KEY_PASSWORD);  // decodes to an empty text
    // null: no "password" entry at all
    const char16_t* stored[] = {nullptr, u"ZZ-not-hex", u"0A0B0C", empty};
    // Each round starts from a fresh object, so no password entry carries over. The second value
    // is not hex at all, the third is valid hex that is no protected password, and the last
    // decodes but gives an empty text; all must lead to the fallback.
    for (const char16_t* value : stored) {
        CKSPropertiesFile copy;
        copy.SetValue(CKSKscFile::KEY_PLAIN_PASSWORD, u"fallback");
        if (value) copy.SetValue(CKSKscFile::KEY_PASSWORD, value);
        ASSERT_TRUE(KSGetConnectionFilePassword(copy, password));
        EXPECT_EQ(password, u"fallback");
    }
}

}  // namespace
