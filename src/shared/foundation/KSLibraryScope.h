// A module loaded for as long as the object lives, with its functions looked up by name.
#pragma once
#include "platform/rt/Module.h"

class CKSLibraryScope {
public:
    explicit CKSLibraryScope(const win::WCHAR* name) : m_module(win::LoadLibraryW(name)) {}
    ~CKSLibraryScope() {
        if (m_module) win::FreeLibrary(m_module);
    }
    CKSLibraryScope(const CKSLibraryScope&) = delete;
    CKSLibraryScope& operator=(const CKSLibraryScope&) = delete;
    // Null when the module or the function is not there.
    template <typename F>
    F Get(const char* name) const {
        return m_module ? win::ProcCast<F>(win::GetProcAddress(m_module, name)) : nullptr;
    }

private:
    win::HMODULE m_module;
};
