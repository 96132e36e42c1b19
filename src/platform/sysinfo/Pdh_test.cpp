// The processor-time counter: two collections make a value, a fixed load is reported as it
// stands, and the handles and names are checked.
#include "platform/sysinfo/Pdh.h"

#include "platform/rt/WinError.h"
#include "platform/text/Text.h"
#include "support/TempRoot.h"

#include <gtest/gtest.h>

namespace {

using namespace win;

// The backslashes are doubled for C++ only; the path itself reads \Processor(_Total)\% Processor
// Time.
constexpr const WCHAR* kCounter = u"\\Processor(_Total)\\% Processor Time";

// Gives each test a fresh query holding one processor-time counter. Both handles start out null,
// so a failed open leaves TearDown nothing to close.
class PdhTest : public kes::test::TempRoot {
protected:
    void SetUp() override {
        TempRoot::SetUp();
        ASSERT_EQ(PdhOpenQueryW(nullptr, 0, &m_query), ERROR_SUCCESS);
        ASSERT_EQ(PdhAddCounterW(m_query, kCounter, 0, &m_counter), ERROR_SUCCESS);
    }
    void TearDown() override {
        // The null check also serves the last test, which closes the query itself and clears
        // m_query.
        if (m_query) PdhCloseQuery(m_query);
        TempRoot::TearDown();
    }
    // Checks the status and the counter type together. The type is expected on failing calls too,
    // so it must be written even when there is no value yet. EXPECT, unlike ASSERT, lets the
    // helper go on and return the record.
    PDH_FMT_COUNTERVALUE Value(DWORD format, PDH_STATUS expected = ERROR_SUCCESS) {
        PDH_FMT_COUNTERVALUE value{};
        DWORD type = 0;
        EXPECT_EQ(PdhGetFormattedCounterValue(m_counter, format, &type, &value), expected);
        EXPECT_EQ(type, PERF_100NSEC_TIMER_INV);
        return value;
    }

    PDH_HQUERY m_query = nullptr;
    PDH_HCOUNTER m_counter = nullptr;
};

TEST_F(PdhTest, TheSystemsLoadNeedsTwoSamplesAndLiesWithinAHundredPercent) {
    ASSERT_EQ(PdhCollectQueryData(m_query), ERROR_SUCCESS);
    // One collection gives no interval to measure, so the error shows both in the returned status
    // and in the record's CStatus.
    EXPECT_EQ(Value(PDH_FMT_LONG, PDH_INVALID_DATA).CStatus, PDH_CSTATUS_INVALID_DATA);
    // Work between the samples, so that the processor time moves on.
    volatile unsigned long spin = 0;
    // The volatile variable keeps the compiler from dropping the loop.
    for (unsigned long i = 0; i < 20000000; ++i) spin = spin + i;
    ASSERT_EQ(PdhCollectQueryData(m_query), ERROR_SUCCESS);
    const PDH_FMT_COUNTERVALUE value = Value(PDH_FMT_DOUBLE);
    EXPECT_EQ(value.CStatus, PDH_CSTATUS_VALID_DATA);
    EXPECT_GE(value.doubleValue, 0.0);
    EXPECT_LE(value.doubleValue, 100.0);
}

TEST_F(PdhTest, AFixedLoadIsReportedInEveryFormat) {
    ASSERT_TRUE(test::SetProcessorLoad(90.75));
    ASSERT_EQ(PdhCollectQueryData(m_query), ERROR_SUCCESS);
    ASSERT_EQ(PdhCollectQueryData(m_query), ERROR_SUCCESS);
    // 90.75 is cut to 90 in both integer formats, where rounding would give 91; the double keeps
    // the fraction.
    EXPECT_EQ(Value(PDH_FMT_LONG).longValue, 90);
    EXPECT_EQ(Value(PDH_FMT_LARGE).largeValue, 90);
    EXPECT_DOUBLE_EQ(Value(PDH_FMT_DOUBLE).doubleValue, 90.75);
    // A new load counts from the next collection on.
    ASSERT_TRUE(test::SetProcessorLoad(10));
    // Formatting works from the collected samples, so the load of 10 shows only after the next
    // collection.
    EXPECT_EQ(Value(PDH_FMT_LONG).longValue, 90);
    ASSERT_EQ(PdhCollectQueryData(m_query), ERROR_SUCCESS);
    EXPECT_EQ(Value(PDH_FMT_LONG).longValue, 10);
    // An empty optional ends the fixed load. What the machine reports then is unknown, so just the
    // upper bound is tested.
    ASSERT_TRUE(test::SetProcessorLoad(std::nullopt));
    ASSERT_EQ(PdhCollectQueryData(m_query), ERROR_SUCCESS);
    ASSERT_EQ(PdhCollectQueryData(m_query), ERROR_SUCCESS);
    EXPECT_LE(Value(PDH_FMT_LONG).longValue, 100);
}

TEST_F(PdhTest, NamesAndHandlesAreChecked) {
    // Case does not matter in a path. A known object with an unknown counter is told apart from an
    // unknown object, and an empty path counts as the latter.
    struct Case {
        const WCHAR* path;
        PDH_STATUS status;
    } cases[] = {
        {u"\\processor(_total)\\% processor time", ERROR_SUCCESS},
        {u"\\Processor(_Total)\\% Idle Time", PDH_CSTATUS_NO_COUNTER},
        {u"\\Memory\\Available MBytes", PDH_CSTATUS_NO_OBJECT},
        {u"", PDH_CSTATUS_NO_OBJECT},
    };
    for (const Case& c : cases) {
        PDH_HCOUNTER counter = nullptr;
        EXPECT_EQ(PdhAddCounterW(m_query, c.path, 0, &counter), c.status) << Utf16ToUtf8(c.path);
    }
    PDH_HQUERY other = nullptr;
    // A log file as data source is refused; the query reads live data only.
    EXPECT_EQ(PdhOpenQueryW(u"C:\\perf.blg", 0, &other), PDH_INVALID_ARGUMENT);
    ASSERT_EQ(PdhOpenQueryW(nullptr, 0, &other), ERROR_SUCCESS);
    // This query has no counters, so there is nothing to collect.
    EXPECT_EQ(PdhCollectQueryData(other), PDH_NO_DATA);
    EXPECT_EQ(PdhCloseQuery(other), ERROR_SUCCESS);
    // The variable still holds the closed handle's value, which must be recognised as stale by
    // both calls.
    EXPECT_EQ(PdhCloseQuery(other), PDH_INVALID_HANDLE);
    EXPECT_EQ(PdhCollectQueryData(other), PDH_INVALID_HANDLE);

    // A closed query takes its counters with it.
    ASSERT_EQ(PdhCloseQuery(m_query), ERROR_SUCCESS);
    // Without this, TearDown would close the query a second time.
    m_query = nullptr;
    PDH_FMT_COUNTERVALUE value{};
    EXPECT_EQ(PdhGetFormattedCounterValue(m_counter, PDH_FMT_LONG, nullptr, &value), PDH_INVALID_HANDLE);
}

}  // namespace
