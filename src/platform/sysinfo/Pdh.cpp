/*
 * Measures processor load behind the PDH query interface. A caller opens a query, adds the
 * counter, collects at least twice and then reads the load between the last two samples. Each
 * query owns its counters, while a process-wide registry lists the live handles; its one lock
 * guards both the registry and the objects. A load fixed in the settings takes the place of
 * /proc/stat when a sample is taken.
 */
#include "platform/sysinfo/Pdh.h"

#include "platform/rt/WinError.h"
#include "platform/sysinfo/Settings.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace win {
namespace {

constexpr const char16_t* kProcessorObject = u"\\processor(_total)\\";
constexpr const char16_t* kProcessorTime = u"% processor time";

// One sample: the processor's busy and total time (jiffies), or the load a test fixed.
struct Sample {
    std::optional<double> fixed;
    unsigned long long busy = 0;
    unsigned long long total = 0;
};

struct Counter;

// Owns its counters through pointers, so the handle given out for a counter stays valid when the
// vector grows.
struct Query {
    std::vector<std::unique_ptr<Counter>> counters;
};

struct Counter {
    Query* query = nullptr;
    // Collections since this counter was added, not since the query was opened; a value needs two.
    int samples = 0;
    Sample previous;
    Sample last;
};

std::atomic<bool> g_faultNext{false};

// Kept apart from the sanitizers' checks, which would report the write before the processor
// faults on it.
__attribute__((noinline, no_sanitize("undefined", "thread", "address"))) void FaultLikeABrokenProvider() {
    // The pointer itself is volatile, so the compiler must load it at run time and cannot drop the
    // write as one through a known null.
    volatile int* volatile target = nullptr;
    *target = 1;
}

// The live handles, without owning them. Each call looks its handle up here before using it as a
// pointer, so a closed or made-up one is refused without being read.
struct Handles {
    std::mutex lock;
    std::set<Query*> queries;
    std::set<Counter*> counters;
};

// Never destroyed, so calls made while the process is exiting still find it.
Handles& TheHandles() {
    static Handles* handles = new Handles;  // lives for the process
    return *handles;
}

// Changes ASCII letters only, which is enough for the two names it is compared with.
std::u16string Lower(const WCHAR* text) {
    std::u16string out(text);
    for (char16_t& c : out)
        if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
    return out;
}

std::optional<double> FixedLoad() {
    for (const detail::SettingSection& section : detail::ReadSettings("processor")) {
        if (!section.name.empty() || !section.Has("load")) continue;
        const std::string text = section.Get("load");
        char* end = nullptr;
        const double value = std::strtod(text.c_str(), &end);
        // Text that does not start with a number is passed over and the search goes on. A value
        // outside the range is pulled in: 250 becomes 100.
        if (end != text.c_str()) return std::clamp(value, 0.0, 100.0);
    }
    return std::nullopt;
}

// The first line of /proc/stat: user nice system idle iowait irq softirq steal (guest time is
// already part of user time). Idle and iowait count as not busy.
Sample TakeSample() {
    Sample s;
    s.fixed = FixedLoad();
    // A fixed sample leaves busy and total at zero; LoadBetween() must therefore look at fixed
    // first.
    if (s.fixed) return s;
    std::ifstream in("/proc/stat");
    std::string line;
    std::getline(in, line);
    std::istringstream fields(line);
    std::string name;
    fields >> name;
    unsigned long long value = 0;
    // Stops after eight values so that guest time is not counted twice. If the file cannot be
    // read, both sums stay zero, and LoadBetween() finds no progress and gives 0.
    for (int i = 0; i < 8 && fields >> value; ++i) {
        s.total += value;
        if (i != 3 && i != 4) s.busy += value;
    }
    return s;
}

// Busy time as a share of all time passed. If busy goes from 300 to 350 and total from 1000 to
// 1200, the load is 100 * 50 / 200 = 25.
double LoadBetween(const Sample& before, const Sample& after) {
    if (after.fixed) return *after.fixed;
    // After a fixed sample there is no earlier count to subtract. Requiring the total to grow also
    // rules out a division by zero.
    if (before.fixed || after.total <= before.total) return 0.0;
    // The values are unsigned, so a busy count that went back would wrap to a huge number; it
    // counts as 0 instead.
    const double busy = after.busy >= before.busy ? static_cast<double>(after.busy - before.busy) : 0.0;
    return std::clamp(100.0 * busy / static_cast<double>(after.total - before.total), 0.0, 100.0);
}

}  // namespace

PDH_STATUS PdhOpenQueryW(LPCWSTR dataSource, DWORD_PTR, PDH_HQUERY* query) {
    if (!query || dataSource) return PDH_INVALID_ARGUMENT;
    auto* q = new Query;
    Handles& h = TheHandles();
    std::lock_guard<std::mutex> guard(h.lock);
    h.queries.insert(q);
    *query = q;
    return ERROR_SUCCESS;
}

