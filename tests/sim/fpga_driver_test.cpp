// The simulated FPGA audio driver: what it answers, what it sends, what it records.

#include "fpga_driver.h"

#include "audio.h"
#include "instrument_fixture.h"
#include "instrument_root.h"
#include "netlink_address.h"
#include "nlsock.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

// Upper bound in milliseconds for the waits in these tests. The helpers return as soon as the
// awaited thing happens, so a passing test doesn't spend this time; a failing one ends after it
// instead of hanging.
constexpr int kWaitMs = 10000;

// Waits for one datagram and returns it cut to the length received. The size tells the failures
// apart: a time-out gives the single byte 0xEE, a failed read gives an empty vector. `room` limits
// how much is read, so callers expecting a reply or frame must pass at least its length.
std::vector<uint8_t> receive(int fd, size_t room = 4096)
{
    std::vector<uint8_t> buf(room);
    pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, kWaitMs) != 1)
        return {0xEE}; // never a valid datagram of these tests: makes the failure visible
    ssize_t r = nl_recv(fd, buf.data(), buf.size(), 0);
    // A result of -1 cast straight to size_t would ask for an enormous vector, so a failed read is
    // turned into length 0 first.
    buf.resize(r < 0 ? 0 : size_t(r));
    return buf;
}

// A reader that falls behind a real-time stream is told of the overrun first, as on netlink; what was
// already queued is still there, in order, behind the report.
std::vector<uint8_t> receivePastOverrun(int fd, size_t room)
{
    std::vector<uint8_t> buf(room);
    // Two tries are enough: the first may be used up by the ENOBUFS report, the second then reads
    // the oldest datagram still queued. Any other error ends the loop and gives an empty vector.
    // The buffer is resized on success alone, so the second try still has all of `room`.
    for (int tries = 0; tries < 2; ++tries) {
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, kWaitMs) != 1)
            return {0xEE};
        ssize_t r = nl_recv(fd, buf.data(), buf.size(), 0);
        if (r >= 0) {
            buf.resize(size_t(r));
            return buf;
        }
        if (errno != ENOBUFS)
            break;
    }
    return {};
}

// Both conditions matter: an overrun report also makes the read fail, but with ENOBUFS, and that
// does not count as an empty queue. The probe really reads, so a datagram that was waiting is
// consumed by it.
bool nothingQueued(int fd)
{
    char b[4];
    return nl_recv(fd, b, sizeof b, MSG_DONTWAIT) < 0 && errno == EAGAIN;
}

// Copies the bytes instead of casting the buffer, which need not be aligned for a reg_msg. A short
// reply leaves the remaining fields zero and a long one is cut at the size of the struct, so a
// test that cares about the length must check it on the vector.
reg_msg asReply(const std::vector<uint8_t>& bytes)
{
    reg_msg r{};
    std::memcpy(&r, bytes.data(), std::min(bytes.size(), sizeof r));
    return r;
}

// Gives each test a driver of its own on a fresh temporary root. Tests act as the requester: they
// open sockets with socketAt, talk to the driver through them, and compare what arrives with what
// the driver says it recorded.
class Driver : public ::testing::Test {
protected:
    // Members are built in the order they are declared, and this depends on it: `dir` must exist
    // before its path is used, and set() must have pointed the instrument root there before the
    // driver is built. Moving the fields around would break that.
    Driver() : root(set(dir.path())), driver(new FpgaDriver(root)) {}
    // The body runs before any member is destroyed, so the sockets close while the driver still
    // exists. After it the members go in reverse order, the driver ahead of the directory it works
    // in.
    ~Driver() override
    {
        for (int fd : fds)
            nl_close(fd);
    }

    // Hands its argument back so that the root can be set from within the initializer list, ahead
    // of the driver's construction.
    static std::string set(const std::string& r)
    {
        instrument_set_root(r.c_str());
        return r;
    }

    // A socket of protocol `protocol` bound to `port`, as an output route holds one.
    int socketAt(uint32_t port, uint32_t groups = 0, int protocol = 24)
    {
        int fd = nl_socket(AF_NETLINK, SOCK_DGRAM, protocol);
        // The ASSERT macros return without a value and so cannot be used in a function that
        // returns int. After a failure here the test goes on with a bad descriptor and reports
        // further errors.
        EXPECT_GE(fd, 0);
        sockaddr_nl a = nl_addr(port, groups);
        EXPECT_EQ(0, nl_bind(fd, &a)) << strerror(errno);
        // The destructor closes whatever is listed here. A test that closes a socket itself must
        // also take it off the list, or the same number is closed twice, perhaps after a later
        // socket has been given it.
        fds.push_back(fd);
        return fd;
    }

    // `pid` is just a field of the message and need not be the port of the sending socket; some
    // tests use it to number their requests. The ASSERT inside leaves this helper, not the calling
    // test.
    void sendRequest(int fd, uint8_t type, uint8_t chan, uint32_t pid)
    {
        reg_msg r{};
        r.type = type;
        r.chan = chan;
        r.pid = pid;
        sockaddr_nl kernel = nl_addr(0);
        ASSERT_EQ(16, nl_sendto(fd, &r, sizeof r, 0, &kernel));
    }

    TempDir dir;
    std::string root;
    std::unique_ptr<FpgaDriver> driver;
    std::vector<int> fds;
};

