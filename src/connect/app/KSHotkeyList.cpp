/*
 * Keeps one entry per action, takes the keys from a settings text and registers them for a window.
 * The constructor creates the entries, because Load only replaces keys in entries that exist. An
 * entry's id depends on its key, so registered keys must be unregistered before Load changes them,
 * and with the same shellMode.
 */
#include "connect/app/KSHotkeyList.h"

#include "platform/rt/WinError.h"
#include "platform/ui/input/HotKey.h"

#include <string>

using namespace win;

// The pattern must take one string, as in "&Connect...\t%s".
CKSString KSHOTKEY::Format(const WCHAR* pattern) const {
    CKSString keyText;
    if (m_key != 0) {
        keyText = u"Ctrl+Shift+";
        keyText += m_key;
    }
    CKSString text;
    text.Format(pattern, static_cast<const WCHAR*>(keyText));
    return text;
}

CKSHotkeyList::CKSHotkeyList() {
    for (std::int32_t action = 0; action < kCount; ++action) {
        KSHOTKEY key;
        key.m_action = action;
        m_keys.Add(key);
    }
}

void CKSHotkeyList::Load(const WCHAR* text) {
    // Null acts like an empty text: one empty field, which clears the first key and keeps the
    // others.
    const std::u16string value = text ? text : u"";
    std::size_t start = 0;
    for (std::int32_t action = 0; action < m_keys.GetSize(); ++action) {
        if (start > value.size()) break;  // no field left for this action
        const std::size_t end = value.find(u':', start);
        const std::u16string field = value.substr(start, end == std::u16string::npos ? std::u16string::npos : end - start);
        m_keys[action].m_key = field.empty() ? 0 : field[0];
        // Without another ':' the start moves past the end and stops the loop. After "C:" it
        // equals the size, so the second field still counts as empty.
        start = end == std::u16string::npos ? value.size() + 1 : end + 1;
    }
}

const KSHOTKEY& CKSHotkeyList::GetAt(std::int32_t index) const {
    return index >= 0 && index < m_keys.GetSize() ? m_keys[index] : m_default;
}

bool CKSHotkeyList::RegisterHotKeys(HWND window, bool shellMode) const {
    bool all = true;
    DWORD firstError = ERROR_SUCCESS;
    for (std::int32_t i = 0; i < m_keys.GetSize(); ++i) {
        const KSHOTKEY& key = m_keys[i];
        if (!Applies(key, shellMode)) continue;
        if (!RegisterHotKey(window, key.GetId(), MOD_CONTROL | MOD_SHIFT, key.m_key)) {
            // Saved at once, because later calls may replace the last error.
            if (all) firstError = GetLastError();
            all = false;
        }
    }
    if (!all) SetLastError(firstError);
    return all;
}

bool CKSHotkeyList::UnregisterHotKeys(HWND window, bool shellMode) const {
    bool all = true;
    DWORD firstError = ERROR_SUCCESS;
    for (std::int32_t i = 0; i < m_keys.GetSize(); ++i) {
        const KSHOTKEY& key = m_keys[i];
        if (!Applies(key, shellMode)) continue;
        if (!UnregisterHotKey(window, key.GetId()) && GetLastError() != ERROR_HOTKEY_NOT_REGISTERED) {
            if (all) firstError = GetLastError();
            all = false;
        }
    }
    if (!all) SetLastError(firstError);
    return all;
}
