// Codec commands: each one is a read-modify-write of one register with fixed masks.
#include <gtest/gtest.h>

#include <ostream>

#include <utility>
#include <vector>

#include "instrument_fixture.h"

namespace {

// Checks how codec commands change the simulated codec registers, mostly through one table. A row
// seeds registers, sends its commands through the service in order, and then compares the
// registers it lists with the expected values. Nothing is reseeded between the commands of a row,
// so a later command works on what an earlier one left. A separate test sends nothing and reads
// the registers as the service's start left them.
struct Command {
    uint32_t code;
    // Words that follow the message header. A negative argument is stored as its two's complement
    // word, so -4 travels as 0xFFFFFFFC; AUD_CODEC_INIT takes none.
    std::vector<uint32_t> payload;
};

struct CodecCase {
    // Becomes part of the googletest test name, so it must be unique in the table and hold only
    // letters, digits and underscores.
    const char* name;
    // Left empty where the command overwrites the whole register, since the old value then cannot
    // matter.
    std::vector<std::pair<const char*, uint32_t>> before;
    std::vector<Command> commands;
    // Only registers listed here are compared. To prove that one is left alone, seed it and list
    // it again with the same value, as the codec init row does with mstr_vol.
    std::vector<std::pair<const char*, uint32_t>> after;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const CodecCase& c, std::ostream* os) { *os << c.name; }

// Seeds have bits set outside the field under test, so a mask that is too wide or too narrow shows
// up. Volume 0x25 is cut to 0x25 & 0x1F = 5 and lands in bits 8 to 12, giving 0x0500. Gains are
// clamped to 0..8 and stored as 8 minus the gain: 3 gives 5, -4 gives 8, 12 gives 0. In lni_vol
// each host path that is off holds 0x1F in its own half, and bit 15 joins them only when both are
// off: 0x9F1F.
const CodecCase codec_cases[] = {
    {"SpeakerOffThenVolumeKeepsItOff",
     {{"kavoac97/mstr_vol", 0x001F}},
     {{AUD_SPKR_STATE, {0}}, {AUD_SPKR_VOL, {3}}},
     {{"kavoac97/mstr_vol", 0x8300}}},
    {"SpeakerOnClearsMuteOnly",
     {{"kavoac97/mstr_vol", 0xFFFF9F1F}},
     {{AUD_SPKR_STATE, {7}}},
     {{"kavoac97/mstr_vol", 0x1F1F}}},
    {"SquelchActsAsSpeakerState",
     {{"kavoac97/mstr_vol", 0x0A0A}},
     {{AUD_SQUELCH_STATE, {0}}},
     {{"kavoac97/mstr_vol", 0x8A0A}}},
    {"VolumeCutToFiveBits", {{"kavoac97/mstr_vol", 0x0000}}, {{AUD_SPKR_VOL, {0x25}}}, {{"kavoac97/mstr_vol", 0x0500}}},
    {"VolumeClearsRightField", {{"kavoac97/mstr_vol", 0x801F}}, {{AUD_SPKR_VOL, {1}}}, {{"kavoac97/mstr_vol", 0x8100}}},
    {"DemodOffAndOn", {{"kavoac97/lno_vol", 0x0005}}, {{AUD_DEMOD_STATE, {0}}}, {{"kavoac97/lno_vol", 0x8005}}},
    {"DemodOn", {{"kavoac97/lno_vol", 0x8005}}, {{AUD_DEMOD_STATE, {1}}}, {{"kavoac97/lno_vol", 0x0005}}},
    {"DemodLevelToRightFieldClearsLeft",
     {{"kavoac97/lno_vol", 0x9F00}},
     {{AUD_DEMOD_LEV, {0x3F}}},
     {{"kavoac97/lno_vol", 0x801F}}},
    {"SpeakerGainKeepsDemodField",
     {{"kavoac97/pcm_vol", 0x8808}},
     {{AUD_SPKR_GAIN, {3}}},
     {{"kavoac97/pcm_vol", 0x0508}}},
    {"DemodGainKeepsSpeakerField",
     {{"kavoac97/pcm_vol", 0x0808}},
     {{AUD_DEMOD_GAIN, {3}}},
     {{"kavoac97/pcm_vol", 0x0805}}},
    {"NegativeGainClampsToZero",
     {{"kavoac97/pcm_vol", 0x0008}},
     {{AUD_SPKR_GAIN, {uint32_t(-4)}}},
     {{"kavoac97/pcm_vol", 0x0808}}},
    {"LargeGainClampsToEight", {{"kavoac97/pcm_vol", 0x0808}}, {{AUD_SPKR_GAIN, {12}}}, {{"kavoac97/pcm_vol", 0x0008}}},
    {"Ts10GainCutToFourBits",
     {{"kavoac97/rec_gain", 0x0005}},
     {{AUD_TS10_GAIN, {0x12}}},
     {{"kavoac97/rec_gain", 0x0205}}},
    {"Ts11GainCutToFourBits",
     {{"kavoac97/rec_gain", 0x0A00}},
     {{AUD_TS11_GAIN, {0x1F}}},
     {{"kavoac97/rec_gain", 0x0A0F}}},
    {"MicBoostOff", {{"kavoac97/mic_vol", 0x0040}}, {{AUD_MIC_20DB, {0}}}, {{"kavoac97/mic_vol", 0x8000}}},
    {"MicBoostOn", {{"kavoac97/mic_vol", 0x0040}}, {{AUD_MIC_20DB, {1}}}, {{"kavoac97/mic_vol", 0x8040}}},
    {"MicBoostOffWithBit15AlreadySet",
     {{"kavoac97/mic_vol", 0x8040}},
     {{AUD_MIC_20DB, {0}}},
     {{"kavoac97/mic_vol", 0x8000}}},
    {"MicBoostClearsBitsAbove15",
     {{"kavoac97/mic_vol", 0xFFFF0041}},
     {{AUD_MIC_20DB, {1}}},
     {{"kavoac97/mic_vol", 0x8041}}},
    {"Ts10Aux1", {{"kavoac97/rec_sel", 0x0007}}, {{AUD_TS10_INPUT, {AUD_AUX1}}}, {{"kavoac97/rec_sel", 0x0307}}},
    {"Ts10Phone", {{"kavoac97/rec_sel", 0x0000}}, {{AUD_TS10_INPUT, {AUD_PHONE}}}, {{"kavoac97/rec_sel", 0x0700}}},
    {"Ts10Aux2MeansMic",
     {{"kavoac97/rec_sel", 0x0707}},
     {{AUD_TS10_INPUT, {AUD_AUX2}}},
     {{"kavoac97/rec_sel", 0x0007}}},
    {"Ts10MicIsMic", {{"kavoac97/rec_sel", 0x0707}}, {{AUD_TS10_INPUT, {AUD_MIC}}}, {{"kavoac97/rec_sel", 0x0007}}},
    {"Ts11Aux2", {{"kavoac97/rec_sel", 0x0700}}, {{AUD_TS11_INPUT, {AUD_AUX2}}}, {{"kavoac97/rec_sel", 0x0703}}},
    {"Ts11Phone", {{"kavoac97/rec_sel", 0x0000}}, {{AUD_TS11_INPUT, {AUD_PHONE}}}, {{"kavoac97/rec_sel", 0x0007}}},
    {"Ts11Aux1MeansMic",
     {{"kavoac97/rec_sel", 0x0707}},
     {{AUD_TS11_INPUT, {AUD_AUX1}}},
     {{"kavoac97/rec_sel", 0x0700}}},
    {"HostPathsInTurn", {{"kavoac97/lni_vol", 0x0000}}, {{AUD_HOST_SPKR, {0}}}, {{"kavoac97/lni_vol", 0x1F00}}},
    {"HostPathsBothOffSetsMute",
     {{"kavoac97/lni_vol", 0x0000}},
     {{AUD_HOST_SPKR, {0}}, {AUD_HOST_DEMOD, {0}}},
     {{"kavoac97/lni_vol", 0x9F1F}}},
    {"HostSpeakerOffWithDemodAlreadyOffSetsMute",
     {{"kavoac97/lni_vol", 0x001F}},
     {{AUD_HOST_SPKR, {0}}},
     {{"kavoac97/lni_vol", 0x9F1F}}},
    {"HostDemodOffWithSpeakerAlreadyOffSetsMute",
     {{"kavoac97/lni_vol", 0x1F00}},
     {{AUD_HOST_DEMOD, {0}}},
     {{"kavoac97/lni_vol", 0x9F1F}}},
    {"HostSpeakerOnReducesDemodField",
     {{"kavoac97/lni_vol", 0x0000}},
     {{AUD_HOST_SPKR, {0}}, {AUD_HOST_DEMOD, {0}}, {AUD_HOST_SPKR, {1}}},
     {{"kavoac97/lni_vol", 0x001F}}},
    {"HostDemodOnReducesSpeakerField",
     {{"kavoac97/lni_vol", 0x9F1F}},
     {{AUD_HOST_DEMOD, {1}}},
     {{"kavoac97/lni_vol", 0x1F00}}},
    {"HostDemodOffKeepsOtherBits",
     {{"kavoac97/lni_vol", 0x0040}},
     {{AUD_HOST_DEMOD, {0}}},
     {{"kavoac97/lni_vol", 0x005F}}},
    {"SpeakerSlotWrittenWhole", {}, {{AUD_SPKR_TS, {0xDEADBEEF}}}, {{"kavoac97/out_slot1", 0xDEADBEEF}}},
    {"DemodSlotWrittenWhole", {}, {{AUD_DEMOD_TS, {27}}}, {{"kavoac97/out_slot2", 27}}},
    {"CodecInitWritesFiveRegisters",
     {{"kavoac97/reset", 0},
      {"kavoac97/pwr_ctrl", 0},
      {"kavoac97/pcm_vol", 0x1F1F},
      {"kavoac97/rec_gain", 0x0F0F},
      {"kavoac97/gp", 0},
      {"kavoac97/mstr_vol", 0x1234}},
     {{AUD_CODEC_INIT, {}}},
     {{"kavoac97/reset", 1},
      {"kavoac97/pwr_ctrl", 0x8000},
      {"kavoac97/pcm_vol", 0x0808},
      {"kavoac97/rec_gain", 0},
      {"kavoac97/gp", 0x0100},
      {"kavoac97/mstr_vol", 0x1234}}},
};

class CodecCommand : public ServiceTest, public ::testing::WithParamInterface<CodecCase> {};

TEST_P(CodecCommand, LeavesRegistersAsExpected)
{
    const CodecCase& c = GetParam();
    // Seeding has to follow the fixture's start, which writes codec registers itself and would
    // otherwise overwrite these values.
    for (const auto& r : c.before)
        setReg(r.first, r.second);
    // The checks below read the registers without waiting, so they rely on each command having
    // taken effect when send returns.
    for (const Command& cmd : c.commands)
        send(cmd.code, cmd.payload);
    // EXPECT rather than ASSERT, so one wrong register does not hide the others; the name tells
    // which one failed.
    for (const auto& r : c.after)
        EXPECT_EQ(reg(r.first), r.second) << r.first;
}

INSTANTIATE_TEST_SUITE_P(Table, CodecCommand, ::testing::ValuesIn(codec_cases),
                         [](const ::testing::TestParamInfo<CodecCase>& info) { return info.param.name; });

// The expected values match those of the CodecInitWritesFiveRegisters row, so a change to the init
// sequence must be made in both places.
TEST_F(ServiceTest, CodecIsInitialisedAtStart)
{
    EXPECT_EQ(reg("kavoac97/reset"), 1u);
    EXPECT_EQ(reg("kavoac97/pwr_ctrl"), 0x8000u);
    // Gain 0 in both the speaker and the demod field, as 8 minus 0 is 8.
    EXPECT_EQ(reg("kavoac97/pcm_vol"), 0x0808u);
    EXPECT_EQ(reg("kavoac97/rec_gain"), 0u);
    EXPECT_EQ(reg("kavoac97/gp"), 0x0100u);
    // Nothing else of the codec is touched.
    for (const char* name : {"kavoac97/mstr_vol", "kavoac97/lno_vol", "kavoac97/mic_vol", "kavoac97/lni_vol",
                             "kavoac97/rec_sel", "kavoac97/out_slot1", "kavoac97/out_slot2"})
        EXPECT_EQ(reg(name), RegisterBank::powerOnValue(name)) << name;
}

} // namespace
