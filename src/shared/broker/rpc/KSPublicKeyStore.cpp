/*
 * Keeps broker public keys both in memory and as one .pem file per broker address. Initialize sets
 * the folder and loads the files; SetKey and DeleteKey then change file and memory together, and
 * Update reduces a new broker list to calls of those two. GetKeys hands out shared pointers,
 * ordered by the peer-to-broker map that SetPeerBroker fills. The lock is taken again by nested
 * calls, for instance Update to SetKey to GetKeyFilePath, so it has to be re-entrant.
 */
#include "shared/broker/rpc/KSPublicKeyStore.h"

#include "platform/file/File.h"
#include "platform/file/FileStream.h"
#include "platform/rt/WinError.h"
#include "platform/text/Text.h"
#include "shared/broker/rpc/KSRpcText.h"
#include "shared/broker/transport/KesSSL.h"
#include "shared/foundation/KSAutoLock.h"
#include "shared/foundation/KSCriticalSectionRegistry.h"
#include "shared/foundation/KSFile.h"
#include "shared/foundation/KSHostAddress.h"
#include "shared/logging/Log.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

// A stored entry: its key is parsed here, once, and again only when a new text replaces it.
std::shared_ptr<KSPublicKey> Entry(const KSPublicKey& key) {
    // The copy drops a parsed key that came with the argument, so parsed always derives from this
    // entry's own text, and stays null when that text is empty.
    auto entry = std::make_shared<KSPublicKey>(key);
    entry->parsed.reset();
    if (!entry->key.IsEmpty()) {
        const kes::KesSSL library(kes::KesSSL::kCryptoOnly);  // the providers, before the first parse
        entry->parsed = kes::KesSSL::ParsePublicKey(kes::rpc::NameToAnsi(entry->key).c_str());
    }
    return entry;
}

constexpr std::size_t kMaxKeyFileBytes = 4095;

std::u16string ErrnoText(int error) { return win::Utf8ToUtf16(std::strerror(error)); }

std::u16string Address(const CKSString& address) {
    return kes::Log::Obfuscate(static_cast<const win::WCHAR*>(address));
}

// Host names and IPv4 or IPv6 address texts only: no separators, drives or streams.
bool IsSafeAddress(const CKSString& address) {
    const int length = address.GetLength();
    if (length == 0) return false;
    bool colon = false;
    for (int i = 0; i < length; ++i) {
        const win::WCHAR c = address.GetAt(i);
        const bool ok = (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') ||
                        c == u'.' || c == u'-' || c == u'_' || c == u':';
        if (!ok) return false;
        colon = colon || c == u':';
    }
    // A colon is accepted only in a complete IPv6 address: "fe80::1" passes, while "C:x" has
    // permitted characters but fails inet_pton.
    if (colon) {
        in6_addr binary{};
        return ::inet_pton(AF_INET6, address.ToStdString().c_str(), &binary) == 1;
    }
    // Both consist of permitted characters but are directory names, so they are refused by value.
    return address != CKSString(u".") && address != CKSString(u"..");
}

}  // namespace

KSPublicKeyStore& KSPublicKeyStore::Instance() {
    // Constructed on the first call; the language makes that initialization thread-safe.
    static KSPublicKeyStore store;
    return store;
}

KSPublicKeyStore::KSPublicKeyStore() { KSInitializeCriticalSection(&m_lock); }

KSPublicKeyStore::~KSPublicKeyStore() { KSDeleteCriticalSection(&m_lock); }

CKSString KSPublicKeyStore::GetKeyFilePath(const CKSString& brokerAddress) {
    if (!IsSafeAddress(brokerAddress)) return CKSString();
    CKSString folder;
    {
        CKSAutoLock lock(&m_lock);
        folder = m_folder;
    }
    CKSString path = folder;
    if (!path.IsEmpty() && path.GetAt(path.GetLength() - 1) != u'\\') path += u"\\";
    path += brokerAddress;
    path += u".pem";
    return path;
}

// Only the first successful call counts; later ones return true and ignore their folder. If the
// folder cannot be created, m_initialized stays false and the call can be repeated.
bool KSPublicKeyStore::Initialize(const CKSString& folder) {
    CKSAutoLock lock(&m_lock);
    if (m_initialized) return true;
    // Must be set before the loading loop, because LoadKeyFile builds its paths from m_folder.
    m_folder = folder;
    kes::Log::Dig(u"PKS: initializing by '{}'", folder);

    if (!KSDirectoryExists(folder)) {
        if (!KSCreateDirectories(folder, nullptr)) {
            kes::Log::Wrn(u"PKS: unable to create folder '{}', error {}", folder, win::GetLastError());
            return false;
        }
        kes::Log::Dig(u"PKS: created folder '{}'", folder);
    }

    m_keys.clear();
    const std::vector<CKSString> wideNames = KSFindFiles(folder, u"*.pem");
    kes::Log::Dig(u"PKS: found files with keys '{}'", CKSString::Join(wideNames, u','));

    for (const CKSString& name : wideNames) {
        const CKSString address = name.Left(name.ReverseFind(u'.'));
        KSPublicKey key;
        if (!LoadKeyFile(address, key)) continue;
        m_keys.push_back(Entry(key));
        kes::Log::Dig(u"PKS: loaded public key for '{}' from file", Address(address));
    }
    m_initialized = true;
    kes::Log::Dig(u"PKS: inited");
    return true;
}

