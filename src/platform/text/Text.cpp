/*
 * Converts text between UTF-8 and UTF-16 and supplies length, comparison, case and class functions
 * for 16-bit text. The conversions share two internal converters, which replace malformed input
 * and set a flag; the plain string functions drop that flag, while the kernel32-shaped ones can
 * turn it into a failure. Those build the whole result in a string first and then measure or copy
 * it, so a size query and the real call agree. Case, space and letter lookups share one locale
 * object, made on first use.
 */
#include "platform/text/Text.h"

#include "platform/rt/WinError.h"

#include <clocale>
#include <cwctype>
#include <locale.h>

namespace win {
namespace {

// Decodes one UTF-8 sequence at text[i]; advances i. Returns U+FFFD for a bad sequence.
char32_t DecodeUtf8(std::string_view text, std::size_t& i, bool& bad) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
        ++i;
        return c;
    }
    int extra = 0;
    char32_t cp = 0;
    // Smallest code point that needs this many bytes. It exposes overlong forms: C1 81 decodes to
    // 0x41, below 0x80, and is rejected.
    char32_t min = 0;
    if ((c & 0xE0) == 0xC0) {
        extra = 1;
        cp = c & 0x1F;
        min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
        extra = 2;
        cp = c & 0x0F;
        min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
        extra = 3;
        cp = c & 0x07;
        min = 0x10000;
    } else {
        // A stray continuation byte, or F8 to FF, cannot start a sequence. One byte is skipped so
        // that the caller's loop still advances.
        ++i;
        bad = true;
        return 0xFFFD;
    }
    std::size_t j = i + 1;
    for (int k = 0; k < extra; ++k, ++j) {
        if (j >= text.size() || (static_cast<unsigned char>(text[j]) & 0xC0) != 0x80) {
            // Resume at the byte that broke the sequence, not after it, since it may start a
            // character: E2 41 gives U+FFFD and then 'A'.
            i = j;
            bad = true;
            return 0xFFFD;
        }
        cp = (cp << 6) | (static_cast<unsigned char>(text[j]) & 0x3F);
    }
    i = j;
    // The full sequence is already consumed, so an encoded surrogate such as ED A0 80 (0xD800)
    // yields a single U+FFFD.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        bad = true;
        return 0xFFFD;
    }
    return cp;
}

std::u16string ToUtf16(std::string_view text, bool& bad) {
    std::u16string out;
    // Enough for any input: no sequence yields more units than it has bytes, as four bytes become
    // at most two units.
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        char32_t cp = DecodeUtf8(text, i, bad);
        if (cp >= 0x10000) {
            // U+1F600 leaves 0xF600: the top ten bits, 0x3D, give 0xD83D and the low ten, 0x200,
            // give 0xDE00.
            cp -= 0x10000;
            out += static_cast<char16_t>(0xD800 + (cp >> 10));
            out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
        } else {
            out += static_cast<char16_t>(cp);
        }
    }
    return out;
}

std::string ToUtf8(std::u16string_view text, bool& bad) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char32_t c = text[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            // The low half was used above; without this step it would be met again as a lone
            // surrogate.
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            bad = true;
            out += '?';
            continue;
        }
        AppendUtf8(out, c);
    }
    return out;
}

locale_t UnicodeLocale() {
    // Built once, even with several threads calling, and kept for the life of the process. If
    // C.UTF-8 cannot be had, the plain C locale stands in.
    static locale_t loc = [] {
        locale_t l = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
        return l ? l : ::newlocale(LC_CTYPE_MASK, "C", static_cast<locale_t>(0));
    }();
    return loc;
}

}  // namespace

void AppendUtf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        // U+20AC splits into 0x2, 0x02 and 0x2C, giving E2 82 AC.
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

std::u16string Utf8ToUtf16(std::string_view text) {
    bool bad = false;
    return ToUtf16(text, bad);
}

std::string Utf16ToUtf8(std::u16string_view text) {
    bool bad = false;
    return ToUtf8(text, bad);
}

