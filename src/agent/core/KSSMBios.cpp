/*
 * Reads the raw SMBIOS table through WMI and extracts rack placement and the system UUID.
 * LoadTables copies the table bytes and version numbers into the object; Find then walks that
 * copy, and the getters turn the structure it returns into fields and strings. A Connect and a
 * successful LoadTables must therefore come before any getter. KSReadSMBiosIdentity runs the whole
 * sequence, logs failures and lets a configured host UUID override the one from the table.
 */
#include "agent/core/KSSMBios.h"

#include "platform/com/OleAuto.h"
#include "shared/logging/Log.h"

#include <cstring>

using namespace win;

namespace {

constexpr std::uint8_t kSystemInformation = 1;
constexpr std::uint8_t kRackLocator = 204;
// Milliseconds, so the single Next call in LoadTables blocks for at most ten seconds.
constexpr LONG kNextWait = 10000;

// (major, minor) compared as a pair.
bool AtLeast(std::uint8_t major, std::uint8_t minor, std::uint8_t wantMajor, std::uint8_t wantMinor) {
    // The minor number counts only when the majors are equal: 3.0 satisfies a wanted 2.4, while
    // 2.1 does not.
    return major > wantMajor || (major == wantMajor && minor >= wantMinor);
}

// Takes the pointer by reference so that it is null afterwards, which makes a second call
// harmless.
template <typename T>
void Release(T*& p) {
    if (p) p->Release();
    p = nullptr;
}

}  // namespace

CKSSMBios::CKSSMBios() : CKSWmi(u"ROOT\\WMI", false) {}

CKSSMBios::~CKSSMBios() = default;

// Replaces the cached table. The old bytes are dropped first, so an early failure leaves an empty
// table in which Find matches nothing. Any Structure obtained earlier points into the old buffer
// and must not be used after this call.
bool CKSSMBios::LoadTables() {
    m_table.clear();
    m_tableLength = 0;
    if (!m_pServices) {
        m_lastResult = WBEM_E_FAILED;
        m_errorText = u"MSSMBios_RawSMBiosTables";
        return false;
    }
    IEnumWbemClassObject* enumerator = nullptr;
    BSTR className = SysAllocString(u"MSSMBios_RawSMBiosTables");
    m_lastResult = m_pServices->CreateInstanceEnum(className, 0, nullptr, &enumerator);
    // Freed before the result is examined, so the failure return needs no cleanup of its own.
    SysFreeString(className);
    if (FAILED(m_lastResult)) {
        m_errorText = u"MSSMBios_RawSMBiosTables";
        return false;
    }
    IWbemClassObject* object = nullptr;
    ULONG returned = 0;
    m_lastResult = enumerator->Next(kNextWait, 1, &object, &returned);
    if (returned == 0 || !object) {
        // Next can deliver no object without an error code. A plain zero is changed here so that
        // the caller never logs success as the reason for the failure.
        if (m_lastResult == 0) m_lastResult = WBEM_S_FALSE;
        m_errorText = u"MSSMBios_RawSMBiosTables";
        Release(enumerator);
        return false;
    }
    VARIANT value;
    VariantInit(&value);
    bool ok = false;
    // One property into `value`; a failure keeps the property's name as the failing item.
    auto read = [&](const WCHAR* property) {
        // Frees what the previous property left behind, since Get overwrites the variant without
        // releasing its contents.
        VariantClear(&value);
        m_lastResult = object->Get(property, 0, &value, nullptr, nullptr);
        if (FAILED(m_lastResult)) m_errorText = property;
        return SUCCEEDED(m_lastResult);
    };
    auto lowByte = [&] { return static_cast<std::uint8_t>(value.vt == VT_UI1 ? value.bVal : value.lVal & 0xFF); };
    // Runs once; each break skips the remaining reads but still reaches the shared cleanup below.
    do {
        if (!read(u"SmbiosMajorVersion")) break;
        m_majorVersion = lowByte();
        if (!read(u"SmbiosMinorVersion")) break;
        m_minorVersion = lowByte();
        if (!read(u"SMBiosData")) break;
        if (value.vt == (VT_ARRAY | VT_UI1) && value.parray) {
            void* data = nullptr;
            if (SUCCEEDED(SafeArrayAccessData(value.parray, &data))) {
                const ULONG count = value.parray->rgsabound[0].cElements;
                const auto* bytes = static_cast<const std::uint8_t*>(data);
                // A copy is needed because the array belongs to the variant and dies with the
                // VariantClear below.
                m_table.assign(bytes, bytes + count);
                m_tableLength = count;
                // Must precede VariantClear: an array that is still locked cannot be destroyed.
                SafeArrayUnaccessData(value.parray);
            }
        }
        ok = m_lastResult == 0;
    } while (false);
    VariantClear(&value);
    Release(object);
    Release(enumerator);
    return ok;
}

