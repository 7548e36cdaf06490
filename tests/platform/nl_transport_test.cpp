// The netlink transport on a PC, seen through the service's calls and the simulated driver.

#include "nlsock.h"

#include "fpga_driver.h"
#include "instrument_root.h"
#include "netlink_address.h"

#include <gtest/gtest.h>

#include <ftw.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

// Milliseconds, and the default limit of each recvWithin. A datagram that arrives ends the wait at
// once, so a passing run doesn't spend this time.
constexpr int kWaitMs = 10000;

// Keeps two paths because they are used differently: path_ (base plus suffix) is handed to the
// tests as the root, while base_ is what gets deleted, so the levels a suffix adds below it go
// too.
class TempDir {
public:
    explicit TempDir(const std::string& suffix = "")
    {
        // mkdtemp writes the chosen name over the six X's, so this has to be a writable array and
        // not a pointer to a literal.
        char tmpl[] = "/tmp/nltransport-XXXXXX";
        base_ = mkdtemp(tmpl);
        path_ = base_ + suffix;
        if (!suffix.empty()) {
            EXPECT_EQ(0, system(("mkdir -p '" + path_ + "'").c_str()));
        }
    }
    ~TempDir()
    {
        // FTW_DEPTH visits the contents before their directory, since remove() fails on a
        // directory that is not empty. FTW_PHYS does not follow symbolic links, so a link is
        // removed and its target left alone. 16 limits how many directories nftw holds open at
        // once.
        nftw(
            base_.c_str(), [](const char* p, const struct stat*, int, FTW*) { return remove(p); }, 16,
            FTW_DEPTH | FTW_PHYS);
    }
    const std::string& path() const { return path_; }

private:
    std::string base_;
    std::string path_;
};

// Waits (as a safety net) for something to read, then receives it.
ssize_t recvWithin(int fd, void* buf, size_t len, int ms = kWaitMs)
{
    pollfd p = {fd, POLLIN, 0};
    // -2 keeps "nothing came in time, or poll failed" apart from the -1 of a failing nl_recv, so a
    // failed expectation shows which one happened.
    if (poll(&p, 1, ms) != 1)
        return -2;
    return nl_recv(fd, buf, len, 0);
}

// Nothing is waiting to be read (the caller knows that anything sent would already be there).
bool nothingQueued(int fd)
{
    char b[4];
    // An empty datagram gives 0, not a negative result, so it counts as something queued. Errors
    // other than EAGAIN also make this false.
    return nl_recv(fd, b, sizeof b, MSG_DONTWAIT) < 0 && errno == EAGAIN;
}

// Gives each test a fresh root directory with its own driver, and records the sockets opened
// through open() so that TearDown can close them even when a test stops early at an ASSERT.
class Transport : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The driver is built without a path here, so the root has to be in place first.
        instrument_set_root(dir.path().c_str());
        driver.reset(new FpgaDriver());
    }
    void TearDown() override
    {
        // Sockets are closed while the driver still exists. The directory goes last, because dir
        // is a member and outlives TearDown.
        for (int fd : fds)
            nl_close(fd);
        driver.reset();
    }

    int open(int protocol)
    {
        int fd = nl_socket(AF_NETLINK, SOCK_DGRAM, protocol);
        // Only valid descriptors are recorded. On failure nothing else is called before returning,
        // so the caller can still check the errno nl_socket left.
        if (fd >= 0)
            fds.push_back(fd);
        return fd;
    }
    int openBound(int protocol, uint32_t pid, uint32_t groups = 0)
    {
        int fd = open(protocol);
        // EXPECT rather than ASSERT, because ASSERT can only be used in functions returning void.
        // After a failure the descriptor is still returned and the test goes on.
        EXPECT_GE(fd, 0) << strerror(errno);
        sockaddr_nl a = nl_addr(pid, groups);
        EXPECT_EQ(0, nl_bind(fd, &a)) << strerror(errno);
        return fd;
    }
    void closeFd(int fd)
    {
        nl_close(fd);
        // Forgotten here so that TearDown doesn't close the same number again, which might by then
        // belong to another file. The descriptor must have come from open(): erasing end() is
        // undefined.
        fds.erase(std::find(fds.begin(), fds.end(), fd));
    }

    TempDir dir;
    std::unique_ptr<FpgaDriver> driver;
    std::vector<int> fds;
};

