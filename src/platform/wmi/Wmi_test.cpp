/*
 * Tests the WMI and OLE automation layer through its COM interfaces, from text and variant
 * ownership up to queries, associations and method calls. Each WMI test first writes its input as
 * text, either class override files under the test root or a small /sys and /proc tree, then
 * connects, queries and compares what comes back. The WmiTest fixture initialises COM, creates the
 * locator and connects to root\CIMV2 before each test body, and undoes this in reverse order.
 * WmiFactsTest adds the fact root on top. Objects handed out by a query carry references that the
 * test must release.
 */
#include "platform/com/OleAuto.h"
#include "platform/rt/Root.h"
#include "platform/text/Text.h"
#include "platform/wmi/Wbem.h"
#include "support/TempRoot.h"

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace win;

// Missing directories are made first, since an ofstream does not create them. The temporary stream
// closes at the end of its statement, so the text is on disk when the function returns. A second
// call for the same path replaces the content. Binary mode keeps newlines and embedded zero bytes
// exactly as given.
void WriteFile(const std::string& path, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// A BSTR for one call.
struct Bstr {
    // Used as a temporary argument it lives until the end of the full expression, so the callee
    // sees a valid string and the memory goes right after the call. A callee's result must not
    // rely on the pointer later.
    explicit Bstr(const char16_t* text) : b(SysAllocString(text)) {}
    ~Bstr() { SysFreeString(b); }
    operator BSTR() const { return b; }
    BSTR b;
};

// Holds one COM initialisation, one locator and one namespace connection per test. Both pointers
// start as null so that TearDown can tell how far SetUp got.
class WmiTest : public kes::test::TempRoot {
protected:
    void SetUp() override {
        TempRoot::SetUp();
        // S_OK is demanded exactly: a thread where COM is already initialised would answer
        // S_FALSE, so an initialisation left over from an earlier test shows up here.
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
        IWbemLocator* locator = nullptr;
        ASSERT_EQ(CoCreateInstance(CLSID_WbemAdministrativeLocator, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemLocator,
                                   reinterpret_cast<void**>(&locator)),
                  S_OK);
        // Stored before the connection is tried, so that TearDown still releases the locator when
        // ConnectServer fails and the assertion leaves SetUp early.
        m_locator = locator;
        ASSERT_EQ(locator->ConnectServer(Bstr(u"root\\CIMV2"), nullptr, nullptr, nullptr, 0, nullptr, nullptr, &m_cimv2),
                  S_OK);
    }
    // Runs even after a failed SetUp, hence the null checks. The interfaces must be released while
    // COM is still initialised, so CoUninitialize comes after them, and the base class is torn
    // down last.
    void TearDown() override {
        if (m_cimv2) m_cimv2->Release();
        if (m_locator) m_locator->Release();
        test::SetWmiFactRoot("");
        CoUninitialize();
        TempRoot::TearDown();
    }

    // The files used here hold Name=value lines, with a blank line between instances and ";"
    // before a remark. "Name:type=value" sets the type of a value, "!ExecQuery=" and "!Next=" make
    // that step fail with the given code, and "----" separates successive answers. A class can be
    // overridden again in the middle of a test; the next query sees the new text.
    void Override(const std::string& className, const std::string& text) {
        WriteFile(RootPath() + "/wmi/" + className + ".txt", text);
    }

    // The objects of a query, or its failure.
    HRESULT Query(const char16_t* wql, std::vector<IWbemClassObject*>& out, LONG flags = 48,
                  IWbemServices* services = nullptr) {
        // Only empties the vector and releases nothing, so callers run ReleaseAll before using it
        // for another query. With the default flags of 48 the query is semi-synchronous, and a
        // failure may first appear while fetching.
        out.clear();
        IEnumWbemClassObject* e = nullptr;
        HRESULT hr = (services ? services : m_cimv2)->ExecQuery(Bstr(u"WQL"), Bstr(wql), flags, nullptr, &e);
        if (FAILED(hr)) return hr;
        for (;;) {
            IWbemClassObject* o = nullptr;
            ULONG n = 0;
            hr = e->Next(WBEM_INFINITE, 1, &o, &n);
            // The loop ends on the count, not on the result code: the end of the set is a success
            // code with n at 0, while a failure also leaves n at 0. Which one it was is sorted out
            // from hr after the loop.
            if (n == 0) break;
            out.push_back(o);
        }
        e->Release();
        // Turns the end-of-set success code into S_OK, so that callers can compare with S_OK
        // directly. After a failed fetch, objects collected before it stay in out and still need
        // releasing.
        return FAILED(hr) ? hr : S_OK;
    }

    // Gives a property as text for comparison. A failed Get, a null value and a value that is no
    // string become the distinct markers <missing>, <null> and <other>, so a mismatch shows which
    // case occurred.
    static std::u16string Text(IWbemClassObject* o, const char16_t* name) {
        VARIANT v;
        VariantInit(&v);
        if (FAILED(o->Get(name, 0, &v, nullptr, nullptr))) return u"<missing>";
        std::u16string t = v.vt == VT_BSTR ? std::u16string(v.bstrVal) : (v.vt == VT_NULL ? u"<null>" : u"<other>");
        // The text has been copied into t by now; clearing the variant frees the BSTR it came
        // from.
        VariantClear(&v);
        return t;
    }

    // Drops the one reference per object that Query collected. Clearing the vector as well keeps a
    // second call from releasing them twice.
    static void ReleaseAll(std::vector<IWbemClassObject*>& objects) {
        for (auto* o : objects) o->Release();
        objects.clear();
    }

    IWbemLocator* m_locator = nullptr;
    IWbemServices* m_cimv2 = nullptr;
};

// Checks who owns what: strings are copied into arrays, arrays are copied with their variants, and
// elements are copied out again, so each holder frees its own.
TEST(OleAuto, TextsArraysAndVariantsOwnTheirCopies) {
    BSTR b = SysAllocString(u"abc");
    EXPECT_EQ(SysStringLen(b), 3u);
    // The length counts UTF-16 units and the byte length counts their storage: 3 units of 2 bytes
    // make 6, without the terminator.
    EXPECT_EQ(SysStringByteLen(b), 6u);
    EXPECT_EQ(SysAllocString(nullptr), nullptr);
    EXPECT_EQ(SysStringLen(nullptr), 0u);

    SAFEARRAY* a = SafeArrayCreateVector(VT_BSTR, 0, 2);
    ASSERT_NE(a, nullptr);
    LONG i = 0;
    ASSERT_EQ(SafeArrayPutElement(a, &i, b), S_OK);
    SysFreeString(b);  // the array holds its own copy
    // The vector has lower bound 0 and two elements, so valid indexes are 0 and 1 and this is the
    // first one past the end.
    i = 2;
    EXPECT_EQ(SafeArrayPutElement(a, &i, nullptr), DISP_E_BADINDEX);
    VARIANT v, copy;
    VariantInit(&v);
    VariantInit(&copy);
    v.vt = VT_ARRAY | VT_BSTR;
    v.parray = a;
    ASSERT_EQ(VariantCopy(&copy, &v), S_OK);
    // Destroys the source array together with its strings. The reads that follow succeed only
    // because VariantCopy duplicated the array and did not share it.
    VariantClear(&v);
    i = 0;
    BSTR got = nullptr;
    ASSERT_EQ(SafeArrayGetElement(copy.parray, &i, &got), S_OK);
    EXPECT_EQ(std::u16string(got), u"abc");
    // SafeArrayGetElement hands out a fresh BSTR, which belongs to the caller and not to the
    // array.
    SysFreeString(got);
    void* data = nullptr;
    // Access locks the array, and a locked array refuses to be destroyed. The lock must be given
    // back before VariantClear can free it.
    SafeArrayAccessData(copy.parray, &data);
    EXPECT_EQ(SafeArrayDestroy(copy.parray), DISP_E_ARRAYISLOCKED);
    SafeArrayUnaccessData(copy.parray);
    EXPECT_EQ(VariantClear(&copy), S_OK);
    EXPECT_EQ(copy.vt, VT_EMPTY);
    EXPECT_EQ(SafeArrayCreateVector(VT_UNKNOWN, 0, 1), nullptr);
}

// Runs on a thread of its own because COM initialisation belongs to a thread: a new one starts
// without it, whatever the test's main thread has done. A failed ASSERT leaves only the lambda,
// and join waits for it.
TEST(WmiCom, LocatorNeedsComAndSecurityIsSetOnce) {
    std::thread([] {
        void* locator = nullptr;
        EXPECT_EQ(CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemLocator, &locator),
                  CO_E_NOTINITIALIZED);
        EXPECT_EQ(CoInitializeSecurity(nullptr, -1, nullptr, nullptr, 0, 3, nullptr, 0, nullptr), CO_E_NOTINITIALIZED);
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
        // Security is set once per process, so the setting is reset first to make the next call
        // succeed whatever ran before. The second call then has to report that it came too late.
        test::ResetProcessSecurity();
        EXPECT_EQ(CoInitializeSecurity(nullptr, -1, nullptr, nullptr, 0, 3, nullptr, 0, nullptr), S_OK);
        EXPECT_EQ(CoInitializeSecurity(nullptr, -1, nullptr, nullptr, 0, 3, nullptr, 0, nullptr), RPC_E_TOO_LATE);
        // The class exists but its object does not offer the services interface; that is reached
        // only through ConnectServer.
        EXPECT_EQ(CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemServices, &locator),
                  E_NOINTERFACE);
        ASSERT_EQ(CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_LOCAL_SERVER, IID_IWbemLocator, &locator), S_OK);
        auto* l = static_cast<IWbemLocator*>(locator);
        IWbemServices* s = nullptr;
        EXPECT_EQ(l->ConnectServer(Bstr(u"root\\nothere"), nullptr, nullptr, nullptr, 0, nullptr, nullptr, &s),
                  WBEM_E_INVALID_NAMESPACE);
        // Naming a user is refused for a connection to the local machine. Only the connection
        // without credentials succeeds.
        EXPECT_EQ(l->ConnectServer(Bstr(u"ROOT\\CIMV2"), Bstr(u"bob"), Bstr(u"pw"), nullptr, 0, nullptr, nullptr, &s),
                  WBEM_E_LOCAL_CREDENTIALS);
        // The "\\." prefix names the local machine, so this is the same as connecting to root\WMI.
        ASSERT_EQ(l->ConnectServer(Bstr(u"\\\\.\\root\\WMI"), nullptr, nullptr, nullptr, 0, nullptr, nullptr, &s), S_OK);
        EXPECT_EQ(CoSetProxyBlanket(s, RPC_C_AUTHN_WINNT, RPC_C_AUTHZ_NONE, nullptr, RPC_C_AUTHN_LEVEL_CALL,
                                    RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE),
                  S_OK);
        EXPECT_EQ(CoSetProxyBlanket(nullptr, 10, 0, nullptr, 3, 3, nullptr, 0), E_INVALIDARG);
        s->Release();
        l->Release();
        CoUninitialize();
    }).join();
}

