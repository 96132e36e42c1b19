/*
 * Talks to a smart card through a PKCS #11 function table and turns certificate data into pairs of
 * object identifier and string. A caller goes through the slots, opens a session, collects
 * certificate handles and then asks for the subject or principal name of one. Both requests read
 * an attribute's bytes and hand them to one shared DER walk, which remembers the last identifier
 * and pairs later strings with it. The slot list and its cursor live in the object between calls,
 * so the first-slot call has to come before the next-slot calls.
 */
#include "shared/devices/KSPkcs11Token.h"

#include "platform/rt/WinError.h"
#include "shared/logging/Log.h"
#include "shared/logging/TraceScope.h"

#include <new>
#include <string>
#include <vector>

using namespace win;

namespace {

constexpr DWORD kDeviceNotAvailable = 4319;
constexpr DWORD kNoMemory = 0x8009000E;
// Compared as text with what DecodeOid writes, so it has to stay in plain dotted decimal form.
const CKSString kUpnOid(u"1.3.6.1.4.1.311.20.2.3");

// ParseAsnNode fills m_value as a string for these same four tags. The two lists must change
// together, or Walk misses a string or pairs an empty one.
bool IsStringTag(int tag) { return tag == 12 || tag == 19 || tag == 20 || tag == 22; }

// An attribute's bytes, read with the size query first; one zero byte more than its size.
bool ReadAttribute(CK_FUNCTION_LIST_PTR functions, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                   CK_ATTRIBUTE_TYPE type, std::vector<BYTE>& bytes, const char16_t* sizeMessage,
                   const char16_t* readMessage) {
    // A null pValue asks for the size alone, which comes back in ulValueLen.
    CK_ATTRIBUTE attribute{type, nullptr, 0};
    CK_RV rv = functions->C_GetAttributeValue(session, object, &attribute, 1);
    // PKCS #11 marks an attribute it cannot give out with a length of all one bits; adding 1 to
    // that below would wrap to a buffer of 0 bytes.
    if (rv != CKR_OK || attribute.ulValueLen == static_cast<CK_ULONG>(-1)) {
        kes::Log::Err(sizeMessage, rv, GetLastError());
        return false;
    }
    // The extra byte keeps data() on real storage for an empty attribute, since a null pValue
    // would turn the second call into another size query. ulValueLen still holds the first call's
    // answer, so the library is told of one byte less than there is.
    bytes.assign(attribute.ulValueLen + 1, 0);
    attribute.pValue = bytes.data();
    rv = functions->C_GetAttributeValue(session, object, &attribute, 1);
    if (rv != CKR_OK) {
        kes::Log::Err(readMessage, rv, GetLastError());
        return false;
    }
    // Cuts the vector to what the second call reported and drops the extra byte, so size() is the
    // exact length the walk may read.
    bytes.resize(attribute.ulValueLen);
    return true;
}

}  // namespace

CKSPkcs11Token::CKSPkcs11Token(CK_FUNCTION_LIST_PTR functions) : m_functions(functions) {}

CKSPkcs11Token::~CKSPkcs11Token() { delete[] m_slots; }

CK_SLOT_ID CKSPkcs11Token::GetFirstTokenSlot() {
    // Clearing everything first means that each early return below leaves an empty list:
    // GetNextTokenSlot then finds nothing, and the destructor does not delete the old array again.
    m_count = 0;
    m_cursor = 0;
    delete[] m_slots;
    m_slots = nullptr;
    if (!m_functions) {
        SetLastError(kDeviceNotAvailable);
        kes::Log::Err(u"It looks like there was a problem during loading of PKCS dll module");
        return kNoSlot;
    }
    CK_ULONG count = 0;
    // CK_FALSE lists empty slots as well; WalkSlots later picks out those that hold a token. The
    // null list makes this call return the count alone.
    CK_RV rv = m_functions->C_GetSlotList(CK_FALSE, nullptr, &count);
    if (rv != CKR_OK) {
        // Set before logging because the log line prints GetLastError().
        SetLastError(kDeviceNotAvailable);
        kes::Log::Err(u"Unable to read number of card slots, rv {}, error {}", rv, GetLastError());
        return kNoSlot;
    }
    if (count == 0) {
        kes::Log::Dig(u"No card inserted");
        return kNoSlot;
    }
    m_slots = new (std::nothrow) CK_SLOT_ID[count];
    if (!m_slots) {
        SetLastError(kNoMemory);
        kes::Log::Err(u"Out of memory, error {}", GetLastError());
        return kNoSlot;
    }
    // count goes in as the capacity of the array. If slots were added since the first call, the
    // library answers CKR_BUFFER_TOO_SMALL, which ends here as a failure with m_count still 0.
    rv = m_functions->C_GetSlotList(CK_FALSE, m_slots, &count);
    if (rv != CKR_OK) {
        SetLastError(kDeviceNotAvailable);
        kes::Log::Err(u"Unable to read cards, rv {}, error {}", rv, GetLastError());
        return kNoSlot;
    }
    m_count = count;  // the module may report fewer the second time, never more than we allocated
    return WalkSlots();
}

