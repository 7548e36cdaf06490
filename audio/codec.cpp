// Codec control: the commands that set one codec register, initialisation, the speaker and demod gains,
// and the host-audio paths. The codec registers are the only record of these settings; every change is
// one read-modify-write, or the write of a whole value.
#include <cstdint>

#include "audio.h"
#include "codec_commands.h"

namespace {
constexpr uint32_t LEFT_FIELD = 0x1F00;  // bits 12..8: speaker side
constexpr uint32_t RIGHT_FIELD = 0x001F; // bits 4..0: demod side
constexpr uint32_t MUTE = 0x8000;
constexpr int ZERO_DB_ATTENUATION = 8;

// How a command's payload word becomes the bits it adds to the register.
uint32_t MutedWhenOff(uint32_t state) { return state == 0 ? MUTE : 0; }
uint32_t LeftFive(uint32_t v) { return (v << 8) & LEFT_FIELD; }
uint32_t RightFive(uint32_t v) { return v & RIGHT_FIELD; }
uint32_t LeftFour(uint32_t v) { return (v << 8) & 0x0F00; }
uint32_t RightFour(uint32_t v) { return v & 0x000F; }
uint32_t BoostWhenOn(uint32_t on) { return MUTE | (on != 0 ? 0x0040 : 0); }
// The record inputs are CODEC_INPUTS values, not register codes; any other value means the microphone.
uint32_t Ts10Input(uint32_t input) { return input == AUD_AUX1 ? 0x0300 : input == AUD_PHONE ? 0x0700 : 0; }
uint32_t Ts11Input(uint32_t input) { return input == AUD_AUX2 ? 0x0003 : input == AUD_PHONE ? 0x0007 : 0; }
uint32_t Whole(uint32_t v) { return v; }

struct CodecCommand {
    uint32_t code;
    ProcFile AudioBase::*reg;
    uint32_t kept;                // bits of the register's value that survive; 0: written whole, not read
    uint32_t (*placed)(uint32_t); // the bits the payload word adds
};

const CodecCommand kCodecCommands[] = {
    {AUD_SPKR_STATE, &AudioBase::CodecMstrVol, 0x7FFF, MutedWhenOff},
    {AUD_SQUELCH_STATE, &AudioBase::CodecMstrVol, 0x7FFF, MutedWhenOff},
    {AUD_SPKR_VOL, &AudioBase::CodecMstrVol, 0x8000, LeftFive},
    {AUD_DEMOD_STATE, &AudioBase::CodecLoVol, 0x7FFF, MutedWhenOff},
    {AUD_DEMOD_LEV, &AudioBase::CodecLoVol, 0x8000, RightFive},
    {AUD_TS10_GAIN, &AudioBase::CodecRecGain, 0xF0FF, LeftFour},
    {AUD_TS11_GAIN, &AudioBase::CodecRecGain, 0xFFF0, RightFour},
    {AUD_MIC_20DB, &AudioBase::CodecMicVol, 0xFFBF, BoostWhenOn},
    {AUD_TS10_INPUT, &AudioBase::CodecRecSel, 0xF8FF, Ts10Input},
    {AUD_TS11_INPUT, &AudioBase::CodecRecSel, 0xFFF8, Ts11Input},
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
        added = attenuation << 8;
    } else {
        kept = LEFT_FIELD;
        added = attenuation;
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
