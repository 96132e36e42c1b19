// The client facts that broker requests carry, and the name look-ups.
#include "shared/broker/calls/KSClientFacts.h"

#include "platform/registry/Registry.h"
#include "platform/sysinfo/Display.h"
#include "platform/sysinfo/Version.h"
#include "platform/text/Text.h"
#include "support/TempRoot.h"

#include <gmock/gmock.h>

#include <string>
#include <utility>
#include <vector>

using namespace win;

namespace {

// Serialises one value through the xmlrpc library and returns its XML as a string, so a test can
// compare a whole nested value with one text. The characters are copied out of the memory block
// before the block is freed.
std::string Xml(xmlrpc_value* value) {
    xmlrpc_env env;
    xmlrpc_env_init(&env);
    xmlrpc_mem_block* block = XMLRPC_MEMBLOCK_NEW(char, &env, 0);
    xmlrpc_serialize_value(&env, block, value);
    std::string xml(XMLRPC_MEMBLOCK_CONTENTS(char, block), XMLRPC_MEMBLOCK_SIZE(char, block));
    XMLRPC_MEMBLOCK_FREE(char, block);
    xmlrpc_env_clean(&env);
    // The serialiser breaks its output with CR LF pairs. Removing them lets the expected texts be
    // written without line ends, but it would also drop such a pair from inside a value, so test
    // data must not contain one.
    for (std::size_t at; (at = xml.find("\r\n")) != std::string::npos;) xml.erase(at, 2);
    return xml;
}

// The members of a built struct in wire order, each with its value as XML.
std::vector<std::pair<std::string, std::string>> Members(CKSRpcArgs& args) {
    // A vector of pairs keeps the order in which the members were added, which the tests compare
    // too; a map would lose it.
    std::vector<std::pair<std::string, std::string>> out;
    xmlrpc_env env;
    xmlrpc_env_init(&env);
    const int count = xmlrpc_struct_size(&env, args.GetStruct());
    for (int i = 0; i < count; ++i) {
        xmlrpc_value* key = nullptr;
        xmlrpc_value* value = nullptr;
        // Hands back the key and the value with a reference each, which the two DECREF calls at
        // the end of the loop body give up again.
        xmlrpc_struct_read_member(&env, args.GetStruct(), static_cast<unsigned>(i), &key, &value);
        const char* name = nullptr;
        xmlrpc_read_string(&env, key, &name);
        out.emplace_back(name, Xml(value));
        // xmlrpc_read_string allocates the name for the caller. It may be freed here because
        // emplace_back has already copied it into the result.
        std::free(const_cast<char*>(name));
        xmlrpc_DECREF(key);
        xmlrpc_DECREF(value);
    }
    // One check after the loop covers the size query and the reads, since they share this
    // environment; it must come before the clean, which frees fault_string.
    EXPECT_FALSE(env.fault_occurred) << env.fault_string;
    xmlrpc_env_clean(&env);
    return out;
}

// Keeps only the names, for tests where presence and order matter but the values depend on the
// setup.
std::vector<std::string> Names(CKSRpcArgs& args) {
    std::vector<std::string> names;
    for (auto& [name, value] : Members(args)) names.push_back(name);
    return names;
}

// The text goes in without XML escaping, so expected values must not hold characters such as < or
// &.
std::string Str(const std::string& text) { return "<value><string>" + text + "</string></value>"; }
std::string Int(int number) { return "<value><i4>" + std::to_string(number) + "</i4></value>"; }
// Expects a value that is already wrapped, as Str and Int return it, so calls can be nested to
// build structs within arrays.
std::string Member(const std::string& name, const std::string& value) {
    return "<member><name>" + name + "</name>" + value + "</member>";
}

// Adds nothing to TempRoot; it gives these tests their group name and serves as the base of
// DeviceFacts.
class ClientFacts : public kes::test::TempRoot {};

TEST_F(ClientFacts, ChassisNamesFollowTheEnclosureTypes) {
    // The position in this list is the type number less one, so the order matters: "Desktop" at
    // index 2 is type 3, and the 24 names cover types 1 to 24.
    const std::vector<const char*> names = {
        "Other",      "Unknown",          "Desktop",          "LowProfileDesktop", "PizzaBox",
        "MiniTower",  "Tower",            "Portable",         "Laptop",            "Notebook",
        "HandHeld",   "DockingStation",   "AllinOne",         "SubNotebook",       "SpaceSaving",
        "LunchBox",   "MainSystemChassis", "ExpansionChassis", "SubChassis",       "BusExpansionChassis",
        "PeripheralChassis", "StorageChassis", "RackMountChassis", "SealedCasePC"};
    for (std::size_t i = 0; i < names.size(); ++i)
        EXPECT_EQ(Utf16ToUtf8(KSChassisTypeName(static_cast<int>(i + 1))), names[i]) << "type " << i + 1;
    // 0 and 25 lie just outside the table at either end; -1 and 255 check that a negative and a
    // far larger type are caught as well.
    for (int type : {0, 25, -1, 255})
        EXPECT_EQ(Utf16ToUtf8(KSChassisTypeName(type)), "Undefined") << "type " << type;
}

TEST_F(ClientFacts, LinuxNamesMatchExactlyWithCase) {
    // The false rows are near misses: other case, a space after or before the name, an empty name,
    // and a BSD name that is not in the set.
    const struct {
        const char16_t* name;
        bool isLinux;
    } cases[] = {{u"CENTOS", true},  {u"FEDORA", true},    {u"REDHAT", true},   {u"OPENSUSE", true},
                 {u"SUSEENT", true}, {u"SUSE", true},      {u"MANDRIVA", true}, {u"MANDRAKE", true},
                 {u"UBUNTU", true},  {u"DEBIAN", true},    {u"LINUX", true},    {u"FREEBSD", true},
                 {u"Ubuntu", false}, {u"LINUX ", false},   {u" SUSE", false},   {u"WIN10", false},
                 {u"", false},       {u"OPENBSD", false}};
    for (const auto& c : cases) EXPECT_EQ(KSIsLinuxOsName(c.name), c.isLinux) << Utf16ToUtf8(c.name);
    EXPECT_FALSE(KSIsLinuxOsName(nullptr));
}

// Major and minor version alone do not settle the family. The product type splits 6.1 into WIN7
// and WIN2008R2, and the build splits 10.0, where server build 17763 gives WIN10SRV and 20348
// gives WIN2022. Servers 6.2 and 6.3 share WIN2012R2, although the workstations of those versions
// have separate names.
TEST_F(ClientFacts, OsFamilyFromTheWindowsRelease) {
    const struct {
        DWORD major, minor, build;
        BYTE product;
        const char* family;
    } cases[] = {
        {6, 0, 6002, VER_NT_WORKSTATION, "UNKNOWN"},   {6, 0, 6002, VER_NT_SERVER, "WIN2008"},
        {6, 1, 7601, VER_NT_SERVER, "WIN2008R2"},      {6, 1, 7601, VER_NT_WORKSTATION, "WIN7"},
        {6, 2, 9200, VER_NT_WORKSTATION, "WIN8"},      {6, 3, 9600, VER_NT_WORKSTATION, "WIN8.1"},
        {6, 2, 9200, VER_NT_SERVER, "WIN2012R2"},      {6, 3, 9600, VER_NT_SERVER, "WIN2012R2"},
        {10, 0, 19045, VER_NT_WORKSTATION, "WIN10"},   {10, 0, 17763, VER_NT_SERVER, "WIN10SRV"},
        {10, 0, 20348, VER_NT_SERVER, "WIN2022"},      {10, 0, 22631, VER_NT_WORKSTATION, "WIN11"},
        {5, 1, 2600, VER_NT_WORKSTATION, "UNKNOWN"},
    };
    for (const auto& c : cases) {
        detail::WindowsVersion v;
        v.major = c.major;
        v.minor = c.minor;
        v.build = c.build;
        v.productType = c.product;
        // Declared inside the loop, so one row's version object is gone before the next row sets
        // up its own. It must exist before KSGetOSFamilyName is called.
        test::ScopedWindowsVersion scoped(v);
        EXPECT_EQ(Utf16ToUtf8(KSGetOSFamilyName()), c.family)
            << c.major << "." << c.minor << "." << c.build << " product " << int(c.product);
    }
}

TEST_F(ClientFacts, ViewersWithoutTheirPaths) {
    // The empty list comes first, with its own args object, to show that no VIEWERS member appears
    // at all, not even an empty array.
    CKSList<KSVIEWERINFO> viewers;
    CKSRpcArgs none;
    KSAddViewers(viewers, none);
    EXPECT_TRUE(Members(none).empty());

    viewers.AddTail(KSVIEWERINFO{u"Remote Desktop", u"RDP", u"10.0.19041.1", u"C:\\Windows\\mstsc.exe"});
    // The version is empty here, and the expected XML still has a VERSION member with empty text:
    // fields of a viewer are not left out when empty.
    viewers.AddTail(KSVIEWERINFO{u"TigerVNC", u"TIGER_VNC", u"", u"Z:\\usr\\bin\\vncviewer"});
    CKSRpcArgs args;
    KSAddViewers(viewers, args);
    const auto members = Members(args);
    ASSERT_EQ(members.size(), 1u);
    EXPECT_EQ(members[0].first, "VIEWERS");
    // Comparing the full XML pins the member order VIEWER, TYPE, VERSION and also proves the path
    // is absent, because an extra member would make the texts differ.
    EXPECT_EQ(members[0].second,
              "<value><array><data>"
              "<value><struct>" + Member("VIEWER", Str("Remote Desktop")) + Member("TYPE", Str("RDP")) +
                  Member("VERSION", Str("10.0.19041.1")) + "</struct></value>"
              "<value><struct>" + Member("VIEWER", Str("TigerVNC")) + Member("TYPE", Str("TIGER_VNC")) +
                  Member("VERSION", Str("")) + "</struct></value>"
              "</data></array></value>");
}

TEST_F(ClientFacts, CertificateListOnlyWithCertificates) {
    // The null list and the empty list write into the same args object, so a single check covers
    // both.
    CKSRpcArgs none;
    KSAddCertificateList(nullptr, none);
    CKSList<_KSCertificate> empty;
    KSAddCertificateList(&empty, none);
    EXPECT_TRUE(Members(none).empty());

    CKSList<_KSCertificate> certificates;
    _KSCertificate first;
    first.m_id = 7;
    first.m_subject.AddTail(CKSNamedValue(u"CN", u"Ann Lee"));
    // An attribute with an empty value is still sent, as an OID_VALUE with empty text.
    first.m_subject.AddTail(CKSNamedValue(u"O", u""));
    certificates.AddTail(first);
    _KSCertificate second;
    // This certificate has a negative id and no subject entries. It must still appear, with -2 as
    // a signed integer and an empty CERT_SUBJECT array.
    second.m_id = -2;
    certificates.AddTail(second);

    CKSRpcArgs args;
    KSAddCertificateList(&certificates, args);
    const auto members = Members(args);
    ASSERT_EQ(members.size(), 1u);
    EXPECT_EQ(members[0].first, "CERT_LIST");
    const std::string attribute1 = "<value><struct>" + Member("OID_NAME", Str("CN")) +
                                   Member("OID_VALUE", Str("Ann Lee")) + "</struct></value>";
    const std::string attribute2 =
        "<value><struct>" + Member("OID_NAME", Str("O")) + Member("OID_VALUE", Str("")) + "</struct></value>";
    // Certificates and their subject attributes are expected in list order, so sorting or merging
    // them in the builder would fail here.
    const std::string expected =
        "<value><array><data>"
        "<value><struct>" + Member("CERT_ID", Int(7)) +
        Member("CERT_SUBJECT", "<value><array><data>" + attribute1 + attribute2 + "</data></array></value>") +
        "</struct></value>"
        "<value><struct>" + Member("CERT_ID", Int(-2)) +
        Member("CERT_SUBJECT", "<value><array><data></data></array></value>") +
        "</struct></value>"
        "</data></array></value>";
    EXPECT_EQ(members[0].second, expected);
}

TEST_F(ClientFacts, DisplayListHasTheAttachedDisplaysAndTheirCount) {
    // No displays have been set yet, so DISPLAY_LIST is left out while DISPLAY_COUNT is still
    // sent, as 0.
    CKSRpcArgs nothing;
    KSAddDisplayList(nothing);
    EXPECT_EQ(Names(nothing), std::vector<std::string>{"DISPLAY_COUNT"});
    EXPECT_EQ(Members(nothing)[0].second, Int(0));

    // The detached display sits between two attached ones, which shows that the builder skips it
    // and goes on instead of stopping there.
    detail::DisplayDevice first, detached, second;
    first.name = u"\\\\.\\DISPLAY1";
    first.primary = true;
    first.current = {1920, 1080, 32, 60};
    detached.name = u"\\\\.\\DISPLAY2";
    detached.attached = false;
    detached.current = {800, 600, 16, 60};
    second.name = u"\\\\.\\DISPLAY3";
    second.current = {1280, 1024, 24, 75};
    ASSERT_TRUE(test::SetDisplays({first, detached, second}));

    CKSRpcArgs args;
    KSAddDisplayList(args);
    const auto members = Members(args);
    ASSERT_EQ(Names(args), (std::vector<std::string>{"DISPLAY_LIST", "DISPLAY_COUNT"}));
    // The parameters follow the wire order of bits, height, width, the reverse of the {width,
    // height, bits, frequency} order in the setup above. The frequency is not sent; position and
    // orientation are fixed because the setup leaves them at their defaults.
    auto display = [](int bits, int height, int width, const std::string& name) {
        return "<value><struct>" + Member("BITSPERPEL", Int(bits)) + Member("PELSHEIGHT", Int(height)) +
               Member("PELSWIDTH", Int(width)) + Member("POSITION", Str("0,0")) + Member("ORIENTATION", Int(0)) +
               Member("NAME", Str(name)) + "</struct></value>";
    };
    EXPECT_EQ(members[0].second, "<value><array><data>" + display(32, 1080, 1920, "\\\\.\\DISPLAY1") +
                                     display(24, 1024, 1280, "\\\\.\\DISPLAY3") + "</data></array></value>");
    // Three displays were set, but the count is 2, as the detached one is not counted either.
    EXPECT_EQ(members[1].second, Int(2));
}

// Adds control over the BIOS description in the registry, which KSAddDeviceInfo reads for DEVICE
// and DEVICE_VERSION.
class DeviceFacts : public ClientFacts {
protected:
    static constexpr const char16_t* kBios = u"HARDWARE\\DESCRIPTION\\System\\BIOS";
    // Sets the BIOS values this machine has (null: absent), whatever the host's DMI facts are.
    void SetBios(const char16_t* family, const char16_t* product, const char16_t* version) {
        HKEY key = nullptr;
        // Creates the key or opens it if it exists, so rows can follow one another. A failed
        // ASSERT leaves only this helper, not the test that called it.
        ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, kBios, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        const std::pair<const char16_t*, const char16_t*> values[] = {
            {u"SystemFamily", family}, {u"SystemProductName", product}, {u"BIOSVersion", version}};
        for (const auto& [name, text] : values) {
            if (!text) {
                // Deleting clears what an earlier row may have written. The result is ignored
                // because the value may already be absent.
                RegDeleteValueW(key, name);
                continue;
            }
            const std::u16string data(text);
            // The size is in bytes and includes the terminating zero: "A07" is 3 + 1 units of 2
            // bytes, so 8.
            RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(data.c_str()),
                           static_cast<DWORD>((data.size() + 1) * sizeof(char16_t)));
        }
        RegCloseKey(key);
    }
};

