#include "shared/gui/KSMruList.h"

#include "platform/registry/Registry.h"
#include "shared/foundation/KSRegistry.h"

#include <vector>

using namespace win;

namespace {

const WCHAR kSettingsKey[] = u"Software\\Kestrova\\Kestrova Connect\\";

HKEY Hive(BOOL machineWide) { return machineWide ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER; }

const WCHAR* AsResource(UINT id) { return reinterpret_cast<const WCHAR*>(static_cast<ULONG_PTR>(id)); }

}  // namespace

CKSMruList::CKSMruList(const WCHAR* registryKey, const WCHAR* valueFormat)
    : m_strRegKey(registryKey), m_strValueFormat(valueFormat) {}

CKSMruList::CKSMruList(UINT registryKeyId, UINT valueFormatId)
    : CKSMruList(AsResource(registryKeyId), AsResource(valueFormatId)) {}

CKSString CKSMruList::KeyPath() const { return CKSString(kSettingsKey) + m_strRegKey; }

// Without "%d" every position names the same value: reading would never end and writing would
// leave only the last entry.
bool CKSMruList::HasPosition() const { return m_strValueFormat.Find(u"%d") >= 0; }

CKSString CKSMruList::ValueName(int position) const {
    CKSString name;
    name.Format(m_strValueFormat, position);
    return name;
}

void CKSMruList::Read(BOOL machineWide) {
    m_Entries.RemoveAll();
    if (!HasPosition()) return;
    CKSRegistry key(KeyPath(), Hive(machineWide), false, true);
    if (key.m_hKey == nullptr) return;
    for (int position = 1;; ++position) {
        const CKSString name = ValueName(position);
        DWORD size = 0;
        if (!key.GetValueSize(name, &size)) break;
        // One character more than stored, so that a text stored without its terminator is
        // read to its full size.
        std::vector<WCHAR> text(size / sizeof(WCHAR) + 1, 0);
        if (!key.ReadString(name, text.data(), static_cast<DWORD>(text.size() * sizeof(WCHAR)))) break;
        m_Entries.Add(CKSString(text.data()));
    }
}

void CKSMruList::Write(BOOL machineWide) {
    if (!HasPosition()) return;
    CKSRegistry key(KeyPath(), Hive(machineWide), true);
    if (key.m_hKey == nullptr) return;
    for (int i = 0; i < m_Entries.GetSize(); ++i) {
        const CKSString& entry = m_Entries[i];
        if (entry.IsEmpty()) continue;
        key.WriteExpandString(ValueName(i + 1), static_cast<const WCHAR*>(entry),
                              static_cast<DWORD>((entry.GetLength() + 1) * sizeof(WCHAR)));
    }
}

void CKSMruList::Add(const WCHAR* text) {
    const CKSString added(text);
    int found = -1;
    for (int i = 0; i < m_Entries.GetSize() && found < 0; ++i)
        if (m_Entries[i] == added) found = i;
    if (found == 0) return;
    if (found < 0) {
        found = m_Entries.GetSize();
        m_Entries.SetSize(found + 1);
    }
    // The entries before it move down by one; the rest keep their places.
    for (int i = found; i > 0; --i) m_Entries[i] = m_Entries[i - 1];
    m_Entries[0] = added;
}
