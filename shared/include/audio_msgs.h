// Audio command codes and the records of the audio system's bus messages.
//
// Codes are values of the 24-bit `cmd` of a command word whose `sys` is AUDIO_SYSTEM: group in bits
// 23..16, number within the group in bits 7..0.
#pragma once

#include <cstddef>
#include <cstdint>

#include "dispatcher.h"
#include "types.h"

// The group numbers 1, 2 and 4 are single bits, so a plain AND tells the group of a code: 0x02000D
// & AUDIO_ROUTE_MASK is 0x020000, while with either of the other two masks it is 0. A new group
// needs a free bit, not just the next number.
constexpr uint32_t AUDIO_CTRL_MASK = 0x010000;
constexpr uint32_t AUDIO_ROUTE_MASK = 0x020000;
constexpr uint32_t AUDIO_GROUP_MASK = 0x040000;
constexpr uint32_t AUDIO_LAST = 0xFF;
// Clears the number within the group and keeps everything above it. Being 32 bits wide, it also
// keeps the system byte of a full command word: 0x0A02000D becomes 0x0A020000.
constexpr uint32_t AUDIO_CMD_MASK = 0xFFFFFF00u;

// Control group: codec settings, filter coefficients, scaling, report.
constexpr uint32_t AUD_SPKR_STATE = 0x010001;
constexpr uint32_t AUD_SPKR_VOL = 0x010002;
constexpr uint32_t AUD_DEMOD_STATE = 0x010003;
constexpr uint32_t AUD_DEMOD_LEV = 0x010004;
constexpr uint32_t AUD_CODEC_INIT = 0x010005;
constexpr uint32_t AUD_TS10_GAIN = 0x010006;
constexpr uint32_t AUD_TS11_GAIN = 0x010007;
constexpr uint32_t AUD_MIC_20DB = 0x010008;
constexpr uint32_t AUD_SPKR_GAIN = 0x010009;
constexpr uint32_t AUD_DEMOD_GAIN = 0x01000A;
constexpr uint32_t AUD_FILTER_LOAD = 0x01000B;
constexpr uint32_t AUD_AFCTR_SRC = 0x01000C;
constexpr uint32_t AUD_AFCTR_GET = 0x01000D;
constexpr uint32_t AUD_AFCTR_RES = 0x01000E;
constexpr uint32_t AUD_TS_SCALE = 0x01000F;
constexpr uint32_t AUD_AFCTR_START = 0x010010;
constexpr uint32_t AUD_AFCTR_STOP = 0x010011;
constexpr uint32_t AUD_AFCTR_OFFSET = 0x010012;
constexpr uint32_t AUD_TDM_REPORT = 0x010013;

// Route group: timeslot routing, summing, streams.
constexpr uint32_t AUD_SPKR_TS = 0x020001;
constexpr uint32_t AUD_DEMOD_TS = 0x020002;
constexpr uint32_t AUD_TS10_INPUT = 0x020003;
constexpr uint32_t AUD_TS11_INPUT = 0x020004;
constexpr uint32_t AUD_FILTER_SRC = 0x020005;
constexpr uint32_t AUD_INPUT_ROUTE = 0x020006;
constexpr uint32_t AUD_OUTPUT_ROUTE = 0x020007;
constexpr uint32_t AUD_CLEAR_ROUTE = 0x020008;
// The number 0x020009 is not used here, so the codes of this group have a gap and cannot serve as
// a dense table index.
constexpr uint32_t AUD_SUMSLOT_ADD = 0x02000A;
constexpr uint32_t AUD_SUMSLOT_CLR = 0x02000B;
constexpr uint32_t AUD_SUMSLOT_GAIN = 0x02000C;
constexpr uint32_t AUD_HOST_SPKR = 0x02000D;
constexpr uint32_t AUD_HOST_DEMOD = 0x02000E;
constexpr uint32_t AUD_SQUELCH_STATE = 0x02000F;

// Data group.
constexpr uint32_t AUD_DATA = 0x040001;
constexpr uint32_t AUD_AFCTR_DATA = 0x040002;
constexpr uint32_t AUD_VOCSTAT_REQ = 0x040003;
constexpr uint32_t AUD_VOCSTAT_REP = 0x040004;

// Analogue inputs of AUD_TS10_INPUT and AUD_TS11_INPUT.
enum CODEC_INPUTS { AUD_AUX1 = 0, AUD_AUX2 = 1, AUD_MIC = 2, AUD_PHONE = 3 };

