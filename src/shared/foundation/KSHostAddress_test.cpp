/*
 * Runs the address functions against the system's own resolver. Literals, localhost and a name
 * under the reserved .invalid domain cover the plain cases. A name with a repeated address needs a
 * hosts file of its own, so a forked child mounts one over /etc/hosts, does the look-ups and sends
 * the results back through a pipe. The last test makes many look-ups at once from several threads.
 */
#include "shared/foundation/KSHostAddress.h"

#include <arpa/inet.h>
#include <atomic>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

std::u16string Text(const CKSString& s) { return std::u16string(static_cast<const char16_t*>(s)); }

TEST(KSHostAddress, AddressesAsText) {
    EXPECT_EQ(Text(KSAddressToString(::inet_addr("192.168.1.10"), nullptr, AF_INET)), u"192.168.1.10");
    // The longest run of zero groups shrinks to "::", leading zeros go and letters turn to lower
    // case. A mapped IPv4 address keeps its dotted tail, but bare IPv4 text is no IPv6 address.
    struct Case {
        const char16_t* in;
        const char16_t* out;
    } cases[] = {
        {u"2001:0DB8:0000:0000:0000:0000:0000:0001", u"2001:db8::1"},
        {u"::ffff:10.0.0.1", u"::ffff:10.0.0.1"},
        {u"fe80:0:0:0:0:0:0:1", u"fe80::1"},
        {u"not an address", u""},
        {u"10.0.0.1", u""},
    };
    for (auto& c : cases) EXPECT_EQ(Text(KSAddressToString(0, c.in, AF_INET6)), c.out);
    EXPECT_EQ(Text(KSAddressToString(0, nullptr, AF_INET6)), u"");
}

TEST(KSHostAddress, StrictDottedIPv4) {
    for (const char16_t* yes : {u"192.168.1.10", u"0.0.0.0", u"255.255.255.255"}) EXPECT_TRUE(KSIsIPv4Address(yes));
    // Each text breaks the form in its own way: too few parts, a name, a part above 255,
    // hexadecimal, a trailing space, nothing at all, IPv6.
    for (const char16_t* no : {u"192.168.1", u"localhost", u"10.0.0.256", u"0x0a.0.0.1", u"10.0.0.1 ", u"", u"::1"})
        EXPECT_FALSE(KSIsIPv4Address(no));
    EXPECT_FALSE(KSIsIPv4Address(nullptr));
}

TEST(KSHostAddress, ResolvingDottedAddresses) {
    win::DWORD list[4] = {};
    // Starting at 99 shows that the 1 checked below was really written.
    win::DWORD count = 99;
    EXPECT_TRUE(KSResolveIPv4Addresses(u"10.0.0.1", list, 4, &count));
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(list[0], ::inet_addr("10.0.0.1"));
    // Even a dotted address needs room for its one entry.
    EXPECT_FALSE(KSResolveIPv4Addresses(u"10.0.0.1", list, 0, &count));
    EXPECT_FALSE(KSResolveIPv4Addresses(u"10.0.0.1", nullptr, 0, &count));
    EXPECT_FALSE(KSResolveIPv4Addresses(u"0.0.0.0", list, 4, &count));
    EXPECT_FALSE(KSResolveIPv4Addresses(u"10.1", list, 4, &count));  // inet_addr takes it, four parts do not
    // Null with a claimed room of one is refused before the text is looked at.
    EXPECT_FALSE(KSResolveIPv4Addresses(u"10.0.0.1", nullptr, 1, &count));
}

TEST(KSHostAddress, ResolvingNames) {
    EXPECT_TRUE(KSCanResolveHost("localhost"));
    EXPECT_FALSE(KSCanResolveHost("no-such-host.invalid"));
    EXPECT_FALSE(KSCanResolveHost(nullptr));
    CKSString text;
    EXPECT_TRUE(KSResolveHostAddress(u"127.0.0.1", &text));
    EXPECT_EQ(Text(text), u"127.0.0.1");
    EXPECT_TRUE(KSResolveHostAddress(u"::1", &text));
    EXPECT_EQ(Text(text), u"::1");
    // Without an output text the call just tells whether the name resolves.
    EXPECT_TRUE(KSResolveHostAddress(u"localhost", nullptr));
    EXPECT_FALSE(KSResolveHostAddress(u"no-such-host.invalid", &text));
    win::DWORD list[4];
    win::DWORD count = 0;
    EXPECT_FALSE(KSResolveIPv4Addresses(u"no-such-host.invalid", list, 4, &count));
}

// A hosts file of our own, in a mount namespace of a child process, gives a name with a
// repeated address.
TEST(KSHostAddress, RepeatedAddressesAreMarked) {
    // mkstemp writes the final name into this array, which the mount and the unlink use later.
    char path[] = "/tmp/kes-hosts-XXXXXX";
    int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    const char hosts[] = "127.0.0.1 localhost\n10.0.0.1 kes-multi\n10.0.0.2 kes-multi\n10.0.0.1 kes-multi\n";
    ASSERT_EQ(::write(fd, hosts, sizeof hosts - 1), static_cast<ssize_t>(sizeof hosts - 1));
    ::close(fd);
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The private remount must come before the bind mount; otherwise the replaced /etc/hosts
        // could spread to the parent's namespace. Exit code 77 tells the parent that the process
        // lacks the rights for this.
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount(path, "/etc/hosts", nullptr, MS_BIND, nullptr) != 0)
            ::_exit(77);
        struct Result {
            int ok[2];
            win::DWORD count[2];
            win::DWORD list[2][4];
        } r{};
        r.ok[0] = KSResolveIPv4Addresses(u"kes-multi", r.list[0], 4, &r.count[0]);
        r.ok[1] = KSResolveIPv4Addresses(u"kes-multi", r.list[1], 2, &r.count[1]);
        ::write(pipeFds[1], &r, sizeof r);
        ::_exit(0);
    }
    ::close(pipeFds[1]);
    // Must match the child's struct field for field, as the bytes cross the pipe unchanged.
    struct Result {
        int ok[2];
        win::DWORD count[2];
        win::DWORD list[2][4];
    } r{};
    // The parent has closed its own write end, so a child that exits without writing gives a read
    // of 0 instead of a hang.
    ssize_t got = ::read(pipeFds[0], &r, sizeof r);
    ::close(pipeFds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    ::unlink(path);
    // Tested before the size, since a child that ended with 77 has sent nothing.
    if (WIFEXITED(status) && WEXITSTATUS(status) == 77) GTEST_SKIP() << "needs a mount namespace (root)";
    ASSERT_EQ(got, static_cast<ssize_t>(sizeof r));
    EXPECT_TRUE(r.ok[0]);
    EXPECT_EQ(r.count[0], 3u);
    EXPECT_EQ(r.list[0][0], ::inet_addr("10.0.0.1"));
    EXPECT_EQ(r.list[0][1], ::inet_addr("10.0.0.2"));
    EXPECT_EQ(r.list[0][2], INADDR_NONE);
    EXPECT_TRUE(r.ok[1]);  // capacity limits the count
    EXPECT_EQ(r.count[1], 2u);
}

TEST(KSHostAddress, ResolvingFromManyThreadsAtOnce) {
    std::vector<std::thread> threads;
    // The threads only count mismatches; the main thread asserts once, after joining them.
    std::atomic<int> wrong{0};
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 50; ++i) {
                win::DWORD list[4];
                win::DWORD count = 0;
                if (!KSResolveIPv4Addresses(u"localhost", list, 4, &count) || count < 1 ||
                    list[0] != ::inet_addr("127.0.0.1"))
                    wrong++;
            }
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
