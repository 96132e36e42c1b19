/*
 * Loads the user's settings from the registry into public fields on construction, reads each again
 * on request and writes the language back.
 */
#include "desktop/KSUserConfig.h"

#include "platform/registry/Registry.h"

namespace kes::desktop {

namespace {
constexpr const win::WCHAR* kKey = u"Software\\Kestrova\\Kestrova Desktop";
// Room for 256 UTF-16 units, terminator included.
constexpr win::DWORD kLanguageBytes = 512;
}  // namespace

CKSUserConfig::CKSUserConfig(bool create) : CKSRegistry(kKey, win::HKEY_CURRENT_USER, create, false, win::KEY_WOW64_64KEY) {
    GetLanguage();
    GetEnableTray();
    GetEnableExitMenu();
}

CKSUserConfig::~CKSUserConfig() = default;

CKSString CKSUserConfig::GetLanguage() {
    win::WCHAR buffer[kLanguageBytes / sizeof(win::WCHAR)] = {};
    m_language = ReadString(u"Language", buffer, kLanguageBytes) ? CKSString(buffer) : CKSString();
    return m_language;
}

bool CKSUserConfig::GetEnableTray() { return m_enableTray = GetDWORD(u"EnableTray", 0) != 0; }

bool CKSUserConfig::GetEnableExitMenu() { return m_enableExitMenu = GetDWORD(u"EnableExitMenu", 0) != 0; }

bool CKSUserConfig::SetLanguage(const win::WCHAR* language) {
    // Null is stored as empty text. The field changes even if the write below then fails.
    m_language = language ? language : u"";
    return WriteString(u"Language", m_language);
}

}  // namespace kes::desktop
