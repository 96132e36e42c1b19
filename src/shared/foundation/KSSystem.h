// System and account helpers: the Windows release and version, the domain, printers, process
// counts, displays, virtual-machine and WOW64 tests, shutdown; account SIDs, token users,
// administrator membership, folder rights; temporary and text files; small number texts.
#pragma once
#include "platform/com/Com.h"
#include "platform/net/NetBios.h"
#include "platform/rt/WinTypes.h"
#include "platform/security/Lsa.h"
#include "platform/security/Security.h"
#include "platform/resources/Version.h"
#include "shared/foundation/KSList.h"
#include "shared/foundation/KSString.h"
#include "shared/foundation/KSVersion.h"

// One printer as the spooler reports it; the agent sends the fields as FQNAME, LOCATION,
// DESCRIPTION, SERVER_NAME, SHARE_NAME and DEFAULT.
struct KSPRINTERINFO {
    CKSString printerName;
    CKSString location;
    CKSString comment;
    CKSString serverName;  // empty for a local printer
    CKSString shareName;
    win::BYTE isDefault = 0;  // the user's default printer
};

// Windows version and system facts.
int KSGetWindowsVersionId();                       // the release number of the table (0 unknown)
bool KSGetWindowsVersion(CKSVersion& version);     // false, all 0, when RtlGetVersion is missing
bool KSGetWindowsProductName(CKSString& name);     // empty and false when the value is missing
int KSGetLegacyWindowsVersion(int* product);       // release code; *product the product code
int KSGetServicePackNumber();
win::DWORD KSGetPrimaryDomain(CKSString& domain);  // 0 or the directory-service error
bool KSGetLanGroup(win::WCHAR* buffer, int size);  // the copy is bounded by size
// True with every local and connected printer, in the spooler's order. Without a default
// printer the printers are still listed (none marked default); false when there are none.
bool KSGetPrinters(CKSList<KSPRINTERINFO>& printers);
bool KSGetProcessAndThreadCounts(win::DWORD* processes, win::DWORD* threads);
bool KSGetDisplayResolution(bool anyDisplay, win::DWORD& width, win::DWORD& height);
win::LONG KSSetDisplayResolution(bool anyDisplay, win::DWORD width, win::DWORD height);  // -1: no device
// The same for the first display device, in enumeration order, that has a current mode and is
// the primary one (Primary) or is not (Secondary).
enum class KSDisplaySelector { Primary = 0, Secondary = 1 };
bool KSGetDisplayResolution(KSDisplaySelector selector, win::DWORD& width, win::DWORD& height);
win::LONG KSSetDisplayResolution(KSDisplaySelector selector, win::DWORD width, win::DWORD height);  // -1: no device
win::BOOL KSIsWow64Process(win::BOOL* isWow64 = nullptr);
bool KSIsMicrosoftVirtualMachine();
bool KSIsVMwareVirtualMachine();
// SHCreateItemFromParsingName of Shell32.dll, bound at the call; E_NOTIMPL when unavailable.
win::HRESULT KSCreateItemFromParsingName(const win::WCHAR* path, void* bindContext, win::REFIID iid, void** item);
bool KSShutdownSystem(win::UINT flags, win::DWORD reason, bool useExitWindows);

// Accounts and security.
bool KSGetTokenUser(CKSString& user, CKSString& domain, win::HANDLE process);
// *sid receives a buffer from std::malloc, which the caller frees with std::free (also after
// a failure).
bool KSGetAccountSid(const win::WCHAR* account, const win::WCHAR* domain, win::PSID* sid);
bool KSIsUserAdmin();
bool KSSetFolderAccess(const win::WCHAR* folder, win::PSID sid, win::SECURITY_INFORMATION* flags, int mode);
win::NTSTATUS KSOpenPolicy(const win::WCHAR* system, win::ACCESS_MASK access, win::LSA_HANDLE* policy);
win::NET_API_STATUS KSShareFolder(const win::WCHAR* path, const win::WCHAR* name, const win::WCHAR* remark,
                                  win::DWORD permissions, win::DWORD maxUses);

// Files. Temporary files are made in the account's private temporary folder, created
// exclusively (never through a link, never over a file already there) with mode 0600.
bool KSGetTempFileName(const win::WCHAR* prefix, const win::WCHAR* folder, win::WCHAR* buffer, win::DWORD size,
                       const win::WCHAR* extension);
bool KSGetTempFilePath(const win::WCHAR* prefix, bool unique, CKSString& path);
bool KSWriteTextFile(const win::WCHAR* text, const win::WCHAR* path);
bool KSWriteTempTextFile(const win::WCHAR* text, const win::WCHAR* prefix, bool unique, CKSString& path,
                         bool keepExisting, const win::WCHAR* extension);
// *buffer is replaced by a new[] block (the previous one is delete[]d); the caller delete[]s it.
bool KSReadFile(const win::WCHAR* path, win::BYTE** buffer, win::DWORD& size);
win::LONGLONG KSSeekFile(win::HANDLE file, win::LONGLONG distance, win::DWORD moveMethod);
bool KSHasFileChanged(const win::WCHAR* path, win::FILETIME& lastWrite, win::DWORD& size);
bool KSGetOriginalFileName(const win::WCHAR* path, win::WCHAR* buffer, int size);
bool KSGetFixedFileInfo(win::VS_FIXEDFILEINFO& info, const win::WCHAR* path, win::DWORD* error);
bool KSIsValidFilePath(const win::WCHAR* path);

// Texts and numbers.
// The length of the text; it is copied only when it fits in size characters with its terminator.
int KSFormatNumber(win::LONGLONG value, int width, win::WCHAR* buffer, int size, bool thousands);
win::LONGLONG KSHexToInt64(const win::WCHAR* text);