// Resumes at the cursor the previous call left. Without a successful GetFirstTokenSlot before it,
// m_count is 0 and the answer is kNoSlot.
CK_SLOT_ID CKSPkcs11Token::GetNextTokenSlot() {
    if (!m_functions) {
        SetLastError(kDeviceNotAvailable);
        kes::Log::Err(u"PKCS dll module is unavailable, check that it was loaded properly");
        return kNoSlot;
    }
    return WalkSlots();
}

CK_SLOT_ID CKSPkcs11Token::WalkSlots() {
    while (m_cursor < m_count) {
        // The cursor moves on before the slot is queried, so a slot that fails is passed over
        // rather than retried, and the next call starts after the slot returned here.
        CK_SLOT_ID slot = m_slots[m_cursor++];
        CK_SLOT_INFO info{};
        CK_RV rv = m_functions->C_GetSlotInfo(slot, &info);
        if (rv != CKR_OK) {
            kes::Log::Err(u"Unable read card information, rv {}, error {}", rv, GetLastError());
            continue;
        }
        if (info.flags & CKF_TOKEN_PRESENT) return slot;
    }
    return kNoSlot;
}

CK_SESSION_HANDLE CKSPkcs11Token::OpenSession(CK_SLOT_ID slot) {
    if (!m_functions) return 0;
    CK_SESSION_HANDLE session = 0;
    // PKCS #11 requires CKF_SERIAL_SESSION on every open; without CKF_RW_SESSION beside it the
    // session is read-only.
    CK_RV rv = m_functions->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &session);
    if (rv != CKR_OK) {
        kes::Log::Err(u"Open session, rv {}, error {}", rv, GetLastError());
        return 0;
    }
    return session;
}

void CKSPkcs11Token::CloseSession(CK_SESSION_HANDLE session) {
    if (m_functions) m_functions->C_CloseSession(session);
}

// The caller's handles array needs room for the smaller of maximum and kMaxCertificates. Objects
// beyond that are left out without a log line. When closing the search fails, the result is false
// although count is already set.
bool CKSPkcs11Token::FindCertificates(CK_SESSION_HANDLE session, CK_ULONG& count, CK_OBJECT_HANDLE* handles,
                                      CK_ULONG maximum) {
    count = 0;
    if (!m_functions) return false;
    CK_OBJECT_CLASS certificateClass = CKO_CERTIFICATE;
    CK_ATTRIBUTE search{CKA_CLASS, &certificateClass, sizeof(certificateClass)};
    CK_RV rv = m_functions->C_FindObjectsInit(session, &search, 1);
    if (rv != CKR_OK) {
        kes::Log::Err(u"Find objects init, rv {}, error {}", rv, GetLastError());
        return false;
    }
    CK_ULONG wanted = maximum < kMaxCertificates ? maximum : kMaxCertificates;
    CK_ULONG found = 0;
    rv = m_functions->C_FindObjects(session, handles, wanted, &found);
    if (rv != CKR_OK) {
        kes::Log::Err(u"Find objects, rv {}, error {}", rv, GetLastError());
        // A session holds one active search at a time, so it is ended on this path too; otherwise
        // the next C_FindObjectsInit on the session would be refused.
        m_functions->C_FindObjectsFinal(session);
        return false;
    }
    // Keeps count within the part of the array offered to the library, whatever number it reports.
    count = found <= wanted ? found : wanted;
    rv = m_functions->C_FindObjectsFinal(session);
    if (rv != CKR_OK) {
        kes::Log::Err(u"Find objects final, rv {}, error {}", rv, GetLastError());
        return false;
    }
    return true;
}