// The audio block of an AUD_DATA message (bytes 16-35 of the message).
struct AUDIO_DATA {
    // The be_ fields hold big-endian bytes and convert on each read or write; copying the raw
    // bytes into a plain integer would give swapped values on a little-endian host.
    be_u32 SampleRate;
    uint8_t Chan;
    uint8_t SourceSlot;
    be_u16 Len;
    // Three bytes, most significant first. A larger value loses its top byte without notice:
    // 0x12345678 is stored as 0x345678.
    be_u24 Format;
    // Fills the word that Format begins, which puts MaxValue at byte 12.
    uint8_t Reserved0;
    be_i32 MaxValue;
    be_u32 Timestamp;
};
// Behind a 16-byte header these 20 bytes end at byte 36, where the records below that carry the
// block there continue. A change of size would shift their later fields.
static_assert(sizeof(AUDIO_DATA) == 20, "AUDIO_DATA is 20 bytes");
static_assert(offsetof(AUDIO_DATA, SampleRate) == 0, "AUDIO_DATA.SampleRate");
static_assert(offsetof(AUDIO_DATA, Chan) == 4, "AUDIO_DATA.Chan");
static_assert(offsetof(AUDIO_DATA, SourceSlot) == 5, "AUDIO_DATA.SourceSlot");
static_assert(offsetof(AUDIO_DATA, Len) == 6, "AUDIO_DATA.Len");
static_assert(offsetof(AUDIO_DATA, Format) == 8, "AUDIO_DATA.Format");
static_assert(offsetof(AUDIO_DATA, Reserved0) == 11, "AUDIO_DATA.Reserved0");
static_assert(offsetof(AUDIO_DATA, MaxValue) == 12, "AUDIO_DATA.MaxValue");
static_assert(offsetof(AUDIO_DATA, Timestamp) == 16, "AUDIO_DATA.Timestamp");

// Enumerations that client records carry in 4-byte fields.
enum AUDIO_TYPES {
    FM_TYPE = 0,
    AM_TYPE = 1,
    FGEN_TYPE = 2,
    AUD1_TYPE = 3,
    AUD2_TYPE = 4,
    AUDBAL_TYPE = 5,
    MIC_TYPE = 6,
    GEN_MOD_TYPE = 7
};
// Travels through be_enum, whose Word32 accepts only 4-byte types, so this enumeration and
// TONE_MOVEMENT must keep that size. Reading one copies the bits without a range check: a received
// 9 comes out as 9, and a switch over the type needs a default.
enum DECODE_TYPES { DCS_DECODE = 0, DCSINV_DECODE = 1, SINGLE_TONE_DECODE = 2, DTMF_DECODE = 3 };
enum TONE_MOVEMENT { TONE_ABSENT = 0, TONE_PRESENT = 1, TONE_START = 2, TONE_STOP = 3 };
enum VSTAT { VOC_NO_BOARD = 0, VOC_P25_BOARD = 1, VOC_UNK_BOARD = 2 };
enum AFCRES { AFCTR_RES_ONE = 0, AFCTR_RES_TENTH = 1 };

// Records of the instrument's other programs. The audio service neither builds nor reads them.
struct AUDIO_DATA_MSG {
    // A default-built header zeroes src and the reserved words but leaves dst, length and cmd
    // unset, so they must be filled before sending. Its const src also means that a record with a
    // header can be copy-constructed but not assigned.
    DispatcherHdr Header;
    AUDIO_DATA Audio;
    // sizeof already counts one sample, so n samples take 36 + 4n bytes: ten make 76 bytes, a
    // header length of 19 words.
    be_i32 Payload[1]; // the first of a tail of samples
};

struct AUDIO_TIME_MSG {
    DispatcherHdr Header;
    AUDIO_DATA Audio;
    be_i32 Min;
    be_i32 Max;
    be_f32 Avg;
    // An 8-byte aligned double. Avg ends at byte 48, so no gap opens before it; the record's size
    // is rounded up from 60 to 64 bytes for the same alignment.
    be_f64 Var;
    be_i32 Offset;
};

struct AUDIO_FREQ_MSG {
    DispatcherHdr Header;
    // The three doubles come straight after the header, which moves Audio to byte 40. Code that
    // expects the audio block at byte 16, as in the other records that carry one, would read
    // TotalPower instead.
    be_f64 TotalPower;
    be_f64 SignalPower;
    be_f64 TotalBinPower;
    AUDIO_DATA Audio;
};

struct AUDIO_HIST_MSG {
    DispatcherHdr Header;
    AUDIO_DATA Audio;
    be_u32 AboveCount;
    be_u32 BelowCount;
    // The two counts push this tail to byte 44, so n entries take 44 + 4n bytes.
    be_i32 Payload[1];
};

struct AUDIO_SPEC_MSG {
    DispatcherHdr Header;
    AUDIO_DATA Audio;
    // Starts at byte 36 like the tail of AUDIO_DATA_MSG but holds floats. Read through the wrong
    // record, 1.0 would appear as the integer 1065353216, so the command has to decide which
    // record applies.
    be_f32 Payload[1];
};

struct AUDIO_FC_MSG {
    DispatcherHdr Header;
    be_i32 Data;
    be_i32 CntrNo;
};

struct AUDIO_VBSTAT {
    DispatcherHdr Header;
    be_i32 Slot0;
    be_i32 Slot1;
    be_i32 Slot2;
};

