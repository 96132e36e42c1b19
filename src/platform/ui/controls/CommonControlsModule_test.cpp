// comctl32's and UxTheme's modules as a program binds them at run time.
#include "platform/rt/Module.h"
#include "platform/rt/WinError.h"
#include "platform/ui/controls/CommCtrl.h"
#include "platform/ui/controls/CommCtrlTest.h"
#include "platform/ui/controls/UxTheme.h"
#include "support/TempRoot.h"

#include <gtest/gtest.h>

namespace {

using namespace win;

// Loads comctl32 and UxTheme by name, looks their functions up and calls them through the
// pointers, checking answers against the settings the test hooks change. Those settings and the
// hidden-module marks are process-wide, so TearDown puts each one back before the base fixture
// cleans up, even when a test stopped halfway.
class CommonControlsModule : public kes::test::TempRoot {
protected:
    void TearDown() override {
        test::SetCommonControlsVersion(0, 0);
        test::SetThemeState(true, true);
        test::HideBuiltin("UxTheme.dll", nullptr, false);
        test::HideBuiltin("UxTheme.dll", "IsThemeActive", false);
        TempRoot::TearDown();
    }

    // DllGetVersion reached through the module, as programs call it.
    static DLLVERSIONINFO VersionThroughModule() {
        DLLVERSIONINFO info{};
        HMODULE module = LoadLibraryW(u"comctl32.dll");
        EXPECT_NE(module, nullptr);
        // A failed load returns the zeroed record, so the caller's version checks fail too instead
        // of calling through null.
        if (!module) return info;
        auto get = ProcCast<HRESULT (*)(DLLVERSIONINFO*)>(GetProcAddress(module, "DllGetVersion"));
        EXPECT_NE(get, nullptr);
        // DllGetVersion reads cbSize to learn which record it was given, so it must be set before
        // the call.
        info.cbSize = sizeof info;
        if (get) {
            EXPECT_EQ(get(&info), S_OK);
        }
        FreeLibrary(module);
        return info;
    }
};

TEST_F(CommonControlsModule, DllGetVersionAnswersSixTenThenTheVersionATestSets) {
    DLLVERSIONINFO info = VersionThroughModule();
    EXPECT_EQ(info.dwMajorVersion, 6u);
    EXPECT_EQ(info.dwMinorVersion, 10u);
    EXPECT_EQ(info.dwPlatformID, DLLVER_PLATFORM_NT);

    test::SetCommonControlsVersion(5, 82);
    info = VersionThroughModule();
    EXPECT_EQ(info.dwMajorVersion, 5u);
    EXPECT_EQ(info.dwMinorVersion, 82u);

    DLLVERSIONINFO wrong{};
    // Four bytes short matches neither accepted record size.
    wrong.cbSize = sizeof wrong - 4;
    EXPECT_EQ(DllGetVersion(&wrong), E_INVALIDARG);
    // Still zero, which shows that the refusal happened before any field was written.
    EXPECT_EQ(wrong.dwMajorVersion, 0u);
}

TEST_F(CommonControlsModule, InitCommonControlsExChecksItsRecord) {
    // Upper case and no extension: this spelling must reach the same built-in module as
    // "comctl32.dll".
    HMODULE module = LoadLibraryW(u"COMCTL32");
    ASSERT_NE(module, nullptr);
    auto init = ProcCast<BOOL (*)(const INITCOMMONCONTROLSEX*)>(GetProcAddress(module, "InitCommonControlsEx"));
    ASSERT_NE(init, nullptr);
    INITCOMMONCONTROLSEX icc{sizeof icc, ICC_WIN95_CLASSES | ICC_STANDARD_CLASSES};
    EXPECT_TRUE(init(&icc));
    // The record has two DWORDs, so a size of 4 covers only the first and is refused.
    icc.dwSize = 4;
    EXPECT_FALSE(init(&icc));
    EXPECT_FALSE(init(nullptr));
    FreeLibrary(module);
}

TEST_F(CommonControlsModule, ThemeFunctionsAnswerThemedUntilHiddenOrTurnedOff) {
    HMODULE ux = LoadLibraryW(u"UxTheme.dll");
    ASSERT_NE(ux, nullptr);
    auto active = ProcCast<BOOL (*)()>(GetProcAddress(ux, "IsThemeActive"));
    auto themed = ProcCast<BOOL (*)()>(GetProcAddress(ux, "IsAppThemed"));
    ASSERT_NE(active, nullptr);
    ASSERT_NE(themed, nullptr);
    EXPECT_TRUE(active());
    EXPECT_TRUE(themed());
    HTHEME theme = OpenThemeData(nullptr, u"ListView");
    ASSERT_NE(theme, nullptr);
    EXPECT_EQ(CloseThemeData(theme), S_OK);
    // The first close took the handle out of the live set, so the second is answered from the set
    // without touching the freed object.
    EXPECT_EQ(CloseThemeData(theme), E_HANDLE);

    // Only the active switch goes off; that alone makes OpenThemeData return null although the
    // application still counts as themed.
    test::SetThemeState(true, false);
    EXPECT_FALSE(active());
    EXPECT_EQ(OpenThemeData(nullptr, u"ListView"), nullptr);
    test::SetThemeState(true, true);

    // A system without the function, then without the module.
    test::HideBuiltin("UxTheme.dll", "IsThemeActive", true);
    // The module handle was obtained before the hiding, so the mark takes effect at lookup time.
    // IsAppThemed still resolves, as only the one name is hidden.
    EXPECT_EQ(GetProcAddress(ux, "IsThemeActive"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);
    EXPECT_NE(GetProcAddress(ux, "IsAppThemed"), nullptr);
    test::HideBuiltin("UxTheme.dll", "IsThemeActive", false);
    FreeLibrary(ux);

    // A null function name hides the whole module, so the load itself fails.
    test::HideBuiltin("UxTheme.dll", nullptr, true);
    HMODULE hidden = LoadLibraryW(u"UxTheme.dll");
    EXPECT_EQ(hidden, nullptr);
    EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
    EXPECT_EQ(GetProcAddress(hidden, "IsThemeActive"), nullptr);
}

}  // namespace
