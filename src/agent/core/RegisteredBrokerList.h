// The brokers the agent reports its events to, each with its cluster and the address it was
// last reached under, kept in the registry value "RegisteredBrokers" across restarts.
#pragma once
#include "platform/sync/CriticalSection.h"
#include "shared/foundation/KSString.h"

#include <cstdint>
#include <map>
#include <vector>

struct RegisteredBroker {
    CKSString cluster;          // the address until a broker reports its cluster
    CKSString address;          // as configured; the entry's key
    CKSString resolvedAddress;  // dotted IPv4, empty until the broker was reached
};

class RegisteredBrokerList {
public:
    static constexpr std::uint32_t kDefaultNotificationServers = 15;

    // An empty key path keeps the list in memory only.
    explicit RegisteredBrokerList(const win::WCHAR* keyPath);
    ~RegisteredBrokerList();
    RegisteredBrokerList(const RegisteredBrokerList&) = delete;
    RegisteredBrokerList& operator=(const RegisteredBrokerList&) = delete;

    void Load();
    void Save();
    void Add(const RegisteredBroker& entry);  // an entry already listed for the address stays
    bool Find(const CKSString& address, RegisteredBroker& entry);
    std::vector<RegisteredBroker> GetAll();
    std::size_t GetCount();
    CKSString GetResolvedAddress(const CKSString& address);
    void SetResolvedAddress(const CKSString& address, const CKSString& ip);
    void UpdateCluster(const CKSString& address, const CKSString& cluster);
    void Remove(const CKSString& address);
    void Clear();
    // Drops the entries of addresses no longer given and adds the new ones, then saves.
    void Synchronize(const std::vector<CKSString>& addresses);
    CKSString Dump();

    std::uint32_t GetNotificationServerLimit() const { return m_notificationServers; }
    // The stored text of the list, as Save writes it.
    CKSString Format();

private:
    std::map<std::u16string, RegisteredBroker> m_entries;  // exact UTF-16 order
    win::CRITICAL_SECTION m_lock;
    CKSString m_keyPath;
    std::uint32_t m_notificationServers = kDefaultNotificationServers;
};
