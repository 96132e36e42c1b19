// One JSON value that owns its children, the reader that makes it from wide text, and a compact
// writer. The agent reads the DCV tool's output, the CCCraft web replies and the CCCraft
// locator's output with it.
#pragma once
#include <map>
#include <memory>
#include <string>
#include <vector>

enum class JsonType { Null = 0, String = 1, Bool = 2, Number = 3, Array = 4, Object = 5 };

class JsonValue;
using JsonArray = std::vector<JsonValue*>;
// Ordered by member name in code-unit order; one entry per name.
using JsonObject = std::map<std::u16string, JsonValue*>;

class JsonValue {
public:
    JsonValue() = default;  // null
    explicit JsonValue(const char16_t* text);
    explicit JsonValue(std::u16string text);
    explicit JsonValue(bool value);
    explicit JsonValue(double value);
    // These take over the container's pointers: the caller no longer frees the elements.
    explicit JsonValue(JsonArray array);
    explicit JsonValue(JsonObject object);
    ~JsonValue();
    JsonValue(const JsonValue&) = delete;
    JsonValue& operator=(const JsonValue&) = delete;

    JsonType GetType() const { return m_type; }
    bool IsNull() const { return m_type == JsonType::Null; }
    bool IsString() const { return m_type == JsonType::String; }
    bool IsBool() const { return m_type == JsonType::Bool; }
    bool IsNumber() const { return m_type == JsonType::Number; }
    bool IsArray() const { return m_type == JsonType::Array; }
    bool IsObject() const { return m_type == JsonType::Object; }

    // Accessors do not check the kind: callers test it with the matching Is first.
    const std::u16string& AsString() const { return m_string; }
    bool AsBool() const { return m_bool; }
    double AsNumber() const { return m_number; }
    const JsonArray& AsArray() const { return m_array; }
    const JsonObject& AsObject() const { return m_object; }

    // Compact, without whitespace; members in name order; a non-finite number is null.
    std::u16string ToJsonText() const;

private:
    JsonType m_type = JsonType::Null;
    std::u16string m_string;
    bool m_bool = false;
    double m_number = 0;
    JsonArray m_array;
    JsonObject m_object;
};

// The value of a whole text, or null when the text is not one JSON value (nothing is left over).
std::unique_ptr<JsonValue> ParseJson(const char16_t* text);
// The same for 8-bit text in the ANSI code page (UTF-8); null when it does not convert.
std::unique_ptr<JsonValue> ParseJsonMultiByte(const char* text);
std::u16string JsonToText(const JsonValue* value);  // empty for none
std::u16string JsonQuoteString(const std::u16string& text);
