// The registered brokers as the registry keeps them: loaded, brought in line with the configured
// addresses and written back.
#include "agent/core/RegisteredBrokerList.h"

#include "platform/text/Text.h"
#include "shared/foundation/KSRegistry.h"
#include "shared/logging/Log.h"
#include "support/TempRoot.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr const win::WCHAR* kKey = u"System\\CurrentControlSet\\Services\\KestrovaAgent\\Parameters";

std::string Narrow(const CKSString& s) { return win::Utf16ToUtf8(static_cast<const win::WCHAR*>(s)); }

class RegisteredBrokersTest : public kes::test::TempRoot {
protected:
    // ASSERT_TRUE returns from this helper only, so after a failed open or write the calling test
    // runs on with the value not stored.
    void Store(const char* text) {
        CKSRegistry key;
        ASSERT_TRUE(key.Open(kKey, win::HKEY_LOCAL_MACHINE, true));
        ASSERT_TRUE(key.WriteString(u"RegisteredBrokers", CKSString(text)));
    }
    std::string Stored() {
        CKSRegistry key;
        win::WCHAR buffer[1024] = {};
        if (!key.Open(kKey, win::HKEY_LOCAL_MACHINE, false) || !key.ReadString(u"RegisteredBrokers", buffer, sizeof buffer))
            return "<none>";
        return win::Utf16ToUtf8(buffer);
    }
    static std::vector<CKSString> Addresses(std::initializer_list<const char*> list) {
        std::vector<CKSString> out;
        for (const char* a : list) out.emplace_back(a);
        return out;
    }
};

TEST_F(RegisteredBrokersTest, StoredTextAfterLoadAndSynchronize) {
    struct Case {
        const char* name;
        const char* before;  // null: no value
        std::initializer_list<const char*> configured;
        const char* after;
    } cases[] = {
        {"new addresses", "", {"b1.example.com", "10.0.0.9"}, "10.0.0.9:10.0.0.9,b1.example.com:b1.example.com"},
        {"no value at all", nullptr, {"b1.example.com"}, "b1.example.com:b1.example.com"},
        {"cluster, address and resolved address", "CL-1:b1.example.com:10.1.1.1", {"b1.example.com"},
         "CL-1:b1.example.com:10.1.1.1"},
        {"a dotless second part is no address", "CL-2:hostname", {"hostname"}, "hostname:hostname"},
        {"one part", "b2.example.com", {"b2.example.com"}, "b2.example.com:b2.example.com"},
        {"two items of one address keep the first", "CL-A:b1.example.com:10.0.0.1,CL-B:b1.example.com:10.0.0.2",
         {"b1.example.com"}, "CL-A:b1.example.com:10.0.0.1"},
        {"a resolved address equal to the address is not written", "CL-3:10.0.0.7:10.0.0.7", {"10.0.0.7"},
         "CL-3:10.0.0.7"},
        {"a case change replaces the entry", "CL-4:B1.example.com:10.0.0.4", {"b1.example.com"},
         "b1.example.com:b1.example.com"},
        {"unconfigured brokers go", "CL-5:old.example.com:10.0.0.5", {}, ""},
        {"spaces and empty items", " CL-6 : b6.example.com ,, ", {"b6.example.com"}, "CL-6:b6.example.com"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.before) {
            Store(c.before);
        } else {
            // The cases share one key, so a null case must delete the value the case before it
            // left behind; otherwise the list would load those brokers.
            CKSRegistry key;
            key.Open(kKey, win::HKEY_LOCAL_MACHINE, true);
            key.DeleteValue(u"RegisteredBrokers");
        }
        RegisteredBrokerList list(kKey);
        list.Synchronize(Addresses(c.configured));
        // The list is still alive here, so the text compared was written by Synchronize and not by
        // the destructor.
        EXPECT_EQ(Stored(), c.after);
    }
}

