// What a virtual-machine host agent answers: its identity, the host's state, its virtualisation
// products and their adapters, and a machine's status.
#pragma once
#include "platform/rt/WinTypes.h"
#include "shared/foundation/KSList.h"
#include "shared/foundation/KSString.h"
#include "shared/foundation/KSVersion.h"

#include <cstdint>

struct KSAGENTINFO {
    CKSString strHostName;
    CKSString strAgentId;
    CKSString strVMHandlers;  // one text, as sent
    std::int32_t nProductId = 0;
    CKSVersion version;
};

struct KSSERVERPARTITIONINFO {
    CKSString strVolume;
    CKSString strLabel;
    CKSString strVMHandlers;
    // A 32-bit count would end just below 4 GiB, too little for many volumes.
    std::uint64_t nSize = 0;  // bytes
    std::uint64_t nFree = 0;
};

struct KSSERVERINFO {
    CKSString strHostName;
    std::uint16_t wProcessorArchitecture = 0;
    std::int32_t nNumberOfProcessors = 0;
    // Signed, so a mask with its top bit set reads as negative: 0xFFFFFFFF is -1.
    std::int32_t nActiveProcessorMask = 0;
    double dCpuPercent = 0;
    std::int32_t nNumberOfProcesses = 0;
    std::int32_t nNumberOfThreads = 0;
    CKSString strOS;
    CKSString strOSVersion;
    // The memory fields are signed 32-bit, so unlike the partition sizes they can't hold more than
    // 2147483647.
    std::int32_t nAvailableRam = 0;
    std::int32_t nAvailableVirtualRam = 0;
    std::int32_t nMemoryLoad = 0;
    std::int32_t nTotalRam = 0;
    std::int32_t nTotalVirtualRam = 0;
    // All zero until filled in, which is no valid date because months start at 1.
    win::SYSTEMTIME dateTime{};  // UTC
    CKSList<KSSERVERPARTITIONINFO> partitions;
};

struct KSVMHANDLERINFO {
    CKSString strName;
    std::int32_t nVMType = 0;
    CKSVersion version;
    std::int32_t nCapabilities = 0;
    // This and the next default are not zero, so clearing the record to zeros would not give the
    // same start values.
    std::int32_t nMaxCpu = 1;
    std::int32_t nMaxRam = -1;
    CKSString strDisplayName;
    CKSString strDescription;
};

struct KSVNAINFO {
    std::int32_t nVMType = 0;
    CKSString strVNAdapterName;
    CKSString strAdapterName;
};

struct KSVMSTATUS {
    // A new status starts at 6, so an unfilled record doesn't read as state 0.
    std::int32_t nState = 6;
    double dCpuPercent = 0;
    double dRamPercent = 0;
    std::int32_t nRamUsage = 0;
    std::int32_t nDiskUsage = 0;
};
