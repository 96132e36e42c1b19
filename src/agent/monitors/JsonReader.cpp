/*
 * Reads one JSON value by recursive descent over zero-terminated UTF-16 text. ParseValue picks the
 * reader from the character at the cursor; arrays and objects call it again for their contents, so
 * the methods share one forward-moving cursor and one depth count. Failure is a null or false
 * result that passes up through the callers, with the cursor left where reading stopped. Text
 * after the value is not looked at here: the caller checks for it with SkipWhitespace.
 */
#include "agent/monitors/JsonReader.h"

#include <cmath>
#include <vector>

namespace {

bool IsDigit(char16_t c) { return c >= u'0' && c <= u'9'; }

// Gives 0 to 15 for a hex digit, so 'c' is 2 + 10 = 12. Other characters give -1, the terminating
// zero included, which stops ReadString before it runs past the end.
int HexDigit(char16_t c) {
    if (c >= u'0' && c <= u'9') return c - u'0';
    if (c >= u'A' && c <= u'F') return c - u'A' + 10;
    if (c >= u'a' && c <= u'f') return c - u'a' + 10;
    return -1;
}

// Frees what a container read so far points to, when its read fails.
struct Owned {
    // Owning pointers while a container is incomplete. On success the list must be emptied before
    // it goes out of scope, or the finished container would point to deleted values; a null entry
    // is harmless.
    std::vector<JsonValue*> values;
    ~Owned() {
        for (JsonValue* v : values) delete v;
    }
};

}  // namespace

bool JsonReader::SkipWhitespace() {
    while (*m_cursor == u' ' || *m_cursor == u'\t' || *m_cursor == u'\r' || *m_cursor == u'\n') ++m_cursor;
    return *m_cursor != 0;
}

bool JsonReader::Word(const char* word) {
    std::size_t n = 0;
    for (; word[n]; ++n) {
        // Stopping at the zero keeps the comparison inside a text shorter than the word.
        if (m_cursor[n] == 0) return false;
        char16_t c = m_cursor[n];
        if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c + (u'a' - u'A'));
        if (c != static_cast<char16_t>(word[n])) return false;
    }
    // The cursor moves on a full match alone, so ParseValue can try one word after another from
    // the same place. What follows the word is left to the caller: "trues" reads as true and
    // leaves the "s".
    m_cursor += n;
    return true;
}

std::unique_ptr<JsonValue> JsonReader::ParseValue() {
    const char16_t c = *m_cursor;
    if (c == u'"') {
        ++m_cursor;
        std::u16string text;
        if (!ReadString(text)) return nullptr;
        return std::make_unique<JsonValue>(std::move(text));
    }
    if (Word("true")) return std::make_unique<JsonValue>(true);
    if (Word("false")) return std::make_unique<JsonValue>(false);
    if (Word("null")) return std::make_unique<JsonValue>();
    if (c == u'-' || IsDigit(c)) return ReadNumber();
    if (c == u'[' || c == u'{') {
        // Counts the containers open around the cursor. The 513th nested one is refused before it
        // recurses, and the count drops again whether the inner read succeeds or fails.
        if (m_depth >= kMaxDepth) return nullptr;
        ++m_depth;
        ++m_cursor;
        std::unique_ptr<JsonValue> value = c == u'[' ? ReadArray() : ReadObject();
        --m_depth;
        return value;
    }
    return nullptr;
}

bool JsonReader::ReadString(std::u16string& text) {
    for (;;) {
        const char16_t c = *m_cursor;
        if (c == 0) return false;
        ++m_cursor;
        if (c == u'"') return true;
        if (c == u'\\') {
            const char16_t e = *m_cursor;
            if (e == 0) return false;
            ++m_cursor;
            switch (e) {
                case u'"': case u'/': case u'\\': text += e; break;
                case u'b': text += u'\b'; break;
                case u'f': text += u'\f'; break;
                case u'n': text += u'\n'; break;
                case u'r': text += u'\r'; break;
                case u't': text += u'\t'; break;
                case u'u': {
                    unsigned unit = 0;
                    for (int i = 0; i < 4; ++i) {
                        const int d = HexDigit(*m_cursor);
                        if (d < 0) return false;  // also at the end of the text
                        // For the digits 00E9 the unit runs 0, 0, 14, 14 * 16 + 9 = 233.
                        unit = unit * 16 + static_cast<unsigned>(d);
                        ++m_cursor;
                    }
                    // Surrogates are appended as they come, without pairing, so an escaped pair
                    // becomes two units.
                    text += static_cast<char16_t>(unit);
                    break;
                }
                default: return false;
            }
            continue;
        }
        // A raw control character ends the parse, except the tab, which joins the text.
        if (c < 0x20 && c != u'\t') return false;
        text += c;
    }
}