TEST_F(RegisteredBrokersTest, EntriesChangeInMemoryUntilTheNextSave) {
    Store("CL-1:b1.example.com");
    {
        RegisteredBrokerList list(kKey);
        EXPECT_EQ(list.GetNotificationServerLimit(), 15u);
        list.SetResolvedAddress(u"b1.example.com", u"10.9.9.9");
        list.SetResolvedAddress(u"unlisted.example.com", u"10.9.9.8");  // no entry made
        EXPECT_EQ(Stored(), "CL-1:b1.example.com");
        EXPECT_EQ(Narrow(list.GetResolvedAddress(u"b1.example.com")), "10.9.9.9");
        EXPECT_TRUE(list.GetResolvedAddress(u"unlisted.example.com").IsEmpty());

        // Updating an unlisted cluster still writes the list.
        list.UpdateCluster(u"unlisted.example.com", u"CL-X");
        EXPECT_EQ(Stored(), "CL-1:b1.example.com:10.9.9.9");
        list.UpdateCluster(u"b1.example.com", u"CL-NEW");
        EXPECT_EQ(Stored(), "CL-NEW:b1.example.com:10.9.9.9");
        RegisteredBroker found;
        ASSERT_TRUE(list.Find(u"b1.example.com", found));
        EXPECT_EQ(Narrow(found.cluster), "CL-NEW");
        EXPECT_FALSE(list.Find(u"B1.example.com", found));  // exact comparison

        // Add and Remove leave the registry as it was: the count is one entry plus one minus one,
        // yet the stored text still names b1.
        list.Add(RegisteredBroker{u"c2", u"b2.example.com", CKSString()});
        list.Remove(u"b1.example.com");
        EXPECT_EQ(Stored(), "CL-NEW:b1.example.com:10.9.9.9");
        EXPECT_EQ(list.GetCount(), 1u);
    }
    EXPECT_EQ(Stored(), "c2:b2.example.com");  // saved by the destructor

    // Without a key path nothing is persisted.
    RegisteredBrokerList memory(u"");
    memory.Synchronize(Addresses({"b9.example.com"}));
    EXPECT_EQ(Narrow(memory.Format()), "b9.example.com:b9.example.com");
    EXPECT_EQ(Stored(), "c2:b2.example.com");
}

TEST_F(RegisteredBrokersTest, DumpMasksAddressesAndClustersWhenNamesAreMasked) {
    RegisteredBrokerList list(u"");
    // With no cluster known the entry takes its address as cluster, so the name appears twice in
    // the dump and both places must be masked.
    list.Synchronize(Addresses({"b1.example.com"}));
    EXPECT_EQ(Narrow(list.Dump()), "\n   address(b1.example.com), cluster(b1.example.com)");
    auto log = kes::Log::Instance();
    log->enabled = true;
    log->obfuscation = true;
    // The mask is applied while Dump runs, so the text is taken between the two switches; other
    // tests use the same log instance, and its flags go back before the check.
    const std::string masked = Narrow(list.Dump());
    log->obfuscation = false;
    log->enabled = false;
    EXPECT_EQ(masked.find("example"), std::string::npos) << masked;
}

TEST_F(RegisteredBrokersTest, ConcurrentUseLosesNoUpdateAndAlwaysStoresParsableText) {
    RegisteredBrokerList list(kKey);
    list.Synchronize(Addresses({"a.example.com", "b.example.com", "c.example.com"}));
    std::atomic<bool> bad{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i) {
                // Odd threads write to a and even ones to b, so two threads compete for each
                // address while c keeps the cluster it began with.
                const CKSString address = t % 2 ? u"a.example.com" : u"b.example.com";
                CKSString cluster;
                cluster.Format(u"CL-%d-%d", t, i);
                list.UpdateCluster(address, cluster);
                list.Synchronize(Addresses({"a.example.com", "b.example.com", "c.example.com"}));
                for (const RegisteredBroker& e : list.GetAll())
                    if (e.address.IsEmpty()) bad = true;
            }
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_FALSE(bad.load());
    // The last update of each address survived, and the stored text reads back whole.
    RegisteredBrokerList reread(kKey);
    // The first list is still in scope, so this one holds what the updates themselves stored,
    // before any save by a destructor.
    EXPECT_EQ(reread.GetCount(), 3u);
    for (const RegisteredBroker& e : reread.GetAll()) {
        RegisteredBroker live;
        ASSERT_TRUE(list.Find(e.address, live));
        EXPECT_EQ(Narrow(e.cluster), Narrow(live.cluster));
    }
    RegisteredBroker a;
    ASSERT_TRUE(list.Find(u"a.example.com", a));
    EXPECT_EQ(Narrow(a.cluster).rfind("CL-", 0), 0u);
    // The last write to an address is the final round of one of its two threads, i = 49, so a ends
    // as CL-1-49 or CL-3-49.
    EXPECT_NE(Narrow(a.cluster).find("-49"), std::string::npos);
}

}  // namespace
