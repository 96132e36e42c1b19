/*
 * Converts property values between the CIM-typed Value, the VARIANTs of the COM interface and the
 * text in object paths, and finds properties by name. VariantTypeOf is the pivot: its result tells
 * which field of a Value holds the data, and ToVariant, FromVariant, AsText and RelativePath
 * branch on it. It treats 64-bit integers as strings, so those need their decimal text filled in.
 * RelativePath writes an instance's path, ParseObjectPath takes a path apart, and PathMatches
 * compares the parts with an instance.
 */
#include "platform/text/Text.h"
#include "platform/wmi/WmiInternal.h"

#include <string>

namespace win::wmi {

Value Value::Text(std::u16string_view text, CIMTYPE type) {
    Value v;
    v.type = type;
    v.null = false;
    v.text = std::u16string(text);
    return v;
}

Value Value::Number(std::int64_t number, CIMTYPE type) {
    Value v;
    v.type = type;
    v.null = false;
    // ToVariant and AsText read `text` for 64-bit types, so it must be set along with `number`.
    // The unsigned cast matters for the upper half of the range: -1 as CIM_UINT64 becomes
    // "18446744073709551615".
    if (type == CIM_UINT64 || type == CIM_SINT64)
        v.text = Utf8ToUtf16(type == CIM_UINT64 ? std::to_string(static_cast<std::uint64_t>(number))
                                                : std::to_string(number));
    v.number = number;
    return v;
}

Value Value::Bool(bool flag) { return Number(flag ? 1 : 0, CIM_BOOLEAN); }

Value Value::Texts(std::vector<std::u16string> texts) {
    Value v;
    v.type = CIM_STRING | CIM_FLAG_ARRAY;
    v.null = false;
    v.texts = std::move(texts);
    return v;
}

// Meant for element types that do not map to VT_BSTR. ToVariant takes `texts` for the others,
// 64-bit integers included, and would find an empty array here.
Value Value::Numbers(std::vector<std::int64_t> numbers, CIMTYPE elementType) {
    Value v;
    v.type = elementType | CIM_FLAG_ARRAY;
    v.null = false;
    v.numbers = std::move(numbers);
    return v;
}

std::u16string Value::AsText() const {
    if (null || (type & CIM_FLAG_ARRAY)) return {};
    switch (VariantTypeOf(type)) {
    case VT_BSTR: return text;
    case VT_BOOL: return number ? u"TRUE" : u"FALSE";
    default: return Utf8ToUtf16(std::to_string(number));
    }
}

// The array flag is masked off, so an array type gives the variant type of its elements. uint16
// needs VT_I4 because 65535 does not fit a signed 16-bit VT_I2; uint32 shares VT_I4 by bit
// pattern, so 4294967295 is handed out as -1.
VARTYPE VariantTypeOf(CIMTYPE type) {
    switch (type & ~CIM_FLAG_ARRAY) {
    case CIM_SINT32:
    case CIM_UINT32:
    case CIM_UINT16: return VT_I4;
    case CIM_SINT16:
    case CIM_SINT8: return VT_I2;
    case CIM_UINT8: return VT_UI1;
    case CIM_BOOLEAN: return VT_BOOL;
    case CIM_REAL32: return VT_R4;
    case CIM_REAL64: return VT_R8;
    default: return VT_BSTR;  // strings, 64-bit numbers, dates and references
    }
}

HRESULT ToVariant(const Value& value, VARIANT* out) {
    // This overwrites `out` without freeing what it held, so the caller must not pass a VARIANT
    // that still owns something. The type is then set only once the data is in place: after a
    // failure `out` is still VT_EMPTY and has nothing to release.
    VariantInit(out);
    if (value.null) {
        out->vt = VT_NULL;
        return S_OK;
    }
    const VARTYPE vt = VariantTypeOf(value.type);
    if (value.type & CIM_FLAG_ARRAY) {
        const std::size_t count = vt == VT_BSTR ? value.texts.size() : value.numbers.size();
        SAFEARRAY* a = SafeArrayCreateVector(vt, 0, static_cast<ULONG>(count));
        if (!a) return E_OUTOFMEMORY;
        for (std::size_t i = 0; i < count; ++i) {
            LONG index = static_cast<LONG>(i);
            HRESULT hr = S_OK;
            if (vt == VT_BSTR) {
                BSTR b = SysAllocStringLen(value.texts[i].data(), static_cast<UINT>(value.texts[i].size()));
                hr = b ? SafeArrayPutElement(a, &index, b) : E_OUTOFMEMORY;
                // SafeArrayPutElement stores its own copy of a BSTR, so this one is freed on
                // success and failure alike; freeing null does nothing.
                SysFreeString(b);
            } else if (vt == VT_UI1) {
                BYTE b = static_cast<BYTE>(value.numbers[i]);
                hr = SafeArrayPutElement(a, &index, &b);
            } else if (vt == VT_I2) {
                SHORT s = static_cast<SHORT>(value.numbers[i]);
                hr = SafeArrayPutElement(a, &index, &s);
            } else if (vt == VT_BOOL) {
                VARIANT_BOOL s = value.numbers[i] ? VARIANT_TRUE : VARIANT_FALSE;
                hr = SafeArrayPutElement(a, &index, &s);
            } else {
                LONG l = static_cast<LONG>(value.numbers[i]);
                hr = SafeArrayPutElement(a, &index, &l);
            }
            if (FAILED(hr)) {
                // Destroying the array also frees the strings already stored in it.
                SafeArrayDestroy(a);
                return hr;
            }
        }
        out->vt = static_cast<VARTYPE>(VT_ARRAY | vt);
        out->parray = a;
        return S_OK;
    }
    switch (vt) {
    case VT_BSTR:
        out->bstrVal = SysAllocStringLen(value.text.data(), static_cast<UINT>(value.text.size()));
        if (!out->bstrVal) return E_OUTOFMEMORY;
        break;
    case VT_I4: out->lVal = static_cast<LONG>(value.number); break;
    case VT_I2: out->iVal = static_cast<SHORT>(value.number); break;
    case VT_UI1: out->bVal = static_cast<BYTE>(value.number); break;
    case VT_BOOL: out->boolVal = value.number ? VARIANT_TRUE : VARIANT_FALSE; break;
    case VT_R4: out->fltVal = static_cast<float>(value.number); break;
    default: out->dblVal = static_cast<double>(value.number); break;
    }
    out->vt = vt;
    return S_OK;
}

// The VARIANT's type must be exactly the one VariantTypeOf names; nothing is coerced, so a VT_I4
// for a CIM_SINT16 property is a mismatch. Null and empty VARIANTs fit any type and give a null
// that keeps it. On a mismatch `out` is left as it was.
HRESULT FromVariant(const VARIANT& in, CIMTYPE type, Value& out) {
    if (in.vt == VT_NULL || in.vt == VT_EMPTY) {
        out = Value::Null(type);
        return S_OK;
    }
    const VARTYPE vt = VariantTypeOf(type);
    if (type & CIM_FLAG_ARRAY) {
        if (in.vt != (VT_ARRAY | vt) || !in.parray) return WBEM_E_TYPE_MISMATCH;
        Value v = Value::Null(type);
        v.null = false;
        // Bounds are inclusive and the lower one need not be 0. Starting at 0 and -1 makes the
        // loop run zero times if the bounds cannot be read.
        LONG low = 0, high = -1;
        SafeArrayGetLBound(in.parray, 1, &low);
        SafeArrayGetUBound(in.parray, 1, &high);
        for (LONG i = low; i <= high; ++i) {
            LONG index = i;
            if (vt == VT_BSTR) {
                BSTR b = nullptr;
                if (FAILED(SafeArrayGetElement(in.parray, &index, &b))) return WBEM_E_TYPE_MISMATCH;
                // SafeArrayGetElement returns a copy of the string that must be freed here. A null
                // BSTR counts as an empty string, with length 0.
                v.texts.emplace_back(b ? b : u"", SysStringLen(b));
                SysFreeString(b);
            } else {
                std::int64_t n = 0;
                if (vt == VT_UI1) {
                    BYTE b = 0;
                    SafeArrayGetElement(in.parray, &index, &b);
                    n = b;
                } else if (vt == VT_I2 || vt == VT_BOOL) {
                    SHORT s = 0;
                    SafeArrayGetElement(in.parray, &index, &s);
                    // VARIANT_TRUE is -1, so booleans are brought to the 0 or 1 that Value::Bool
                    // stores.
                    n = vt == VT_BOOL ? (s != 0) : s;
                } else {
                    LONG l = 0;
                    SafeArrayGetElement(in.parray, &index, &l);
                    n = type == (CIM_UINT32 | CIM_FLAG_ARRAY) ? static_cast<std::uint32_t>(l) : l;
                }
                v.numbers.push_back(n);
            }
        }
        out = std::move(v);
        return S_OK;
    }
    if (in.vt != vt) return WBEM_E_TYPE_MISMATCH;
    switch (vt) {
    // Taking the length from SysStringLen keeps embedded null characters. Properties of 64-bit
    // type arrive here too, as decimal text, and keep their CIM type.
    case VT_BSTR: out = Value::Text(std::u16string(in.bstrVal ? in.bstrVal : u"", SysStringLen(in.bstrVal)), type); break;
    case VT_I4:
        out = Value::Number(type == CIM_UINT32 ? static_cast<std::uint32_t>(in.lVal) : in.lVal, type);
        break;
    case VT_I2: out = Value::Number(in.iVal, type); break;
    case VT_UI1: out = Value::Number(in.bVal, type); break;
    case VT_BOOL: out = Value::Bool(in.boolVal != VARIANT_FALSE); break;
    default: return WBEM_E_TYPE_MISMATCH;
    }
    return S_OK;
}

// Folding works on single UTF-16 units and so cannot change the length, which is why unequal sizes
// settle it at once.
bool EqualsNoCase(std::u16string_view a, std::u16string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (towlower(a[i]) != towlower(b[i])) return false;
    return true;
}

// The pointer leads into `properties`; a Set that adds a new name may move the vector and leave it
// dangling.
const Value* Instance::Find(std::u16string_view name) const {
    for (const Property& p : properties)
        if (EqualsNoCase(p.name, name)) return &p.value;
    return nullptr;
}

Value* Instance::Find(std::u16string_view name) {
    for (Property& p : properties)
        if (EqualsNoCase(p.name, name)) return &p.value;
    return nullptr;
}

// An existing property is replaced in place and keeps its position and the spelling of its name,
// so the last of several values for one name wins.
void Instance::Set(std::u16string_view name, Value value) {
    if (Value* v = Find(name)) {
        *v = std::move(value);
        return;
    }
    properties.push_back({std::u16string(name), std::move(value)});
}

CIMTYPE ClassDef::TypeOf(std::u16string_view property) const {
    for (const auto& [name, type] : schema)
        if (EqualsNoCase(name, property)) return type;
    return CIM_EMPTY;
}

std::u16string RelativePath(const ClassDef& def, const Instance& instance) {
    // A class without a key property has a single instance, written "Class=@".
    if (def.key.empty()) return def.name + u"=@";
    const Value* key = instance.Find(def.key);
    std::u16string path = def.name + u"." + def.key + u"=";
    if (!key || key->null) return path + u"NULL";
    // Numbers and booleans go unquoted, as in Index=3. 64-bit integers map to VT_BSTR and are
    // therefore quoted like strings.
    if (VariantTypeOf(key->type) != VT_BSTR) return path + key->AsText();
    path += u'"';
    for (char16_t c : key->text) {
        // Quotes and backslashes get a backslash in front, which ParseObjectPath undoes: a key of
        // C:\a is written "C:\\a".
        if (c == u'"' || c == u'\\') path += u'\\';
        path += c;
    }
    return path + u'"';
}

bool ParseObjectPath(std::u16string_view text, ObjectPath& path) {
    // Clears what an earlier parse left. When the function returns false, the path may be partly
    // filled and should not be used.
    path = ObjectPath{};
    if (text.substr(0, 2) == u"\\\\") {  // \\server\namespace:Class...
        const std::size_t colon = text.find(u':');
        if (colon == std::u16string_view::npos) return false;
        // The server and namespace are dropped without being checked: \\.\root\cimv2:Class.Key=1
        // goes on as Class.Key=1.
        text.remove_prefix(colon + 1);
    }
    while (!text.empty() && iswspace(text.front())) text.remove_prefix(1);
    while (!text.empty() && iswspace(text.back())) text.remove_suffix(1);
    const std::size_t eq = text.find(u'=');
    if (eq == std::u16string_view::npos) {  // a class path
        path.className = std::u16string(text);
        return !path.className.empty();
    }
    std::u16string_view left = text.substr(0, eq);
    std::u16string_view value = text.substr(eq + 1);
    // The dot is looked for only left of the first '=', so dots and further '=' signs in the value
    // do not disturb the split. Without a dot, as in Class='x', keyName stays empty.
    const std::size_t dot = left.find(u'.');
    path.className = std::u16string(left.substr(0, dot));
    if (dot != std::u16string_view::npos) path.keyName = std::u16string(left.substr(dot + 1));
    while (!path.keyName.empty() && iswspace(path.keyName.back())) path.keyName.pop_back();
    while (!path.className.empty() && iswspace(path.className.back())) path.className.pop_back();
    while (!value.empty() && iswspace(value.front())) value.remove_prefix(1);
    if (path.className.empty() || value.empty()) return false;
    if (value.front() == u'\'' || value.front() == u'"') {
        const char16_t quote = value.front();
        // The raw text runs to the last quote, so that a path written without escapes
        // ('\\.\PHYSICALDRIVE0') reads as written.
        const std::size_t end = value.rfind(quote);
        // The only quote found is the opening one, so the value is not closed. An empty value ''
        // has its last quote at 1 and passes.
        if (end == 0) return false;
        path.raw = std::u16string(value.substr(1, end - 1));
        for (std::size_t i = 0; i < path.raw.size(); ++i) {
            // A backslash is skipped and the character after it kept as is; one at the very end
            // stays. Written without escapes, \\.\PHYSICALDRIVE0 turns into \.PHYSICALDRIVE0 here,
            // which is why `raw` is kept beside it.
            if (path.raw[i] == u'\\' && i + 1 < path.raw.size()) ++i;
            path.unescaped += path.raw[i];
        }
    } else {
        path.raw = path.unescaped = std::u16string(value);
    }
    return true;
}

bool PathMatches(const ObjectPath& path, const ClassDef& def, const Instance& instance) {
    if (!EqualsNoCase(path.className, def.name)) return false;
    // A path that names no key property is taken to mean the class's own key.
    if (!path.keyName.empty() && !EqualsNoCase(path.keyName, def.key)) return false;
    const Value* key = instance.Find(def.key);
    // A missing or null key matches no path, not even the "=NULL" one that RelativePath writes for
    // it.
    if (!key || key->null) return false;
    const std::u16string text = key->AsText();
    // Either reading of the value may match, so both escaped and unescaped spellings find the
    // instance. Case is ignored in key values as well as in names.
    return EqualsNoCase(text, path.raw) || EqualsNoCase(text, path.unescaped);
}

}  // namespace win::wmi