// Fills key only on success. It does not touch m_keys; Initialize adds the entry.
bool KSPublicKeyStore::LoadKeyFile(const CKSString& brokerAddress, KSPublicKey& key) {
    const CKSString path = GetKeyFilePath(brokerAddress);
    if (path.IsEmpty()) {
        kes::Log::Err(u"PKS: invalid broker address '{}'", Address(brokerAddress));
        return false;
    }
    FILE* file = win::_wfopen(path, u"rb");
    if (!file) {
        const int error = errno;
        kes::Log::Err(u"PKS: can't open file '{}', error {}: '{}'", path, error, ErrnoText(error));
        return false;
    }
    char buffer[kMaxKeyFileBytes];
    const std::size_t read = std::fread(buffer, 1, sizeof buffer, file);
    // Reading nothing is a failure only when the stream reports an error. An empty file succeeds
    // with an empty key text.
    const bool failed = read == 0 && std::ferror(file);
    const int error = errno;
    std::fclose(file);
    if (failed) {
        kes::Log::Err(u"PKS: can't read file '{}', error {}: '{}'", path, error, ErrnoText(error));
        return false;
    }
    if (read == 0) kes::Log::Wrn(u"PKS: file is empty '{}'", path);
    key.brokerAddress = brokerAddress;
    // The length is passed because fread does not terminate the buffer.
    key.key = read ? CKSString(buffer, static_cast<int>(read)) : CKSString();
    return true;
}

bool KSPublicKeyStore::SaveKeyFile(const KSPublicKey& key) {
    const CKSString path = GetKeyFilePath(key.brokerAddress);
    if (path.IsEmpty()) {
        kes::Log::Err(u"PKS: invalid broker address '{}'", Address(key.brokerAddress));
        return false;
    }
    FILE* file = win::_wfopen(path, u"wb");
    if (!file) {
        const int error = errno;
        kes::Log::Err(u"PKS: can't open file '{}', error {}: '{}'", path, error, ErrnoText(error));
        return false;
    }
    const std::string text = key.key.ToStdString();
    const std::size_t written = std::fwrite(text.data(), 1, text.size(), file);
    // Saved before fclose can overwrite it; a failing fclose then supplies its own error.
    int error = errno;
    // Buffered data may reach the disk only at fclose, so a full disk can show up here after
    // fwrite reported every byte.
    const bool closed = std::fclose(file) == 0;
    if (!closed) error = errno;
    if (written != text.size() || !closed) {
        kes::Log::Err(u"PKS: can't write file '{}', error {}: '{}'", path, error, ErrnoText(error));
        return false;
    }
    return true;
}

// An empty key means nothing to store and counts as success, as does a text equal to the stored
// one, which avoids rewriting the file.
bool KSPublicKeyStore::SetKey(const KSPublicKey& key) {
    if (key.key.IsEmpty()) return true;
    CKSAutoLock lock(&m_lock);
    auto found = std::find_if(m_keys.begin(), m_keys.end(),
                              [&](const auto& stored) { return stored->brokerAddress == key.brokerAddress; });
    if (found != m_keys.end() && (*found)->key == key.key) return true;
    // The file comes first: if it cannot be written, the key in memory stays as it was.
    if (!SaveKeyFile(key)) return false;
    // A new object in place of the old one: a reader may still hold the old key.
    auto replacement = Entry(key);
    if (found != m_keys.end())
        *found = replacement;
    else
        m_keys.push_back(replacement);
    kes::Log::Dig(u"PKS: key for '{}' updated and saved to file", Address(key.brokerAddress));
    return true;
}