// Three adapters with indexes 7, 3 and 4, in that order, are put through filters, projections and
// type checks. Results keep the order of the file, which the checks by position depend on.
TEST_F(WmiTest, SelectFiltersProjectsAndTypesValues) {
    Override("Win32_NetworkAdapter",
             "; three adapters\n"
             "Index=7\nMACAddress=52:54:00:00:00:07\nNetConnectionStatus=2\nAdapterTypeID=0\nSpeed=1000000000\n\n"
             "Index=3\nMACAddress=52:54:00:00:00:03\nNetConnectionStatus=9\nAdapterTypeID=0\nName=It's \"quoted\"\n\n"
             "Index=4\nMACAddress=52:54:00:00:00:04\nNetConnectionStatus=7\nAdapterTypeID=0\n");
    std::vector<IWbemClassObject*> found;
    // Status 2 keeps adapter 7 and status 9 keeps adapter 3, while adapter 4 with status 7 drops
    // out. Both survivors have AdapterTypeID 0, so found[0] is index 7 and found[1] is index 3.
    ASSERT_EQ(Query(u"SELECT MACAddress,Index FROM Win32_NetworkAdapter where (NetConnectionStatus=2 or "
                    u"NetConnectionStatus=9) and (AdapterTypeID=0 or AdapterTypeID=1)",
                    found),
              S_OK);
    ASSERT_EQ(found.size(), 2u);
    VARIANT v;
    VariantInit(&v);
    CIMTYPE type = 0;
    ASSERT_EQ(found[1]->Get(u"Index", 0, &v, &type, nullptr), S_OK);
    EXPECT_EQ(v.vt, VT_I4);  // uint32 travels as VT_I4, as WMI hands it out
    EXPECT_EQ(v.lVal, 3);
    EXPECT_EQ(type, CIM_UINT32);
    EXPECT_EQ(Text(found[1], u"MACAddress"), u"52:54:00:00:00:03");
    EXPECT_EQ(found[0]->Get(u"Speed", 0, &v, nullptr, nullptr), WBEM_E_NOT_FOUND);  // not selected
    // The path is built on the key property DeviceID, which is neither selected nor present in the
    // file, so its value reads NULL.
    EXPECT_EQ(Text(found[0], u"__RELPATH"), u"Win32_NetworkAdapter.DeviceID=NULL");
    ReleaseAll(found);

    // Each query runs against the same three adapters. "Index > 3 AND NOT Index = 7" first keeps 7
    // and 4, then only 4; the LIKE pattern takes addresses ending in 03 or 04. A missing property
    // is null: Name is null for two adapters, and the two without Speed do not pass the >= test.
    struct Case {
        const char16_t* wql;
        std::size_t count;
    } cases[] = {
        {u"select * from win32_networkadapter", 3},
        {u"SELECT * FROM Win32_NetworkAdapter WHERE Index > 3 AND NOT Index = 7", 1},
        {u"SELECT * FROM Win32_NetworkAdapter WHERE MACAddress LIKE '%:0[34]'", 2},
        {u"SELECT * FROM Win32_NetworkAdapter WHERE macaddress = '52:54:00:00:00:07'", 1},
        {u"SELECT * FROM Win32_NetworkAdapter WHERE Name = 'It\\'s \"quoted\"'", 1},
        {u"SELECT * FROM Win32_NetworkAdapter WHERE Name IS NULL", 2},
        {u"SELECT * FROM Win32_NetworkAdapter WHERE Speed >= 1000000000", 1},
        {u"SELECT * FROM Win32_NetworkAdapter WHERE Index <> 3", 2},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Query(c.wql, found), S_OK) << Utf16ToUtf8(c.wql);
        EXPECT_EQ(found.size(), c.count) << Utf16ToUtf8(c.wql);
        ReleaseAll(found);
    }
    // An unknown class has its own code. An unknown property, a missing value, a missing FROM and
    // an unclosed string all report an invalid query.
    EXPECT_EQ(Query(u"SELECT * FROM Win32_Nothing", found), WBEM_E_INVALID_CLASS);
    EXPECT_EQ(Query(u"SELECT * FROM Win32_NetworkAdapter WHERE NoSuch=1", found), WBEM_E_INVALID_QUERY);
    EXPECT_EQ(Query(u"SELECT * FROM Win32_NetworkAdapter WHERE Index=", found), WBEM_E_INVALID_QUERY);
    EXPECT_EQ(Query(u"SELECT * Win32_NetworkAdapter", found), WBEM_E_INVALID_QUERY);
    EXPECT_EQ(Query(u"SELECT * FROM Win32_NetworkAdapter WHERE Name='open", found), WBEM_E_INVALID_QUERY);
    IEnumWbemClassObject* e = nullptr;
    // The first argument names the query language, and it is refused although the query text
    // itself would be valid WQL.
    EXPECT_EQ(m_cimv2->ExecQuery(Bstr(u"SQL"), Bstr(u"SELECT * FROM Win32_BIOS"), 48, nullptr, &e),
              WBEM_E_INVALID_QUERY_TYPE);
    EXPECT_EQ(m_cimv2->ExecQuery(Bstr(u"WQL"), nullptr, 48, nullptr, &e), WBEM_E_INVALID_PARAMETER);
}

