/*
 * Seals bytes with AES-256-GCM under a key read from a file, and opens them again.
 * CryptProtectData takes the scope from its flag and writes it into the blob as the magic;
 * CryptUnprotectData takes it from that magic. Both then load the key through UserKey or
 * MachineKey and rebuild the same associated data, without which the tag does not match. Only
 * sealing may create a missing key file. The caller's output is set only once everything has
 * succeeded, and errors go through Fail.
 */
#include "platform/security/DataProtection.h"

#include "platform/rt/Memory.h"
#include "platform/rt/Root.h"
#include "platform/rt/WinError.h"
#include "platform/security/Identity.h"
#include "platform/text/Text.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace win {
namespace {

// Blob: magic, nonce, sealed bytes, tag. The sealed bytes are the description's length in
// code units, the description and the data.
constexpr BYTE kMagic[4] = {'K', 'D', 'P', 1};
// A machine-scope blob: sealed under the machine's key, bound to no user.
constexpr BYTE kMachineMagic[4] = {'K', 'D', 'P', 2};
constexpr std::size_t kNonce = 12;
constexpr std::size_t kTag = 16;
constexpr std::size_t kKey = 32;
// 4 + 12 + 16 = 32 bytes on top of the sealed ones.
constexpr std::size_t kOverhead = sizeof kMagic + kNonce + kTag;

using Key = std::array<unsigned char, kKey>;

// Wipes on every path out.
struct Secret {
    // Size it once, before filling it: the destructor wipes only the current allocation, so
    // growing it later would leave an unwiped copy behind in freed memory.
    std::vector<unsigned char> bytes;
    ~Secret() {
        if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
    }
};
struct KeyHolder {
    Key key{};
    // OPENSSL_cleanse rather than memset, which a compiler may drop for an object about to die.
    ~KeyHolder() { OPENSSL_cleanse(key.data(), key.size()); }
};

struct CipherFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Cipher = std::unique_ptr<EVP_CIPHER_CTX, CipherFree>;

// The result of mkdir is ignored because the folder normally exists already; if it could not be
// made, opening the key file in it fails.
std::string KeyFolder() {
    const std::string dir = PlatformRoot() + "/dpapi";
    ::mkdir(dir.c_str(), 0700);
    return dir;
}

// One file per user, named by the SID's text form, so a user whose SID changes gets another key
// and cannot open the older blobs.
std::string KeyFile(const detail::Identity& who) {
    const std::u16string sid = detail::SidToString(const_cast<BYTE*>(who.userSid.data()));
    return KeyFolder() + "/" + Utf16ToUtf8(sid) + ".key";
}

// Missing is kept apart from Refused because only a missing key may be created. A file that is
// there but fails the checks is left alone, and the call fails.
enum class KeyRead { Ok, Missing, Refused };

std::string MachineKeyFile() { return KeyFolder() + "/machine.key"; }

// Only a regular file of the owner's, of the key's size, that nobody else can read is a key.
KeyRead ReadKey(const std::string& path, Key& key, uid_t owner = ::geteuid()) {
    // O_NOFOLLOW makes a symbolic link at this path fail to open, which counts as Refused.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT ? KeyRead::Missing : KeyRead::Refused;
    struct stat st {};
    KeyRead result = KeyRead::Refused;
    // The checks use the open descriptor, so they hold for the very file that is read, even if the
    // path changes meanwhile. Mode 0600 passes; 0640 leaves 040 under the mask and is refused.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size == static_cast<off_t>(kKey) &&
        (st.st_mode & 077) == 0 && st.st_uid == owner) {
        std::size_t got = 0;
        // A read may return fewer bytes than asked or be interrupted. An early end leaves got
        // below 32, and the result stays Refused.
        while (got < kKey) {
            const ssize_t n = ::read(fd, key.data() + got, kKey - got);
            if (n <= 0) {
                if (n < 0 && errno == EINTR) continue;
                break;
            }
            got += static_cast<std::size_t>(n);
        }
        if (got == kKey) result = KeyRead::Ok;
    }
    ::close(fd);
    return result;
}