TEST_F(Transport, EachSendIsOneDatagramEmptyOnesIncluded)
{
    int fd = openBound(27, 4242);
    // Port 0 is the kernel's address in netlink, so these sends go to the simulated driver.
    sockaddr_nl kernel = nl_addr(0);
    std::vector<uint32_t> block = {1, 2, 3, 0xDEADBEEF};
    ASSERT_EQ(16, nl_sendto(fd, block.data(), 16, MSG_DONTWAIT, &kernel));
    ASSERT_EQ(0, nl_sendto(fd, block.data(), 0, MSG_DONTWAIT, &kernel));
    // Sends only the last word, 0xDEADBEEF, so the third datagram differs from the start of the
    // first.
    ASSERT_EQ(4, nl_sendto(fd, block.data() + 3, 4, MSG_DONTWAIT, &kernel));

    // The driver's record is read only after all three have been counted; the indexing below
    // depends on that.
    ASSERT_TRUE(driver->waitForDatagrams(27, 3));
    auto got = driver->datagrams(27);
    ASSERT_EQ(3u, got.size());
    EXPECT_EQ(0, std::memcmp(got[0].bytes.data(), block.data(), 16));
    EXPECT_EQ(16u, got[0].length);
    EXPECT_TRUE(got[1].bytes.empty());
    EXPECT_EQ(0u, got[1].length);
    EXPECT_EQ(0, std::memcmp(got[2].bytes.data(), block.data() + 3, 4));
    for (const auto& d : got)
        EXPECT_EQ(4242u, d.port);
    for (int p : {26, 28, 29})
        EXPECT_EQ(0u, driver->datagramCount(p)) << "protocol " << p;
}

TEST_F(Transport, ReceiveTruncatesToTheBufferAndDropsTheRest)
{
    int fd = openBound(24, 777);
    std::vector<uint8_t> big(1576);
    // Bytes run 1, 8, 15, ... modulo 256. As 7 is odd, the pattern repeats only every 256 bytes,
    // so a shifted copy of the first 16 would not match.
    for (size_t i = 0; i < big.size(); ++i)
        big[i] = uint8_t(i * 7 + 1);
    const uint8_t tail[3] = {9, 8, 7};
    ASSERT_TRUE(driver->sendRawToPort(24, 777, big.data(), big.size()));
    ASSERT_TRUE(driver->sendRawToPort(24, 777, nullptr, 0));
    ASSERT_TRUE(driver->sendRawToPort(24, 777, tail, sizeof tail));

    uint8_t buf[64];
    // The filler shows where writing stopped: after a 16-byte receive, buf[16] must still be 0xAA.
    std::memset(buf, 0xAA, sizeof buf);
    ASSERT_EQ(16, recvWithin(fd, buf, 16));
    EXPECT_EQ(0, std::memcmp(buf, big.data(), 16));
    EXPECT_EQ(0xAA, buf[16]);
    EXPECT_EQ(0, recvWithin(fd, buf, sizeof buf)) << "an empty datagram is a datagram";
    ASSERT_EQ(3, recvWithin(fd, buf, sizeof buf)) << "the rest of the long datagram was dropped";
    EXPECT_EQ(0, std::memcmp(buf, tail, 3));
}

TEST_F(Transport, PortIdsAreUniquePerProtocol)
{
    int a = openBound(26, 1000);
    int b = open(26);
    ASSERT_GE(b, 0);
    sockaddr_nl same = nl_addr(1000);
    EXPECT_EQ(-1, nl_bind(b, &same));
    EXPECT_EQ(EADDRINUSE, errno);

    // The same id on another protocol is another port.
    openBound(27, 1000);

    // Once the first socket is closed its id is free again.
    closeFd(a);
    // The refused bind left b without a port, so the same socket can take the id now.
    EXPECT_EQ(0, nl_bind(b, &same)) << strerror(errno);
}

TEST_F(Transport, ABoundSocketBindsAgainOnlyToItsOwnPortToChangeItsGroups)
{
    int fd = openBound(24, 55, 0);
    // The second argument is a bit mask: 0x5 is bits 0 and 2, so the socket must appear under 0x1
    // and 0x4 but not under 0x2.
    sockaddr_nl groups = nl_addr(55, 0x5);
    EXPECT_EQ(0, nl_bind(fd, &groups));
    ASSERT_TRUE(driver->waitForMembers(24, 0x1, 1));
    EXPECT_EQ(std::vector<uint32_t>{55}, driver->members(24, 0x1));
    EXPECT_EQ(std::vector<uint32_t>{55}, driver->members(24, 0x4));
    EXPECT_TRUE(driver->members(24, 0x2).empty());

    sockaddr_nl other = nl_addr(56, 0x5);
    EXPECT_EQ(-1, nl_bind(fd, &other));
    EXPECT_EQ(EINVAL, errno);

    // Binding replaces the mask instead of adding to it: going from 0x5 to 0x4 leaves group 0x1
    // and keeps 0x4.
    sockaddr_nl fewer = nl_addr(55, 0x4);
    EXPECT_EQ(0, nl_bind(fd, &fewer));
    ASSERT_TRUE(driver->waitForNoMembers(24, 0x1));
    EXPECT_EQ(std::vector<uint32_t>{55}, driver->members(24, 0x4));

    closeFd(fd);
    // The mask names all 32 groups, so closing must have ended every membership.
    EXPECT_TRUE(driver->waitForNoMembers(24, 0xFFFFFFFF));
}

