// The owner of one named shared-memory section: its file-mapping handle and mapped view.
#pragma once
#include "platform/rt/WinTypes.h"

class CKSMappedMemory {
public:
    CKSMappedMemory() = default;
    virtual ~CKSMappedMemory();  // unmaps the view, then closes the handle (each when present)
    CKSMappedMemory(const CKSMappedMemory&) = delete;
    CKSMappedMemory& operator=(const CKSMappedMemory&) = delete;

    void Release();  // what the destructor does; the object can be used again

    win::HANDLE m_hMapping = nullptr;
    void* m_pView = nullptr;
};
