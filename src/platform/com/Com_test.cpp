/*
 * Exercises the COM layer through its public calls: GUID texts, the per-thread initialisation
 * count, the built-in shell link and classes registered under HKEY_CLASSES_ROOT. The
 * registered-class tests write a server path to the registry, ask for a class object or an
 * instance, and watch when CoFreeUnusedLibraries lets the library go. Loaded libraries and the
 * failure hooks belong to the process, not to one test, so references are released and hooks taken
 * back before a test ends. Objects can be created only after COM is initialised.
 */
#include "platform/com/Com.h"
#include "platform/file/Path.h"
#include "platform/registry/Registry.h"
#include "platform/rt/Module.h"
#include "platform/shell/ShellLink.h"
#include "platform/text/Text.h"
#include "support/TempRoot.h"

#include <fstream>
#include <set>
#include <string>
#include <thread>

namespace {

using namespace win;

TEST(ComGuid, TextFormsRoundTripAndBadTextsAreRefused) {
    GUID g{};
    ASSERT_EQ(CoCreateGuid(&g), S_OK);
    // The top four bits of Data3 hold the version: 0x4A31 >> 12 is 4.
    EXPECT_EQ(g.Data3 >> 12, 4);             // random version
    EXPECT_EQ(g.Data4[0] & 0xC0, 0x80);      // RFC 4122 variant
    // 32 digits, 4 hyphens and 2 braces make 38 characters; the terminator makes 39.
    WCHAR text[39];
    ASSERT_EQ(StringFromGUID2(g, text, 39), 39);
    GUID back{};
    ASSERT_EQ(CLSIDFromString(text, &back), S_OK);
    EXPECT_TRUE(IsEqualGUID(g, back));
    // One character short, for the terminator alone: the answer is 0, not a truncated text.
    EXPECT_EQ(StringFromGUID2(g, text, 38), 0);

    ASSERT_EQ(StringFromGUID2(CLSID_ShellLink, text, 39), 39);
    EXPECT_EQ(std::u16string(text), u"{00021401-0000-0000-C000-000000000046}");
    // Lower-case digits parse to the same value, although StringFromGUID2 writes upper case.
    ASSERT_EQ(CLSIDFromString(u"{000214f9-0000-0000-c000-000000000046}", &back), S_OK);
    EXPECT_TRUE(IsEqualIID(back, IID_IShellLinkW));
    // The first four lack the braces, are one digit short, hold a digit that is not hexadecimal,
    // and have a plus where a hyphen belongs.
    for (const char16_t* bad : {u"000214F9-0000-0000-C000-000000000046", u"{000214F9-0000-0000-C000-00000000004}",
                                u"{000214F9-0000-0000-C000-00000000004G}", u"{000214F9+0000-0000-C000-000000000046}",
                                u""})
        EXPECT_EQ(CLSIDFromString(bad, &back), CO_E_CLASSSTRING) << Utf16ToUtf8(bad);

    // The set drops duplicates, so a size of 100 means that no two of the GUIDs were equal.
    std::set<std::u16string> seen;
    for (int i = 0; i < 100; ++i) {
        CoCreateGuid(&g);
        StringFromGUID2(g, text, 39);
        seen.insert(text);
    }
    EXPECT_EQ(seen.size(), 100u);

    // The hook stays on until it is called with false; left on, it would fail later callers in the
    // process too.
    test::FailCoCreateGuid(true);
    EXPECT_TRUE(FAILED(CoCreateGuid(&g)));
    test::FailCoCreateGuid(false);
}

TEST(ComInit, PerThreadCountsAndModels) {
    // A new thread starts with a count of zero, whatever the thread running the tests has done. It
    // is joined at once, so its expectations are counted within this test.
    std::thread([] {
        void* object = nullptr;
        EXPECT_EQ(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW, &object),
                  CO_E_NOTINITIALIZED);
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
        EXPECT_EQ(CoInitialize(nullptr), S_FALSE);
        // The refused call leaves the count at 2, so two calls of CoUninitialize, not three, bring
        // it back to zero.
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), RPC_E_CHANGED_MODE);
        CoUninitialize();
        CoUninitialize();
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);  // all undone: a new model is fine
        CoUninitialize();
    }).join();
}

class ShellLinkTest : public kes::test::TempRoot {};

