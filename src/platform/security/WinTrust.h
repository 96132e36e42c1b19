// wintrust and crypt32: the signature check of a program or setup file, as Authenticode's is on
// Windows. Linux programs carry no Authenticode, so a signed file here is
//
//     content | DER CMS SignedData (detached, over exactly the content) | trailer
//
// with a trailer of KS_SIGNATURE_TRAILER_SIZE bytes: the DER length (8 bytes, little-endian) and
// the magic "KSCMSIG1". The signer's chain is verified against the system CA store plus the
// trust folder under the platform root (every "*.pem" and "*.crt" file: authorities; every
// "*.crl" file, PEM or DER: their revocation lists). The folder's "publisher.cer" (DER) is not an
// authority; programs read it as the expected publisher of their updates.
#pragma once
#include "platform/rt/WinError.h"
#include "platform/rt/WinTypes.h"

#include <cstddef>
#include <string>

namespace win {

constexpr std::size_t KS_SIGNATURE_TRAILER_SIZE = 16;
inline constexpr char KS_SIGNATURE_MAGIC[8] = {'K', 'S', 'C', 'M', 'S', 'I', 'G', '1'};

// {00AAC56B-CD44-11D0-8CC2-00C04FC295EE}
inline constexpr GUID WINTRUST_ACTION_GENERIC_VERIFY_V2 = {
    0x00AAC56B, 0xCD44, 0x11D0, {0x8C, 0xC2, 0x00, 0xC0, 0x4F, 0xC2, 0x95, 0xEE}};

constexpr DWORD WTD_UI_ALL = 1;
constexpr DWORD WTD_UI_NONE = 2;
constexpr DWORD WTD_UI_NOBAD = 3;
constexpr DWORD WTD_UI_NOGOOD = 4;

constexpr DWORD WTD_REVOKE_NONE = 0;
constexpr DWORD WTD_REVOKE_WHOLECHAIN = 1;

constexpr DWORD WTD_CHOICE_FILE = 1;
constexpr DWORD WTD_CHOICE_CATALOG = 2;
constexpr DWORD WTD_CHOICE_BLOB = 3;
constexpr DWORD WTD_CHOICE_SIGNER = 4;
constexpr DWORD WTD_CHOICE_CERT = 5;

constexpr DWORD WTD_STATEACTION_IGNORE = 0;
constexpr DWORD WTD_STATEACTION_VERIFY = 1;
constexpr DWORD WTD_STATEACTION_CLOSE = 2;

// Results of WinVerifyTrust besides ERROR_SUCCESS.
constexpr LONG TRUST_E_SYSTEM_ERROR = static_cast<LONG>(0x80096001u);
constexpr LONG TRUST_E_NO_SIGNER_CERT = static_cast<LONG>(0x80096002u);
constexpr LONG TRUST_E_BAD_DIGEST = static_cast<LONG>(0x80096010u);
constexpr LONG TRUST_E_PROVIDER_UNKNOWN = static_cast<LONG>(0x800B0001u);
constexpr LONG TRUST_E_ACTION_UNKNOWN = static_cast<LONG>(0x800B0002u);
constexpr LONG TRUST_E_SUBJECT_FORM_UNKNOWN = static_cast<LONG>(0x800B0003u);
constexpr LONG TRUST_E_NOSIGNATURE = static_cast<LONG>(0x800B0100u);
constexpr LONG CERT_E_EXPIRED = static_cast<LONG>(0x800B0101u);
constexpr LONG CERT_E_UNTRUSTEDROOT = static_cast<LONG>(0x800B0109u);
constexpr LONG CERT_E_CHAINING = static_cast<LONG>(0x800B010Au);
constexpr LONG TRUST_E_FAIL = static_cast<LONG>(0x800B010Bu);
constexpr LONG CERT_E_REVOKED = static_cast<LONG>(0x800B010Cu);
constexpr LONG CERT_E_WRONG_USAGE = static_cast<LONG>(0x800B0110u);
constexpr LONG CRYPT_E_FILE_ERROR = static_cast<LONG>(0x80092003u);
constexpr LONG CRYPT_E_NO_REVOCATION_CHECK = static_cast<LONG>(0x80092012u);
constexpr LONG CRYPT_E_REVOCATION_OFFLINE = static_cast<LONG>(0x80092013u);

struct WINTRUST_FILE_INFO {
    DWORD cbStruct;
    LPCWSTR pcwszFilePath;
    HANDLE hFile;  // not read: the file is opened by its path
    GUID* pgKnownSubject;
};

struct WINTRUST_CATALOG_INFO;
struct WINTRUST_BLOB_INFO;
struct WINTRUST_SGNR_INFO;
struct WINTRUST_CERT_INFO;

struct WINTRUST_DATA {
    DWORD cbStruct;
    LPVOID pPolicyCallbackData;
    LPVOID pSIPClientData;
    DWORD dwUIChoice;  // there is no user interface: every choice verifies silently
    DWORD fdwRevocationChecks;
    DWORD dwUnionChoice;  // only WTD_CHOICE_FILE is supported
    union {
        WINTRUST_FILE_INFO* pFile;
        WINTRUST_CATALOG_INFO* pCatalog;
        WINTRUST_BLOB_INFO* pBlob;
        WINTRUST_SGNR_INFO* pSgnr;
        WINTRUST_CERT_INFO* pCert;
    };
    DWORD dwStateAction;
    HANDLE hWVTStateData;  // with WTD_STATEACTION_VERIFY: the result, until WTD_STATEACTION_CLOSE
    WCHAR* pwszURLReference;
    DWORD dwProvFlags;
    DWORD dwUIContext;
    LPVOID pSignatureSettings;
};

constexpr DWORD X509_ASN_ENCODING = 0x00000001;
constexpr DWORD PKCS_7_ASN_ENCODING = 0x00010000;

using HCERTSTORE = void*;
struct CERT_INFO;

struct CERT_CONTEXT {
    DWORD dwCertEncodingType;
    BYTE* pbCertEncoded;
    DWORD cbCertEncoded;
    CERT_INFO* pCertInfo;  // not decoded here: null
    HCERTSTORE hCertStore;
};
using PCCERT_CONTEXT = const CERT_CONTEXT*;

// The provider's view of a verified file, as far as this system reads it.
struct CRYPT_PROVIDER_CERT {
    DWORD cbStruct;
    PCCERT_CONTEXT pCert;
};
struct CRYPT_PROVIDER_SGNR {
    DWORD cbStruct;
    FILETIME sftVerifyAsOf;
    DWORD csCertChain;
    CRYPT_PROVIDER_CERT* pasCertChain;  // the signer first, its root last
    DWORD dwError;
};
struct CRYPT_PROVIDER_DATA {
    DWORD cbStruct;
    DWORD dwError;
    DWORD csSigners;
    CRYPT_PROVIDER_SGNR* pasSigners;
};

// Verifies the file of `data` (WTD_CHOICE_FILE) with WINTRUST_ACTION_GENERIC_VERIFY_V2: ERROR_SUCCESS
// when it carries a valid signature whose signer chains to a trusted root, is allowed to sign
// code (no extended key usage, or code signing among them) and, with WTD_REVOKE_WHOLECHAIN, when
// no certificate of the chain is revoked by a current CRL of its issuer. Otherwise
// CRYPT_E_FILE_ERROR (unreadable), TRUST_E_NOSIGNATURE (no trailer or no SignedData),
// TRUST_E_NO_SIGNER_CERT, TRUST_E_BAD_DIGEST (the content or signature does not match),
// CERT_E_UNTRUSTEDROOT, CERT_E_EXPIRED, CERT_E_REVOKED, CRYPT_E_REVOCATION_OFFLINE (an issuer
// without a current CRL), CERT_E_WRONG_USAGE or CERT_E_CHAINING; TRUST_E_ACTION_UNKNOWN for
// another action, TRUST_E_SUBJECT_FORM_UNKNOWN for another choice, E_INVALIDARG for missing data.
LONG WinVerifyTrust(HWND window, GUID* action, LPVOID data);

// The provider data of a verification kept with WTD_STATEACTION_VERIFY; null for none.
CRYPT_PROVIDER_DATA* WTHelperProvDataFromStateData(HANDLE stateData);
CRYPT_PROVIDER_SGNR* WTHelperGetProvSignerFromChain(CRYPT_PROVIDER_DATA* provData, DWORD signerIndex,
                                                    BOOL counterSigner, DWORD counterSignerIndex);
CRYPT_PROVIDER_CERT* WTHelperGetProvCertFromChain(CRYPT_PROVIDER_SGNR* signer, DWORD certIndex);

constexpr DWORD CRYPT_E_ASN1_BADTAG = 0x8009310Bu;

// A certificate from its DER bytes (X509_ASN_ENCODING); null with CRYPT_E_ASN1_BADTAG when they
// are no certificate, E_INVALIDARG for another encoding. Counted: freed with
// CertFreeCertificateContext once for the creation and once for every duplicate.
PCCERT_CONTEXT CertCreateCertificateContext(DWORD encodingType, const BYTE* encoded, DWORD encodedSize);
PCCERT_CONTEXT CertDuplicateCertificateContext(PCCERT_CONTEXT context);
BOOL CertFreeCertificateContext(PCCERT_CONTEXT context);

// The trust folder in Windows form, with a trailing backslash ("Z:\var\lib\kestrova\trust\");
// made on first use, writable by its owner only.
std::u16string KSGetTrustFolder();

}  // namespace win
