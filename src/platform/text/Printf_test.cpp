/*
 * Tests the wide printf functions and FormatMessageW. Formats that both runtimes can express are
 * compared with glibc's swprintf, behaviour found only on Windows is compared with literal texts,
 * and the bounds are checked with buffers filled with a marker character. Small helpers run one
 * call each and return its text, so that most cases are rows in a table. The FormatMessageW tests
 * go through both argument forms, the array and the va_list, and through both kinds of output
 * buffer.
 */
#include "platform/text/Printf.h"

#include "platform/text/FormatMessage.h"
#include "platform/text/Text.h"
#include "platform/rt/WinError.h"
#include "support/TempRoot.h"

#include <cmath>
#include <cwchar>
#include <functional>
#include <string>

namespace {

using win::WCHAR;

class PrintfTest : public kes::test::TempRoot {};

// Runs one of our print calls on a 512-unit buffer. A negative result fails the test and yields an
// empty text, so buf is not read with a bad length.
std::u16string Ours(const std::function<int(WCHAR*, std::size_t)>& print) {
    WCHAR buf[512];
    const int n = print(buf, 512);
    EXPECT_GE(n, 0);
    return std::u16string(buf, n < 0 ? 0 : static_cast<std::size_t>(n));
}

// glibc's wide printf, with the format written in C99 terms, as the reference.
std::u16string Reference(const std::function<int(wchar_t*, std::size_t)>& print) {
    wchar_t buf[512];
    const int n = print(buf, 512);
    EXPECT_GE(n, 0);
    std::u16string out;
    // wchar_t is wider than char16_t here, so each character is narrowed one by one. That holds
    // for the characters these rows use, which all fit in one UTF-16 unit.
    for (int i = 0; i < n; ++i) out += static_cast<char16_t>(buf[i]);
    return out;
}

// glibc reads %s as narrow and a plain l as the platform's own long, so the formats of the two
// sides differ in spelling while the arguments stay equal in value.
TEST_F(PrintfTest, MatchesTheCRuntimeWithWindowsSpellings) {
    // Each row: the MSVC spelling on our side, the same output asked of glibc in C99 terms.
    struct Row {
        const char* name;
        std::function<int(WCHAR*, std::size_t)> ours;
        std::function<int(wchar_t*, std::size_t)> glibc;
    };
    const WCHAR* wide = u"wide";
    const Row rows[] = {
        {"wide %s", [&](WCHAR* b, std::size_t n) { return win::_snwprintf(b, n, u"[%s|%10s|%-6s|%.2s]", wide, wide, wide, wide); },
         [](wchar_t* b, std::size_t n) { return std::swprintf(b, n, L"[%ls|%10ls|%-6ls|%.2ls]", L"wide", L"wide", L"wide", L"wide"); }},
        {"narrow %S %hs", [](WCHAR* b, std::size_t n) { return win::_snwprintf(b, n, u"%S/%hs/%hS/%ls", "n1", "n2", "n3", u"w"); },
         [](wchar_t* b, std::size_t n) { return std::swprintf(b, n, L"%s/%s/%s/%ls", "n1", "n2", "n3", L"w"); }},
        {"chars", [](WCHAR* b, std::size_t n) { return win::_snwprintf(b, n, u"%c%C%hc%lc%3c", u'a', 'b', 'c', u'd', u'e'); },
         [](wchar_t* b, std::size_t n) { return std::swprintf(b, n, L"%lc%c%c%lc%3lc", L'a', 'b', 'c', L'd', L'e'); }},
        {"64-bit", [](WCHAR* b, std::size_t n) {
             // 18446744073709551615 is the largest 64-bit value and would show up as -1 if it were
             // printed as signed. %Id takes a 64-bit argument, hence the cast of -7 to long long.
             return win::_snwprintf(b, n, u"%I64d %I64u %I64x %I64X %lld %Id", -1234567890123LL, 18446744073709551615ULL,
                                    0xfedcba9876ULL, 0xfedcba9876ULL, 42LL, static_cast<long long>(-7)); },
         [](wchar_t* b, std::size_t n) {
             return std::swprintf(b, n, L"%lld %llu %llx %llX %lld %zd", -1234567890123LL, 18446744073709551615ULL,
                                  0xfedcba9876ULL, 0xfedcba9876ULL, 42LL, static_cast<ssize_t>(-7)); }},
        {"32-bit long", [](WCHAR* b, std::size_t n) { return win::_snwprintf(b, n, u"%ld %lu %lx", -5, 4000000000u, 0xABCu); },
         [](wchar_t* b, std::size_t n) { return std::swprintf(b, n, L"%d %u %x", -5, 4000000000u, 0xABCu); }},
        {"short and char", [](WCHAR* b, std::size_t n) { return win::_snwprintf(b, n, u"%hd %hu %hhd %hhu", 70000, 70000, 300, 300); },
         [](wchar_t* b, std::size_t n) { return std::swprintf(b, n, L"%hd %hu %hhd %hhu", 70000, 70000, 300, 300); }},
        {"flags", [](WCHAR* b, std::size_t n) {
             // Among these, "%05d" with -5 gives "-0005", "%#o" with 8 gives "010", "%#x" with 0
             // gives a bare "0" without prefix, and "%.0d" with 0 gives nothing at all.
             return win::_snwprintf(b, n, u"%+d|% d|%05d|%-5d|%.3d|%#x|%#X|%#o|%#x|%8.3x|%-+6d|%.0d|", 5, 5, -5, 5, 5, 255, 255, 8, 0, 10, 3, 0); },
         [](wchar_t* b, std::size_t n) {
             return std::swprintf(b, n, L"%+d|% d|%05d|%-5d|%.3d|%#x|%#X|%#o|%#x|%8.3x|%-+6d|%.0d|", 5, 5, -5, 5, 5, 255, 255, 8, 0, 10, 3, 0); }},
        {"star width and precision", [](WCHAR* b, std::size_t n) { return win::_snwprintf(b, n, u"[%*d|%-*d|%*d|%.*f|%*.*s]", 5, 1, 4, 2, -4, 3, 2, 3.14159, 6, 2, u"abc"); },
         [](wchar_t* b, std::size_t n) { return std::swprintf(b, n, L"[%*d|%-*d|%*d|%.*f|%*.*ls]", 5, 1, 4, 2, -4, 3, 2, 3.14159, 6, 2, L"abc"); }},
        {"floating point", [](WCHAR* b, std::size_t n) {
             // Two cases worth knowing: 9.9999 with "%.3e" rounds up into the next power and gives
             // "1.000e+01", and -1.5 with "%010.3f" puts its zeros behind the sign, "-00001.500".
             return win::_snwprintf(b, n, u"%e|%E|%f|%10.2f|%g|%G|%g|%.3e|%+.1f|%-10.1f|%010.3f", 12345.6789, 0.000123, -2.5, 3.14159, 1e-5, 2e30, 100.0, 9.9999, 1.25, 2.0, -1.5); },
         [](wchar_t* b, std::size_t n) {
             return std::swprintf(b, n, L"%e|%E|%f|%10.2f|%g|%G|%g|%.3e|%+.1f|%-10.1f|%010.3f", 12345.6789, 0.000123, -2.5, 3.14159, 1e-5, 2e30, 100.0, 9.9999, 1.25, 2.0, -1.5); }},
        {"mixed integer and double arguments", [](WCHAR* b, std::size_t n) { return win::_snwprintf(b, n, u"%d %f %s %e %I64d", 1, 0.5, u"x", 1e10, 5LL); },
         [](wchar_t* b, std::size_t n) { return std::swprintf(b, n, L"%d %f %ls %e %lld", 1, 0.5, L"x", 1e10, 5LL); }},
        {"percent", [](WCHAR* b, std::size_t n) { return win::_snwprintf(b, n, u"100%%"); },
         [](wchar_t* b, std::size_t n) { return std::swprintf(b, n, L"100%%"); }},
    };
    // The row's name is added to a failure message, as the lambdas themselves say nothing about
    // which format went wrong.
    for (const auto& row : rows) EXPECT_EQ(Ours(row.ours), Reference(row.glibc)) << row.name;
}

// These formats have no counterpart to ask glibc for, so the expected texts are written out: null
// texts, 16-digit pointers, zero-padded strings, UTF-8 input, unknown conversions and the old F
// and N prefixes.
TEST_F(PrintfTest, WindowsOnlyBehaviours) {
    struct Row {
        std::function<int(WCHAR*, std::size_t)> print;
        const char16_t* want;
    } rows[] = {
        {[](WCHAR* b, std::size_t n) { return win::_snwprintf(b, n, u"%s|%S|%.2s", static_cast<WCHAR*>(nullptr), static_cast<char*>(nullptr), static_cast<WCHAR*>(nullptr)); },
         u"(null)|(null)|(n"},
        {[](WCHAR* b, std::size_t n) { return win::_snwprintf(b, n, u"%p|%8p", reinterpret_cast<void*>(0xBEEF), nullptr); },
         u"000000000000BEEF|0000000000000000"},
        {[](WCHAR* b, std::size_t n) { return win::_snwprintf(b, n, u"%05s", u"ab"); }, u"000ab"},
        {[](WCHAR* b, std::size_t n) { return win::_snwprintf(b, n, u"%S", "gr\xC3\xBC\xC3\x9F"); }, u"gr\u00fc\u00df"},
        {[](WCHAR* b, std::size_t n) { return win::_snwprintf(b, n, u"%.3S", "a\xC3\xBC" "b"); }, u"a\u00fc"},  // not cut inside a character
        {[](WCHAR* b, std::size_t n) { return win::_snwprintf(b, n, u"%q%"); }, u"q"},
        {[](WCHAR* b, std::size_t n) { return win::_snwprintf(b, n, u"%Lf", 1.5); }, u"1.500000"},
        {[](WCHAR* b, std::size_t n) { return win::_snwprintf(b, n, u"%F|%Fs|%Ns", 1.5, u"far", u"near"); }, u"1.500000|far|near"},
    };
    for (std::size_t i = 0; i < std::size(rows); ++i) EXPECT_EQ(Ours(rows[i].print), rows[i].want) << "row " << i;

    int target = 12345;
    WCHAR buf[32];
    // %n must still take its pointer from the arguments, or %d would read the address instead of
    // 7. It adds nothing to the length, so "abcd7" counts 5.
    EXPECT_EQ(win::_snwprintf(buf, 32, u"ab%ncd%d", &target, 7), 5);
    EXPECT_EQ(std::u16string(buf), u"abcd7");
    EXPECT_EQ(target, 12345);  // %n never writes
}

// Tries each buffer size from 0 to two more than the text's 23 characters, so that the cut,
// exactly full and terminated cases all come up for both function families.
TEST_F(PrintfTest, NeverWritesPastTheBuffer) {
    const std::u16string full = u"value=12345 text=abcdef";
    for (std::size_t count = 0; count <= full.size() + 2; ++count) {
        WCHAR buf[64];
        std::fill(std::begin(buf), std::end(buf), u'#');
        const int n = win::_snwprintf(buf, count, u"value=%d text=%s", 12345, u"abcdef");
        // The array is larger than the count passed in, and everything from count on must still
        // hold the marker.
        for (std::size_t i = count; i < 64; ++i) ASSERT_EQ(buf[i], u'#') << "count " << count << " index " << i;
        if (count > full.size()) {
            EXPECT_EQ(n, static_cast<int>(full.size()));
            EXPECT_EQ(std::u16string(buf), full);
        } else if (count == full.size()) {
            EXPECT_EQ(n, static_cast<int>(count));  // full, no terminator: MSVC's rule
        } else {
            EXPECT_EQ(n, -1) << count;
        }
        // Filled again, since the first call has left its text in the buffer.
        std::fill(std::begin(buf), std::end(buf), u'#');
        const int s = win::swprintf_s(buf, count, u"value=%d text=%s", 12345, u"abcdef");
        for (std::size_t i = count; i < 64; ++i) ASSERT_EQ(buf[i], u'#') << "count " << count;
        // For swprintf_s the exactly full case belongs to the failures: 23 characters need a count
        // of 24.
        if (count > full.size())
            EXPECT_EQ(s, static_cast<int>(full.size()));
        else {
            EXPECT_EQ(s, -1);
            // With a count of 0 not even the terminator may be written, so there is no first unit
            // to check.
            if (count) {
                EXPECT_EQ(buf[0], 0);
            }
        }
    }
    EXPECT_EQ(win::_scwprintf(u"value=%d text=%s", 12345, u"abcdef"), static_cast<int>(full.size()));
    // The first item is 500 wide, the bar adds 1, and "1." with 400 decimals is 402 long. The last
    // one also outgrows EmitFloat's stack buffer and takes its heap path.
    EXPECT_EQ(win::_scwprintf(u"%500d|%.400f", 1, 1.0), 500 + 1 + 402);
    // Padding beyond the buffer is counted, not produced.
    WCHAR tiny[4] = {u'#', u'#', u'#', u'#'};
    // Two billion is still below INT_MAX, so the formatter returns the true length and _snwprintf
    // sees that it exceeds 2.
    EXPECT_EQ(win::_snwprintf(tiny, 2, u"%2000000000d", 1), -1);
    EXPECT_EQ(tiny[2], u'#');
    EXPECT_EQ(win::_scwprintf(u"%2000000000d", 1), 2000000000);
}

// Formats with an array of inserts into an allocated buffer. What is passed as the buffer is
// really the address of out, which stays null on failure and then yields "<failed>". LocalFree is
// called in that case too and is expected to return null.
std::u16string Message(win::DWORD flags, const WCHAR* format, win::DWORD_PTR* array) {
    WCHAR* out = nullptr;
    const win::DWORD n = win::FormatMessageW(flags | win::FORMAT_MESSAGE_FROM_STRING | win::FORMAT_MESSAGE_ALLOCATE_BUFFER |
                                                 win::FORMAT_MESSAGE_ARGUMENT_ARRAY,
                                             format, 0, 0, reinterpret_cast<WCHAR*>(&out), 0,
                                             reinterpret_cast<va_list*>(array));
    std::u16string text = out ? std::u16string(out, n) : u"<failed>";
    EXPECT_EQ(win::LocalFree(out), nullptr);
    return text;
}

// The counterpart of Message for a va_list and a fixed buffer. An empty result also reads as
// "<failed>", because a length of 0 is how failure is reported.
std::u16string MessageV(const WCHAR* format, ...) {
    va_list args;
    va_start(args, format);
    WCHAR buf[128];
    const win::DWORD n = win::FormatMessageW(win::FORMAT_MESSAGE_FROM_STRING, format, 0, 0, buf, 128, &args);
    va_end(args);
    return n ? std::u16string(buf, n) : u"<failed>";
}

TEST_F(PrintfTest, FormatMessageInserts) {
    // Strings go into the array as addresses and numbers as plain values. Each format below uses
    // them by position, so they can be repeated, reordered or left out.
    win::DWORD_PTR args[] = {reinterpret_cast<win::DWORD_PTR>(u"Bill"), 42, reinterpret_cast<win::DWORD_PTR>(u"Bob")};
    struct Row {
        const WCHAR* format;
        const char16_t* want;
    } rows[] = {
        {u"%1 is %2!d! and %3", u"Bill is 42 and Bob"},
        {u"%3 %1 %1", u"Bob Bill Bill"},
        {u"%2!04x!|%2!-4d!|", u"002a|42  |"},
        {u"a%nb%tc%rd%%e%.%!% f", u"a\r\nb\tc\rd%e.! f"},
        {u"kept%0 dropped", u"kept"},
    };
    for (const auto& row : rows) EXPECT_EQ(Message(0, row.format, args), row.want) << win::Utf16ToUtf8(row.format);
    // Width and precision from the inserts that follow: %1!*.*s! takes %1, %2 and %3.
    win::DWORD_PTR stars[] = {6, 2, reinterpret_cast<win::DWORD_PTR>(u"Bill"), reinterpret_cast<win::DWORD_PTR>(u"Bob")};
    // Width 6 and precision 2 cut "Bill" to "Bi" and put four spaces in front. The stars use up
    // slots 1 and 2, which makes "Bob" insert 4.
    EXPECT_EQ(Message(0, u"[%1!*.*s!] %4", stars), u"[    Bi] Bob");
    EXPECT_EQ(Message(win::FORMAT_MESSAGE_IGNORE_INSERTS, u"%1 and %2!d!", nullptr), u"%1 and %2!d!");
    // Off a va_list, each insert with its own type.
    EXPECT_EQ(MessageV(u"%1!d! %2!.2f! %3 %4!I64d!", 7, 2.5, u"x", -9000000000LL), u"7 2.50 x -9000000000");

    WCHAR small[4];
    // Nine characters and a terminator cannot fit into four units, and the call must fail instead
    // of storing a shortened text.
    win::DWORD_PTR one[] = {reinterpret_cast<win::DWORD_PTR>(u"long text")};
    EXPECT_EQ(win::FormatMessageW(win::FORMAT_MESSAGE_FROM_STRING | win::FORMAT_MESSAGE_ARGUMENT_ARRAY, u"%1", 0, 0,
                                  small, 4, reinterpret_cast<va_list*>(one)),
              0u);
    EXPECT_EQ(win::GetLastError(), win::ERROR_INSUFFICIENT_BUFFER);
    // Only the result of 0 is checked here, not which error led to it.
    EXPECT_EQ(win::FormatMessageW(win::FORMAT_MESSAGE_FROM_SYSTEM, nullptr, 5, 0, small, 4, nullptr), 0u);
    // All the characters between the marks are allowed ones, but the last, t, is no conversion, so
    // ParseInsert turns the insert down.
    EXPECT_EQ(Message(0, u"%1!bad format!", args), u"<failed>");
    // Message has called LocalFree since the failure, so this also relies on that call leaving the
    // last error alone.
    EXPECT_EQ(win::GetLastError(), win::ERROR_INVALID_PARAMETER);
}

}  // namespace
