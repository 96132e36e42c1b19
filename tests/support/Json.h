// A small JSON reader for what test peers write (ready lines, request records).
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kes::test {

class Json {
public:
    enum class Type { Null, Bool, Number, String, Array, Object };

    Json() = default;
    // Parses one JSON text; false (and the value Null) when it is not valid JSON.
    static bool Parse(std::string_view text, Json& out, std::string* error = nullptr);

    Type GetType() const { return m_type; }
    bool IsNull() const { return m_type == Type::Null; }
    bool IsObject() const { return m_type == Type::Object; }
    bool IsArray() const { return m_type == Type::Array; }
    bool IsString() const { return m_type == Type::String; }

    // Readers are lenient: another type reads as false, 0, "" or an empty list.
    bool Bool() const { return m_type == Type::Bool && m_bool; }
    double Number() const { return m_type == Type::Number ? m_number : 0; }
    std::int64_t Int() const { return static_cast<std::int64_t>(Number()); }
    const std::string& Str() const;

    // Object members in file order; a missing member is a Null value.
    const Json& operator[](std::string_view name) const;
    bool Has(std::string_view name) const;
    const std::vector<std::pair<std::string, Json>>& Members() const { return m_members; }

    // Array items; an index out of range is a Null value.
    const Json& operator[](std::size_t index) const;
    const std::vector<Json>& Items() const { return m_items; }
    std::size_t Size() const { return m_type == Type::Array ? m_items.size() : m_members.size(); }

private:
    friend class JsonParser;
    Type m_type = Type::Null;
    bool m_bool = false;
    double m_number = 0;
    std::string m_string;
    std::vector<Json> m_items;
    std::vector<std::pair<std::string, Json>> m_members;
};

// JSON text of a string, quoted and escaped, for writing scenarios.
std::string JsonQuote(std::string_view text);
// The value as JSON text with object members sorted by name and integral numbers without a
// fraction, for comparing replies whole.
std::string CanonicalJson(const Json& value);

}  // namespace kes::test
