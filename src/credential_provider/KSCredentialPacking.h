// The two serialization formats of the agent's sign-on: the Kerberos unlock message for the
// unlock scenario, and the credential-packing buffer for every other one.
#pragma once
#include "platform/credprov/CredentialProvider.h"
#include "platform/security/Lsa.h"
#include "shared/foundation/KSString.h"

// The password as the serialization carries it: protected for the system account, except in
// the credential dialog or when it is protected already; empty stays empty.
win::HRESULT KSProtectIfNeeded(const win::WCHAR* password, win::CREDENTIAL_PROVIDER_USAGE_SCENARIO scenario,
                               CKSString& result);

// The message pointing at the texts: type 7 for unlock, 2 for logon, 0 for the credential
// dialog; E_FAIL for another scenario, E_INVALIDARG for a missing text, the arithmetic-overflow
// error for a text over 32767 characters.
win::HRESULT KSInitUnlockLogon(const win::WCHAR* domain, const win::WCHAR* user, const win::WCHAR* password,
                               win::CREDENTIAL_PROVIDER_USAGE_SCENARIO scenario,
                               win::KERB_INTERACTIVE_UNLOCK_LOGON& logon);
// One CoTaskMem buffer: the 64-byte message with offsets in place of pointers, then the
// domain, user and password texts without terminators.
win::HRESULT KSPackUnlockLogon(const win::KERB_INTERACTIVE_UNLOCK_LOGON& logon, win::BYTE** packed, win::DWORD* size);

// The credential-packing buffer (CoTaskMem) of "domain\user" and the password.
win::HRESULT KSPackCredentials(const win::WCHAR* domain, const win::WCHAR* user, const win::WCHAR* password,
                               win::BYTE** packed, win::DWORD* size);

constexpr win::HRESULT INTSAFE_E_ARITHMETIC_OVERFLOW = static_cast<win::HRESULT>(0x80070216u);