TEST_F(Transport, MulticastReachesEachMemberOfTheGroupsOnce)
{
    int inBoth = openBound(24, 10, 0x3);
    int inSecond = openBound(24, 11, 0x2);
    int inNone = openBound(24, 12, 0);
    int otherGroup = openBound(24, 13, 0x8);
    ASSERT_TRUE(driver->waitForMembers(24, 0x3, 2));

    // The mask 0x3 matches inBoth through two bits and inSecond through one, yet the count is 2:
    // members are counted, not matching groups. The received frame is 1576 bytes although only
    // three values are given.
    EXPECT_EQ(2u, driver->sendFrame(0x3, 5, 100, {1, 2, 3}));
    uint8_t buf[2000];
    EXPECT_EQ(1576, recvWithin(inBoth, buf, sizeof buf));
    EXPECT_EQ(1576, recvWithin(inSecond, buf, sizeof buf));

    // Sending again proves the first frame reached each member once: a duplicate would come first.
    const uint8_t mark[1] = {42};
    ASSERT_EQ(2u, driver->sendRawToGroups(24, 0x3, mark, 1));
    EXPECT_EQ(1, recvWithin(inBoth, buf, sizeof buf));
    EXPECT_EQ(1, recvWithin(inSecond, buf, sizeof buf));
    EXPECT_TRUE(nothingQueued(inNone));
    EXPECT_TRUE(nothingQueued(otherGroup));
}

// A thread blocked in a receive is cancelled there, and its stack unwinds.
TEST_F(Transport, ABlockedReceiveIsACancellationPoint)
{
    int fd = openBound(24, 99);
    struct Arg {
        int fd;
        std::atomic<bool> unwound{false};
        std::atomic<bool> returned{false};
    } arg;
    arg.fd = fd;
    struct Sentinel {
        // The destructor runs only if cancelling unwinds the thread's stack; returned stays false
        // only if nl_recv never came back.
        Arg* a;
        ~Sentinel() { a->unwound = true; }
    };
    pthread_t t;
    ASSERT_EQ(0,
              pthread_create(
                  &t, nullptr,
                  [](void* p) -> void* {
                      Arg* a = static_cast<Arg*>(p);
                      Sentinel s{a};
                      char buf[16];
                      nl_recv(a->fd, buf, sizeof buf, 0);
                      a->returned = true;
                      return nullptr;
                  },
                  &arg));
    // No need to wait for the thread to block: cancellation is deferred by default, so an early
    // request stays pending until a cancellation point. Nothing is sent to port 99, so the receive
    // has no datagram to end it.
    ASSERT_EQ(0, pthread_cancel(t));
    void* result = nullptr;
    ASSERT_EQ(0, pthread_join(t, &result));
    EXPECT_EQ(PTHREAD_CANCELED, result);
    EXPECT_TRUE(arg.unwound);
    EXPECT_FALSE(arg.returned);
}

TEST_F(Transport, AnAbsentProtocolCannotBeOpened)
{
    driver->setAbsent(28, true);
    EXPECT_EQ(-1, open(28));
    EXPECT_EQ(EPROTONOSUPPORT, errno);
    EXPECT_GE(open(29), 0);
    driver->setAbsent(28, false);
    EXPECT_GE(open(28), 0);

    // A protocol nobody serves is absent too.
    EXPECT_EQ(-1, open(25));
    EXPECT_EQ(EPROTONOSUPPORT, errno);
}

TEST_F(Transport, BindsOfAProtocolCanBeRefused)
{
    // Opening still succeeds; only the bind is refused. The same descriptor is bound again after
    // allowBinds, showing the refusal leaves it usable.
    driver->refuseBinds(26);
    int fd = open(26);
    ASSERT_GE(fd, 0);
    sockaddr_nl a = nl_addr(getpid());
    EXPECT_EQ(-1, nl_bind(fd, &a));
    EXPECT_EQ(EPERM, errno);
    driver->allowBinds(26);
    EXPECT_EQ(0, nl_bind(fd, &a)) << strerror(errno);
}