int MultiByteToWideChar(UINT codePage, DWORD flags, LPCSTR text, int bytes, LPWSTR out, int outChars) {
    (void)codePage;  // every ANSI and OEM code page is UTF-8 here
    if (!text || bytes == 0 || bytes < -1 || outChars < 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // With -1 the terminator is part of the input, so it is converted and counted in the returned
    // size.
    std::string_view in = bytes == -1 ? std::string_view(text, std::char_traits<char>::length(text) + 1)
                                      : std::string_view(text, static_cast<std::size_t>(bytes));
    bool bad = false;
    std::u16string w = ToUtf16(in, bad);
    // Checked before the size query, so strict callers get the failure even when they only ask for
    // the length.
    if (bad && (flags & MB_ERR_INVALID_CHARS)) {
        SetLastError(ERROR_NO_UNICODE_TRANSLATION);
        return 0;
    }
    if (outChars == 0) return static_cast<int>(w.size());
    if (static_cast<std::size_t>(outChars) < w.size()) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    std::char_traits<char16_t>::copy(out, w.data(), w.size());
    return static_cast<int>(w.size());
}

int WideCharToMultiByte(UINT codePage, DWORD flags, LPCWSTR text, int chars, LPSTR out, int outBytes,
                        LPCSTR defaultChar, LPBOOL usedDefault) {
    (void)codePage;
    (void)defaultChar;
    if (!text || chars == 0 || chars < -1 || outBytes < 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // This is the wcslen defined below, which counts 16-bit units; the C library's works on
    // wchar_t.
    std::u16string_view in = chars == -1 ? std::u16string_view(text, wcslen(text) + 1)
                                         : std::u16string_view(text, static_cast<std::size_t>(chars));
    bool bad = false;
    std::string n = ToUtf8(in, bad);
    // Set before the checks below, so the caller learns of a replacement even when the call then
    // returns 0.
    if (usedDefault) *usedDefault = bad ? TRUE : FALSE;
    if (bad && (flags & WC_ERR_INVALID_CHARS)) {
        SetLastError(ERROR_NO_UNICODE_TRANSLATION);
        return 0;
    }
    if (outBytes == 0) return static_cast<int>(n.size());
    if (static_cast<std::size_t>(outBytes) < n.size()) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    std::char_traits<char>::copy(out, n.data(), n.size());
    return static_cast<int>(n.size());
}

std::size_t wcslen(LPCWSTR text) {
    std::size_t n = 0;
    while (text[n]) ++n;
    return n;
}

std::size_t wcsnlen(LPCWSTR text, std::size_t max) {
    // The bound is tested first, so text[max] is never read.
    std::size_t n = 0;
    while (n < max && text[n]) ++n;
    return n;
}

int wcscmp(LPCWSTR a, LPCWSTR b) {
    for (;; ++a, ++b) {
        // Order is by code unit, not code point: U+10000 starts with 0xD800 and so sorts before
        // U+FFFD.
        if (*a != *b) return *a < *b ? -1 : 1;
        if (!*a) return 0;
    }
}

int wcsncmp(LPCWSTR a, LPCWSTR b, std::size_t n) {
    for (; n; --n, ++a, ++b) {
        if (*a != *b) return *a < *b ? -1 : 1;
        if (!*a) return 0;
    }
    return 0;
}

int _wcsnicmp(LPCWSTR a, LPCWSTR b, std::size_t n) {
    for (; n; --n, ++a, ++b) {
        // Both sides are folded to lower case, which also decides the order: '_' (0x5F) sorts
        // before 'A', compared as 0x61.
        WCHAR x = towlower(*a);
        WCHAR y = towlower(*b);
        if (x != y) return x < y ? -1 : 1;
        if (!x) return 0;
    }
    return 0;
}

// The largest size_t serves as no limit; the shared terminator ends the loop.
int _wcsicmp(LPCWSTR a, LPCWSTR b) { return _wcsnicmp(a, b, static_cast<std::size_t>(-1)); }

WCHAR towlower(WCHAR c) {
    // Half of a pair has no case of its own, so characters above U+FFFF pass through unchanged.
    if (c >= 0xD800 && c <= 0xDFFF) return c;
    wint_t r = ::towlower_l(static_cast<wint_t>(c), UnicodeLocale());
    return r <= 0xFFFF ? static_cast<WCHAR>(r) : c;
}

WCHAR towupper(WCHAR c) {
    if (c >= 0xD800 && c <= 0xDFFF) return c;
    wint_t r = ::towupper_l(static_cast<wint_t>(c), UnicodeLocale());
    return r <= 0xFFFF ? static_cast<WCHAR>(r) : c;
}

bool iswspace(WCHAR c) { return ::iswspace_l(static_cast<wint_t>(c), UnicodeLocale()) != 0; }
// ASCII digits only, whatever the locale, and iswalnum inherits that for its digit part.
bool iswdigit(WCHAR c) { return c >= u'0' && c <= u'9'; }
bool iswalpha(WCHAR c) { return ::iswalpha_l(static_cast<wint_t>(c), UnicodeLocale()) != 0; }
bool iswalnum(WCHAR c) { return iswalpha(c) || iswdigit(c); }

}  // namespace win