// A new key is written in full to a private file first and then linked into place, so no
// reader ever sees half a key and two makers agree on the one that got there first.
bool CreateKey(const std::string& path) {
    KeyHolder fresh;
    unsigned char tag[8];
    if (RAND_bytes(fresh.key.data(), kKey) != 1 || RAND_bytes(tag, sizeof tag) != 1) return false;
    std::string temp = path + ".new." + std::to_string(::getpid()) + ".";
    // Takes the low four bits of each random byte, giving eight hex digits. With the process id
    // they keep makers apart, and O_EXCL fails the call should the name exist after all.
    for (unsigned char c : tag) temp += "0123456789abcdef"[c & 15];
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    // The umask may have taken bits off the mode given to open; this sets exactly 0600.
    bool ok = ::fchmod(fd, 0600) == 0;
    std::size_t put = 0;
    while (ok && put < kKey) {
        const ssize_t n = ::write(fd, fresh.key.data() + put, kKey - put);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) ok = false;
        else put += static_cast<std::size_t>(n);
    }
    // The bytes must reach the disk before the link gives them the final name, or a crash could
    // leave a key file without its content.
    ok = ok && ::fsync(fd) == 0;
    ::close(fd);
    // EEXIST is success: another maker was first, and its key stands. link never replaces an
    // existing file, as rename would, so a key already in use is not lost.
    if (ok && ::link(temp.c_str(), path.c_str()) != 0 && errno != EEXIST) ok = false;
    ::unlink(temp.c_str());
    return ok;
}

bool UserKey(const detail::Identity& who, bool create, Key& key) {
    const std::string path = KeyFile(who);
    KeyRead r = ReadKey(path, key);
    // Reads the file back instead of taking the key just made, since the one in place may be
    // another process's.
    if (r == KeyRead::Missing && create && CreateKey(path)) r = ReadKey(path, key);
    return r == KeyRead::Ok;
}

// The machine's key belongs to root and only root reads it: a process of another user can
// neither make it nor use it.
bool MachineKey(bool create, Key& key) {
    // Comes before MachineKeyFile, which would otherwise create the folder for a caller that is
    // refused anyway.
    if (::geteuid() != 0) return false;
    const std::string path = MachineKeyFile();
    KeyRead r = ReadKey(path, key, 0);
    if (r == KeyRead::Missing && create && CreateKey(path)) r = ReadKey(path, key, 0);
    return r == KeyRead::Ok;
}

// The magic, then the user's SID (none for the machine scope) and the entropy.
std::vector<unsigned char> Associated(const BYTE* magic, const detail::SidBytes& sid, const DATA_BLOB* entropy) {
    // Null entropy, a null pointer in it and a size of 0 all mean none, and give the same tag.
    const std::size_t extra = entropy && entropy->pbData ? entropy->cbData : 0;
    // Sealing and opening must build these bytes alike; changing their order or content would stop
    // every existing blob from opening.
    std::vector<unsigned char> aad(sizeof kMagic + sid.size() + extra);
    std::memcpy(aad.data(), magic, sizeof kMagic);
    if (!sid.empty()) std::memcpy(aad.data() + sizeof kMagic, sid.data(), sid.size());
    if (extra) std::memcpy(aad.data() + sizeof kMagic + sid.size(), entropy->pbData, extra);
    return aad;
}

// Returns false, so a caller can set the error and return FALSE in one statement.
bool Fail(DWORD error) {
    SetLastError(error);
    return false;
}

}  // namespace