TEST_F(Driver, ByDefaultAcceptsWithTheSlotsGroupAndRecordsEachRequest)
{
    int fd = socketAt(3001);
    sendRequest(fd, NL_REG_REQUEST, 7, 3001);
    std::vector<uint8_t> reply = receive(fd);
    ASSERT_EQ(16u, reply.size());
    reg_msg r = asReply(reply);
    EXPECT_EQ(NL_REG_REQUEST, r.type);
    EXPECT_EQ(7, r.chan);
    EXPECT_EQ(1u << 7, r.group);
    EXPECT_EQ(3001u, r.pid);
    // The reply can be read before the driver has counted it, so the count needs its own wait. It
    // is a total since the driver started, which is why the wait after the fourth request asks for
    // 4.
    ASSERT_TRUE(driver->waitForAnswered(1));
    auto chans = driver->channels();
    ASSERT_EQ(1u, chans.size());
    EXPECT_EQ(3001u, chans[0].port);
    EXPECT_EQ(7, chans[0].slot);
    EXPECT_EQ(1u << 7, chans[0].groups);

    // Slots above 31 share the groups of slot % 32 unless the test sets others.
    sendRequest(fd, NL_REG_REQUEST, 40, 3001);
    EXPECT_EQ(1u << 8, asReply(receive(fd)).group);
    driver->setGroupForSlot(41, 0x30000);
    sendRequest(fd, NL_REG_REQUEST, 41, 3001);
    EXPECT_EQ(0x30000u, asReply(receive(fd)).group);

    sendRequest(fd, NL_DEREG_REQUEST, 7, 3001);
    reply = receive(fd);
    ASSERT_EQ(16u, reply.size());
    EXPECT_EQ(NL_DEREG_REQUEST, asReply(reply).type);
    EXPECT_EQ(0u, asReply(reply).group);
    ASSERT_TRUE(driver->waitForAnswered(4));
    // Slots 7, 40 and 41 were granted and 7 was released, which leaves two.
    EXPECT_EQ(2u, driver->channels().size());

    auto reqs = driver->requests();
    ASSERT_EQ(4u, reqs.size());
    // Literal values instead of the constants used for sending, so that a change to the numbers of
    // the message types shows up here.
    const uint8_t types[] = {2, 2, 2, 3};
    const uint8_t chans2[] = {7, 40, 41, 7};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(types[i], reqs[i].type);
        EXPECT_EQ(chans2[i], reqs[i].chan);
        EXPECT_EQ(3001u, reqs[i].pid);
        EXPECT_EQ(3001u, reqs[i].port);
        EXPECT_EQ(16u, reqs[i].length);
    }
}

// Each scripted answer is used once, in order, for requests of its type; then the default applies.
// A session of hours keeps only the latest requests; the count and the numbering go on as before.
TEST_F(Driver, KeepsOnlyTheLatestRequestsWhenAsked)
{
    constexpr size_t kLatest = 4;
    driver->keepLatestRequests(kLatest);
    int fd = socketAt(3002);
    constexpr size_t kSent = 50;
    for (size_t i = 0; i < kSent; ++i) {
        // The slot stays within 0..39 while the pid runs from 1000 to 1049, so each recorded
        // request can be recognised by its pid.
        sendRequest(fd, NL_REG_REQUEST, uint8_t(i % 40), uint32_t(1000 + i));
        receive(fd);
    }
    ASSERT_TRUE(driver->waitForRequests(kSent));
    EXPECT_EQ(kSent, driver->requestCount());
    const std::vector<FpgaDriver::Request> kept = driver->requests();
    // The number kept may be anything from the limit to twice the limit, here 4 to 8, which leaves
    // the driver free to drop old entries in batches.
    EXPECT_GE(kept.size(), kLatest);
    EXPECT_LE(kept.size(), 2 * kLatest);
    // Whatever the number kept, they must be the last ones sent, without gaps and oldest first.
    // With 6 kept, for example, the pids must run from 1000 + 50 - 6 = 1044 to 1049.
    for (size_t k = 0; k < kept.size(); ++k)
        EXPECT_EQ(uint32_t(1000 + kSent - kept.size() + k), kept[k].pid) << "kept " << k;
    // request() takes the number a request had on arrival, not its place among those kept. A
    // dropped one comes back with pid 0, which no request of this test carries.
    EXPECT_EQ(uint32_t(1000 + kSent - 1), driver->request(kSent - 1).pid);
    EXPECT_EQ(0u, driver->request(0).pid) << "the first request is still kept";
}

TEST_F(Driver, KeepsOnlyTheLatestDatagramsWhenAsked)
{
    constexpr size_t kLatest = 4;
    driver->keepLatestDatagrams(kLatest);
    // Protocol 27 carries plain datagrams rather than requests, so nothing has to be read back
    // between sends. Each datagram holds its own number as its four bytes.
    int fd = socketAt(4001, 0, 27);
    constexpr size_t kSent = 50;
    sockaddr_nl kernel = nl_addr(0);
    for (uint32_t i = 0; i < kSent; ++i)
        ASSERT_EQ(4, nl_sendto(fd, &i, sizeof i, 0, &kernel));
    ASSERT_TRUE(driver->waitForDatagrams(27, kSent));
    EXPECT_EQ(kSent, driver->datagramCount(27));
    const std::vector<FpgaDriver::Datagram> kept = driver->datagrams(27);
    EXPECT_GE(kept.size(), kLatest);
    EXPECT_LE(kept.size(), 2 * kLatest);
    // A datagram that is not four bytes long, such as the empty one returned for a dropped number,
    // becomes 0xFFFFFFFF. That is no valid number from 0 to 49, so it cannot match by accident.
    auto valueOf = [](const FpgaDriver::Datagram& d) {
        uint32_t v = 0xFFFFFFFF;
        if (d.bytes.size() == 4)
            std::memcpy(&v, d.bytes.data(), 4);
        return v;
    };
    for (size_t k = 0; k < kept.size(); ++k)
        EXPECT_EQ(uint32_t(kSent - kept.size() + k), valueOf(kept[k])) << "kept " << k;
    EXPECT_EQ(uint32_t(kSent - 1), valueOf(driver->datagram(27, kSent - 1)));
    EXPECT_TRUE(driver->datagram(27, 0).bytes.empty()) << "the first datagram is still kept";
}

