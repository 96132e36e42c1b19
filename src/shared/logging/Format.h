// The "{}" formatter of log messages: a pattern with placeholders and arguments of mixed kinds.
//
// Placeholders are "{}" or "{:spec}" and take the arguments in order; "{{" and "}}" print single
// braces. Specs: [[fill](<|>)][#][0][width][x|X] (x and X only after "#"), e.g. "{:#02}",
// "{:#010x}", "{:*<6}". Extra arguments are dropped; placeholders left over stay in the text.
#pragma once
#include "platform/rt/WinTypes.h"
#include "shared/foundation/KSString.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

namespace kes {

// One placeholder's spec, as kes::ParseFormatSpec reads it.
struct FormatSpec {
    bool right = false;
    bool left = false;
    char fill = ' ';  // only the low 8 bits of the character given
    bool hex = false;
    bool upper = false;
    bool zero = false;
    std::int32_t width = 0;
};

// Finds the next placeholder in `rest`. Found: `literal` is the text before it with "{{" and "}}"
// collapsed, `rest` the text after it, `spec` its spec, result true. Not found: `literal` is the
// whole of `rest` as it was, `rest` becomes empty, result false. A width beyond 32 bits throws
// std::out_of_range.
bool ParseFormatSpec(std::u16string& rest, std::u16string& literal, FormatSpec& spec);

// A pattern given as any of the system's wide texts. A terminated text is measured only when
// it is used, so a masked-off log call does not even read its pattern.
class FormatPattern {
public:
    FormatPattern(const win::WCHAR* text) : m_data(text), m_size(kUnmeasured) {}
    FormatPattern(std::u16string_view text) : m_data(text.data()), m_size(text.size()) {}
    FormatPattern(const std::u16string& text) : m_data(text.data()), m_size(text.size()) {}
    FormatPattern(const CKSString& text)
        : m_data(static_cast<const win::WCHAR*>(text)), m_size(static_cast<std::size_t>(text.GetLength())) {}
    std::u16string_view Text() const {
        if (m_size != kUnmeasured) return std::u16string_view(m_data, m_size);
        return m_data ? std::u16string_view(m_data) : std::u16string_view();
    }

private:
    static constexpr std::size_t kUnmeasured = static_cast<std::size_t>(-1);
    const win::WCHAR* m_data;
    std::size_t m_size;
};

namespace format_detail {

// "{{" -> "{" and "}}" -> "}", left to right.
void AppendCollapsed(std::u16string& out, std::u16string_view text);
void AppendSigned(std::u16string& out, const FormatSpec& spec, std::int64_t value, int bits);
void AppendUnsigned(std::u16string& out, const FormatSpec& spec, std::uint64_t value);
void AppendText(std::u16string& out, const FormatSpec& spec, std::u16string_view text);
void AppendNarrow(std::u16string& out, const FormatSpec& spec, const char* text);

template <typename>
inline constexpr bool kUnsupported = false;

template <typename T>
inline constexpr bool kCharacter = std::is_same_v<T, char> || std::is_same_v<T, signed char> ||
                                   std::is_same_v<T, unsigned char> || std::is_same_v<T, wchar_t> ||
                                   std::is_same_v<T, char8_t> || std::is_same_v<T, char16_t> ||
                                   std::is_same_v<T, char32_t>;

template <typename T>
void AppendArgument(std::u16string& out, const FormatSpec& spec, const T& value) {
    using D = std::decay_t<T>;
    if constexpr (std::is_array_v<T>) {
        AppendArgument(out, spec, static_cast<const std::remove_extent_t<T>*>(value));  // literals print as their pointers do
    } else if constexpr (std::is_same_v<D, bool>) {
        AppendText(out, spec, value ? std::u16string_view(u"true") : std::u16string_view(u"false"));
    } else if constexpr (std::is_same_v<D, const char16_t*> || std::is_same_v<D, char16_t*>) {
        AppendText(out, spec, value ? std::u16string_view(value) : std::u16string_view(u"null"));
    } else if constexpr (std::is_same_v<D, const char*> || std::is_same_v<D, char*>) {
        AppendNarrow(out, spec, value);
    } else if constexpr (std::is_same_v<D, std::u16string> || std::is_same_v<D, std::u16string_view>) {
        AppendText(out, spec, value);
    } else if constexpr (std::is_same_v<D, CKSString>) {
        AppendText(out, spec, std::u16string_view(static_cast<const win::WCHAR*>(value), value.GetLength()));
    } else if constexpr (std::is_integral_v<D> && !kCharacter<D>) {
        static_assert(sizeof(D) >= 2, "8-bit integers are not a log argument kind");
        if constexpr (std::is_signed_v<D>)
            AppendSigned(out, spec, static_cast<std::int64_t>(value), static_cast<int>(sizeof(D) * 8));
        else
            AppendUnsigned(out, spec, static_cast<std::uint64_t>(value));
    } else if constexpr (std::is_pointer_v<D>) {
        AppendUnsigned(out, spec, static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(value)));
    } else if constexpr (std::is_null_pointer_v<D>) {
        AppendUnsigned(out, spec, 0);
    } else {
        static_assert(kUnsupported<D>, "not a log argument kind (integers, pointers, bool, wide or narrow texts)");
    }
}

// Prints one argument when a placeholder is left; false once the pattern has none.
template <typename T>
bool FormatOne(std::u16string& out, std::u16string& rest, std::u16string& literal, const T& value) {
    FormatSpec spec;
    if (!ParseFormatSpec(rest, literal, spec)) {
        AppendCollapsed(out, literal);
        return false;
    }
    out += literal;
    AppendArgument(out, spec, value);
    return true;
}

}  // namespace format_detail

// The pattern with its placeholders replaced by the arguments. Throws std::out_of_range for a
// width beyond 32 bits and std::bad_alloc when memory runs out.
template <typename... Args>
std::u16string Format(FormatPattern pattern, const Args&... args) {
    std::u16string rest(pattern.Text());
    std::u16string out;
    out.reserve(rest.size() + 16 * sizeof...(Args));  // one allocation for most messages
    std::u16string literal;
    bool placeholders = true;
    // Arguments in order; once the pattern has no placeholder left, the rest are dropped.
    ((placeholders = placeholders && format_detail::FormatOne(out, rest, literal, args)), ...);
    if (placeholders) format_detail::AppendCollapsed(out, rest);
    return out;
}

}  // namespace kes
