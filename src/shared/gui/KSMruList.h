// The entries of a most-recently-used list and their values in the registry: one REG_EXPAND_SZ
// value per entry under the client's settings key, named by a format with "%d" for the
// 1-based position (the most recent is 1).
#pragma once
#include "shared/foundation/KSArray.h"
#include "shared/foundation/KSString.h"

class CKSMruList {
public:
    // Each given as text or as a string-table id (MAKEINTRESOURCEW).
    CKSMruList(const win::WCHAR* registryKey, const win::WCHAR* valueFormat);
    CKSMruList(win::UINT registryKeyId, win::UINT valueFormatId);

    // The run of values from position 1 on, from HKEY_LOCAL_MACHINE when machine-wide, else
    // from HKEY_CURRENT_USER; the key is not created. A missing key or value ends it quietly.
    void Read(win::BOOL machineWide);
    // Every non-empty entry at its position (the key is made when missing); values past the
    // end of the list stay as they are.
    void Write(win::BOOL machineWide);
    // Moves an equal entry (compared with case) to the front, or puts the text there.
    void Add(const win::WCHAR* text);

    CKSArray<CKSString> m_Entries;   // the most recent first
    CKSString m_strRegKey;           // below "Software\Kestrova\Kestrova Connect\"
    CKSString m_strValueFormat;

private:
    CKSString KeyPath() const;
    CKSString ValueName(int position) const;
    bool HasPosition() const;
};
