// The performance data helper (pdh) for the one counter the system reads: the total processor
// time, "\Processor(_Total)\% Processor Time", from the deltas of the first line of /proc/stat
// between two collections. A test fixes the load it reports with win::test::SetProcessorLoad.
#pragma once
#include "platform/rt/WinTypes.h"

#include <optional>

namespace win {

using PDH_STATUS = LONG;
using PDH_HQUERY = HANDLE;
using PDH_HCOUNTER = HANDLE;

constexpr DWORD PDH_CSTATUS_VALID_DATA = 0x00000000;
constexpr PDH_STATUS PDH_NO_DATA = static_cast<PDH_STATUS>(0x800007D5);
constexpr PDH_STATUS PDH_CSTATUS_NO_OBJECT = static_cast<PDH_STATUS>(0xC0000BB8);
constexpr PDH_STATUS PDH_CSTATUS_NO_COUNTER = static_cast<PDH_STATUS>(0xC0000BB9);
constexpr DWORD PDH_CSTATUS_INVALID_DATA = 0xC0000BBA;
constexpr PDH_STATUS PDH_INVALID_HANDLE = static_cast<PDH_STATUS>(0xC0000BBC);
constexpr PDH_STATUS PDH_INVALID_ARGUMENT = static_cast<PDH_STATUS>(0xC0000BBD);
constexpr PDH_STATUS PDH_INVALID_DATA = static_cast<PDH_STATUS>(0xC0000BC6);

constexpr DWORD PDH_FMT_LONG = 0x00000100;
constexpr DWORD PDH_FMT_DOUBLE = 0x00000200;
constexpr DWORD PDH_FMT_LARGE = 0x00000400;

// The counter type of "% Processor Time".
constexpr DWORD PERF_100NSEC_TIMER_INV = 0x20570500;

struct PDH_FMT_COUNTERVALUE {
    DWORD CStatus;
    union {
        LONG longValue;
        double doubleValue;
        LONGLONG largeValue;
        const char* AnsiStringValue;
        const WCHAR* WideStringValue;
    };
};
using PPDH_FMT_COUNTERVALUE = PDH_FMT_COUNTERVALUE*;

// Real-time queries only: a data source other than null answers PDH_INVALID_ARGUMENT.
PDH_STATUS PdhOpenQueryW(LPCWSTR dataSource, DWORD_PTR userData, PDH_HQUERY* query);
// PDH_CSTATUS_NO_OBJECT for another object, PDH_CSTATUS_NO_COUNTER for another counter of the
// processor object (names compared without case).
PDH_STATUS PdhAddCounterW(PDH_HQUERY query, LPCWSTR counterPath, DWORD_PTR userData, PDH_HCOUNTER* counter);
// Takes a sample of every counter of the query; PDH_NO_DATA for a query without counters.
PDH_STATUS PdhCollectQueryData(PDH_HQUERY query);
// The load between the last two samples, 0 to 100; before a second sample PDH_INVALID_DATA with
// CStatus PDH_CSTATUS_INVALID_DATA. Integer forms are truncated.
PDH_STATUS PdhGetFormattedCounterValue(PDH_HCOUNTER counter, DWORD format, LPDWORD type,
                                       PPDH_FMT_COUNTERVALUE value);
// Closes the query and its counters.
PDH_STATUS PdhCloseQuery(PDH_HQUERY query);

namespace test {
// Every collection under the current root reports this load (percent) from now on; nullopt
// returns to /proc/stat. Kept in "sysinfo/processor" under the root.
bool SetProcessorLoad(std::optional<double> percent);
// The next PdhGetFormattedCounterValue of the process raises an access violation, as a broken
// counter provider loaded into the process would.
void FaultNextCounterValue();
}  // namespace test

}  // namespace win
