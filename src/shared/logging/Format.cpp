/*
 * Splits a pattern at its placeholders and prints arguments into a growing UTF-16 text.
 * ParseFormatSpec cuts the next placeholder off the front of the caller's rest, and an Append
 * function then prints the argument by the spec found. Numbers go through AppendNumber and texts
 * through AppendText, and both pad with AppendPadded. A malformed spec falls back to the defaults,
 * while a width beyond 32 bits throws.
 */
#include "shared/logging/Format.h"

#include <limits>
#include <stdexcept>

namespace kes {
namespace {

bool IsDigit(char16_t c) { return c >= u'0' && c <= u'9'; }

// The text between the braces.
FormatSpec ParseSpecText(std::u16string_view text) {
    FormatSpec spec;
    // Without a colon the text is ignored, so {5} and {abc} act as {}.
    if (text.empty() || text[0] != u':') return spec;
    std::size_t i = 1;
    // A character is a fill only when a mark follows it: in :*<6 the star is one, in :<6 the < is
    // the mark itself. i stays on the mark for the next test.
    if (text.size() >= 3 && (text[2] == u'<' || text[2] == u'>')) {
        spec.fill = static_cast<char>(text[1] & 0xFF);
        i = 2;
    }
    if (i < text.size() && text[i] == u'>') {
        spec.right = true;
        ++i;
    } else if (i < text.size() && text[i] == u'<') {
        spec.left = true;
        ++i;
    }
    bool alternate = false;
    if (i < text.size() && text[i] == u'#') {
        alternate = true;
        ++i;
    }
    // Only the first 0 is the flag: 010 is zero fill with width 10.
    if (i < text.size() && text[i] == u'0') {
        spec.zero = true;
        ++i;
    }
    if (i < text.size() && IsDigit(text[i])) {
        std::int64_t width = 0;
        for (; i < text.size() && IsDigit(text[i]); ++i) {
            width = width * 10 + (text[i] - u'0');
            // Tested after each digit, so width * 10 + 9 fits 64 bits however long the digits run.
            if (width > std::numeric_limits<std::int32_t>::max())
                throw std::out_of_range("format width out of range");
        }
        spec.width = static_cast<std::int32_t>(width);
    }
    if (alternate && i < text.size() && (text[i] == u'x' || text[i] == u'X')) {
        spec.hex = true;
        spec.upper = text[i] == u'X';
        ++i;
    }
    // One unread character voids the whole spec, not just its end: :#06y prints 1 as 1.
    if (i != text.size()) return FormatSpec();
    return spec;
}

// Pads `text` to the spec's width: on the right for "<", otherwise on the left.
void AppendPadded(std::u16string& out, std::u16string_view text, std::int32_t width, char16_t fill, bool left) {
    // The sign is tested first, because spec.width - 2 can arrive below zero and the cast would
    // make that huge.
    std::size_t pad = width > 0 && static_cast<std::size_t>(width) > text.size() ? width - text.size() : 0;
    if (!left) out.append(pad, fill);
    out += text;
    if (left) out.append(pad, fill);
}

void AppendDigits(std::u16string& out, std::uint64_t value, unsigned base, bool upper) {
    // Digits come out lowest first and are copied backwards; the longest 64-bit value takes 20
    // decimal digits.
    char16_t buffer[24];
    int n = 0;
    const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    do {
        buffer[n++] = static_cast<char16_t>(digits[value % base]);
        value /= base;
    } while (value);
    while (n) out += buffer[--n];
}

// A number given as its magnitude and sign (decimal) or its bits (hexadecimal).
void AppendNumber(std::u16string& out, const FormatSpec& spec, bool negative, std::uint64_t magnitude,
                  std::uint64_t bits) {
    std::u16string text;
    if (spec.zero && (spec.left || spec.right)) {
        // Zero fill and an alignment mark together: the number plainly.
        if (negative) text += u'-';
        AppendDigits(text, magnitude, 10, false);
        out += text;
        return;
    }
    if (spec.hex && spec.zero) {
        out += spec.upper ? u"0X" : u"0x";
        AppendDigits(text, bits, 16, spec.upper);
        // The prefix went out first so that the zeros follow it: width 10 leaves 8, and 255 prints
        // 0x000000ff.
        AppendPadded(out, text, spec.width - 2, u'0', false);
        return;
    }
    if (spec.hex) {
        // The stream's base display: 0 carries no prefix.
        if (bits != 0) text += spec.upper ? u"0X" : u"0x";
        AppendDigits(text, bits, 16, spec.upper);
    } else {
        // The sign is part of the padded text, so -5 under :#03 prints 0-5.
        if (negative) text += u'-';
        AppendDigits(text, magnitude, 10, false);
    }
    char16_t fill = spec.zero ? u'0' : static_cast<char16_t>(static_cast<unsigned char>(spec.fill));
    AppendPadded(out, text, spec.width, fill, spec.left);
}

}  // namespace

bool ParseFormatSpec(std::u16string& rest, std::u16string& literal, FormatSpec& spec) {
    spec = FormatSpec();
    literal.clear();
    const std::size_t n = rest.size();
    std::size_t open = std::u16string::npos;
    std::size_t close = std::u16string::npos;
    for (std::size_t i = 0; i < n && close == std::u16string::npos;) {
        char16_t c = rest[i];
        // In {{{}}} the first pair is skipped, the third brace opens, the next two close braces
        // count as a pair, and the last one closes.
        if ((c == u'{' || c == u'}') && i + 1 < n && rest[i + 1] == c) {
            i += 2;  // an escaped brace, also inside an open placeholder
            continue;
        }
        if (c == u'{') {
            if (open != std::u16string::npos) break;  // a second open brace: no placeholder
            open = i;
        } else if (c == u'}') {
            if (open == std::u16string::npos) break;  // a close brace without an open one
            close = i;
        }
        ++i;
    }
    if (close == std::u16string::npos) {
        literal.swap(rest);
        rest.clear();
        return false;
    }
    // Parsed before rest changes, so a throw leaves rest intact; rest is erased last because the
    // views point into it.
    spec = ParseSpecText(std::u16string_view(rest).substr(open + 1, close - open - 1));
    format_detail::AppendCollapsed(literal, std::u16string_view(rest).substr(0, open));
    rest.erase(0, close + 1);
    return true;
}

namespace format_detail {

void AppendCollapsed(std::u16string& out, std::u16string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        out += text[i];
        if ((text[i] == u'{' || text[i] == u'}') && i + 1 < text.size() && text[i + 1] == text[i]) ++i;
    }
}

void AppendSigned(std::u16string& out, const FormatSpec& spec, std::int64_t value, int bits) {
    std::uint64_t raw = static_cast<std::uint64_t>(value);
    // Drops the sign extension, so a 16-bit -1 prints ffff in hexadecimal; a shift by 64 would be
    // undefined, hence the test.
    if (bits < 64) raw &= (std::uint64_t(1) << bits) - 1;
    // Negating as unsigned also works for INT64_MIN, whose magnitude 2^63 does not fit a signed
    // value.
    std::uint64_t magnitude = value < 0 ? std::uint64_t(0) - static_cast<std::uint64_t>(value) : raw;
    AppendNumber(out, spec, value < 0, magnitude, raw);
}

void AppendUnsigned(std::u16string& out, const FormatSpec& spec, std::uint64_t value) {
    AppendNumber(out, spec, false, value, value);
}

void AppendText(std::u16string& out, const FormatSpec& spec, std::u16string_view text) {
    // Zero fill and hexadecimal are meant for numbers; a text under them prints without padding,
    // whatever the width.
    if (spec.zero || spec.hex) {
        out += text;
        return;
    }
    AppendPadded(out, text, spec.width, static_cast<char16_t>(static_cast<unsigned char>(spec.fill)), spec.left);
}

void AppendNarrow(std::u16string& out, const FormatSpec& spec, const char* text) {
    if (!text) {
        AppendText(out, spec, u"null");
        return;
    }
    // Classic C locale: every byte becomes the character of that value.
    std::u16string wide;
    for (const char* p = text; *p; ++p) wide += static_cast<char16_t>(static_cast<unsigned char>(*p));
    AppendText(out, spec, wide);
}

}  // namespace format_detail
}  // namespace kes
