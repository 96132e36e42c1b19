/*
 * Keeps the string and message tables of modules in one table of the process and answers lookups
 * from it. StringResource and MessageResource objects add their text under a module and id when
 * constructed and take it out when destroyed. LoadStringW and FindMessage then return the text
 * registered last for that key. The table stores pointers and not copies, so a text must stay
 * valid and unchanged while it is registered. One mutex guards both maps, while the system
 * messages are a constant list that needs no lock.
 */
#include "platform/resources/Resources.h"

#include "platform/rt/Module.h"
#include "platform/rt/WinError.h"
#include "platform/text/Text.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

namespace win {
namespace {

struct Table {
    std::mutex lock;
    // (module, id) -> texts registered, the latest in force.
    std::map<std::pair<HMODULE, UINT>, std::vector<LPCWSTR>> strings;
    std::map<std::pair<HMODULE, DWORD>, std::vector<LPCWSTR>> messages;
};

Table& Strings() {
    // Being built on first use, the table is ready for static entries of other source files
    // whatever their initialization order. It is complete before the first entry's constructor
    // ends, so it is also destroyed after that entry.
    static Table table;
    return table;
}

// String tables are addressed by 16-bit ids.
UINT Key(UINT id) { return id & 0xFFFF; }

}  // namespace

// The module is derived from the address of the text, not of the object, so the text should be a
// literal of the module it belongs to.
StringResource::StringResource(UINT id, LPCWSTR text)
    : StringResource(detail::ModuleOfAddress(text), id, text) {}

// A null module becomes the program's handle here, as it does in the lookups, so both sides build
// the same key. Only the low 16 bits of the id are kept: 0x10007 is stored as 7.
StringResource::StringResource(HMODULE module, UINT id, LPCWSTR text)
    : m_module(module ? module : GetModuleHandleW(nullptr)), m_id(Key(id)), m_text(text) {
    Table& t = Strings();
    std::lock_guard<std::mutex> guard(t.lock);
    t.strings[{m_module, m_id}].push_back(m_text);
}

StringResource::~StringResource() {
    Table& t = Strings();
    std::lock_guard<std::mutex> guard(t.lock);
    auto it = t.strings.find({m_module, m_id});
    if (it == t.strings.end()) return;
    auto& v = it->second;
    // Entries are matched by pointer, from the newest back. With texts a and b registered in that
    // order, destroying the object of b puts a back in force, and destroying that of a first
    // leaves b in force.
    auto at = std::find(v.rbegin(), v.rend(), m_text);
    // A reverse iterator's base() is one element further on, so next() is needed to erase the
    // element that was found.
    if (at != v.rend()) v.erase(std::next(at).base());
    if (v.empty()) t.strings.erase(it);
}

MessageResource::MessageResource(DWORD id, LPCWSTR text)
    : MessageResource(detail::ModuleOfAddress(text), id, text) {}

// Unlike string ids, message ids keep all 32 bits, so 0xE0000008 and 8 are different messages.
MessageResource::MessageResource(HMODULE module, DWORD id, LPCWSTR text)
    : m_module(module ? module : GetModuleHandleW(nullptr)), m_id(id), m_text(text) {
    Table& t = Strings();
    std::lock_guard<std::mutex> guard(t.lock);
    t.messages[{m_module, m_id}].push_back(m_text);
}

MessageResource::~MessageResource() {
    Table& t = Strings();
    std::lock_guard<std::mutex> guard(t.lock);
    auto it = t.messages.find({m_module, m_id});
    if (it == t.messages.end()) return;
    auto& v = it->second;
    auto at = std::find(v.rbegin(), v.rend(), m_text);
    if (at != v.rend()) v.erase(std::next(at).base());
    if (v.empty()) t.messages.erase(it);
}

namespace detail {

// Copies the message out while the lock is held. An entry with a null text counts as missing, and
// on false the caller's string is left unchanged.
bool FindMessage(HMODULE module, DWORD id, std::u16string& text) {
    if (!module) module = GetModuleHandleW(nullptr);
    Table& t = Strings();
    std::lock_guard<std::mutex> guard(t.lock);
    auto it = t.messages.find({module, id});
    if (it == t.messages.end() || it->second.empty() || !it->second.back()) return false;
    text = it->second.back();
    text += u"\r\n";
    return true;
}

// Compares the whole 32-bit id, so 0x80070057 is found but its low word, 87, is not. Inserts such
// as %1 stay in the text for the caller to handle.
bool FindSystemMessage(DWORD id, std::u16string& text) {
    struct Message {
        DWORD id;
        LPCWSTR text;
    };
    static const Message kSystem[] = {
        {ERROR_MR_MID_NOT_FOUND,
         u"The system cannot find message text for message number 0x%1 in the message file for %2."},
        {ERROR_LOGON_FAILURE, u"The user name or password is incorrect."},
        {ERROR_ACCOUNT_LOCKED_OUT, u"The referenced account is currently locked out and may not be logged on to."},
        {2224, u"The account already exists."},                     // NERR_UserExists
        {2691, u"This computer is already joined to a domain."},   // NERR_SetupAlreadyJoined
        // The embedded browser's script calls.
        {0x80004001u, u"Not implemented"},                                   // E_NOTIMPL
        {0x80004002u, u"No such interface supported"},                       // E_NOINTERFACE
        {0x80004003u, u"Invalid pointer"},                                   // E_POINTER
        {0x80004005u, u"Unspecified error"},                                 // E_FAIL
        {0x80070057u, u"The parameter is incorrect."},                       // E_INVALIDARG
        {0x8007000Eu, u"Not enough memory resources are available to complete this operation."},  // E_OUTOFMEMORY
        {0x800705B4u, u"This operation returned because the timeout period expired."},  // ERROR_TIMEOUT
        {0x80010108u, u"The object invoked has disconnected from its clients."},        // RPC_E_DISCONNECTED
        {0x80040005u, u"Not running"},                                       // OLE_E_NOTRUNNING
        {0x80020001u, u"Unknown interface."},                                // DISP_E_UNKNOWNINTERFACE
        {0x80020003u, u"Member not found."},                                 // DISP_E_MEMBERNOTFOUND
        {0x80020004u, u"Parameter not found."},                              // DISP_E_PARAMNOTFOUND
        {0x80020005u, u"Type mismatch."},                                    // DISP_E_TYPEMISMATCH
        {0x80020006u, u"Unknown name."},                                     // DISP_E_UNKNOWNNAME
        {0x80020008u, u"Bad variable type."},                                // DISP_E_BADVARTYPE
        {0x80020009u, u"Exception occurred."},                               // DISP_E_EXCEPTION
        {0x8002000Eu, u"Invalid number of parameters."},                     // DISP_E_BADPARAMCOUNT
    };
    for (const Message& m : kSystem) {
        if (m.id != id) continue;
        text = m.text;
        text += u"\r\n";
        return true;
    }
    return false;
}

}  // namespace detail

int LoadStringW(HINSTANCE module, UINT id, LPWSTR buffer, int bufferMax) {
    // Negative sizes have to go before the cast to size_t below, which would turn them into huge
    // ones.
    if (!buffer || bufferMax < 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    if (!module) module = GetModuleHandleW(nullptr);
    LPCWSTR text = nullptr;
    {
        // The lock covers only the fetch of the pointer. The text is read after it is released, so
        // the entry must outlive the call.
        Table& t = Strings();
        std::lock_guard<std::mutex> guard(t.lock);
        auto it = t.strings.find({module, Key(id)});
        if (it != t.strings.end() && !it->second.empty()) text = it->second.back();
    }
    // A missing entry, a null text and an empty text all give length 0 and share one failure path,
    // which ends the buffer at its first character if it has room.
    const std::size_t length = text ? wcslen(text) : 0;
    if (length == 0) {
        // A string table holds no empty strings: an empty entry is a missing one.
        if (bufferMax > 0) buffer[0] = 0;
        SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
        return 0;
    }
    if (bufferMax == 0) {
        // The caller asked for a read-only pointer to the text itself.
        *reinterpret_cast<LPCWSTR*>(buffer) = text;
        return static_cast<int>(length);
    }
    // One place is kept for the terminator: "seven" with a bufferMax of 3 gives n = min(5, 2) = 2,
    // so "se" is stored and 2 returned. A bufferMax of 1 stores just the terminator and returns 0
    // without setting an error.
    const std::size_t n = std::min<std::size_t>(length, static_cast<std::size_t>(bufferMax) - 1);
    std::char_traits<WCHAR>::copy(buffer, text, n);
    buffer[n] = 0;
    return static_cast<int>(n);
}

}  // namespace win
