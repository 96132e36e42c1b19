/*
 * Checks XML before it is parsed and converts characters between their wire form and the form
 * given to xmlrpc-c. RefuseXml scans for document types and deep nesting; WireToLibrary maps
 * incoming XML, and SerializeCall passes outgoing XML through LibraryToWire. TextToLibrary and
 * TextFromLibrary apply the same mapping to UTF-16 values. All of them share one code of
 * private-use characters, so a change to it must be made in both directions and in both encodings.
 */
#include "shared/broker/rpc/KSRpcXml.h"

#include "platform/text/Text.h"

#include <cstdint>
#include <cstdlib>

namespace kes::rpc {

namespace {

// A character beyond U+FFFF becomes a high half in U+E000..U+E3FF and a low half in
// U+E400..U+E7FF. For U+1F600 the offset is 0xF600: its upper bits 0x3D give U+E03D and its lower
// bits 0x200 give U+E600.
constexpr char32_t kHighBase = 0xE000;  // upper ten bits of a character beyond U+FFFF
constexpr char32_t kLowBase = 0xE400;   // lower ten bits
constexpr char32_t kEscape = 0xE800;    // a genuine U+E000..U+E800 follows

bool Continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// A character in the library's form.
void PutLibrary(std::string& out, char32_t cp) {
    if (cp >= 0x10000) {
        const char32_t v = cp - 0x10000;
        win::AppendUtf8(out, kHighBase + (v >> 10));
        win::AppendUtf8(out, kLowBase + (v & 0x3FF));
        return;
    }
    // Without the escape, a genuine U+E03D followed by U+E600 would read back as U+1F600. The
    // escape character lies in the range too, so a genuine U+E800 is written twice.
    if (cp >= kHighBase && cp <= kEscape) win::AppendUtf8(out, kEscape);
    win::AppendUtf8(out, cp);
}

// The three-byte character at `at` (U+0800..U+FFFF), or 0.
char32_t ThreeByte(const unsigned char* p, std::size_t at, std::size_t length) {
    // The bounds test also covers a start at or past the end, which LibraryToWire relies on when
    // it looks three bytes ahead. Callers compare the result with values from U+E000 up, so 0
    // never matches.
    if (at + 2 >= length || (p[at] & 0xF0) != 0xE0 || !Continuation(p[at + 1]) || !Continuation(p[at + 2])) return 0;
    return (char32_t(p[at] & 0x0F) << 12) | (char32_t(p[at + 1] & 0x3F) << 6) | char32_t(p[at + 2] & 0x3F);
}

// A character reference "&#...;" at `at` naming a character the library needs mapped, or 0.
char32_t MappedReference(std::string_view xml, std::size_t at, std::size_t* end) {
    // References need mapping before the parse because the parser would expand them to the bare
    // character. "&#x1F600;" yields 0x1F600 and sets end just past the semicolon; end is untouched
    // when the result is 0.
    if (xml.compare(at, 2, "&#") != 0) return 0;
    std::size_t i = at + 2;
    const bool hex = i < xml.size() && (xml[i] == 'x');
    if (hex) ++i;
    const std::size_t digits = i;
    std::uint32_t cp = 0;
    // Eight digits at most keep the sum within 32 bits, even in hexadecimal.
    for (; i < xml.size() && i - digits < 8; ++i) {
        const char c = xml[i];
        int d = -1;
        if (c >= '0' && c <= '9') d = c - '0';
        else if (hex && c >= 'a' && c <= 'f') d = c - 'a' + 10;
        else if (hex && c >= 'A' && c <= 'F') d = c - 'A' + 10;
        if (d < 0) break;
        cp = cp * (hex ? 16 : 10) + static_cast<std::uint32_t>(d);
    }
    if (i == digits || i >= xml.size() || xml[i] != ';' || cp > 0x10FFFF) return 0;
    // Ordinary references such as "&#65;" stay as written for the parser to expand.
    if (cp < 0x10000 && !(cp >= kHighBase && cp <= kEscape)) return 0;
    *end = i + 1;
    return cp;
}

}  // namespace

void SetXmlLimits() { xmlrpc_limit_set(XMLRPC_NESTING_LIMIT_ID, kXmlNestingLimit); }

namespace {
// Before any thread of the program parses XML (the limit is one unlocked value in the library).
[[maybe_unused]] const bool g_limitsSet = [] {
    SetXmlLimits();
    return true;
}();
}  // namespace

// Returns the reason for refusal, or an empty string when none was found. Empty does not mean well
// formed: tag names are not matched, and an unterminated construct just ends the scan, leaving the
// verdict to the parser.
std::string RefuseXml(std::string_view xml) {
    // A NUL byte means UTF-16 or UTF-32, which this byte scan would not read as the parser does.
    if (xml.find('\0') != std::string_view::npos) return "XML-RPC document is not UTF-8";
    std::size_t depth = 0;
    std::size_t at = 0;
    while ((at = xml.find('<', at)) != std::string_view::npos) {
        // Comments and CDATA sections are skipped whole, since a '<' inside them opens no element.
        // Both tests must come before the one for "<!", which would otherwise refuse them as
        // declarations.
        if (xml.compare(at, 4, "<!--") == 0) {
            const std::size_t end = xml.find("-->", at + 4);
            if (end == std::string_view::npos) break;
            at = end + 3;
            continue;
        }
        if (xml.compare(at, 9, "<![CDATA[") == 0) {
            const std::size_t end = xml.find("]]>", at + 9);
            if (end == std::string_view::npos) break;
            at = end + 3;
            continue;
        }
        if (at + 1 < xml.size() && xml[at + 1] == '!')
            return "XML-RPC document declares a document type or entities";
        if (at + 1 < xml.size() && xml[at + 1] == '?') {
            const std::size_t end = xml.find("?>", at + 2);
            if (end == std::string_view::npos) break;
            at = end + 2;
            continue;
        }
        if (at + 1 < xml.size() && xml[at + 1] == '/') {
            // The depth is unsigned, so a stray end tag at depth 0 must not decrement it and wrap
            // around.
            if (depth > 0) --depth;
            at += 2;
            continue;
        }
        // A start tag: its end, past quoted attribute values.
        std::size_t i = at + 1;
        char quote = 0;
        for (; i < xml.size(); ++i) {
            const char c = xml[i];
            if (quote) {
                if (c == quote) quote = 0;
            } else if (c == '"' || c == '\'') {
                quote = c;
            } else if (c == '>') {
                break;
            }
        }
        if (i >= xml.size()) break;  // unterminated: the parser refuses it
        // A self-closing tag skips the increment, as no end tag will follow to undo it. Depth
        // equal to the limit still passes; one more is refused.
        if (xml[i - 1] != '/' && ++depth > kXmlElementDepthLimit)
            return "XML-RPC document nests elements deeper than " + std::to_string(kXmlElementDepthLimit);
        at = i + 1;
    }
    return {};
}

bool RefuseXml(xmlrpc_env* env, std::string_view xml) {
    const std::string why = RefuseXml(xml);
    if (why.empty()) return false;
    // The refusal replaces an earlier fault, whose text is released first by resetting the
    // environment. When nothing is refused, the environment stays as it was.
    if (env->fault_occurred) {
        xmlrpc_env_clean(env);
        xmlrpc_env_init(env);
    }
    xmlrpc_env_set_fault(env, XMLRPC_PARSE_ERROR, why.c_str());
    return true;
}

// The result can be longer than the input: the four bytes F0 9F 98 80 of U+1F600 become the six
// bytes EE 80 BD EE 98 80. Malformed sequences match no branch and are copied byte by byte, so the
// parser still sees them.
std::string WireToLibrary(std::string_view xml) {
    std::string out;
    out.reserve(xml.size() + xml.size() / 16);
    const auto* p = reinterpret_cast<const unsigned char*>(xml.data());
    const std::size_t n = xml.size();
    std::size_t i = 0;
    while (i < n) {
        const unsigned char c = p[i];
        if (c >= 0xF0 && c <= 0xF4 && i + 3 < n && Continuation(p[i + 1]) && Continuation(p[i + 2]) &&
            Continuation(p[i + 3])) {
            const char32_t cp = (char32_t(c & 0x07) << 18) | (char32_t(p[i + 1] & 0x3F) << 12) |
                                (char32_t(p[i + 2] & 0x3F) << 6) | char32_t(p[i + 3] & 0x3F);
            if (cp >= 0x10000 && cp <= 0x10FFFF) {
                PutLibrary(out, cp);
                i += 4;
                continue;
            }
        } else if (c == 0xEE) {
            const char32_t cp = ThreeByte(p, i, n);
            if (cp >= kHighBase && cp <= kEscape) {
                PutLibrary(out, cp);
                i += 3;
                continue;
            }
        } else if (c == '&') {
            std::size_t end = 0;
            if (const char32_t cp = MappedReference(xml, i, &end)) {
                PutLibrary(out, cp);
                i = end;
                continue;
            }
        }
        out += static_cast<char>(c);
        ++i;
    }
    return out;
}

// Works in place: six bytes read become three or four written, so the write position never passes
// the read position. Returns the new length; bytes beyond it are leftovers for the caller to deal
// with.
std::size_t LibraryToWire(char* xml, std::size_t length) {
    auto* p = reinterpret_cast<unsigned char*>(xml);
    std::size_t r = 0, w = 0;
    while (r < length) {
        if (p[r] == 0xEE) {
            const char32_t first = ThreeByte(p, r, length);
            const char32_t second = ThreeByte(p, r + 3, length);
            // The escape is tested first and consumed with its character, so that character cannot
            // be taken for half of a pair. U+E800 U+E03D U+E600 thus gives U+E03D and then a plain
            // U+E600.
            if (first == kEscape && second >= kHighBase && second <= kEscape) {
                for (int k = 0; k < 3; ++k) p[w++] = p[r + 3 + k];
                r += 6;
                continue;
            }
            if (first >= kHighBase && first < kLowBase && second >= kLowBase && second < kEscape) {
                const char32_t cp = 0x10000 + (((first - kHighBase) << 10) | (second - kLowBase));
                std::string bytes;
                win::AppendUtf8(bytes, cp);
                for (char b : bytes) p[w++] = static_cast<unsigned char>(b);
                r += 6;
                continue;
            }
        }
        p[w++] = p[r++];
    }
    return w;
}

// A surrogate pair maps unit for unit, D83D DE00 to E03D E600, so only escapes lengthen the text.
// An unpaired surrogate is copied unchanged.
std::u16string TextToLibrary(std::u16string_view text) {
    std::u16string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char16_t u = text[i];
        if (u >= 0xD800 && u < 0xDC00 && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] < 0xE000) {
            out += static_cast<char16_t>(kHighBase + (u - 0xD800));
            out += static_cast<char16_t>(kLowBase + (text[++i] - 0xDC00));
            continue;
        }
        if (u >= kHighBase && u <= kEscape) out += static_cast<char16_t>(kEscape);
        out += u;
    }
    return out;
}

