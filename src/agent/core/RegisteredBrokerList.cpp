/*
 * Keeps the brokers in a map keyed by address and mirrors them to one registry string. The
 * constructor reads the notification limit and loads the list, and the destructor saves it a last
 * time. Methods on the entries take the same lock and call each other while holding it, which
 * works because a Windows critical section can be entered again by its owner. Some changes are
 * saved at once, others stay in memory until the next Save.
 */
#include "agent/core/RegisteredBrokerList.h"

#include "shared/foundation/KSAutoLock.h"
#include "shared/foundation/KSCriticalSectionRegistry.h"
#include "shared/foundation/KSRegistry.h"
#include "shared/logging/Log.h"

#include <algorithm>

namespace {

constexpr const win::WCHAR* kValue = u"RegisteredBrokers";

// Keys compare by exact UTF-16 units, so addresses that differ in case are separate entries.
std::u16string Key(const CKSString& address) { return std::u16string(static_cast<const win::WCHAR*>(address)); }

}  // namespace

RegisteredBrokerList::RegisteredBrokerList(const win::WCHAR* keyPath) : m_keyPath(keyPath ? keyPath : u"") {
    KSInitializeCriticalSection(&m_lock);
    if (m_keyPath.IsEmpty()) return;
    CKSRegistry key;
    if (key.Open(m_keyPath, win::HKEY_LOCAL_MACHINE, false)) {
        win::DWORD limit = 0;
        // The default limit stays when the value cannot be read.
        if (key.ReadDWORD(u"MaxNotificationServers", &limit)) m_notificationServers = limit;
    }
    Load();
}

RegisteredBrokerList::~RegisteredBrokerList() {
    // Saving needs both the entries and the lock, so it comes before the clearing and the
    // deletion.
    Save();
    {
        CKSAutoLock lock(&m_lock);
        m_entries.clear();
    }
    KSDeleteCriticalSection(&m_lock);
}

void RegisteredBrokerList::Load() {
    if (m_keyPath.IsEmpty()) return;
    CKSString text;
    {
        CKSRegistry key;
        win::DWORD size = 0;
        if (!key.Open(m_keyPath, win::HKEY_LOCAL_MACHINE, false) || !key.GetValueSize(kValue, &size)) return;
        // The size is in bytes. A 20-byte value gets 10 units plus one spare, so the text is
        // terminated even if the stored value is not.
        std::vector<win::WCHAR> buffer(size / sizeof(win::WCHAR) + 1, 0);
        if (!key.ReadString(kValue, buffer.data(), static_cast<win::DWORD>(buffer.size() * sizeof(win::WCHAR)))) return;
        buffer.back() = 0;
        text = buffer.data();
    }
    CKSAutoLock lock(&m_lock);
    for (const CKSString& item : text.Tokenize(u',')) {
        const std::vector<CKSString> parts = item.Tokenize(u':');
        if (parts.empty()) continue;
        RegisteredBroker entry;
        entry.cluster = parts[0];
        entry.address = parts[0];
        if (parts.size() > 1 && parts[1].Find(u'.') >= 0) {
            entry.address = parts[1];
            if (parts.size() > 2 && parts[2].Find(u'.') >= 0) entry.resolvedAddress = parts[2];
        }
        Add(entry);
    }
    Save();
}

CKSString RegisteredBrokerList::Format() {
    CKSAutoLock lock(&m_lock);
    CKSString text;
    bool first = true;
    for (const auto& [key, entry] : m_entries) {
        if (!first) text += u",";
        first = false;
        text += entry.cluster;
        text += u":";
        text += entry.address;
        // A resolved address equal to the address is left out, so it is empty after the next load.
        if (!entry.resolvedAddress.IsEmpty() && !(entry.resolvedAddress == entry.address)) {
            text += u":";
            text += entry.resolvedAddress;
        }
    }
    return text;
}

void RegisteredBrokerList::Save() {
    CKSAutoLock lock(&m_lock);
    if (m_keyPath.IsEmpty()) return;
    const CKSString text = Format();
    CKSRegistry key;
    // A failed write is not reported: the list lives on in memory.
    if (key.Open(m_keyPath, win::HKEY_LOCAL_MACHINE, true)) key.WriteString(kValue, text);
}

