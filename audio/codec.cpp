// Codec control: the commands that set one codec register, initialisation, the speaker and demod gains,
// and the host-audio paths. The codec registers are the only record of these settings; every change is
// one read-modify-write, or the write of a whole value.
#include <cstdint>

#include "audio.h"
#include "codec_commands.h"
#include "codec_fields.h"

namespace {
constexpr uint32_t LEFT_FIELD = CODEC_LEFT_FIVE.mask();   // bits 12..8: speaker side
constexpr uint32_t RIGHT_FIELD = CODEC_RIGHT_FIVE.mask(); // bits 4..0: demod side
constexpr uint32_t MUTE = CODEC_MUTE.mask();
constexpr int ZERO_DB_ATTENUATION = 8;

// How a command's payload word becomes the bits it adds to the register.
uint32_t MutedWhenOff(uint32_t state) { return state == 0 ? MUTE : 0; }
uint32_t LeftFive(uint32_t v) { return CODEC_LEFT_FIVE.placed(v); }
uint32_t RightFive(uint32_t v) { return CODEC_RIGHT_FIVE.placed(v); }
uint32_t LeftFour(uint32_t v) { return CODEC_TS10_GAIN.placed(v); }
uint32_t RightFour(uint32_t v) { return CODEC_TS11_GAIN.placed(v); }
uint32_t BoostWhenOn(uint32_t on) { return MUTE | CODEC_MIC_BOOST.placed(on != 0 ? 1 : 0); }
// The record inputs are CODEC_INPUTS values, not register codes; any other value means the microphone.
uint32_t Ts10Input(uint32_t input)
{
    return CODEC_TS10_INPUT.placed(input == AUD_AUX1        ? CODEC_REC_AUX
                                       : input == AUD_PHONE ? CODEC_REC_PHONE
                                                            : CODEC_REC_MIC);
}
uint32_t Ts11Input(uint32_t input)
{
    return CODEC_TS11_INPUT.placed(input == AUD_AUX2        ? CODEC_REC_AUX
                                       : input == AUD_PHONE ? CODEC_REC_PHONE
                                                            : CODEC_REC_MIC);
}
uint32_t Whole(uint32_t v) { return v; }

struct CodecCommand {
    uint32_t code;
    ProcFile AudioBase::*reg;
    uint32_t kept;                // bits of the register's value that survive; 0: written whole, not read
    uint32_t (*placed)(uint32_t); // the bits the payload word adds
};

const CodecCommand kCodecCommands[] = {
    {AUD_SPKR_STATE, &AudioBase::CodecMstrVol, CODEC_MUTE.others(), MutedWhenOff},
    {AUD_SQUELCH_STATE, &AudioBase::CodecMstrVol, CODEC_MUTE.others(), MutedWhenOff},
    {AUD_SPKR_VOL, &AudioBase::CodecMstrVol, MUTE, LeftFive},
    {AUD_DEMOD_STATE, &AudioBase::CodecLoVol, CODEC_MUTE.others(), MutedWhenOff},
    {AUD_DEMOD_LEV, &AudioBase::CodecLoVol, MUTE, RightFive},
    {AUD_TS10_GAIN, &AudioBase::CodecRecGain, CODEC_TS10_GAIN.others(), LeftFour},
    {AUD_TS11_GAIN, &AudioBase::CodecRecGain, CODEC_TS11_GAIN.others(), RightFour},
    {AUD_MIC_20DB, &AudioBase::CodecMicVol, CODEC_MIC_BOOST.others(), BoostWhenOn},
    {AUD_TS10_INPUT, &AudioBase::CodecRecSel, CODEC_TS10_INPUT.others(), Ts10Input},
    {AUD_TS11_INPUT, &AudioBase::CodecRecSel, CODEC_TS11_INPUT.others(), Ts11Input},
    {AUD_SPKR_TS, &AudioBase::PcSpkr, 0, Whole},
    {AUD_DEMOD_TS, &AudioBase::DemodOut, 0, Whole},
};
} // namespace

void SetCodecRegister(AudioBase& base, uint32_t code, uint32_t value)
{
    for (const CodecCommand& c : kCodecCommands) {
        if (c.code != code)
            continue;
        ProcFile& reg = base.*c.reg;
        reg.write(c.kept == 0 ? c.placed(value) : (reg.read() & c.kept) | c.placed(value));
        return;
    }
}

void AudioBase::InitCODEC()
{
    CodecReset.write(1);
    CodecPower.write(0x8000);
    CodecPcmOut.write(0x0808); // both gains at their 0 dB point, not muted
    CodecRecGain.write(0);
    CodecGen.write(0x0100);
}

void AudioBase::AddGain(int code, int val)
{
    if (val > ZERO_DB_ATTENUATION)
        val = ZERO_DB_ATTENUATION;
    if (val < 0)
        val = 0;
    const uint32_t attenuation = uint32_t(ZERO_DB_ATTENUATION - val);
    uint32_t kept;
    uint32_t added;
    if (code == int(AUD_SPKR_GAIN)) {
        kept = RIGHT_FIELD;
        added = CODEC_LEFT_FIVE.placed(attenuation);
    } else {
        kept = LEFT_FIELD;
        added = CODEC_RIGHT_FIVE.placed(attenuation);
    }
    CodecPcmOut.write((CodecPcmOut.read() & kept) + added);
}

void AudioBase::PCtoSpeaker(int state)
{
    const uint32_t old = CodecLiVol.read();
    if (state != 0) {
        CodecLiVol.write((old & RIGHT_FIELD) ? RIGHT_FIELD : 0);
    } else {
        uint32_t value = old | LEFT_FIELD;
        if (old & RIGHT_FIELD)
            value |= MUTE; // both host paths off
        CodecLiVol.write(value);
    }
}

void AudioBase::PCtoDemod(int state)
{
    const uint32_t old = CodecLiVol.read();
    if (state != 0) {
        CodecLiVol.write((old & LEFT_FIELD) ? LEFT_FIELD : 0);
    } else {
        uint32_t value = old | RIGHT_FIELD;
        if (old & LEFT_FIELD)
            value |= MUTE;
        CodecLiVol.write(value);
    }
}
