// Wide text as Windows has it: UTF-16 code units, with UTF-8 as the ANSI code page.
#pragma once
#include "platform/rt/WinTypes.h"

#include <string>
#include <string_view>

namespace win {

constexpr UINT CP_ACP = 0;
constexpr UINT CP_OEMCP = 1;
constexpr UINT CP_THREAD_ACP = 3;
constexpr UINT CP_UTF8 = 65001;
constexpr DWORD MB_ERR_INVALID_CHARS = 0x08;
constexpr DWORD WC_ERR_INVALID_CHARS = 0x80;

// Conversions between UTF-8 and UTF-16. Malformed input becomes U+FFFD (or '?' when
// narrowing); nothing is ever read past the given length.
std::u16string Utf8ToUtf16(std::string_view text);
std::string Utf16ToUtf8(std::u16string_view text);
// Appends the code point's UTF-8 bytes (one to four) as they stand: the caller keeps the values
// it passes valid.
void AppendUtf8(std::string& out, char32_t cp);

// kernel32 shapes. A length of -1 means the text is terminated and the terminator is
// converted too. A zero output size asks for the size needed.
int MultiByteToWideChar(UINT codePage, DWORD flags, LPCSTR text, int bytes, LPWSTR out, int outChars);
int WideCharToMultiByte(UINT codePage, DWORD flags, LPCWSTR text, int chars, LPSTR out, int outBytes,
                        LPCSTR defaultChar, LPBOOL usedDefault);

// Terminated wide text.
std::size_t wcslen(LPCWSTR text);
std::size_t wcsnlen(LPCWSTR text, std::size_t max);
int wcscmp(LPCWSTR a, LPCWSTR b);
int wcsncmp(LPCWSTR a, LPCWSTR b, std::size_t n);
int _wcsicmp(LPCWSTR a, LPCWSTR b);
int _wcsnicmp(LPCWSTR a, LPCWSTR b, std::size_t n);

// Case and space over code units, with the Unicode tables of the C library.
WCHAR towlower(WCHAR c);
WCHAR towupper(WCHAR c);
bool iswspace(WCHAR c);
bool iswdigit(WCHAR c);
bool iswalpha(WCHAR c);
bool iswalnum(WCHAR c);

}  // namespace win
