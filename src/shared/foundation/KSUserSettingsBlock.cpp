/*
 * Supplies the key, the cipher and the cleared record used for a stored user login. The key is 8
 * hexadecimal characters in a file below the platform root; it is read on request and made on
 * first use. Reading and making are separate steps, so that programs starting together end up with
 * the same key. KSBuildUserSettingsRecord fills the plain record, the two cipher functions turn
 * whole 8-byte blocks one way or the other, and KSWipe clears memory that held plain data.
 */
#include "shared/foundation/KSUserSettingsBlock.h"

#include "platform/rt/Root.h"
#include "shared/foundation/KSKeptForever.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/provider.h>
#include <openssl/rand.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

namespace {

// Larger than a key with its line end, so surplus content is read as well and fails the length
// check.
constexpr std::size_t kMaxKeyFileBytes = 64;

// Single DES is only in OpenSSL's legacy provider. Loading any provider explicitly stops the
// default one from loading by itself, so both are loaded, as the TLS wrapper does; both stay
// loaded for the process.
EVP_CIPHER* DesCipher() {
    // Runs once, on the first call from any thread. A failed fetch is remembered too: the pointer
    // stays null and DesCbc returns false for the rest of the process.
    static EVP_CIPHER* cipher = [] {
        OSSL_PROVIDER_load(nullptr, "legacy");
        OSSL_PROVIDER_load(nullptr, "default");
        EVP_CIPHER* fetched = EVP_CIPHER_fetch(nullptr, "DES-CBC", nullptr);
        return fetched ? KSKeptForever(fetched) : nullptr;
    }();
    return cipher;
}

// Sizes must be multiples of 8 because padding is off, and at most 0x7FFFFFFF because OpenSSL
// takes an int. `key` must point to 8 bytes, and `out` needs room for `size` bytes. On false,
// `out` may already be partly written.
bool DesCbc(bool encrypt, const win::BYTE* key, const win::BYTE* in, win::BYTE* out, std::size_t size) {
    EVP_CIPHER* cipher = DesCipher();
    if (!cipher || !key || !in || !out || size % 8 != 0 || size > 0x7FFFFFFF) return false;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    if (!ctx) return false;
    // Chaining starts afresh with each call, so data must be decrypted over the same span it was
    // encrypted in; splitting a buffer over two calls gives different bytes.
    const unsigned char iv[8] = {};
    int written = 0, last = 0;
    // Padding is switched off after the init and before the first data. Left on, encrypting 16
    // bytes would produce 24 and run past the end of `out`.
    const bool ok = EVP_CipherInit_ex2(ctx, cipher, key, iv, encrypt ? 1 : 0, nullptr) == 1 &&
                    EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
                    EVP_CipherUpdate(ctx, out, &written, in, static_cast<int>(size)) == 1 &&
                    EVP_CipherFinal_ex(ctx, out + written, &last) == 1 &&
                    static_cast<std::size_t>(written + last) == size;
    EVP_CIPHER_CTX_free(ctx);  // wipes the key schedule
    return ok;
}

// True for an empty text as well, so the caller checks the length separately.
bool IsUpperHex(const std::string& text) {
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
    return true;
}

CKSString Reason(const char* what, const std::string& path, const char* detail) {
    CKSString text;
    text.Format(u"User-settings key is not available: %hs '%hs': %hs", what, path.c_str(), detail);
    return text;
}

// `missing` is kept apart from `failed` because it alone leads to a new key; a file that is there
// but unusable is reported and left as it is.
enum class ReadResult { ok, missing, failed };

// Refuses a file that others could read or that a link points to.
ReadResult ReadKeyFile(const std::string& path, std::string& key, CKSString& errorText) {
    // O_NOFOLLOW makes the open fail when the last part of the path is a link; folders on the way
    // may still be links.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return ReadResult::missing;
        errorText = Reason("cannot open", path, std::strerror(errno));
        return ReadResult::failed;
    }
    struct stat info {};
    // Checks the open descriptor and not the path, so the file examined is the one read below.
    // Mode 0600 & 077 is 0 and passes; 0640 & 077 is 040 and is refused.
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || (info.st_mode & 077) != 0) {
        ::close(fd);
        errorText = Reason("refusing", path, "it must be a file readable by its owner only (mode 0600)");
        return ReadResult::failed;
    }
    char buffer[kMaxKeyFileBytes];
    std::size_t length = 0;
    for (;;) {
        // A read may return fewer bytes than asked for, so they are gathered until the end of the
        // file or a full buffer; an interrupted read is simply repeated.
        const ssize_t n = ::read(fd, buffer + length, sizeof buffer - length);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        length += static_cast<std::size_t>(n);
        if (length == sizeof buffer) break;
    }
    ::close(fd);
    while (length > 0 && (buffer[length - 1] == '\n' || buffer[length - 1] == '\r')) --length;
    std::string text(buffer, length);
    OPENSSL_cleanse(buffer, sizeof buffer);
    if (text.size() != KS_USER_SETTINGS_KEY_SIZE || !IsUpperHex(text)) {
        OPENSSL_cleanse(text.data(), text.size());
        errorText = Reason("invalid", path, "it must hold 8 upper-case hexadecimal characters");
        return ReadResult::failed;
    }
    // `key` changes on success alone; on the other results the caller's text stays as it was.
    key = std::move(text);
    return ReadResult::ok;
}

