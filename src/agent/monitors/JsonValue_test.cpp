// The JSON reader against python3's json module on one table of texts, the reader's own rules
// apart from it, its bounds, and the writer.
#include "agent/monitors/JsonValue.h"

#include "platform/text/Text.h"
#include "support/PeerProcess.h"
#include "support/TempRoot.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using win::Utf16ToUtf8;
using win::Utf8ToUtf16;

std::unique_ptr<JsonValue> Parse(const std::string& utf8) { return ParseJson(Utf8ToUtf16(utf8).c_str()); }

// One canonical line per value, the same as the python side writes: numbers to 12 significant
// digits (the two sides round differently in the last bits), strings as UTF-16 code units.
std::string Canonical(const JsonValue& v) {
    char buffer[64];
    switch (v.GetType()) {
        case JsonType::Null: return "n";
        case JsonType::Bool: return v.AsBool() ? "t" : "f";
        case JsonType::Number:
            // Adding 0.0 turns -0 into 0. For "-0" Python yields the integer 0 while this reader
            // yields a negative zero, which would print as "-0".
            std::snprintf(buffer, sizeof buffer, "d%.12g", v.AsNumber() + 0.0);
            return buffer;
        case JsonType::String: {
            std::string out = "s";
            for (char16_t c : v.AsString()) {
                // Four digits per unit keep the units apart without a separator: "ab" gives
                // s00610062.
                std::snprintf(buffer, sizeof buffer, "%04x", static_cast<unsigned>(c));
                out += buffer;
            }
            return out;
        }
        case JsonType::Array: {
            std::string out = "[";
            for (const JsonValue* e : v.AsArray()) out += Canonical(*e) + ",";
            return out + "]";
        }
        case JsonType::Object: {
            std::string out = "{";
            // The map's code-unit order matches the Python side, which sorts names by their
            // big-endian UTF-16 bytes.
            for (const auto& [name, e] : v.AsObject()) out += Canonical(JsonValue(name)) + ":" + Canonical(*e) + ",";
            return out + "}";
        }
    }
    return "?";
}

// Prints one line per input line, in order, since the test pairs them by position. True and False
// are tested before the numbers because Python's bool is a kind of int, and a refused text prints
// REFUSED so that the count still holds.
constexpr const char* kPythonCanonical = R"PY(
import json, sys
def canon(v):
    if v is None: return "n"
    if v is True: return "t"
    if v is False: return "f"
    if isinstance(v, (int, float)): return "d" + format(float(v) + 0.0, ".12g")
    if isinstance(v, str):
        units = v.encode("utf-16-be", "surrogatepass")
        return "s" + "".join("%04x" % int.from_bytes(units[i:i + 2], "big") for i in range(0, len(units), 2))
    if isinstance(v, list): return "[" + "".join(canon(e) + "," for e in v) + "]"
    keys = sorted(v, key=lambda k: k.encode("utf-16-be", "surrogatepass"))
    return "{" + "".join(canon(k) + ":" + canon(v[k]) + "," for k in keys) + "}"
for line in open(sys.argv[1], encoding="ascii"):
    text = bytes.fromhex(line.strip()).decode("utf-8")
    try:
        print(canon(json.loads(text)))
    except ValueError:
        print("REFUSED")
)PY";

class JsonTest : public kes::test::TempRoot {};

TEST_F(JsonTest, ReaderAgreesWithPythonOnAcceptingAndOnTheValue) {
    // Both sides must accept the same texts and produce the same value. For example "-12.5e1" must
    // give d-125 on both, the doubled name "k" must keep 2, and "1E400" must read as infinity.
    const std::vector<std::string> texts = {
        "  {\"a\": 1}  ", "", "   ", "[1, 2,]", "[   ]", "[]", "{}", "{ }", "[1,,2]", "[,1]", "{\"a\" 1}",
        "{\"a\":}", "{a: 1}", "{\"a\":1,}", "01", "-0", "-", "1.", "1.5", "2e-2", "2E+2", "1e", "1e+", "-12.5e1",
        ".5", "+1", "0.000001", "123456789", "1e308", "\"a\\u00e9b\"", "\"\\u00E9\"", "\"\\u12\"", "\"\\u12",
        "\"\\q\"", "\"\\/\\\\\\\"\\b\\f\\n\\r\\t\"", "\"a\nb\"", "\"\x01\"", "\"unterminated", "{\"k\":1,\"k\":2}",
        "{\"b\":1,\"a\":[true,false,null]}", "[1] x", "1 2", "{\"a\":{\"b\":{\"c\":[[[]]]}}}", "\"\xc3\xa9\xe2\x82\xac\"",
        "\"\\ud83d\\ude00\"", "\"\xf0\x9f\x98\x80\"", "[\"\\u0000\"]", "nul", "tru", "[1 2]", "{\"a\":1 \"b\":2}",
        "\"x\" ", " \r\n\t[1]\r\n", "[-]", "{\"\":0}", "-01", "0e0", "1E400",
    };
    const std::string input = RootPath() + "/texts.hex";
    {
        // The inner block closes the stream, and so writes it out, before Python opens the file.
        std::ofstream out(input);
        for (const std::string& t : texts) {
            // Hex keeps a text that holds line feeds or control bytes on one line, and an empty
            // text becomes an empty line. The unsigned type matters: a negative char would print
            // as ffffffc3 instead of c3.
            for (unsigned char c : t) {
                char hex[3];
                std::snprintf(hex, sizeof hex, "%02x", c);
                out << hex;
            }
            out << "\n";
        }
    }
    std::string output;
    // A failed run stops the test here, with the program's output as the message.
    ASSERT_EQ(kes::test::RunProgram({"/usr/bin/python3", "-c", kPythonCanonical, input}, &output), 0) << output;
    std::istringstream lines(output);
    for (const std::string& t : texts) {
        std::string expected;
        // A missing line ends the test, since from there on texts and answers would be out of
        // step.
        ASSERT_TRUE(std::getline(lines, expected)) << output;
        const auto value = Parse(t);
        EXPECT_EQ(value ? Canonical(*value) : "REFUSED", expected) << "text: " << t;
    }
}

