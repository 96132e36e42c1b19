// The COM objects of the WMI stand-in: locator, services, enumerators and class objects.
#include "platform/rt/Root.h"
#include "platform/text/Text.h"
#include "platform/wmi/WmiInternal.h"

#include <atomic>
#include <fstream>
#include <mutex>
#include <new>

namespace win::wmi {
namespace {

// Serves the COM interfaces for querying management data from in-process tables. A locator checks
// the namespace and hands out a services object. That object resolves class definitions,
// enumerates their instances, and wraps the results as class objects or as an enumerator that
// produces them on demand. This template gives the concrete classes their reference count and
// interface lookup, and each one supplies its own interface id through Own. Method calls append
// one line to a shared log under a mutex, which a test helper reads back.
template <typename Interface>
class Object : public Interface {
public:
    HRESULT QueryInterface(REFIID riid, void** object) override {
        if (!object) return E_POINTER;
        // Just two ids are answered, IUnknown and the one from Own, and both yield the same
        // pointer. A match adds a reference that the caller must release.
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, Own())) {
            *object = static_cast<Interface*>(this);
            AddRef();
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return ++m_refs; }
    ULONG Release() override {
        const ULONG left = --m_refs;
        // The decremented value is kept in a local because m_refs must not be read again once
        // another thread could have dropped the last reference.
        if (left == 0) delete this;
        return left;
    }

protected:
    // Virtual so that the delete in Release runs the derived destructor and frees its members.
    virtual ~Object() = default;
    virtual REFIID Own() const = 0;

private:
    // Starts at 1, so the creator already owns a reference. That is why a new object can be stored
    // straight into an out parameter without AddRef.
    std::atomic<ULONG> m_refs{1};
};

// A null string becomes an empty one, so callers can pass optional arguments through. The copy
// stops at the first zero character.
std::u16string Text(const BSTR text) { return text ? std::u16string(text) : std::u16string(); }

// One class plays four roles, and m_kind decides which operations are allowed: a class can
// describe methods and spawn instances, while the parameter kinds accept Put.
class ClassObject final : public Object<IWbemClassObject> {
public:
    enum Kind { InstanceKind, ClassKind, ParametersClass, ParametersInstance };

    ClassObject(Kind kind, Instance data, const ClassDef* def) : m_kind(kind), m_data(std::move(data)), m_def(def) {}

    HRESULT Get(LPCWSTR name, LONG, VARIANT* value, CIMTYPE* type, LONG* flavor) override {
        if (!name) return WBEM_E_INVALID_PARAMETER;
        // A property that exists but holds null is still found, so not-found means the name is
        // absent from this object.
        const Value* v = m_data.Find(name);
        if (!v) return WBEM_E_NOT_FOUND;
        if (value) {
            // Conversion comes before type and flavor are written, so a failed conversion leaves
            // both untouched.
            const HRESULT hr = ToVariant(*v, value);
            if (FAILED(hr)) return hr;
        }
        if (type) *type = v->type;
        if (flavor) *flavor = 0;
        return WBEM_S_NO_ERROR;
    }

    HRESULT Put(LPCWSTR name, LONG, VARIANT* value, CIMTYPE type) override {
        if (!name) return WBEM_E_INVALID_PARAMETER;
        if (m_kind == InstanceKind || m_kind == ClassKind) return WBEM_E_INVALID_OPERATION;  // facts are read-only
        Value* current = m_data.Find(name);
        if (!current) return WBEM_E_NOT_FOUND;
        // A type of 0 means the caller accepts the stored type. Any other type must equal it
        // exactly, because Put never changes a property's type or adds a new property.
        const CIMTYPE want = type ? type : current->type;
        if (want != current->type) return WBEM_E_TYPE_MISMATCH;
        Value v;
        // A null VARIANT pointer stores a typed null. The result is built in a temporary, so a
        // failed conversion leaves the old value in place.
        const HRESULT hr = value ? FromVariant(*value, want, v) : (v = Value::Null(want), S_OK);
        if (FAILED(hr)) return hr;
        *current = std::move(v);
        return WBEM_S_NO_ERROR;
    }

