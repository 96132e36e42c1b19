// ksusbredirector-setup: defines the redirector's service in a platform root, as the
// redirector's installer does: HKLM "System\CurrentControlSet\Services\ksusbredirectorsrv" with
// its ImagePath (the system folder's ksusbredirectorsrv.exe), started on demand as LocalSystem.
// tools/install-usbredirector runs it after copying the files.
#include "platform/file/KnownFolders.h"
#include "platform/registry/Registry.h"
#include "platform/rt/WinError.h"
#include "platform/service/Service.h"
#include "platform/text/Text.h"

#include <cstdio>
#include <string>

using namespace win;

// Opens or creates the service key, writes its six values through two small lambdas that share the
// open handle, and closes it before looking at the outcomes. Running it again overwrites the same
// values in place. The exit code is 0 only when every write succeeded, otherwise 1 with the error
// on stderr.
int main() {
    const std::u16string image = KnownFolderPath(KnownFolder::System) + u"\\ksusbredirectorsrv.exe";
    HKEY key = nullptr;
    LSTATUS status = RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"System\\CurrentControlSet\\Services\\ksusbredirectorsrv", 0,
                                     nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr);
    if (status != ERROR_SUCCESS) {
        std::fprintf(stderr, "ksusbredirector-setup: cannot create the service key, error %ld\n", static_cast<long>(status));
        return 1;
    }
    // The registry counts string data in bytes including the terminating null, hence the + 1:
    // "LocalSystem" has 11 characters, so (11 + 1) * 2 = 24 bytes.
    auto text = [&](const WCHAR* name, const std::u16string& value, DWORD type) {
        return RegSetValueExW(key, name, 0, type, reinterpret_cast<const BYTE*>(value.c_str()),
                              static_cast<DWORD>((value.size() + 1) * sizeof(WCHAR)));
    };
    auto number = [&](const WCHAR* name, DWORD value) {
        return RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
    };
    // The braced list runs in order and has no early exit, so a failed write doesn't stop the
    // later ones, and the values that succeeded stay in the key.
    const LSTATUS results[] = {text(u"ImagePath", image, REG_EXPAND_SZ), number(u"Start", SERVICE_DEMAND_START),
                               number(u"Type", SERVICE_WIN32_OWN_PROCESS), number(u"ErrorControl", SERVICE_ERROR_NORMAL),
                               text(u"ObjectName", u"LocalSystem", REG_SZ),
                               text(u"DisplayName", u"Kestrova USB redirector", REG_SZ)};
    RegCloseKey(key);
    // Only the first failure in list order is reported.
    for (LSTATUS r : results) {
        if (r != ERROR_SUCCESS) {
            std::fprintf(stderr, "ksusbredirector-setup: cannot write the service definition, error %ld\n",
                         static_cast<long>(r));
            return 1;
        }
    }
    std::printf("defined service ksusbredirectorsrv: %s\n", Utf16ToUtf8(image).c_str());
    return 0;
}