struct DECODE_ENABLE {
    DispatcherHdr Header;
    be_i32 Enable;
    be_i32 Channel;
    be_enum<DECODE_TYPES> Type;
};

// Has no header of its own: it is a 12-byte part nested in TONE_DATA, where it fills bytes 4 to
// 15.
struct DURATION {
    be_i32 start;
    be_i32 stop;
    be_f32 duration;
};

struct TONE_DATA {
    be_f32 freq;
    DURATION duration;
    be_f32 level;
    be_enum<TONE_MOVEMENT> movement;
};

struct DECODE_DATA_MSG {
    DispatcherHdr Header;
    be_i32 Channel;
    be_enum<DECODE_TYPES> Type;
    be_i32 Data;
    be_i32 ToneNum;
    // The nested tone runs from byte 32 to 55, which makes the whole message 56 bytes, or 14
    // words.
    TONE_DATA Tone;
};

// These checks stop the build when a field is added, resized or moved. The offsets are what
// programs on both ends of the bus agree on, so a failing check calls for restoring the layout,
// not for adjusting the number.
static_assert(sizeof(AUDIO_DATA_MSG) == 40 && offsetof(AUDIO_DATA_MSG, Audio) == 16 &&
                  offsetof(AUDIO_DATA_MSG, Payload) == 36,
              "AUDIO_DATA_MSG layout");
static_assert(sizeof(AUDIO_TIME_MSG) == 64 && offsetof(AUDIO_TIME_MSG, Audio) == 16 &&
                  offsetof(AUDIO_TIME_MSG, Min) == 36 && offsetof(AUDIO_TIME_MSG, Max) == 40 &&
                  offsetof(AUDIO_TIME_MSG, Avg) == 44 && offsetof(AUDIO_TIME_MSG, Var) == 48 &&
                  offsetof(AUDIO_TIME_MSG, Offset) == 56,
              "AUDIO_TIME_MSG layout");
static_assert(sizeof(AUDIO_FREQ_MSG) == 64 && offsetof(AUDIO_FREQ_MSG, TotalPower) == 16 &&
                  offsetof(AUDIO_FREQ_MSG, SignalPower) == 24 && offsetof(AUDIO_FREQ_MSG, TotalBinPower) == 32 &&
                  offsetof(AUDIO_FREQ_MSG, Audio) == 40,
              "AUDIO_FREQ_MSG layout");
static_assert(sizeof(AUDIO_HIST_MSG) == 48 && offsetof(AUDIO_HIST_MSG, Audio) == 16 &&
                  offsetof(AUDIO_HIST_MSG, AboveCount) == 36 && offsetof(AUDIO_HIST_MSG, BelowCount) == 40 &&
                  offsetof(AUDIO_HIST_MSG, Payload) == 44,
              "AUDIO_HIST_MSG layout");
static_assert(sizeof(AUDIO_SPEC_MSG) == 40 && offsetof(AUDIO_SPEC_MSG, Audio) == 16 &&
                  offsetof(AUDIO_SPEC_MSG, Payload) == 36,
              "AUDIO_SPEC_MSG layout");
static_assert(sizeof(AUDIO_FC_MSG) == 24 && offsetof(AUDIO_FC_MSG, Data) == 16 && offsetof(AUDIO_FC_MSG, CntrNo) == 20,
              "AUDIO_FC_MSG layout");
static_assert(sizeof(AUDIO_VBSTAT) == 28 && offsetof(AUDIO_VBSTAT, Slot0) == 16 &&
                  offsetof(AUDIO_VBSTAT, Slot1) == 20 && offsetof(AUDIO_VBSTAT, Slot2) == 24,
              "AUDIO_VBSTAT layout");
static_assert(sizeof(DECODE_ENABLE) == 28 && offsetof(DECODE_ENABLE, Enable) == 16 &&
                  offsetof(DECODE_ENABLE, Channel) == 20 && offsetof(DECODE_ENABLE, Type) == 24,
              "DECODE_ENABLE layout");
static_assert(sizeof(DURATION) == 12 && offsetof(DURATION, start) == 0 && offsetof(DURATION, stop) == 4 &&
                  offsetof(DURATION, duration) == 8,
              "DURATION layout");
static_assert(sizeof(TONE_DATA) == 24 && offsetof(TONE_DATA, freq) == 0 && offsetof(TONE_DATA, duration) == 4 &&
                  offsetof(TONE_DATA, level) == 16 && offsetof(TONE_DATA, movement) == 20,
              "TONE_DATA layout");
static_assert(sizeof(DECODE_DATA_MSG) == 56 && offsetof(DECODE_DATA_MSG, Channel) == 16 &&
                  offsetof(DECODE_DATA_MSG, Type) == 20 && offsetof(DECODE_DATA_MSG, Data) == 24 &&
                  offsetof(DECODE_DATA_MSG, ToneNum) == 28 && offsetof(DECODE_DATA_MSG, Tone) == 32,
              "DECODE_DATA_MSG layout");