TEST_F(Driver, ScriptedAnswersShapeEachReply)
{
    using A = FpgaDriver::Answer;
    struct Case {
        uint8_t request;
        A answer;
        size_t length;
        uint8_t type;
        uint32_t group;
    };
    // The requests are for slot 9, so an accept without a group of its own answers a registration
    // with 1u << 9. withType() changes the type and leaves that group in place, as the third row
    // shows, whereas refused() also clears it. Replies to a release carry group 0 in each row.
    const Case cases[] = {
        {NL_REG_REQUEST, A::accept(0x30), 16, NL_REG_REQUEST, 0x30},
        {NL_REG_REQUEST, A::accept(0x30).withType(0), 16, 0, 0x30},
        {NL_REG_REQUEST, A::accept().withType(NL_DEREG_REFUSED), 16, NL_DEREG_REFUSED, 1u << 9},
        {NL_REG_REQUEST, A::refused(), 16, NL_REG_REFUSED, 0},
        {NL_REG_REQUEST, A::accept(0x1).withLength(1576), 1576, NL_REG_REQUEST, 0x1},
        {NL_DEREG_REQUEST, A::refused(), 16, NL_DEREG_REFUSED, 0},
        {NL_DEREG_REQUEST, A::accept().withType(NL_REG_REFUSED), 16, NL_REG_REFUSED, 0},
        {NL_DEREG_REQUEST, A::accept().withLength(20), 20, NL_DEREG_REQUEST, 0},
    };
    // The whole script is queued before the first request. The second loop walks the same table in
    // the same order, so the answers of each request type meet the rows they came from.
    for (const Case& c : cases)
        driver->pushAnswer(c.request, c.answer);
    int fd = socketAt(77);
    for (const Case& c : cases) {
        sendRequest(fd, c.request, 9, 77);
        std::vector<uint8_t> reply = receive(fd);
        ASSERT_EQ(c.length, reply.size()) << "request " << int(c.request) << " type " << int(c.type);
        reg_msg r = asReply(reply);
        EXPECT_EQ(c.type, r.type);
        EXPECT_EQ(9, r.chan);
        EXPECT_EQ(c.group, r.group);
        EXPECT_EQ(77u, r.pid);
        for (size_t i = 16; i < reply.size(); ++i)
            ASSERT_EQ(0, reply[i]) << "padding byte " << i;
    }
    // Scripts used up: the defaults again.
    sendRequest(fd, NL_REG_REQUEST, 9, 77);
    EXPECT_EQ(NL_REG_REQUEST, asReply(receive(fd)).type);
    sendRequest(fd, NL_DEREG_REQUEST, 9, 77);
    EXPECT_EQ(NL_DEREG_REQUEST, asReply(receive(fd)).type);
}

TEST_F(Driver, ChannelTableFollowsWhatTheRequesterMakesOfTheReplies)
{
    int fd = socketAt(5);
    driver->pushAnswer(NL_REG_REQUEST, FpgaDriver::Answer::refused());
    sendRequest(fd, NL_REG_REQUEST, 1, 5);
    receive(fd);
    sendRequest(fd, NL_REG_REQUEST, 2, 5);
    receive(fd);
    ASSERT_TRUE(driver->waitForAnswered(2));
    // Slot 1 was refused and has no entry; the default answer granted slot 2.
    ASSERT_EQ(1u, driver->channels().size());
    EXPECT_EQ(2, driver->channels()[0].slot);

    // A refused release, and one whose reply is not 16 bytes, leave the channel granted.
    driver->pushAnswer(NL_DEREG_REQUEST, FpgaDriver::Answer::refused());
    driver->pushAnswer(NL_DEREG_REQUEST, FpgaDriver::Answer::accept().withLength(1576));
    // The first two releases use up the scripted answers and leave the channel in place; the third
    // gets the default answer and removes it. Two registrations were answered before the loop,
    // hence the totals 3, 4 and 5.
    for (int i = 0; i < 3; ++i) {
        sendRequest(fd, NL_DEREG_REQUEST, 2, 5);
        receive(fd, 2000);
        ASSERT_TRUE(driver->waitForAnswered(3 + i));
        EXPECT_EQ(i < 2 ? 1u : 0u, driver->channels().size()) << "release " << i;
    }
}

// The table says what the requester will make of a reply before the reply leaves, so that neither the
// requester nor a test that hears of the reply finds the table behind it. A requester whose queue is
// full holds the release reply back: the channel is gone all the same.
TEST_F(Driver, ChannelTableChangesBeforeTheReplyLeaves)
{
    int fd = socketAt(9);
    sendRequest(fd, NL_REG_REQUEST, 4, 9);
    ASSERT_EQ(16u, receive(fd).size());
    ASSERT_TRUE(driver->waitForChannels(1));

    // Without a wait for room, the first send that finds the queue full fails at once and ends the
    // loop. kMostQueued stops the loop should the queue never fill.
    driver->setOverflowWaitMs(0);
    const uint8_t filler[16] = {};
    constexpr size_t kMostQueued = 100000;
    size_t queued = 0;
    while (queued < kMostQueued && driver->sendRawToPort(24, 9, filler, sizeof filler))
        ++queued;
    ASSERT_LT(queued, kMostQueued) << "the requester's queue never filled";
    // Now the driver must hold the release reply back rather than drop it. The wait is long enough
    // for the test to look at the channel table and then make room by reading, after which the
    // reply still arrives.
    driver->setOverflowWaitMs(30000);
    sendRequest(fd, NL_DEREG_REQUEST, 4, 9);
    EXPECT_TRUE(driver->waitForChannels(0)) << "the channel stayed granted while its reply waited for room";

    // The filler that found no room was lost, and the requester is told so first, as netlink does.
    char lost[4];
    EXPECT_EQ(-1, nl_recv(fd, lost, sizeof lost, 0));
    EXPECT_EQ(ENOBUFS, errno);
    // Exactly the fillers whose send succeeded must come out, in order, ahead of the reply; one
    // more or one fewer would make the length check on the reply fail.
    for (size_t i = 0; i < queued; ++i)
        ASSERT_EQ(std::vector<uint8_t>(filler, filler + sizeof filler), receive(fd)) << "filler " << i;
    std::vector<uint8_t> reply = receive(fd);
    ASSERT_EQ(16u, reply.size());
    EXPECT_EQ(NL_DEREG_REQUEST, asReply(reply).type);
    EXPECT_TRUE(driver->waitForAnswered(2));
}

