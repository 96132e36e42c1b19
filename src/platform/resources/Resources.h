// String tables of modules. A module's strings are compiled in from its C++ sources as
// static entries, and belong to the module (program or shared library) whose image holds
// the entry's text:
//
//     static const win::StringResource kTitle(101, u"Kestrova Connect");
#pragma once
#include "platform/rt/WinTypes.h"

namespace win {

// Registers one string of a string table for as long as the object lives.
class StringResource {
public:
    StringResource(UINT id, LPCWSTR text);                  // module: the one holding text
    StringResource(HMODULE module, UINT id, LPCWSTR text);  // module given
    ~StringResource();
    StringResource(const StringResource&) = delete;
    StringResource& operator=(const StringResource&) = delete;

private:
    HMODULE m_module;
    UINT m_id;
    LPCWSTR m_text;
};

// user32: copies the string (cut to bufferMax - 1 characters, terminated) and returns its
// length; a bufferMax of 0 stores a read-only pointer to the string, which is not
// terminated, in *buffer. 0 when the module has no such string (ERROR_RESOURCE_NAME_NOT_FOUND).
// A null module means the running program's.
int LoadStringW(HINSTANCE module, UINT id, LPWSTR buffer, int bufferMax);

}  // namespace win
