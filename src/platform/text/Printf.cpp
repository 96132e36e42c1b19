/*
 * Formats wide text by MSVC's rules into a buffer of limited size. The public functions wrap their
 * va_list in VaArgs and pass it to detail::FormatWide, which parses each conversion into a Spec, a
 * Size and a letter, fetches the argument through PrintArgs and hands it to one of the Emit
 * functions. These write to a Sink, which stores what fits and counts the full length. The core
 * adds no terminator, so the public functions decide from the returned length whether to terminate
 * the text, report it as cut or empty the buffer.
 */
#include "platform/text/Printf.h"

#include "platform/text/Text.h"

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

namespace win {
namespace {

// Bounded output: counts everything, stores what fits.
class Sink {
public:
    // A null buffer gets capacity 0, which turns the same code into a pure length count.
    Sink(WCHAR* out, std::size_t capacity) : m_out(out), m_capacity(out ? capacity : 0) {}
    void Put(WCHAR c) {
        if (m_count < m_capacity) m_out[m_count] = c;
        ++m_count;
    }
    // The loop ends at the capacity, but the count grows by all of n, so Count() gives the length
    // the full output would have.
    void Put(const WCHAR* s, std::size_t n) {
        for (std::size_t i = 0; i < n && m_count + i < m_capacity; ++i) m_out[m_count + i] = s[i];
        m_count += n;
    }
    // Padding beyond the buffer is only counted, however wide.
    void Repeat(WCHAR c, long long n) {
        if (n <= 0) return;
        for (long long i = 0; i < n && m_count + i < m_capacity; ++i) m_out[m_count + i] = c;
        m_count += static_cast<unsigned long long>(n);
    }
    unsigned long long Count() const { return m_count; }

private:
    WCHAR* m_out;
    std::size_t m_capacity;
    unsigned long long m_count = 0;
};

// Reads from its own copy of the va_list, so the caller's list is not advanced. va_copy needs a
// matching va_end, which the destructor supplies.
class VaArgs final : public detail::PrintArgs {
public:
    explicit VaArgs(va_list args) { va_copy(m_args, args); }
    ~VaArgs() { va_end(m_args); }
    int Int() override { return va_arg(m_args, int); }
    long long Int64() override { return va_arg(m_args, long long); }
    double Double() override { return va_arg(m_args, double); }
    const void* Pointer() override { return va_arg(m_args, const void*); }

private:
    va_list m_args;
};

// What stood between the percent sign and the size prefix. width is never negative, since a
// negative star argument becomes left plus its absolute value, and precision -1 means that none
// was given.
struct Spec {
    bool left = false, plus = false, space = false, zero = false, alt = false;
    int width = 0;
    int precision = -1;
};

// The size prefix as read. Int64 and Ptr both fetch 64 bits for integers, while Long fetches an
// int like None and matters only for choosing wide text.
enum class Size { None, Char, Short, Long, Int64, Ptr, Wide, LongDouble };

// Reads digits and leaves p behind them. Too large a number is held at INT_MAX while its remaining
// digits are still skipped, and no digits at all give 0, so "%.f" has precision 0.
int ReadNumber(const WCHAR*& p) {
    long long v = 0;
    while (*p >= u'0' && *p <= u'9') {
        if (v < INT_MAX) v = v * 10 + (*p - u'0');
        ++p;
    }
    return v > INT_MAX ? INT_MAX : static_cast<int>(v);
}

// Pads a finished item of n units to the width.
void Emit(Sink& out, const Spec& spec, const WCHAR* text, std::size_t n, bool zeroPad) {
    // Worked out in long long, so that a large n is not cut down to int before the comparison.
    const long long pad = spec.width > static_cast<long long>(n) ? spec.width - static_cast<long long>(n) : 0;
    if (!spec.left) out.Repeat(zeroPad ? u'0' : u' ', pad);
    out.Put(text, n);
    if (spec.left) out.Repeat(u' ', pad);
}

void EmitText(Sink& out, const Spec& spec, const WCHAR* text, std::size_t n) {
    // MSVC pads text with zeros when asked to.
    Emit(out, spec, text, n, spec.zero && !spec.left);
}

// Prints in the order spaces, prefix, zeros, digits, spaces. The sign is passed apart from the
// magnitude, so that the lowest long long can be printed as well.
void EmitInteger(Sink& out, const Spec& spec, unsigned long long magnitude, bool negative, int base, bool upper,
                 bool isSigned) {
    WCHAR digits[72];
    int n = 0;
    const char* set = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    // Digits are stored lowest first and printed from the end. 64 bits in base 8 take 22 digits,
    // well within the array, and a magnitude of 0 stores none.
    for (unsigned long long v = magnitude; v; v /= static_cast<unsigned>(base)) digits[n++] = set[v % base];
    // Precision is the minimum digit count; precision 0 and value 0 print no digit.
    const int precision = spec.precision < 0 ? 1 : spec.precision;
    int zeros = precision > n ? precision - n : 0;
    // With '#', octal output needs one leading zero, but no second one if the precision already
    // added some: 8 gives "10" and prints as "010".
    if (base == 8 && spec.alt && zeros == 0 && (n == 0 || digits[n - 1] != u'0')) zeros = 1;
    // Two units are enough: a sign is used only for signed values, which come in base 10, and 0x
    // only for unsigned ones in base 16.
    WCHAR prefix[2];
    int np = 0;
    if (isSigned) {
        if (negative)
            prefix[np++] = u'-';
        else if (spec.plus)
            prefix[np++] = u'+';
        else if (spec.space)
            prefix[np++] = u' ';
    }
    if (base == 16 && spec.alt && magnitude != 0) {
        prefix[np++] = u'0';
        prefix[np++] = upper ? u'X' : u'x';
    }
    long long body = np + zeros + n;
    // Zero padding goes between prefix and digits and gives way to '-' or an explicit precision.
    // For "%05d" and -5 the body is 2 long, so three zeros are added: "-0005".
    if (spec.zero && !spec.left && spec.precision < 0 && spec.width > body) {
        zeros += static_cast<int>(spec.width - body);
        body = spec.width;
    }
    const long long pad = spec.width > body ? spec.width - body : 0;
    if (!spec.left) out.Repeat(u' ', pad);
    out.Put(prefix, static_cast<std::size_t>(np));
    out.Repeat(u'0', zeros);
    while (n) out.Put(digits[--n]);
    if (spec.left) out.Repeat(u' ', pad);
}

// Rebuilds the conversion as a narrow format and leaves the digits to snprintf. Width and
// precision travel as star arguments, so fmt needs at most 11 characters however large the numbers
// are.
void EmitFloat(Sink& out, const Spec& spec, WCHAR conv, double value) {
    char fmt[16];
    int i = 0;
    fmt[i++] = '%';
    if (spec.left) fmt[i++] = '-';
    if (spec.plus) fmt[i++] = '+';
    if (spec.space) fmt[i++] = ' ';
    if (spec.zero) fmt[i++] = '0';
    if (spec.alt) fmt[i++] = '#';
    fmt[i++] = '*';
    fmt[i++] = '.';
    fmt[i++] = '*';
    fmt[i++] = static_cast<char>(conv);
    fmt[i] = 0;
    // A negative star precision counts as not given, which for %a means as many digits as the
    // exact value needs. The other conversions default to 6.
    const int precision = spec.precision < 0 ? (conv == u'a' || conv == u'A' ? -1 : 6) : spec.precision;
    char small[128];
    int n = std::snprintf(small, sizeof small, fmt, spec.width, precision, value);
    if (n < 0) return;
    // snprintf returns the full length without the terminator, so a length of 128 is already too
    // long for small, and the item is formatted again on the heap.
    if (static_cast<std::size_t>(n) < sizeof small) {
        for (int k = 0; k < n; ++k) out.Put(static_cast<WCHAR>(static_cast<unsigned char>(small[k])));
        return;
    }
    std::string big(static_cast<std::size_t>(n) + 1, '\0');
    std::snprintf(big.data(), big.size(), fmt, spec.width, precision, value);
    for (int k = 0; k < n; ++k) out.Put(static_cast<WCHAR>(static_cast<unsigned char>(big[k])));
}

const WCHAR kNull[] = u"(null)";

}  // namespace

// Besides naming the known letters, this decides in FormatWide whether an F or N is a prefix:
// "%Fs" is one before s, while "%F|" is a conversion of its own.
bool detail::IsConversion(WCHAR c) {
    return c != 0 && std::char_traits<WCHAR>::find(u"cCsSdiouxXpneEfFgGaA", 20, c) != nullptr;
}

namespace {

void EmitWideString(Sink& out, const Spec& spec, const WCHAR* s) {
    if (!s) s = kNull;
    // Never read beyond the precision: the text need not be terminated within it.
    const std::size_t n = spec.precision >= 0 ? wcsnlen(s, static_cast<std::size_t>(spec.precision)) : wcslen(s);
    EmitText(out, spec, s, n);
}

// Here the precision counts bytes of the UTF-8 input, while the width applies to the UTF-16
// result. For "aüb", five characters' room is plenty, but "%.2S" would end inside the two-byte ü,
// so the cut moves back to byte 1 and "a" is printed.
void EmitNarrowString(Sink& out, const Spec& spec, const char* s) {
    if (!s) {
        EmitWideString(out, spec, nullptr);
        return;
    }
    std::size_t bytes = spec.precision >= 0 ? strnlen(s, static_cast<std::size_t>(spec.precision)) : std::strlen(s);
    if (spec.precision >= 0 && s[bytes] != 0) {
        // Cut on a character boundary, not inside a UTF-8 sequence.
        std::size_t b = bytes;
        while (b > 0 && (static_cast<unsigned char>(s[b]) & 0xC0) == 0x80) --b;
        bytes = b;
    }
    std::u16string w = Utf8ToUtf16(std::string_view(s, bytes));
    std::size_t n = w.size();
    if (spec.precision >= 0 && n > static_cast<std::size_t>(spec.precision)) n = static_cast<std::size_t>(spec.precision);
    EmitText(out, spec, w.data(), n);
}

WCHAR NarrowChar(int c) {
    const unsigned char b = static_cast<unsigned char>(c);
    if (b < 0x80) return b;
    return 0xFFFD;  // a lone byte above 0x7F is no UTF-8 character
}

}  // namespace

// Arguments are taken strictly in format order, first a star width, then a star precision, then
// the value. A PrintArgs has to deliver them in that order and cannot be reused for a second run.
long long detail::FormatWide(WCHAR* buffer, std::size_t capacity, const WCHAR* format, PrintArgs& args) {
    Sink out(buffer, capacity);
    if (!format) return -1;
    for (const WCHAR* p = format; *p; ++p) {
        if (*p != u'%') {
            out.Put(*p);
            continue;
        }
        ++p;
        if (*p == u'%') {
            out.Put(u'%');
            continue;
        }
        Spec spec;
        // Flags may come in any order and repeat. A leading 0 is taken as a flag here, so in
        // "%010d" the width read afterwards is 10.
        for (;; ++p) {
            if (*p == u'-')
                spec.left = true;
            else if (*p == u'+')
                spec.plus = true;
            else if (*p == u' ')
                spec.space = true;
            else if (*p == u'0')
                spec.zero = true;
            else if (*p == u'#')
                spec.alt = true;
            else
                break;
        }
        if (*p == u'*') {
            ++p;
            const int w = args.Int();
            if (w < 0) {
                spec.left = true;
                // A width of -4 means left-aligned in 4. INT_MIN has no positive counterpart in
                // int, hence the special case.
                spec.width = w == INT_MIN ? INT_MAX : -w;
            } else {
                spec.width = w;
            }
        } else {
            spec.width = ReadNumber(p);
        }
        if (*p == u'.') {
            ++p;
            if (*p == u'*') {
                ++p;
                const int v = args.Int();
                spec.precision = v < 0 ? -1 : v;
            } else {
                spec.precision = ReadNumber(p);
            }
        }
        Size size = Size::None;
        if (p[0] == u'I' && p[1] == u'6' && p[2] == u'4') {
            size = Size::Int64;
            p += 3;
        } else if (p[0] == u'I' && p[1] == u'3' && p[2] == u'2') {
            size = Size::Long;
            p += 3;
        } else {
            switch (*p) {
            case u'h':
                ++p;
                size = Size::Short;
                if (*p == u'h') {
                    ++p;
                    size = Size::Char;
                }
                break;
            case u'l':
                ++p;
                size = Size::Long;
                if (*p == u'l') {
                    ++p;
                    size = Size::Int64;
                }
                break;
            case u'w':
                ++p;
                size = Size::Wide;
                break;
            case u'L':
                ++p;
                size = Size::LongDouble;
                break;
            case u'I':
            case u'z':
            case u't':
            case u'j':
                ++p;
                size = Size::Ptr;
                break;
            case u'F':
            case u'N':
                // The old far and near prefixes, when a conversion follows; "%F" alone
                // is the upper-case fixed-point conversion.
                if (IsConversion(p[1])) ++p;
                break;
            default:
                break;
            }
        }
        const WCHAR conv = *p;
        // The format ended inside a conversion. Leaving the loop here also keeps its ++p from
        // stepping past the terminator.
        if (!conv) break;
        switch (conv) {
        case u'c':
        case u'C': {
            // %c is wide and %C narrow unless a prefix says otherwise: h makes both narrow, l or w
            // makes both wide. The same rule holds for %s and %S below.
            const bool narrow = size == Size::Short || size == Size::Char || (conv == u'C' && size != Size::Long && size != Size::Wide);
            const int v = args.Int();
            const WCHAR c = narrow ? NarrowChar(v) : static_cast<WCHAR>(v);
            EmitText(out, spec, &c, 1);
            break;
        }
        case u's':
        case u'S': {
            const bool narrow = size == Size::Short || size == Size::Char || (conv == u'S' && size != Size::Long && size != Size::Wide);
            const void* s = args.Pointer();
            if (narrow)
                EmitNarrowString(out, spec, static_cast<const char*>(s));
            else
                EmitWideString(out, spec, static_cast<const WCHAR*>(s));
            break;
        }
        case u'd':
        case u'i': {
            // Short and char arguments arrive as int and are cut down afterwards: 70000 with %hd
            // prints 4464, 300 with %hhd prints 44.
            long long v;
            if (size == Size::Int64 || size == Size::Ptr)
                v = args.Int64();
            else if (size == Size::Short)
                v = static_cast<short>(args.Int());
            else if (size == Size::Char)
                v = static_cast<signed char>(args.Int());
            else
                v = args.Int();  // long is 32-bit, as on Windows
            // Negated as unsigned, because the lowest long long has no positive counterpart and
            // negating it as signed would overflow.
            const unsigned long long m = v < 0 ? 0ull - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v);
            EmitInteger(out, spec, m, v < 0, 10, false, true);
            break;
        }
        case u'o':
        case u'u':
        case u'x':
        case u'X': {
            // An int is made unsigned before it is widened, so -1 with %x prints eight f's and not
            // sixteen.
            unsigned long long v;
            if (size == Size::Int64 || size == Size::Ptr)
                v = static_cast<unsigned long long>(args.Int64());
            else if (size == Size::Short)
                v = static_cast<unsigned short>(args.Int());
            else if (size == Size::Char)
                v = static_cast<unsigned char>(args.Int());
            else
                v = static_cast<unsigned int>(args.Int());
            EmitInteger(out, spec, v, false, conv == u'o' ? 8 : conv == u'u' ? 10 : 16, conv == u'X', false);
            break;
        }
        case u'p': {
            // MSVC: all 16 hexadecimal digits, upper case, no prefix.
            Spec digits = spec;
            // A precision of 16 fills up with zeros, and the width still applies: "%20p" puts four
            // spaces in front.
            digits.precision = 16;
            digits.alt = false;
            digits.zero = false;
            EmitInteger(out, digits, reinterpret_cast<std::uintptr_t>(args.Pointer()), false, 16, true, false);
            break;
        }
        case u'n':
            (void)args.Pointer();  // never written: a format must not store into memory
            break;
        case u'e':
        case u'E':
        case u'f':
        case u'F':
        case u'g':
        case u'G':
        case u'a':
        case u'A':
            EmitFloat(out, spec, conv, args.Double());  // long double is double, as on Windows
            break;
        default:
            out.Put(conv);  // an unknown conversion prints itself and takes no argument
            break;
        }
    }
    // The count includes what did not fit, so callers compare it with their capacity to see
    // whether the output was cut.
    const unsigned long long n = out.Count();
    return n > static_cast<unsigned long long>(INT_MAX) ? -1 : static_cast<long long>(n);
}

