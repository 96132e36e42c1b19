// zlib bound at run time: the module of "zlib.dll" for the object's life. The caller finds
// the procedures it needs ("compress") with GetProcAddress.
#pragma once
#include "platform/rt/WinTypes.h"

class CKSZlib {
public:
    // Loads the module; without it the handle is null and the last error says why.
    CKSZlib();
    ~CKSZlib();
    CKSZlib(const CKSZlib&) = delete;
    CKSZlib& operator=(const CKSZlib&) = delete;

    win::HMODULE GetHandle() const { return m_hModule; }

private:
    win::HMODULE m_hModule = nullptr;
};