// Strings are numbered from 1 in stored order, and 0 means the field has none. For the set "AB",
// "C", number 2 skips three bytes (two letters and a NUL) and returns "C". A number beyond the
// last string gives an empty result.
CKSString CKSSMBios::Structure::Text(std::uint8_t number) const {
    if (number == 0) return CKSString();
    const std::uint8_t* p = strings;
    for (std::uint8_t n = 1; p < end && *p; ++n) {
        const std::size_t size = std::strlen(reinterpret_cast<const char*>(p));  // ends inside the set
        if (n == number) return CKSString(reinterpret_cast<const char*>(p), static_cast<int>(size));
        p += size + 1;
    }
    return CKSString();
}

// Returns the first structure of the given type. The pointers placed in `found` refer to m_table
// and own nothing; on false, `found` is left untouched.
bool CKSSMBios::Find(std::uint8_t type, Structure& found) const {
    const std::uint8_t* p = m_table.data();
    const std::uint8_t* const tableEnd = p + m_table.size();
    // Four bytes are the structure header, so p[1] is readable whenever the loop body runs.
    while (tableEnd - p >= 4) {
        const std::uint8_t length = p[1];
        // A formatted part shorter than its header, or one past the table, ends the walk.
        if (length < 4 || tableEnd - p < length) return false;
        const std::uint8_t* strings = p + length;
        // The string set ends at the first double NUL; an empty set is two NULs.
        const std::uint8_t* q = strings;
        const std::uint8_t* setEnd = nullptr;
        while (tableEnd - q >= 2) {
            if (q[0] == 0 && q[1] == 0) {
                // For the bytes A B 0 0, q stops at offset 2 and setEnd becomes 4, the start of
                // the next structure. `found.end` is then 3, the second NUL, where Text stops.
                setEnd = q + 2;
                break;
            }
            ++q;
        }
        // Without a terminator the start of the next structure is unknown, so the walk cannot go
        // on.
        if (!setEnd) return false;
        if (p[0] == type) {
            found.formatted = p;
            found.length = length;
            found.strings = strings;
            found.end = setEnd - 1;  // the set's closing NUL stops every string walk
            return true;
        }
        p = setEnd;
    }
    return false;
}

// Keeps both the raw string numbers and the texts they resolve to. `location` is unchanged when
// there is no such structure, and the `valid` flag is left to the caller.
bool CKSSMBios::GetRackLocator(KSRackLocation& location) const {
    Structure s;
    if (!Find(kRackLocator, s)) return false;
    location.rackNameString = s.Byte(4);
    location.enclosureNameString = s.Byte(5);
    location.enclosureModelString = s.Byte(6);
    location.enclosureBayString = s.Byte(7);
    location.bays = s.Byte(8);
    location.baysFilled = s.Byte(9);
    location.enclosureSerialString = s.Byte(10);
    location.rackName = s.Text(location.rackNameString);
    location.enclosureName = s.Text(location.enclosureNameString);
    location.enclosureModel = s.Text(location.enclosureModelString);
    location.serverBay = s.Text(location.enclosureBayString);
    location.enclosureSerial = s.Text(location.enclosureSerialString);
    return true;
}

