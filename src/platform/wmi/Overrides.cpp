// Test files under the root that answer a class in place of Linux: "wmi/<Class>.txt".
#include "platform/rt/Root.h"
#include "platform/text/Text.h"
#include "platform/wmi/WmiInternal.h"

#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

namespace win::wmi {
namespace {

// The mutex guards `next`, which both OverrideAnswer and the root-change callback touch, possibly
// from different threads.
struct Turns {
    std::mutex lock;
    std::map<std::u16string, unsigned> next;  // per class (lower case): the answer the next query takes
};

// Built on the first call, which C++ makes safe when several threads arrive together. Since the
// object is not deleted, the callback can hold a raw pointer to it. A change of root drops all
// positions, so each class starts again from the first section of its file under the new root.
Turns& TheTurns() {
    static Turns* turns = [] {
        auto* t = new Turns;  // lives for the process
        test::OnRootChanged([t] {
            std::lock_guard<std::mutex> g(t->lock);
            t->next.clear();
        });
        return t;
    }();
    return *turns;
}

std::u16string Lower(std::u16string_view text) {
    std::u16string out(text);
    for (char16_t& c : out) c = towlower(c);
    return out;
}

// Names match exactly, in lower case. The "[]" suffix is cut before the lookup and comes back as
// the array flag: "uint8[]" gives 17 | 0x2000 = 0x2011. An unknown name gives plain CIM_EMPTY even
// with "[]", which the caller takes as "no type given".
CIMTYPE TypeNamed(std::string name) {
    CIMTYPE array = 0;
    if (name.size() > 2 && name.compare(name.size() - 2, 2, "[]") == 0) {
        array = CIM_FLAG_ARRAY;
        name.resize(name.size() - 2);
    }
    static const std::map<std::string, CIMTYPE> names = {
        {"string", CIM_STRING}, {"boolean", CIM_BOOLEAN}, {"sint8", CIM_SINT8},     {"uint8", CIM_UINT8},
        {"sint16", CIM_SINT16}, {"uint16", CIM_UINT16},   {"sint32", CIM_SINT32},   {"uint32", CIM_UINT32},
        {"sint64", CIM_SINT64}, {"uint64", CIM_UINT64},   {"real32", CIM_REAL32},   {"real64", CIM_REAL64},
        {"datetime", CIM_DATETIME}, {"reference", CIM_REFERENCE}};
    const auto it = names.find(name);
    return it == names.end() ? CIM_EMPTY : (it->second | array);
}

// Base 0 lets the prefix choose the radix: "16" and "0x10" both give 16, while a leading zero
// means octal, so "010" gives 8. Text that does not start with a number gives 0.
std::int64_t Integer(const std::string& text) { return std::strtoll(text.c_str(), nullptr, 0); }

std::vector<std::string> SplitCommas(const std::string& text) {
    std::vector<std::string> parts;
    // Empty text is an array without elements. Blanks around commas are kept, "a,,b" gives three
    // parts, and a trailing comma adds none.
    if (text.empty()) return parts;
    std::string part;
    std::istringstream in(text);
    while (std::getline(in, part, ',')) parts.push_back(part);
    return parts;
}

Value Parse(const std::string& text, CIMTYPE type) {
    const CIMTYPE element = type & ~CIM_FLAG_ARRAY;
    const VARTYPE vt = VariantTypeOf(element);
    if (type & CIM_FLAG_ARRAY) {
        if (vt == VT_BSTR) {
            std::vector<std::u16string> texts;
            for (const std::string& p : SplitCommas(text)) texts.push_back(Utf8ToUtf16(p));
            Value v = Value::Texts(std::move(texts));
            // Texts marks its result as a string array; the real type is put back so that, say, a
            // uint64[] is still reported as one.
            v.type = type;
            return v;
        }
        std::vector<std::int64_t> numbers;
        // The packed hex form needs the prefix and no comma: "0x0a0b" gives 10 and 11, whereas
        // "0x0a,0x0b" goes through the comma split. An odd last digit is dropped.
        if (element == CIM_UINT8 && text.rfind("0x", 0) == 0 && text.find(',') == std::string::npos) {
            for (std::size_t i = 2; i + 1 < text.size(); i += 2)
                numbers.push_back(std::strtol(text.substr(i, 2).c_str(), nullptr, 16));
        } else {
            for (const std::string& p : SplitCommas(text)) numbers.push_back(Integer(p));
        }
        return Value::Numbers(std::move(numbers), element);
    }
    if (vt == VT_BSTR) return Value::Text(Utf8ToUtf16(text), type);
    if (vt == VT_BOOL) return Value::Bool(text == "true" || text == "TRUE" || text == "1");
    return Value::Number(Integer(text), type);
}

// One answer of the file. Pairs stay raw text, names still with any ":type" suffix, because typing
// them needs the ClassDef that only OverrideAnswer has.
struct Section {
    HRESULT refused = S_OK;
    HRESULT failure = S_OK;
    LONG methodResult = 0;
    std::vector<std::vector<std::pair<std::string, std::string>>> blocks;
};

std::vector<Section> ReadFile(const std::string& path, bool& exists) {
    std::ifstream in(path);
    exists = static_cast<bool>(in);
    // There is one section from the start, so sections.back() is valid and the caller's size() - 1
    // cannot wrap, even for an empty file.
    std::vector<Section> sections(1);
    if (!exists) return sections;
    bool open = false;  // a block is being filled
    std::string line;
    while (std::getline(in, line)) {
        // Files with CRLF line ends leave a '\r' here; with it, blank lines and "----" would go
        // unrecognised.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line == "----") {
            sections.emplace_back();
            open = false;
            continue;
        }
        // A blank line only closes the block. The next property opens a new one, so several blank
        // lines in a row make no empty instances.
        if (line.empty()) {
            open = false;
            continue;
        }
        if (line[0] == ';' || line[0] == '#') continue;
        const std::size_t eq = line.find('=');
        // The first '=' splits the line, so later ones belong to the value. Without any, the whole
        // line is the name and the value is empty.
        std::string name = line.substr(0, eq);
        std::string value = eq == std::string::npos ? std::string() : line.substr(eq + 1);
        Section& s = sections.back();
        if (name == "!ExecQuery") {
            // Codes such as 0x80041010 lie above the signed 32-bit range, so they are read as
            // unsigned and then cast. The "!" lines affect just the section they stand in and
            // neither open nor close a block.
            s.refused = static_cast<HRESULT>(std::strtoul(value.c_str(), nullptr, 0));
        } else if (name == "!Next") {
            s.failure = static_cast<HRESULT>(std::strtoul(value.c_str(), nullptr, 0));
        } else if (name == "!ReturnValue") {
            s.methodResult = static_cast<LONG>(Integer(value));
        } else {
            if (!open) s.blocks.emplace_back();
            open = true;
            s.blocks.back().emplace_back(std::move(name), std::move(value));
        }
    }
    return sections;
}

}  // namespace