double JsonReader::ReadDigits() {
    // A double, so a long run of digits grows towards infinity where an integer would overflow.
    double value = 0;
    while (IsDigit(*m_cursor)) value = value * 10 + (*m_cursor++ - u'0');
    return value;
}

double JsonReader::ReadFraction() {
    // The digits "25" add 2 * 0.1 and then 5 * 0.01, about 0.25.
    double value = 0, scale = 0.1;
    while (IsDigit(*m_cursor)) {
        value += (*m_cursor++ - u'0') * scale;
        scale *= 0.1;
    }
    return value;
}

std::unique_ptr<JsonValue> JsonReader::ReadNumber() {
    bool negative = false;
    if (*m_cursor == u'-') {
        negative = true;
        ++m_cursor;
    }
    double value = 0;
    // A leading zero stands alone: "01" reads as 0 and leaves the "1", which the caller then
    // refuses as leftover text.
    if (*m_cursor == u'0') {
        ++m_cursor;
    } else if (*m_cursor >= u'1' && *m_cursor <= u'9') {
        value = ReadDigits();
    } else {
        return nullptr;
    }
    if (*m_cursor == u'.') {
        ++m_cursor;
        if (!IsDigit(*m_cursor)) return nullptr;
        value += ReadFraction();
    }
    if (*m_cursor == u'e' || *m_cursor == u'E') {
        ++m_cursor;
        bool down = false;
        if (*m_cursor == u'+' || *m_cursor == u'-') down = *m_cursor++ == u'-';
        if (!IsDigit(*m_cursor)) return nullptr;
        const double exponent = ReadDigits();
        // Must come before the cast to int below, which a larger double could overflow. The bound
        // holds for both signs.
        if (exponent > kMaxExponent) return nullptr;
        // One step of ten per exponent unit: 2e-2 goes 2, 0.2, 0.02.
        for (int i = 0; i < static_cast<int>(exponent); ++i) value = down ? value / 10 : value * 10;
    }
    return std::make_unique<JsonValue>(negative ? -value : value);
}

std::unique_ptr<JsonValue> JsonReader::ReadArray() {
    Owned elements;
    for (;;) {
        if (AtEnd() || !SkipWhitespace()) return nullptr;
        // Accepted before the first element alone. After a comma the bracket goes to ParseValue,
        // which fails on it, so "[1,]" is refused.
        if (elements.values.empty() && *m_cursor == u']') {
            ++m_cursor;
            return std::make_unique<JsonValue>(JsonArray());
        }
        std::unique_ptr<JsonValue> element = ParseValue();
        if (!element) return nullptr;
        elements.values.push_back(element.release());
        if (!SkipWhitespace()) return nullptr;
        if (*m_cursor == u']') {
            ++m_cursor;
            JsonArray array;
            // The swap leaves the owner empty, so its destructor has nothing to delete.
            array.swap(elements.values);
            return std::make_unique<JsonValue>(std::move(array));
        }
        if (*m_cursor != u',') return nullptr;
        ++m_cursor;
    }
}

std::unique_ptr<JsonValue> JsonReader::ReadObject() {
    // The members' values live in `owned` until the object is whole; `object` names them.
    Owned owned;
    JsonObject object;
    for (;;) {
        if (AtEnd() || !SkipWhitespace()) return nullptr;
        if (object.empty() && owned.values.empty() && *m_cursor == u'}') {
            ++m_cursor;
            return std::make_unique<JsonValue>(JsonObject());
        }
        if (*m_cursor != u'"') return nullptr;
        ++m_cursor;
        std::u16string name;
        if (!ReadString(name)) return nullptr;
        if (!SkipWhitespace() || *m_cursor != u':') return nullptr;
        ++m_cursor;
        if (!SkipWhitespace()) return nullptr;
        std::unique_ptr<JsonValue> value = ParseValue();
        if (!value) return nullptr;
        // Indexing creates a null slot for a new name, so a filled slot means the name came
        // before. With {"k":1,"k":2} the first value is deleted and its entry in the owner nulled,
        // then the slot points to 2.
        JsonValue*& slot = object[name];
        if (slot) {
            // The last duplicate wins: the earlier value goes now.
            for (JsonValue*& v : owned.values)
                if (v == slot) {
                    delete v;
                    v = nullptr;
                }
        }
        slot = value.get();
        owned.values.push_back(value.release());
        if (!SkipWhitespace()) return nullptr;
        if (*m_cursor == u'}') {
            ++m_cursor;
            owned.values.clear();  // the object takes them over
            return std::make_unique<JsonValue>(std::move(object));
        }
        if (*m_cursor != u',') return nullptr;
        ++m_cursor;
    }
}
