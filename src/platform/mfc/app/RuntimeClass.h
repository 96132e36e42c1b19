// Run-time class information of the framework: a class's name, size, base and (for classes made
// dynamically) its factory, with the macros that declare and define it.
#pragma once
#include "platform/rt/WinTypes.h"

namespace mfc {

// The framework's code is written with the platform's Win32 names unqualified, as on Windows.
using namespace win;

class CObject;

struct CRuntimeClass {
    LPCSTR m_lpszClassName;
    int m_nObjectSize;
    UINT m_wSchema;                    // 0xFFFF: not serialisable
    CObject* (*m_pfnCreateObject)();   // null unless the class supports dynamic creation
    const CRuntimeClass* m_pBaseClass; // null for CObject

    // A new object of the class; null when it cannot be made dynamically.
    CObject* CreateObject() const;
    BOOL IsDerivedFrom(const CRuntimeClass* baseClass) const;
};

}  // namespace mfc

#define RUNTIME_CLASS(class_name) (const_cast<::mfc::CRuntimeClass*>(&class_name::class##class_name))

#define DECLARE_DYNAMIC(class_name)                      \
public:                                                  \
    static const ::mfc::CRuntimeClass class##class_name; \
    ::mfc::CRuntimeClass* GetRuntimeClass() const override;

#define DECLARE_DYNCREATE(class_name) \
    DECLARE_DYNAMIC(class_name)       \
    static ::mfc::CObject* CreateObject();

#define KES_AFX_IMPLEMENT_RUNTIMECLASS(class_name, base_class_name, factory)                        \
    const ::mfc::CRuntimeClass class_name::class##class_name = {                                    \
        #class_name, static_cast<int>(sizeof(class_name)), 0xFFFF, factory,                         \
        RUNTIME_CLASS(base_class_name)};                                                            \
    ::mfc::CRuntimeClass* class_name::GetRuntimeClass() const { return RUNTIME_CLASS(class_name); }

#define IMPLEMENT_DYNAMIC(class_name, base_class_name) \
    KES_AFX_IMPLEMENT_RUNTIMECLASS(class_name, base_class_name, nullptr)

#define IMPLEMENT_DYNCREATE(class_name, base_class_name)                        \
    ::mfc::CObject* class_name::CreateObject() { return new class_name; }       \
    KES_AFX_IMPLEMENT_RUNTIMECLASS(class_name, base_class_name, &class_name::CreateObject)
