// The message security token's process-wide state, the shared secrets of the token and the
// password protection, and the password encryption.
//
// The secrets are never built in: they are read once from the protected file
// $KESTROVA_ROOT/secrets/message-secrets (mode 0600, or 0640 where the file's group holds the
// accounts whose session programs call the agent; never readable by others nor writable but by
// its owner), lines "name=value":
//   token_prefix=<32 upper-case hex>   token_key=<16 ASCII>   token_iv=<8 ASCII>
//   password_prefix=<32 upper-case hex> password_key=<16 ASCII> password_iv=<8 ASCII>
// Lines starting with '#' and empty lines are ignored; a value runs to the end of its line.
#pragma once
#include "platform/rt/WinTypes.h"
#include "shared/foundation/KSString.h"

#include <cstdint>
#include <string>
#include <vector>

// Error codes kept in a CKSRpcArgs by the token functions.
constexpr std::int32_t KS_TOKEN_ERROR_INVALID = 142;        // missing, undecryptable, no prefix
constexpr std::int32_t KS_TOKEN_ERROR_NO_PUBLIC_KEY = 146;  // no stored broker key at all
constexpr std::int32_t KS_TOKEN_ERROR_SIGNATURE = 147;      // TOKEN6_SIG missing or not verified
constexpr std::int32_t KS_TOKEN_ERROR_CRYPTO = 1000;        // no TLS library, no secrets, no token

struct KSMessageSecrets {
    std::string tokenPrefix;
    std::string tokenKey;
    std::string tokenIv;
    std::string passwordPrefix;
    std::string passwordKey;
    std::string passwordIv;
    ~KSMessageSecrets();  // wipes the texts
};

// The token switch: off at start; the agent and the session program switch it on. While it is
// off every token operation succeeds without doing anything.
void KSSetSecurityTokenSwitch(bool on);
bool KSGetSecurityTokenSwitch();

// The identifier last received from the peer address in a valid token (null: from any peer).
std::string KSGetPeerIdentifier(const char* peerAddress);

// The Linux path of the secrets file under the current platform root.
std::string KSGetMessageSecretsPath();
// The secrets, loaded on first success and kept; false with a reason when the file is
// missing, readable by others or malformed.
bool KSLoadMessageSecrets(KSMessageSecrets& secrets, CKSString& errorText);

// The password (or RADIUS answer) as SECURE_PASSWORD carries it: the ciphertext of the
// password prefix, the text in UTF-8 and a new GUID. The outs may be null.
bool KSEncryptPassword(const win::WCHAR* text, std::vector<win::BYTE>& encrypted, std::int32_t* errorCode,
                       CKSString* errorText);

namespace kes::test {
// The switch off, no identifiers, the secrets to be read again.
void ResetSecurityTokens();
}  // namespace kes::test
