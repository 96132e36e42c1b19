// A four-part version number as the broker and the installers write it ("9.1.0.12").
#pragma once
#include "platform/rt/WinTypes.h"
#include "shared/foundation/KSString.h"

#include <cstdint>

class CKSVersion {
public:
    CKSVersion() = default;
    explicit CKSVersion(const win::WCHAR* text);  // "%d.%d.%d.%d"; missing parts count as 0

    // 1 when this version is greater, -1 when smaller, 0 when all four parts are equal.
    int Compare(const CKSVersion& other) const;
    // Between the two texts, both ends included, in whichever order they are given.
    bool IsBetween(const win::WCHAR* first, const win::WCHAR* second) const;
    // The version against a dotted text parsed as the constructor does: 1, -1 or 0.
    static int CompareText(const CKSVersion& version, const win::WCHAR* text);
    // "major.minor.build.revision" without trailing ".0" groups: 10.2.0.0 is "10.2", 0.0.0.0 is "0".
    CKSString ToString() const;

    char m_text[64] = {};  // left empty by every producer
    std::int32_t m_major = 0;
    std::int32_t m_minor = 0;
    std::int32_t m_build = 0;
    std::int32_t m_revision = 0;
};
