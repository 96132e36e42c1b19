// The firmware identity: tables laid out under the WMI fact root as the kernel exports them.
#include "agent/core/KSSMBios.h"

#include "platform/com/Com.h"
#include "platform/file/Path.h"
#include "platform/text/Text.h"
#include "platform/wmi/Wbem.h"
#include "shared/logging/Log.h"
#include "support/CapturedLog.h"
#include "support/TempRoot.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

using namespace win;
using Bytes = std::vector<std::uint8_t>;

std::string Narrow(const CKSString& s) { return Utf16ToUtf8(static_cast<const WCHAR*>(s)); }

// One structure: type, the formatted bytes after the 4-byte header, then its strings.
Bytes Structure(std::uint8_t type, const Bytes& formatted, const std::vector<std::string>& strings) {
    // The length byte covers the 4-byte header and the formatted bytes but not the strings. For
    // SystemInformation() that is 4 + 23 = 27. The next two bytes are the handle, 0x1234 in
    // little-endian order.
    Bytes b{type, static_cast<std::uint8_t>(4 + formatted.size()), 0x34, 0x12};
    b.insert(b.end(), formatted.begin(), formatted.end());
    for (const std::string& s : strings) {
        b.insert(b.end(), s.begin(), s.end());
        b.push_back(0);
    }
    // A string set ends with an empty string, so a set without strings still takes two NULs: this
    // one and the closing one below. With strings, the last string's own NUL is the first of the
    // two.
    if (strings.empty()) b.push_back(0);
    b.push_back(0);
    return b;
}

// Structures follow each other without padding, so the start of one is known only from the end of
// the previous string set.
Bytes Concat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

// The bytes run 0x00, 0x11 up to 15 * 0x11 = 0xFF. All of them differ, so a swapped or shifted
// byte shows in the hex text.
Bytes Uuid0ToFF() {
    Bytes u;
    for (int i = 0; i < 16; ++i) u.push_back(static_cast<std::uint8_t>(i * 0x11));
    return u;
}

// Type 1 formatted bytes of a 2.4 table: four strings, the UUID, wake-up, SKU, family.
Bytes SystemInformation() {
    // With the header in front, the string numbers sit at offsets 4 to 7, the UUID at 8 to 23, and
    // the last three bytes at 24 to 26: wake-up type 6, SKU string 5, family string 6.
    Bytes f{1, 2, 3, 4};
    const Bytes uuid = Uuid0ToFF();
    f.insert(f.end(), uuid.begin(), uuid.end());
    f.insert(f.end(), {6, 5, 6});
    return f;
}

// String numbers count from 1, so number 5 is "SKU-9" and number 6 is "Family".
const std::vector<std::string> kSystemStrings{"Maker", "Model X", "1.0", "SER-1", "SKU-9", "Family"};

// Type 204: rack, enclosure, model, bay (string numbers), bays, filled, serial (string number).
Bytes RackLocator(std::uint8_t rack = 1) { return {rack, 2, 3, 4, 16, 9, 5}; }

class SMBiosTest : public kes::test::TempRoot {
protected:
    void SetUp() override {
        TempRoot::SetUp();
        m_facts = RootPath() + "/facts";
        test::SetWmiFactRoot(m_facts);
        // COM has to be up before a test creates a CKSSMBios, whose constructor leaves that to its
        // caller.
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
        // The three levels are those whose lines the tests look for.
        m_log = std::make_unique<kes::test::CapturedLog>(kes::Log::kWrn | kes::Log::kInf | kes::Log::kDig);
    }
    // Undoes SetUp in reverse order. The fact root is reset before the base class ends, as it
    // points into the base's temporary folder.
    void TearDown() override {
        m_log.reset();
        CoUninitialize();
        test::SetWmiFactRoot("");
        TempRoot::TearDown();
    }
    // The kernel's entry point (SMBIOS 3 anchor with the version) and the table.
    void Tables(std::uint8_t major, std::uint8_t minor, const Bytes& table) {
        const std::string folder = m_facts + "/sys/firmware/dmi/tables";
        std::filesystem::create_directories(folder);
        std::string entry = "_SM3_";
        // The version lands at offsets 7 and 8, after the five anchor characters and two more
        // bytes. The braces build the string from single characters, so a zero minor version, as
        // in 3.0, is kept and does not end the text.
        entry += std::string{'\x18', '\x18', static_cast<char>(major), static_cast<char>(minor), '\0'};
        entry += std::string(19, '\0');
        // Opening truncates the file, so a second call within a test replaces the tables. Each
        // stream is a temporary that closes at the end of its statement, which puts the data in
        // place before anything reads it.
        std::ofstream(folder + "/smbios_entry_point", std::ios::binary) << entry;
        std::ofstream(folder + "/DMI", std::ios::binary)
            .write(reinterpret_cast<const char*>(table.data()), static_cast<std::streamsize>(table.size()));
    }
    // The level prefix is part of the searched text, so an expectation starting with "INF:" checks
    // the level as well as the message.
    bool Logged(const std::string& text) const { return m_log->Text().find(text) != std::string::npos; }

