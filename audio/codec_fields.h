// The fields of the codec registers the service sets, named once: the service writes them (codec.cpp)
// and reports them (report.cpp); the tools decode them (register view, state document) and the
// simulated instrument plays them (matrix model) from the same names. An internal header, never
// installed.
#pragma once

#include <cstdint>

// Bits low .. low + width - 1 of a 16-bit codec register.
struct CodecField {
    unsigned low;
    unsigned width;

    constexpr uint32_t mask() const { return ((1u << width) - 1u) << low; }
    // The field's value in `reg`.
    constexpr uint32_t of(uint32_t reg) const { return (reg >> low) & ((1u << width) - 1u); }
    // `value` in the field's place, cut to its width.
    constexpr uint32_t placed(uint32_t value) const { return (value << low) & mask(); }
    // Every bit of the register but the field's.
    constexpr uint32_t others() const { return 0xFFFFu & ~mask(); }
};

// mstr_vol, lno_vol, mic_vol, rec_gain, lni_vol: set, the register's path is muted.
constexpr CodecField CODEC_MUTE{15, 1};
// The speaker's (left) and the demod output's (right) five bits: mstr_vol's attenuation, lno_vol's
// level, pcm_vol's gains (attenuation from the 0 dB point 8), lni_vol's host paths (all set: off).
constexpr CodecField CODEC_LEFT_FIVE{8, 5};
constexpr CodecField CODEC_RIGHT_FIVE{0, 5};
// rec_gain: the gains of timeslots 10 (left) and 11 (right).
constexpr CodecField CODEC_TS10_GAIN{8, 4};
constexpr CodecField CODEC_TS11_GAIN{0, 4};
// rec_sel: the record inputs of timeslots 10 (left) and 11 (right), as the codec codes them.
constexpr CodecField CODEC_TS10_INPUT{8, 3};
constexpr CodecField CODEC_TS11_INPUT{0, 3};
// The codec's codes of the record inputs in a CODEC_TS1x_INPUT field.
constexpr uint32_t CODEC_REC_MIC = 0;
constexpr uint32_t CODEC_REC_AUX = 3;
constexpr uint32_t CODEC_REC_PHONE = 7;
// mic_vol: the microphone's 20 dB boost.
constexpr CodecField CODEC_MIC_BOOST{6, 1};
