// The platform clock: ticks, wall-clock time and the time scale that every wait obeys.
//
// KESTROVA_TIME_SCALE (default 1) makes platform time run that many times faster than real
// time: ticks, Sleep-like waits and (once anchored) the wall clock. KESTROVA_TIME_NOW (ISO 8601,
// "2024-12-31T23:59:58.007Z", an offset "+01:00", or no zone for local time) sets the wall
// clock to that moment when this process first reads it; from then on it advances with the
// scaled real time. Both are read from the environment on every call, so a test can change
// them for itself and the processes it starts; a changed KESTROVA_TIME_NOW re-anchors the clock.
#pragma once
#include "platform/rt/WinTypes.h"

#include <chrono>
#include <cstdint>
#include <optional>

namespace win {

// Milliseconds since boot (CLOCK_BOOTTIME) times the time scale; GetTickCount wraps after
// 49.7 platform days as on Windows. Changing the scale in the middle of a process makes the
// ticks jump; every process with the same scale sees the same ticks.
ULONGLONG GetTickCount64();
DWORD GetTickCount();
// The performance counter: the same scaled time since boot in 100-ns units (frequency 10 MHz).
BOOL QueryPerformanceCounter(LARGE_INTEGER* count);
BOOL QueryPerformanceFrequency(LARGE_INTEGER* frequency);

// The wall clock as kernel32 gives it: UTC, local time, and 100-ns units since 1601.
void GetSystemTime(SYSTEMTIME* time);
void GetLocalTime(SYSTEMTIME* time);
void GetSystemTimeAsFileTime(FILETIME* time);
// Between SYSTEMTIME and FILETIME, both taken as UTC; the day of the week is ignored going in
// and filled going out. FALSE with ERROR_INVALID_PARAMETER for a date or time that does not exist.
BOOL SystemTimeToFileTime(const SYSTEMTIME* systemTime, FILETIME* fileTime);
BOOL FileTimeToSystemTime(const FILETIME* fileTime, SYSTEMTIME* systemTime);
// -1, 0 or 1 as the first time is earlier than, equal to or later than the second.
LONG CompareFileTime(const FILETIME* first, const FILETIME* second);

namespace rt {

// KESTROVA_TIME_SCALE: a number above 0 (at most 1e6); anything else counts as 1.
double TimeScale();
// How long `milliseconds` of platform time last in real time (INFINITE is not special here).
std::chrono::nanoseconds ScaledDuration(DWORD milliseconds);
// The wall clock: 100-ns units since 1970-01-01 00:00:00 UTC.
std::int64_t Now();
// Difference between 1601-01-01 and 1970-01-01 in 100-ns units.
constexpr std::int64_t kFileTimeEpochOffset = 116444736000000000LL;

}  // namespace rt

namespace test {
// Stops the wall clock at this value (100-ns units since 1970 UTC) until called with nullopt.
// Ticks and waits are not affected.
void FreezeWallClock(std::optional<std::int64_t> now);
// Moves the ticks (GetTickCount64, GetTickCount) forward until the platform root changes, as a
// suspend of the machine does: waits already under way and the wall clock keep their pace.
void AdvanceTicks(ULONGLONG milliseconds);
}  // namespace test

}  // namespace win
