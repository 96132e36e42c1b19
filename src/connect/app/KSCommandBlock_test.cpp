// The hand-off between two client instances: the record crosses whole, the event announces it,
// and the block holds no password once the first instance has read it.
#include "connect/app/KSCommandBlock.h"

#include "connect/app/KSCommandLineInfo.h"
#include "platform/sync/Wait.h"
#include "support/TempRoot.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>

namespace {

using namespace win;

class CommandBlock : public kes::test::TempRoot {};

TEST_F(CommandBlock, SecondInstanceRecordArrivesWholeAndLeavesNothingBehind) {
    EXPECT_FALSE(CKSCommandBlock::Send(KSCOMMANDPARAMS{}));  // no first instance yet

    CKSCommandBlock first;
    ASSERT_TRUE(first.Create());
    EXPECT_EQ(first.GetEvent(), nullptr);
    EXPECT_FALSE(CKSCommandBlock::Send(KSCOMMANDPARAMS{}));  // nothing to announce it with
    ASSERT_TRUE(first.CreateParamsEvent());
    ASSERT_NE(first.GetEvent(), nullptr);
    EXPECT_EQ(WaitForSingleObject(first.GetEvent(), 0), WAIT_TIMEOUT);

    CKSCommandLineInfo line;
    for (const char16_t* arg : {u"address", u"10.0.0.5:8443", u"u", u"CORP\\user1", u"p", u"s3cret"}) {
        const bool flag = std::u16string(arg) == u"address" || std::u16string(arg) == u"u" || std::u16string(arg) == u"p";
        line.ParseParam(arg, flag, FALSE);
    }
    ASSERT_TRUE(line.IsValid());
    // The second instance runs apart from the monitor.
    bool sent = false;
    std::thread second([&] { sent = CKSCommandBlock::Send(line.m_params); });
    second.join();
    ASSERT_TRUE(sent);
    ASSERT_EQ(WaitForSingleObject(first.GetEvent(), 5000), WAIT_OBJECT_0);

    KSCOMMANDPARAMS received;
    ASSERT_TRUE(first.Take(received));
    EXPECT_EQ(std::memcmp(&received, &line.m_params, sizeof received), 0);
    EXPECT_EQ(std::u16string(received.m_userName), u"user1");
    EXPECT_EQ(received.m_port, 8443);

    // Read once: the view is zero afterwards, and the event was consumed.
    KSCOMMANDPARAMS again;
    ASSERT_TRUE(first.Take(again));
    const KSCOMMANDPARAMS zero{};
    EXPECT_EQ(std::memcmp(&again, &zero, sizeof again), 0);
    EXPECT_EQ(WaitForSingleObject(first.GetEvent(), 0), WAIT_TIMEOUT);
}

}  // namespace
