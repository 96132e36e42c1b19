// The firewall of one root as several processes share it (the firewall peer).
#include "platform/firewall/FirewallModel.h"
#include "shared/devices/KSFirewall.h"
#include "support/PeerProcess.h"
#include "support/TempRoot.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using namespace win;

// Checks that the firewall state of one root is shared between processes: what one writes the
// others read, and writes made at the same time do not displace each other. Peer runs the helper
// program to its end and returns its exit code, for steps that follow one another; the second test
// starts helpers side by side and loads the stored model only after they have all ended.
class FirewallProcesses : public kes::test::TempRoot {
protected:
    static int Peer(std::vector<std::string> args, std::string* output = nullptr) {
        args.insert(args.begin(), KES_FIREWALL_PEER);
        return kes::test::RunProgram(args, output, std::chrono::seconds(60));
    }
};

TEST_F(FirewallProcesses, AnotherProcessReadsWhatTheFirstWroteAndTheFirstSeesItsChanges) {
    CKSFirewall firewall;
    ASSERT_EQ(firewall.Initialize(COINIT_MULTITHREADED), S_OK);
    ASSERT_TRUE(firewall.SetPortException(20020, true, u"USB"));
    firewall.SetApplicationException(u"C:\\Program Files\\Kestrova\\KestrovaAgent.exe", u"Kestrova Agent", true);

    std::string out;
    ASSERT_EQ(Peer({"show-port", "20020"}, &out), 0) << out;
    EXPECT_EQ(out, "Kestrova USB Port|1\n");
    ASSERT_EQ(Peer({"show-rule", "Kestrova Agent"}, &out), 0) << out;
    EXPECT_EQ(out, "C:\\Program Files\\Kestrova\\KestrovaAgent.exe|1\n");
    // Exit code 2 stands for a port without an entry, as 20021 was not added.
    EXPECT_EQ(Peer({"show-port", "20021"}, &out), 2);

    ASSERT_EQ(Peer({"disable-port", "20020"}), 0);
    // Starts as true, so the false below must come from the call.
    bool enabled = true;
    EXPECT_EQ(firewall.IsPortEnabled(20020, 0, enabled), S_OK);
    EXPECT_FALSE(enabled);
}

TEST_F(FirewallProcesses, ChangesOfProcessesAtOnceAreAllKept) {
    constexpr int kPeers = 6;
    constexpr int kEach = 8;
    std::vector<std::unique_ptr<kes::test::PeerProcess>> peers;
    for (int i = 0; i < kPeers; ++i)
        peers.push_back(std::make_unique<kes::test::PeerProcess>(std::vector<std::string>{
            KES_FIREWALL_PEER, "add-ports", std::to_string(30000 + i * 100), std::to_string(kEach)}));
    CKSFirewall firewall;  // and this process at the same time
    ASSERT_EQ(firewall.Initialize(COINIT_MULTITHREADED), S_OK);
    // Takes the block of ports after the peers': they use 30000 to 30507 in steps of 100, this
    // process 30600 to 30607. No port is written twice, so a missing one means a lost change.
    for (int i = 0; i < kEach; ++i) EXPECT_TRUE(firewall.SetPortException(static_cast<std::uint16_t>(30000 + kPeers * 100 + i), true, u"USB"));
    for (auto& p : peers) {
        ASSERT_TRUE(p->Started());
        EXPECT_EQ(p->WaitForExit(std::chrono::seconds(60)), 0) << p->Output();
    }
    detail::FirewallModel model;
    ASSERT_EQ(detail::LoadFirewallModel(model), S_OK);
    // Six peers and this process with 8 ports each make 56.
    EXPECT_EQ(model.ports.size(), static_cast<std::size_t>((kPeers + 1) * kEach));
    // Runs up to and including kPeers, as the last block is this process's own.
    for (int i = 0; i <= kPeers; ++i)
        for (int j = 0; j < kEach; ++j) EXPECT_NE(model.FindPort(30000 + i * 100 + j, 6), nullptr) << i << " " << j;
}

}  // namespace
