// The logged-in users: references, replacement by user and domain, the lookups and what they
// copy out, also while several threads add, find and release at once.
#include "connect/app/KSUserContextList.h"

#include "shared/foundation/KSAutoLock.h"
#include "support/TempRoot.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

// Counts its destruction, so a test sees when the last reference went.
class TrackedContext : public CKSUserContext {
public:
    // The counter is borrowed and has to outlive the context; the fixture's member does, since
    // lists and contexts live inside a test body.
    TrackedContext(const char16_t* user, const char16_t* domain, std::atomic<int>& destroyed)
        : CKSUserContext(user, domain, nullptr), m_destroyed(destroyed) {}

protected:
    // Protected, so a test can neither delete a context nor put it on the stack; it has to go
    // through Release.
    ~TrackedContext() override { ++m_destroyed; }

private:
    // Atomic because in the threaded test the last reference may go on any of the threads.
    std::atomic<int>& m_destroyed;
};

class UserContextList : public kes::test::TempRoot {
protected:
    // Sets only the fields that these tests compare; the rest keep their defaults.
    CKSResourceContext Resource(const char16_t* name, const char16_t* id, const char16_t* session) {
        CKSResourceContext r;
        r.m_displayName = name;
        r.m_resourceInfo.m_resourceId = id;
        r.m_sessionId = session;
        return r;
    }
    // Starts at zero for each test, as GoogleTest builds a new fixture every time.
    std::atomic<int> m_destroyed{0};
};

// The count is 1 after new, 2 after the first Add, still 2 after the second, and 1 after the
// maker's Release, which returns what remains.
TEST_F(UserContextList, SameContextTwiceKeepsOneSlotAndOneReference) {
    auto* context = new TrackedContext(u"alice", u"CORP", m_destroyed);
    {
        // The inner scope ends the list before the last check, so its destructor is part of the
        // test.
        CKSUserContextList list;
        EXPECT_EQ(list.Add(context), 0);
        EXPECT_EQ(list.Add(context), 0);
        EXPECT_EQ(list.GetCount(), 1);
        EXPECT_EQ(context->Release(), 1);  // the maker's goes; only the list's is left
        EXPECT_EQ(m_destroyed, 0);
    }
    EXPECT_EQ(m_destroyed, 1);  // the list's destructor gave back the last one
}

TEST_F(UserContextList, AnotherContextOfTheSameUserReplacesTheOldOneInItsSlot) {
    CKSUserContextList list;
    auto* bob = new TrackedContext(u"bob", u"CORP", m_destroyed);
    auto* first = new TrackedContext(u"alice", u"CORP", m_destroyed);
    list.Add(bob);
    list.Add(first);
    bob->Release();  // the maker of first keeps its reference: someone still uses it

    // Same name and domain as first but a different object, so Add takes the replacing path
    // instead of returning early.
    auto* second = new TrackedContext(u"alice", u"CORP", m_destroyed);
    second->m_sessionId = u"S2";
    // Slot 1 was first's. Add gives back the list's reference to first, which leaves only the
    // maker's, so nothing is destroyed until that one goes too.
    EXPECT_EQ(list.Add(second), 1);
    second->Release();
    EXPECT_EQ(list.GetCount(), 2);
    EXPECT_EQ(m_destroyed, 0);  // the other holder keeps the old one alive
    first->Release();
    EXPECT_EQ(m_destroyed, 1);

    // Both contexts carry the same name, so the session id is what tells the new one from the old.
    CKSUserContext* found = list.Find(u"alice", u"CORP");
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->m_sessionId, u"S2");
    found->Release();
}