// A comma-separated value becomes an array, a property left out of the file becomes null, and a
// type written after the name decides how the value is delivered.
TEST_F(WmiTest, ArraysNullsAndTypeOverrides) {
    Override("Win32_SystemEnclosure", "ChassisTypes=3,9\n");
    Override("Win32_ComputerSystem", "Model:sint32=5\nName=HOST\n");
    std::vector<IWbemClassObject*> found;
    ASSERT_EQ(Query(u"SELECT ChassisTypes FROM Win32_SystemEnclosure", found), S_OK);
    ASSERT_EQ(found.size(), 1u);
    VARIANT v;
    VariantInit(&v);
    ASSERT_EQ(found[0]->Get(u"ChassisTypes", 0, &v, nullptr, nullptr), S_OK);
    ASSERT_EQ(v.vt, VT_ARRAY | VT_I4);
    // Indexes start at 0, so 1 fetches the second of the values 3 and 9.
    LONG i = 1, second = 0;
    SafeArrayGetElement(v.parray, &i, &second);
    EXPECT_EQ(second, 9);
    VariantClear(&v);
    ASSERT_EQ(found[0]->Get(u"SerialNumber", 0, &v, nullptr, nullptr), WBEM_E_NOT_FOUND);  // not selected
    ReleaseAll(found);
    ASSERT_EQ(Query(u"SELECT * FROM Win32_SystemEnclosure", found), S_OK);
    EXPECT_EQ(Text(found[0], u"SerialNumber"), u"<null>");  // left out of the file
    ReleaseAll(found);
    ASSERT_EQ(Query(u"SELECT Model FROM Win32_ComputerSystem", found), S_OK);
    ASSERT_EQ(found[0]->Get(u"Model", 0, &v, nullptr, nullptr), S_OK);
    // The ":sint32" in the override makes the value 5 arrive as a number, where Model is otherwise
    // text.
    EXPECT_EQ(v.vt, VT_I4);
    ReleaseAll(found);
}