// Writes a new random key to a private temporary file and links it into place, so that a
// program racing with us reads either no file or a whole one; the first link wins.
bool MakeKeyFile(const std::string& path, CKSString& errorText) {
    const std::string folder = path.substr(0, path.find_last_of('/'));
    // A folder that already exists is fine. Just one level is made, so the root itself must be
    // there.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        errorText = Reason("cannot make the folder of", path, std::strerror(errno));
        return false;
    }
    // Each random byte gives two characters, so half the key's length is enough: 0xA7 becomes 'A'
    // and '7'.
    unsigned char random[KS_USER_SETTINGS_KEY_SIZE / 2];
    if (RAND_bytes(random, sizeof random) != 1) {
        errorText = Reason("cannot make", path, "no random bytes");
        return false;
    }
    static const char digits[] = "0123456789ABCDEF";
    char text[KS_USER_SETTINGS_KEY_SIZE + 1];
    for (std::size_t i = 0; i < sizeof random; ++i) {
        text[2 * i] = digits[random[i] >> 4];
        text[2 * i + 1] = digits[random[i] & 15];
    }
    // A line end takes the place of a terminator, so `text` is not a C string and is written by
    // its size; ReadKeyFile strips the line end again.
    text[KS_USER_SETTINGS_KEY_SIZE] = '\n';
    OPENSSL_cleanse(random, sizeof random);

    // Made next to the final file because a hard link cannot cross file systems.
    std::string temporary = path + ".new-XXXXXX";
    const int fd = ::mkstemp(temporary.data());  // O_EXCL, mode 0600
    if (fd < 0) {
        OPENSSL_cleanse(text, sizeof text);
        errorText = Reason("cannot make", path, std::strerror(errno));
        return false;
    }
    // A short write counts as a failure. The data is flushed before the link, so the final name
    // does not appear ahead of its content.
    const bool written = ::write(fd, text, sizeof text) == static_cast<ssize_t>(sizeof text) && ::fsync(fd) == 0;
    OPENSSL_cleanse(text, sizeof text);
    ::close(fd);
    // EEXIST means another program linked its key first. That is a success here, since the caller
    // reads the file again and gets the winner's key.
    const bool linked = written && (::link(temporary.c_str(), path.c_str()) == 0 || errno == EEXIST);
    // Saved before unlink, which may change errno.
    const int linkError = errno;
    ::unlink(temporary.c_str());
    if (!linked) {
        errorText = Reason("cannot make", path, written ? std::strerror(linkError) : "write failed");
        return false;
    }
    return true;
}

// Keeps threads of this process from making the key at the same time; between processes the link
// in MakeKeyFile does that work.
std::mutex& KeyLock() {
    static std::mutex lock;
    return lock;
}

}  // namespace

std::string KSGetUserSettingsKeyPath() { return win::PlatformRoot() + "/secrets/user-settings-key"; }

bool KSGetUserSettingsKey(std::string& key, CKSString& errorText) {
    std::lock_guard guard(KeyLock());
    const std::string path = KSGetUserSettingsKeyPath();
    ReadResult result = ReadKeyFile(path, key, errorText);
    if (result == ReadResult::missing) {
        if (!MakeKeyFile(path, errorText)) return false;
        // Reads the key back from the file instead of taking the one just made, because another
        // program's key may have won.
        result = ReadKeyFile(path, key, errorText);
        // ReadKeyFile sets no text for `missing`, so the reason is given here.
        if (result == ReadResult::missing) errorText = Reason("cannot read", path, "it vanished");
    }
    return result == ReadResult::ok;
}

bool KSDesCbcEncrypt(const win::BYTE* key, const win::BYTE* in, win::BYTE* out, std::size_t size) {
    return DesCbc(true, key, in, out, size);
}

bool KSDesCbcDecrypt(const win::BYTE* key, const win::BYTE* in, win::BYTE* out, std::size_t size) {
    return DesCbc(false, key, in, out, size);
}

namespace {
template <std::size_t N>
void CopyField(win::WCHAR (&field)[N], const win::WCHAR* text) {
    // Copies at most N - 1 characters and then the terminator: a field of 4 takes 3 characters of
    // a longer text. A null text gives an empty field.
    std::size_t i = 0;
    if (text)
        for (; i + 1 < N && text[i]; ++i) field[i] = text[i];
    field[i] = 0;
}
}  // namespace

void KSBuildUserSettingsRecord(KSUserSettingsRecord& record, const win::WCHAR* user, const win::WCHAR* domain,
                               const win::WCHAR* password) {
    // Clears the whole record first, so the space after each terminator is zero and nothing of an
    // earlier login remains in it.
    std::memset(&record, 0, sizeof record);
    CopyField(record.user, user);
    CopyField(record.domain, domain);
    CopyField(record.password, password);
}

// Unlike a memset on a buffer that is not used again, this call is not dropped by the optimizer.
void KSWipe(void* data, std::size_t size) { OPENSSL_cleanse(data, size); }
