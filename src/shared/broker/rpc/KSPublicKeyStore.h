// The process's store of broker public keys (PEM), one file per broker in a key folder, used to
// check the broker's signature of the message token.
#pragma once
#include "platform/sync/CriticalSection.h"
#include "shared/foundation/KSString.h"

#include <openssl/types.h>

#include <map>
#include <memory>
#include <vector>

struct KSPublicKey {
    CKSString brokerAddress;  // the broker's IP address text as the agent resolved it
    CKSString key;            // PEM text; may be empty
    // The key parsed once, when the store took it in; null when the text holds no RSA key.
    std::shared_ptr<EVP_PKEY> parsed{};
};

namespace kes::test {
// Empties the process's store and forgets its folder and peers, as at program start.
void ResetPublicKeyStore();
}  // namespace kes::test

// Shared, so a key handed out stays valid while the store changes.
using KSPublicKeyList = std::vector<std::shared_ptr<KSPublicKey>>;

class KSPublicKeyStore {
public:
    static KSPublicKeyStore& Instance();

    KSPublicKeyStore();
    ~KSPublicKeyStore();
    KSPublicKeyStore(const KSPublicKeyStore&) = delete;
    KSPublicKeyStore& operator=(const KSPublicKeyStore&) = delete;

    // Loads the keys of the folder (Windows form, created when missing) once.
    bool Initialize(const CKSString& folder);
    bool SetKey(const KSPublicKey& key);
    bool DeleteKey(const KSPublicKey& key);
    // Makes the store match a new list of trusted brokers; an entry with an empty key keeps
    // the key stored for that broker.
    bool Update(const std::vector<KSPublicKey>& keys);
    // Resolves each address and updates the process's store to that list.
    static void SetTrustedBrokers(const std::vector<CKSString>& brokers);

    // Every stored key, the one that last verified this peer first.
    KSPublicKeyList GetKeys(const CKSString& peerAddress);
    // Kept only for a peer without an entry.
    void SetPeerBroker(const CKSString& peerAddress, const CKSString& brokerAddress);

    bool LoadKeyFile(const CKSString& brokerAddress, KSPublicKey& key);
    bool SaveKeyFile(const KSPublicKey& key);
    // Empty for an address that is no host name or IP address text, so that an address from a
    // broker reply cannot name a file outside the folder.
    CKSString GetKeyFilePath(const CKSString& brokerAddress);

private:
    friend void kes::test::ResetPublicKeyStore();

    KSPublicKeyList m_keys;  // in the order added, at most one per broker address
    CKSString m_folder;
    std::map<CKSString, CKSString> m_peers;  // peer address -> broker whose key verified it
    bool m_initialized = false;
    win::CRITICAL_SECTION m_lock;  // guards all fields; re-entered freely by its owner
};

// The broker addresses joined with the separator, for log messages.
CKSString KSJoinKeyAddresses(const std::vector<KSPublicKey>& keys, const win::WCHAR* separator);
