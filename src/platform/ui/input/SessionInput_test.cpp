// The session's input and lock as the programs of a session see them.
#include "platform/process/Process.h"
#include "platform/rt/Clock.h"
#include "platform/session/Wts.h"
#include "platform/ui/input/Input.h"
#include "support/TempRoot.h"

#include <gtest/gtest.h>

using namespace win;

namespace {

class SessionInput : public kes::test::TempRoot {
protected:
    void SetUp() override {
        TempRoot::SetUp();
        ASSERT_TRUE(ProcessIdToSessionId(GetCurrentProcessId(), &m_session));
        ASSERT_TRUE(test::AddSession(test::MakeSession(m_session, u"RDP-Tcp#1", WTSActive, u"nobody", u"", WTS_PROTOCOL_TYPE_RDP)));
    }
    static DWORD LastInput() {
        LASTINPUTINFO info{sizeof info, 0};
        EXPECT_TRUE(GetLastInputInfo(&info));
        return info.dwTime;
    }
    DWORD m_session = 0;
};

TEST_F(SessionInput, TheLastInputIsTheLaterOfThisProcesssAndTheSessions) {
    // This process saw none yet: the session's answers, in the 32 bits of the tick.
    ASSERT_TRUE(test::SetSessionLastInput(m_session, 0x100000000ull + 5000));
    EXPECT_EQ(LastInput(), 5000u);
    // Own input after it wins.
    INPUT key{};
    key.type = INPUT_KEYBOARD;
    key.ki.wVk = 0x41;
    ASSERT_EQ(SendInput(1, &key, sizeof key), 1u);
    const DWORD own = LastInput();
    EXPECT_NE(own, 5000u);
    // A later tick of the session wins again, also across the wrap of the 32-bit clock.
    ASSERT_TRUE(test::SetSessionLastInput(m_session, static_cast<ULONGLONG>(own) + 100));
    EXPECT_EQ(LastInput(), own + 100);
    ASSERT_TRUE(test::SetSessionLastInput(m_session, 5));
    EXPECT_EQ(LastInput(), static_cast<DWORD>(own - 5) < 0x80000000u ? own : 5u);
    LASTINPUTINFO wrong{sizeof wrong + 1, 0};
    EXPECT_FALSE(GetLastInputInfo(&wrong));
}

TEST_F(SessionInput, LockingTheWorkstationMarksAndRecordsTheCallersSession) {
    EXPECT_FALSE(test::Sessions().Find(m_session)->locked);
    EXPECT_TRUE(LockWorkStation());
    EXPECT_TRUE(test::Sessions().Find(m_session)->locked);
    EXPECT_EQ(test::WorkstationLocks(), std::vector<DWORD>{m_session});
}

}  // namespace
