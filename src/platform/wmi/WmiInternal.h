// Inside the WMI stand-in: values, instances, class definitions and the query engine.
#pragma once
#include "platform/wmi/Wbem.h"

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace win::wmi {

// One property value; `type` is its CIM type (CIM_FLAG_ARRAY for arrays).
struct Value {
    CIMTYPE type = CIM_STRING;
    bool null = true;
    std::u16string text;               // strings, 64-bit numbers (decimal), references
    std::int64_t number = 0;           // integers and booleans
    std::vector<std::u16string> texts; // string arrays
    std::vector<std::int64_t> numbers; // integer and byte arrays

    static Value Null(CIMTYPE type) {
        Value v;
        v.type = type;
        return v;
    }
    static Value Text(std::u16string_view text, CIMTYPE type = CIM_STRING);
    static Value Number(std::int64_t number, CIMTYPE type);
    static Value Bool(bool flag);
    static Value Texts(std::vector<std::u16string> texts);
    static Value Numbers(std::vector<std::int64_t> numbers, CIMTYPE elementType);

    // The text a comparison or an object path sees; empty for null and arrays.
    std::u16string AsText() const;
};

// The variant type a CIM type is handed out as.
VARTYPE VariantTypeOf(CIMTYPE type);
// A VARIANT copy of the value (VT_NULL for null).
HRESULT ToVariant(const Value& value, VARIANT* out);
// The value a VARIANT gives a property of the given CIM type; WBEM_E_TYPE_MISMATCH otherwise.
HRESULT FromVariant(const VARIANT& in, CIMTYPE type, Value& out);

struct Property {
    std::u16string name;
    Value value;
};

struct Instance {
    std::u16string className;
    std::vector<Property> properties;

    const Value* Find(std::u16string_view name) const;
    Value* Find(std::u16string_view name);
    void Set(std::u16string_view name, Value value);
};

bool EqualsNoCase(std::u16string_view a, std::u16string_view b);

struct MethodDef {
    std::u16string name;
    std::vector<std::pair<std::u16string, CIMTYPE>> in;  // input parameters
};

// What one enumeration of a class gives.
struct Answer {
    HRESULT refused = S_OK;  // ExecQuery itself is refused with this
    HRESULT failure = S_OK;  // the facts could not be had: at ExecQuery, or at the first Next
    std::vector<Instance> instances;
    LONG methodResult = 0;   // ReturnValue of the class's methods
};

struct ClassDef {
    std::u16string name;
    std::u16string nameSpace;  // "root\cimv2" or "root\wmi", lower case
    std::u16string key;        // key property, empty for none
    std::vector<std::pair<std::u16string, CIMTYPE>> schema;
    std::function<void(Answer&)> linux;  // the answer from Linux facts
    std::vector<MethodDef> methods;

    CIMTYPE TypeOf(std::u16string_view property) const;  // CIM_EMPTY when not in the schema
};

// The classes of a namespace ("root\cimv2", "root\wmi"), looked up without regard to case.
const ClassDef* FindClass(std::u16string_view nameSpace, std::u16string_view className);
bool KnownNamespace(std::u16string_view nameSpace);

// The instances of a class: from its test file under the root when there is one, else Linux.
// Every instance carries the class's whole schema (null where unknown) and __CLASS, __RELPATH.
// `advance` false peeks at the current answer of a test file with several answers.
Answer Enumerate(const ClassDef& def, bool advance = true);
// The test file's answer; false when the class has none.
bool OverrideAnswer(const ClassDef& def, bool advance, Answer& answer);

// "Class.Key=value" as WMI writes it: strings quoted with " and \ escaped.
std::u16string RelativePath(const ClassDef& def, const Instance& instance);

// An object path "[\\server\namespace:]Class.Key=value".
struct ObjectPath {
    std::u16string className;
    std::u16string keyName;     // may be empty ("Class='x'")
    std::u16string raw;         // the value as written between its quotes
    std::u16string unescaped;   // with backslash escapes undone
};
bool ParseObjectPath(std::u16string_view text, ObjectPath& path);
bool PathMatches(const ObjectPath& path, const ClassDef& def, const Instance& instance);

// Runs a WQL query in a namespace: the instances it yields, with SELECT lists applied.
HRESULT RunQuery(std::u16string_view nameSpace, std::u16string_view query, bool immediate,
                 std::vector<Instance>& result, HRESULT& deferredFailure);

// Where the Linux facts are read from: "" (the real system) or a folder standing in for "/".
std::string FactPath(std::string_view linuxPath);

void CountQuery();

}  // namespace win::wmi