TEST_F(UserContextList, LookupsMatchExactlyAndHandOutAReference) {
    CKSUserContextList list;
    auto* alice = new TrackedContext(u"alice", u"CORP", m_destroyed);
    alice->m_sessionId = u"S1";
    alice->m_cardUserId = u"CARD7";
    // The pseudo-users have an empty domain and must still be found.
    auto* managed = new TrackedContext(u"Managed Resources", u"", m_destroyed);
    auto* noSession = new TrackedContext(u"carol", u"CORP", m_destroyed);  // empty session and card ids
    for (CKSUserContext* c : {static_cast<CKSUserContext*>(alice), static_cast<CKSUserContext*>(managed),
                              static_cast<CKSUserContext*>(noSession)}) {
        list.Add(c);
        c->Release();
    }

    struct Case {
        const char16_t* user;
        const char16_t* domain;
        // The expected slot in the order of the Add calls below the contexts: 0 alice, 1 the
        // managed user, 2 carol; -1 means no match.
        int index;
    };
    const Case cases[] = {
        {u"alice", u"CORP", 0},
        {u"Alice", u"CORP", -1},   // user names are compared with their case
        {u"alice", u"corp", -1},
        {u"Managed Resources", u"", 1},
        {u"Managed Resources", nullptr, -1},  // no domain given matches nothing
        {nullptr, u"CORP", -1},
        {u"", u"", -1},
    };
    // IndexOf and Find use the same search and have to agree. Each hit is released at once,
    // otherwise the destruction counts further down would be too low.
    for (const Case& c : cases) {
        EXPECT_EQ(list.IndexOf(c.user, c.domain), c.index);
        CKSUserContext* found = list.Find(c.user, c.domain);
        EXPECT_EQ(found != nullptr, c.index >= 0);
        if (found) found->Release();
    }

    EXPECT_EQ(list.FindBySession(nullptr), nullptr);
    CKSUserContext* bySession = list.FindBySession(u"S1");
    EXPECT_EQ(bySession, alice);
    EXPECT_EQ(list.FindByCard(u""), nullptr);  // carol's empty card id is never a match
    EXPECT_EQ(list.FindByCard(nullptr), nullptr);
    EXPECT_EQ(list.FindByCard(u"card7"), nullptr);
    CKSUserContext* byCard = list.FindByCard(u"CARD7");
    EXPECT_EQ(byCard, alice);

    // The list held the only references to the managed user and carol, so exactly those two go
    // here.
    list.RemoveAll();
    EXPECT_EQ(m_destroyed, 2);  // the two lookups still hold alice
    bySession->Release();
    byCard->Release();
    EXPECT_EQ(m_destroyed, 3);
}

TEST_F(UserContextList, RemoveDropsTheSlotOfTheUserAndNothingElse) {
    CKSUserContextList list;
    auto* alice = new TrackedContext(u"alice", u"CORP", m_destroyed);
    auto* bob = new TrackedContext(u"bob", u"CORP", m_destroyed);
    auto* stranger = new TrackedContext(u"eve", u"CORP", m_destroyed);
    list.Add(alice);
    list.Add(bob);
    // The search finds no slot for eve, so Remove returns before it releases anything.
    list.Remove(stranger);  // not in the list
    EXPECT_EQ(list.GetCount(), 2);
    list.Remove(alice);
    EXPECT_EQ(list.GetCount(), 1);
    // Removing slot 0 moved bob down from slot 1.
    EXPECT_EQ(list.IndexOf(u"bob", u"CORP"), 0);
    // The list's reference to alice is gone, but her maker's still counts.
    EXPECT_EQ(m_destroyed, 0);
    alice->Release();
    EXPECT_EQ(m_destroyed, 1);
    bob->Release();
    stranger->Release();
    // alice and eve are gone; bob stays because the list still holds him until the end of the
    // test.
    EXPECT_EQ(m_destroyed, 2);
}

TEST_F(UserContextList, ResourcesAreCopiedOutInListOrder) {
    CKSUserContextList list;
    auto* alice = new CKSUserContext(u"alice", u"CORP", nullptr);
    alice->m_resources.AddTail(Resource(u"Desk A", u"1", u"S1"));
    alice->m_resources.AddTail(Resource(u"Shared", u"2", u"S1"));
    auto* bob = new CKSUserContext(u"bob", u"CORP", nullptr);
    bob->m_resources.AddTail(Resource(u"Shared", u"3", u"S2"));
    list.Add(alice);
    list.Add(bob);

    CKSResourceContext found;
    // Both users have a resource with this name. alice was added first, so her id 2 is found and
    // not bob's 3.
    ASSERT_TRUE(list.FindResource(u"Shared", found));
    EXPECT_EQ(found.m_resourceInfo.m_resourceId, u"2");
    // Differs only in case. The miss leaves found as it was, which the check of the copy below
    // relies on.
    EXPECT_FALSE(list.FindResource(u"shared", found));

    CKSResourceList all;
    list.GetAllResources(all);
    ASSERT_EQ(all.GetCount(), 3);
    std::vector<std::u16string> ids;
    for (POSITION at = all.GetHeadPosition(); at;)
        ids.emplace_back(static_cast<const char16_t*>(all.GetNext(at).m_resourceInfo.m_resourceId));
    // alice's two resources in their own order, then bob's one.
    EXPECT_EQ(ids, (std::vector<std::u16string>{u"1", u"2", u"3"}));

    // A copy outlives the context's list being replaced.
    alice->m_resources.RemoveAll();
    EXPECT_EQ(found.m_displayName, u"Shared");
    alice->Release();
    bob->Release();
}

