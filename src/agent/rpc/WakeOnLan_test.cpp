// MAC address texts and the magic packet, received on a UDP socket of the loopback network.
#include "agent/rpc/WakeOnLan.h"

#include "support/CapturedLog.h"
#include "support/TempRoot.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <string>

namespace {

class WakeOnLanTest : public kes::test::TempRoot {};

// Runs both functions over the same table, so the check and the parser have to agree on each text,
// the null one included.
TEST(MacAddressText, OnlySixHexPairsWithASeparatorAfterEachOfTheFirstFive) {
    const struct {
        const char* text;
        bool valid;
        std::array<unsigned char, 6> bytes;
    } cases[] = {
        {"00:1a:2B:3c:4D:5e", true, {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e}},
        {"FF-EE-DD-CC-BB-AA", true, {0xff, 0xee, 0xdd, 0xcc, 0xbb, 0xaa}},
        {"01:23-45:67-89:ab", true, {0x01, 0x23, 0x45, 0x67, 0x89, 0xab}},  // mixed separators
        {"001A2B3C4D5E", false, {}},                                         // twelve digits, no separators
        {"00:1a:2b:3c:4d:5e:", false, {}},
        {"00:1a:2b:3c:4d:5", false, {}},
        {"00:1a:2b:3c:4d:5g", false, {}},
        {"00.1a.2b.3c.4d.5e", false, {}},
        {"0:01a:2b:3c:4d:5e", false, {}},
        {"00:1a:2b:3c:4d::e", false, {}},
        {" 00:1a:2b:3c:4d:5e", false, {}},
        {"00:1a:2b:3c:4d:5e ", false, {}},
        {"", false, {}},
        {nullptr, false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text ? c.text : "(null)");
        EXPECT_EQ(IsMacAddressText(c.text), c.valid);
        // Preset to 9, which begins none of the addresses in the table, so a parser that wrote its
        // first byte before refusing a text would be noticed.
        win::BYTE mac[6] = {9, 9, 9, 9, 9, 9};
        EXPECT_EQ(ParseMacAddress(c.text, mac), c.valid);
        if (c.valid) {
            EXPECT_EQ(std::memcmp(mac, c.bytes.data(), 6), 0);
        } else {
            EXPECT_EQ(mac[0], 9);  // left alone
        }
    }
}

// A UDP socket on every local address and a port the system chose.
struct Receiver {
    // Binds with port 0, which lets the system choose a free port, and reads the choice back with
    // getsockname so that a test can send to it.
    Receiver() {
        fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_ANY);
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        socklen_t n = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
        port = ntohs(a.sin_port);
    }
    ~Receiver() { ::close(fd); }
    // One datagram within the bound, with the address it was sent to; empty when none came.
    std::string Next(std::string* destination = nullptr) {
        pollfd p{fd, POLLIN, 0};
        // The ten-second bound turns a lost packet into an empty result instead of a test that
        // hangs.
        if (::poll(&p, 1, 10000) != 1) return {};
        // Larger than the 102 bytes expected, so a packet that is too long shows up in the size
        // instead of being cut to fit.
        char buffer[512];
        char control[256];
        iovec io{buffer, sizeof buffer};
        msghdr message{};
        message.msg_iov = &io;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        const ssize_t n = ::recvmsg(fd, &message, 0);
        if (n < 0) return {};
        // The destination of a datagram comes as a control message, which the kernel attaches only
        // after WantDestinations. Without a destination pointer the loop does not run.
        for (cmsghdr* c = CMSG_FIRSTHDR(&message); c && destination; c = CMSG_NXTHDR(&message, c)) {
            if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
                const auto* info = reinterpret_cast<const in_pktinfo*>(CMSG_DATA(c));
                char text[INET_ADDRSTRLEN] = {};
                ::inet_ntop(AF_INET, &info->ipi_addr, text, sizeof text);
                *destination = text;
            }
        }
        // Built from the received length, because the packet holds zero bytes that would end a C
        // string.
        return std::string(buffer, static_cast<std::size_t>(n));
    }
    // To be called before the packet is sent: the option makes the kernel deliver the destination
    // address along with each datagram received afterwards.
    void WantDestinations() {
        const int on = 1;
        ::setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
    }
    int fd = -1;
    std::uint16_t port = 0;
};

// Builds the expected bytes apart from the sender's code: 6 + 16 * 6 = 102.
std::string MagicPacket(const std::array<unsigned char, 6>& mac) {
    std::string packet(6, '\xff');
    for (int i = 0; i < 16; ++i) packet.append(reinterpret_cast<const char*>(mac.data()), 6);
    return packet;
}

// Sends to a real socket and checks both the bytes and the address they were sent to. Each case
// takes its own packet before the next is sent, so a destination cannot be mistaken for that of
// another case.
TEST_F(WakeOnLanTest, TheMagicPacketGoesToTheBroadcastAddressOfTheAdaptersNetwork) {
    Receiver receiver;
    receiver.WantDestinations();
    // The success line is written at the Dig level, so that level has to be captured as well as
    // the warnings and errors.
    kes::test::CapturedLog log(kes::Log::kErr | kes::Log::kWrn | kes::Log::kDig);
    const struct {
        const char* address;
        const char* mask;
        const char* destination;
    } cases[] = {
        {"127.0.3.7", nullptr, "127.0.3.255"},        // a /24 network without a mask
        {"127.0.3.7", "255.255.255.0", "127.0.3.255"},
        {"127.1.2.3", "255.255.0.0", "127.1.255.255"},
        {"127.0.5.9", "255.255.255.252", "127.0.5.11"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.address) + " " + (c.mask ? c.mask : "(none)"));
        ASSERT_TRUE(SendWakeOnLan("00:1a:2b:3c:4d:5e", c.address, receiver.port, c.mask));
        std::string destination;
        const std::string packet = receiver.Next(&destination);
        // Stops here on a time-out, where Next returns an empty string, before the contents are
        // compared.
        ASSERT_EQ(packet.size(), 102u);
        EXPECT_EQ(packet, MagicPacket({0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e}));
        EXPECT_EQ(destination, c.destination);
    }
    // The line names the adapter address as the caller gave it, not the broadcast address worked
    // out from it.
    EXPECT_TRUE(log.Has("DIG", "Broadcast WOL(00:1a:2b:3c:4d:5e, 127.0.3.7)"));
}

// Covers the three texts that can be refused: the MAC, the address and the mask. No receiver is
// needed, since each call has to return before a socket is opened.
TEST_F(WakeOnLanTest, RefusedTextsAndAddressesSendNothing) {
    kes::test::CapturedLog log(kes::Log::kErr | kes::Log::kWrn | kes::Log::kDig);
    EXPECT_FALSE(SendWakeOnLan("001A2B3C4D5E", "127.0.0.1", 9));
    EXPECT_TRUE(log.Has("WRN", "Inavlid MAC address: 001A2B3C4D5E"));
    EXPECT_FALSE(SendWakeOnLan("00:1a:2b:3c:4d:5e", "not an address", 9));
    // The address is valid here, so the refusal can only come from the mask.
    EXPECT_FALSE(SendWakeOnLan("00:1a:2b:3c:4d:5e", "127.0.0.1", 9, "255.255.x.0"));
    // SendWakeOnLan writes this line only after sendto has succeeded, so its absence shows that no
    // call got that far.
    EXPECT_TRUE(log.Containing("Broadcast WOL").empty());
}

}  // namespace