int _vsnwprintf(WCHAR* buffer, std::size_t count, const WCHAR* format, va_list args) {
    if (!format || (!buffer && count)) return -1;
    VaArgs a(args);
    const long long n = detail::FormatWide(buffer, count, format, a);
    if (n < 0) return -1;
    // Only here is there room for the terminator. With exactly count units the buffer is full and
    // unterminated, and with more it holds the first count units, also unterminated.
    if (static_cast<unsigned long long>(n) < count) {
        buffer[n] = 0;
        return static_cast<int>(n);
    }
    if (static_cast<unsigned long long>(n) == count) return static_cast<int>(n);
    return -1;
}

int _snwprintf(WCHAR* buffer, std::size_t count, const WCHAR* format, ...) {
    va_list args;
    va_start(args, format);
    const int n = _vsnwprintf(buffer, count, format, args);
    va_end(args);
    return n;
}

// Runs the formatter without a buffer, so nothing is stored. A length beyond INT_MAX comes back as
// -1.
int _vscwprintf(const WCHAR* format, va_list args) {
    if (!format) return -1;
    VaArgs a(args);
    return static_cast<int>(detail::FormatWide(nullptr, 0, format, a));
}

int _scwprintf(const WCHAR* format, ...) {
    va_list args;
    va_start(args, format);
    const int n = _vscwprintf(format, args);
    va_end(args);
    return n;
}

// Unlike _vsnwprintf, treats a text that fills the buffer exactly as a failure, since the
// terminator has no room. The buffer is emptied by its first unit alone; units already written
// behind it stay.
int vswprintf_s(WCHAR* buffer, std::size_t count, const WCHAR* format, va_list args) {
    if (!buffer || count == 0) return -1;
    if (!format) {
        buffer[0] = 0;
        return -1;
    }
    VaArgs a(args);
    const long long n = detail::FormatWide(buffer, count, format, a);
    if (n < 0 || static_cast<unsigned long long>(n) >= count) {
        buffer[0] = 0;
        return -1;
    }
    buffer[n] = 0;
    return static_cast<int>(n);
}

int swprintf_s(WCHAR* buffer, std::size_t count, const WCHAR* format, ...) {
    va_list args;
    va_start(args, format);
    const int n = vswprintf_s(buffer, count, format, args);
    va_end(args);
    return n;
}

}  // namespace win