TEST_F(Driver, SendsTheDatagramsBeforeTheReplyFirst)
{
    FpgaDriver::Frame f1 = FpgaDriver::Frame::of(3, 1000, {1, 2});
    FpgaDriver::Frame f2 = FpgaDriver::Frame::of(4, 2000, {3});
    // Calls to after() add up, and the datagrams leave in the order they were added. A requester
    // that releases a channel must therefore cope with frames that arrive between its request and
    // the reply.
    driver->pushAnswer(
        NL_DEREG_REQUEST,
        FpgaDriver::Answer::accept().after(FpgaDriver::frameBytes(f1)).after(FpgaDriver::frameBytes(f2)));
    int fd = socketAt(8);
    sendRequest(fd, NL_DEREG_REQUEST, 3, 8);
    EXPECT_EQ(FpgaDriver::frameBytes(f1), receive(fd, 2000));
    EXPECT_EQ(FpgaDriver::frameBytes(f2), receive(fd, 2000));
    std::vector<uint8_t> reply = receive(fd, 2000);
    ASSERT_EQ(16u, reply.size());
    EXPECT_EQ(NL_DEREG_REQUEST, asReply(reply).type);
}

TEST_F(Driver, ALateAnswerWaitsForTheTest)
{
    driver->pushAnswer(NL_REG_REQUEST, FpgaDriver::Answer::accept(0x4).late());
    int fd = socketAt(9);
    sendRequest(fd, NL_REG_REQUEST, 2, 9);
    ASSERT_TRUE(driver->waitForHeld(1));
    EXPECT_EQ(1u, driver->heldCount());
    // The wait for the held answer comes first: it shows that the driver has dealt with the
    // request, so an empty queue means the reply is held back and not merely slow.
    EXPECT_TRUE(nothingQueued(fd));
    EXPECT_FALSE(driver->releaseHeld(1)) << "request 1 does not exist";
    EXPECT_TRUE(driver->releaseHeld(0));
    EXPECT_FALSE(driver->releaseHeld(0)) << "already let go";
    EXPECT_EQ(0x4u, asReply(receive(fd)).group);
    EXPECT_EQ(0u, driver->heldCount());

    driver->pushAnswer(NL_REG_REQUEST, FpgaDriver::Answer::accept(0x1).late());
    driver->pushAnswer(NL_REG_REQUEST, FpgaDriver::Answer::accept(0x2).late());
    sendRequest(fd, NL_REG_REQUEST, 2, 9);
    sendRequest(fd, NL_REG_REQUEST, 2, 9);
    ASSERT_TRUE(driver->waitForHeld(2));
    // Returns how many answers were let go. The two different groups show that they leave in the
    // order of their requests.
    EXPECT_EQ(2u, driver->releaseAllHeld());
    EXPECT_EQ(0x1u, asReply(receive(fd)).group);
    EXPECT_EQ(0x2u, asReply(receive(fd)).group);
}

// What is never answered shows as the next request's reply arriving first (replies carry no match).
TEST_F(Driver, NeverAnsweredRequestsAndRequestsThatAreNoneGetNoReply)
{
    driver->pushAnswer(NL_REG_REQUEST, FpgaDriver::Answer::never());
    int fd = socketAt(10);
    sendRequest(fd, NL_REG_REQUEST, 1, 10);
    // Half a request: it reaches far enough to hold the type in byte 4 and the slot in byte 5, but
    // is not the 16 bytes a request needs. The driver still records it with its type and true
    // length.
    const uint8_t shortOne[8] = {0, 0, 0, 0, NL_REG_REQUEST, 5, 0, 0};
    sockaddr_nl kernel = nl_addr(0);
    ASSERT_EQ(8, nl_sendto(fd, shortOne, sizeof shortOne, 0, &kernel));
    sendRequest(fd, 9, 1, 10);
    sendRequest(fd, NL_REG_REQUEST, 2, 10);
    EXPECT_EQ(2, asReply(receive(fd)).chan);
    // All four requests are recorded, answered or not, so the indexes below follow the order of
    // sending: 1 is the short one, 2 the one of unknown type 9.
    ASSERT_TRUE(driver->waitForRequests(4));
    auto reqs = driver->requests();
    EXPECT_EQ(8u, reqs[1].length);
    EXPECT_EQ(NL_REG_REQUEST, reqs[1].type);
    EXPECT_EQ(9, reqs[2].type);
    EXPECT_TRUE(driver->waitForAnswered(1)); // counted once the reply has gone out
    EXPECT_EQ(1u, driver->answeredCount());
}

