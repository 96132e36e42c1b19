// String tables of modules. A module's strings are compiled in from its C++ sources as
// static entries, and belong to the module (program or shared library) whose image holds
// the entry's text:
//
//     static const win::StringResource kTitle(101, u"Kestrova Connect");
#pragma once
#include "platform/rt/WinTypes.h"

#include <string>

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

// Registers one message of a module's message table (what FormatMessageW reads with
// FORMAT_MESSAGE_FROM_HMODULE) for as long as the object lives, 32-bit ids as the message
// compiler gives them. The text is written without the line end that the message compiler adds
// to every message; the table answers it with "\r\n", as a compiled table does.
//
//     static const win::MessageResource kOpenFailed(0xE0000008, u"Failed to open log file(%1), error %2.");
class MessageResource {
public:
    MessageResource(DWORD id, LPCWSTR text);                  // module: the one holding text
    MessageResource(HMODULE module, DWORD id, LPCWSTR text);  // module given
    ~MessageResource();
    MessageResource(const MessageResource&) = delete;
    MessageResource& operator=(const MessageResource&) = delete;

private:
    HMODULE m_module;
    DWORD m_id;
    LPCWSTR m_text;
};

namespace detail {
// The message with its line end; false when the table lacks it. A null module is the program's.
bool FindMessage(HMODULE module, DWORD id, std::u16string& text);
// The system's own message table: the few system messages the system's code formats.
bool FindSystemMessage(DWORD id, std::u16string& text);
}  // namespace detail

}  // namespace win
