// Address-change requests: pending until an IPv4 address comes or goes (a new test adapter list,
// or a real interface), then collected through the OVERLAPPED; cancelled on request.
#include "platform/net/IpHelper.h"

#include "platform/net/Winsock.h"
#include "platform/rt/WinError.h"
#include "platform/sync/Handle.h"
#include "platform/sync/Overlapped.h"
#include "platform/sync/Sync.h"
#include "support/PeerProcess.h"
#include "support/TempRoot.h"

#include <gtest/gtest.h>

#include <sched.h>
#include <unistd.h>

#include <string>
#include <thread>

namespace {

using namespace win;

class AddrChangeTest : public kes::test::TempRoot {
protected:
    void SetUp() override {
        TempRoot::SetUp();
        m_overlapped.hEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        ASSERT_NE(m_overlapped.hEvent, nullptr);
    }
    void TearDown() override {
        CancelIPChangeNotify(&m_overlapped);
        CloseHandle(m_overlapped.hEvent);
        test::ClearAdapters();
        TempRoot::TearDown();
    }
    // Arms a request and checks that it is pending.
    void Arm() {
        HANDLE handle = nullptr;
        ASSERT_EQ(NotifyAddrChange(&handle, &m_overlapped), ERROR_IO_PENDING);
        EXPECT_EQ(WSAGetLastError(), static_cast<int>(ERROR_IO_PENDING));
        EXPECT_NE(handle, nullptr);
        DWORD bytes = 7;
        EXPECT_FALSE(GetOverlappedResult(handle, &m_overlapped, &bytes, FALSE));
        EXPECT_EQ(GetLastError(), ERROR_IO_INCOMPLETE);
        EXPECT_EQ(WaitForSingleObject(m_overlapped.hEvent, 0), WAIT_TIMEOUT);
    }
    static test::NetAdapter Adapter(std::vector<std::string> addresses) {
        test::NetAdapter a;
        a.name = "eth0";
        a.addresses = std::move(addresses);
        return a;
    }

    OVERLAPPED m_overlapped{};
};

TEST_F(AddrChangeTest, ANewAdapterListCompletesThePendingRequestOnceAndItCanBeArmedAgain) {
    test::SetAdapters({Adapter({"10.0.0.5"})});
    Arm();
    test::SetAdapters({Adapter({"10.0.0.5", "10.0.0.6"})});
    ASSERT_EQ(WaitForSingleObject(m_overlapped.hEvent, 10000), WAIT_OBJECT_0);
    DWORD bytes = 7;
    EXPECT_TRUE(GetOverlappedResult(nullptr, &m_overlapped, &bytes, FALSE));
    EXPECT_EQ(bytes, 0u);
    // Completed requests are gone: neither a cancel nor another list finds them.
    EXPECT_FALSE(CancelIPChangeNotify(&m_overlapped));
    EXPECT_EQ(GetLastError(), ERROR_NOT_FOUND);
    test::SetAdapters({Adapter({"10.0.0.7"})});
    EXPECT_EQ(WaitForSingleObject(m_overlapped.hEvent, 0), WAIT_TIMEOUT);

    Arm();
    test::SetAdapters({Adapter({"10.0.0.8"})});
    ASSERT_EQ(WaitForSingleObject(m_overlapped.hEvent, 10000), WAIT_OBJECT_0);
    EXPECT_TRUE(GetOverlappedResult(nullptr, &m_overlapped, &bytes, FALSE));
}

TEST_F(AddrChangeTest, ACancelCompletesTheRequestAsAbortedAndTheRequestNeedsAnEvent) {
    Arm();
    ASSERT_TRUE(CancelIPChangeNotify(&m_overlapped));
    ASSERT_EQ(WaitForSingleObject(m_overlapped.hEvent, 0), WAIT_OBJECT_0);
    DWORD bytes = 0;
    EXPECT_FALSE(GetOverlappedResult(nullptr, &m_overlapped, &bytes, TRUE));
    EXPECT_EQ(GetLastError(), ERROR_OPERATION_ABORTED);
    EXPECT_FALSE(CancelIPChangeNotify(&m_overlapped));
    EXPECT_EQ(GetLastError(), ERROR_NOT_FOUND);
    EXPECT_FALSE(CancelIPChangeNotify(nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

    OVERLAPPED eventless{};
    HANDLE handle = nullptr;
    EXPECT_EQ(NotifyAddrChange(&handle, &eventless), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(NotifyAddrChange(&handle, nullptr), ERROR_INVALID_PARAMETER);
    // A cancelled request leaves nothing behind that a new list could complete.
    test::SetAdapters({Adapter({"10.0.0.9"})});
    EXPECT_EQ(WaitForSingleObject(m_overlapped.hEvent, 0), WAIT_TIMEOUT);
}

// A real interface in a network namespace of this test's own, so that nothing of the machine's
// changes. The request is made on the thread that entered the namespace.
TEST_F(AddrChangeTest, AnAddressAddedToARealInterfaceCompletesTheRequest) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
    std::string failure;
    std::thread inside([&] {
        if (::unshare(CLONE_NEWNET) != 0) {
            failure = "unshare failed";
            return;
        }
        // A dummy interface where the kernel has the driver, else the namespace's own loopback.
        std::string output;
        std::string device = "kes0";
        if (kes::test::RunProgram({"ip", "link", "add", device, "type", "dummy"}, &output) != 0) device = "lo";
        if (kes::test::RunProgram({"ip", "link", "set", device, "up"}, &output) != 0) {
            failure = "ip link: " + output;
            return;
        }
        HANDLE handle = nullptr;
        if (NotifyAddrChange(&handle, &m_overlapped) != ERROR_IO_PENDING) {
            failure = "not pending";
            return;
        }
        if (WaitForSingleObject(m_overlapped.hEvent, 0) != WAIT_TIMEOUT) {
            failure = "completed before any change";
            return;
        }
        if (kes::test::RunProgram({"ip", "addr", "add", "10.77.0.1/24", "dev", device}, &output) != 0) {
            failure = "ip addr: " + output;
            return;
        }
        if (WaitForSingleObject(m_overlapped.hEvent, 10000) != WAIT_OBJECT_0) {
            failure = "no completion";
            return;
        }
        DWORD bytes = 0;
        if (!GetOverlappedResult(handle, &m_overlapped, &bytes, FALSE)) failure = "completed with an error";
    });
    inside.join();
    EXPECT_EQ(failure, "");
}

}  // namespace
