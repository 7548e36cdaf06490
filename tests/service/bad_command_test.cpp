// Commands from outside the service: any header, any length, any payload. None may change anything it
// should not, read past its copy, leak, or stop the service.
#include <gtest/gtest.h>

#include <map>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "instrument_fixture.h"
#include "sim_bus.h"

namespace {

std::map<std::string, uint32_t> registers(const RegisterBank& bank)
{
    std::map<std::string, uint32_t> all;
    for (const std::string& name : RegisterBank::names())
        if (!RegisterBank::isCoefficientFile(name))
            all[name] = bank.get(name);
    return all;
}

// A message whose header claims `length` words, carrying `words` after the header. The buffer always
// holds what the header claims, since the bus copies exactly that.
Message claimed(uint32_t code, uint16_t length, std::vector<uint32_t> words)
{
    words.resize(length > 4 ? length - 4 : 0, 0xFFFFFFFFu);
    Message msg(simbus::serviceCpu(), uint32_t(AUDIO_SYSTEM) << 24 | code, words);
    msg.setWord(0, uint32_t(simbus::serviceCpu()) << 16 | length);
    return msg;
}

struct ShortCase {
    const char* name;
    uint32_t code;
    uint16_t length; // in words, header included
};

void PrintTo(const ShortCase& c, std::ostream* os) { *os << c.name; }

// Each command one word short of what it reads (or shorter than a header), all payload bits set.
const ShortCase short_cases[] = {
    {"LengthZero", AUD_SPKR_TS, 0},
    {"LengthOne", AUD_SPKR_TS, 1},
    {"LengthThree", AUD_CODEC_INIT, 3},
    {"SpeakerSlotWithoutPayload", AUD_SPKR_TS, 4},
    {"SpeakerVolumeWithoutPayload", AUD_SPKR_VOL, 4},
    {"MicBoostWithoutPayload", AUD_MIC_20DB, 4},
    {"GainWithoutPayload", AUD_SPKR_GAIN, 4},
    {"HostPathWithoutPayload", AUD_HOST_SPKR, 4},
    {"InputSelectWithoutPayload", AUD_TS10_INPUT, 4},
    {"ScaleWithOneWord", AUD_TS_SCALE, 5},
    {"FilterSourceWithOneWord", AUD_FILTER_SRC, 5},
    {"SumAddWithOneWord", AUD_SUMSLOT_ADD, 5},
    {"SumGainWithOneWord", AUD_SUMSLOT_GAIN, 5},
    {"SumClearWithoutPayload", AUD_SUMSLOT_CLR, 4},
    {"FilterLoadWithoutCoefficients", AUD_FILTER_LOAD, 5},
    {"FilterLoadOneCoefficientShort", AUD_FILTER_LOAD, 39},
    {"OutputRouteThreeWords", AUD_OUTPUT_ROUTE, 7},
    {"InputRouteWithoutPayload", AUD_INPUT_ROUTE, 4},
};

class ShortCommand : public ServiceTest, public ::testing::WithParamInterface<ShortCase> {};

TEST_P(ShortCommand, IsDiscardedWithoutEffect)
{
    const ShortCase& c = GetParam();
    send(AUD_SUMSLOT_ADD, {0, 3}); // a state that a stray clear or add would change
    auto before = registers(instrument->bank);

    Message msg = claimed(c.code, c.length, {0});
    sendRaw(msg);

    EXPECT_EQ(registers(instrument->bank), before);
    EXPECT_EQ(OutputRoute::Scaling[0].load(), 0);
    send(AUD_SPKR_TS, {21}); // and the service goes on
    EXPECT_EQ(reg("kavoac97/out_slot1"), 21u);
}

INSTANTIATE_TEST_SUITE_P(Table, ShortCommand, ::testing::ValuesIn(short_cases),
                         [](const ::testing::TestParamInfo<ShortCase>& info) { return info.param.name; });

TEST_F(ServiceTest, OversizedCommandReadsOnlyItsOwnWords)
{
    // A full-size message: 5004 words, the first payload word the timeslot.
    std::vector<uint32_t> words(5000, 0x55555555u);
    words[0] = 30;
    Message msg(simbus::serviceCpu(), uint32_t(AUDIO_SYSTEM) << 24 | AUD_SPKR_TS, words);
    sendRaw(msg);
    EXPECT_EQ(reg("kavoac97/out_slot1"), 30u);
}

TEST_F(ServiceTest, ReservedHeaderWordsAndSourceAreNotExamined)
{
    Message msg(simbus::serviceCpu(), uint32_t(AUDIO_SYSTEM) << 24 | AUD_DEMOD_TS, {9});
    msg.data()[0] = 0xEE; // src
    msg.setWord(1, 0xFFFFFFFF);
    msg.setWord(2, 0xFFFFFFFF);
    sendRaw(msg);
    EXPECT_EQ(reg("kavoac97/out_slot2"), 9u);
}

// Random commands of every kind that does not open output routes (those have suites of their own),
// with random lengths and payloads, sent as a flood. The service must survive them all.
TEST_F(ServiceTest, FloodOfRandomCommandsLeavesTheServiceRunning)
{
    const uint32_t codes[] = {AUD_SPKR_STATE,    AUD_SPKR_VOL,    AUD_DEMOD_STATE,  AUD_DEMOD_LEV,   AUD_CODEC_INIT,
                              AUD_TS10_GAIN,     AUD_TS11_GAIN,   AUD_MIC_20DB,     AUD_SPKR_GAIN,   AUD_DEMOD_GAIN,
                              AUD_FILTER_LOAD,   AUD_AFCTR_SRC,   AUD_TS_SCALE,     AUD_AFCTR_START, AUD_SPKR_TS,
                              AUD_DEMOD_TS,      AUD_TS10_INPUT,  AUD_TS11_INPUT,   AUD_FILTER_SRC,  AUD_INPUT_ROUTE,
                              AUD_SUMSLOT_ADD,   AUD_SUMSLOT_CLR, AUD_SUMSLOT_GAIN, AUD_HOST_SPKR,   AUD_HOST_DEMOD,
                              AUD_SQUELCH_STATE, 0x020009,        0x030007,         0x01FFFF,        0x0000FF};
    std::mt19937 rng(20261222);
    std::uniform_int_distribution<int> pick(0, int(sizeof(codes) / sizeof(codes[0])) - 1);
    std::uniform_int_distribution<int> length(0, 48);
    std::uniform_int_distribution<int> kind(0, 3);
    for (int n = 0; n < 3000; ++n) {
        std::vector<uint32_t> words(48);
        for (uint32_t& w : words) {
            switch (kind(rng)) {
            case 0:
                w = rng();
                break;
            case 1:
                w = rng() % 70;
                break;
            case 2:
                w = 0xFFFFFFFFu - rng() % 3;
                break;
            default:
                w = 0x80000000u | (rng() % 40);
                break;
            }
        }
        Message msg = claimed(codes[pick(rng)], uint16_t(length(rng)), words);
        client->send(msg.hdr(), 0);
    }
    drain();
    EXPECT_EQ(simbus::droppedMessages(), 0u);

    send(AUD_SPKR_TS, {44});
    EXPECT_EQ(reg("kavoac97/out_slot1"), 44u);
}

} // namespace