// Pairs are appended as the walk meets them, so when a later node cannot be read the result is
// false and the earlier pairs stay in the list.
bool CKSPkcs11Token::GetCertificateSubject(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                                           CKSList<CKSNamedValue>& pairs) {
    kes::TraceScope trace(u"GetCertificateSubject");
    if (!m_functions) return false;
    std::vector<BYTE> subject;
    if (!ReadAttribute(m_functions, session, object, CKA_SUBJECT, subject,
                       u"Get size of subject attribute, rv {}, error {}", u"Get subject attribute, rv {}, error {}"))
        return false;
    return DecodeAsnNode(subject.data(), static_cast<int>(subject.size()), pairs);
}

// Searches the whole encoded certificate, since the principal name sits in an extension and not in
// the subject. The list is touched only when a name was found.
bool CKSPkcs11Token::GetNTPrincipalName(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                                        CKSList<CKSNamedValue>& pairs) {
    kes::TraceScope trace(u"GetNTPrincipalName");
    if (!m_functions) return false;
    std::vector<BYTE> certificate;
    if (!ReadAttribute(m_functions, session, object, CKA_VALUE, certificate,
                       u"Get size of NT principal name attribute, rv {}, error {}",
                       u"Get NT principal name attribute, rv {}, error {}"))
        return false;
    // The certificate names its user; with names masked it stays out of the log.
    if (!kes::Log::Instance()->obfuscation.load(std::memory_order_relaxed))
        kes::Log::Dmp(u"Certificate ({})", object, certificate.data(), static_cast<std::int32_t>(certificate.size()));
    CKSNamedValue pair;
    bool found = false;
    if (!FindOIDValue(certificate.data(), static_cast<int>(certificate.size()), kUpnOid, pair, found)) return false;
    if (found) {
        kes::Log::Trc(u"NT Principle Name: {}", kes::Log::Obfuscate(static_cast<const WCHAR*>(pair.m_value)));
        pairs.AddTail(pair);
    }
    return true;
}

bool CKSPkcs11Token::DecodeAsnNode(const BYTE* data, int length, CKSList<CKSNamedValue>& pairs) {
    kes::TraceScope trace(u"DecodeAsnNode");
    bool found = false;
    return Walk(data, length, &pairs, nullptr, nullptr, found);
}

// On no match pair.m_value is left alone but pair.m_name is still overwritten, so callers have to
// test found.
bool CKSPkcs11Token::FindOIDValue(const BYTE* data, int length, const CKSString& oid, CKSNamedValue& pair,
                                  bool& found) {
    kes::TraceScope trace(u"FindOIDValue");
    found = false;
    return Walk(data, length, nullptr, &oid, &pair, found);
}