// Covers the three controls of an override file: failing the query, failing the fetch, and giving
// a different answer to each query.
TEST_F(WmiTest, RefusalsFailuresAndSuccessiveAnswers) {
    Override("Win32_BIOS", "!ExecQuery=0x80041010\n");
    Override("Win32_VideoController", "!Next=0x80041003\n");
    Override("Win32_OperatingSystem", "Manufacturer=first\n----\nManufacturer=second\n");
    std::vector<IWbemClassObject*> found;
    EXPECT_EQ(Query(u"SELECT * FROM Win32_BIOS", found), WBEM_E_INVALID_CLASS);
    // Semi-synchronous: the query is taken and the fetch fails; synchronous: the query fails.
    IEnumWbemClassObject* e = nullptr;
    ASSERT_EQ(m_cimv2->ExecQuery(Bstr(u"WQL"), Bstr(u"SELECT * FROM Win32_VideoController"), 48, nullptr, &e), S_OK);
    IWbemClassObject* o = nullptr;
    // Starts at a value other than 0 to prove that a failed Next writes the count itself.
    ULONG n = 7;
    EXPECT_EQ(e->Next(10000, 1, &o, &n), WBEM_E_ACCESS_DENIED);
    EXPECT_EQ(n, 0u);
    e->Release();
    // The same override fails at an earlier point: with flags of 32 the result is needed before
    // ExecQuery returns, so the "!Next" code comes back from the query.
    EXPECT_EQ(m_cimv2->ExecQuery(Bstr(u"WQL"), Bstr(u"SELECT * FROM Win32_VideoController"), 32, nullptr, &e),
              WBEM_E_ACCESS_DENIED);
    // Each query moves on to the next block of the file, and the last block repeats once the
    // blocks run out: first, second, second.
    for (const char16_t* want : {u"first", u"second", u"second"}) {
        ASSERT_EQ(Query(u"SELECT * FROM Win32_OperatingSystem", found), S_OK);
        EXPECT_EQ(Text(found[0], u"Manufacturer"), want);
        ReleaseAll(found);
    }
    // Counted as a difference, since earlier queries have already raised the count. One query adds
    // 1, however many times Next is called to fetch its objects.
    const unsigned long before = test::WmiQueryCount();
    Query(u"SELECT * FROM Win32_OperatingSystem", found);
    ReleaseAll(found);
    EXPECT_EQ(test::WmiQueryCount(), before + 1);
}

// Two drives hold two partitions and one partition; C: lies on the first partition of drive 0 and
// D: on the partition of drive 1. No rows are written for the drive-to-partition association, so
// it has to follow from the drive and partition rows themselves.
TEST_F(WmiTest, AssociatorsFollowDrivesPartitionsAndLogicalDisks) {
    Override("Win32_DiskDrive", "DeviceID=\\\\.\\PHYSICALDRIVE0\nIndex=0\n\nDeviceID=\\\\.\\PHYSICALDRIVE1\nIndex=1\n");
    Override("Win32_DiskPartition",
             "DeviceID=Disk #0, Partition #0\nDiskIndex=0\nIndex=0\n\n"
             "DeviceID=Disk #0, Partition #1\nDiskIndex=0\nIndex=1\n\n"
             "DeviceID=Disk #1, Partition #0\nDiskIndex=1\nIndex=0\n");
    Override("Win32_LogicalDisk", "DeviceID=C:\n\nDeviceID=D:\n");
    // The first row refers to its objects by relative path, the second by full path with host and
    // namespace. Both forms must lead to the same kind of match.
    Override("Win32_LogicalDiskToPartition",
             "Antecedent=Win32_DiskPartition.DeviceID=\"Disk #0, Partition #0\"\nDependent=Win32_LogicalDisk.DeviceID=\"C:\"\n\n"
             "Antecedent=\\\\HOST\\root\\cimv2:Win32_DiskPartition.DeviceID=\"Disk #1, Partition #0\"\n"
             "Dependent=\\\\HOST\\root\\cimv2:Win32_LogicalDisk.DeviceID=\"D:\"\n");
    std::vector<IWbemClassObject*> found;
    // Written the way the inventory code writes it: the backslashes of the device id unescaped.
    ASSERT_EQ(Query(u"Associators of {Win32_DiskDrive.DeviceID='\\\\.\\PHYSICALDRIVE0'} where "
                    u"AssocClass=Win32_DiskDriveToDiskPartition",
                    found),
              S_OK);
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(Text(found[0], u"DeviceID"), u"Disk #0, Partition #0");
    EXPECT_EQ(Text(found[1], u"DeviceID"), u"Disk #0, Partition #1");
    ReleaseAll(found);
    // The same kind of id with WQL escapes: the query text has four backslashes, a dot and two
    // backslashes, which stand for two, a dot and one. Double quotes, upper-case keywords and
    // spaces around "=" are accepted too.
    ASSERT_EQ(Query(u"ASSOCIATORS OF {Win32_DiskDrive.DeviceID=\"\\\\\\\\.\\\\PHYSICALDRIVE1\"} WHERE "
                    u"AssocClass = Win32_DiskDriveToDiskPartition",
                    found),
              S_OK);
    ASSERT_EQ(found.size(), 1u);
    ReleaseAll(found);
    // The middle partition has no association row. That is an empty result with S_OK, not an
    // error.
    struct Case {
        const char16_t* partition;
        const char16_t* disk;
    } cases[] = {{u"Disk #0, Partition #0", u"C:"}, {u"Disk #0, Partition #1", nullptr}, {u"Disk #1, Partition #0", u"D:"}};
    for (const Case& c : cases) {
        const std::u16string q = std::u16string(u"Associators of {Win32_DiskPartition.DeviceID='") + c.partition +
                                 u"'} where AssocClass=Win32_LogicalDiskToPartition";
        ASSERT_EQ(Query(q.c_str(), found), S_OK);
        ASSERT_EQ(found.size(), c.disk ? 1u : 0u) << Utf16ToUtf8(c.partition);
        if (c.disk) {
            EXPECT_EQ(Text(found[0], u"DeviceID"), c.disk);
        }
        ReleaseAll(found);
    }
    // Backwards: from the logical disk to its partition.
    ASSERT_EQ(Query(u"ASSOCIATORS OF {Win32_LogicalDisk.DeviceID='D:'} WHERE ResultClass=Win32_DiskPartition", found),
              S_OK);
    // Here ResultClass narrows the answer by the class of the far end, without naming the
    // association.
    ASSERT_EQ(found.size(), 1u);
    ReleaseAll(found);
    // Differs from the empty result above: the starting object itself does not exist, so the query
    // fails.
    EXPECT_EQ(Query(u"Associators of {Win32_DiskDrive.DeviceID='\\\\.\\PHYSICALDRIVE9'} where "
                    u"AssocClass=Win32_DiskDriveToDiskPartition",
                    found),
              WBEM_E_NOT_FOUND);
    // The id 'x' matches no drive either, so this also fixes the order: a class that is no
    // association makes the query invalid before the drive is looked up.
    EXPECT_EQ(Query(u"Associators of {Win32_DiskDrive.DeviceID='x'} where AssocClass=Win32_BIOS", found),
              WBEM_E_INVALID_QUERY);
    EXPECT_EQ(Query(u"Associators of Win32_DiskDrive", found), WBEM_E_INVALID_QUERY);
    // The association can be overridden like other classes. The query that found two partitions
    // earlier in this test now fails with the code written here.
    Override("Win32_DiskDriveToDiskPartition", "!ExecQuery=0x80041004\n");
    EXPECT_EQ(Query(u"Associators of {Win32_DiskDrive.DeviceID='\\\\.\\PHYSICALDRIVE0'} where "
                    u"AssocClass=Win32_DiskDriveToDiskPartition",
                    found),
              WBEM_E_PROVIDER_FAILURE);
}

