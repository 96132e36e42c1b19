// The JSON reader's cursor over one zero-terminated wide text. Nesting deeper than kMaxDepth
// and exponents beyond kMaxExponent fail the parse at once, so no input overflows the stack
// or scales for long.
#pragma once
#include "agent/monitors/JsonValue.h"

#include <memory>
#include <string>

class JsonReader {
public:
    static constexpr int kMaxDepth = 512;
    static constexpr double kMaxExponent = 400;

    explicit JsonReader(const char16_t* text) : m_cursor(text) {}

    // Moves over space, tab, CR and LF; false at the end of the text.
    bool SkipWhitespace();
    bool AtEnd() const { return *m_cursor == 0; }
    // The value at the cursor, or null on failure (nothing read is kept).
    std::unique_ptr<JsonValue> ParseValue();

private:
    bool ReadString(std::u16string& text);  // the cursor is just past the opening mark
    std::unique_ptr<JsonValue> ReadNumber();
    std::unique_ptr<JsonValue> ReadArray();
    std::unique_ptr<JsonValue> ReadObject();
    double ReadDigits();
    double ReadFraction();
    bool Word(const char* word);  // the word, without regard to case; the cursor moves past it

    const char16_t* m_cursor;
    int m_depth = 0;
};