TEST(DriverFrames, FrameBytesAreTheHeaderThenTheRecordInHostOrder)
{
    FpgaDriver::Frame f;
    f.hdr = 0x11;
    f.slot = 12;
    f.smplrate = 48000;
    f.numsamples = 500; // as carried, even beyond what a frame holds
    f.time0 = 0xFFFFFF00u;
    f.time1 = 0x22;
    // More samples than the record has room for. Those from index 384 on are cut and the size
    // stays NL_FRAME_BYTES, while numsamples is written as given.
    for (uint32_t i = 0; i < 400; ++i)
        f.samples.push_back(0x01000000u + i);
    std::vector<uint8_t> b = FpgaDriver::frameBytes(f);
    ASSERT_EQ(size_t(NL_FRAME_BYTES), b.size());
    auto word = [&](size_t off) {
        uint32_t v;
        std::memcpy(&v, b.data() + off, 4);
        return v;
    };
    // The words pin down the layout that other tests read directly: a 16-byte netlink header, six
    // words of record header with time0 at byte 32, then the samples from byte 40. The last sample
    // is at 40 + 4 * 383 = 1572.
    EXPECT_EQ(uint32_t(NL_FRAME_BYTES), word(0)) << "netlink header length";
    EXPECT_EQ(0x11u, word(16));
    EXPECT_EQ(12u, word(20));
    EXPECT_EQ(48000u, word(24));
    EXPECT_EQ(500u, word(28));
    EXPECT_EQ(0xFFFFFF00u, word(32));
    EXPECT_EQ(0x22u, word(36));
    EXPECT_EQ(0x01000000u, word(40));
    EXPECT_EQ(0x01000000u + 383, word(40 + 4 * 383));

    // of() takes numsamples from the length of the list, here 2, and the unused sample places are
    // zero.
    FpgaDriver::Frame few = FpgaDriver::Frame::of(3, 7, {9, 8});
    b = FpgaDriver::frameBytes(few);
    EXPECT_EQ(2u, word(28));
    EXPECT_EQ(9u, word(40));
    EXPECT_EQ(8u, word(44));
    EXPECT_EQ(0u, word(48));
}

TEST_F(Driver, FramesOfAnySlotGoToTheGroupsMembersInOrder)
{
    int member = socketAt(20, 0x8);
    ASSERT_TRUE(driver->waitForMembers(24, 0x8, 1));
    // sendFrame returns the number of members reached. The caller names the group independently of
    // the slot, so frames of slots 3 and 4 both arrive at this one socket.
    EXPECT_EQ(1u, driver->sendFrame(0x8, 3, 100, {1, 2, 3}));
    EXPECT_EQ(1u, driver->sendFrame(0x8, 4, 200, {4}));
    EXPECT_EQ(0u, driver->sendFrame(0x10, 3, 300, {5})) << "no member in that group";
    EXPECT_EQ(FpgaDriver::frameBytes(FpgaDriver::Frame::of(3, 100, {1, 2, 3})), receive(member, 2000));
    EXPECT_EQ(FpgaDriver::frameBytes(FpgaDriver::Frame::of(4, 200, {4})), receive(member, 2000));
    EXPECT_TRUE(nothingQueued(member));
}

// The driver keeps who is a member between frames; a change made just before a frame (no wait for the
// driver to notice) decides who gets that frame. Port 41 is reused by a later socket.
TEST_F(Driver, AMembershipChangeBeforeAFrameDecidesWhoGetsIt)
{
    enum Op { Bind, Close };
    struct Step {
        const char* what;
        Op op;
        int socket; // 0..2
        uint32_t port;
        uint32_t groups;
        std::vector<int> receivers;
    };
    const Step steps[] = {
        {"a first member", Bind, 0, 40, 0x4, {0}},
        {"a second joins", Bind, 1, 41, 0x4, {0, 1}},
        {"the first leaves its group", Bind, 0, 40, 0, {1}},
        {"the first joins again", Bind, 0, 40, 0x4, {0, 1}},
        {"the second closes", Close, 1, 41, 0, {0}},
        {"a new socket takes the second's port", Bind, 2, 41, 0x4, {0, 2}},
        {"the first moves to another group", Bind, 0, 40, 0x8, {2}},
    };
    int fd[3] = {-1, -1, -1};
    uint32_t time0 = 0;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        if (step.op == Close) {
            nl_close(fd[step.socket]);
            // Taken off the list because the next socket opened may get the same descriptor
            // number, which the destructor would then close twice.
            fds.erase(std::find(fds.begin(), fds.end(), fd[step.socket]));
            fd[step.socket] = -1;
        } else if (fd[step.socket] < 0) {
            fd[step.socket] = socketAt(step.port, step.groups);
        } else {
            // Binding an open socket again with the same port replaces its groups; with groups 0
            // it stays open but is a member of none.
            sockaddr_nl a = nl_addr(step.port, step.groups);
            ASSERT_EQ(0, nl_bind(fd[step.socket], &a)) << strerror(errno);
        }
        // A new number for each step, used as both time stamp and sample, so a frame left over
        // from an earlier step cannot pass for the current one.
        ++time0;
        EXPECT_EQ(step.receivers.size(), driver->sendFrame(0x4, 2, time0, {time0}));
        const std::vector<uint8_t> frame = FpgaDriver::frameBytes(FpgaDriver::Frame::of(2, time0, {time0}));
        for (int i = 0; i < 3; ++i) {
            if (fd[i] < 0)
                continue;
            if (std::find(step.receivers.begin(), step.receivers.end(), i) != step.receivers.end()) {
                EXPECT_EQ(frame, receive(fd[i], 2000)) << "socket " << i;
            }
            // Checked for receivers too, after they have read their frame: each must get it once,
            // and the other open sockets not at all.
            EXPECT_TRUE(nothingQueued(fd[i])) << "socket " << i;
        }
    }
}