// Follows the usual path for a method call: get the class, get the method's input definition,
// spawn an instance of it, fill it, and pass it to ExecMethod.
TEST_F(WmiTest, AdapterMethodsAreRecordedWithTheirParameters) {
    Override("Win32_NetworkAdapterConfiguration", "Index=2\nMACAddress=52:54:00:00:00:02\n\nIndex=5\n");
    IWbemClassObject* cls = nullptr;
    ASSERT_EQ(m_cimv2->GetObject(Bstr(u"Win32_NetworkAdapterConfiguration"), 0, nullptr, &cls, nullptr), S_OK);
    IWbemClassObject* in = nullptr;
    ASSERT_EQ(cls->GetMethod(u"EnableStatic", 0, &in, nullptr), S_OK);
    ASSERT_NE(in, nullptr);
    // A pointer that is not null and never dereferenced; GetMethod has to overwrite it for the
    // check below to pass.
    IWbemClassObject* none = reinterpret_cast<IWbemClassObject*>(1);
    ASSERT_EQ(cls->GetMethod(u"EnableDHCP", 0, &none, nullptr), S_OK);
    EXPECT_EQ(none, nullptr);  // a method without input has no input definition
    EXPECT_EQ(cls->GetMethod(u"Reboot", 0, &none, nullptr), WBEM_E_NOT_FOUND);
    IWbemClassObject* params = nullptr;
    ASSERT_EQ(in->SpawnInstance(0, &params), S_OK);
    SAFEARRAY* a = SafeArrayCreateVector(VT_BSTR, 0, 1);
    LONG i = 0;
    // The array copies the string, so the temporary may go at the end of this statement.
    SafeArrayPutElement(a, &i, Bstr(u"10.0.0.5"));
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_ARRAY | VT_BSTR;
    v.parray = a;
    ASSERT_EQ(params->Put(u"IPAddress", 0, &v, 0), S_OK);
    ASSERT_EQ(params->Put(u"SubNetMask", 0, &v, 0), S_OK);  // names without regard to case
    VARIANT number;
    VariantInit(&number);
    number.vt = VT_I4;
    // A number does not fit an array of strings. The refused Put leaves the earlier value in
    // place, as the recorded call at the end shows.
    EXPECT_EQ(params->Put(u"IPAddress", 0, &number, 0), WBEM_E_TYPE_MISMATCH);
    EXPECT_EQ(params->Put(u"Gateway", 0, &v, 0), WBEM_E_NOT_FOUND);
    IWbemClassObject* out = nullptr;
    ASSERT_EQ(m_cimv2->ExecMethod(Bstr(u"Win32_NetworkAdapterConfiguration.Index=2"), Bstr(u"EnableStatic"), 0,
                                  nullptr, params, &out, nullptr),
              S_OK);
    VARIANT result;
    VariantInit(&result);
    ASSERT_EQ(out->Get(u"ReturnValue", 0, &result, nullptr, nullptr), S_OK);
    EXPECT_EQ(result.vt, VT_I4);
    EXPECT_EQ(result.lVal, 0);
    out->Release();
    // The file has adapters 2 and 5 only, so the path with 9 names nothing.
    EXPECT_EQ(m_cimv2->ExecMethod(Bstr(u"Win32_NetworkAdapterConfiguration.Index=9"), Bstr(u"EnableDHCP"), 0, nullptr,
                                  nullptr, &out, nullptr),
              WBEM_E_NOT_FOUND);
    // An unknown method gives a different code here than from GetMethod above, which answers
    // WBEM_E_NOT_FOUND.
    EXPECT_EQ(m_cimv2->ExecMethod(Bstr(u"Win32_NetworkAdapterConfiguration.Index=2"), Bstr(u"Reboot"), 0, nullptr,
                                  nullptr, &out, nullptr),
              WBEM_E_INVALID_METHOD);
    // EnableStatic takes input, so calling it with null parameters is refused.
    EXPECT_EQ(m_cimv2->ExecMethod(Bstr(u"Win32_NetworkAdapterConfiguration.Index=2"), Bstr(u"EnableStatic"), 0,
                                  nullptr, nullptr, &out, nullptr),
              WBEM_E_INVALID_METHOD_PARAMETERS);
    // Only the successful call is listed; the three refused ones leave no trace. The name put in
    // as SubNetMask is recorded with the spelling of its definition, SubnetMask.
    EXPECT_EQ(test::WmiMethodCalls(),
              std::vector<std::string>{
                  "EnableStatic Win32_NetworkAdapterConfiguration.Index=2 IPAddress={10.0.0.5} SubnetMask={10.0.0.5}"});
    VariantClear(&v);
    params->Release();
    in->Release();
    cls->Release();
}