// Entries are found by address alone; the key text in the argument is not compared. Lists already
// handed out by GetKeys keep the erased object alive.
bool KSPublicKeyStore::DeleteKey(const KSPublicKey& key) {
    const CKSString path = GetKeyFilePath(key.brokerAddress);
    if (path.IsEmpty() || !win::DeleteFileW(path)) {
        const win::DWORD error = path.IsEmpty() ? win::ERROR_INVALID_NAME : win::GetLastError();
        kes::Log::Err(u"PKS: unable to delete file '{}', error {}", path, error);
    }
    CKSAutoLock lock(&m_lock);
    auto found = std::find_if(m_keys.begin(), m_keys.end(),
                              [&](const auto& stored) { return stored->brokerAddress == key.brokerAddress; });
    if (found != m_keys.end()) m_keys.erase(found);
    kes::Log::Dig(u"PKS: key for '{}' deleted", Address(key.brokerAddress));
    return true;
}

// Sorts brokers into deletions and stores under one lock, so other threads see no half-updated
// list. With A and B stored and a list of A with an empty key and C with a key, A is kept, B is
// deleted and C is stored.
bool KSPublicKeyStore::Update(const std::vector<KSPublicKey>& keys) {
    kes::Log::Dig(u"PKS: updating by '{}'", KSJoinKeyAddresses(keys, u","));
    CKSAutoLock lock(&m_lock);
    std::vector<KSPublicKey> toStore = keys;
    std::vector<KSPublicKey> toDelete;
    for (const auto& stored : m_keys) {
        const bool listed = std::any_of(keys.begin(), keys.end(), [&](const KSPublicKey& k) {
            return k.brokerAddress == stored->brokerAddress;
        });
        if (!listed) {
            // Copied, and deleted only after the loop: DeleteKey erases from m_keys, which would
            // invalidate this iteration, and it still reads its argument after the erase.
            toDelete.push_back(*stored);
            continue;
        }
        auto entry = std::find_if(toStore.begin(), toStore.end(),
                                  [&](const KSPublicKey& k) { return k.brokerAddress == stored->brokerAddress; });
        if (entry == toStore.end()) continue;
        // An empty or unchanged key needs no work, so the stored entry stays. A changed key
        // remains in toStore and its old entry is deleted as well.
        if (entry->key.IsEmpty() || entry->key == stored->key)
            toStore.erase(entry);
        else
            toDelete.push_back(*stored);
    }
    // Deletions must come first: for a changed key both lists name the same file, and the reverse
    // order would remove the new one.
    for (const KSPublicKey& key : toDelete) DeleteKey(key);
    for (const KSPublicKey& key : toStore) SetKey(key);
    kes::Log::Dig(u"PKS: updated");
    return true;
}

// The entries carry no key text, so this removes brokers that are not listed and keeps the keys of
// those that are, but adds none.
void KSPublicKeyStore::SetTrustedBrokers(const std::vector<CKSString>& brokers) {
    std::vector<KSPublicKey> keys;
    for (const CKSString& broker : brokers) {
        KSPublicKey key;
        // A name that does not resolve is used as given, so it matches only a key stored under
        // that same text.
        if (!KSResolveHostAddress(broker, &key.brokerAddress)) key.brokerAddress = broker;
        keys.push_back(key);
    }
    Instance().Update(keys);
}

// With keys A, B, C and the peer mapped to B, the result is B, A, C. The mapping only changes the
// order: without one, the keys come in stored order. The list is the caller's own, so it can be
// walked without the lock.
KSPublicKeyList KSPublicKeyStore::GetKeys(const CKSString& peerAddress) {
    CKSAutoLock lock(&m_lock);
    auto mapped = m_peers.find(peerAddress);
    KSPublicKeyList front;
    KSPublicKeyList back;
    for (const auto& key : m_keys) {
        if (mapped != m_peers.end() && key->brokerAddress == mapped->second)
            front.push_back(key);
        else
            back.push_back(key);
    }
    front.insert(front.end(), back.begin(), back.end());
    return front;
}

void KSPublicKeyStore::SetPeerBroker(const CKSString& peerAddress, const CKSString& brokerAddress) {
    CKSAutoLock lock(&m_lock);
    m_peers.emplace(peerAddress, brokerAddress);
}

// A null separator joins the addresses directly, and an empty list gives an empty text.
CKSString KSJoinKeyAddresses(const std::vector<KSPublicKey>& keys, const win::WCHAR* separator) {
    CKSString joined;
    for (std::size_t i = 0; i < keys.size(); ++i) {
        if (i > 0 && separator) joined += separator;
        joined += keys[i].brokerAddress;
    }
    return joined;
}

namespace kes::test {
// Clears memory only and leaves the key files in place. Resetting m_initialized lets the next
// Initialize load a folder again.
void ResetPublicKeyStore() {
    KSPublicKeyStore& store = KSPublicKeyStore::Instance();
    CKSAutoLock lock(&store.m_lock);
    store.m_keys.clear();
    store.m_folder.Empty();
    store.m_peers.clear();
    store.m_initialized = false;
}
}  // namespace kes::test