// A member that keeps receiving gets every frame sent, however fast; one that stops is dropped from
// once its queue is full and the wait for room is over.
TEST_F(Driver, FramesWaitForARoomyMemberAndAreDroppedForAStuckOne)
{
    constexpr uint32_t kFrames = 300;
    int reader = socketAt(30, 0x1);
    ASSERT_TRUE(driver->waitForMembers(24, 0x1, 1));
    std::atomic<uint32_t> got{0};
    std::atomic<bool> inOrder{true};
    std::thread t([&] {
        for (uint32_t i = 0; i < kFrames; ++i) {
            std::vector<uint8_t> f = receive(reader, 2000);
            uint32_t time0 = 0;
            // Byte 32 holds time0, which the sender sets to the frame's number. A datagram of the
            // wrong size leaves it at 0 and so counts as out of order for every frame but the
            // first.
            if (f.size() == size_t(NL_FRAME_BYTES))
                std::memcpy(&time0, f.data() + 32, 4);
            if (time0 != i)
                inOrder = false;
            ++got;
        }
    });
    for (uint32_t i = 0; i < kFrames; ++i)
        ASSERT_EQ(1u, driver->sendFrame(0x1, 1, i, {i}));
    t.join();
    EXPECT_EQ(kFrames, got.load());
    EXPECT_TRUE(inOrder);
    EXPECT_EQ(0u, driver->droppedCount());

    int stuck = socketAt(31, 0x2);
    (void)stuck;
    ASSERT_TRUE(driver->waitForMembers(24, 0x2, 1));
    driver->setOverflowWaitMs(0);
    size_t reached = 0;
    // Nobody reads this socket, so its queue fills and the later sends fail at once. The group has
    // one member, so each send adds 1 either to `reached` or to the drop count, which was still 0
    // above: if 20 got through, 30 must have been dropped.
    for (int i = 0; i < 50; ++i)
        reached += driver->sendFrame(0x2, 1, 0, {1});
    EXPECT_LT(reached, 50u);
    EXPECT_EQ(50u - reached, driver->droppedCount());
}

TEST_F(Driver, RecordsRouteDatagramsPerProtocolInArrivalOrder)
{
    int r0 = socketAt(getpid(), 0, 26);
    int r2 = socketAt(getpid(), 0, 28);
    std::mutex m;
    std::vector<std::pair<int, size_t>> sunk;
    driver->setDatagramSink([&](int protocol, uint32_t, const uint8_t*, size_t len) {
        std::lock_guard<std::mutex> lock(m);
        sunk.emplace_back(protocol, len);
    });
    sockaddr_nl kernel = nl_addr(0);
    uint32_t block[3] = {1, 2, 3};
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(12, nl_sendto(r0, block, 12, MSG_DONTWAIT, &kernel));
        ASSERT_EQ(8, nl_sendto(r2, block, 8, MSG_DONTWAIT, &kernel));
    }
    ASSERT_TRUE(driver->waitForDatagrams(26, 3));
    ASSERT_TRUE(driver->waitForDatagrams(28, 3));
    auto d26 = driver->datagrams(26);
    auto d28 = driver->datagrams(28);
    // The sequence numbers run across protocols. The sends alternated, so the expected order is
    // 26, 28, 26, 28 and so on, which separate counters for each protocol could not show.
    for (int i = 0; i < 3; ++i) {
        EXPECT_LT(d26[i].seq, d28[i].seq);
        if (i > 0) {
            EXPECT_LT(d28[i - 1].seq, d26[i].seq);
        }
        EXPECT_EQ(12u, d26[i].bytes.size());
        EXPECT_EQ(8u, d28[i].bytes.size());
        EXPECT_EQ(uint32_t(getpid()), d26[i].port);
    }
    {
        std::lock_guard<std::mutex> lock(m);
        ASSERT_EQ(6u, sunk.size());
        EXPECT_EQ(26, sunk[0].first);
        EXPECT_EQ(28, sunk[1].first);
    }

    driver->setRecording(false);
    // Clears protocol 26 alone; the count of 3 for protocol 28 is checked at the end.
    driver->clearDatagrams(26);
    ASSERT_EQ(12, nl_sendto(r0, block, 12, MSG_DONTWAIT, &kernel));
    ASSERT_TRUE(driver->waitForDatagrams(26, 1));
    EXPECT_TRUE(driver->datagrams(26).empty()) << "counted, not kept";
    EXPECT_EQ(3u, driver->datagramCount(28));
}

TEST_F(Driver, OneDriverPerRootAndNothingLeftBehind)
{
    EXPECT_THROW(FpgaDriver second(root), std::runtime_error);
    int fd = socketAt(40, 0x3);
    nl_close(fd);
    fds.clear();
    driver.reset();
    struct stat st;
    EXPECT_NE(0, stat((root + "/netlink").c_str(), &st)) << "the rendezvous is removed with the driver";
    // The old driver had to be destroyed beforehand: the new one is constructed before reset()
    // would delete its predecessor, and a second driver on the same root throws, as shown above.
    driver.reset(new FpgaDriver(root));
    EXPECT_EQ(0, stat((root + "/netlink/24/present").c_str(), &st));
}