TEST_F(Transport, ADriverThatStopsTakingRefusesSendsAtOnce)
{
    int fd = openBound(29, 31);
    sockaddr_nl kernel = nl_addr(0);
    uint32_t w = 7;
    driver->setTaking(29, false);
    EXPECT_EQ(-1, nl_sendto(fd, &w, 4, MSG_DONTWAIT, &kernel));
    EXPECT_EQ(ECONNREFUSED, errno);
    driver->setTaking(29, true);
    EXPECT_EQ(4, nl_sendto(fd, &w, 4, MSG_DONTWAIT, &kernel));
    ASSERT_TRUE(driver->waitForDatagrams(29, 1));
    // One, not two: the datagram refused earlier was not kept for later delivery.
    EXPECT_EQ(1u, driver->datagramCount(29));
}

TEST_F(Transport, SendsToAPortNobodyHoldsAreRefused)
{
    int fd = openBound(24, 31);
    sockaddr_nl nobody = nl_addr(12345);
    EXPECT_EQ(-1, nl_sendto(fd, "x", 1, MSG_DONTWAIT, &nobody));
    EXPECT_EQ(ECONNREFUSED, errno);
}

// Ordinary load never makes a non-blocking send to the driver fail, although a host queue holds only a
// handful of datagrams.
TEST_F(Transport, BurstsOfLargeDatagramsToTheDriverAllArrive)
{
    constexpr int kPerProtocol = 300;
    std::vector<std::thread> senders;
    std::atomic<int> failures{0};
    for (int p = 26; p <= 29; ++p) {
        // Opened on the main thread, since openBound appends to fds, which has no lock. One
        // process id serves all four sockets because ports are unique per protocol only.
        int fd = openBound(p, getpid());
        senders.emplace_back([fd, p, &failures] {
            std::vector<uint32_t> block(8192);
            sockaddr_nl kernel = nl_addr(0);
            for (int i = 0; i < kPerProtocol; ++i) {
                // The first word carries the sequence number and the last the protocol, so the
                // check below notices loss, reordering, truncation and mixing between protocols.
                // 8192 words make 32768 bytes, with the last word at offset 32764.
                block[0] = uint32_t(i);
                block[8191] = uint32_t(p);
                if (nl_sendto(fd, block.data(), block.size() * 4, MSG_DONTWAIT, &kernel) != 32768)
                    ++failures;
            }
        });
    }
    for (auto& t : senders)
        t.join();
    EXPECT_EQ(0, failures.load());
    for (int p = 26; p <= 29; ++p) {
        ASSERT_TRUE(driver->waitForDatagrams(p, kPerProtocol));
        auto got = driver->datagrams(p);
        ASSERT_EQ(size_t(kPerProtocol), got.size());
        for (int i = 0; i < kPerProtocol; ++i) {
            ASSERT_EQ(32768u, got[i].bytes.size());
            uint32_t first, last;
            std::memcpy(&first, got[i].bytes.data(), 4);
            std::memcpy(&last, got[i].bytes.data() + 32764, 4);
            ASSERT_EQ(uint32_t(i), first) << "protocol " << p;
            ASSERT_EQ(uint32_t(p), last);
        }
    }
}

TEST_F(Transport, AnUnboundSocketGetsAPortOfItsOwnWhenItSends)
{
    int a = open(26);
    int b = open(26);
    sockaddr_nl kernel = nl_addr(0);
    ASSERT_EQ(1, nl_sendto(a, "a", 1, MSG_DONTWAIT, &kernel));
    ASSERT_EQ(1, nl_sendto(b, "b", 1, MSG_DONTWAIT, &kernel));
    ASSERT_TRUE(driver->waitForDatagrams(26, 2));
    auto got = driver->datagrams(26);
    // Socket a sent first, so it gets the process id as its port; b finds that taken and must get
    // some other nonzero port.
    EXPECT_EQ(uint32_t(getpid()), got[0].port);
    EXPECT_NE(got[0].port, got[1].port);
    EXPECT_NE(0u, got[1].port);

    // The process id is now taken on this protocol.
    int c = open(26);
    sockaddr_nl pid = nl_addr(getpid());
    EXPECT_EQ(-1, nl_bind(c, &pid));
    EXPECT_EQ(EADDRINUSE, errno);
}

