// version.dll: version records of files.
//
// Our own programs and libraries carry their version compiled in, as a static entry in the
// module it belongs to:
//
//     static const win::VersionResource kVersion(u"9.1.0.12");
//
// Any other file's version record is read from a text file beside it, "<file>.version", which
// tests and installers write. Its first line is the file version ("1.2.3.4", missing parts 0);
// further lines "Name=Value" give string values ("ProductVersion=9.1", "OriginalFilename=x.exe").
// The product version is the file version unless a ProductVersion line says otherwise.
// A file without either has no version record (ERROR_RESOURCE_TYPE_NOT_FOUND).
#pragma once
#include "platform/rt/WinError.h"
#include "platform/rt/WinTypes.h"

namespace win {

struct VS_FIXEDFILEINFO {
    DWORD dwSignature;  // 0xFEEF04BD
    DWORD dwStrucVersion;
    DWORD dwFileVersionMS;
    DWORD dwFileVersionLS;
    DWORD dwProductVersionMS;
    DWORD dwProductVersionLS;
    DWORD dwFileFlagsMask;
    DWORD dwFileFlags;
    DWORD dwFileOS;
    DWORD dwFileType;
    DWORD dwFileSubtype;
    DWORD dwFileDateMS;
    DWORD dwFileDateLS;
};
static_assert(sizeof(VS_FIXEDFILEINFO) == 52);

constexpr DWORD VS_FFI_SIGNATURE = 0xFEEF04BDu;
constexpr DWORD VS_FFI_STRUCVERSION = 0x00010000u;
constexpr DWORD VS_FFI_FILEFLAGSMASK = 0x0000003Fu;
constexpr DWORD VOS_NT_WINDOWS32 = 0x00040004u;
constexpr DWORD VFT_UNKNOWN = 0;
constexpr DWORD VFT_APP = 1;
constexpr DWORD VFT_DLL = 2;

using PUINT = UINT*;

// Registers the version record of the module holding the text, for as long as it lives.
class VersionResource {
public:
    explicit VersionResource(LPCWSTR fileVersion, LPCWSTR productVersion = nullptr);
    ~VersionResource();
    VersionResource(const VersionResource&) = delete;
    VersionResource& operator=(const VersionResource&) = delete;

private:
    HMODULE m_module;
    LPCWSTR m_file;
    LPCWSTR m_product;
};

// The size of the file's version block; 0 with ERROR_FILE_NOT_FOUND / ERROR_PATH_NOT_FOUND
// for a missing file and ERROR_RESOURCE_TYPE_NOT_FOUND for a file without a record.
DWORD GetFileVersionInfoSizeW(LPCWSTR fileName, LPDWORD handle);
// Copies the block; a short buffer gets the part that fits, which VerQueryValueW reads no
// further than.
BOOL GetFileVersionInfoW(LPCWSTR fileName, DWORD handle, DWORD length, LPVOID data);
// "\" gives the VS_FIXEDFILEINFO (52 bytes); "\VarFileInfo\Translation" one language and code
// page pair (0x0409, 0x04B0); "\StringFileInfo\040904b0\<Name>" a string value and its length
// in characters including the terminator (FileVersion, ProductVersion, OriginalFilename and
// the sidecar's names).
BOOL VerQueryValueW(LPCVOID block, LPCWSTR subBlock, LPVOID* buffer, PUINT length);

}  // namespace win