TEST_F(DeviceFacts, FamilyVersionAndUuidTrimmedAndOnlyWhenNotEmpty) {
    // At 65 characters this family is too long for the reader and counts as unreadable, so the
    // product name is used in its place.
    const std::u16string longFamily(65, u'F');
    const struct {
        const char16_t* family;
        const char16_t* product;
        const char16_t* version;
        const char16_t* uuid;
        std::vector<std::pair<std::string, std::string>> members;
    } cases[] = {
        {u"  Latitude  ", u"Latitude 7440", u" 1.2.3 ", u"4C4C-1234",
         {{"DEVICE", Str("Latitude")}, {"DEVICE_VERSION", Str("1.2.3")}, {"DEVICE_UUID", Str("4C4C-1234")}}},
        // An empty or unreadable family falls back to the product name.
        {u"   ", u"OptiPlex", nullptr, u"", {{"DEVICE", Str("OptiPlex")}}},
        {nullptr, u"OptiPlex", u"A07", u"", {{"DEVICE", Str("OptiPlex")}, {"DEVICE_VERSION", Str("A07")}}},
        {longFamily.c_str(), u"Too long family", u"", u"", {{"DEVICE", Str("Too long family")}}},
        {nullptr, nullptr, nullptr, u"UUID", {{"DEVICE_UUID", Str("UUID")}}},
    };
    for (const auto& c : cases) {
        // Sets or removes all three values for each row, so no row depends on the one before it.
        SetBios(c.family, c.product, c.version);
        CKSRpcArgs args;
        KSAddDeviceInfo(CKSString(c.uuid), args);
        // Compares the complete list of members, so an extra one, such as an empty DEVICE_VERSION,
        // fails just as a missing one does.
        EXPECT_EQ(Members(args), c.members) << Utf16ToUtf8(c.product ? c.product : u"(none)");
    }
}

TEST_F(DeviceFacts, WithoutTheBiosKeyOnlyTheUuid) {
    // Makes sure the key exists, so that the delete below succeeds on a machine that never had it.
    SetBios(nullptr, nullptr, nullptr);
    ASSERT_EQ(RegDeleteKeyW(HKEY_LOCAL_MACHINE, kBios), ERROR_SUCCESS);
    CKSRpcArgs args;
    KSAddDeviceInfo(CKSString(u"abc"), args);
    EXPECT_EQ(Names(args), std::vector<std::string>{"DEVICE_UUID"});
}

}  // namespace