    HRESULT GetMethod(LPCWSTR name, LONG, IWbemClassObject** inSignature, IWbemClassObject** outSignature) override {
        // Both outputs are cleared before any check, so early returns never leave a stale pointer
        // behind.
        if (inSignature) *inSignature = nullptr;
        if (outSignature) *outSignature = nullptr;
        if (!name) return WBEM_E_INVALID_PARAMETER;
        if (m_kind != ClassKind || !m_def) return WBEM_E_INVALID_OPERATION;
        for (const MethodDef& m : m_def->methods) {
            if (!EqualsNoCase(m.name, name)) continue;
            // A method without input parameters still succeeds, but inSignature stays null.
            // Callers must test the pointer as well as the result code.
            if (inSignature && !m.in.empty()) {
                Instance params;
                params.className = u"__PARAMETERS";
                for (const auto& [p, t] : m.in) params.Set(p, Value::Null(t));
                *inSignature = new ClassObject(ParametersClass, std::move(params), nullptr);
            }
            // The output signature has the same shape for each method: a single ReturnValue,
            // matching what ExecMethod fills in.
            if (outSignature) {
                Instance params;
                params.className = u"__PARAMETERS";
                params.Set(u"ReturnValue", Value::Null(CIM_UINT32));
                *outSignature = new ClassObject(ParametersClass, std::move(params), nullptr);
            }
            return WBEM_S_NO_ERROR;
        }
        return WBEM_E_NOT_FOUND;
    }

    HRESULT SpawnInstance(LONG, IWbemClassObject** instance) override {
        if (!instance) return WBEM_E_INVALID_PARAMETER;
        *instance = nullptr;
        // Instances cannot be spawned from again. A class yields an instance, and a parameters
        // class yields a parameters instance whose values Put can then set.
        if (m_kind != ClassKind && m_kind != ParametersClass) return WBEM_E_INVALID_OPERATION;
        Instance fresh;
        fresh.className = m_data.className;
        // Names and types are copied but values start as null. Names beginning with two
        // underscores are skipped, so the __CLASS added by GetObject does not carry over.
        for (const Property& p : m_data.properties)
            if (p.name.rfind(u"__", 0) != 0) fresh.Set(p.name, Value::Null(p.value.type));
        *instance = new ClassObject(m_kind == ClassKind ? InstanceKind : ParametersInstance, std::move(fresh), m_def);
        return WBEM_S_NO_ERROR;
    }

    const Instance& Data() const { return m_data; }

protected:
    REFIID Own() const override { return IID_IWbemClassObject; }

private:
    Kind m_kind;
    Instance m_data;
    // Borrowed, not owned, so the definition must outlive this object. It is null for parameter
    // objects and for instances that come from an enumerator.
    const ClassDef* m_def;
};

// Owns a private list of instances and walks it forward once. Class objects are created as they
// are asked for, each with its own copy of the data.
class Enumerator final : public Object<IEnumWbemClassObject> {
public:
    Enumerator(std::vector<Instance> items, HRESULT failure) : m_items(std::move(items)), m_failure(failure) {}

    HRESULT Next(LONG, ULONG count, IWbemClassObject** objects, ULONG* returned) override {
        if (!objects || !returned) return WBEM_E_INVALID_PARAMETER;
        *returned = 0;
        // A deferred failure is reported on each call, not just the first. m_failure is set only
        // in the constructor, so it can be read before taking the lock.
        if (FAILED(m_failure)) return m_failure;
        std::lock_guard<std::mutex> g(m_lock);
        while (*returned < count && m_next < m_items.size())
            objects[(*returned)++] = new ClassObject(ClassObject::InstanceKind, m_items[m_next++], nullptr);
        // Asking for 5 with 3 left returns 3 objects and WBEM_S_FALSE. The next call returns 0 and
        // WBEM_S_FALSE again. Both are success codes, so the end must be detected from the count
        // or the exact code.
        return *returned == count ? WBEM_S_NO_ERROR : WBEM_S_FALSE;
    }

protected:
    REFIID Own() const override { return IID_IEnumWbemClassObject; }

private:
    std::mutex m_lock;
    std::vector<Instance> m_items;
    std::size_t m_next = 0;
    HRESULT m_failure;
};

// Formats one logged argument: NULL for a null of any type, plain text for a scalar, and braces
// for an array. The numbers 1 and 2 give {1,2}, and an empty array gives {}.
std::string ParameterText(const Value& v) {
    if (v.null) return "NULL";
    if (!(v.type & CIM_FLAG_ARRAY)) return Utf16ToUtf8(v.AsText());
    std::string out = "{";
    // String arrays keep their elements in texts and other arrays in numbers, so the length must
    // come from the same vector the loop reads.
    const std::size_t n = VariantTypeOf(v.type) == VT_BSTR ? v.texts.size() : v.numbers.size();
    for (std::size_t i = 0; i < n; ++i) {
        if (i) out += ",";
        out += VariantTypeOf(v.type) == VT_BSTR ? Utf16ToUtf8(v.texts[i]) : std::to_string(v.numbers[i]);
    }
    return out + "}";
}

// Shared by all services objects, since they append to the same file.
std::mutex g_methodLog;

class Services final : public Object<IWbemServices> {
public:
    explicit Services(std::u16string nameSpace) : m_namespace(std::move(nameSpace)) {}