TEST_F(Driver, StreamsFramesOfEachGrantedChannelWithContinuousTimestamps)
{
    int fd = socketAt(50);
    sendRequest(fd, NL_REG_REQUEST, 3, 50);
    uint32_t group = asReply(receive(fd)).group;
    ASSERT_EQ(0x8u, group);
    // Binding again with the granted group is what subscribes the socket. Waiting until the driver
    // counts it as a member ensures that streaming starts with a receiver and the first frame read
    // is frame 0.
    sockaddr_nl subscribed = nl_addr(50, group);
    ASSERT_EQ(0, nl_bind(fd, &subscribed));
    ASSERT_TRUE(driver->waitForMembers(24, group, 1));
    // Each sample names its origin: the slot in the top byte, the sample number below it. The
    // first sample of frame 1 on slot 3 is 0x03000030, for instance.
    driver->startStreaming(48, 1000, [](uint8_t slot, uint64_t first, uint32_t* out, size_t n) {
        for (size_t i = 0; i < n; ++i)
            out[i] = uint32_t(slot) << 24 | uint32_t(first + i);
    });
    for (uint64_t k = 0; k < 3; ++k) {
        std::vector<uint8_t> f = receivePastOverrun(fd, 2000);
        ASSERT_EQ(size_t(NL_FRAME_BYTES), f.size());
        KAVO_AUD_FPGA_CH ch;
        std::memcpy(&ch, f.data() + 16, sizeof ch);
        EXPECT_EQ(3u, ch.slot_id);
        EXPECT_EQ(48u, ch.numsamples);
        // The time stamp is worked out from the total number of samples and then cut to a whole
        // number, so rounding does not add up from frame to frame. For k = 2, 96 * 1041.674804687
        // is about 100000.78 and gives 100000.
        EXPECT_EQ(uint32_t(uint64_t(double(k * 48) * 1041.674804687)), ch.time[0]);
        EXPECT_EQ(0x03000000u | uint32_t(k * 48), ch.sample[0]);
        EXPECT_EQ(0x03000000u | uint32_t(k * 48 + 47), ch.sample[47]);
    }
    driver->stopStreaming();
}

// In real time a wake sends each member the frames of its periods one after another, so that the
// member's task, asleep on its socket, wakes once for them all; a frame goes once its last sample is
// due, never sooner (sent ahead it would carry samples the matrix has not reached yet); and a channel
// granted meanwhile takes only the frames that began after its grant, as when every frame went at its
// start: a route gets no samples from before it asked.
TEST_F(Driver, AWakeSendsEachMemberItsFramesTogetherNoneBeforeItIsDueNorFromBeforeItsGrant)
{
    for (unsigned perWake : {1u, 4u}) {
        SCOPED_TRACE("frames per wake " + std::to_string(perWake));
        // The sockets of the first round stay open until the fixture closes them, so the second
        // round needs other slots and ports: 3 to 5 in the first, 6 to 8 in the second.
        const uint8_t base = perWake == 1 ? 3 : 6; // each row its own timeslots
        // Takes a channel the way a route does: request the slot, read the granted group, bind
        // again with it, and wait until the driver sees the member.
        auto join = [&](uint8_t slot) {
            int fd = socketAt(60 + slot);
            sendRequest(fd, NL_REG_REQUEST, slot, 60 + slot);
            uint32_t group = asReply(receive(fd)).group;
            EXPECT_NE(0u, group);
            sockaddr_nl subscribed = nl_addr(60 + slot, group);
            EXPECT_EQ(0, nl_bind(fd, &subscribed));
            EXPECT_TRUE(driver->waitForMembers(24, group, 1));
            return fd;
        };
        const std::vector<int> members = {join(base), join(uint8_t(base + 1))};

        // The source of the second wake's first frame holds the streaming thread: everything the first
        // wake sent is queued, and nothing of the second yet.
        const unsigned spf = 48, periodUs = 1000;
        std::mutex m;
        std::condition_variable cv;
        bool held = false, released = false;
        std::vector<std::pair<uint64_t, int64_t>> asked; // first sample, microseconds since the start
        const auto start = std::chrono::steady_clock::now();
        driver->startStreaming(
            spf, periodUs,
            [&](uint8_t, uint64_t first, uint32_t* out, size_t n) {
                std::unique_lock<std::mutex> lock(m);
                asked.emplace_back(
                    first,
                    std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start)
                        .count());
                for (size_t i = 0; i < n; ++i)
                    out[i] = uint32_t(first + i);
                // The second wake begins at sample perWake * 48, which is 48 or 192. `held` lets
                // the source stop there once, since it may be asked for that same sample number
                // for the other member too. The wait gives up `m` meanwhile, so the test can take
                // it.
                if (first == uint64_t(perWake) * spf && !held) {
                    held = true;
                    cv.notify_all();
                    cv.wait_for(lock, std::chrono::milliseconds(kWaitMs), [&] { return released; });
                }
            },
            perWake);
        {
            std::unique_lock<std::mutex> lock(m);
            ASSERT_TRUE(cv.wait_for(lock, std::chrono::milliseconds(kWaitMs), [&] { return held; }));
        }
        // Drains a socket without waiting and returns the first sample of each frame, which the
        // source made equal to its sample number. Anything but a whole frame, an empty queue
        // included, ends the loop.
        auto queued = [](int fd) {
            std::vector<uint32_t> firsts;
            std::vector<uint8_t> buf(2 * NL_FRAME_BYTES);
            while (nl_recv(fd, buf.data(), buf.size(), MSG_DONTWAIT) == NL_FRAME_BYTES) {
                KAVO_AUD_FPGA_CH ch;
                std::memcpy(&ch, buf.data() + 16, sizeof ch);
                firsts.push_back(ch.sample[0]);
            }
            return firsts;
        };
        // One wake's worth of frames: {0} for one frame per wake, {0, 48, 96, 144} for four.
        std::vector<uint32_t> expected;
        for (unsigned k = 0; k < perWake; ++k)
            expected.push_back(k * spf);
        for (int fd : members)
            EXPECT_EQ(expected, queued(fd)) << "the frames queued for a member when its second wake begins";

        // Granted while the second wake is under way, so after the third wake's first frame began (at
        // the second wake's due time).
        const int late = join(uint8_t(base + 2));
        {
            std::lock_guard<std::mutex> lock(m);
            released = true;
        }
        cv.notify_all();
        std::vector<uint8_t> f = receivePastOverrun(late, 2000);
        ASSERT_EQ(size_t(NL_FRAME_BYTES), f.size());
        KAVO_AUD_FPGA_CH ch;
        std::memcpy(&ch, f.data() + 16, sizeof ch);
        // With four frames per wake the third wake starts at sample 384. That frame had already
        // begun when the channel was granted, so the first one allowed is the next, at 432; with
        // one frame per wake the limit is 96 and the first allowed is 144.
        EXPECT_GT(ch.sample[0], 2 * perWake * spf) << "a frame that began before the channel was granted";
        // The source uses this round's locals, so streaming has to end within the round. It is
        // stopped before `m` is taken because the source needs that lock to finish.
        driver->stopStreaming();

        std::lock_guard<std::mutex> lock(m);
        for (const auto& a : asked) {
            // For sample 240 with four frames per wake, 240 / 48 / 4 is wake 1, due no sooner than
            // (1 + 1) * 4 * 1000 = 8000 microseconds. `start` was read before streaming began, so
            // the measured times can be too long but not too short.
            const uint64_t wake = a.first / spf / perWake;
            EXPECT_GE(a.second, int64_t((wake + 1) * perWake * periodUs))
                << "the frame of sample " << a.first << " was made before its wake was due";
        }
    }
}

} // namespace

