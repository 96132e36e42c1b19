// The shell link object (shell32's CLSID_ShellLink), made with CoCreateInstance.
//
// Its file is a small UTF-8 text, since nothing on this system reads the binary link format:
//
//     [Shortcut]
//     Target=C:\Program Files\Kestrova\KestrovaConnect.exe
//     Arguments=-x
//     WorkingDirectory=
//     Description=Kestrova Connect
//     IconLocation=C:\...\icon.ico
//     IconIndex=0
#pragma once
#include "platform/com/Com.h"

namespace win {

inline constexpr CLSID CLSID_ShellLink = {0x00021401, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
inline constexpr IID IID_IShellLinkW = {0x000214F9, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
inline constexpr IID IID_IPersist = {0x0000010C, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
inline constexpr IID IID_IPersistFile = {0x0000010B, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};

struct IPersist : IUnknown {
    virtual HRESULT GetClassID(CLSID* clsid) = 0;

protected:
    ~IPersist() = default;
};

struct IPersistFile : IPersist {
    // Writes the object to the file (Windows-form path), replacing it.
    virtual HRESULT Save(LPCOLESTR fileName, BOOL remember) = 0;

protected:
    ~IPersistFile() = default;
};

struct IShellLinkW : IUnknown {
    virtual HRESULT SetPath(LPCWSTR file) = 0;
    virtual HRESULT SetArguments(LPCWSTR arguments) = 0;
    virtual HRESULT SetWorkingDirectory(LPCWSTR folder) = 0;
    virtual HRESULT SetDescription(LPCWSTR description) = 0;
    virtual HRESULT SetIconLocation(LPCWSTR iconPath, int index) = 0;

protected:
    ~IShellLinkW() = default;
};

namespace detail {
// The class factory behind CoCreateInstance(CLSID_ShellLink, ...).
HRESULT CreateShellLink(REFIID riid, void** object);
}  // namespace detail

}  // namespace win