PDH_STATUS PdhAddCounterW(PDH_HQUERY query, LPCWSTR counterPath, DWORD_PTR, PDH_HCOUNTER* counter) {
    if (!counterPath || !counter) return PDH_INVALID_ARGUMENT;
    Handles& h = TheHandles();
    std::lock_guard<std::mutex> guard(h.lock);
    auto* q = static_cast<Query*>(query);
    if (!h.queries.count(q)) return PDH_INVALID_HANDLE;
    const std::u16string path = Lower(counterPath);
    const std::u16string object = kProcessorObject;
    if (path.compare(0, object.size(), object) != 0) return PDH_CSTATUS_NO_OBJECT;
    // The test above has shown that the path is at least as long as the object name, without which
    // substr could throw.
    if (path.substr(object.size()) != kProcessorTime) return PDH_CSTATUS_NO_COUNTER;
    auto c = std::make_unique<Counter>();
    c->query = q;
    *counter = c.get();
    h.counters.insert(c.get());
    q->counters.push_back(std::move(c));
    return ERROR_SUCCESS;
}

PDH_STATUS PdhCollectQueryData(PDH_HQUERY query) {
    // Read outside the lock: it reads files.
    const Sample sample = TakeSample();
    Handles& h = TheHandles();
    std::lock_guard<std::mutex> guard(h.lock);
    auto* q = static_cast<Query*>(query);
    if (!h.queries.count(q)) return PDH_INVALID_HANDLE;
    if (q->counters.empty()) return PDH_NO_DATA;
    for (const auto& c : q->counters) {
        // The last sample moves back before the new one replaces it. After the first collection,
        // previous is still the empty default.
        c->previous = c->last;
        c->last = sample;
        ++c->samples;
    }
    return ERROR_SUCCESS;
}

PDH_STATUS PdhGetFormattedCounterValue(PDH_HCOUNTER counter, DWORD format, LPDWORD type,
                                       PPDH_FMT_COUNTERVALUE value) {
    // Taken and cleared in one step before any check, so even a call with bad arguments uses it
    // up.
    if (g_faultNext.exchange(false)) FaultLikeABrokenProvider();
    if (!value) return PDH_INVALID_ARGUMENT;
    Handles& h = TheHandles();
    std::lock_guard<std::mutex> guard(h.lock);
    auto* c = static_cast<Counter*>(counter);
    if (!h.counters.count(c)) return PDH_INVALID_HANDLE;
    const DWORD kind = format & (PDH_FMT_LONG | PDH_FMT_DOUBLE | PDH_FMT_LARGE);
    // Exactly one number form must be asked for; none, or two combined, is refused. Other bits
    // were masked out and are ignored.
    if (kind != PDH_FMT_LONG && kind != PDH_FMT_DOUBLE && kind != PDH_FMT_LARGE) return PDH_INVALID_ARGUMENT;
    if (type) *type = PERF_100NSEC_TIMER_INV;
    if (c->samples < 2) {
        value->CStatus = PDH_CSTATUS_INVALID_DATA;
        value->largeValue = 0;
        return PDH_INVALID_DATA;
    }
    const double load = LoadBetween(c->previous, c->last);
    value->CStatus = PDH_CSTATUS_VALID_DATA;
    if (kind == PDH_FMT_LONG)
        value->longValue = static_cast<LONG>(load);
    else if (kind == PDH_FMT_LARGE)
        value->largeValue = static_cast<LONGLONG>(load);
    else
        value->doubleValue = load;
    return ERROR_SUCCESS;
}

PDH_STATUS PdhCloseQuery(PDH_HQUERY query) {
    // Declared before the guard so that it is destroyed after it: the query and its counters are
    // freed once the lock is released.
    std::unique_ptr<Query> owned;
    Handles& h = TheHandles();
    std::lock_guard<std::mutex> guard(h.lock);
    auto* q = static_cast<Query*>(query);
    if (!h.queries.erase(q)) return PDH_INVALID_HANDLE;
    // Counter handles leave the registry before their objects are freed, so later calls with them
    // get PDH_INVALID_HANDLE.
    for (const auto& c : q->counters) h.counters.erase(c.get());
    owned.reset(q);
    return ERROR_SUCCESS;
}

namespace test {

bool SetProcessorLoad(std::optional<double> percent) {
    if (!percent) return detail::RemoveSettings("processor");
    // The section keeps its empty name, because FixedLoad() skips named ones. The range is applied
    // there, not here.
    detail::SettingSection section;
    std::ostringstream text;
    text << *percent;
    section.values.emplace_back("load", text.str());
    return detail::WriteSettings("processor", {section});
}

// A single flag, not a count: two calls before the next read still cause one fault.
void FaultNextCounterValue() { g_faultNext = true; }

}  // namespace test
}  // namespace win
