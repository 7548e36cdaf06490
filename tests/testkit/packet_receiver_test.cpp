// The test kit's receiver of AUD_DATA: what it reads of each packet, whole or cut short, and what it
// counts. Tests of the routes read every packet through it, so a packet it misreads would pass them.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "audio.h"
#include "instrument.h"
#include "packet_receiver.h"
#include "sim_bus.h"

namespace {

constexpr uint8_t kReceiverCpu = PARAM_DSP;
constexpr uint8_t kSenderCpu = HOST;
constexpr uint32_t kDataWord = uint32_t(AUDIO_SYSTEM) << 24 | AUD_DATA;

struct Case {
    const char* name;
    std::vector<uint32_t> payload; // the words after the header
    uint8_t chan;
    uint8_t sourceSlot;
    uint16_t len;
    uint32_t format;
    int32_t maxValue;
    uint32_t timestamp;
    std::vector<uint32_t> samples;
};

const Case kCases[] = {
    {"Whole",
     {48000, 7u << 24 | 5u << 16 | 3, 0x123456u << 8 | 0xEE, 0xFFFFFFFDu, 1000, 11, 12, 13},
     7,
     5,
     3,
     0x123456,
     -3,
     1000,
     {11, 12, 13}},
    {"HeaderOnly", {}, 0, 0, 0, 0, 0, 0, {}},
    {"CutInTheAudioBlock", {48000, 9u << 24 | 2}, 9, 0, 2, 0, 0, 0, {}},
    {"LenBeyondWhatTheMessageHolds", {48000, 4u << 24 | 100, 0, 0, 0, 21}, 4, 0, 100, 0, 0, 0, {21}},
};

TEST(PacketReceiver, ReadsEachPacketThroughTheRecordAsFarAsTheMessageHoldsIt)
{
    testkit::PacketReceiver receiver(kReceiverCpu);
    Dispatcher* sender = simbus::openEndpoint(kSenderCpu);
    size_t sent = 0;
    size_t samples = 0;
    for (const Case& c : kCases) {
        BusMessage msg(kReceiverCpu, kDataWord, c.payload);
        ASSERT_EQ(sender->send(msg.hdr(), 0), 0) << c.name;
        ASSERT_TRUE(receiver.waitFor(++sent)) << c.name;
        samples += c.len;

        const testkit::Packet p = receiver.packets().back();
        EXPECT_EQ(p.raw.size(), 16 + 4 * c.payload.size()) << c.name;
        EXPECT_EQ(p.dst(), kReceiverCpu) << c.name;
        EXPECT_EQ(p.cmd(), kDataWord) << c.name;
        EXPECT_EQ(p.chan(), c.chan) << c.name;
        EXPECT_EQ(p.sourceSlot(), c.sourceSlot) << c.name;
        EXPECT_EQ(p.len(), c.len) << c.name;
        EXPECT_EQ(p.format(), c.format) << c.name;
        EXPECT_EQ(p.maxValue(), c.maxValue) << c.name;
        EXPECT_EQ(p.timestamp(), c.timestamp) << c.name;
        EXPECT_EQ(p.samples(), c.samples) << c.name;
        EXPECT_EQ(receiver.packets(c.chan).back().raw, p.raw) << c.name;
        EXPECT_EQ(receiver.samples(), samples) << c.name;
    }
    // Counted per channel as read.
    EXPECT_EQ(receiver.count(), sent);
    for (int chan : {0, 4, 7, 9})
        EXPECT_EQ(receiver.count(chan), 1u) << "channel " << chan;
    simbus::closeEndpoint(sender);
}

} // namespace
