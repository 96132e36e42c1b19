// The display protocol of a connection: its number and the name the broker gave it.
#pragma once
#include "shared/foundation/KSString.h"

#include <cstdint>

class KSViewerType {
public:
    // The protocol name for the number; a generic type (20) answers its stored name.
    CKSString GetName() const;
    // The broker's protocol name, in any case: a known protocol's number, 20 with the
    // upper-cased name for one of the other known viewers, else 0.
    void Parse(const CKSString& protocolName);

    std::int32_t m_type = 0;
    CKSString m_name;
};