void RegisteredBrokerList::Add(const RegisteredBroker& entry) {
    CKSAutoLock lock(&m_lock);
    // emplace leaves an existing entry alone, so its cluster and resolved address survive a second
    // Add.
    m_entries.emplace(Key(entry.address), entry);
}

bool RegisteredBrokerList::Find(const CKSString& address, RegisteredBroker& entry) {
    CKSAutoLock lock(&m_lock);
    const auto it = m_entries.find(Key(address));
    if (it == m_entries.end()) return false;
    entry = it->second;
    return true;
}

std::vector<RegisteredBroker> RegisteredBrokerList::GetAll() {
    CKSAutoLock lock(&m_lock);
    std::vector<RegisteredBroker> all;
    for (const auto& [key, entry] : m_entries) all.push_back(entry);
    return all;
}

std::size_t RegisteredBrokerList::GetCount() {
    CKSAutoLock lock(&m_lock);
    return m_entries.size();
}

CKSString RegisteredBrokerList::GetResolvedAddress(const CKSString& address) {
    CKSAutoLock lock(&m_lock);
    const auto it = m_entries.find(Key(address));
    return it == m_entries.end() ? CKSString() : it->second.resolvedAddress;
}

// Changes memory only; the next Save writes it. An unknown address is ignored.
void RegisteredBrokerList::SetResolvedAddress(const CKSString& address, const CKSString& ip) {
    CKSAutoLock lock(&m_lock);
    const auto it = m_entries.find(Key(address));
    if (it != m_entries.end()) it->second.resolvedAddress = ip;
}

void RegisteredBrokerList::UpdateCluster(const CKSString& address, const CKSString& cluster) {
    CKSAutoLock lock(&m_lock);
    const auto it = m_entries.find(Key(address));
    if (it != m_entries.end()) it->second.cluster = cluster;
    Save();
}

// Does not save, so the registry keeps the entry until a later Save.
void RegisteredBrokerList::Remove(const CKSString& address) {
    CKSAutoLock lock(&m_lock);
    m_entries.erase(Key(address));
}

void RegisteredBrokerList::Clear() {
    CKSAutoLock lock(&m_lock);
    m_entries.clear();
}

// With A and C listed and A, B given, A is struck from the remaining addresses, C is marked as
// dropped and B is added. A keeps its cluster and resolved address.
void RegisteredBrokerList::Synchronize(const std::vector<CKSString>& addresses) {
    CKSAutoLock lock(&m_lock);
    std::vector<CKSString> remaining = addresses;
    std::vector<std::u16string> dropped;
    // Keys to drop are collected first, because erasing from the map inside this loop would
    // invalidate its iterator.
    for (const auto& entry : m_entries) {
        const std::u16string& key = entry.first;   // a plain name: clang 14 lambdas take no structured bindings
        const auto it = std::find_if(remaining.begin(), remaining.end(),
                                     [&](const CKSString& a) { return Key(a) == key; });
        if (it != remaining.end())
            remaining.erase(it);
        else
            dropped.push_back(key);
    }
    // A repeated input address is left over here, but Add ignores it.
    for (const CKSString& address : remaining) Add(RegisteredBroker{address, address, CKSString()});
    for (const std::u16string& key : dropped) m_entries.erase(key);
    Save();
}

CKSString RegisteredBrokerList::Dump() {
    CKSAutoLock lock(&m_lock);
    CKSString text;
    for (const auto& [key, entry] : m_entries) {
        CKSString line;
        const CKSString address = kes::Log::Obfuscate(static_cast<const win::WCHAR*>(entry.address));
        const CKSString cluster = kes::Log::Obfuscate(static_cast<const win::WCHAR*>(entry.cluster));
        line.Format(u"\n   address(%s), cluster(%s)", static_cast<const win::WCHAR*>(address),
                    static_cast<const win::WCHAR*>(cluster));
        text += line;
    }
    return text;
}
