// A text-keyed pointer map that owns the memory its values point to.
#pragma once
#include "shared/foundation/KSMapStringToPtr.h"

class CKSMapStringToAutoPtr : public CKSMapStringToPtr {
public:
    explicit CKSMapStringToAutoPtr(int nBlockSize = 10) : CKSMapStringToPtr(nBlockSize) {}
    // Frees every value's memory (no destructor of the value runs), then every entry.
    ~CKSMapStringToAutoPtr() override;
};