    HRESULT GetObject(const BSTR objectPath, LONG, IWbemContext*, IWbemClassObject** object,
                      IWbemCallResult** callResult) override {
        if (callResult) *callResult = nullptr;
        if (!object) return WBEM_E_INVALID_PARAMETER;
        *object = nullptr;
        ObjectPath path;
        if (!ParseObjectPath(Text(objectPath), path)) return WBEM_E_INVALID_OBJECT_PATH;
        const ClassDef* def = FindClass(m_namespace, path.className);
        if (!def) return WBEM_E_NOT_FOUND;
        // A path without a key part asks for the definition. Its properties are typed nulls taken
        // from the schema, and the object keeps def so that GetMethod works on it.
        if (path.raw.empty()) {  // the class itself
            Instance shape;
            shape.className = def->name;
            for (const auto& [name, type] : def->schema) shape.Set(name, Value::Null(type));
            shape.Set(u"__CLASS", Value::Text(def->name));
            *object = new ClassObject(ClassObject::ClassKind, std::move(shape), def);
            return WBEM_S_NO_ERROR;
        }
        const Answer answer = Enumerate(*def, false);
        if (FAILED(answer.refused)) return answer.refused;
        if (FAILED(answer.failure)) return answer.failure;
        // The first match wins. The instance is copied into the new object because answer is
        // destroyed on return.
        for (const Instance& i : answer.instances)
            if (PathMatches(path, *def, i)) {
                *object = new ClassObject(ClassObject::InstanceKind, i, def);
                return WBEM_S_NO_ERROR;
            }
        return WBEM_E_NOT_FOUND;
    }

    HRESULT CreateInstanceEnum(const BSTR className, LONG flags, IWbemContext*,
                               IEnumWbemClassObject** enumerator) override {
        if (!enumerator) return WBEM_E_INVALID_PARAMETER;
        *enumerator = nullptr;
        const ClassDef* def = FindClass(m_namespace, Text(className));
        if (!def) return WBEM_E_INVALID_CLASS;
        CountQuery();
        Answer answer = Enumerate(*def);
        // A refusal is returned at once whatever the flags say, whereas a failure can be
        // postponed.
        if (FAILED(answer.refused)) return answer.refused;
        // With WBEM_FLAG_RETURN_IMMEDIATELY the call succeeds and hands back an empty enumerator
        // carrying the failure, so the caller first sees the error from Next.
        if (FAILED(answer.failure) && !(flags & WBEM_FLAG_RETURN_IMMEDIATELY)) return answer.failure;
        *enumerator = new Enumerator(FAILED(answer.failure) ? std::vector<Instance>{} : std::move(answer.instances),
                                     answer.failure);
        return WBEM_S_NO_ERROR;
    }

    HRESULT ExecQuery(const BSTR language, const BSTR query, LONG flags, IWbemContext*,
                      IEnumWbemClassObject** enumerator) override {
        if (!enumerator || !query || !language) return WBEM_E_INVALID_PARAMETER;
        *enumerator = nullptr;
        if (!EqualsNoCase(Text(language), u"WQL")) return WBEM_E_INVALID_QUERY_TYPE;
        // Counted before the query runs, so a query that RunQuery rejects still counts, while a
        // wrong language does not.
        CountQuery();
        std::vector<Instance> result;
        // Filled by RunQuery and passed to the enumerator, which reports it from Next. Errors in
        // hr end the call here instead.
        HRESULT deferred = S_OK;
        const HRESULT hr = RunQuery(m_namespace, Text(query), (flags & WBEM_FLAG_RETURN_IMMEDIATELY) != 0, result,
                                    deferred);
        if (FAILED(hr)) return hr;
        *enumerator = new Enumerator(std::move(result), deferred);
        return WBEM_S_NO_ERROR;
    }

