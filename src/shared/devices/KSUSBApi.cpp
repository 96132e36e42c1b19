#include "shared/devices/KSUSBApi.h"

#include "platform/file/KnownFolders.h"
#include "shared/foundation/KSFile.h"
#include "shared/foundation/KSRegistry.h"
#include "shared/logging/Log.h"

using namespace win;

bool KSGetUSBRedirectorVersion(CKSVersion* version) {
    CKSString path;
    {
        CKSRegistry service(u"SYSTEM\\CurrentControlSet\\Services\\ksusbredirectorsrv", HKEY_LOCAL_MACHINE, false,
                            true);
        WCHAR image[MAX_PATH + 1] = {};
        if (!service.m_hKey) {
            kes::Log::Dig(u"Cannot obtain USB redirector path from registry (reason {}). Using default path",
                          service.m_lastError);
        } else if (!service.ReadString(u"ImagePath", image, sizeof image)) {
            kes::Log::Dig(u"Unable to read USB redirector install path, reason {}", service.m_lastError);
        } else if (KSFileExists(image)) {
            path = image;  // used exactly as stored: no quotes removed, nothing expanded
        } else {
            kes::Log::Dig(u"Unable to find USB redirector service({})", static_cast<const WCHAR*>(image));
        }
    }
    if (path.IsEmpty()) {
        path = KnownFolderPath(KnownFolder::System).c_str();
        if (path.IsEmpty() || path.GetAt(path.GetLength() - 1) != u'\\') path += u'\\';
        path += u"ksusbredirectorsrv.exe";
        if (!KSFileExists(path)) {
            kes::Log::Dig(u"Unable to find USB redirector service");
            return false;
        }
    }
    if (version) {
        CKSVersion read;
        KSGetFileVersion(read, path, nullptr);  // zeros when the file has no version record
        *version = read;
    }
    return true;
}
