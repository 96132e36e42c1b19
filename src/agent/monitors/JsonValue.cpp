/*
 * Builds, frees and writes JSON values, and offers the entry points that parse a whole text. A
 * value holds raw pointers to its children and deletes them in its destructor, so a tree is freed
 * from its root. ParseJsonMultiByte widens its text and hands it to ParseJson, which runs a
 * JsonReader and refuses leftovers. ToJsonText recurses through the children and shares
 * JsonQuoteString between texts and member names.
 */
#include "agent/monitors/JsonValue.h"

#include "agent/monitors/JsonReader.h"
#include "platform/text/Text.h"

#include <cmath>
#include <sstream>
#include <vector>

// A null pointer makes an empty string value, not a JSON null.
JsonValue::JsonValue(const char16_t* text) : m_type(JsonType::String), m_string(text ? text : u"") {}
JsonValue::JsonValue(std::u16string text) : m_type(JsonType::String), m_string(std::move(text)) {}
JsonValue::JsonValue(bool value) : m_type(JsonType::Bool), m_bool(value) {}
JsonValue::JsonValue(double value) : m_type(JsonType::Number), m_number(value) {}
JsonValue::JsonValue(JsonArray array) : m_type(JsonType::Array), m_array(std::move(array)) {}
JsonValue::JsonValue(JsonObject object) : m_type(JsonType::Object), m_object(std::move(object)) {}

// Both containers are empty for the other kinds, so no test of the kind is needed. Deleting a
// child runs this destructor again for its own children.
JsonValue::~JsonValue() {
    for (JsonValue* v : m_array) delete v;
    for (auto& [name, v] : m_object) delete v;
}

std::u16string JsonQuoteString(const std::u16string& text) {
    static const char16_t kHex[] = u"0123456789ABCDEF";
    std::u16string out(1, u'"');
    for (char16_t c : text) {
        switch (c) {
            case u'"': out += u"\\\""; break;
            case u'/': out += u"\\/"; break;
            case u'\\': out += u"\\\\"; break;
            case u'\b': out += u"\\b"; break;
            case u'\f': out += u"\\f"; break;
            case u'\n': out += u"\\n"; break;
            case u'\r': out += u"\\r"; break;
            case u'\t': out += u"\\t"; break;
            default:
                // Control characters without a short escape take four hex digits: 0x1F becomes
                // "00", then 1 from the high four bits and F from the low four.
                if (c < 0x20) {
                    out += u"\\u00";
                    out += kHex[(c >> 4) & 0xF];
                    out += kHex[c & 0xF];
                } else {
                    out += c;
                }
        }
    }
    out += u'"';
    return out;
}

std::u16string JsonValue::ToJsonText() const {
    switch (m_type) {
        case JsonType::Null: return u"null";
        case JsonType::Bool: return m_bool ? u"true" : u"false";
        case JsonType::Number: {
            // JSON has no spelling for infinity or NaN.
            if (!std::isfinite(m_number)) return u"null";
            std::ostringstream stream;  // general notation, six significant digits
            stream << m_number;
            return win::Utf8ToUtf16(stream.str());
        }
        case JsonType::String: return JsonQuoteString(m_string);
        case JsonType::Array: {
            std::u16string out(1, u'[');
            for (std::size_t i = 0; i < m_array.size(); ++i) {
                if (i) out += u',';
                out += m_array[i]->ToJsonText();
            }
            return out + u']';
        }
        case JsonType::Object: {
            std::u16string out(1, u'{');
            bool first = true;
            for (const auto& [name, value] : m_object) {
                if (!first) out += u',';
                first = false;
                out += JsonQuoteString(name) + u':' + value->ToJsonText();
            }
            return out + u'}';
        }
    }
    return u"null";
}

std::u16string JsonToText(const JsonValue* value) { return value ? value->ToJsonText() : std::u16string(); }

std::unique_ptr<JsonValue> ParseJson(const char16_t* text) {
    if (!text) return nullptr;
    JsonReader reader(text);
    // An empty or blank text holds no value and gives null.
    if (!reader.SkipWhitespace()) return nullptr;
    std::unique_ptr<JsonValue> value = reader.ParseValue();
    if (!value) return nullptr;
    if (reader.SkipWhitespace()) return nullptr;  // something after the value
    return value;
}

std::unique_ptr<JsonValue> ParseJsonMultiByte(const char* text) {
    if (!text) return nullptr;
    // The length -1 makes the call count the terminating zero too, so the buffer ends in the zero
    // that JsonReader needs. Invalid bytes fail here instead of being replaced.
    const int needed = win::MultiByteToWideChar(win::CP_ACP, win::MB_ERR_INVALID_CHARS, text, -1, nullptr, 0);
    if (needed <= 0) return nullptr;
    std::vector<char16_t> wide(static_cast<std::size_t>(needed));
    if (win::MultiByteToWideChar(win::CP_ACP, win::MB_ERR_INVALID_CHARS, text, -1, wide.data(), needed) <= 0)
        return nullptr;
    return ParseJson(wide.data());
}