TEST_F(ShellLinkTest, SavesWhatWasSetAndAnswersOnlyItsInterfaces) {
    ASSERT_TRUE(SUCCEEDED(CoInitialize(nullptr)));
    IShellLinkW* link = nullptr;
    ASSERT_EQ(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                               reinterpret_cast<void**>(&link)),
              S_OK);
    link->SetPath(u"C:\\Program Files\\Kestrova\\KestrovaConnect.exe");
    link->SetArguments(u"-x");
    link->SetDescription(u"Kestrova Connect");
    link->SetIconLocation(u"C:\\icons\\k.ico", 2);
    IPersistFile* file = nullptr;
    ASSERT_EQ(link->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&file)), S_OK);
    void* none = nullptr;
    // This GUID is neither of the link's interfaces, so the query must fail and add no reference.
    EXPECT_EQ(link->QueryInterface(GUID{1, 2, 3, {4}}, &none),
              E_NOINTERFACE);
    // Drive C: is the directory drive_c below the test's root, which is where the file is read
    // back from.
    ASSERT_EQ(file->Save(u"C:\\k.lnk", TRUE), S_OK);
    // Both pointers share one count: creation made it 1 and QueryInterface 2, so the two releases
    // answer 1 and then 0.
    EXPECT_EQ(file->Release(), 1u);
    EXPECT_EQ(link->Release(), 0u);
    std::ifstream in(RootPath() + "/drive_c/k.lnk");
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_NE(text.find("Target=C:\\Program Files\\Kestrova\\KestrovaConnect.exe\r\n"), std::string::npos);
    EXPECT_NE(text.find("Arguments=-x\r\n"), std::string::npos);
    // Matched as one piece, so the index must follow directly on the line after the path.
    EXPECT_NE(text.find("IconLocation=C:\\icons\\k.ico\r\nIconIndex=2\r\n"), std::string::npos);
    void* object = nullptr;
    EXPECT_EQ(CoCreateInstance(GUID{1, 2, 3, {4}}, nullptr, CLSCTX_ALL, IID_IUnknown, &object), REGDB_E_CLASSNOTREG);
    CoUninitialize();
}

}  // namespace

namespace {

// In-process classes registered under HKEY_CLASSES_ROOT, served by the fake password provider
// library of the tests.
class RegisteredClasses : public kes::test::TempRoot {
protected:
    // The class the tests register, and below it the interface they ask its instances for.
    static constexpr GUID kClass = {0x60B78E88, 0xEAD8, 0x445C, {0x9C, 0xFD, 0x0B, 0x87, 0xF7, 0x4E, 0xA6, 0xCD}};
    static constexpr IID kProviderIid = {0xD27C3481, 0x5A1C, 0x45B2, {0x8A, 0xAA, 0xC2, 0x0E, 0xBB, 0xE8, 0x22, 0x9E}};

    void SetUp() override {
        TempRoot::SetUp();
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    }
    // Libraries go while COM is still initialised and the root still exists. A server that reports
    // live objects stays loaded, so a test must release its references before this runs.
    void TearDown() override {
        CoFreeUnusedLibraries();
        CoUninitialize();
        TempRoot::TearDown();
    }
    // Writes the server path as the default value of CLSID\{...}\server; registering again
    // replaces it. A failed assertion here returns from Register only, and the calling test goes
    // on.
    static void Register(const GUID& clsid, const std::u16string& path, DWORD type = REG_SZ,
                         const char16_t* server = u"InprocServer32") {
        WCHAR text[39];
        StringFromGUID2(clsid, text, 39);
        const std::u16string keyPath = u"CLSID\\" + std::u16string(text) + u"\\" + server;
        HKEY key = nullptr;
        ASSERT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, keyPath.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        // The size is in bytes and includes the terminator: a path of 10 characters gives 22.
        ASSERT_EQ(RegSetValueExW(key, nullptr, 0, type, reinterpret_cast<const BYTE*>(path.c_str()),
                                 static_cast<DWORD>((path.size() + 1) * sizeof(WCHAR))),
                  ERROR_SUCCESS);
        RegCloseKey(key);
    }
    // Looks the module up without loading it, so checking does not change the load count tested
    // below.
    static HMODULE Loaded() { return GetModuleHandleW(u"FakePasswordProvider.dll"); }
};

TEST_F(RegisteredClasses, ClassObjectsAndInstancesComeFromTheRegisteredLibrary) {
    // Starts out non-null so that the null check below shows that the failed call cleared it.
    void* object = reinterpret_cast<void*>(1);
    EXPECT_EQ(CoCreateInstance(kClass, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, &object), REGDB_E_CLASSNOTREG);
    EXPECT_EQ(object, nullptr);
    EXPECT_EQ(CoGetClassObject(kClass, CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory, &object), REGDB_E_CLASSNOTREG);

    Register(kClass, ToWindowsPath(KES_FAKE_PASSWORD_PROVIDER_PATH));
    IClassFactory* factory = nullptr;
    ASSERT_EQ(CoGetClassObject(kClass, CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory, reinterpret_cast<void**>(&factory)),
              S_OK);
    EXPECT_NE(Loaded(), nullptr);
    // Only InprocServer32 is registered, so a request for a local server alone finds nothing, even
    // with the library already loaded.
    EXPECT_EQ(CoGetClassObject(kClass, CLSCTX_LOCAL_SERVER, nullptr, IID_IClassFactory, &object), REGDB_E_CLASSNOTREG);
    IUnknown* first = nullptr;
    ASSERT_EQ(factory->CreateInstance(nullptr, kProviderIid, reinterpret_cast<void**>(&first)), S_OK);
    factory->Release();
    IUnknown* second = nullptr;
    // CLSCTX_ALL is 0x17, which includes the in-process bit 0x1, so InprocServer32 serves it.
    ASSERT_EQ(CoCreateInstance(kClass, nullptr, CLSCTX_ALL, kProviderIid, reinterpret_cast<void**>(&second)), S_OK);
    EXPECT_EQ(CoCreateInstance(kClass, nullptr, CLSCTX_ALL, IID_IClassFactory, &object), E_NOINTERFACE);
    EXPECT_EQ(object, nullptr);
    EXPECT_EQ(test::LoadCount(Loaded()), 1);  // COM keeps one load of its server

    // Kept while the server says its objects live, unloaded once it says they are gone.
    CoFreeUnusedLibraries();
    EXPECT_NE(Loaded(), nullptr);
    // One of the two instances is still alive, so the next attempt to unload must leave the
    // library in place.
    first->Release();
    CoFreeUnusedLibraries();
    EXPECT_NE(Loaded(), nullptr);
    second->Release();
    CoFreeUnusedLibraries();
    EXPECT_EQ(Loaded(), nullptr);
}

// In turn: a file that does not exist, a library that loads but lacks DllGetClassObject, and a
// path that only the expansion of REG_EXPAND_SZ turns into a real one.
TEST_F(RegisteredClasses, RegisteredPathsThatServeNoClass) {
    const struct {
        std::u16string path;
        DWORD type;
        HRESULT expected;
    } cases[] = {
        {u"C:\\Program Files\\Missing\\Missing.dll", REG_SZ, HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND)},
        {ToWindowsPath("/lib/x86_64-linux-gnu/libz.so.1"), REG_SZ, CO_E_ERRORINDLL},
        {u"%KES_TEST_SERVER%", REG_EXPAND_SZ, S_OK},
    };
    ::setenv("KES_TEST_SERVER", Utf16ToUtf8(ToWindowsPath(KES_FAKE_PASSWORD_PROVIDER_PATH)).c_str(), 1);
    for (const auto& c : cases) {
        Register(kClass, c.path, c.type);
        void* object = nullptr;
        EXPECT_EQ(CoGetClassObject(kClass, CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory, &object), c.expected)
            << Utf16ToUtf8(c.path);
        if (object) static_cast<IUnknown*>(object)->Release();
        // Unloads after each case, so that the next one starts without a library kept from before.
        CoFreeUnusedLibraries();
    }
    ::unsetenv("KES_TEST_SERVER");
    EXPECT_EQ(Loaded(), nullptr);
}

