/*
 * Keeps one user's settings in step between the registry and the object's members. The constructor
 * opens the key through the base class and runs the getters once, which fills the members. Getters
 * go through ReadText, ReadFlag or ReadNumber, which read the value again, store it or its
 * fallback in the member and return that. Setters change the member first and then write it, so a
 * failed write leaves the new value in the object until the next read. Window placements are not
 * cached; they pass straight between the caller's record and a binary value.
 */
#include "shared/foundation/KSUserConfig.h"

#include "platform/ui/window/Window.h"

#include <vector>

using namespace win;

namespace {

constexpr const WCHAR* kUserKey = u"Software\\Kestrova\\Kestrova Connect";
constexpr const WCHAR* kDefaultHotkeys = u"C:O:M:L:X";
// Limits count characters without the terminator; ReadText adds one for it.
constexpr int kShortText = 255;
constexpr int kLongText = 4095;
// Fallback of the two idle settings; it must match the initial values of their members in the
// header.
constexpr DWORD kAllBits = 0xFFFFFFFFu;

}  // namespace

// The getters are called for their effect on the members, and their results are dropped. When the
// key could not be opened the reads fail and the members get their fallbacks, so the object is
// still usable for reading. LoginConnect is read with true here; a caller with another default
// must call its getter again.
CKSUserConfig::CKSUserConfig(bool create) : CKSRegistry(kUserKey, HKEY_CURRENT_USER, create, false, 0) {
    GetUsername();
    GetDomain();
    GetEPD();
    GetSessionImageId();
    GetLanguage();
    GetStartupLogin();
    GetAutoSCLogin();
    GetLoginConnect(true);
    GetUSBOnConnectOption();
    GetUSBOnAttachOption();
    GetUSBDisconnectOnTermination();
    GetSavePassword();
    GetStopOnExit();
    GetDisconnectOnExit();
    GetCheckUpdate();
    GetRunAsShell();
    GetIdleTimeout();
    GetActionsOnIdle();
    GetHotkeys();
}

CKSUserConfig::~CKSUserConfig() = default;

// A text longer than its limit is not read: it counts as missing.
CKSString& CKSUserConfig::ReadText(const WCHAR* name, int limit, CKSString& member, const WCHAR* fallback) {
    // ReadString takes its size in bytes: a limit of 255 gives 256 characters, or 512 bytes.
    std::vector<WCHAR> buffer(static_cast<std::size_t>(limit) + 1);
    if (ReadString(name, buffer.data(), static_cast<DWORD>(buffer.size() * sizeof(WCHAR))))
        member = buffer.data();
    else if (fallback)
        member = fallback;
    else
        member.Empty();
    // Returns the member itself; the public getters return by value, so their callers hold copies
    // that a later read does not change.
    return member;
}

// A failed read overwrites the member with the fallback, so a value deleted from the registry does
// not live on in the object.
bool& CKSUserConfig::ReadFlag(const WCHAR* name, bool fallback, bool& member) {
    if (!ReadBool(name, &member)) member = fallback;
    return member;
}

DWORD& CKSUserConfig::ReadNumber(const WCHAR* name, DWORD fallback, DWORD& member) {
    member = GetDWORD(name, fallback);
    return member;
}

bool CKSUserConfig::WriteText(const WCHAR* name, const WCHAR* text, CKSString& member) {
    // The member is written rather than `text`, so a null pointer reaches the registry as an empty
    // text.
    member = text ? text : u"";
    return WriteString(name, member);
}

CKSString CKSUserConfig::GetUsername() { return ReadText(u"Username", kShortText, m_username, nullptr); }
CKSString CKSUserConfig::GetDomain() { return ReadText(u"Domain", kShortText, m_domain, nullptr); }
CKSString CKSUserConfig::GetEPD() { return ReadText(u"EPD", kLongText, m_epd, nullptr); }
CKSString CKSUserConfig::GetSessionImageId() {
    return ReadText(u"SessionImageId", kLongText, m_sessionImageId, nullptr);
}
CKSString CKSUserConfig::GetLanguage() { return ReadText(u"Language", kShortText, m_language, nullptr); }
bool CKSUserConfig::GetStartupLogin() { return ReadFlag(u"StartupLogin", true, m_startupLogin); }
bool CKSUserConfig::GetAutoSCLogin() { return ReadFlag(u"AutoSCLogin", true, m_autoSCLogin); }
// The default applies to this call alone and is not stored, so two calls with different defaults
// may differ while the value is absent.
bool CKSUserConfig::GetLoginConnect(bool defaultValue) {
    return ReadFlag(u"LoginConnect", defaultValue, m_loginConnect);
}
DWORD CKSUserConfig::GetUSBOnConnectOption() { return ReadNumber(u"USBOnConnectOption", 0, m_usbOnConnectOption); }
DWORD CKSUserConfig::GetUSBOnAttachOption() { return ReadNumber(u"USBOnAttachOption", 0, m_usbOnAttachOption); }
bool CKSUserConfig::GetUSBDisconnectOnTermination() {
    return ReadFlag(u"USBDisconnectOnTermination", true, m_usbDisconnectOnTermination);
}
bool CKSUserConfig::GetSavePassword() { return ReadFlag(u"SavePassword", true, m_savePassword); }
bool CKSUserConfig::GetStopOnExit() { return ReadFlag(u"StopOnExit", true, m_stopOnExit); }
bool CKSUserConfig::GetDisconnectOnExit() { return ReadFlag(u"DisconnectOnExit", true, m_disconnectOnExit); }
bool CKSUserConfig::GetCheckUpdate() { return ReadFlag(u"CheckUpdate", true, m_checkUpdate); }
bool CKSUserConfig::GetRunAsShell() { return ReadFlag(u"RunAsShell", false, m_runAsShell); }
DWORD CKSUserConfig::GetIdleTimeout() { return ReadNumber(u"IdleTimeout", kAllBits, m_idleTimeout); }
DWORD CKSUserConfig::GetActionsOnIdle() { return ReadNumber(u"ActionsOnIdle", kAllBits, m_actionsOnIdle); }
// The one text with a fallback; when it is missing or too long the member gets the default keys
// instead of being emptied.
CKSString CKSUserConfig::GetHotkeys() { return ReadText(u"Hotkeys", kShortText, m_hotkeys, kDefaultHotkeys); }