// What another user could have prepared at ROOT/netlink before the driver starts: the driver refuses
// to serve there (one who may write below netlink/ can take a route's socket name and its frames).
TEST(DriverDirectory, RefusesARendezvousThatIsNotOursAlone)
{
    struct Case {
        const char* what;
        void (*prepare)(const std::string& root, const std::string& elsewhere);
        const char* said;
    };
    const Case cases[] = {
        {"a link to a directory elsewhere",
         [](const std::string& root, const std::string& elsewhere) {
             ASSERT_EQ(0, symlink(elsewhere.c_str(), (root + "/netlink").c_str()));
         },
         "symbolic link"},
        {"a directory every user may write",
         [](const std::string& root, const std::string&) {
             // The mode is set in a second step because the umask trims what mkdir is given; with
             // a umask of 022, asking for 0777 would leave 0755.
             ASSERT_EQ(0, mkdir((root + "/netlink").c_str(), 0700));
             ASSERT_EQ(0, chmod((root + "/netlink").c_str(), 0777));
         },
         "open to other users"},
        {"a directory others may read",
         [](const std::string& root, const std::string&) {
             ASSERT_EQ(0, mkdir((root + "/netlink").c_str(), 0700));
             ASSERT_EQ(0, chmod((root + "/netlink").c_str(), 0755));
         },
         "open to other users"},
        {"a regular file",
         [](const std::string& root, const std::string&) {
             FILE* f = std::fopen((root + "/netlink").c_str(), "w");
             ASSERT_NE(nullptr, f);
             std::fclose(f);
         },
         "not a directory"},
        {"a protocol's directory that is a link",
         [](const std::string& root, const std::string& elsewhere) {
             // The outer directory is in order here, so the refusal has to come from the check of
             // the protocol's own directory.
             ASSERT_EQ(0, mkdir((root + "/netlink").c_str(), 0700));
             ASSERT_EQ(0, symlink(elsewhere.c_str(), (root + "/netlink/24").c_str()));
         },
         "netlink/24"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir root("audio-driver-dir");
        TempDir elsewhere("audio-driver-elsewhere");
        c.prepare(root.path(), elsewhere.path());
        try {
            FpgaDriver driver(root.path());
            ADD_FAILURE() << "the driver served " << root.path() << "/netlink";
        } catch (const std::runtime_error& e) {
            // The reason must be in the message; a driver that failed to start for some other
            // cause does not pass.
            EXPECT_NE(nullptr, std::strstr(e.what(), c.said)) << e.what();
        }
        struct stat st;
        EXPECT_NE(0, lstat((elsewhere.path() + "/kernel").c_str(), &st)) << "nothing made through the link";
        EXPECT_NE(0, lstat((elsewhere.path() + "/present").c_str(), &st)) << "nothing made through the link";
        // Cleans up after whichever case ran. unlink removes a link itself, not its target, and
        // fails on a real directory, which is left to rmdir. The inner entry goes first because
        // rmdir needs an empty directory.
        unlink((root.path() + "/netlink/24").c_str());
        unlink((root.path() + "/netlink").c_str());
        rmdir((root.path() + "/netlink").c_str());
    }
}

// Root can hand the directory to someone else, as another user would have made it.
TEST(DriverDirectory, RefusesARendezvousOfAnotherUser)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "only root can make a directory that belongs to another user";
    TempDir root("audio-driver-dir");
    const std::string dir = root.path() + "/netlink";
    ASSERT_EQ(0, mkdir(dir.c_str(), 0700));
    // The mode stays 0700, so the owner is the one thing wrong with this directory.
    ASSERT_EQ(0, chown(dir.c_str(), 65534, 65534));
    try {
        FpgaDriver driver(root.path());
        ADD_FAILURE() << "the driver served a directory of user 65534";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(nullptr, std::strstr(e.what(), "belongs to user 65534")) << e.what();
    }
    rmdir(dir.c_str());
}

TEST(DriverDirectory, MakesTheRendezvousForItsUserAlone)
{
    TempDir root("audio-driver-dir");
    // With no umask to trim it, the mode found below is the one the driver itself chose. The umask
    // belongs to the whole process, so it is put back before the first check that could leave the
    // test.
    const mode_t before = umask(0);
    FpgaDriver driver(root.path());
    umask(before);
    struct stat st;
    ASSERT_EQ(0, lstat((root.path() + "/netlink").c_str(), &st));
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // The mask 07777 includes the set-id and sticky bits, so those must be clear as well.
    EXPECT_EQ(0700u, st.st_mode & 07777);
    EXPECT_EQ(geteuid(), st.st_uid);
}