// A local server is served in this process from the library its command line names; the test
// hook fails one context, as a missing 32-bit server does.
TEST_F(RegisteredClasses, LocalServersComeFromTheLibraryTheirCommandLineNames) {
    // 0x4 | 0x40000 is 0x40004; the hook further down matches this exact value.
    const DWORD local32 = CLSCTX_LOCAL_SERVER | CLSCTX_ACTIVATE_32_BIT_SERVER;
    void* object = nullptr;
    EXPECT_EQ(CoGetClassObject(kClass, local32, nullptr, IID_IClassFactory, &object), REGDB_E_CLASSNOTREG);
    // Only the quoted part is the path; what follows the closing quote must not reach the loader.
    Register(kClass, u"\"" + ToWindowsPath(KES_FAKE_PASSWORD_PROVIDER_PATH) + u"\" -Embedding", REG_SZ, u"LocalServer32");
    EXPECT_EQ(CoGetClassObject(kClass, CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory, &object), REGDB_E_CLASSNOTREG);
    // CLSCTX_ALL also asks for an in-process server; with no InprocServer32 key the lookup goes on
    // to LocalServer32.
    for (DWORD context : {local32, static_cast<DWORD>(CLSCTX_LOCAL_SERVER), static_cast<DWORD>(CLSCTX_ALL)}) {
        SCOPED_TRACE(context);
        IClassFactory* factory = nullptr;
        ASSERT_EQ(CoGetClassObject(kClass, context, nullptr, IID_IClassFactory, reinterpret_cast<void**>(&factory)),
                  S_OK);
        factory->Release();
    }
    IUnknown* instance = nullptr;
    ASSERT_EQ(CoCreateInstance(kClass, nullptr, CLSCTX_LOCAL_SERVER, kProviderIid, reinterpret_cast<void**>(&instance)),
              S_OK);
    instance->Release();

    // The hook compares the whole context, so 0x40004 fails here while plain 0x4 still reaches the
    // same registered library.
    test::FailClassObjectContext(local32, REGDB_E_CLASSNOTREG);
    EXPECT_EQ(CoGetClassObject(kClass, local32, nullptr, IID_IClassFactory, &object), REGDB_E_CLASSNOTREG);
    EXPECT_EQ(object, nullptr);
    IClassFactory* factory = nullptr;
    ASSERT_EQ(CoGetClassObject(kClass, CLSCTX_LOCAL_SERVER, nullptr, IID_IClassFactory, reinterpret_cast<void**>(&factory)),
              S_OK);
    factory->Release();
    // S_OK removes the failure; the request after it shows that the registration itself was
    // untouched.
    test::FailClassObjectContext(local32, S_OK);
    ASSERT_EQ(CoGetClassObject(kClass, local32, nullptr, IID_IClassFactory, reinterpret_cast<void**>(&factory)), S_OK);
    factory->Release();
}

}  // namespace
