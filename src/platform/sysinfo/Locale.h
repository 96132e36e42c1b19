// Locales (kernel32), from the Linux locale of the environment (LC_ALL, else LC_MESSAGES, else
// LANG, read on every call) for the user and the system alike; "C", "POSIX" or none count as
// en_US, Windows' default. Locales without an LCID of their own are custom ones
// (LOCALE_CUSTOM_UNSPECIFIED) named from their language and country ("German (Switzerland)",
// the codes themselves when we cannot name them: "xx (YY)").
#pragma once
#include "platform/rt/WinError.h"
#include "platform/rt/WinTypes.h"

#include <optional>
#include <string>

namespace win {

using LCID = DWORD;
using LANGID = WORD;
using LCTYPE = DWORD;

constexpr LCID LOCALE_USER_DEFAULT = 0x0400;
constexpr LCID LOCALE_SYSTEM_DEFAULT = 0x0800;
constexpr LCID LOCALE_INVARIANT = 0x007F;
constexpr int LOCALE_NAME_MAX_LENGTH = 85;

constexpr LCTYPE LOCALE_ILANGUAGE = 0x00000001;
constexpr LCTYPE LOCALE_SISO639LANGNAME = 0x00000059;
constexpr LCTYPE LOCALE_SISO3166CTRYNAME = 0x0000005A;
constexpr LCTYPE LOCALE_SNAME = 0x0000005C;
constexpr LCTYPE LOCALE_SENGLISHDISPLAYNAME = 0x00000072;
constexpr LCTYPE LOCALE_SENGLISHLANGUAGENAME = 0x00001001;
constexpr LCTYPE LOCALE_SENGLISHCOUNTRYNAME = 0x00001002;
constexpr LCID LOCALE_CUSTOM_UNSPECIFIED = 0x1000;  // a locale without an LCID of its own
constexpr LCTYPE LOCALE_NOUSEROVERRIDE = 0x80000000;
constexpr DWORD ERROR_INVALID_FLAGS = 1004;

LCID GetUserDefaultLCID();
LCID GetSystemDefaultLCID();
LANGID GetUserDefaultLangID();
LANGID GetSystemDefaultLangID();
LANGID GetUserDefaultUILanguage();
// Characters written with the terminator; 0 with ERROR_INSUFFICIENT_BUFFER when short.
int GetUserDefaultLocaleName(LPWSTR name, int size);
int GetSystemDefaultLocaleName(LPWSTR name, int size);
// The types above for the locales we know. size 0 asks for the size (terminator included);
// a short buffer gives 0 and ERROR_INSUFFICIENT_BUFFER; an unknown locale ERROR_INVALID_PARAMETER,
// an unknown type ERROR_INVALID_FLAGS.
int GetLocaleInfoW(LCID locale, LCTYPE type, LPWSTR data, int size);

constexpr DWORD DATE_SHORTDATE = 0x00000001;
constexpr DWORD DATE_LONGDATE = 0x00000002;
// A date (null: today, local time) in the format's picture (d, dd, ddd, dddd, M, MM, MMM, MMMM,
// y, yy, yyyy, 'quoted text'), or without one in the en-US form of DATE_SHORTDATE ("M/d/yyyy")
// or DATE_LONGDATE ("dddd, MMMM d, yyyy"), whatever the locale. Size and errors as
// GetLocaleInfoW's; an impossible date gives ERROR_INVALID_PARAMETER.
int GetDateFormatW(LCID locale, DWORD flags, const SYSTEMTIME* date, LPCWSTR format, LPWSTR dateStr, int size);

namespace test {
// Replaces the system locale's Linux name ("de_DE.UTF-8") until reset (nullopt).
void SetSystemLocale(std::optional<std::string> linuxName);
}  // namespace test

}  // namespace win
