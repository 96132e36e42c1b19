// Where one header value lies in the raw header text it was parsed from.
#pragma once
#include <cstdint>

class CKSResponseHeaderInfo {
public:
    CKSResponseHeaderInfo() = default;
    CKSResponseHeaderInfo(std::int32_t position, std::int32_t length) : m_position(position), m_length(length) {}
    virtual ~CKSResponseHeaderInfo() = default;
    CKSResponseHeaderInfo(const CKSResponseHeaderInfo&) = default;
    CKSResponseHeaderInfo& operator=(const CKSResponseHeaderInfo&) = default;

    std::int32_t GetPosition() const { return m_position; }
    std::int32_t GetLength() const { return m_length; }
    bool IsSeen() const { return m_position >= 0; }
    void Set(std::int32_t position, std::int32_t length) {
        m_position = position;
        m_length = length;
    }
    void Reset() { Set(-1, 0); }

private:
    std::int32_t m_position = -1;  // -1: the header was not seen
    std::int32_t m_length = 0;
};
