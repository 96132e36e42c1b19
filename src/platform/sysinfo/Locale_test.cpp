/*
 * Checks the locale, date and system folder calls through their public functions. The locale tests
 * steer the code with the real environment variables, so their fixture clears these first and puts
 * them back afterwards. Most checks pair a size query with a call that fits and one that is too
 * short, since callers rely on those return values and error codes.
 */
#include "platform/sysinfo/Locale.h"

#include "platform/file/KnownFolders.h"
#include "platform/rt/WinError.h"
#include "support/TempRoot.h"

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

class LocaleTest : public kes::test::TempRoot {
protected:
    // Saves each variable before removing it, so that the locale of the machine running the tests
    // cannot decide a result. Nullopt records "not set", which differs from set but empty.
    void SetUp() override {
        TempRoot::SetUp();
        for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
            const char* v = std::getenv(name);
            saved.push_back({name, v ? std::optional<std::string>(v) : std::nullopt});
            ::unsetenv(name);
        }
    }
    void TearDown() override {
        // Variables that were not set are removed again, which also clears what a test has set
        // itself.
        for (auto& [name, value] : saved)
            if (value) ::setenv(name.c_str(), value->c_str(), 1); else ::unsetenv(name.c_str());
        TempRoot::TearDown();
    }
    // Goes through LOCALE_SYSTEM_DEFAULT, which follows the environment as long as no override is
    // set. A failed call gives an empty text, which matches none of the expected names.
    static std::u16string Name() {
        win::WCHAR buffer[128];
        const int n = win::GetLocaleInfoW(win::LOCALE_SYSTEM_DEFAULT, win::LOCALE_SENGLISHDISPLAYNAME, buffer, 128);
        return n > 0 ? std::u16string(buffer) : std::u16string();
    }
    std::vector<std::pair<std::string, std::optional<std::string>>> saved;
};

TEST_F(LocaleTest, EnglishDisplayNameOfTheLinuxLocale) {
    struct Case {
        const char* variable;
        const char* value;
        const char16_t* name;
    } cases[] = {
        {nullptr, nullptr, u"English (United States)"},
        {"LANG", "C", u"English (United States)"},
        {"LANG", "de_CH.UTF-8", u"German (Switzerland)"},
        {"LANG", "fr_FR.UTF-8@euro", u"French (France)"},
        {"LC_ALL", "ja_JP.UTF-8", u"Japanese (Japan)"},
        {"LANG", "xx_YY", u"xx (YY)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "unset");
        // All three are cleared for every case: LC_ALL from the Japanese case would otherwise
        // outrank LANG in the "xx_YY" case after it.
        for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) ::unsetenv(name);
        if (c.variable) ::setenv(c.variable, c.value, 1);
        EXPECT_EQ(Name(), c.name);
    }
}

TEST_F(LocaleTest, SizesAndRefusals) {
    ::setenv("LANG", "en_GB.UTF-8", 1);
    const int needed = win::GetLocaleInfoW(win::LOCALE_SYSTEM_DEFAULT, win::LOCALE_SENGLISHDISPLAYNAME, nullptr, 0);
    EXPECT_EQ(needed, 25);  // "English (United Kingdom)" and the terminator
    win::WCHAR small[8];
    EXPECT_EQ(win::GetLocaleInfoW(win::LOCALE_SYSTEM_DEFAULT, win::LOCALE_SENGLISHDISPLAYNAME, small, 8), 0);
    EXPECT_EQ(win::GetLastError(), win::ERROR_INSUFFICIENT_BUFFER);
    // The buffer is as short as before, but the unknown type is found before any size is compared,
    // so the error is a different one.
    EXPECT_EQ(win::GetLocaleInfoW(win::LOCALE_SYSTEM_DEFAULT, 0x1234, small, 8), 0);
    EXPECT_EQ(win::GetLastError(), win::ERROR_INVALID_FLAGS);
}

class SystemFoldersTest : public kes::test::TempRoot {};

TEST_F(SystemFoldersTest, WindowsAndSystemFolders) {
    win::WCHAR buffer[260];
    // These calls return the length without the terminator when the buffer is large enough, so
    // "C:\Windows" gives 10. The locale functions count the terminator.
    EXPECT_EQ(win::GetSystemWindowsDirectoryW(buffer, 260), 10u);
    EXPECT_EQ(std::u16string(buffer), u"C:\\Windows");
    EXPECT_EQ(win::GetSystemDirectoryW(buffer, 260), 19u);
    EXPECT_EQ(std::u16string(buffer), u"C:\\Windows\\System32");
    EXPECT_EQ(win::GetSystemDirectoryW(buffer, 19), 20u);  // too short: the size needed
}

}  // namespace

namespace {

TEST_F(LocaleTest, DatesComeInTheEnUsFormsOrTheirOwnPicture) {
    using namespace win;
    const SYSTEMTIME christmas{2026, 12, 0, 24, 10, 0, 0, 0};   // its day of the week is worked out
    // The third field is the day of the week, given here as 3, Wednesday. The expected Thursday
    // shows that it is ignored.
    const SYSTEMTIME leap{2024, 2, 3, 29, 0, 0, 0, 0};
    struct Case {
        const SYSTEMTIME* date;
        DWORD flags;
        const char16_t* picture;
        std::u16string text;
    } cases[] = {
        {&christmas, DATE_LONGDATE, nullptr, u"Thursday, December 24, 2026"},
        {&christmas, DATE_SHORTDATE, nullptr, u"12/24/2026"},
        {&leap, DATE_LONGDATE, nullptr, u"Thursday, February 29, 2024"},
        {&leap, 0, u"ddd dd MMM yy", u"Thu 29 Feb 24"},
        {&leap, 0, u"'Day' d 'of' M", u"Day 29 of 2"},
    };
    for (const Case& c : cases) {
        WCHAR text[64] = {};
        // The size query must agree with the count returned by the real call below.
        const int needed = GetDateFormatW(LOCALE_USER_DEFAULT, c.flags, c.date, c.picture, nullptr, 0);
        EXPECT_EQ(needed, static_cast<int>(c.text.size()) + 1);
        EXPECT_EQ(GetDateFormatW(LOCALE_USER_DEFAULT, c.flags, c.date, c.picture, text, 64), needed);
        EXPECT_EQ(std::u16string(text), c.text);
        // One less than needed would hold the text but not its terminator, and must still fail.
        EXPECT_EQ(GetDateFormatW(LOCALE_USER_DEFAULT, c.flags, c.date, c.picture, text, needed - 1), 0);
        EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    }
    // 2025 is not a leap year, so its February ends on the 28th.
    const SYSTEMTIME impossible{2025, 2, 0, 29, 0, 0, 0, 0};
    WCHAR text[64] = {};
    EXPECT_EQ(GetDateFormatW(LOCALE_USER_DEFAULT, DATE_LONGDATE, &impossible, nullptr, text, 64), 0);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_GT(GetDateFormatW(LOCALE_USER_DEFAULT, DATE_SHORTDATE, nullptr, nullptr, text, 64), 0);   // today
}

}  // namespace