std::u16string TextFromLibrary(std::u16string_view text) {
    std::u16string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char16_t u = text[i];
        // At the last unit the 0 fits neither pattern, so a trailing escape or lone half is copied
        // as it stands.
        const char16_t next = i + 1 < text.size() ? text[i + 1] : 0;
        if (u == kEscape && next >= kHighBase && next <= kEscape) {
            out += next;
            ++i;
        } else if (u >= kHighBase && u < kLowBase && next >= kLowBase && next < kEscape) {
            out += static_cast<char16_t>(0xD800 + (u - kHighBase));
            out += static_cast<char16_t>(0xDC00 + (next - kLowBase));
            ++i;
        } else {
            out += u;
        }
    }
    return out;
}

void SerializeCall(xmlrpc_env* env, xmlrpc_mem_block* buffer, const char* method, xmlrpc_value* params) {
    // The call is appended, so only the bytes after what the buffer already held are converted. On
    // a fault the function returns before any conversion, and the buffer stays as the library left
    // it.
    const std::size_t start = XMLRPC_MEMBLOCK_SIZE(char, buffer);
    xmlrpc_serialize_call(env, buffer, method, params);
    if (env->fault_occurred) return;
    char* bytes = XMLRPC_MEMBLOCK_CONTENTS(char, buffer) + start;
    const std::size_t length = XMLRPC_MEMBLOCK_SIZE(char, buffer) - start;
    const std::size_t wire = LibraryToWire(bytes, length);
    // The bytes given up may hold a secret's characters.
    for (std::size_t i = wire; i < length; ++i) bytes[i] = '\0';
    XMLRPC_MEMBLOCK_RESIZE(char, env, buffer, start + wire);
}

}  // namespace kes::rpc