// Goes through the nodes in one flat loop instead of recursing. With pairs it collects every match
// of identifier and string; with wanted it stops at the first string whose remembered identifier
// equals it. Exactly one of the two is set by the callers here, and pair comes with wanted.
bool CKSPkcs11Token::Walk(const BYTE* data, int length, CKSList<CKSNamedValue>* pairs, const CKSString* wanted,
                          CKSNamedValue* pair, bool& found) {
    // A guessed encoding is walked as a region of its own: a node inside it that cannot be read
    // proves the guess wrong, and the walk goes on after the guessing node without what it
    // took inside.
    struct Guess {
        int end;
        int pairCount;
        CKSString remembered;
    };
    std::vector<Guess> guesses;
    CKSString remembered;
    int position = 0;
    m_guessDepth = 0;
    for (;;) {
        // Ends of plain sequences and sets are not tracked; a node is bounded by the innermost
        // guess, or by the whole input when there is none. Guesses nest, because a node is parsed
        // against the end of the one around it.
        const int end = guesses.empty() ? length : guesses.back().end;
        if (position >= end) {
            if (guesses.empty()) break;
            position = guesses.back().end;
            guesses.pop_back();
            m_guessDepth = static_cast<int>(guesses.size());
            continue;
        }
        KSASNNODE node;
        if (!ParseAsnNode(data, position, end, node)) {
            if (guesses.empty()) {
                kes::Log::Err(u"Unable to parse ASN tag");
                return false;
            }
            Guess dropped = guesses.back();
            guesses.pop_back();
            m_guessDepth = static_cast<int>(guesses.size());
            kes::Log::Dig(u"Not a wrapped encoding, going on at {}", dropped.end);
            // Takes back what the failed guess added: pairs beyond the count at its start go, and
            // the identifier from before it returns, so a following string does not pair with one
            // read from random bytes.
            if (pairs)
                while (pairs->GetCount() > dropped.pairCount) pairs->RemoveAt(pairs->GetTailPosition());
            remembered = dropped.remembered;
            position = dropped.end;
            continue;
        }
        // The identifier stays remembered after a string has used it, so several strings in a row
        // all pair with the same one.
        if (node.m_tag == 6) remembered = node.m_value;
        if (IsStringTag(node.m_tag) && !remembered.IsEmpty()) {
            if (wanted) {
                if (remembered == *wanted) {
                    pair->m_name = remembered;
                    pair->m_value = node.m_value;
                    found = true;
                    // A match usually lies inside open guesses, and a depth left above 0 would
                    // lower the log level of later direct ParseAsnNode calls.
                    m_guessDepth = 0;
                    return true;
                }
            } else {
                pairs->AddTail(CKSNamedValue(remembered, node.m_value));
            }
        }
        // Recorded before the walk enters the content, so the snapshot holds the state to return
        // to.
        if (node.m_guessed)
            guesses.push_back(Guess{node.m_end, pairs ? pairs->GetCount() : 0, remembered});
        m_guessDepth = static_cast<int>(guesses.size());
        // m_advance leaves out the identifier byte, hence the 1. For 06 03 55 04 06 a skip gives 1
        // + 3, and the position moves by 5.
        position += node.m_advance + 1;
    }
    if (wanted && pair) pair->m_name = remembered;
    m_guessDepth = 0;
    return true;
}

int CKSPkcs11Token::ReadDerLength(const BYTE* data, int available, int& used) {
    used = 0;
    if (available < 1) return -1;
    const BYTE first = data[0];
    used = 1;
    if (first < 0x80) return first;
    const int count = first & 0x7F;
    if (count == 0) return -2;
    std::uint32_t value = 0;
    for (int i = 0; i < count; ++i) {
        // Tested before each shift, so the top byte of the 32-bit value is never pushed out. Bytes
        // 82 01 00 give 1, then 256, with 3 bytes used.
        if (value > 0xFFFFFF) return -1;
        if (1 + i >= available) return -1;
        value = (value << 8) | data[1 + i];
    }
    used = 1 + count;
    if (value > 0x7FFFFFFF) return -1;
    return static_cast<int>(value);
}

// Seven bits per byte, highest first, with the top bit set on all but the last: 82 37 gives 2 *
// 128 + 55 = 311.
int CKSPkcs11Token::ReadBase128(const BYTE* data, int count, std::uint32_t& value) {
    value = 0;
    for (int i = 0; i < count; ++i) {
        value = (value << 7) | (data[i] & 0x7F);
        if (!(data[i] & 0x80)) return i + 1;
    }
    return -1;
}

bool CKSPkcs11Token::DecodeOid(const BYTE* content, int length, CKSString& text) {
    if (length < 1) return false;
    // The first byte packs two numbers: 0x55 is 85, which gives 2 and 5.
    std::string out = std::to_string(content[0] / 40) + "." + std::to_string(content[0] % 40);
    for (int at = 1; at < length;) {
        std::uint32_t value = 0;
        int used = ReadBase128(content + at, length - at, value);
        if (used < 0) return false;
        out += "." + std::to_string(value);
        at += used;
    }
    text = CKSString(out);
    return true;
}

