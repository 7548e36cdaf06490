// Input routes: AUD_DATA blocks from a bus client, through the service's data callback, to the
// simulated FPGA audio driver on protocols 26..29.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "audio.h"
#include "instrument_fixture.h"
#include "nlsock.h"
#include "sim_bus.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::internal::CaptureStderr;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStderr;
using ::testing::internal::GetCapturedStdout;

constexpr uint32_t kDataWord = uint32_t(AUDIO_SYSTEM) << 24 | AUD_DATA;

size_t occurrences(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// Sample k of a test block: every byte differs, so order and byte order both show.
uint32_t sample(size_t k) { return uint32_t(0x01020304u + 0x11111111u * uint32_t(k % 7) + uint32_t(k)); }

// An AUD_DATA message whose header counts `carried` samples and whose audio block announces `len`.
Message dataMessage(uint8_t chan, uint32_t len, size_t carried)
{
    std::vector<uint32_t> payload(5 + carried);
    payload[0] = 48000;                                            // SampleRate
    payload[1] = uint32_t(chan) << 24 | 7u << 16 | (len & 0xFFFF); // Chan, SourceSlot, Len
    for (size_t k = 0; k < carried; ++k)
        payload[5 + k] = sample(k);
    return Message(simbus::serviceCpu(), kDataWord, payload);
}

// The first `n` samples of a message as it carries them: a datagram must equal these bytes.
std::vector<uint8_t> carriedBytes(Message& msg, size_t n)
{
    const uint8_t* p = msg.data() + 36;
    return std::vector<uint8_t>(p, p + 4 * n);
}

struct Tap : auddata_callback {
    using auddata_callback::auddata_callback;
    using auddata_callback::callback;
};

class InputRoutes : public ServiceTest {
protected:
    FpgaDriver& driver() { return instrument->driver; }

    void route(int ts, int chan, int enable = 1)
    {
        send(AUD_INPUT_ROUTE, {uint32_t(ts & 0xFF) << 16 | uint32_t(enable & 0xFF) << 8 | uint32_t(chan & 0xFF)});
    }

    int32_t channelOf(int ts) { return service->InRoute[ts]->ChannelNo.load(); }

    // Sends the message and waits until the data callback has handed it back to the bus.
    void block(Message& msg) { sendRaw(msg); }

    // Everything sent to the driver before this has been recorded once this returns: the driver
    // takes all protocols from one queue in order. Uses route 3 on channel 255 for the marker.
    void settle()
    {
        route(3, 255);
        size_t before = driver().datagramCount(29);
        Message marker = dataMessage(255, 1, 1);
        block(marker);
        ASSERT_TRUE(driver().waitForDatagrams(29, before + 1));
        route(3, 255, 0);
    }

    size_t count(int protocol) { return driver().datagramCount(protocol); }
};

TEST_F(InputRoutes, EachBlockIsOneDatagramOfItsSamplesByteForByte)
{
    route(0, 5);
    struct Case {
        uint32_t len;
        size_t sent;
    };
    const Case cases[] = {{1, 1}, {48, 48}, {384, 384}, {8191, 8191}, {8192, 8192}, {8193, 8192}, {12000, 8192}};
    size_t n = 0;
    for (const Case& c : cases) {
        Message msg = dataMessage(5, c.len, c.len);
        block(msg);
        ASSERT_TRUE(driver().waitForDatagrams(26, ++n)) << "Len " << c.len;
        FpgaDriver::Datagram d = driver().datagram(26, n - 1);
        EXPECT_EQ(4 * c.sent, d.length) << "Len " << c.len;
        EXPECT_TRUE(d.bytes == carriedBytes(msg, c.sent)) << "Len " << c.len;
        EXPECT_EQ(uint32_t(getpid()), d.port);
        EXPECT_EQ(int(c.sent), service->InRoute[0]->SampleSize);
    }
    for (int p : {27, 28, 29})
        EXPECT_EQ(0u, count(p));
}

TEST_F(InputRoutes, AnEmptyBlockIsAnEmptyDatagram)
{
    route(2, 9);
    Message msg = dataMessage(9, 0, 0);
    block(msg);
    ASSERT_TRUE(driver().waitForDatagrams(28, 1));
    EXPECT_EQ(0u, driver().datagram(28, 0).length);
    EXPECT_EQ(0, service->InRoute[2]->SampleSize);
}

TEST_F(InputRoutes, AnEmptyBlockRefusedByTheKernelLeavesTheRouteOpen)
{
    route(2, 9);
    driver().refuseEmptyDatagrams(true);
    Message empty = dataMessage(9, 0, 0);
    CaptureStdout();
    CaptureStderr();
    block(empty);
    EXPECT_EQ("", GetCapturedStdout());
    EXPECT_EQ("", GetCapturedStderr());
    Message after = dataMessage(9, 3, 3);
    block(after);
    ASSERT_TRUE(driver().waitForDatagrams(28, 1)) << "the route closed on the refused empty datagram";
    EXPECT_TRUE(driver().datagram(28, 0).bytes == carriedBytes(after, 3));

    // Only an empty datagram is excused: any other failed send still closes the route for good.
    driver().setTaking(28, false);
    CaptureStdout();
    CaptureStderr();
    block(after);
    EXPECT_EQ("Send failed...", GetCapturedStdout());
    EXPECT_EQ("error : Connection refused\n", GetCapturedStderr());
    driver().setTaking(28, true);
    block(after);
    settle();
    EXPECT_EQ(1u, count(28));
}

TEST_F(InputRoutes, AChannelOnTwoRoutesGoesToBothInRouteOrder)
{
    route(2, 5);
    route(0, 5);
    for (int i = 0; i < 3; ++i) {
        Message msg = dataMessage(5, 10 + i, 10 + i);
        block(msg);
    }
    ASSERT_TRUE(driver().waitForDatagrams(26, 3));
    ASSERT_TRUE(driver().waitForDatagrams(28, 3));
    auto d26 = driver().datagrams(26);
    auto d28 = driver().datagrams(28);
    for (int i = 0; i < 3; ++i) {
        EXPECT_LT(d26[i].seq, d28[i].seq) << "block " << i << ": protocol 26 first";
        if (i > 0) {
            EXPECT_LT(d28[i - 1].seq, d26[i].seq);
        }
        EXPECT_EQ(d26[i].bytes, d28[i].bytes);
        EXPECT_EQ(size_t(4 * (10 + i)), d26[i].bytes.size());
    }
    settle();
    EXPECT_EQ(0u, count(27));
}

TEST_F(InputRoutes, BlocksOfChannelsNoRouteCarriesAreHandedBackUnsent)
{
    route(1, 3);
    Message other = dataMessage(4, 16, 16);
    block(other);
    settle();
    for (int p : {26, 27, 28})
        EXPECT_EQ(0u, count(p));
    EXPECT_EQ(-1, service->InRoute[0]->ChannelNo.load());
}

TEST_F(InputRoutes, ChannelSettingsFollowTheCommands)
{
    struct Step {
        int ts, chan, enable;
        int32_t expect[4];
    };
    const Step steps[] = {
        {1, 3, 1, {-1, 3, -1, -1}},   {1, 5, 1, {-1, 5, -1, -1}}, // a new channel replaces the old one
        {1, 4, 0, {-1, 5, -1, -1}},                               // disabling another channel changes nothing
        {0, 5, 1, {5, 5, -1, -1}},                                // one channel on several routes
        {1, 5, 0, {5, -1, -1, -1}},                               // disabling the channel it carries clears it
        {4, 7, 1, {5, -1, -1, -1}},                               // no route 4
        {255, 7, 1, {5, -1, -1, -1}}, {2, 0, 7, {5, -1, 0, -1}},  // any non-zero enable enables; channel 0 is a channel
        {2, 0, 0, {5, -1, -1, -1}},
    };
    for (const Step& s : steps) {
        route(s.ts, s.chan, s.enable);
        for (int n = 0; n < 4; ++n)
            EXPECT_EQ(s.expect[n], channelOf(n))
                << "after route " << s.ts << " chan " << s.chan << " enable " << s.enable << ", route " << n;
    }

    // The settings take effect for the blocks: channel 3 is gone from route 1, channel 5 is on route 0.
    Message three = dataMessage(3, 2, 2);
    Message five = dataMessage(5, 3, 3);
    block(three);
    block(five);
    settle();
    EXPECT_EQ(0u, count(27));
    ASSERT_EQ(1u, count(26));
    EXPECT_EQ(12u, driver().datagram(26, 0).length);
}

TEST_F(InputRoutes, ClearLeavesNoChannelAndEverySocketAsItWas)
{
    for (int n = 0; n < 4; ++n)
        route(n, 20 + n);
    // An output route whose release answer the driver holds: while the clear waits for it, the input
    // routes must still carry their channels, since the output routes go first.
    const int kOutSlot = 6;
    send(AUD_OUTPUT_ROUTE, {uint32_t(kClientCpu) << 24 | 1u << 16 | 1u << 8 | 9u, 48u << 16 | kOutSlot << 8, 0, 0});
    ASSERT_TRUE(driver().waitForMembers(FpgaDriver::kRegistrationProtocol, driver().groupForSlot(kOutSlot), 1));
    driver().pushAnswer(NL_DEREG_REQUEST, FpgaDriver::Answer::accept().late());
    Message clear(simbus::serviceCpu(), uint32_t(AUDIO_SYSTEM) << 24 | AUD_CLEAR_ROUTE, {});
    client->send(clear.hdr(), 0);
    ASSERT_TRUE(driver().waitForHeld(1));
    for (int n = 0; n < 4; ++n)
        EXPECT_EQ(20 + n, channelOf(n)) << "route " << n << " cleared before the output routes were destroyed";
    driver().releaseAllHeld();
    drain();
    for (int n = 0; n < 4; ++n)
        EXPECT_EQ(-1, channelOf(n));

    // The sockets are still open: routes set again carry blocks at once.
    for (int n = 0; n < 3; ++n)
        route(n, 20);
    Message msg = dataMessage(20, 4, 4);
    block(msg);
    for (int p : {26, 27, 28})
        EXPECT_TRUE(driver().waitForDatagrams(p, 1)) << "protocol " << p;
}

// What the bus never gives the data callback, the callback still handles: other commands, another
// system byte.
TEST_F(InputRoutes, TheCallbackLooksAtTheCommandNotTheSystem)
{
    route(0, 6);
    Tap tap(service);
    Message notData = dataMessage(6, 4, 4);
    notData.setWord(3, uint32_t(AUDIO_SYSTEM) << 24 | AUD_SPKR_STATE);
    EXPECT_EQ(1, tap.callback(notData.hdr()));
    Message otherSystem = dataMessage(6, 4, 4);
    otherSystem.setWord(3, 0x0B000000u | AUD_DATA);
    EXPECT_EQ(1, tap.callback(otherSystem.hdr()));
    ASSERT_TRUE(driver().waitForDatagrams(26, 1));
    settle();
    EXPECT_EQ(1u, count(26));
    EXPECT_TRUE(driver().datagram(26, 0).bytes == carriedBytes(otherSystem, 4));
}

// Len and the header's length disagree, or the message cannot even hold its audio block: the callback
// reads nothing beyond the message (the bus delivers exactly `length` words, so ASan would see it) and
// sends exactly the samples it took.
TEST_F(InputRoutes, BlocksAreBoundedByWhatTheMessageCarries)
{
    route(1, 8);
    struct Case {
        uint16_t words; // header length
        uint32_t len;   // announced samples
        size_t sent;
    };
    const Case cases[] = {
        {19, 100, 10},            // Len beyond the message: the samples it carries
        {9, 5, 0},                // no sample carried
        {9 + 9000, 0xFFFF, 8192}, // both beyond 8192
        {9 + 20, 3, 3},           // more carried than announced
    };
    size_t n = 0;
    for (const Case& c : cases) {
        Message msg = dataMessage(8, c.len, c.words - 9);
        block(msg);
        ASSERT_TRUE(driver().waitForDatagrams(27, ++n));
        FpgaDriver::Datagram d = driver().datagram(27, n - 1);
        EXPECT_EQ(4 * c.sent, d.length) << "length " << c.words << " Len " << c.len;
        EXPECT_TRUE(d.bytes == carriedBytes(msg, c.sent));
    }

    // Too short for the audio block (and even for the header): handed back without effect.
    for (uint16_t words : {0, 3, 4, 5, 6, 7, 8}) {
        Message msg = dataMessage(8, 2, 2);
        msg.setWord(0, uint32_t(simbus::serviceCpu()) << 16 | words);
        block(msg);
    }
    settle();
    EXPECT_EQ(n, count(27));
}

TEST_F(InputRoutes, ManyLargeBlocksOnAllRoutesAllArrive)
{
    for (int r = 0; r < 4; ++r)
        route(r, 1);
    constexpr int kBlocks = 200;
    Message msg = dataMessage(1, 8192, 8192);
    CaptureStdout();
    for (int i = 0; i < kBlocks; ++i)
        client->send(msg.hdr(), 0);
    drain();
    for (int p = 26; p <= 29; ++p)
        EXPECT_TRUE(driver().waitForDatagrams(p, kBlocks)) << "protocol " << p;
    EXPECT_EQ("", GetCapturedStdout());
    EXPECT_EQ(size_t(kBlocks), count(26));
}

TEST_F(InputRoutes, AFailedSendClosesThatRouteForGood)
{
    route(0, 5);
    route(1, 5);
    driver().setTaking(26, false);
    Message first = dataMessage(5, 4, 4);
    CaptureStdout();
    CaptureStderr();
    block(first);
    std::string out = GetCapturedStdout();
    std::string err = GetCapturedStderr();
    EXPECT_EQ("Send failed...", out);
    EXPECT_EQ("error : Connection refused\n", err);
    EXPECT_TRUE(driver().waitForDatagrams(27, 1)) << "the other route still sends";

    // The driver takes datagrams again, but the route stays closed and silent.
    driver().setTaking(26, true);
    CaptureStdout();
    CaptureStderr();
    for (int i = 0; i < 3; ++i) {
        Message later = dataMessage(5, 4, 4);
        block(later);
    }
    settle();
    EXPECT_EQ("", GetCapturedStdout());
    EXPECT_EQ("", GetCapturedStderr());
    EXPECT_EQ(0u, count(26));
    EXPECT_EQ(4u, count(27));
    // Settings still apply to it, to no effect.
    route(0, 9);
    EXPECT_EQ(9, channelOf(0));
}

TEST_F(InputRoutes, ASendOfANegativeCountIsRefusedWithoutClosing)
{
    route(2, 4);
    uint32_t w = 0;
    EXPECT_EQ(-1, service->InRoute[2]->SocketSend(&w, -1));
    EXPECT_EQ(0, service->InRoute[2]->SocketSend(&w, 1));
    EXPECT_TRUE(driver().waitForDatagrams(28, 1));
}

// Creation failures, with the service's start-up; the routes that fail stay in the table.
class InputRouteCreation : public InputRoutes {
protected:
    void SetUp() override { prepare(); }
};

TEST_F(InputRouteCreation, AProtocolWithoutDriverLeavesItsRouteWithoutSocket)
{
    driver().setAbsent(27, true);
    CaptureStdout();
    CaptureStderr();
    startService();
    std::string out = GetCapturedStdout();
    std::string err = GetCapturedStderr();
    EXPECT_EQ(1u,
              occurrences(out,
                          "InputRoute::SocketCreate error opening socket\n"
                          "InputRoute::InputRoute Error couldn't create socket\n"))
        << out;
    EXPECT_EQ(1u, occurrences(out, "InputRoute::InputRoute Error couldn't create socket\n")) << out;
    EXPECT_THAT(err, Not(HasSubstr("netlink bind failed")));

    // Route 1 takes settings and drops its blocks silently; the others work.
    route(1, 2);
    route(0, 2);
    EXPECT_EQ(2, channelOf(1));
    CaptureStdout();
    Message msg = dataMessage(2, 3, 3);
    block(msg);
    EXPECT_EQ("", GetCapturedStdout());
    EXPECT_TRUE(driver().waitForDatagrams(26, 1));
    EXPECT_EQ(-1, service->InRoute[1]->SocketSend(nullptr, 0));
}

class InputRouteBind : public InputRouteCreation {
protected:
    // Starts the service while binds on `protocol` fail, and checks what it reports and keeps.
    void expectBindFailure(int protocol, const std::string& reason)
    {
        CaptureStdout();
        CaptureStderr();
        startService();
        std::string out = GetCapturedStdout();
        std::string err = GetCapturedStderr();
        EXPECT_EQ(1u, occurrences(err, "netlink bind failed: " + reason + "\n")) << err;
        EXPECT_EQ(1u, occurrences(out, "InputRoute::InputRoute Error couldn't create socket\n")) << out;
        EXPECT_EQ(0u, occurrences(out, "InputRoute::SocketCreate error opening socket")) << out;

        int ts = protocol - 26;
        route(ts, 6);
        EXPECT_EQ(6, channelOf(ts));
        EXPECT_EQ(-1, service->InRoute[ts]->SocketSend(nullptr, 0));
    }
};

TEST_F(InputRouteBind, RefusedByTheProtocol)
{
    driver().refuseBinds(28);
    expectBindFailure(28, "Operation not permitted");
}

TEST_F(InputRouteBind, PortIdAlreadyTaken)
{
    // Another socket of this process already holds the port id on that protocol.
    int squatter = nl_socket(AF_NETLINK, SOCK_DGRAM, 29);
    ASSERT_GE(squatter, 0);
    sockaddr_nl a;
    std::memset(&a, 0, sizeof a);
    a.nl_family = AF_NETLINK;
    a.nl_pid = uint32_t(getpid());
    ASSERT_EQ(0, nl_bind(squatter, &a));
    expectBindFailure(29, "Address already in use");
    nl_close(squatter);
}

} // namespace
