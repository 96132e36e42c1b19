// The invitation page's two commands: "invite" values turned into desktops of the Open
// Invitations context, and "total_invites" setting the user's count.
#include "connect/launch/KSInvitationDelegate.h"

#include "connect/app/KSUserContext.h"
#include "connect/launch/KSTotalInvitationsDelegate.h"
#include "connect/main/KSKestrovaConnectDlg.h"
#include "connect/main/EndConnections_test.h"
#include "connect/main/KSKestrovaConnectDlg_test.h"
#include "platform/text/Text.h"
#include "shared/foundation/KSAutoLock.h"
#include "shared/gui/KSHtmlDelegateTable.h"
#include "support/TempRoot.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

using namespace win;

namespace {

// Gives the tests a started dialog and one logged user context in session S1, with running thread
// records for the ids the cases use.
class PageCommands : public kes::test::TempRoot {
protected:
    void SetUp() override {
        TempRoot::SetUp();
        m_dialog = std::make_unique<CKSKestrovaConnectDlg>();
        ASSERT_TRUE(kes::test::AwaitStartUp(*m_dialog));
        // The fixture holds its own reference beside the list's, so m_user stays usable until
        // TearDown releases it.
        m_user = new CKSUserContext(u"ann", u"LAB", nullptr);
        m_user->m_sessionId = u"S1";
        m_dialog->m_userContexts.Add(m_user);
        // The desktops run already, so a start brings them forward and no connection thread
        // (whose end would take the records away again) is made.
        for (const char16_t* id : {u"12", u"34", u":56", u"7", u"9"}) {
            // The session and resource ids have to match what Execute builds from the value, which
            // is why ":56" is listed with its colon.
            auto running = std::make_shared<CKSThreadContext>();
            running->m_sessionId = u"S1";
            running->m_resourceId = id;
            running->m_state = CKSThreadContext::STATE_RUNNING;
            CKSAutoLock lock(m_dialog->m_threadContexts.GetLock());
            m_dialog->m_threadContexts.AddTail(running);
        }
    }
    void TearDown() override {
        // Connections are ended while the dialog and the user still exist; the dialog goes last,
        // after the fixture's reference.
        kes::test::EndConnections(*m_dialog);
        m_user->Release();
        m_dialog.reset();
        TempRoot::TearDown();
    }
    // {resource id, display name} of the Open Invitations context, in list order.
    std::vector<std::pair<std::string, std::string>> Invited() {
        std::vector<std::pair<std::string, std::string>> out;
        CKSUserContext* context = m_dialog->m_userContexts.Find(u"Open Invitations", u"");
        // A missing context reads as an empty list. The cases with no usable item rely on this,
        // because Execute creates the context only once it has an item.
        if (!context) return out;
        EXPECT_EQ(context->GetLoginState(), CKSUserContext::LOGIN_DONE);
        {
            CKSAutoLock lock(context->GetLock());
            for (POSITION at = context->m_resources.GetHeadPosition(); at;) {
                const CKSResourceContext& r = context->m_resources.GetNext(at);
                EXPECT_EQ(r.m_kind, CKSResourceContext::KIND_INVITED);
                EXPECT_EQ(r.m_type, CKSResourceContext::TYPE_DESKTOP);
                EXPECT_TRUE(r.m_sessionId == u"S1");
                out.emplace_back(Utf16ToUtf8(static_cast<const WCHAR*>(r.m_resourceInfo.m_resourceId)),
                                 Utf16ToUtf8(static_cast<const WCHAR*>(r.m_displayName)));
            }
        }
        // Gives back the reference that Find handed out, after the inner block has dropped the
        // context's lock.
        context->Release();
        return out;
    }
    std::unique_ptr<CKSKestrovaConnectDlg> m_dialog;
    CKSUserContext* m_user = nullptr;
};

using Items = std::vector<std::pair<std::string, std::string>>;

// Covers the splitting rules: the first colon parts id from name, so "7:a:b" gives "a:b"; a
// missing or empty name becomes "Invitation_" plus the id; empty items between commas are skipped.
TEST_F(PageCommands, InviteItemsBecomeDesktopsOfTheOpenInvitations) {
    const struct {
        const char16_t* value;
        Items desktops;
    } cases[] = {
        {u"12:Lab desk,34", {{"12", "Lab desk"}, {"34", "Invitation_34"}}},
        {u"12:", {{"12", "Invitation_12"}}},
        {u":56", {{":56", "56"}}},
        {u"7:a:b", {{"7", "a:b"}}},
        {u",,9,,", {{"9", "Invitation_9"}}},
        {u"", {}},
        {u",,,", {}},
    };
    for (const auto& c : cases) {
        // Takes the previous case's context out of the list, so that the next case starts without
        // one and its result holds only its own items. Release then returns Find's reference.
        if (CKSUserContext* old = m_dialog->m_userContexts.Find(u"Open Invitations", u"")) {
            m_dialog->m_userContexts.Remove(old);
            old->Release();
        }
        CKSInvitationDelegate invite(m_dialog.get(), m_user);
        EXPECT_EQ(std::u16string(static_cast<const WCHAR*>(invite.GetName())), u"invite");
        invite.Execute(CKSString(c.value));
        EXPECT_EQ(Invited(), c.desktops) << Utf16ToUtf8(c.value);
    }
}

// Records are appended without looking for an equal one, so two identical commands leave two
// entries, while the second command reuses the context made by the first.
TEST_F(PageCommands, EveryInviteAppendsEvenTheSameDesktopAgain) {
    CKSInvitationDelegate invite(m_dialog.get(), m_user);
    invite.Execute(CKSString(u"12:Lab desk"));
    invite.Execute(CKSString(u"12:Lab desk"));
    EXPECT_EQ(Invited(), (Items{{"12", "Lab desk"}, {"12", "Lab desk"}}));
    EXPECT_EQ(m_dialog->m_userContexts.GetCount(), 2);  // ann and the one pseudo context
}

// Parsing stops at the first character that is not part of the number, so "12 open" gives 12. Text
// without a leading number gives 0, a sign is accepted, and a value too large for 32 bits is held
// at INT32_MAX.
TEST_F(PageCommands, TotalInvitesSetsTheCountFromTheLeadingNumber) {
    const struct {
        const char16_t* value;
        std::int32_t count;
    } cases[] = {
        {u"7", 7}, {u"0", 0}, {u"none", 0}, {u"", 0}, {u"12 open", 12}, {u"+3", 3}, {u"-2", -2}, {u"99999999999", INT32_MAX},
    };
    CKSTotalInvitationsDelegate total(m_user);
    EXPECT_EQ(std::u16string(static_cast<const WCHAR*>(total.GetName())), u"total_invites");
    for (const auto& c : cases) {
        // No case expects 55, so a command that left the count alone would fail the check, even
        // where the expected count is 0.
        m_user->m_invitationCount = 55;
        total.Execute(CKSString(c.value));
        EXPECT_EQ(m_user->m_invitationCount, c.count) << Utf16ToUtf8(c.value);
    }
}

// The table the opener hands the page: each delegate under its own name, none deleted with it.
TEST_F(PageCommands, TheTableMapsEachNameToItsDelegate) {
    CKSInvitationDelegate invite(m_dialog.get(), m_user);
    CKSTotalInvitationsDelegate total(m_user);
    {
        CKSHtmlDelegateTable table(10);
        // The table hands back untyped pointers, so the delegate is converted to the interface
        // before it is stored. The cast after Lookup is valid only if it names that same type.
        table[invite.GetName()] = static_cast<IKSHtmlCommandDelegate*>(&invite);
        table[total.GetName()] = static_cast<IKSHtmlCommandDelegate*>(&total);
        void* found = nullptr;
        ASSERT_TRUE(table.Lookup(u"total_invites", found));
        static_cast<IKSHtmlCommandDelegate*>(found)->Execute(CKSString(u"4"));
        // Names are matched by case: "Invite" does not find the entry stored as "invite".
        EXPECT_FALSE(table.Lookup(u"Invite", found));
    }
    EXPECT_EQ(m_user->m_invitationCount, 4);
    // The table is gone by now, so calling the delegate again shows that it outlived it.
    EXPECT_EQ(std::u16string(static_cast<const WCHAR*>(invite.GetName())), u"invite");
}

}  // namespace
