// The machine's firmware tables (SMBIOS) read through WMI, and the structures the agent
// identifies the machine by: system information (type 1) and the OEM rack locator (type 204).
#pragma once
#include "shared/broker/records/KSRackLocation.h"
#include "shared/devices/KSWmi.h"
#include "shared/foundation/KSString.h"

#include <cstdint>
#include <vector>

class CKSLog;

// The type 1 fields the agent reads; fields the table's version does not carry stay zero.
struct KSSystemInformation {
    CKSString manufacturer;
    CKSString productName;
    CKSString version;
    CKSString serialNumber;
    std::uint8_t uuid[16] = {};
    std::uint8_t wakeUpType = 0;
    CKSString skuNumber;
    CKSString family;
};

class CKSSMBios : public CKSWmi {
public:
    CKSSMBios();  // "ROOT\WMI", without initialising COM itself
    ~CKSSMBios() override;

    // Reads the raw tables; on failure GetLastResult and GetErrorText name the status and the
    // failing item.
    bool LoadTables();
    bool GetRackLocator(KSRackLocation& location) const;
    bool GetSystemInformation(KSSystemInformation& information) const;

    std::uint8_t GetMajorVersion() const { return m_majorVersion; }
    std::uint8_t GetMinorVersion() const { return m_minorVersion; }
    std::uint32_t GetTableLength() const { return m_tableLength; }

private:
    // One structure of the table: its formatted part and its string set, both inside the table.
    struct Structure {
        const std::uint8_t* formatted = nullptr;
        std::uint8_t length = 0;  // of the formatted part
        const std::uint8_t* strings = nullptr;
        const std::uint8_t* end = nullptr;  // just past the string set's closing NUL
        std::uint8_t Byte(std::uint8_t offset) const { return offset < length ? formatted[offset] : 0; }
        CKSString Text(std::uint8_t number) const;
    };
    bool Find(std::uint8_t type, Structure& found) const;

    std::uint8_t m_majorVersion = 0;
    std::uint8_t m_minorVersion = 0;
    std::vector<std::uint8_t> m_table;
    std::uint32_t m_tableLength = 0;
};

// The agent's identity step: the rack location (unless the log set-up marked a VMware virtual
// machine), the host UUID from type 1, and the host_uuid setting over it, with their log lines.
void KSReadSMBiosIdentity(bool virtualMachine, const win::WCHAR* hostUuidSetting, KSRackLocation& location,
                          CKSString& hostUuid);