    HRESULT ExecMethod(const BSTR objectPath, const BSTR methodName, LONG, IWbemContext*, IWbemClassObject* inParams,
                       IWbemClassObject** outParams, IWbemCallResult** callResult) override {
        if (outParams) *outParams = nullptr;
        if (callResult) *callResult = nullptr;
        if (!methodName) return WBEM_E_INVALID_PARAMETER;
        ObjectPath path;
        if (!ParseObjectPath(Text(objectPath), path)) return WBEM_E_INVALID_OBJECT_PATH;
        const ClassDef* def = FindClass(m_namespace, path.className);
        if (!def) return WBEM_E_INVALID_CLASS;
        const MethodDef* method = nullptr;
        for (const MethodDef& m : def->methods)
            if (EqualsNoCase(m.name, Text(methodName))) method = &m;
        if (!method) return WBEM_E_INVALID_METHOD;
        // Only the presence of the parameter object is checked. This also guarantees that inParams
        // is non-null in the loop below, which has no iterations when the method takes no input.
        if (!method->in.empty() && !inParams) return WBEM_E_INVALID_METHOD_PARAMETERS;
        const Answer answer = Enumerate(*def, false);
        if (FAILED(answer.refused)) return answer.refused;
        if (FAILED(answer.failure)) return answer.failure;
        // Points into answer.instances, so answer must stay alive and unmodified until the log
        // line is built.
        const Instance* target = nullptr;
        for (const Instance& i : answer.instances)
            if (PathMatches(path, *def, i)) target = &i;
        if (!target) return WBEM_E_NOT_FOUND;

        // Recorded, never performed: the machine's addresses belong to its own network set-up.
        std::string line = Utf16ToUtf8(method->name) + " " + Utf16ToUtf8(RelativePath(*def, *target));
        // Arguments are logged in declaration order, not the order the caller set them. With
        // inputs A unset and B holding 1 and 2, the line ends in A=NULL B={1,2}.
        for (const auto& [name, type] : method->in) {
            VARIANT v;
            VariantInit(&v);
            CIMTYPE t = 0;
            Value value = Value::Null(type);
            // If Get fails, for example because the property is absent, value keeps its typed null
            // and is logged as NULL.
            if (SUCCEEDED(inParams->Get(name.c_str(), 0, &v, &t, nullptr))) FromVariant(v, type, value);
            VariantClear(&v);
            line += " " + Utf16ToUtf8(name) + "=" + ParameterText(value);
        }
        {
            // The stream is declared after the guard, so it is flushed and closed before the mutex
            // is released, and lines from concurrent calls cannot interleave.
            std::lock_guard<std::mutex> g(g_methodLog);
            std::ofstream log(PlatformPath("wmi/methods.log"), std::ios::app);
            log << line << "\n";
        }
        if (outParams) {
            Instance out;
            out.className = u"__PARAMETERS";
            out.Set(u"ReturnValue", Value::Number(static_cast<std::uint32_t>(answer.methodResult), CIM_UINT32));
            *outParams = new ClassObject(ClassObject::ParametersInstance, std::move(out), nullptr);
        }
        return WBEM_S_NO_ERROR;
    }

protected:
    REFIID Own() const override { return IID_IWbemServices; }

private:
    std::u16string m_namespace;
};

class Locator final : public Object<IWbemLocator> {
public:
    HRESULT ConnectServer(const BSTR networkResource, const BSTR user, const BSTR password, const BSTR, LONG,
                          const BSTR, IWbemContext*, IWbemServices** services) override {
        if (!services) return WBEM_E_INVALID_PARAMETER;
        *services = nullptr;
        std::u16string name = Text(networkResource);
        // Slashes are unified first, so the prefix comparison below handles both spellings:
        // //./root/cimv2 becomes \\.\root\cimv2 and then root\cimv2.
        for (char16_t& c : name)
            if (c == u'/') c = u'\\';
        for (const char16_t* local : {u"\\\\.\\", u"\\\\localhost\\"})
            if (name.size() > std::char_traits<char16_t>::length(local) &&
                EqualsNoCase(std::u16string_view(name).substr(0, std::char_traits<char16_t>::length(local)), local))
                name.erase(0, std::char_traits<char16_t>::length(local));
        // The lowered name is used for the lookup and also stored in the services object, so later
        // class lookups see one spelling.
        std::u16string lower;
        for (char16_t c : name) lower += towlower(c);
        if (!KnownNamespace(lower)) return WBEM_E_INVALID_NAMESPACE;
        // Null and empty strings both count as no credentials. The namespace is checked first, so
        // an unknown one is reported even when credentials are given.
        if ((user && *user) || (password && *password)) return WBEM_E_LOCAL_CREDENTIALS;
        *services = new Services(lower);
        return WBEM_S_NO_ERROR;
    }

protected:
    REFIID Own() const override { return IID_IWbemLocator; }
};

}  // namespace
}  // namespace win::wmi

namespace win {

HRESULT detail::CreateWbemLocator(REFIID riid, LPVOID* object) {
    auto* locator = new (std::nothrow) wmi::Locator;
    if (!locator) return E_OUTOFMEMORY;
    const HRESULT hr = locator->QueryInterface(riid, object);
    // Drops the creation reference. After a successful query the count goes from 2 to 1 and the
    // caller owns the object; after a failed one it reaches 0 and the locator is deleted.
    locator->Release();
    return hr;
}

// Returns the logged calls oldest first, one string per line. If the file cannot be opened, the
// loop never runs and the result is empty.
std::vector<std::string> test::WmiMethodCalls() {
    std::vector<std::string> lines;
    std::ifstream in(PlatformRoot() + "/wmi/methods.log");
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

}  // namespace win