// A small /sys and /proc of our own, read through the fact root.
class WmiFactsTest : public WmiTest {
protected:
    // The base goes first because the fact directory lies under its root. There is no TearDown of
    // its own, as WmiTest sets the fact root again for the next test.
    void SetUp() override {
        WmiTest::SetUp();
        m_facts = RootPath() + "/facts";
        test::SetWmiFactRoot(m_facts);
    }
    // Paths start with a slash and are appended to m_facts as they are, so /proc/stat lands inside
    // the test's directory.
    void Fact(const std::string& path, const std::string& text) { WriteFile(m_facts + path, text); }
    std::string m_facts;
};

// Starts without firmware facts, then adds them step by step. Facts written after the connection
// was made still take effect.
TEST_F(WmiFactsTest, FirmwareFactsAnswerTheirClassesAndTheirAbsenceFails) {
    std::vector<IWbemClassObject*> found;
    IEnumWbemClassObject* e = nullptr;
    // No DMI at all: the firmware classes have nothing to say.
    EXPECT_EQ(m_cimv2->ExecQuery(Bstr(u"WQL"), Bstr(u"SELECT UUID FROM Win32_ComputerSystemProduct"), 32, nullptr, &e),
              WBEM_E_NOT_FOUND);
    Fact("/sys/class/dmi/id/product_uuid", "4c4c4544-0042-3510-8052-b4c04f563232\n");
    Fact("/sys/class/dmi/id/product_serial", "ABC123\n");
    Fact("/sys/class/dmi/id/product_name", "OptiPlex 7090\n");
    Fact("/sys/class/dmi/id/chassis_type", "3\n");
    ASSERT_EQ(Query(u"SELECT UUID FROM Win32_ComputerSystemProduct", found), S_OK);
    // The file has lower-case digits and a final newline; the property comes back in upper case
    // without the newline.
    EXPECT_EQ(Text(found[0], u"UUID"), u"4C4C4544-0042-3510-8052-B4C04F563232");
    ReleaseAll(found);
    ASSERT_EQ(Query(u"SELECT SerialNumber FROM Win32_BIOS", found), S_OK);
    EXPECT_EQ(Text(found[0], u"SerialNumber"), u"ABC123");
    ReleaseAll(found);
    ASSERT_EQ(Query(u"SELECT * FROM Win32_ComputerSystem", found), S_OK);
    EXPECT_EQ(Text(found[0], u"Model"), u"OptiPlex 7090");
    // No manufacturer fact was written. A single missing fact gives a null property, while the
    // other properties of the class still answer.
    EXPECT_EQ(Text(found[0], u"Manufacturer"), u"<null>");
    ReleaseAll(found);
    ASSERT_EQ(Query(u"SELECT * FROM Win32_SystemEnclosure", found), S_OK);
    VARIANT v;
    VariantInit(&v);
    ASSERT_EQ(found[0]->Get(u"ChassisTypes", 0, &v, nullptr, nullptr), S_OK);
    ASSERT_EQ(v.vt, VT_ARRAY | VT_I4);
    // The lone value in chassis_type still arrives as an array, with one element.
    EXPECT_EQ(static_cast<LONG*>(v.parray->pvData)[0], 3);
    VariantClear(&v);
    ReleaseAll(found);

    IWbemServices* wmi = nullptr;
    ASSERT_EQ(m_locator->ConnectServer(Bstr(u"ROOT\\WMI"), nullptr, nullptr, nullptr, 0, nullptr, nullptr, &wmi), S_OK);
    EXPECT_EQ(wmi->CreateInstanceEnum(Bstr(u"MSSMBios_RawSMBiosTables"), 0, nullptr, &e), WBEM_E_NOT_FOUND);
    std::string entry = "_SM3_";
    entry += std::string("\x18\x18\x03\x04\x01", 5) + std::string(19, '\0');
    Fact("/sys/firmware/dmi/tables/smbios_entry_point", entry);
    // The length is given explicitly because the data contains zero bytes, at which a plain C
    // string would end. All 6 bytes must come back in SMBiosData.
    Fact("/sys/firmware/dmi/tables/DMI", std::string("\x7f\x04\x00\x00\x00\x00", 6));
    ASSERT_EQ(wmi->CreateInstanceEnum(Bstr(u"MSSMBios_RawSMBiosTables"), 0, nullptr, &e), S_OK);
    IWbemClassObject* tables = nullptr;
    ULONG n = 0;
    ASSERT_EQ(e->Next(10000, 1, &tables, &n), S_OK);
    ASSERT_EQ(tables->Get(u"SmbiosMajorVersion", 0, &v, nullptr, nullptr), S_OK);
    EXPECT_EQ(v.vt, VT_UI1);
    EXPECT_EQ(v.bVal, 3);
    ASSERT_EQ(tables->Get(u"SMBiosData", 0, &v, nullptr, nullptr), S_OK);
    ASSERT_EQ(v.vt, VT_ARRAY | VT_UI1);
    EXPECT_EQ(v.parray->rgsabound[0].cElements, 6u);
    EXPECT_EQ(static_cast<BYTE*>(v.parray->pvData)[0], 0x7F);
    VariantClear(&v);
    tables->Release();
    e->Release();
    EXPECT_EQ(wmi->CreateInstanceEnum(Bstr(u"Win32_BIOS"), 0, nullptr, &e), WBEM_E_INVALID_CLASS);  // other namespace
    wmi->Release();
}

