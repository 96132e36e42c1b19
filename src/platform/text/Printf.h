// The C runtime's wide printf family with MSVC's rules: %s and %c are wide, %S/%hs and
// %C/%hc narrow (UTF-8 here), %ld is 32-bit, %I64d 64-bit, "(null)" for a null text.
// Output never goes past the count given; %n writes nothing.
#pragma once
#include "platform/rt/WinTypes.h"

#include <cstdarg>
#include <cstddef>

namespace win {

// At most count characters. Returns the length when it fits with its terminator; count
// when exactly count characters were written (no terminator, as MSVC does); -1 when the
// output was cut.
int _vsnwprintf(WCHAR* buffer, std::size_t count, const WCHAR* format, va_list args);
int _snwprintf(WCHAR* buffer, std::size_t count, const WCHAR* format, ...);

// The length the output would have, without its terminator.
int _vscwprintf(const WCHAR* format, va_list args);
int _scwprintf(const WCHAR* format, ...);

// Always terminated: the length, or -1 with an empty buffer when the output does not fit.
int vswprintf_s(WCHAR* buffer, std::size_t count, const WCHAR* format, va_list args);
int swprintf_s(WCHAR* buffer, std::size_t count, const WCHAR* format, ...);

namespace detail {

// Where the printer takes its arguments from: a va_list, or an array of inserts.
class PrintArgs {
public:
    virtual int Int() = 0;
    virtual long long Int64() = 0;
    virtual double Double() = 0;
    virtual const void* Pointer() = 0;

protected:
    ~PrintArgs() = default;
};

// True for the conversion characters the printer knows.
bool IsConversion(WCHAR c);

// Formats into out (at most capacity units written, no terminator added); returns the
// full output length, or -1 beyond INT_MAX.
long long FormatWide(WCHAR* out, std::size_t capacity, const WCHAR* format, PrintArgs& args);

}  // namespace detail
}  // namespace win