bool CKSSMBios::GetSystemInformation(KSSystemInformation& information) const {
    Structure s;
    if (!Find(kSystemInformation, s)) return false;
    // Resets everything first, so fields newer than the reported SMBIOS version keep their
    // defaults instead of a caller's old values.
    information = KSSystemInformation();
    if (AtLeast(m_majorVersion, m_minorVersion, 2, 0)) {
        information.manufacturer = s.Text(s.Byte(4));
        information.productName = s.Text(s.Byte(5));
        information.version = s.Text(s.Byte(6));
        information.serialNumber = s.Text(s.Byte(7));
    }
    if (AtLeast(m_majorVersion, m_minorVersion, 2, 1)) {
        // A field is read only when it lies inside the formatted part.
        if (s.length >= 24) std::memcpy(information.uuid, s.formatted + 8, 16);
        information.wakeUpType = s.Byte(24);
    }
    if (AtLeast(m_majorVersion, m_minorVersion, 2, 4)) {
        information.skuNumber = s.Text(s.Byte(25));
        information.family = s.Text(s.Byte(26));
    }
    return true;
}

void KSReadSMBiosIdentity(bool virtualMachine, const WCHAR* hostUuidSetting, KSRackLocation& location,
                          CKSString& hostUuid) {
    // Both outputs are cleared up front, so no failure path below can leave earlier values in
    // them.
    location = KSRackLocation();
    hostUuid.Empty();
    CKSSMBios smbios;
    if (smbios.Connect() && smbios.LoadTables()) {
        // Only the rack lookup is skipped on a virtual machine; the system UUID is read either
        // way.
        if (!virtualMachine) {
            kes::Log::Dig(u"Retrieve SMBIOS type 204 data");
            KSRackLocation found;
            if (smbios.GetRackLocator(found)) {
                location = found;
                location.valid = true;
            } else {
                kes::Log::Inf(u"SMBIOS type 204 not found");
            }
        }
        kes::Log::Dig(u"Retrieve SMBIOS type 1 data");
        KSSystemInformation information;
        if (smbios.GetSystemInformation(information)) {
            for (std::uint8_t byte : information.uuid) {
                CKSString digits;
                // Two digits per byte keep leading zeros, so 0x0a becomes "0a". Bytes go out in
                // stored order without dashes, giving 32 characters for 16 bytes.
                digits.Format(u"%02x", static_cast<unsigned>(byte));
                hostUuid += digits;
            }
        } else if (!smbios.GetErrorText().IsEmpty()) {
            kes::Log::Wrn(u"Unable to retrieve SMBIOS type 1 data, error {:#010x}, {}",
                          static_cast<std::uint32_t>(smbios.GetLastResult()), smbios.GetErrorText());
        } else {
            kes::Log::Wrn(u"Unable to retrieve SMBIOS type 1 data, error {:#010x}",
                          static_cast<std::uint32_t>(smbios.GetLastResult()));
        }
    } else if (!smbios.GetErrorText().IsEmpty()) {
        kes::Log::Wrn(u"Unable to retrieve SMBIOS, error {:#010x}, {}", static_cast<std::uint32_t>(smbios.GetLastResult()),
                      smbios.GetErrorText());
    } else {
        kes::Log::Wrn(u"Unable to retrieve SMBIOS, error {:#010x}", static_cast<std::uint32_t>(smbios.GetLastResult()));
    }
    // Comes after the table lookup so that a non-empty setting wins, and it also supplies a UUID
    // when SMBIOS could not be read. A null or empty setting keeps the table's value.
    if (hostUuidSetting && *hostUuidSetting) {
        hostUuid = hostUuidSetting;
        kes::Log::Dig(u"Read 'HOST_UUID' from registry");
    }
    if (hostUuid.IsEmpty())
        kes::Log::Inf(u"Host UUID not found");
    else
        kes::Log::Inf(u"Host UUID({})", hostUuid);
}
