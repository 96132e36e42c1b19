// shell32's shell items, for what the programs ask of them: the display name of a drive root.
#pragma once
#include "platform/com/Com.h"
#include "platform/rt/WinTypes.h"

namespace win {

using SIGDN = DWORD;
constexpr SIGDN SIGDN_NORMALDISPLAY = 0x00000000;
constexpr SIGDN SIGDN_FILESYSPATH = 0x80058000;

// {43826d1e-e718-42ee-bc55-a1e261c37bfe}
inline constexpr IID IID_IShellItem = {0x43826D1E, 0xE718, 0x42EE, {0xBC, 0x55, 0xA1, 0xE2, 0x61, 0xC3, 0x7B, 0xFE}};

struct IShellItem : public IUnknown {
    virtual HRESULT BindToHandler(void* bindContext, REFGUID handler, REFIID riid, void** object) = 0;  // E_NOTIMPL
    virtual HRESULT GetParent(IShellItem** parent) = 0;                                            // E_NOTIMPL
    // The name, allocated with CoTaskMemAlloc: SIGDN_NORMALDISPLAY "<label> (X:)" (as the drive table
    // names the volume), SIGDN_FILESYSPATH "X:\"; E_INVALIDARG for other kinds.
    virtual HRESULT GetDisplayName(SIGDN kind, LPWSTR* name) = 0;
    virtual HRESULT GetAttributes(DWORD mask, DWORD* attributes) = 0;  // E_NOTIMPL
    virtual HRESULT Compare(IShellItem* other, DWORD hint, int* order) = 0;  // E_NOTIMPL
};

// Only drive roots ("D:", "D:\") of the machine's drives; HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)
// for anything else, E_NOINTERFACE for an interface other than IUnknown and IShellItem.
HRESULT SHCreateItemFromParsingName(LPCWSTR path, void* bindContext, REFIID riid, void** item);

}  // namespace win
