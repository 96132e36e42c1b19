// The token reader over one loaded PKCS #11 library: walks its slots for tokens, finds the
// certificate objects of a session, and pulls object identifiers and strings out of their DER
// encoding with a small walker that pairs each string with the identifier before it.
#pragma once
#include "platform/rt/WinTypes.h"
#include "platform/smartcard/Pkcs11.h"
#include "shared/devices/KSNamedValue.h"
#include "shared/foundation/KSList.h"
#include "shared/foundation/KSString.h"

#include <cstdint>

// One DER node as the walker reads it.
struct KSASNNODE {
    int m_tag = 0;        // low five bits of the identifier byte
    int m_class = 0;      // 0x00 universal, 0x40 application, 0x80 context-specific, 0xC0 private
    int m_advance = 0;    // bytes after the identifier byte to move on by
    CKSString m_value;    // object identifiers and strings only
    bool m_guessed = false;  // descended because the content looked like a wrapped encoding
    int m_end = 0;           // the position after the node
};

class CKSPkcs11Token {
public:
    static constexpr CK_SLOT_ID kNoSlot = static_cast<CK_SLOT_ID>(-1);
    static constexpr int kMaxCertificates = 64;

    explicit CKSPkcs11Token(CK_FUNCTION_LIST_PTR functions);
    ~CKSPkcs11Token();
    CKSPkcs11Token(const CKSPkcs11Token&) = delete;
    CKSPkcs11Token& operator=(const CKSPkcs11Token&) = delete;

    // Reads the slot list afresh; the first slot with a token, or kNoSlot.
    CK_SLOT_ID GetFirstTokenSlot();
    // The next slot with a token after the last one returned, or kNoSlot.
    CK_SLOT_ID GetNextTokenSlot();
    // A serial session, 0 on failure.
    CK_SESSION_HANDLE OpenSession(CK_SLOT_ID slot);
    void CloseSession(CK_SESSION_HANDLE session);
    // Up to the smaller of maximum and 64 certificate objects.
    bool FindCertificates(CK_SESSION_HANDLE session, CK_ULONG& count, CK_OBJECT_HANDLE* handles, CK_ULONG maximum);

    // Appends the pairs of the certificate's subject name.
    bool GetCertificateSubject(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CKSList<CKSNamedValue>& pairs);
    // Appends the user principal name pair when the certificate has one; true also when not.
    bool GetNTPrincipalName(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CKSList<CKSNamedValue>& pairs);

    // Appends a pair for every string node that follows an object identifier.
    bool DecodeAsnNode(const win::BYTE* data, int length, CKSList<CKSNamedValue>& pairs);
    // The first string after the wanted identifier; `found` tells whether there was one (the
    // result is true either way unless a node cannot be read).
    bool FindOIDValue(const win::BYTE* data, int length, const CKSString& oid, CKSNamedValue& pair, bool& found);

    // Reads the node at the position; data holds length bytes.
    bool ParseAsnNode(const win::BYTE* data, int position, int length, KSASNNODE& node);

    static bool DecodeOid(const win::BYTE* content, int length, CKSString& text);
    // The bytes used by one base-128 number, or -1 when its last byte is not within count.
    static int ReadBase128(const win::BYTE* data, int count, std::uint32_t& value);
    // A DER length at data, of which available bytes exist: the length and the bytes used; -2
    // for the indefinite form, -1 when it would reach 0x1000000 early, turns negative, or its
    // bytes run past the data.
    static int ReadDerLength(const win::BYTE* data, int available, int& used);

private:
    CK_SLOT_ID WalkSlots();
    // The walk shared by DecodeAsnNode (wanted null) and FindOIDValue.
    bool Walk(const win::BYTE* data, int length, CKSList<CKSNamedValue>* pairs, const CKSString* wanted,
              CKSNamedValue* pair, bool& found);
    bool WrappedEncoding(const win::BYTE* data, int length, int tag, int cls, int contentStart, int contentLength,
                         int lengthBytes) const;

    CK_SLOT_ID* m_slots = nullptr;
    CK_ULONG m_count = 0;
    CK_ULONG m_cursor = 0;
    CK_FUNCTION_LIST_PTR m_functions;
    int m_guessDepth = 0;  // inside a guessed encoding, read failures are expected and logged lower
};