TEST_F(UserContextList, PasswordIsKeptProtectedAndComesBackWhole) {
    auto* context = new CKSUserContext(u"alice", u"CORP", u"Pässwörd1");
    EXPECT_TRUE(context->HasPassword());
    // This text has 23 characters and the password 9, so a wipe that covered only the new length
    // would leave 14 characters for the loop below to find.
    CKSString clear = u"an older, longer secret";
    CKSString alias = clear;  // shares the block the old secret lives in
    context->GetPassword(clear);
    EXPECT_EQ(clear, u"Pässwörd1");
    for (int i = 0; i < alias.GetLength(); ++i) EXPECT_EQ(alias.GetAt(i), 0) << i;  // wiped in place
    clear.SecureEmpty();

    EXPECT_TRUE(context->SetPassword(u""));
    context->GetPassword(clear);
    EXPECT_TRUE(clear.IsEmpty());
    context->Release();

    // A context made without any user or password is idle, and asking it for a password gives an
    // empty text.
    auto* empty = new CKSUserContext();
    EXPECT_EQ(empty->GetLoginState(), CKSUserContext::LOGIN_IDLE);
    empty->GetPassword(clear);
    EXPECT_TRUE(clear.IsEmpty());
    empty->Release();
}

// Six threads make 300 contexts each, 1800 in all, for only four user names, so they constantly
// replace, look up and remove one another's entries.
TEST_F(UserContextList, ThreadsAddFindAndReleaseWithoutLosingOrReusingAContext) {
    std::atomic<int> made{0};
    {
        CKSUserContextList list;
        constexpr int kThreads = 6;
        constexpr int kRounds = 300;
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                for (int round = 0; round < kRounds; ++round) {
                    // The digit runs from 0 to 3. In the same round threads 0 and 4 pick the same
                    // user, as do 1 and 5, which makes replacements collide.
                    const std::u16string user = u"user" + std::u16string(1, char16_t(u'0' + (round + t) % 4));
                    auto* context = new TrackedContext(user.c_str(), u"CORP", m_destroyed);
                    ++made;
                    context->m_sessionId = CKSString(user.c_str());
                    context->m_resources.AddTail(Resource(u"Desk", u"1", user.c_str()));
                    list.Add(context);
                    // From here on the list may hold the only reference, and another thread can
                    // replace the entry at any moment, so context is not used again.
                    context->Release();

                    // Null is a valid result, since another thread may have removed the user in
                    // between. The context found may also be another thread's, but each context of
                    // a user carries the same session id.
                    if (CKSUserContext* found = list.Find(user.c_str(), u"CORP")) {
                        CKSString session;
                        {
                            CKSAutoLock lock(found->GetLock());
                            session = found->m_sessionId;
                        }
                        EXPECT_EQ(session, user.c_str());
                        found->Release();
                    }
                    if (CKSUserContext* found = list.FindBySession(user.c_str())) found->Release();
                    CKSResourceList copies;
                    list.GetAllResources(copies);
                    // Rounds 0, 7 and so on up to 294, 43 in each thread. Remove may drop a newer
                    // context than found; found's own reference keeps it valid through the call.
                    if (round % 7 == 0) {
                        if (CKSUserContext* found = list.Find(user.c_str(), u"CORP")) {
                            list.Remove(found);
                            found->Release();
                        }
                    }
                }
            });
        }
        for (auto& thread : threads) thread.join();
        // At most one slot for each of the four names; removals may leave fewer.
        EXPECT_LE(list.GetCount(), 4);
    }
    // Compared after the list is gone. A lower count would mean a lost reference, a higher one a
    // context destroyed twice.
    EXPECT_EQ(m_destroyed.load(), made.load());
}

TEST_F(UserContextList, SessionIdsAreAllOrThoseWhosePolicyLogsOutOnDisconnect) {
    CKSUserContextList list;
    // carol has both flags, so the policy must be tested by bit and not by equality; alice has
    // only the other flag and is left out when logoutOnly is set.
    const struct {
        const char16_t* user;
        const char16_t* session;
        std::uint32_t flags;
    } users[] = {{u"bob", u"S1", CKSUserPolicy::ON_DISCONNECT_LOGOUT},
                 {u"alice", u"S2", CKSUserPolicy::USB_ENABLED},
                 {u"carol", u"S3", CKSUserPolicy::ON_DISCONNECT_LOGOUT | CKSUserPolicy::USB_ENABLED}};
    for (const auto& u : users) {
        auto* context = new CKSUserContext(u.user, u"CORP", u"");
        context->m_sessionId = u.session;
        context->m_userPolicy.m_flags = u.flags;
        list.Add(context);
        context->Release();
    }
    // Converts the ids to plain strings in list order, so that the order is compared too.
    auto ids = [&list](bool logoutOnly) {
        CKSList<CKSString> found;
        list.GetSessionIds(found, logoutOnly);
        std::vector<std::string> out;
        for (POSITION p = found.GetHeadPosition(); p;) out.push_back(found.GetNext(p).ToStdString());
        return out;
    };
    EXPECT_EQ(ids(false), (std::vector<std::string>{"S1", "S2", "S3"}));
    EXPECT_EQ(ids(true), (std::vector<std::string>{"S1", "S3"}));
}

}  // namespace
