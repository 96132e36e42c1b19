// The client's five hot keys (Connect, Options, Manage, Lock workstation, Exit shell mode), each
// Ctrl+Shift and one key from the user's Hotkeys setting, registered for the main window.
#pragma once
#include "platform/rt/WinTypes.h"
#include "shared/foundation/KSArray.h"
#include "shared/foundation/KSString.h"

#include <cstdint>

struct KSHOTKEY {
    // Actions, in the order of the setting's fields.
    static constexpr std::int32_t CONNECT = 0;
    static constexpr std::int32_t OPTIONS = 1;
    static constexpr std::int32_t MANAGE = 2;
    static constexpr std::int32_t LOCK_WORKSTATION = 3;
    static constexpr std::int32_t EXIT_SHELL = 4;

    std::int32_t m_baseId = 100;
    win::WCHAR m_key = 0;          // used as the virtual key; 0: none
    std::int32_t m_action = 0;

    // The id Windows knows the key by.
    int GetId() const { return m_baseId + m_key; }
    // The pattern filled with "Ctrl+Shift+<key>", or with an empty text when there is no key.
    CKSString Format(const win::WCHAR* pattern) const;
};

class CKSHotkeyList {
public:
    static constexpr std::int32_t kCount = 5;

    CKSHotkeyList();

    // Fields separated by ':' in action order; an empty field clears that key, a missing one
    // keeps it.
    void Load(const win::WCHAR* text);
    // The default entry {100, 0, 0} outside the list.
    const KSHOTKEY& GetAt(std::int32_t index) const;
    std::int32_t GetCount() const { return m_keys.GetSize(); }

    // Ctrl+Shift+key for every entry with a key, the Exit-shell key only in shell mode. True
    // when every registration worked; a failure leaves its error as the last error and the
    // other keys registered.
    bool RegisterHotKeys(win::HWND window, bool shellMode) const;
    // The same entries; a key that was not registered counts as done.
    bool UnregisterHotKeys(win::HWND window, bool shellMode) const;

private:
    bool Applies(const KSHOTKEY& key, bool shellMode) const {
        return key.m_key != 0 && (key.m_action != KSHOTKEY::EXIT_SHELL || shellMode);
    }

    CKSArray<KSHOTKEY> m_keys;
    KSHOTKEY m_default;
};