// Builds disks, mounts, network adapters and graphics cards from facts and checks how each is
// counted, numbered and translated.
TEST_F(WmiFactsTest, DisksPartitionsMountsAdaptersAndControllers) {
    // Written before vda on purpose for the numbering: vda still has to become drive 0 and vdb
    // drive 1.
    Fact("/sys/block/vdb/device/model", "");
    Fact("/sys/block/vdb/size", "2048\n");
    Fact("/sys/block/vda/device/model", "QEMU HARDDISK\n");
    Fact("/sys/block/vda/size", "4194304\n");
    Fact("/sys/block/vda/vda2/partition", "2\n");
    Fact("/sys/block/vda/vda2/size", "2048\n");
    Fact("/sys/block/vda/vda1/partition", "1\n");
    Fact("/sys/block/vda/vda1/start", "2048\n");
    Fact("/sys/block/loop0/size", "8\n");  // no device: not a disk drive
    Fact("/sys/block/sr0/device/type", "5\n");
    Fact("/proc/mounts", "/dev/vda1 / ext4 rw 0 0\n/dev/vda1 /srv\\040data ext4 rw 0 0\n/dev/vdb /mnt/b xfs rw 0 0\n"
                         "proc /proc proc rw 0 0\n");
    std::vector<IWbemClassObject*> found;
    ASSERT_EQ(Query(u"SELECT * FROM Win32_DiskDrive", found), S_OK);
    // Of the four block devices only vda and vdb count: loop0 has no device entry, and sr0 is left
    // out because of its device type.
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(Text(found[0], u"DeviceID"), u"\\\\.\\PHYSICALDRIVE0");
    EXPECT_EQ(Text(found[0], u"Model"), u"QEMU HARDDISK");
    // The size fact counts sectors of 512 bytes: 4194304 * 512 = 2147483648.
    EXPECT_EQ(Text(found[0], u"Size"), u"2147483648");  // uint64 as decimal text
    ReleaseAll(found);
    ASSERT_EQ(Query(u"Associators of {Win32_DiskDrive.DeviceID='\\\\.\\PHYSICALDRIVE0'} where "
                    u"AssocClass=Win32_DiskDriveToDiskPartition",
                    found),
              S_OK);
    ASSERT_EQ(found.size(), 2u);
    // The partition facts count from 1 and the ids from 0, so vda1 is Partition #0 and vda2 is
    // Partition #1.
    EXPECT_EQ(Text(found[1], u"DeviceID"), u"Disk #0, Partition #1");
    ReleaseAll(found);
    // vda1 is mounted twice, and only its first mount, "/", is reported. vda2 is not mounted and
    // gives an empty result. vdb has no partitions but is mounted as a whole, so it answers as
    // Partition #0 of disk 1.
    struct Case {
        const char16_t* partition;
        const char16_t* mount;
    } cases[] = {{u"Disk #0, Partition #0", u"/"}, {u"Disk #0, Partition #1", nullptr}, {u"Disk #1, Partition #0", u"/mnt/b"}};
    for (const Case& c : cases) {
        const std::u16string q = std::u16string(u"Associators of {Win32_DiskPartition.DeviceID='") + c.partition +
                                 u"'} where AssocClass=Win32_LogicalDiskToPartition";
        ASSERT_EQ(Query(q.c_str(), found), S_OK);
        ASSERT_EQ(found.size(), c.mount ? 1u : 0u) << Utf16ToUtf8(c.partition);
        if (c.mount) {
            EXPECT_EQ(Text(found[0], u"DeviceID"), c.mount);
        }
        ReleaseAll(found);
    }

    Fact("/sys/class/net/lo/type", "772\n");
    Fact("/sys/class/net/eth0/type", "1\n");
    Fact("/sys/class/net/eth0/ifindex", "2\n");
    Fact("/sys/class/net/eth0/address", "52:54:00:ab:cd:ef\n");
    Fact("/sys/class/net/eth0/flags", "0x1003\n");
    Fact("/sys/class/net/eth0/carrier", "1\n");
    Fact("/sys/class/net/eth0/operstate", "up\n");
    Fact("/sys/class/net/eth1/type", "1\n");
    Fact("/sys/class/net/eth1/ifindex", "3\n");
    Fact("/sys/class/net/eth1/flags", "0x1003\n");
    Fact("/sys/class/net/eth1/carrier", "0\n");
    Fact("/sys/class/net/eth1/operstate", "down\n");
    Fact("/sys/class/net/tun0/type", "65534\n");
    Fact("/sys/class/net/tun0/ifindex", "4\n");
    Fact("/sys/class/net/tun0/flags", "0x1091\n");
    Fact("/sys/class/net/tun0/carrier", "1\n");
    Fact("/sys/class/net/tun0/operstate", "unknown\n");
    ASSERT_EQ(Query(u"SELECT * FROM Win32_NetworkAdapter", found), S_OK);
    ASSERT_EQ(found.size(), 3u);  // no loopback
    // A carrier of 1 gives status 2 and a carrier of 0 gives 7; tun0 gets 2 although its operstate
    // is "unknown". eth1 and tun0 have no address fact, hence no MAC. Only type 1 has an
    // AdapterTypeID; for tun0 it is null.
    const struct {
        const char16_t* mac;
        LONG status;
        bool ethernet;
    } adapters[] = {{u"52:54:00:AB:CD:EF", 2, true}, {u"<null>", 7, true}, {u"<null>", 2, false}};
    for (std::size_t k = 0; k < 3; ++k) {
        EXPECT_EQ(Text(found[k], u"MACAddress"), adapters[k].mac);
        VARIANT v;
        VariantInit(&v);
        found[k]->Get(u"NetConnectionStatus", 0, &v, nullptr, nullptr);
        EXPECT_EQ(v.lVal, adapters[k].status) << k;
        found[k]->Get(u"AdapterTypeID", 0, &v, nullptr, nullptr);
        EXPECT_EQ(v.vt, adapters[k].ethernet ? VT_I4 : VT_NULL) << k;
    }
    ReleaseAll(found);

    Fact("/sys/class/drm/card0/device/vendor", "0x10de\n");
    Fact("/sys/class/drm/card0/device/device", "0x2206\n");
    // Each line holds the start, the end and the flags of one window. The first spans 0x1000000
    // bytes and the second 0x10000000, so the second is the adapter memory expected below; the
    // all-zero line is an unused window.
    Fact("/sys/class/drm/card0/device/resource",
         "0x00000000fb000000 0x00000000fbffffff 0x0000000000040200\n"
         "0x00000000c0000000 0x00000000cfffffff 0x000000000014220c\n"
         "0x0000000000000000 0x0000000000000000 0x0000000000000000\n");
    Fact("/sys/class/drm/card0-HDMI-A-1/status", "connected\n");
    Fact("/sys/class/drm/card1/device/mem_info_vram_total", "17179869184\n");
    Fact("/usr/share/misc/pci.ids", "10de  NVIDIA Corporation\n\t2206  GA102 [GeForce RTX 3080]\n");
    ASSERT_EQ(Query(u"SELECT * FROM Win32_VideoController", found), S_OK);
    // The connector entry card0-HDMI-A-1 is not a card, so only card0 and card1 count.
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(Text(found[0], u"Name"), u"NVIDIA Corporation GA102 [GeForce RTX 3080]");
    VARIANT ram;
    VariantInit(&ram);
    found[0]->Get(u"AdapterRAM", 0, &ram, nullptr, nullptr);
    // The uint32 travels in a signed field; without the cast the capped value of the second card
    // would read as -1.
    EXPECT_EQ(static_cast<ULONG>(ram.lVal), 0x10000000u);  // the largest memory window
    found[1]->Get(u"AdapterRAM", 0, &ram, nullptr, nullptr);
    EXPECT_EQ(static_cast<ULONG>(ram.lVal), 0xFFFFFFFFu);  // 16 GiB does not fit the 32-bit property
    ReleaseAll(found);
}

