// The hand-off between two client instances: the record crosses whole, the event announces it,
// and the block holds no password once the first instance has read it.
#include "connect/app/KSCommandBlock.h"

#include "connect/app/KSCommandLineInfo.h"
#include "platform/sync/FileMapping.h"
#include "platform/sync/Handle.h"
#include "platform/sync/Sync.h"
#include "platform/sync/Wait.h"
#include "support/CapturedLog.h"
#include "platform/security/Security.h"
#include "support/OtherAccount.h"
#include "support/TempRoot.h"

#include <gtest/gtest.h>

#include <cstring>
#include <cwchar>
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

// The monitor reads what another process wrote: a record whose text fields fill their arrays to
// the last character, and whose flags hold other bytes than 0 and 1, still reads bounded.
TEST_F(CommandBlock, AnUnterminatedRecordReadsBoundedByEachField) {
    CKSCommandBlock first;
    ASSERT_TRUE(first.Create());
    HANDLE mapping = OpenFileMappingW(FILE_MAP_ALL_ACCESS, FALSE, CKSCommandBlock::BLOCK_NAME);
    ASSERT_NE(mapping, nullptr);
    void* view = MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, sizeof(KSCOMMANDPARAMS));
    ASSERT_NE(view, nullptr);
    std::memset(view, 0x41, sizeof(KSCOMMANDPARAMS));  // 'A' in every byte, no terminator anywhere
    UnmapViewOfFile(view);
    CloseHandle(mapping);

    KSCOMMANDPARAMS got;
    ASSERT_TRUE(first.Take(got));
    const struct {
        const WCHAR* field;
        std::size_t size;
    } fields[] = {{got.m_address, 256},  {got.m_usbAddress, 256}, {got.m_xyLocIuid, 64},
                  {got.m_userName, 256}, {got.m_password, 256},   {got.m_domain, 256},
                  {got.m_machine, 256},  {got.m_connectionFile, 260}};
    for (const auto& f : fields) {
        std::size_t length = 0;
        while (length < f.size && f.field[length]) ++length;
        EXPECT_EQ(length, f.size - 1);
    }
    const auto* bytes = reinterpret_cast<const unsigned char*>(&got);
    for (std::size_t at = offsetof(KSCOMMANDPARAMS, m_anyMachine); at <= offsetof(KSCOMMANDPARAMS, m_noPrompt); ++at)
        EXPECT_EQ(bytes[at], 1u) << at;
}

// Another account of the machine makes the three objects first, open to every account: this
// account's first instance does not take them, and its second instance sends nothing into them.
TEST_F(CommandBlock, ObjectsAnotherAccountMadeFirstAreRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another account";
    kes::test::PlantedAsAccount planter(65534, [](SECURITY_ATTRIBUTES* all) {
        HANDLE m = CreateFileMappingW(INVALID_HANDLE_VALUE, all, PAGE_READWRITE, 0, sizeof(KSCOMMANDPARAMS),
                                      CKSCommandBlock::BLOCK_NAME);
        HANDLE e = CreateEventW(all, FALSE, FALSE, CKSCommandBlock::EVENT_NAME);
        HANDLE x = CreateMutexW(all, FALSE, CKSCommandBlock::MUTEX_NAME);
        return m && e && x;
    });
    ASSERT_EQ(planter.Result(), 0);
    kes::test::CapturedLog log;

    CKSCommandBlock first;
    EXPECT_FALSE(first.Create());
    EXPECT_EQ(first.GetEvent(), nullptr);
    EXPECT_NE(log.Text().find("ERR: Command params block belongs to another account (S-1-5-21-"), std::string::npos)
        << log.Text();

    KSCOMMANDPARAMS params{};
    const std::u16string password = u"s3cret";
    std::copy(password.begin(), password.end(), params.m_password);
    EXPECT_FALSE(CKSCommandBlock::Send(params));
    HANDLE mapping = OpenFileMappingW(FILE_MAP_READ, FALSE, CKSCommandBlock::BLOCK_NAME);
    ASSERT_NE(mapping, nullptr);
    const void* view = MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, sizeof(KSCOMMANDPARAMS));
    ASSERT_NE(view, nullptr);
    const KSCOMMANDPARAMS zero{};
    EXPECT_EQ(std::memcmp(view, &zero, sizeof zero), 0);
    UnmapViewOfFile(view);
    CloseHandle(mapping);
    HANDLE event = OpenEventW(SYNCHRONIZE, FALSE, CKSCommandBlock::EVENT_NAME);
    ASSERT_NE(event, nullptr);
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
    CloseHandle(event);
}

// The event is made apart from the block, when the first instance starts its monitor: one that
// another account made first, open to all, is refused too, though the block and mutex are ours.
TEST_F(CommandBlock, AnEventAnotherAccountMadeFirstIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another account";
    kes::test::PlantedAsAccount planter(65534, [](SECURITY_ATTRIBUTES* all) {
        return CreateEventW(all, FALSE, FALSE, CKSCommandBlock::EVENT_NAME) != nullptr;
    });
    ASSERT_EQ(planter.Result(), 0);
    kes::test::CapturedLog log;

    CKSCommandBlock first;
    ASSERT_TRUE(first.Create());
    EXPECT_FALSE(first.CreateParamsEvent());
    EXPECT_EQ(first.GetEvent(), nullptr);
    EXPECT_NE(log.Text().find("ERR: Command params event belongs to another account (S-1-5-21-"), std::string::npos)
        << log.Text();
}

}  // namespace
