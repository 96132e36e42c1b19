// The base of the broker's policy records: a valid flag and one bit per boolean setting.
#pragma once
#include <cstdint>

class CKSPolicy {
public:
    CKSPolicy() = default;
    CKSPolicy(const CKSPolicy&) = default;
    CKSPolicy& operator=(const CKSPolicy&) = default;
    virtual ~CKSPolicy() = default;

    bool IsSet(std::uint32_t bit) const { return (m_flags & bit) != 0; }
    void SetFlag(std::uint32_t bit, bool on) { m_flags = on ? (m_flags | bit) : (m_flags & ~bit); }

    bool m_valid = false;       // set once a broker call has filled the record
    std::uint32_t m_flags = 0;  // bit meanings belong to the derived record
};