TEST_F(JsonTest, ReadersOwnRulesWherePythonDiffers) {
    // These cases state the expected result directly. Python's json refuses "TRUE" and a raw tab
    // in a string but accepts NaN and Infinity; this reader does the reverse.
    struct Case {
        const char* text;
        const char* value;  // null: refused
    } cases[] = {
        {"TRUE", "t"},          {"False", "f"},        {"nULL", "n"},  {"[True,NULL]", "[t,n,]"},
        {"\"a\tb\"", "s006100090062"},  // a raw tab joins the text
        {"NaN", nullptr},       {"Infinity", nullptr}, {"-Infinity", nullptr},
        {"\"\\ud83d\\ude00\"", "sd83dde00"},  // a pair stays two code units
        {"\"\\ud83d\"", "sd83d"},             // a lone surrogate stays too
    };
    for (const Case& c : cases) {
        const auto value = Parse(c.text);
        if (c.value)
            EXPECT_EQ(value ? Canonical(*value) : "REFUSED", c.value) << c.text;
        else
            EXPECT_EQ(value, nullptr) << c.text;
    }
}

TEST_F(JsonTest, DeepNestingAndHugeExponentsFailAtOnce) {
    // Far more levels than the bound allows. The reader must give up at the 513th bracket rather
    // than recurse 100000 times.
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    EXPECT_EQ(Parse(deep), nullptr);
    // The same through ReadObject, whose recursion passes through member values instead of
    // elements.
    const std::string objects = [] {
        std::string s;
        for (int i = 0; i < 100000; ++i) s += "{\"a\":";
        return s + "1" + std::string(100000, '}');
    }();
    EXPECT_EQ(Parse(objects), nullptr);
    // The exponent must be refused before the scaling loop, which would otherwise run 999999999
    // times. The next line checks that a negative exponent has the same bound.
    EXPECT_EQ(Parse("1e999999999"), nullptr);
    EXPECT_EQ(Parse("[1e-999999999]"), nullptr);
    // Up to the bound both still read.
    EXPECT_NE(Parse(std::string(512, '[') + std::string(512, ']')), nullptr);
    // The innermost empty array counts as a level too, so one pair more than 512 is refused.
    EXPECT_EQ(Parse(std::string(513, '[') + std::string(513, ']')), nullptr);
    // 400 is still within the bound, but the multiplications pass the largest double near 1.8e308,
    // so the result is a number value holding infinity.
    const auto big = Parse("1e400");
    ASSERT_NE(big, nullptr);
    EXPECT_TRUE(std::isinf(big->AsNumber()));
}

TEST_F(JsonTest, MultiByteTextIsConvertedFromTheAnsiCodePage) {
    const auto value = ParseJsonMultiByte("{\"name\": \"caf\xc3\xa9\"}");
    ASSERT_NE(value, nullptr);
    // The two bytes c3 a9 become the single unit 00E9, which shows that the text was converted and
    // not widened byte by byte.
    EXPECT_EQ(value->AsObject().at(u"name")->AsString(), u"caf\u00e9");
    EXPECT_EQ(ParseJsonMultiByte("\"\xff\xfe\""), nullptr);  // not UTF-8
    EXPECT_EQ(ParseJsonMultiByte(nullptr), nullptr);
}

TEST_F(JsonTest, WriterQuotesEscapesAndOrdersMembers) {
    // The slash is escaped as well, although JSON permits it bare.
    EXPECT_EQ(Utf16ToUtf8(JsonQuoteString(u"a/b\"c")), "\"a\\/b\\\"c\"");
    EXPECT_EQ(Utf16ToUtf8(JsonQuoteString(std::u16string(1, u'\u0001'))), "\"\\u0001\"");
    // Covers the short escapes, the hex form for 1F, and a character above the control range,
    // which is written as it is.
    EXPECT_EQ(Utf16ToUtf8(JsonQuoteString(u"\b\f\n\r\t\\\u001f\u00e9")), "\"\\b\\f\\n\\r\\t\\\\\\u001F\u00e9\"");

    // The members are given as z, a, m and must come out as a, m, z.
    const auto object = Parse("{\"z\": [1.5, true, null], \"a\": \"x\", \"m\": {\"k\": 1234567}}");
    ASSERT_NE(object, nullptr);
    // Six significant digits turn 1234567 into 1.23457e+06, so written numbers need not read back
    // exactly.
    EXPECT_EQ(Utf16ToUtf8(object->ToJsonText()), "{\"a\":\"x\",\"m\":{\"k\":1.23457e+06},\"z\":[1.5,true,null]}");
    EXPECT_EQ(Utf16ToUtf8(JsonValue(std::nan("")).ToJsonText()), "null");
    EXPECT_EQ(Utf16ToUtf8(JsonValue(HUGE_VAL).ToJsonText()), "null");
    EXPECT_EQ(Utf16ToUtf8(JsonToText(nullptr)), "");

    // Containers handed to a value belong to it from then on.
    JsonArray array{new JsonValue(1.0), new JsonValue(u"two")};
    JsonObject members{{u"list", new JsonValue(std::move(array))}};
    // Destroying the owner frees the list value and, through it, both elements. A delete in this
    // test would free them twice.
    const JsonValue owner(std::move(members));
    EXPECT_EQ(Utf16ToUtf8(owner.ToJsonText()), "{\"list\":[1,\"two\"]}");
}

}  // namespace