BOOL CryptProtectData(DATA_BLOB* dataIn, LPCWSTR description, DATA_BLOB* optionalEntropy, PVOID,
                      CRYPTPROTECT_PROMPTSTRUCT*, DWORD flags, DATA_BLOB* dataOut) {
    // A null data pointer is fine when the size is 0: empty data can be sealed.
    if (!dataIn || !dataOut || (dataIn->cbData && !dataIn->pbData)) return Fail(ERROR_INVALID_PARAMETER);
    const bool machine = (flags & CRYPTPROTECT_LOCAL_MACHINE) != 0;
    const BYTE* magic = machine ? kMachineMagic : kMagic;
    const detail::Identity who = detail::CurrentIdentity();
    const detail::SidBytes sid = machine ? detail::SidBytes() : who.userSid;
    KeyHolder k;
    // Any trouble with the key, not only a caller other than root, is reported as
    // ERROR_ACCESS_DENIED.
    if (machine ? !MachineKey(true, k.key) : !UserKey(who, true, k.key)) return Fail(ERROR_ACCESS_DENIED);

    const std::size_t descrChars = description ? wcslen(description) : 0;
    Secret plain;
    // A 4-byte length, the description without its terminator, then the data: "ab" and 3 bytes of
    // data make 4 + 4 + 3 = 11, and a blob of 43.
    plain.bytes.resize(4 + descrChars * sizeof(WCHAR) + dataIn->cbData);
    const DWORD n = static_cast<DWORD>(descrChars);
    std::memcpy(plain.bytes.data(), &n, 4);
    if (descrChars) std::memcpy(plain.bytes.data() + 4, description, descrChars * sizeof(WCHAR));
    if (dataIn->cbData)
        std::memcpy(plain.bytes.data() + 4 + descrChars * sizeof(WCHAR), dataIn->pbData, dataIn->cbData);

    const std::size_t total = kOverhead + plain.bytes.size();
    // The blob's size has to fit the 32-bit cbData.
    if (total > 0xFFFFFFFFu) return Fail(ERROR_INVALID_PARAMETER);
    auto* out = static_cast<unsigned char*>(LocalAlloc(LMEM_FIXED, total));
    if (!out) return Fail(ERROR_OUTOFMEMORY);
    std::memcpy(out, magic, sizeof kMagic);
    // The nonce starts at offset 4, the sealed bytes at 16, and the tag follows them directly; GCM
    // output is as long as its input.
    unsigned char* nonce = out + sizeof kMagic;
    unsigned char* sealed = nonce + kNonce;
    unsigned char* tag = sealed + plain.bytes.size();
    const std::vector<unsigned char> aad = Associated(magic, sid, optionalEntropy);

    Cipher c(EVP_CIPHER_CTX_new());
    int len = 0;
    // The order matters: the nonce length is set before the nonce, the associated data (null
    // output) goes in before the plaintext, and the tag exists only after the final call. The
    // nonce is drawn anew for each blob, because repeating one under the same key breaks GCM.
    bool ok = c && RAND_bytes(nonce, kNonce) == 1 &&
              EVP_EncryptInit_ex(c.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
              EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_SET_IVLEN, kNonce, nullptr) == 1 &&
              EVP_EncryptInit_ex(c.get(), nullptr, nullptr, k.key.data(), nonce) == 1 &&
              EVP_EncryptUpdate(c.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size())) == 1 &&
              EVP_EncryptUpdate(c.get(), sealed, &len, plain.bytes.data(), static_cast<int>(plain.bytes.size())) == 1 &&
              EVP_EncryptFinal_ex(c.get(), sealed + len, &len) == 1 &&
              EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_GET_TAG, kTag, tag) == 1;
    if (!ok) {
        LocalFree(out);
        return Fail(NTE_BAD_KEY_STATE);
    }
    dataOut->cbData = static_cast<DWORD>(total);
    dataOut->pbData = out;
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

