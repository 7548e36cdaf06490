// Codec control: initialisation, the speaker and demod gains, and the host-audio paths. The codec
// registers are the only record of these settings; every change is one read-modify-write.
#include <cstdint>

#include "audio.h"

namespace {
constexpr uint32_t LEFT_FIELD = 0x1F00;  // bits 12..8: speaker side
constexpr uint32_t RIGHT_FIELD = 0x001F; // bits 4..0: demod side
constexpr uint32_t MUTE = 0x8000;
constexpr int ZERO_DB_ATTENUATION = 8;
} // namespace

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
