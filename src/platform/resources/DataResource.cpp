/*
 * Keeps one process-wide list of registered byte images and answers resource lookups from it.
 * Constructing a DataResource adds an entry under normalized type and name keys, and destroying it
 * takes that entry out again. FindResourceW returns the entry's own address as the handle;
 * LoadResource and SizeofResource search the list for that address before they read anything
 * through it. A single mutex guards the list. The image bytes are referenced, not copied, so they
 * must outlive their registration.
 */
#include "platform/resources/DataResource.h"

#include "platform/rt/Module.h"
#include "platform/rt/WinError.h"

#include <algorithm>
#include <list>
#include <mutex>
#include <string>
#include <vector>

namespace win {
namespace {

struct Entry {
    HMODULE module;
    std::u16string type;
    std::u16string name;
    const BYTE* data;
    DWORD size;
};

struct Registry {
    std::mutex lock;
    std::list<Entry> entries;   // newest first; a list keeps each entry (and its handle) in place
};

Registry& R() {
    // Created on first use, so static DataResource objects in other source files can register
    // whatever the initialization order. It is never deleted, so their destructors can still lock
    // it at program exit.
    static auto* r = new Registry();
    return *r;
}

// "#n" for ids, upper case for names.
std::u16string Key(LPCWSTR name) {
    // An id is a number carried in the pointer itself and must not be dereferenced.
    if (IS_INTRESOURCE(name)) {
        std::u16string key = u"#";
        for (char c : std::to_string(reinterpret_cast<std::uintptr_t>(name))) key += static_cast<char16_t>(c);
        return key;
    }
    std::u16string key;
    // Only ASCII letters are folded; other characters have to match exactly.
    for (const char16_t* p = reinterpret_cast<const char16_t*>(name); *p; ++p)
        key += (*p >= u'a' && *p <= u'z') ? static_cast<char16_t>(*p - u'a' + u'A') : *p;
    // "#0218" names id 218.
    if (key.size() > 1 && key[0] == u'#' && std::all_of(key.begin() + 1, key.end(), [](char16_t c) { return c >= u'0' && c <= u'9'; })) {
        // Stops at the last digit, so "#000" becomes "#0" rather than a bare "#". For "#0218", i
        // ends at 2 and the key is "#218", the same as for the numeric id.
        std::size_t i = 1;
        while (i + 1 < key.size() && key[i] == u'0') ++i;
        key = u"#" + key.substr(i);
    }
    return key;
}

// Under the lock: the entry behind a handle, or null.
const Entry* EntryOf(HRSRC handle) {
    // Compares addresses only, so a handle whose entry is gone is never dereferenced.
    for (const Entry& e : R().entries)
        if (reinterpret_cast<const void*>(&e) == reinterpret_cast<const void*>(handle)) return &e;
    return nullptr;
}

}  // namespace

DataResource::DataResource(LPCWSTR type, LPCWSTR name, const BYTE* data, DWORD size)
    : DataResource(detail::ModuleOfAddress(data), type, name, data, size) {}

DataResource::DataResource(HMODULE module, LPCWSTR type, LPCWSTR name, const BYTE* data, DWORD size) {
    Registry& r = R();
    std::lock_guard<std::mutex> guard(r.lock);
    // The newest entry goes in front, where searches meet it before older ones with the same keys.
    r.entries.push_front(Entry{module ? module : GetModuleHandleW(nullptr), Key(type), Key(name), data, size});
    m_entry = &r.entries.front();
}

DataResource::~DataResource() {
    Registry& r = R();
    std::lock_guard<std::mutex> guard(r.lock);
    // Matches by address, not by keys, so an older registration of the same name survives and
    // comes back into force.
    r.entries.remove_if([&](const Entry& e) { return &e == m_entry; });
}

HRSRC FindResourceW(HMODULE module, LPCWSTR name, LPCWSTR type) {
    if (!name || !type) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (!module) module = GetModuleHandleW(nullptr);
    const std::u16string typeKey = Key(type), nameKey = Key(name);
    Registry& r = R();
    std::lock_guard<std::mutex> guard(r.lock);
    // Tells the two failures apart: the type is absent from this module, or it is present without
    // this name.
    bool typeSeen = false;
    for (Entry& e : r.entries) {
        if (e.module != module || e.type != typeKey) continue;
        typeSeen = true;
        if (e.name == nameKey) return reinterpret_cast<HRSRC>(&e);
    }
    SetLastError(typeSeen ? ERROR_RESOURCE_NAME_NOT_FOUND : ERROR_RESOURCE_TYPE_NOT_FOUND);
    return nullptr;
}

HGLOBAL LoadResource(HMODULE, HRSRC resource) {
    Registry& r = R();
    std::lock_guard<std::mutex> guard(r.lock);
    const Entry* e = EntryOf(resource);
    if (!e) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    // The cast only fits the HGLOBAL type; the bytes were registered as const and are not for
    // writing.
    return const_cast<BYTE*>(e->data);
}

LPVOID LockResource(HGLOBAL data) { return data; }

DWORD SizeofResource(HMODULE, HRSRC resource) {
    Registry& r = R();
    std::lock_guard<std::mutex> guard(r.lock);
    const Entry* e = EntryOf(resource);
    if (!e) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    return e->size;
}

BOOL EnumResourceNamesW(HMODULE module, LPCWSTR type, ENUMRESNAMEPROCW proc, LONG_PTR param) {
    if (!type || !proc) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (!module) module = GetModuleHandleW(nullptr);
    const std::u16string typeKey = Key(type);
    // Copies, because an entry may be unregistered once the lock is released. A name registered
    // twice is listed once.
    std::vector<std::u16string> names;
    {
        Registry& r = R();
        std::lock_guard<std::mutex> guard(r.lock);
        for (const Entry& e : r.entries)
            if (e.module == module && e.type == typeKey && std::find(names.begin(), names.end(), e.name) == names.end())
                names.push_back(e.name);
    }
    if (names.empty()) {
        SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
        return FALSE;
    }
    // Called without the lock: the procedure may look its resources up.
    for (std::u16string& name : names) {
        // A string name points into the local vector, so the procedure must copy it to keep it
        // after the enumeration.
        LPWSTR passed = name.data();
        if (name.size() > 1 && name[0] == u'#' &&
            std::all_of(name.begin() + 1, name.end(), [](char16_t c) { return c >= u'0' && c <= u'9'; })) {
            // Turns the key back into a numeric id: "#218" goes through 2 and 21 to 218.
            std::uintptr_t id = 0;
            for (std::size_t i = 1; i < name.size(); ++i) id = id * 10 + static_cast<std::uintptr_t>(name[i] - u'0');
            passed = reinterpret_cast<LPWSTR>(id);
        }
        if (!proc(module, type, passed, param)) break;
    }
    // Stopping early at the procedure's request still counts as success.
    return TRUE;
}

}  // namespace win
