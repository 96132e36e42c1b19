// The header block of one HTTP reply: its raw text, where eleven known header values lie in
// it, and the "set-cookie" values. Values are located at parse time and read out on demand.
#pragma once
#include "shared/broker/transport/KSResponseHeaderInfo.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class CKSResponseHeader {
public:
    // The slots, in their fixed order.
    enum Slot {
        kStatusLine = 0,
        kAge,
        kLocation,
        kProxyAuthenticate,
        kPublic,
        kRetryAfter,
        kServer,
        kController,
        kVary,
        kWarning,
        kWwwAuthenticate,
        kSlotCount
    };
    // Header names longer than this end a parse as incomplete.
    static constexpr int kMaxNameLength = 256;

    CKSResponseHeader() = default;
    // Copies take the text, the slots and both flags, never the cookie list.
    CKSResponseHeader(const CKSResponseHeader& other);
    CKSResponseHeader& operator=(const CKSResponseHeader& other);
    virtual ~CKSResponseHeader() = default;

    bool SetText(const char* headerBlock);
    bool Parse();

    bool GetLocationHost(char* buffer, std::size_t bufferSize, std::size_t* outSize) const;
    std::vector<std::string> GetCookies() const;
    bool GetControllerValue(char* buffer, std::size_t bufferSize, std::size_t* outSize) const;

    const CKSResponseHeaderInfo& GetSlot(int slot) const { return m_slots[slot]; }
    std::size_t GetCookieCount() const { return m_cookies.size(); }
    // A slot's value as text; empty when the header was not seen.
    std::string GetValue(int slot) const;
    bool HasText() const { return m_hasText; }
    const std::string& GetText() const { return m_text; }
    bool IsParsed() const { return m_parsed; }
    bool IsComplete() const { return m_complete; }

private:
    void ResetSlots();
    bool ParseText();
    std::string ValueOf(const CKSResponseHeaderInfo& info) const;

    CKSResponseHeaderInfo m_slots[kSlotCount];
    std::vector<CKSResponseHeaderInfo> m_cookies;
    std::string m_text;
    bool m_hasText = false;
    bool m_parsed = false;
    bool m_complete = false;
};
