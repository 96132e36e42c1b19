#include "platform/rt/Module.h"

#include "platform/net/IpHelper.h"
#include "platform/rt/WinError.h"
#include "support/TempRoot.h"

namespace {

class ModuleTest : public kes::test::TempRoot {
protected:
    void TearDown() override {
        win::test::HideBuiltin("iphlpapi.dll", nullptr, false);
        win::test::HideBuiltin("iphlpapi.dll", "GetAdaptersAddresses", false);
        TempRoot::TearDown();
    }
};

TEST_F(ModuleTest, BuiltinModulesLoadByAnyFormOfTheirName) {
    const char16_t* names[] = {u"Iphlpapi.dll", u"IPHLPAPI", u"C:\\Windows\\System32\\iphlpapi.dll", u"Z:/x/iphlpapi.DLL"};
    win::HMODULE first = nullptr;
    for (const char16_t* name : names) {
        win::HMODULE m = win::LoadLibraryW(name);
        ASSERT_NE(m, nullptr);
        if (!first) first = m;
        EXPECT_EQ(m, first);
        auto proc = win::ProcCast<decltype(&win::GetAdaptersInfo)>(win::GetProcAddress(m, "GetAdaptersInfo"));
        EXPECT_EQ(proc, &win::GetAdaptersInfo);
    }
    for (std::size_t i = 0; i < std::size(names); ++i) EXPECT_TRUE(win::FreeLibrary(first));
    EXPECT_FALSE(win::FreeLibrary(first));  // every load given back already
    EXPECT_EQ(win::GetLastError(), win::ERROR_INVALID_HANDLE);

    EXPECT_EQ(win::LoadLibraryW(u"kernel33.dll"), nullptr);
    EXPECT_EQ(win::GetLastError(), win::ERROR_MOD_NOT_FOUND);
    EXPECT_EQ(win::LoadLibraryW(nullptr), nullptr);
}

TEST_F(ModuleTest, HiddenModulesAndProceduresLookMissing) {
    win::test::HideBuiltin("iphlpapi.dll", "GetAdaptersAddresses", true);
    win::HMODULE m = win::LoadLibraryW(u"iphlpapi.dll");
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(win::GetProcAddress(m, "GetAdaptersAddresses"), nullptr);
    EXPECT_EQ(win::GetLastError(), win::ERROR_PROC_NOT_FOUND);
    EXPECT_NE(win::GetProcAddress(m, "GetAdaptersInfo"), nullptr);
    EXPECT_EQ(win::GetProcAddress(m, reinterpret_cast<win::LPCSTR>(7)), nullptr);  // ordinals are not served
    win::FreeLibrary(m);

    win::test::HideBuiltin("IPHLPAPI", nullptr, true);
    EXPECT_EQ(win::LoadLibraryW(u"iphlpapi.dll"), nullptr);
    EXPECT_EQ(win::GetLastError(), win::ERROR_MOD_NOT_FOUND);
    win::test::HideBuiltin("iphlpapi", nullptr, false);
    m = win::LoadLibraryW(u"iphlpapi.dll");
    EXPECT_NE(m, nullptr);
    win::FreeLibrary(m);
}

}  // namespace