bool CKSPkcs11Token::WrappedEncoding(const BYTE* data, int length, int tag, int cls, int contentStart,
                                     int contentLength, int lengthBytes) const {
    int check = contentStart;
    int added = 0;
    if (tag == 3 && cls != 0x80) {
        check = contentStart + contentLength;
        added = contentLength;
    }
    if (check < 0 || check >= length) return false;
    const int innerTag = data[check] & 0x1F;
    if (innerTag < 1 || innerTag > 30) return false;
    int used = 0;
    int inner = ReadDerLength(data + check + 1, length - check - 1, used);
    if (inner == -1) return false;
    // The inner header is taken to be as long as the outer one. For 04 14 30 12 the inner length
    // 18 equals 20 - 1 - 1, so the content counts as wrapped. A leading identifier is accepted at
    // any length, because an other-name holds an identifier followed by a value and no single
    // inner node fills it.
    return inner + added == contentLength - lengthBytes - 1 || innerTag == 6;
}

bool CKSPkcs11Token::ParseAsnNode(const BYTE* data, int position, int length, KSASNNODE& node) {
    // Inside a guessed encoding a failure is expected now and then; it is logged lower there.
    auto fail = [this](kes::FormatPattern pattern, auto... args) {
        if (m_guessDepth > 0)
            kes::Log::Dig(pattern, args...);
        else
            kes::Log::Err(pattern, args...);
        return false;
    };
    if (position < 0 || position >= length) return fail(u"Tag({}), class({}) invalid data length", -1, -1);
    const BYTE identifier = data[position];
    const int cls = identifier & 0xC0;
    const int tag = identifier & 0x1F;
    int lengthBytes = 0;
    const int contentLength = ReadDerLength(data + position + 1, length - position - 1, lengthBytes);
    // ReadDerLength uses no more than the bytes available, so length - contentStart cannot be
    // negative. Comparing against that difference also avoids adding a huge length to the
    // position, which could overflow.
    const int contentStart = position + 1 + lengthBytes;
    // Content passing the end of the data is as invalid as a broken length.
    if (contentLength < 0 || contentLength > length - contentStart)
        return fail(u"Tag({}), class({}) invalid data length", tag, cls);
    kes::Log::Dig(u"Class({}), Tag({}), data_len({}), len_bytes({})", cls, tag, contentLength, lengthBytes);

    node.m_tag = tag;
    node.m_class = cls;
    node.m_value.Empty();
    node.m_guessed = false;
    node.m_end = contentStart + contentLength;
    // Both count from after the identifier byte: descending moves past the length bytes onto the
    // first child, skipping moves past the content as well.
    auto descend = [&] { node.m_advance = lengthBytes; };
    auto skip = [&] { node.m_advance = lengthBytes + contentLength; };
    auto guess = [&] {
        if (WrappedEncoding(data, length, tag, cls, contentStart, contentLength, lengthBytes)) {
            descend();
            node.m_guessed = true;
        } else {
            skip();
        }
    };

    // Outside the universal class the tag number does not tell what the content is, so the bytes
    // decide between entering and skipping.
    if (cls != 0x00) {
        if (cls == 0x80 || tag == 3 || tag == 4)
            guess();
        else
            skip();
        return true;
    }
    switch (tag) {
    case 5: case 9: case 16: case 17:
        descend();
        return true;
    case 4:
        guess();
        return true;
    // Stepped over whole, so the bytes of keys, serial numbers and signatures are not taken for
    // nodes.
    case 3: case 1: case 2: case 7: case 10: case 18: case 21: case 23:
    case 24:  // GeneralizedTime: a validity date after 2049, skipped like UTCTime
    case 25: case 26: case 27: case 28: case 29: case 30:
        skip();
        return true;
    case 6:
        if (!DecodeOid(data + contentStart, contentLength, node.m_value)) {
            fail(u"Unable to decode OID");
            return false;
        }
        kes::Log::Dig(u"Object identifier: {}", node.m_value);
        skip();
        return true;
    case 12: case 19: case 20: case 22:
        // The ANSI code page is UTF-8 here, so every string kind converts alike.
        node.m_value = CKSString(reinterpret_cast<const char*>(data + contentStart), contentLength);
        // Certificate strings hold user and subject names: masked like every name in a log line.
        kes::Log::Dig(u"String value: {}", kes::Log::Obfuscate(static_cast<const WCHAR*>(node.m_value)));
        skip();
        return true;
    default:
        return fail(u"tag({}): unsupported asn tag found", tag);
    }
}
