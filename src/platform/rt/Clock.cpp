/*
 * Supplies the wall clock, the tick counters and the file time conversions. Wall time is a count
 * of 100-ns units since 1970 UTC, and the functions returning the current date get it from
 * rt::Now, which can be frozen, started at a given moment or run at a scale. Ticks and the
 * performance counter come from the boot-time clock instead: they follow the scale but neither the
 * freeze nor the start time. The environment is read again on each call, so a change takes effect
 * at the next one.
 */
#include "platform/rt/Clock.h"

#include "platform/rt/Root.h"
#include "platform/rt/WinError.h"

#include <cstdlib>
#include <cstring>
#include <atomic>
#include <ctime>
#include <mutex>
#include <string>

namespace win {
namespace {

// CLOCK_BOOTTIME goes on counting while the machine is suspended and is not moved by changes to
// the wall clock.
std::int64_t BootNanoseconds() {
    timespec ts;
    clock_gettime(CLOCK_BOOTTIME, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Milliseconds the tests moved the ticks forward by, as a suspend of the machine would.
std::atomic<std::uint64_t> g_tickJumpMs{0};

std::int64_t RealNow() {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 10000000 + ts.tv_nsec / 100;
}

// Reads exactly `count` digits.
bool Digits(const char*& p, int count, int& value) {
    value = 0;
    // A terminator is not a digit, so a text that is too short ends the loop before anything
    // behind it is read. The pointer moves only when the full count was there.
    for (int i = 0; i < count; ++i) {
        if (p[i] < '0' || p[i] > '9') return false;
        value = value * 10 + (p[i] - '0');
    }
    p += count;
    return true;
}

// ISO 8601 date and time: YYYY-MM-DD[(T| )hh:mm[:ss[(.|,)fraction]]][Z|(+|-)hh[[:]mm]].
// Without a zone the text is local time.
std::optional<std::int64_t> ParseIso8601(const char* text) {
    const char* p = text;
    int year, month, day, hour = 0, minute = 0, second = 0;
    std::int64_t fraction = 0;  // 100-ns units
    // The order matters: the first mismatch ends the test, so a short text is not read past its
    // terminator.
    if (!Digits(p, 4, year) || *p++ != '-' || !Digits(p, 2, month) || *p++ != '-' || !Digits(p, 2, day))
        return std::nullopt;
    if (*p == 'T' || *p == 't' || *p == ' ') {
        ++p;
        if (!Digits(p, 2, hour) || *p++ != ':' || !Digits(p, 2, minute)) return std::nullopt;
        if (*p == ':') {
            ++p;
            if (!Digits(p, 2, second)) return std::nullopt;
            if (*p == '.' || *p == ',') {
                ++p;
                if (*p < '0' || *p > '9') return std::nullopt;
                // The first digit is worth a tenth of a second, 1000000 units: ".25" gives 2000000
                // + 500000. After seven digits the unit is 0 and further digits add nothing.
                std::int64_t unit = 1000000;
                for (; *p >= '0' && *p <= '9'; ++p) {
                    fraction += (*p - '0') * unit;
                    unit /= 10;
                }
            }
        }
    }
    bool local = true;
    int offsetMinutes = 0;
    if (*p == 'Z' || *p == 'z') {
        local = false;
        ++p;
    } else if (*p == '+' || *p == '-') {
        int sign = *p++ == '-' ? -1 : 1;
        int oh, om = 0;
        if (!Digits(p, 2, oh)) return std::nullopt;
        if (*p == ':') ++p;
        if (*p && !Digits(p, 2, om)) return std::nullopt;
        local = false;
        offsetMinutes = sign * (oh * 60 + om);
    }
    if (*p) return std::nullopt;
    // Second 60 is let through for leap seconds; mktime and timegm carry it into the next minute.
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60)
        return std::nullopt;
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    std::int64_t seconds;
    if (local) {
        // A negative value lets the C library decide whether daylight saving time applies on that
        // date.
        tm.tm_isdst = -1;
        seconds = static_cast<std::int64_t>(std::mktime(&tm));
    } else {
        // The fields are read as UTC and the offset taken off: 12:00+02:00 has 120 minutes, so
        // 7200 seconds go and 10:00 UTC remains.
        seconds = static_cast<std::int64_t>(timegm(&tm)) - offsetMinutes * 60;
    }
    return seconds * 10000000 + fraction;
}

// How wall time is derived when it is not simply the real clock. The lock guards the plain fields;
// the two flags are atomic because Now looks at them before it takes the lock.
struct WallState {
    std::mutex lock;
    std::atomic<bool> anchored{false};
    std::atomic<bool> isFrozen{false};
    std::string text;         // KESTROVA_TIME_NOW the anchor was made from
    double scale = 1.0;
    std::int64_t wall = 0;    // wall clock at the anchor
    std::int64_t boot = 0;    // boot-time nanoseconds at the anchor
    // While set, this value is the time, whatever the environment says.
    std::optional<std::int64_t> frozen;
};

WallState& State() {
    static WallState* state = new WallState;  // outlives every static destructor that logs
    return *state;
}

// Adds the scaled time since the anchor, turned from nanoseconds into 100-ns units: at scale 2,
// 1000000000 ns add 20000000 units, which is two seconds.
std::int64_t Advance(const WallState& s, std::int64_t bootNow) {
    long double elapsed = static_cast<long double>(bootNow - s.boot) * s.scale / 100.0L;
    return s.wall + static_cast<std::int64_t>(elapsed);
}

}  // namespace

namespace rt {

double TimeScale() {
    const char* text = std::getenv("KESTROVA_TIME_SCALE");
    if (!text || !*text) return 1.0;
    char* end = nullptr;
    double scale = std::strtod(text, &end);
    // Text after the number, values above a million and anything not above 0 give the normal pace.
    // The negated comparison also catches NaN, which a plain "<= 0" would let through.
    if (end == text || *end || !(scale > 0.0) || scale > 1e6) return 1.0;
    return scale;
}

// A faster clock needs a shorter real wait: 500 ms at scale 10 become 50 ms.
std::chrono::nanoseconds ScaledDuration(DWORD milliseconds) {
    long double ns = static_cast<long double>(milliseconds) * 1e6L / TimeScale();
    return std::chrono::nanoseconds(static_cast<std::int64_t>(ns));
}

std::int64_t Now() {
    WallState& s = State();
    const char* nowText = std::getenv("KESTROVA_TIME_NOW");
    // An empty variable counts as unset.
    if (nowText && !*nowText) nowText = nullptr;
    double scale = TimeScale();
    // The common case, the real clock, takes no lock.
    if (!nowText && scale == 1.0 && !s.isFrozen.load(std::memory_order_acquire)) {
        // Drops the anchor, so a start time set again later begins afresh instead of going on from
        // the old anchor.
        if (s.anchored.load(std::memory_order_relaxed)) s.anchored.store(false, std::memory_order_relaxed);
        return RealNow();
    }
    std::lock_guard<std::mutex> g(s.lock);
    // Looked at again under the lock, since the flag may have changed after the check above. A
    // freeze wins over start time and scale.
    if (s.frozen) return *s.frozen;
    if (!nowText && scale == 1.0) {
        s.anchored = false;
        return RealNow();
    }
    // Read once, so that a new anchor and the result come from the same instant; a fresh anchor
    // then returns exactly its start.
    std::int64_t bootNow = BootNanoseconds();
    std::string text = nowText ? nowText : "";
    // A new or changed start text makes a new anchor. An unchanged one keeps running, so repeated
    // calls move on from the start rather than return to it.
    if (!s.anchored || text != s.text) {
        std::optional<std::int64_t> start;
        if (nowText) start = ParseIso8601(nowText);
        // A start that cannot be read leaves the real time (running at the scale).
        s.wall = start ? *start : RealNow();
        s.text = text;
        s.boot = bootNow;
        s.scale = scale;
        s.anchored = true;
    } else if (scale != s.scale) {
        // Keep the clock continuous when only the pace changes.
        s.wall = Advance(s, bootNow);
        // Follows the Advance call, which needs the old anchor and pace to work out the time
        // reached so far.
        s.boot = bootNow;
        s.scale = scale;
    }
    return Advance(s, bootNow);
}

}  // namespace rt

ULONGLONG GetTickCount64() {
    long double ms = static_cast<long double>(BootNanoseconds()) / 1e6L * rt::TimeScale();
    // The jump is added after scaling, so it counts in the milliseconds the caller sees.
    return static_cast<ULONGLONG>(ms) + g_tickJumpMs.load(std::memory_order_relaxed);
}

// Keeps the low 32 bits, so it wraps to 0 after 2^32 ms, about 49.7 days.
DWORD GetTickCount() { return static_cast<DWORD>(GetTickCount64()); }

BOOL QueryPerformanceCounter(LARGE_INTEGER* count) {
    if (!count) return FALSE;
    // Counts 100-ns units, matching the 10000000 per second that QueryPerformanceFrequency
    // reports. Jumps made by AdvanceTicks do not show here.
    long double units = static_cast<long double>(BootNanoseconds()) / 100.0L * rt::TimeScale();
    count->QuadPart = static_cast<LONGLONG>(units);
    return TRUE;
}

BOOL QueryPerformanceFrequency(LARGE_INTEGER* frequency) {
    if (!frequency) return FALSE;
    frequency->QuadPart = 10000000;
    return TRUE;
}

namespace {

void ToSystemTime(std::int64_t now, bool local, SYSTEMTIME* out) {
    std::int64_t seconds = now / 10000000;
    std::int64_t rest = now % 10000000;
    // Division rounds towards zero, so times before 1970 need a second borrowed: -1 becomes second
    // -1 with 9999999 units, which is 23:59:59.999 on 31 December 1969.
    if (rest < 0) {
        rest += 10000000;
        --seconds;
    }
    time_t t = static_cast<time_t>(seconds);
    std::tm tm{};
    if (local)
        localtime_r(&t, &tm);
    else
        gmtime_r(&t, &tm);
    out->wYear = static_cast<WORD>(tm.tm_year + 1900);
    out->wMonth = static_cast<WORD>(tm.tm_mon + 1);
    out->wDayOfWeek = static_cast<WORD>(tm.tm_wday);
    out->wDay = static_cast<WORD>(tm.tm_mday);
    out->wHour = static_cast<WORD>(tm.tm_hour);
    out->wMinute = static_cast<WORD>(tm.tm_min);
    out->wSecond = static_cast<WORD>(tm.tm_sec);
    out->wMilliseconds = static_cast<WORD>(rest / 10000);
}

}  // namespace

void GetSystemTime(SYSTEMTIME* time) {
    if (time) ToSystemTime(rt::Now(), false, time);
}

void GetLocalTime(SYSTEMTIME* time) {
    if (time) ToSystemTime(rt::Now(), true, time);
}

void GetSystemTimeAsFileTime(FILETIME* time) {
    if (!time) return;
    // File times count from 1601, so the offset moves the 1970-based value over before it is split
    // into halves.
    auto v = static_cast<std::uint64_t>(rt::Now() + rt::kFileTimeEpochOffset);
    time->dwLowDateTime = static_cast<DWORD>(v & 0xFFFFFFFFu);
    time->dwHighDateTime = static_cast<DWORD>(v >> 32);
}

BOOL SystemTimeToFileTime(const SYSTEMTIME* systemTime, FILETIME* fileTime) {
    if (!systemTime || !fileTime) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const SYSTEMTIME& t = *systemTime;
    static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (t.wYear % 4 == 0 && t.wYear % 100 != 0) || t.wYear % 400 == 0;
    // A month out of range gives 0 days without touching the table, and the check below refuses
    // it. The day of the week is ignored.
    const int monthDays = t.wMonth >= 1 && t.wMonth <= 12 ? kDays[t.wMonth - 1] + (t.wMonth == 2 && leap ? 1 : 0) : 0;
    if (t.wYear < 1601 || t.wYear > 30827 || monthDays == 0 || t.wDay < 1 || t.wDay > monthDays || t.wHour > 23 ||
        t.wMinute > 59 || t.wSecond > 59 || t.wMilliseconds > 999) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Days from 1970-01-01 of a proleptic Gregorian date.
    const std::int64_t y = static_cast<std::int64_t>(t.wYear) - (t.wMonth <= 2 ? 1 : 0);
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const std::int64_t yearOfEra = y - era * 400;
    const std::int64_t m = t.wMonth;
    // Years are counted from March, which puts the leap day last: 1 March is day 0 and 1 January
    // day 306.
    const std::int64_t dayOfYear = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + t.wDay - 1;
    const std::int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    // A 400-year era has 146097 days, and 719468 is the day number of 1970-01-01. That date gives
    // era 4, year 369 and day 135080 of the era: 584388 + 135080 - 719468 = 0.
    const std::int64_t days = era * 146097 + dayOfEra - 719468;
    const std::int64_t units =
        (((days * 24 + t.wHour) * 60 + t.wMinute) * 60 + t.wSecond) * 10000000 + t.wMilliseconds * 10000LL;
    const auto v = static_cast<std::uint64_t>(units + rt::kFileTimeEpochOffset);
    fileTime->dwLowDateTime = static_cast<DWORD>(v & 0xFFFFFFFFu);
    fileTime->dwHighDateTime = static_cast<DWORD>(v >> 32);
    return TRUE;
}

BOOL FileTimeToSystemTime(const FILETIME* fileTime, SYSTEMTIME* systemTime) {
    // With the top bit set the value would be negative as a signed 64-bit count, so it is refused.
    if (!fileTime || !systemTime || (fileTime->dwHighDateTime & 0x80000000u)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const std::uint64_t v = (static_cast<std::uint64_t>(fileTime->dwHighDateTime) << 32) | fileTime->dwLowDateTime;
    ToSystemTime(static_cast<std::int64_t>(v) - rt::kFileTimeEpochOffset, false, systemTime);
    return TRUE;
}

// Joins the halves into one unsigned number before comparing, so the low half decides only when
// the high halves are equal. Both pointers must be valid.
LONG CompareFileTime(const FILETIME* first, const FILETIME* second) {
    auto value = [](const FILETIME* t) {
        return (static_cast<std::uint64_t>(t->dwHighDateTime) << 32) | t->dwLowDateTime;
    };
    const std::uint64_t a = value(first);
    const std::uint64_t b = value(second);
    return a < b ? -1 : a > b ? 1 : 0;
}

namespace test {

void AdvanceTicks(ULONGLONG milliseconds) {
    // The jump belongs to the test that made it: a new root (the next test) starts without one.
    static const bool registered = [] {
        // Done once per process through the static above; otherwise each call would add another
        // callback.
        OnRootChanged([] { g_tickJumpMs.store(0, std::memory_order_relaxed); });
        return true;
    }();
    (void)registered;
    // Jumps add up: two calls of 1000 move the ticks by 2000 ms.
    g_tickJumpMs.fetch_add(milliseconds, std::memory_order_relaxed);
}

// Takes 100-ns units since 1970 UTC, and an empty value lets the clock go again. The anchor is
// left alone, so a scaled clock resumes as if it had run on meanwhile.
void FreezeWallClock(std::optional<std::int64_t> now) {
    WallState& s = State();
    std::lock_guard<std::mutex> g(s.lock);
    s.frozen = now;
    // Set after the value and under the lock; a reader that sees the flag takes the lock and finds
    // the value there.
    s.isFrozen.store(now.has_value(), std::memory_order_release);
}

}  // namespace test

}  // namespace win