    std::string m_facts;
    std::unique_ptr<kes::test::CapturedLog> m_log;
};

// All four cases use the same structure bytes, with every field present. Only the version in the
// entry point differs, so the empty results come from the version and not from a short structure.
TEST_F(SMBiosTest, VersionDecidesWhichSystemFieldsAreRead) {
    struct Case {
        std::uint8_t major, minor;
        const char* uuid;
        const char* sku;
    } cases[] = {
        {3, 0, "00112233445566778899aabbccddeeff", "SKU-9"},
        {3, 1, "00112233445566778899aabbccddeeff", "SKU-9"},
        {2, 1, "00112233445566778899aabbccddeeff", ""},
        {2, 0, "00000000000000000000000000000000", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.major) + "." + std::to_string(c.minor));
        Tables(c.major, c.minor, Structure(1, SystemInformation(), kSystemStrings));
        CKSSMBios smbios;
        ASSERT_TRUE(smbios.Connect());
        ASSERT_TRUE(smbios.LoadTables());
        KSSystemInformation info;
        ASSERT_TRUE(smbios.GetSystemInformation(info));
        EXPECT_EQ(Narrow(info.manufacturer), "Maker");
        EXPECT_EQ(Narrow(info.productName), "Model X");
        EXPECT_EQ(Narrow(info.version), "1.0");
        EXPECT_EQ(Narrow(info.serialNumber), "SER-1");
        // In the 2.1 case string 5 is in the table, yet the SKU must stay empty because that
        // version does not define the field.
        EXPECT_EQ(Narrow(info.skuNumber), c.sku);

        KSRackLocation location;
        CKSString hostUuid;
        // Without a setting the firmware's UUID stands. For 2.0 that gives 32 zeros, which are
        // still logged as a host UUID, not as a missing one.
        KSReadSMBiosIdentity(false, nullptr, location, hostUuid);
        EXPECT_EQ(Narrow(hostUuid), c.uuid);
        EXPECT_TRUE(Logged(std::string("INF: Host UUID(") + c.uuid + ")"));
    }
}

TEST_F(SMBiosTest, RackLocatorFillsEveryFieldAndOutOfSetNumbersGiveEmptyTexts) {
    // The rack name's string number lies beyond the set; another structure comes first.
    Bytes rack = RackLocator(9);
    // The rack locator is in the middle, so the lookup has to get past the BIOS structure's string
    // set to reach it.
    Tables(3, 0,
           Concat({Structure(0, {1, 2}, {"BIOS"}), Structure(204, rack, {"Encl", "C7000", "Bay 4", "SN-204"}),
                   Structure(1, SystemInformation(), kSystemStrings)}));
    KSRackLocation location;
    CKSString hostUuid;
    KSReadSMBiosIdentity(false, nullptr, location, hostUuid);
    ASSERT_TRUE(location.valid);
    // The raw string number is kept even when the set has no such string: 9 stays here while the
    // rack name below is empty.
    EXPECT_EQ(location.rackNameString, 9);
    EXPECT_EQ(location.enclosureNameString, 2);
    EXPECT_EQ(location.enclosureModelString, 3);
    EXPECT_EQ(location.enclosureBayString, 4);
    EXPECT_EQ(location.bays, 16);
    // This 9 is the count from the locator's sixth byte, not the string number 9 passed for the
    // rack.
    EXPECT_EQ(location.baysFilled, 9);
    EXPECT_EQ(location.enclosureSerialString, 5);
    EXPECT_EQ(Narrow(location.rackName), "");
    EXPECT_EQ(Narrow(location.enclosureName), "C7000");  // string 2 of the set
    EXPECT_EQ(Narrow(location.enclosureModel), "Bay 4");
    EXPECT_EQ(Narrow(location.serverBay), "SN-204");
    EXPECT_EQ(Narrow(location.enclosureSerial), "");     // string 5: one beyond the set
    EXPECT_TRUE(Logged("DIG: Retrieve SMBIOS type 204 data"));

    // String number 0 means no string.
    Tables(3, 0, Structure(204, RackLocator(0), {"Rack", "Encl"}));
    // The same location object is used again, so "Encl" in place of "C7000" shows that a second
    // read overwrites the first.
    KSReadSMBiosIdentity(false, nullptr, location, hostUuid);
    ASSERT_TRUE(location.valid);
    EXPECT_EQ(Narrow(location.rackName), "");
    EXPECT_EQ(Narrow(location.enclosureName), "Encl");
}

