/*
 * Turns passwords and raw bytes into hex text through CryptProtectData and back through
 * CryptUnprotectData. Protecting runs from the caller's bytes through Protect to Encode;
 * unprotecting runs from Decode through Unprotect into an Unprotected holder, from which the
 * public methods copy. The flags go to the API unchanged. No state is kept between calls, and
 * plaintext held here is wiped before its memory is given up.
 */
#include "shared/foundation/KSDataProtector.h"

#include "platform/rt/Memory.h"
#include "platform/security/DataProtection.h"
#include "platform/text/Text.h"

#include <cstring>
#include <string.h>
#include <vector>

using namespace win;

namespace {

// 512 bytes hold 256 two-byte units: 255 characters and the terminator. Change this together with
// kMaxPasswordChars.
constexpr std::size_t kPasswordBlock = 512;
constexpr std::size_t kMaxPasswordChars = 255;
// Caps the decoded input at 2048 bytes.
constexpr std::size_t kMaxHexChars = 4096;

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Two characters a byte, as "%02x" reads them: the leading hex digits of the pair count,
// a pair that starts with something else gives 0; an odd last character is a byte alone.
bool Decode(const char* hex, std::vector<BYTE>& bytes) {
    if (!hex) return false;
    const std::size_t n = std::strlen(hex);
    if (n > kMaxHexChars) return false;
    bytes.clear();
    // Rounds up for an odd length: "ABC" becomes the two bytes AB and 0C.
    bytes.reserve((n + 1) / 2);
    for (std::size_t i = 0; i < n; i += 2) {
        int value = 0;
        for (std::size_t j = i; j < i + 2 && j < n; ++j) {
            const int d = HexDigit(hex[j]);
            // The pair still yields a byte, so later pairs keep their positions: "4G" gives 04,
            // "G4" gives 00.
            if (d < 0) break;
            value = value * 16 + d;
        }
        bytes.push_back(static_cast<BYTE>(value));
    }
    return true;
}

void Encode(const DATA_BLOB& blob, CKSString& hexText) {
    static const char kDigits[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(blob.cbData * 2);
    for (DWORD i = 0; i < blob.cbData; ++i) {
        // High half first, so 0x3F becomes "3F", the order Decode reads.
        text += kDigits[blob.pbData[i] >> 4];
        text += kDigits[blob.pbData[i] & 15];
    }
    hexText = text.c_str();
}

// The API allocates the output; it is freed here once encoded. A failed call returns before
// hexText is touched.
bool Protect(const BYTE* data, DWORD size, const WCHAR* description, DWORD flags, CKSString& hexText) {
    DATA_BLOB in{size, const_cast<BYTE*>(data)};
    DATA_BLOB out{};
    if (!CryptProtectData(&in, description, nullptr, nullptr, nullptr, flags, &out)) return false;
    Encode(out, hexText);
    LocalFree(out.pbData);
    return true;
}

// The unprotected bytes, wiped and freed by the holder.
struct Unprotected {
    // Pass the holder by reference: a copy would free the same buffer twice.
    DATA_BLOB blob{};
    ~Unprotected() {
        if (blob.pbData) {
            explicit_bzero(blob.pbData, blob.cbData);
            LocalFree(blob.pbData);
        }
    }
};

// The holder must come in empty, since its blob is overwritten without being freed.
bool Unprotect(const char* hexText, DWORD flags, Unprotected& plain) {
    std::vector<BYTE> bytes;
    if (!Decode(hexText, bytes)) return false;
    DATA_BLOB in{static_cast<DWORD>(bytes.size()), bytes.data()};
    return CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, flags, &plain.blob) != FALSE;
}

}  // namespace

bool CKSDataProtector::ProtectPassword(const WCHAR* password, CKSString& hexText, DWORD flags) {
    const std::size_t chars = password ? wcslen(password) : 0;
    if (chars > kMaxPasswordChars) return false;
    BYTE block[kPasswordBlock] = {};
    // The terminator is not copied; the zeroed block supplies it.
    if (chars) std::memcpy(block, password, chars * sizeof(WCHAR));
    const bool ok = Protect(block, sizeof block, u"psw", flags, hexText);
    // A plain memset before the return could be optimized away; this call is not.
    explicit_bzero(block, sizeof block);
    return ok;
}

bool CKSDataProtector::UnprotectString(const char* hexText, CKSString& result, DWORD flags) {
    Unprotected plain;
    if (!Unprotect(hexText, flags, plain)) {
        result.Empty();
        return false;
    }
    // The text ends at its terminator, but never past the bytes we were given back.
    const std::size_t units = plain.blob.cbData / sizeof(WCHAR);
    std::size_t length = 0;
    const BYTE* p = plain.blob.pbData;
    while (length < units && (p[2 * length] | p[2 * length + 1]) != 0) ++length;
    WCHAR* buffer = result.GetBufferSetLength(static_cast<int>(length));
    if (length) std::memcpy(buffer, p, length * sizeof(WCHAR));
    result.ReleaseBuffer(static_cast<int>(length));
    return true;
}

bool CKSDataProtector::ProtectData(const BYTE* data, DWORD size, DWORD flags, CKSString& hexText) {
    if (!data && size) return false;
    return Protect(data, size, u"data", flags, hexText);
}

bool CKSDataProtector::UnprotectData(const char* hexText, DWORD flags, BYTE** data, DWORD* size) {
    Unprotected plain;
    if (!Unprotect(hexText, flags, plain)) return false;
    // The caller gets its own copy because plain wipes and frees the original on return. If the
    // allocation fails, size is not written.
    if (data) {
        *data = static_cast<BYTE*>(LocalAlloc(LMEM_FIXED, plain.blob.cbData));
        if (!*data) return false;
        if (plain.blob.cbData) std::memcpy(*data, plain.blob.pbData, plain.blob.cbData);
    }
    if (size) *size = plain.blob.cbData;
    return true;
}
