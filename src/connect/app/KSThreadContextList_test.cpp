// The queries across users and connections: which resources run, and which do not.
#include "connect/app/KSThreadContextList.h"

#include "connect/app/KSUserContextList.h"
#include "support/TempRoot.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Builds resources and connections as plain records, with no broker and no threads, so the queries
// are tested on exact states alone.
class ConnectionQueries : public kes::test::TempRoot {
protected:
    static CKSResourceContext Resource(const char16_t* id, const char16_t* session, std::int32_t type) {
        CKSResourceContext r;
        r.m_resourceInfo.m_resourceId = id;
        r.m_sessionId = session;
        r.m_type = type;
        return r;
    }
    // The list keeps its own reference, so the record lives on after the local pointer goes.
    void Connection(const char16_t* id, const char16_t* session, std::int32_t state) {
        auto context = std::make_shared<CKSThreadContext>();
        context->m_resourceId = id;
        context->m_sessionId = session;
        context->m_state = state;
        m_connections.AddTail(context);
    }
    // Keeps the list's order, so the comparisons below check the order of the results as well as
    // their content.
    static std::vector<std::u16string> Ids(const CKSResourceList& list) {
        std::vector<std::u16string> ids;
        for (POSITION at = list.GetHeadPosition(); at;)
            ids.emplace_back(static_cast<const char16_t*>(list.GetNext(at).m_resourceInfo.m_resourceId));
        return ids;
    }
    CKSThreadContextList m_connections;
};

TEST_F(ConnectionQueries, ResourcesWithoutAnActiveConnectionOfTheirSessionAreNotRunning) {
    // Each resource's connection state (-1: none); 2 running and 3 processing are active.
    struct Case {
        const char16_t* id;
        std::int32_t state;
        bool notRunning;
    };
    const Case cases[] = {
        {u"none", -1, true},
        {u"new", CKSThreadContext::STATE_NEW, true},
        {u"error", CKSThreadContext::STATE_ERROR, true},
        {u"running", CKSThreadContext::STATE_RUNNING, false},
        {u"processing", CKSThreadContext::STATE_PROCESSING, false},
        {u"restarting", CKSThreadContext::STATE_RESTARTING, true},
        {u"done", CKSThreadContext::STATE_DONE, true},
    };
    CKSResourceList source;
    std::vector<std::u16string> expected;
    // Resources and expected ids are added in the same order, since the query appends to its
    // target in source order. A state of -1 adds no connection.
    for (const Case& c : cases) {
        source.AddTail(Resource(c.id, u"S1", 0));
        if (c.state >= 0) Connection(c.id, u"S1", c.state);
        if (c.notRunning) expected.emplace_back(c.id);
    }
    // A running connection of the same resource in another session does not count.
    source.AddTail(Resource(u"elsewhere", u"S1", 0));
    // The resource was offered in S1, so the lookup for S1 passes over this S2 connection and the
    // resource counts as not running.
    Connection(u"elsewhere", u"S2", CKSThreadContext::STATE_RUNNING);
    expected.emplace_back(u"elsewhere");

    CKSResourceList target;
    // Must be gone from the result, which shows that the query empties its target first.
    target.AddTail(Resource(u"stale", u"S9", 0));
    m_connections.GetNotRunningResources(source, target);
    EXPECT_EQ(Ids(target), expected);
}

TEST_F(ConnectionQueries, RunningResourcesOfATypeComeFromEveryUser) {
    CKSUserContextList users;
    // Made with new because the last Release deletes the object; the protected destructor rules
    // out a local variable here.
    auto* alice = new CKSUserContext(u"alice", u"CORP", nullptr);
    alice->m_resources.AddTail(Resource(u"desk1", u"S1", CKSResourceContext::TYPE_DESKTOP));
    alice->m_resources.AddTail(Resource(u"app1", u"S1", CKSResourceContext::TYPE_APPLICATION));
    alice->m_resources.AddTail(Resource(u"desk2", u"S1", CKSResourceContext::TYPE_DESKTOP));
    auto* bob = new CKSUserContext(u"bob", u"CORP", nullptr);
    bob->m_resources.AddTail(Resource(u"desk3", u"S2", CKSResourceContext::TYPE_DESKTOP));
    users.Add(alice);
    users.Add(bob);
    // Gives back the maker's references. The contexts are still queried below, so from here on
    // they depend on the references the user list holds.
    alice->Release();
    bob->Release();

    Connection(u"desk1", u"S1", CKSThreadContext::STATE_RUNNING);
    Connection(u"app1", u"S1", CKSThreadContext::STATE_RUNNING);
    Connection(u"desk2", u"S1", CKSThreadContext::STATE_PROCESSING);  // only running counts here
    Connection(u"desk3", u"S2", CKSThreadContext::STATE_RUNNING);

    CKSResourceList desktops;
    m_connections.GetRunningResources(users, CKSResourceContext::TYPE_DESKTOP, desktops);
    // The result drops desk2 for its state and app1 for its type, and takes desk3 from the second
    // user.
    EXPECT_EQ(Ids(desktops), (std::vector<std::u16string>{u"desk1", u"desk3"}));
    CKSResourceList applications;
    m_connections.GetRunningResources(users, CKSResourceContext::TYPE_APPLICATION, applications);
    EXPECT_EQ(Ids(applications), (std::vector<std::u16string>{u"app1"}));

    EXPECT_EQ(m_connections.Find(u"S2", u"desk3")->m_state, CKSThreadContext::STATE_RUNNING);
    // The same resource id under the wrong session must find nothing, as both ids have to match.
    EXPECT_EQ(m_connections.Find(u"S1", u"desk3"), nullptr);
}

}  // namespace
