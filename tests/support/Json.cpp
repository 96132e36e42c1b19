#include "support/Json.h"

#include "platform/text/Text.h"

#include <cstdlib>
#include <map>

namespace kes::test {

namespace {
const Json& NullValue() {
    static const Json null;
    return null;
}

}  // namespace

class JsonParser {
public:
    explicit JsonParser(std::string_view text) : m_text(text) {}

    bool Document(Json& out) {
        if (!Value(out, 0)) return false;
        SkipSpace();
        return m_pos == m_text.size() || Fail("text after the value");
    }
    std::string error;

private:
    bool Fail(const char* what) {
        error = std::string(what) + " at offset " + std::to_string(m_pos);
        return false;
    }
    void SkipSpace() {
        while (m_pos < m_text.size() && (m_text[m_pos] == ' ' || m_text[m_pos] == '\t' ||
                                         m_text[m_pos] == '\n' || m_text[m_pos] == '\r'))
            ++m_pos;
    }
    bool Literal(std::string_view word) {
        if (m_text.substr(m_pos, word.size()) != word) return Fail("unknown literal");
        m_pos += word.size();
        return true;
    }
    bool Hex4(std::uint32_t& v) {
        if (m_pos + 4 > m_text.size()) return Fail("short \\u escape");
        v = 0;
        for (int i = 0; i < 4; ++i) {
            char c = m_text[m_pos++];
            v <<= 4;
            if (c >= '0' && c <= '9') v |= c - '0';
            else if (c >= 'a' && c <= 'f') v |= c - 'a' + 10;
            else if (c >= 'A' && c <= 'F') v |= c - 'A' + 10;
            else return Fail("bad \\u escape");
        }
        return true;
    }
    bool String(std::string& out) {
        ++m_pos;  // opening quote
        while (m_pos < m_text.size()) {
            char c = m_text[m_pos++];
            if (c == '"') return true;
            if (c != '\\') {
                out += c;
                continue;
            }
            if (m_pos >= m_text.size()) break;
            char e = m_text[m_pos++];
            switch (e) {
            case '"': out += '"'; break;
            case '\\': out += '\\'; break;
            case '/': out += '/'; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'u': {
                // \u escapes are UTF-16 units; a surrogate pair comes as two of them
                std::uint32_t unit = 0;
                if (!Hex4(unit)) return false;
                std::u16string units(1, static_cast<char16_t>(unit));
                if (unit >= 0xD800 && unit < 0xDC00 && m_text.substr(m_pos, 2) == "\\u") {
                    m_pos += 2;
                    if (!Hex4(unit)) return false;
                    units += static_cast<char16_t>(unit);
                }
                out += win::Utf16ToUtf8(units);
                break;
            }
            default: return Fail("bad escape");
            }
        }
        return Fail("unterminated string");
    }
    bool Value(Json& out, int depth) {
        if (depth > 200) return Fail("nested too deeply");
        SkipSpace();
        if (m_pos >= m_text.size()) return Fail("missing value");
        char c = m_text[m_pos];
        if (c == '{') {
            out.m_type = Json::Type::Object;
            ++m_pos;
            SkipSpace();
            if (m_pos < m_text.size() && m_text[m_pos] == '}') return ++m_pos, true;
            for (;;) {
                SkipSpace();
                if (m_pos >= m_text.size() || m_text[m_pos] != '"') return Fail("expected a name");
                std::string name;
                if (!String(name)) return false;
                SkipSpace();
                if (m_pos >= m_text.size() || m_text[m_pos] != ':') return Fail("expected ':'");
                ++m_pos;
                Json item;
                if (!Value(item, depth + 1)) return false;
                out.m_members.emplace_back(std::move(name), std::move(item));
                SkipSpace();
                if (m_pos < m_text.size() && m_text[m_pos] == ',') { ++m_pos; continue; }
                if (m_pos < m_text.size() && m_text[m_pos] == '}') return ++m_pos, true;
                return Fail("expected ',' or '}'");
            }
        }
        if (c == '[') {
            out.m_type = Json::Type::Array;
            ++m_pos;
            SkipSpace();
            if (m_pos < m_text.size() && m_text[m_pos] == ']') return ++m_pos, true;
            for (;;) {
                Json item;
                if (!Value(item, depth + 1)) return false;
                out.m_items.push_back(std::move(item));
                SkipSpace();
                if (m_pos < m_text.size() && m_text[m_pos] == ',') { ++m_pos; continue; }
                if (m_pos < m_text.size() && m_text[m_pos] == ']') return ++m_pos, true;
                return Fail("expected ',' or ']'");
            }
        }
        if (c == '"') {
            out.m_type = Json::Type::String;
            return String(out.m_string);
        }
        if (c == 't') { out.m_type = Json::Type::Bool; out.m_bool = true; return Literal("true"); }
        if (c == 'f') { out.m_type = Json::Type::Bool; return Literal("false"); }
        if (c == 'n') return Literal("null");
        std::size_t end = m_pos;
        while (end < m_text.size() && std::string_view("+-0123456789.eE").find(m_text[end]) !=
                                          std::string_view::npos)
            ++end;
        if (end == m_pos) return Fail("unexpected character");
        std::string number(m_text.substr(m_pos, end - m_pos));
        char* stop = nullptr;
        out.m_number = std::strtod(number.c_str(), &stop);
        if (stop != number.c_str() + number.size()) return Fail("bad number");
        out.m_type = Json::Type::Number;
        m_pos = end;
        return true;
    }

    std::string_view m_text;
    std::size_t m_pos = 0;
};

bool Json::Parse(std::string_view text, Json& out, std::string* error) {
    JsonParser parser(text);
    Json value;
    if (!parser.Document(value)) {
        out = Json();
        if (error) *error = parser.error;
        return false;
    }
    out = std::move(value);
    return true;
}

const std::string& Json::Str() const {
    static const std::string empty;
    return m_type == Type::String ? m_string : empty;
}

const Json& Json::operator[](std::string_view name) const {
    for (const auto& [key, value] : m_members)
        if (key == name) return value;
    return NullValue();
}

bool Json::Has(std::string_view name) const {
    for (const auto& member : m_members)
        if (member.first == name) return true;
    return false;
}

const Json& Json::operator[](std::size_t index) const {
    return index < m_items.size() ? m_items[index] : NullValue();
}

std::string JsonQuote(std::string_view text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20) {
                static const char hex[] = "0123456789abcdef";
                out += "\\u00";
                out += hex[c >> 4];
                out += hex[c & 15];
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    return out + "\"";
}

std::string CanonicalJson(const Json& value) {
    switch (value.GetType()) {
    case Json::Type::Null: return "null";
    case Json::Type::Bool: return value.Bool() ? "true" : "false";
    case Json::Type::Number: {
        const double n = value.Number();
        if (n == static_cast<double>(static_cast<long long>(n))) return std::to_string(static_cast<long long>(n));
        return std::to_string(n);
    }
    case Json::Type::String: return JsonQuote(value.Str());
    case Json::Type::Array: {
        std::string out = "[";
        for (const Json& item : value.Items()) out += (out.size() > 1 ? "," : "") + CanonicalJson(item);
        return out + "]";
    }
    case Json::Type::Object: {
        std::map<std::string, std::string> members;
        for (const auto& [name, member] : value.Members()) members[name] = CanonicalJson(member);
        std::string out = "{";
        for (const auto& [name, text] : members) out += (out.size() > 1 ? "," : "") + JsonQuote(name) + ":" + text;
        return out + "}";
    }
    }
    return "?";
}

}  // namespace kes::test
