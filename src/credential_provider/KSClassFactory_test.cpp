#include "credential_provider/ProviderFixture_test.h"

#include "platform/com/Com.h"
#include "platform/rt/Module.h"

#include <cstdio>
#include <memory>

using namespace win;
using kes::test::CLSID_KestrovaCredentialProvider;

namespace {

class ClassFactory : public kes::test::ProviderFixture {};

std::string Output(const std::string& command) {
    std::string out;
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
    char buffer[512];
    while (pipe && std::fgets(buffer, sizeof buffer, pipe.get())) out += buffer;
    return out;
}

// The exports' answers, each failure with a null pointer.
TEST_F(ClassFactory, ExportsAndFactoryGiveTheirCodesAndNullPointers) {
    kes::test::LogonHost& host = Host();
    void* object = reinterpret_cast<void*>(1);
    EXPECT_EQ(host.GetClassObject(kes::test::CLSID_FakePasswordProvider, IID_IClassFactory, &object),
              CLASS_E_CLASSNOTAVAILABLE);
    EXPECT_EQ(object, nullptr);
    object = reinterpret_cast<void*>(1);
    EXPECT_EQ(host.GetClassObject(CLSID_KestrovaCredentialProvider, IID_ICredentialProvider, &object), E_NOINTERFACE);
    EXPECT_EQ(object, nullptr);

    IClassFactory* factory = nullptr;
    ASSERT_EQ(host.GetClassObject(CLSID_KestrovaCredentialProvider, IID_IClassFactory, reinterpret_cast<void**>(&factory)),
              S_OK);
    EXPECT_EQ(factory->QueryInterface(IID_IClassFactory, nullptr), E_INVALIDARG);
    object = reinterpret_cast<void*>(1);
    EXPECT_EQ(factory->CreateInstance(factory, IID_ICredentialProviderFilter, &object), CLASS_E_NOAGGREGATION);
    EXPECT_EQ(object, nullptr);
    object = reinterpret_cast<void*>(1);
    EXPECT_EQ(factory->CreateInstance(nullptr, IID_IClassFactory, &object), E_NOINTERFACE);
    EXPECT_EQ(object, nullptr);
    EXPECT_EQ(factory->AddRef(), 2u);
    EXPECT_EQ(factory->Release(), 1u);
    EXPECT_EQ(factory->Release(), 0u);  // the last one frees it
}

// The library may go only when no object lives and the server is not locked; then it goes.
TEST_F(ClassFactory, UnloadWaitsForFiltersAndLocks) {
    kes::test::LogonHost& host = Host();
    IClassFactory* factory = nullptr;
    ASSERT_EQ(host.GetClassObject(CLSID_KestrovaCredentialProvider, IID_IClassFactory, reinterpret_cast<void**>(&factory)),
              S_OK);
    EXPECT_EQ(host.CanUnloadNow(), S_OK);
    // The entry point (the library's ELF entry, not an export) ran at the load.
    EXPECT_TRUE(test::ThreadCallsDisabled(kes::test::LogonHost::ProviderModule()));
    ICredentialProviderFilter* filter = nullptr;
    ASSERT_EQ(factory->CreateInstance(nullptr, IID_ICredentialProviderFilter, reinterpret_cast<void**>(&filter)), S_OK);
    EXPECT_EQ(host.CanUnloadNow(), S_FALSE);
    EXPECT_EQ(filter->Release(), 0u);
    EXPECT_EQ(host.CanUnloadNow(), S_OK);
    EXPECT_EQ(factory->LockServer(TRUE), S_OK);
    EXPECT_EQ(host.CanUnloadNow(), S_FALSE);
    EXPECT_EQ(factory->LockServer(FALSE), S_OK);
    EXPECT_EQ(host.CanUnloadNow(), S_OK);
    factory->Release();

    // Through COM: a filter made by CoCreateInstance keeps the library loaded.
    ASSERT_EQ(host.CreateFilter(), S_OK);
    host.ReleaseAll();  // the host's own load given back, the COM one stays
    EXPECT_NE(kes::test::LogonHost::ProviderModule(), nullptr);
    ICredentialProviderFilter* kept = nullptr;
    ASSERT_EQ(CoCreateInstance(CLSID_KestrovaCredentialProvider, nullptr, CLSCTX_INPROC_SERVER,
                               IID_ICredentialProviderFilter, reinterpret_cast<void**>(&kept)),
              S_OK);
    EXPECT_FALSE(host.Unload());
    EXPECT_EQ(kept->Release(), 0u);
    EXPECT_TRUE(host.Unload());
}

TEST_F(ClassFactory, OnlyTheTwoExportsAndThePlatformLibrary) {
    const std::string symbols = Output("nm -D --defined-only '" KES_CREDENTIAL_PROVIDER_PATH "' | awk '{print $3}'");
    EXPECT_EQ(symbols, "DllCanUnloadNow\nDllGetClassObject\n");
    const std::string libraries = Output("ldd '" KES_CREDENTIAL_PROVIDER_PATH "'");
    EXPECT_NE(libraries.find("libkes_platform.so =>"), std::string::npos) << libraries;
}

}  // namespace