// Checks the arithmetic behind the processor counters, the clock speed and its order of sources,
// and the first sample of a network rate.
TEST_F(WmiFactsTest, ProcessorCountersAndRates) {
    Fact("/proc/stat", "cpu  10 0 10 300 20\ncpu0 5 0 5 100 10\ncpu1 5 0 5 200 10\nintr 1\n");
    Fact("/proc/cpuinfo", "processor\t: 0\nmodel name\t: Test CPU\ncpu MHz\t\t: 2593.998\n\n"
                          "processor\t: 1\nmodel name\t: Test CPU\ncpu MHz\t\t: 2593.998\n");
    std::vector<IWbemClassObject*> found;
    ASSERT_EQ(Query(u"SELECT * FROM Win32_PerfRawData_PerfOS_Processor", found), S_OK);
    // One object for each of the two processors, plus _Total at the end.
    ASSERT_EQ(found.size(), 3u);
    // Converts clock ticks to units of 100 ns, of which a second has 10000000. At 100 ticks per
    // second one tick is 100000 units.
    const long tick = 10000000 / ::sysconf(_SC_CLK_TCK);
    // The raw counter adds up idle time, not busy time: the fourth and fifth numbers of cpu0 give
    // 100 + 10 = 110 ticks.
    EXPECT_EQ(Text(found[0], u"PercentProcessorTime"), Utf8ToUtf16(std::to_string(110 * tick)));
    EXPECT_EQ(Text(found[2], u"Name"), u"_Total");
    // The total is averaged over the processors: (300 + 20) / 2 = 160 ticks.
    EXPECT_EQ(Text(found[2], u"PercentProcessorTime"), Utf8ToUtf16(std::to_string(160 * tick)));
    ReleaseAll(found);
    ASSERT_EQ(Query(u"SELECT MaxClockSpeed FROM Win32_Processor", found), S_OK);
    ASSERT_EQ(found.size(), 1u);  // one package
    VARIANT v;
    VariantInit(&v);
    found[0]->Get(u"MaxClockSpeed", 0, &v, nullptr, nullptr);
    // The 2593.998 MHz of cpuinfo is rounded to the nearest whole number, not cut off to 2593.
    EXPECT_EQ(v.lVal, 2594);
    ReleaseAll(found);
    Fact("/sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_max_freq", "3500000\n");
    ASSERT_EQ(Query(u"SELECT MaxClockSpeed FROM Win32_Processor", found), S_OK);
    found[0]->Get(u"MaxClockSpeed", 0, &v, nullptr, nullptr);
    // Once the cpufreq fact exists it wins over cpuinfo. It is in kHz, so 3500000 becomes 3500
    // MHz.
    EXPECT_EQ(v.lVal, 3500);
    ReleaseAll(found);

    Fact("/sys/class/net/eth0/type", "1\n");
    Fact("/sys/class/net/eth0/statistics/rx_bytes", "1000\n");
    Fact("/sys/class/net/eth0/statistics/tx_bytes", "1000\n");
    ASSERT_EQ(Query(u"SELECT * FROM Win32_PerfFormattedData_Tcpip_NetworkInterface", found), S_OK);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(Text(found[0], u"BytesReceivedPerSec"), u"0");  // nothing to compare the first sample with
    ReleaseAll(found);
}

}  // namespace