// The file is read anew on each call, so an edit shows in the next query. When there is no file,
// neither the answer nor the class's turn is touched.
bool OverrideAnswer(const ClassDef& def, bool advance, Answer& answer) {
    bool exists = false;
    const std::vector<Section> sections =
        ReadFile(PlatformRoot() + "/wmi/" + Utf16ToUtf8(def.name) + ".txt", exists);
    if (!exists) return false;
    unsigned turn = 0;
    {
        Turns& t = TheTurns();
        std::lock_guard<std::mutex> g(t.lock);
        unsigned& next = t.next[Lower(def.name)];
        turn = next;
        if (advance) ++next;
    }
    // Past the end the last section repeats: with three sections, turns 0, 1, 2, 3, 4 take
    // sections 0, 1, 2, 2, 2.
    const Section& s = sections[std::min<std::size_t>(turn, sections.size() - 1)];
    answer.refused = s.refused;
    answer.failure = s.failure;
    answer.methodResult = s.methodResult;
    for (const auto& block : s.blocks) {
        Instance instance;
        instance.className = def.name;
        for (const auto& [rawName, text] : block) {
            std::string name = rawName;
            CIMTYPE type = CIM_EMPTY;
            // Only the name is searched, so colons in a value such as a MAC address do no harm.
            // "Model:sint32" becomes the name "Model" with type CIM_SINT32.
            if (const std::size_t colon = name.find(':'); colon != std::string::npos) {
                type = TypeNamed(name.substr(colon + 1));
                name.resize(colon);
            }
            const std::u16string wide = Utf8ToUtf16(name);
            // The type comes from the suffix first, then the class's schema, then string as the
            // last resort.
            if (type == CIM_EMPTY) type = def.TypeOf(wide);
            if (type == CIM_EMPTY) type = CIM_STRING;
            instance.Set(wide, Parse(text, type));
        }
        answer.instances.push_back(std::move(instance));
    }
    return true;
}

}  // namespace win::wmi