TEST(TransportCalls, RejectWhatNetlinkRejects)
{
    TempDir dir;
    instrument_set_root(dir.path().c_str());
    FpgaDriver driver;
    struct Case {
        int domain, type, protocol, err;
    };
    // Each row spoils one argument of an otherwise plausible call. Protocol 32 is just past the
    // upper end, as netlink numbers its protocols 0 to 31.
    for (const Case& c :
         {Case{AF_INET, SOCK_DGRAM, 26, EAFNOSUPPORT}, Case{AF_NETLINK, SOCK_STREAM, 26, ESOCKTNOSUPPORT},
          Case{AF_NETLINK, SOCK_DGRAM, -1, EPROTONOSUPPORT}, Case{AF_NETLINK, SOCK_DGRAM, 32, EPROTONOSUPPORT}}) {
        errno = 0;
        EXPECT_EQ(-1, nl_socket(c.domain, c.type, c.protocol));
        EXPECT_EQ(c.err, errno) << c.domain << "/" << c.type << "/" << c.protocol;
    }
    // SOCK_RAW is accepted like SOCK_DGRAM; only the stream type above is refused.
    int fd = nl_socket(AF_NETLINK, SOCK_RAW, 26);
    ASSERT_GE(fd, 0);
    sockaddr_nl wrong = nl_addr(5);
    wrong.nl_family = AF_UNIX;
    EXPECT_EQ(-1, nl_bind(fd, &wrong));
    EXPECT_EQ(EINVAL, errno);
    // Port 0 with group bit 1 set: the group alone makes this send fail with EPERM, since plain
    // sends to port 0 succeed elsewhere.
    sockaddr_nl group = nl_addr(0, 1);
    EXPECT_EQ(-1, nl_sendto(fd, "x", 1, MSG_DONTWAIT, &group));
    EXPECT_EQ(EPERM, errno);
    nl_close(fd);
}

// Sockets and drivers of two instruments never meet, whatever their ports.
TEST(TransportRoots, TwoInstrumentsDoNotInterfere)
{
    TempDir a, b;
    FpgaDriver da(a.path()), db(b.path());
    sockaddr_nl port = nl_addr(500);
    sockaddr_nl kernel = nl_addr(0);

    // The root is process-wide, so it is switched just before each socket is opened. Both sends
    // happen while b is the root, and fa must still reach da: a socket stays with the instrument
    // it was opened under.
    instrument_set_root(a.path().c_str());
    int fa = nl_socket(AF_NETLINK, SOCK_DGRAM, 26);
    ASSERT_EQ(0, nl_bind(fa, &port));
    instrument_set_root(b.path().c_str());
    int fb = nl_socket(AF_NETLINK, SOCK_DGRAM, 26);
    ASSERT_EQ(0, nl_bind(fb, &port)) << "the same port id in another instrument is free";

    ASSERT_EQ(1, nl_sendto(fa, "A", 1, MSG_DONTWAIT, &kernel));
    ASSERT_EQ(2, nl_sendto(fb, "BB", 2, MSG_DONTWAIT, &kernel));
    ASSERT_TRUE(da.waitForDatagrams(26, 1));
    ASSERT_TRUE(db.waitForDatagrams(26, 1));
    // The lengths 1 and 2 tell the two senders apart, so a crossed delivery would show even with
    // equal counts.
    EXPECT_EQ(1u, da.datagram(26, 0).length);
    EXPECT_EQ(2u, db.datagram(26, 0).length);
    EXPECT_EQ(1u, da.datagramCount(26));
    EXPECT_EQ(1u, db.datagramCount(26));
    nl_close(fa);
    nl_close(fb);
}

// A root too deep for a socket address still works.
TEST(TransportRoots, ADeepRootWorks)
{
    // The suffix adds 122 characters to the 23 of the base, 145 in all, while a Unix socket
    // address on Linux has room for 108 bytes of path.
    TempDir dir("/" + std::string(60, 'd') + "/" + std::string(60, 'e'));
    instrument_set_root(dir.path().c_str());
    FpgaDriver driver;
    int fd = nl_socket(AF_NETLINK, SOCK_DGRAM, 24);
    ASSERT_GE(fd, 0);
    sockaddr_nl a = nl_addr(4321, 0x10);
    ASSERT_EQ(0, nl_bind(fd, &a)) << strerror(errno);
    ASSERT_TRUE(driver.waitForMembers(24, 0x10, 1));
    ASSERT_EQ(1u, driver.sendFrame(0x10, 4, 1, {5}));
    uint8_t buf[1576];
    EXPECT_EQ(1576, recvWithin(fd, buf, sizeof buf));
    sockaddr_nl kernel = nl_addr(0);
    // Sends part of the received frame back to check the other direction too; the driver must see
    // it as coming from port 4321.
    ASSERT_EQ(16, nl_sendto(fd, buf, 16, 0, &kernel));
    ASSERT_TRUE(driver.waitForRequests(1));
    EXPECT_EQ(4321u, driver.request(0).port);
    nl_close(fd);
}

} // namespace
