// What the logon screen takes out of a tile's serialization before it logs the user on.
#pragma once
#include "platform/credprov/CredentialProvider.h"

#include <string>

namespace logonui {

// The account and the password in the clear; the password is wiped by Wipe and on destruction.
struct LogonCredentials {
    std::u16string user;
    std::u16string domain;
    std::u16string password;

    LogonCredentials() = default;
    ~LogonCredentials() { Wipe(); }
    LogonCredentials(const LogonCredentials&) = delete;
    LogonCredentials& operator=(const LogonCredentials&) = delete;
    void Wipe();
};

// The two forms a provider hands over for the "Negotiate" package: the Kerberos logon message
// (KERB_INTERACTIVE_UNLOCK_LOGON with offsets in place of pointers, message type 2 or 7) and
// the credential-packing buffer ("domain\user" and the password). A protected password is
// unprotected. False for another package, another form, or texts outside the buffer.
bool UnpackSerialization(const win::CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION& serialization,
                         LogonCredentials& out);

}  // namespace logonui