TEST_F(SMBiosTest, MissingRackLocatorIsLoggedExceptOnAVirtualMachine) {
    // The table does hold a rack locator, so only the virtual machine mark can leave the location
    // invalid.
    Tables(3, 0, Concat({Structure(204, RackLocator(), {"R", "E", "M", "B", "S"}), Structure(1, SystemInformation(), kSystemStrings)}));
    KSRackLocation location;
    CKSString hostUuid;
    // The VMware mark skips the rack locator silently; type 1 is still read.
    KSReadSMBiosIdentity(true, nullptr, location, hostUuid);
    EXPECT_FALSE(location.valid);
    EXPECT_EQ(Narrow(hostUuid), "00112233445566778899aabbccddeeff");
    // The short text matches both the "Retrieve" line and the "not found" line, so neither may
    // appear.
    EXPECT_FALSE(Logged("type 204"));

    Tables(3, 0, Structure(1, SystemInformation(), kSystemStrings));
    KSReadSMBiosIdentity(false, nullptr, location, hostUuid);
    EXPECT_FALSE(location.valid);
    EXPECT_TRUE(Logged("INF: SMBIOS type 204 not found"));
}

TEST_F(SMBiosTest, MalformedTablesAreNeverReadPastTheirBounds) {
    // Each table is exactly as long as given, so a read beyond it is a heap overflow that the
    // address sanitizer reports.
    const Bytes good = Structure(1, SystemInformation(), kSystemStrings);
    Bytes noSetEnd = good;
    noSetEnd.pop_back();  // the set's second NUL missing at the table's end
    // Four header bytes and two NULs, with a length byte of 4 until the next line lowers it.
    Bytes shortFormatted = Structure(0, {}, {});
    shortFormatted[1] = 3;  // below the header's own length
    // The whole table is 27 + 2 = 29 bytes long, so a length of 200 points far beyond it.
    Bytes lengthPastEnd = Structure(1, SystemInformation(), {});
    lengthPastEnd[1] = 200;
    // The found flag tells whether type 1 can still be reached. A bad structure ends the search:
    // the good one behind the length of 3 is not found. The table cut by three bytes ends in
    // "Famil", without any NUL to close the last string.
    struct Case {
        const char* name;
        Bytes table;
        bool found;
    } cases[] = {
        {"a truncated last structure", Concat({Structure(0, {1}, {"BIOS"}), noSetEnd}), false},
        {"a formatted length below 4", Concat({shortFormatted, good}), false},
        {"a formatted length past the end", lengthPastEnd, false},
        {"strings only up to the table's end", Bytes(good.begin(), good.end() - 3), false},
        {"an empty table", Bytes{}, false},
        {"a well-formed structure after a BIOS one", Concat({Structure(0, {1}, {"BIOS"}), good}), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Tables(3, 0, c.table);
        CKSSMBios smbios;
        ASSERT_TRUE(smbios.Connect());
        // Loading succeeds even for malformed and empty tables; the damage shows only when a
        // structure is looked up.
        ASSERT_TRUE(smbios.LoadTables());
        EXPECT_EQ(smbios.GetTableLength(), c.table.size());
        KSSystemInformation info;
        EXPECT_EQ(smbios.GetSystemInformation(info), c.found);
        KSRackLocation location;
        // No case holds a type 204 structure, so this search has to run until the table or a bad
        // structure stops it.
        EXPECT_FALSE(smbios.GetRackLocator(location));
    }

    // A type 1 too short for the UUID: its strings are read, the UUID stays zero.
    Tables(3, 0, Structure(1, {1, 2, 3, 4}, kSystemStrings));
    KSRackLocation location;
    CKSString hostUuid;
    KSReadSMBiosIdentity(false, nullptr, location, hostUuid);
    EXPECT_EQ(Narrow(hostUuid), "00000000000000000000000000000000");
}

TEST_F(SMBiosTest, SettingReplacesTheFirmwareUuidAndMissingTablesAreWarnedAbout) {
    Tables(3, 0, Structure(1, SystemInformation(), kSystemStrings));
    KSRackLocation location;
    CKSString hostUuid;
    // The setting is taken over as plain text; this one would not parse as a UUID.
    KSReadSMBiosIdentity(false, u"4C4C4544-SETTING", location, hostUuid);
    EXPECT_EQ(Narrow(hostUuid), "4C4C4544-SETTING");
    EXPECT_TRUE(Logged("DIG: Read 'HOST_UUID' from registry"));
    EXPECT_TRUE(Logged("INF: Host UUID(4C4C4544-SETTING)"));

    std::filesystem::remove_all(m_facts + "/sys/firmware");
    // The host UUID still holds the setting's text from the call above, so the empty result shows
    // that a failed read clears it.
    KSReadSMBiosIdentity(false, nullptr, location, hostUuid);
    EXPECT_FALSE(location.valid);
    EXPECT_TRUE(hostUuid.IsEmpty());
    // 0x80041002 is WBEM_E_NOT_FOUND; the name of the failing item follows it.
    EXPECT_TRUE(Logged("WRN: Unable to retrieve SMBIOS, error 0x80041002, MSSMBios_RawSMBiosTables"));
    EXPECT_TRUE(Logged("INF: Host UUID not found"));
}

}  // namespace