bool CKSUserConfig::SetUsername(const WCHAR* text) { return WriteText(u"Username", text, m_username); }
bool CKSUserConfig::SetDomain(const WCHAR* text) { return WriteText(u"Domain", text, m_domain); }
bool CKSUserConfig::SetEPD(const WCHAR* text) { return WriteText(u"EPD", text, m_epd); }
bool CKSUserConfig::SetSessionImageId(const WCHAR* text) {
    return WriteText(u"SessionImageId", text, m_sessionImageId);
}
bool CKSUserConfig::SetLanguage(const WCHAR* text) { return WriteText(u"Language", text, m_language); }
// The assignment inside the argument updates the member before the write, whatever the write then
// returns. The other flag and number setters work the same way.
bool CKSUserConfig::SetStartupLogin(bool flag) { return WriteBool(u"StartupLogin", m_startupLogin = flag); }
bool CKSUserConfig::SetAutoSCLogin(bool flag) { return WriteBool(u"AutoSCLogin", m_autoSCLogin = flag); }
bool CKSUserConfig::SetLoginConnect(bool flag) { return WriteBool(u"LoginConnect", m_loginConnect = flag); }
bool CKSUserConfig::SetUSBOnConnectOption(DWORD option) {
    return WriteDWORD(u"USBOnConnectOption", m_usbOnConnectOption = option);
}
bool CKSUserConfig::SetUSBOnAttachOption(DWORD option) {
    return WriteDWORD(u"USBOnAttachOption", m_usbOnAttachOption = option);
}
bool CKSUserConfig::SetUSBDisconnectOnTermination(bool flag) {
    return WriteBool(u"USBDisconnectOnTermination", m_usbDisconnectOnTermination = flag);
}
bool CKSUserConfig::SetSavePassword(bool flag) { return WriteBool(u"SavePassword", m_savePassword = flag); }
bool CKSUserConfig::SetStopOnExit(bool flag) { return WriteBool(u"StopOnExit", m_stopOnExit = flag); }
bool CKSUserConfig::SetDisconnectOnExit(bool flag) {
    return WriteBool(u"DisconnectOnExit", m_disconnectOnExit = flag);
}
bool CKSUserConfig::SetCheckUpdate(bool flag) { return WriteBool(u"CheckUpdate", m_checkUpdate = flag); }
bool CKSUserConfig::SetIdleTimeout(DWORD timeout) { return WriteDWORD(u"IdleTimeout", m_idleTimeout = timeout); }
bool CKSUserConfig::SetActionsOnIdle(DWORD actions) {
    return WriteDWORD(u"ActionsOnIdle", m_actionsOnIdle = actions);
}
bool CKSUserConfig::SetHotkeys(const WCHAR* text) { return WriteText(u"Hotkeys", text, m_hotkeys); }

bool CKSUserConfig::SaveWindowPlacement(const WCHAR* valueName, WINDOWPLACEMENT* placement) {
    if (!valueName || !placement) return false;
    // Changes the caller's record too, so the stored bytes carry the right length even if the
    // caller left it unset.
    placement->length = sizeof(WINDOWPLACEMENT);
    return WriteBinary(valueName, placement, sizeof(WINDOWPLACEMENT));
}

bool CKSUserConfig::SaveWindowPlacementOf(HWND window, const WCHAR* valueName) {
    WINDOWPLACEMENT placement{};
    // GetWindowPlacement requires the length to be filled in beforehand.
    placement.length = sizeof placement;
    // The order matters: the key is opened, and made if need be, after the placement was read, so
    // a dead window leaves the registry untouched.
    return GetWindowPlacement(window, &placement) && CKSUserConfig(true).SaveWindowPlacement(valueName, &placement);
}

bool CKSUserConfig::ReadWindowPlacement(const WCHAR* valueName, WINDOWPLACEMENT* placement) {
    if (!valueName || !placement) return false;
    // Goes in as the room in the record; a larger value is refused instead of being cut to fit.
    DWORD size = sizeof(WINDOWPLACEMENT);
    return ReadData(valueName, reinterpret_cast<BYTE*>(placement), &size);
}