BOOL CryptUnprotectData(DATA_BLOB* dataIn, LPWSTR* description, DATA_BLOB* optionalEntropy, PVOID,
                        CRYPTPROTECT_PROMPTSTRUCT*, DWORD flags, DATA_BLOB* dataOut) {
    if (!dataIn || !dataOut || (dataIn->cbData && !dataIn->pbData)) return Fail(ERROR_INVALID_PARAMETER);
    (void)flags;  // the blob says its scope
    // The smallest blob is 36 bytes, with no description and no data. This also keeps the magic
    // comparison in range and sealedSize at 4 or more, so the subtractions below cannot wrap.
    if (dataIn->cbData < kOverhead + 4) return Fail(ERROR_INVALID_DATA);
    const bool machine = std::memcmp(dataIn->pbData, kMachineMagic, sizeof kMachineMagic) == 0;
    if (!machine && std::memcmp(dataIn->pbData, kMagic, sizeof kMagic) != 0) return Fail(ERROR_INVALID_DATA);
    const detail::Identity who = detail::CurrentIdentity();
    const detail::SidBytes sid = machine ? detail::SidBytes() : who.userSid;
    KeyHolder k;
    // Without a key nothing was ever sealed under it: nothing can open.
    if (machine ? !MachineKey(false, k.key) : !UserKey(who, false, k.key)) return Fail(NTE_BAD_KEY_STATE);

    const unsigned char* nonce = dataIn->pbData + sizeof kMagic;
    const unsigned char* sealed = nonce + kNonce;
    const std::size_t sealedSize = dataIn->cbData - kOverhead;
    unsigned char tag[kTag];
    std::memcpy(tag, sealed + sealedSize, kTag);
    const std::vector<unsigned char> aad = Associated(machine ? kMachineMagic : kMagic, sid, optionalEntropy);

    Secret plain;
    plain.bytes.resize(sealedSize);
    Cipher c(EVP_CIPHER_CTX_new());
    int len = 0;
    int last = 0;
    // The tag is compared only in EVP_DecryptFinal_ex. Until that succeeds the decrypted bytes are
    // unverified, so nothing reads them before the check of ok.
    const bool ok = c && EVP_DecryptInit_ex(c.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
                    EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_SET_IVLEN, kNonce, nullptr) == 1 &&
                    EVP_DecryptInit_ex(c.get(), nullptr, nullptr, k.key.data(), nonce) == 1 &&
                    EVP_DecryptUpdate(c.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size())) == 1 &&
                    EVP_DecryptUpdate(c.get(), plain.bytes.data(), &len, sealed, static_cast<int>(sealedSize)) == 1 &&
                    EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_SET_TAG, kTag, tag) == 1 &&
                    EVP_DecryptFinal_ex(c.get(), plain.bytes.data() + len, &last) == 1;
    if (!ok) return Fail(NTE_BAD_KEY_STATE);

    DWORD descrChars = 0;
    std::memcpy(&descrChars, plain.bytes.data(), 4);
    const std::size_t descrBytes = static_cast<std::size_t>(descrChars) * sizeof(WCHAR);
    // The description must fit in what follows its length field, or dataSize would wrap. With 11
    // sealed bytes and a length of 2, 4 is within 7, and 3 bytes of data remain.
    if (descrBytes > sealedSize - 4) return Fail(ERROR_INVALID_DATA);
    const std::size_t dataSize = sealedSize - 4 - descrBytes;

    auto* data = static_cast<BYTE*>(LocalAlloc(LMEM_FIXED, dataSize));
    WCHAR* descr = nullptr;
    // Allocated only when the caller wants it, with one more unit for the terminator, which is not
    // among the sealed bytes.
    if (description) descr = static_cast<WCHAR*>(LocalAlloc(LMEM_FIXED, descrBytes + sizeof(WCHAR)));
    if (!data || (description && !descr)) {
        LocalFree(data);
        LocalFree(descr);
        return Fail(ERROR_OUTOFMEMORY);
    }
    if (dataSize) std::memcpy(data, plain.bytes.data() + 4 + descrBytes, dataSize);
    if (descr) {
        if (descrBytes) std::memcpy(descr, plain.bytes.data() + 4, descrBytes);
        descr[descrChars] = 0;
        *description = descr;
    }
    dataOut->cbData = static_cast<DWORD>(dataSize);
    dataOut->pbData = data;
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

}  // namespace win
