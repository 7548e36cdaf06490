// Bus records against golden byte images.
//
// Every image below is written out by hand, most significant byte first, as the controller lays the
// words out. The same expectations hold on a little-endian PC and on the big-endian controller build,
// so a field type that forgets to convert, converts twice, or writes past its bytes fails on one of them.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <type_traits>
#include <vector>

#include "audio.h"
#include "audio_msgs.h"
#include "dispatcher.h"
#include "output_route_words.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Writes each byte as two upper-case digits with single spaces between, so {0x0A, 0x02} becomes
// "0A 02" and zero bytes give an empty string. The golden strings below must follow exactly this
// format, because they are compared as text.
std::string hex(const void* data, size_t n)
{
    // Reading through uint8_t keeps every value in 0..255, so %02X yields exactly two digits and b
    // has room for them and the terminator. A signed char of 0x80 or above would be sign-extended
    // and print as more digits.
    const auto* p = static_cast<const uint8_t*>(data);
    std::string s;
    char b[4];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(b, sizeof b, "%02X", p[i]);
        if (i != 0)
            s += ' ';
        s += b;
    }
    return s;
}

std::string hex(const Bytes& b) { return hex(b.data(), b.size()); }

// Dumps the object's own storage, all sizeof(T) bytes of it. A record that gains padding or
// changes size therefore fails against its image even if every field still converts correctly.
template <typename T>
std::string hexOf(const T& rec)
{
    return hex(&rec, sizeof(T));
}

// Bytes as a receiver gets them from the bus, in storage aligned as a delivered message is, read through
// the record type the way the service reads a message.
template <typename T>
class Received {
public:
    // Storage covers the larger of the image and the record, rounded up to whole 8-byte units: a
    // 36-byte need takes (36 + 7) / 8 = 5 units, 40 bytes. The trailing () zeroes the array, so a
    // short image reads as zeros past its end instead of as stray memory.
    explicit Received(const Bytes& wire)
        : size_(wire.size() > sizeof(T) ? wire.size() : sizeof(T)), store_(new uint64_t[(size_ + 7) / 8]())
    {
        std::memcpy(store_.get(), wire.data(), wire.size());
    }
    // Views the stored bytes as a T without running a constructor, so a field such as src shows
    // what was sent, not a default. The pointer is good only while this Received object lives.
    const T* operator->() const { return reinterpret_cast<const T*>(store_.get()); }
    const T& operator*() const { return *operator->(); }

private:
    // Must stay declared before store_: members are initialised in declaration order, and the
    // array size is computed from this value.
    size_t size_;
    std::unique_ptr<uint64_t[]> store_;
};

// Shifts work on the value rather than on memory, so 0x0A020006 gives 0A 02 00 06 whatever the
// byte order of the machine running the test.
Bytes be32(uint32_t v) { return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)}; }

// Joins the parts in the order given, which lets a message image be written as header, audio block
// and samples on separate lines.
Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes all;
    for (const Bytes& p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

// ---------------------------------------------------------------------------------------------------
// DispatcherHdr

struct HeaderCase {
    // Handed to SCOPED_TRACE, so a failure inside the shared loop names the row it came from.
    const char* what;
    uint8_t dst;
    // Counted in 32-bit words with the header's own four included, so a bare header has length 4.
    uint16_t length;
    uint8_t sys;
    // The 24-bit code without its system byte; sys fills the top byte of the same word.
    uint32_t cmd;
    Bytes wire;
};

// Both header tests walk this table, one writing and one reading, so each row checks both
// directions. In the AUD_DATA rows the length is 4 header words, 5 audio block words and the
// samples: 4 + 5 + 256 = 265, which is 0x0109 and travels as 01 09.
const HeaderCase kHeaders[] = {
    {"bare header to HOST",
     HOST,
     4,
     AUDIO_SYSTEM,
     AUD_TDM_REPORT,
     {0x00, 0x01, 0x00, 0x04, 0, 0, 0, 0, 0, 0, 0, 0, 0x0A, 0x01, 0x00, 0x13}},
    {"AUD_DATA with 256 samples to PARAM_DSP",
     PARAM_DSP,
     265,
     AUDIO_SYSTEM,
     AUD_DATA,
     {0x00, 0x05, 0x01, 0x09, 0, 0, 0, 0, 0, 0, 0, 0, 0x0A, 0x04, 0x00, 0x01}},
    {"AUD_DATA with 5000 samples to FPGA_ZUV",
     FPGA_ZUV,
     5009,
     AUDIO_SYSTEM,
     AUD_DATA,
     {0x00, 0x07, 0x13, 0x91, 0, 0, 0, 0, 0, 0, 0, 0, 0x0A, 0x04, 0x00, 0x01}},
    {"AUD_INPUT_ROUTE",
     HOST,
     5,
     AUDIO_SYSTEM,
     AUD_INPUT_ROUTE,
     {0x00, 0x01, 0x00, 0x05, 0, 0, 0, 0, 0, 0, 0, 0, 0x0A, 0x02, 0x00, 0x06}},
    {"every bit of length and cmd set",
     0xFF,
     0xFFFF,
     MSGBUS_LUN15_SYSTEM,
     0xFFFFFF,
     {0x00, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}},
    {"bytes of length and cmd kept apart",
     PROTOCOL_L1TX,
     0x1234,
     MSGBUS_SYSTEM,
     0x56789A,
     {0x00, 0x04, 0x12, 0x34, 0, 0, 0, 0, 0, 0, 0, 0, 0xF0, 0x56, 0x78, 0x9A}},
};

TEST(RecordHeader, EncodesToGoldenBytes)
{
    for (const HeaderCase& c : kHeaders) {
        SCOPED_TRACE(c.what);
        // Only three fields are set afterwards; byte 0 and bytes 4 to 11 of the image rely on the
        // constructor having cleared src and the reserved words.
        DispatcherHdr h;
        h.dst = c.dst;
        h.length = c.length;
        h.cmd = DispatcherCmd(c.sys, c.cmd);
        EXPECT_EQ(hexOf(h), hex(c.wire));
    }
}

TEST(RecordHeader, DecodesGoldenBytes)
{
    for (const HeaderCase& c : kHeaders) {
        SCOPED_TRACE(c.what);
        Received<DispatcherHdr> h(c.wire);
        EXPECT_EQ(h->src, 0);
        EXPECT_EQ(h->dst, c.dst);
        EXPECT_EQ(h->length, c.length);
        EXPECT_EQ(h->cmd.sys, c.sys);
        EXPECT_EQ(h->cmd.cmd, c.cmd);
        // sys is widened before the shift because a uint8_t would promote to signed int, where
        // 0xFF << 24 does not fit. The shift binds tighter than the |, so no parentheses are
        // needed.
        EXPECT_EQ(h->cmd.word(), uint32_t(c.sys) << 24 | c.cmd);
    }
}

TEST(RecordHeader, DecodesFieldsThatThisServiceNeverSets)
{
    // Other programs on the bus may send a source and reserved words; a receiver reads them as sent.
    Received<DispatcherHdr> h(
        {0x5A, 0x01, 0x00, 0x04, 0x11, 0x22, 0x33, 0x44, 0x80, 0x00, 0x00, 0x01, 0x0A, 0x02, 0x00, 0x07});
    EXPECT_EQ(h->src, 0x5A);
    EXPECT_EQ(uint32_t(h->reserved1), 0x11223344u);
    EXPECT_EQ(uint32_t(h->reserved2), 0x80000001u);
    EXPECT_EQ(h->cmd.word(), 0x0A020007u);
}

TEST(RecordHeader, DefaultConstructionClearsSourceAndReservedWords)
{
    // Built over storage full of noise, as a header inside a reused buffer would be.
    alignas(DispatcherHdr) unsigned char storage[sizeof(DispatcherHdr)];
    // Any byte the constructor leaves untouched shows up as AA in the checks below, whereas fresh
    // memory might happen to be zero and hide it.
    std::memset(storage, 0xAA, sizeof storage);
    // Without parentheses after the type, this is default initialisation, so the language adds no
    // zeroing of its own. What is clear afterwards was cleared by the constructor and the member
    // initialisers.
    auto* h = new (storage) DispatcherHdr;
    EXPECT_EQ(h->src, 0);
    EXPECT_EQ(hex(storage, 1), "00");
    // Bytes 4 to 11 are the two reserved words. The destination, length and command bytes are not
    // checked here, since a sender sets those itself.
    EXPECT_EQ(hex(storage + 4, 8), "00 00 00 00 00 00 00 00");
    // The storage is a plain array, so nothing else would run the destructor of an object placed
    // in it.
    h->~DispatcherHdr();
}

// A header type may refuse assignment altogether; one that allows it must leave the source alone.
template <typename Hdr>
void expectAssignmentKeepsSource(const Hdr& from)
{
    // Because this is a template, the branch not taken is never instantiated, and a header type
    // without assignment still compiles. A plain if would fail to build for such a type.
    if constexpr (std::is_copy_assignable<Hdr>::value) {
        Hdr other;
        other = from;
        // other starts with source 0 while the caller passes a header with source 0x42, so a
        // copied source would be visible here.
        EXPECT_EQ(other.src, 0) << "assignment changed the source of a header";
    }
}

TEST(RecordHeader, SourceIsFixedAtConstructionAndSurvivesCopies)
{
    // decltype on the member's name gives its declared type, const included, so dropping the const
    // breaks the build rather than a run.
    static_assert(std::is_const<decltype(DispatcherHdr::src)>::value, "src is constant once constructed");
    static_assert(std::is_copy_constructible<DispatcherHdr>::value, "headers can be copied");

    // A nonzero source is needed to tell a copied source from one that was merely reset to its
    // default of 0.
    DispatcherHdr original(0x42);
    original.dst = HOST;
    original.length = 4;
    original.cmd = DispatcherCmd(AUDIO_SYSTEM, AUD_CLEAR_ROUTE);
    const DispatcherHdr copy(original);
    EXPECT_EQ(hexOf(copy), hexOf(original));
    // The comparison above only shows that the two objects agree; this literal also catches the
    // case where both hold the same wrong bytes.
    EXPECT_EQ(hexOf(copy), "42 01 00 04 00 00 00 00 00 00 00 00 0A 02 00 08");

    expectAssignmentKeepsSource(original);
}

// ---------------------------------------------------------------------------------------------------
// DispatcherCmd and the command codes

struct CodeCase {
    const char* name;
    // Holds no system byte: the test supplies AUDIO_SYSTEM, which becomes the leading 0A of word.
    uint32_t code;
    uint32_t word; // the command word as it travels with sys = AUDIO_SYSTEM
};

// The byte below the system byte is the group, 01, 02 or 04, and the last byte numbers the command
// within it. Numbers need not be consecutive: group 02 goes from 08 to 0A. A new code needs a row
// here to be covered, as nothing derives the list.
const CodeCase kCodes[] = {
    {"AUD_SPKR_STATE", AUD_SPKR_STATE, 0x0A010001},       {"AUD_SPKR_VOL", AUD_SPKR_VOL, 0x0A010002},
    {"AUD_DEMOD_STATE", AUD_DEMOD_STATE, 0x0A010003},     {"AUD_DEMOD_LEV", AUD_DEMOD_LEV, 0x0A010004},
    {"AUD_CODEC_INIT", AUD_CODEC_INIT, 0x0A010005},       {"AUD_TS10_GAIN", AUD_TS10_GAIN, 0x0A010006},
    {"AUD_TS11_GAIN", AUD_TS11_GAIN, 0x0A010007},         {"AUD_MIC_20DB", AUD_MIC_20DB, 0x0A010008},
    {"AUD_SPKR_GAIN", AUD_SPKR_GAIN, 0x0A010009},         {"AUD_DEMOD_GAIN", AUD_DEMOD_GAIN, 0x0A01000A},
    {"AUD_FILTER_LOAD", AUD_FILTER_LOAD, 0x0A01000B},     {"AUD_AFCTR_SRC", AUD_AFCTR_SRC, 0x0A01000C},
    {"AUD_AFCTR_GET", AUD_AFCTR_GET, 0x0A01000D},         {"AUD_AFCTR_RES", AUD_AFCTR_RES, 0x0A01000E},
    {"AUD_TS_SCALE", AUD_TS_SCALE, 0x0A01000F},           {"AUD_AFCTR_START", AUD_AFCTR_START, 0x0A010010},
    {"AUD_AFCTR_STOP", AUD_AFCTR_STOP, 0x0A010011},       {"AUD_AFCTR_OFFSET", AUD_AFCTR_OFFSET, 0x0A010012},
    {"AUD_TDM_REPORT", AUD_TDM_REPORT, 0x0A010013},       {"AUD_SPKR_TS", AUD_SPKR_TS, 0x0A020001},
    {"AUD_DEMOD_TS", AUD_DEMOD_TS, 0x0A020002},           {"AUD_TS10_INPUT", AUD_TS10_INPUT, 0x0A020003},
    {"AUD_TS11_INPUT", AUD_TS11_INPUT, 0x0A020004},       {"AUD_FILTER_SRC", AUD_FILTER_SRC, 0x0A020005},
    {"AUD_INPUT_ROUTE", AUD_INPUT_ROUTE, 0x0A020006},     {"AUD_OUTPUT_ROUTE", AUD_OUTPUT_ROUTE, 0x0A020007},
    {"AUD_CLEAR_ROUTE", AUD_CLEAR_ROUTE, 0x0A020008},     {"AUD_SUMSLOT_ADD", AUD_SUMSLOT_ADD, 0x0A02000A},
    {"AUD_SUMSLOT_CLR", AUD_SUMSLOT_CLR, 0x0A02000B},     {"AUD_SUMSLOT_GAIN", AUD_SUMSLOT_GAIN, 0x0A02000C},
    {"AUD_HOST_SPKR", AUD_HOST_SPKR, 0x0A02000D},         {"AUD_HOST_DEMOD", AUD_HOST_DEMOD, 0x0A02000E},
    {"AUD_SQUELCH_STATE", AUD_SQUELCH_STATE, 0x0A02000F}, {"AUD_DATA", AUD_DATA, 0x0A040001},
    {"AUD_AFCTR_DATA", AUD_AFCTR_DATA, 0x0A040002},       {"AUD_VOCSTAT_REQ", AUD_VOCSTAT_REQ, 0x0A040003},
    {"AUD_VOCSTAT_REP", AUD_VOCSTAT_REP, 0x0A040004},
};

TEST(RecordCommandWord, EveryAudioCodeTravelsAsItsWord)
{
    for (const CodeCase& c : kCodes) {
        SCOPED_TRACE(c.name);
        const DispatcherCmd cmd(AUDIO_SYSTEM, c.code);
        EXPECT_EQ(cmd.word(), c.word);
        EXPECT_EQ(hexOf(cmd), hex(be32(c.word)));

        // The receiving half starts from the literal word rather than from cmd, so an encoding
        // error cannot cancel out a matching decoding error.
        Received<DispatcherCmd> rx(be32(c.word));
        EXPECT_EQ(rx->sys, AUDIO_SYSTEM);
        EXPECT_EQ(rx->cmd, c.code);

        // Masking drops the number in the low byte: AUD_TDM_REPORT, 0x010013, leaves 0x010000. The
        // code has no system byte, so the result can be compared with the bare group constants.
        const uint32_t group = c.code & AUDIO_CMD_MASK;
        EXPECT_TRUE(group == AUDIO_CTRL_MASK || group == AUDIO_ROUTE_MASK || group == AUDIO_GROUP_MASK);
        EXPECT_EQ(c.code & ~(AUDIO_CMD_MASK | AUDIO_LAST), 0u) << "a code uses bits 15..8";
    }
}

// Takes each word apart with fromWord and again from raw bytes, then puts it back together. The
// rows with all ones on one side and zeros on the other show whether a bit crosses between the
// system byte and the 24-bit command.
TEST(RecordCommandWord, SplitsWordsIntoSystemAndCommand)
{
    struct {
        uint32_t word;
        uint8_t sys;
        uint32_t cmd;
    } const cases[] = {
        {0x0A020006, AUDIO_SYSTEM, AUD_INPUT_ROUTE},
        {0x0A040001, AUDIO_SYSTEM, AUD_DATA},
        // The same code under another system is another system's command.
        {0x0B020006, BOOT_SYSTEM, AUD_INPUT_ROUTE},
        {0x00020006, DSPSIM_SYSTEM, AUD_INPUT_ROUTE},
        {0xFF000000, MSGBUS_LUN15_SYSTEM, 0},
        {0x00FFFFFF, DSPSIM_SYSTEM, 0xFFFFFF},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(hex(be32(c.word)));
        const DispatcherCmd fromWord = DispatcherCmd::fromWord(c.word);
        EXPECT_EQ(fromWord.sys, c.sys);
        EXPECT_EQ(fromWord.cmd, c.cmd);
        EXPECT_EQ(fromWord.word(), c.word);
        EXPECT_EQ(hexOf(fromWord), hex(be32(c.word)));

        Received<DispatcherCmd> rx(be32(c.word));
        EXPECT_EQ(rx->sys, c.sys);
        EXPECT_EQ(rx->cmd, c.cmd);
    }
    EXPECT_NE(DispatcherCmd::fromWord(0x0B020006).sys, AUDIO_SYSTEM);
}

// The field has three bytes, and the system byte sits directly before them. Of 0x12345678 only
// 0x345678 may be kept; if the 0x12 were written as well it would replace the 0A or run past the
// word.
TEST(RecordCommandWord, TwentyFourBitFieldCutsValuesWithoutTouchingItsNeighbours)
{
    struct {
        uint32_t value;
        uint32_t kept;
        const char* wire;
    } const cases[] = {
        {0x12345678, 0x345678, "0A 34 56 78"},
        {0xFF020006, 0x020006, "0A 02 00 06"},
        {0x01000000, 0, "0A 00 00 00"},
        {0xFFFFFFFF, 0xFFFFFF, "0A FF FF FF"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.wire);
        DispatcherCmd cmd(AUDIO_SYSTEM, 0);
        // Assignment to the field and the constructor used further down are separate ways in, and
        // both have to cut the value alike.
        cmd.cmd = c.value;
        EXPECT_EQ(cmd.cmd, c.kept);
        EXPECT_EQ(cmd.sys, AUDIO_SYSTEM);
        EXPECT_EQ(hexOf(cmd), c.wire);
        EXPECT_EQ(hexOf(DispatcherCmd(AUDIO_SYSTEM, c.value)), c.wire);
    }
}

TEST(RecordCommandWord, CommandMaskIsUnsignedAndNeverSignExtends)
{
    static_assert(std::is_unsigned<std::remove_cv_t<decltype(AUDIO_CMD_MASK)>>::value, "mask is unsigned");
    static_assert(sizeof(AUDIO_CMD_MASK) == 4, "mask is one word");
    // Widening to 64 bits exposes the sign: a signed 32-bit mask with the same bits would become
    // 0xFFFFFFFFFFFFFF00 here.
    EXPECT_EQ(uint64_t(AUDIO_CMD_MASK), 0xFFFFFF00ull);
    EXPECT_GT(int64_t(AUDIO_CMD_MASK), 0);

    struct {
        uint32_t word;
        uint32_t masked;
    } const cases[] = {
        {0x0A020006, 0x0A020000}, {0x0A040001, 0x0A040000},
        {0xFA040001, 0xFA040000}, // top bit set: must stay a large positive number
        {0xFFFFFFFF, 0xFFFFFF00}, {0x000000FF, 0x00000000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(hex(be32(c.word)));
        // auto keeps whatever type the masking yields, so the static_assert below tests the real
        // result type. Naming uint32_t here would convert the result and make that check
        // pointless.
        const auto masked = c.word & AUDIO_CMD_MASK;
        static_assert(std::is_unsigned<decltype(masked)>::value, "masking keeps the word unsigned");
        // An unsigned 0xFA040000 widens to 4194566144. As a signed word the same bits would turn
        // negative, and comparisons against group words would go wrong.
        const int64_t wide = masked;
        EXPECT_EQ(wide, int64_t(c.masked));
        EXPECT_GE(wide, 0);
        EXPECT_EQ(DispatcherCmd::fromWord(c.word).word() & AUDIO_CMD_MASK, c.masked);
    }
    // With the system byte present the mask keeps it along with the group, so a full word must be
    // compared with system and group together, 0x0A020000, not with the group alone.
    EXPECT_EQ(DispatcherCmd(AUDIO_SYSTEM, AUD_OUTPUT_ROUTE).word() & AUDIO_CMD_MASK,
              uint32_t(AUDIO_SYSTEM) << 24 | AUDIO_ROUTE_MASK);
}

// ---------------------------------------------------------------------------------------------------
// AUDIO_DATA and PPC_AUDIO_DATA_MSG

const Bytes kAudioBlock = {
    0x00, 0x00, 0xBB, 0x80, // SampleRate 48000
    0x07, 0x0C, 0x01, 0x00, // Chan 7, SourceSlot 12, Len 256
    0x12, 0x34, 0x56, 0x00, // Format 0x123456, Reserved0 0
    0xFF, 0xFF, 0xFF, 0xFE, // MaxValue -2
    0x01, 0x02, 0x03, 0x04, // Timestamp
};

// Shares its image with the decoding test, so the two directions cannot drift apart. MaxValue is
// signed: -2 travels as FF FF FF FE.
TEST(RecordAudioData, EncodesToGoldenBytes)
{
    AUDIO_DATA a{};
    a.SampleRate = 48000;
    a.Chan = 7;
    a.SourceSlot = 12;
    a.Len = 256;
    a.Format = 0x123456;
    a.Reserved0 = 0;
    a.MaxValue = -2;
    a.Timestamp = 0x01020304;
    EXPECT_EQ(hexOf(a), hex(kAudioBlock));
}

TEST(RecordAudioData, DecodesGoldenBytes)
{
    Received<AUDIO_DATA> a(kAudioBlock);
    EXPECT_EQ(a->SampleRate, 48000u);
    EXPECT_EQ(a->Chan, 7);
    EXPECT_EQ(a->SourceSlot, 12);
    EXPECT_EQ(a->Len, 256);
    EXPECT_EQ(a->Format, 0x123456u);
    EXPECT_EQ(a->Reserved0, 0);
    EXPECT_EQ(a->MaxValue, -2);
    EXPECT_EQ(a->Timestamp, 0x01020304u);
}

TEST(RecordAudioData, FormatIsCutToTwentyFourBitsAndSparesReserved0)
{
    AUDIO_DATA a{};
    a.Len = 0xA1B2;
    a.Reserved0 = 0x5C;
    a.MaxValue = 0x7FFFFFFF;
    // Written last on purpose of the check: Format fills bytes 8 to 10, between Len and Reserved0,
    // so a four-byte store would damage the A1 B2 before it or the 5C after it. Only AB CD EF may
    // land in the record.
    a.Format = 0xFFABCDEF;
    EXPECT_EQ(a.Format, 0xABCDEFu);
    EXPECT_EQ(hexOf(a), "00 00 00 00 00 00 A1 B2 AB CD EF 5C 7F FF FF FF 00 00 00 00");
}

struct SizeCase {
    uint16_t samples;
    uint16_t length; // header length field, in words
    size_t bytes;    // meaningful bytes of the message
    // The same length as it appears in bytes 2 and 3 of the header, so 265 is "01 09".
    const char* lengthWire;
};

TEST(RecordAudioDataMsg, LengthCountsHeaderAudioBlockAndSamples)
{
    // The length is 9 words plus the samples, and the byte count is four times that: 5000 samples
    // give 5009 words and 20036 bytes. The row with no samples pins the fixed part at 36 bytes.
    const SizeCase cases[] = {
        {0, 9, 36, "00 09"},       {1, 10, 40, "00 0A"},         {256, 265, 1060, "01 09"},
        {384, 393, 1572, "01 89"}, {5000, 5009, 20036, "13 91"},
    };
    for (const SizeCase& c : cases) {
        SCOPED_TRACE(c.samples);
        // The record is at least 20036 bytes, as the size check below requires, so it is kept on
        // the heap instead of the test's stack.
        auto msg = std::make_unique<PPC_AUDIO_DATA_MSG>();
        msg->Header.dst = HOST;
        msg->Header.length = uint16_t(AUDIO_DATA_HDR_WORDS + c.samples);
        msg->Header.cmd = DispatcherCmd(AUDIO_SYSTEM, AUD_DATA);
        msg->Audio.SampleRate = 48000;
        msg->Audio.Len = c.samples;
        // Each sample carries its own index under an A5 tag, so a shifted, swapped or missing word
        // is recognisable: sample 4999 travels as A5 00 13 87.
        for (uint16_t k = 0; k < c.samples; ++k)
            msg->Payload[k] = 0xA5000000u | k;

        EXPECT_EQ(msg->Header.length, c.length);
        EXPECT_EQ(size_t(msg->Header.length) * 4, c.bytes);
        // Guards the reads through raw below: the counted bytes must all lie inside the allocated
        // record.
        EXPECT_LE(c.bytes, sizeof(PPC_AUDIO_DATA_MSG));

        const auto* raw = reinterpret_cast<const uint8_t*>(msg.get());
        EXPECT_EQ(hex(raw, 16), std::string("00 01 ") + c.lengthWire + " 00 00 00 00 00 00 00 00 0A 04 00 01");
        // Offset 22 is the 16-byte header plus 6: Len follows the four bytes of SampleRate and one
        // byte each for Chan and SourceSlot.
        EXPECT_EQ(hex(raw + 22, 2), hex(Bytes{uint8_t(c.samples >> 8), uint8_t(c.samples)}));
        // With no samples, the last four counted bytes belong to the audio block, and samples - 1
        // would be no valid index.
        if (c.samples > 0) {
            // The last sample fills the last word that the length counts, and the first one follows
            // the audio block directly.
            const uint16_t last = uint16_t(c.samples - 1);
            EXPECT_EQ(hex(raw + c.bytes - 4, 4), hex(Bytes{0xA5, 0x00, uint8_t(last >> 8), uint8_t(last)}));
            EXPECT_EQ(hex(raw + 36, 4), "A5 00 00 00");
        }

        // A receiver that gets exactly the counted words reads them back.
        Received<PPC_AUDIO_DATA_MSG> rx(Bytes(raw, raw + c.bytes));
        EXPECT_EQ(rx->Header.length, c.length);
        EXPECT_EQ(rx->Header.cmd.word(), 0x0A040001u);
        EXPECT_EQ(rx->Audio.Len, c.samples);
        if (c.samples > 0) {
            // Received zeroes everything past the copied bytes, so a length one word short would
            // make this last sample read as 0.
            EXPECT_EQ(rx->Payload[c.samples - 1], 0xA5000000u | uint32_t(c.samples - 1));
        }
    }
}

TEST(RecordAudioDataMsg, DecodesAHandBuiltMessage)
{
    const Bytes wire = cat({
        {0x00, 0x06, 0x00, 0x0C, 0, 0, 0, 0, 0, 0, 0, 0, 0x0A, 0x04, 0x00, 0x01}, // to FPGA_BUS, 12 words
        {0x00, 0x00, 0x3E, 0x80, 0x03, 0x00, 0x00, 0x03},                         // 16000 Hz, Chan 3, 3 samples
        {0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x7F, 0xFF, 0x00, 0x00, 0x00, 0x2A}, // Format 1, MaxValue, Timestamp 42
        {0x00, 0x00, 0x00, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0x80, 0x00, 0x00, 0x00}, // samples
    });
    // Twelve words of four bytes, matching the length in the header. An ASSERT stops the test
    // here, since a miscounted image would make every later field check misleading.
    ASSERT_EQ(wire.size(), 48u);
    Received<PPC_AUDIO_DATA_MSG> m(wire);
    EXPECT_EQ(m->Header.dst, FPGA_BUS);
    EXPECT_EQ(m->Header.length, 12);
    EXPECT_EQ(m->Header.cmd.sys, AUDIO_SYSTEM);
    EXPECT_EQ(m->Header.cmd.cmd, AUD_DATA);
    EXPECT_EQ(m->Audio.SampleRate, 16000u);
    EXPECT_EQ(m->Audio.Chan, 3);
    EXPECT_EQ(m->Audio.SourceSlot, 0);
    EXPECT_EQ(m->Audio.Len, 3);
    EXPECT_EQ(m->Audio.Format, 1u);
    EXPECT_EQ(m->Audio.MaxValue, 0x7FFF);
    EXPECT_EQ(m->Audio.Timestamp, 42u);
    EXPECT_EQ(m->Payload[0], 1u);
    // Samples with all bits or only the top bit set must come back as large unsigned values,
    // without sign extension.
    EXPECT_EQ(m->Payload[1], 0xFFFFFFFFu);
    EXPECT_EQ(m->Payload[2], 0x80000000u);
}

// ---------------------------------------------------------------------------------------------------
// Route requests

TEST(RecordInputRoute, BytesSelectRouteEnableAndChannel)
{
    struct {
        Bytes wire;
        uint8_t timeslot, enable, channel;
    } const cases[] = {
        {{0, 2, 1, 3}, 2, 1, 3},
        {{0xFF, 0, 0, 0x7F}, 0, 0, 0x7F}, // reserved byte does not spill into the route
        {{0, 3, 0x80, 0xFF}, 3, 0x80, 0xFF},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(hex(c.wire));
        Received<INPUT_ROUTE> r(c.wire);
        EXPECT_EQ(r->timeslot, c.timeslot);
        EXPECT_EQ(r->enable, c.enable);
        EXPECT_EQ(r->channel, c.channel);

        // The reserved byte is copied from the image too, because the comparison covers all four
        // bytes. In the second row it is FF, and leaving it at 0 would fail.
        INPUT_ROUTE built{};
        built.reserved0 = c.wire[0];
        built.timeslot = c.timeslot;
        built.enable = c.enable;
        built.channel = c.channel;
        EXPECT_EQ(hexOf(built), hex(c.wire));
    }
}

TEST(RecordInputRoute, PayloadWordOfTheCommandIsTheRoute)
{
    // Whole AUD_INPUT_ROUTE message: the command task sees payload word 0, the route handler reads the
    // same four bytes as an INPUT_ROUTE.
    const Bytes wire = {0x00, 0x01, 0x00, 0x05, 0, 0, 0, 0, 0, 0, 0, 0, 0x0A, 0x02, 0x00, 0x06, 0x00, 0x02, 0x01, 0x03};
    Received<AUDIO_GENERIC_MSG> m(wire);
    EXPECT_EQ(m->msg.length, 5);
    EXPECT_EQ(m->msg.cmd.word(), 0x0A020006u);
    EXPECT_EQ(m->msg.cmd.sys, AUDIO_SYSTEM);
    EXPECT_EQ(m->msg.cmd.cmd, AUD_INPUT_ROUTE);
    // Read as one word, the route 00 02 01 03 is the number 0x00020103 on either byte order.
    EXPECT_EQ(m->Payload[0], 0x00020103u);
    // Reinterpreting the element works because Payload holds the bytes in wire order; a word
    // already converted to the machine's order would give swapped fields on a little-endian PC.
    const auto* route = reinterpret_cast<const INPUT_ROUTE*>(&m->Payload[0]);
    EXPECT_EQ(route->timeslot, 2);
    EXPECT_EQ(route->enable, 1);
    EXPECT_EQ(route->channel, 3);

    auto built = std::make_unique<AUDIO_GENERIC_MSG>();
    built->msg.dst = HOST;
    built->msg.length = 5;
    built->msg.cmd = DispatcherCmd::fromWord(0x0A020006);
    built->Payload[0] = 0x00020103;
    // Only the five words that length counts are compared, 5 * 4 = 20 bytes; the rest of the
    // generic record is not part of this message.
    EXPECT_EQ(hex(built.get(), 20), hex(wire));
}

// Used three ways below: encoded from the record, decoded from a command payload, and rebuilt from
// the words a sender makes. A layout change therefore has to satisfy all three.
const Bytes kOutputRoute = {
    0x01, 0x02, 0x01, 0x05, // cpuID HOST, decimation 2, enable 1, channel 5
    0x01, 0x00, 0x27, 0x00, // length 256, timeslot 39, reserved0
    0x00, 0x12, 0x34, 0x56, // reserved1, typecode 0x123456
    0xFF, 0xFF, 0xFF, 0x9C, // scale -100
};

TEST(RecordOutputRoute, EncodesToGoldenBytes)
{
    OUTPUT_ROUTE r{};
    r.cpuID = HOST;
    r.decimation = 2;
    r.enable = 1;
    r.channel = 5;
    r.length = 256;
    r.timeslot = 39;
    r.typecode = 0x123456;
    r.scale = -100;
    EXPECT_EQ(hexOf(r), hex(kOutputRoute));

    // A typecode beyond 24 bits keeps to its three bytes.
    r.reserved1 = 0xEE;
    // reserved1 is set to EE just before this, as it sits directly ahead of typecode: the FF on
    // top of the value must neither replace it nor push the three kept bytes along.
    r.typecode = 0xFF654321;
    EXPECT_EQ(r.typecode, 0x654321u);
    EXPECT_EQ(hexOf(r), "01 02 01 05 01 00 27 00 EE 65 43 21 FF FF FF 9C");
}

TEST(RecordOutputRoute, DecodesFromTheCommandPayload)
{
    const Bytes wire = cat({{0x00, 0x01, 0x00, 0x08, 0, 0, 0, 0, 0, 0, 0, 0, 0x0A, 0x02, 0x00, 0x07}, kOutputRoute});
    Received<AUDIO_GENERIC_MSG> m(wire);
    EXPECT_EQ(m->msg.length, 8);
    EXPECT_EQ(m->msg.cmd.cmd, AUD_OUTPUT_ROUTE);
    EXPECT_EQ(m->Payload[0], 0x01020105u);
    // The generic payload word is unsigned, so scale appears as 0xFFFFFF9C here; only the
    // OUTPUT_ROUTE view below reads the same bytes as -100.
    EXPECT_EQ(m->Payload[3], 0xFFFFFF9Cu);

    const auto* r = reinterpret_cast<const OUTPUT_ROUTE*>(&m->Payload[0]);
    EXPECT_EQ(r->cpuID, HOST);
    EXPECT_EQ(r->decimation, 2);
    EXPECT_EQ(r->enable, 1);
    EXPECT_EQ(r->channel, 5);
    EXPECT_EQ(r->length, 256);
    EXPECT_EQ(r->timeslot, 39);
    EXPECT_EQ(r->typecode, 0x123456u);
    EXPECT_EQ(r->scale, -100);
}

// The words a sender builds for the command are the record's golden image, most significant byte first.
TEST(RecordOutputRoute, PayloadWordsBuiltFromTheFieldsAreTheGoldenImage)
{
    // cpuID HOST, decimation 2, enable 1, channel 5, length 256, timeslot 39, a typecode beyond 24 bits
    // (cut to its three bytes), scale -100.
    const std::vector<uint32_t> words = output_route_words(HOST, 2, 1, 5, 256, 39, 0xFF123456, -100);
    // Four words make up the 16 bytes of the record; a different count stops the test before the
    // image is built.
    ASSERT_EQ(words.size(), 4u);
    Bytes image;
    for (uint32_t w : words)
        for (int shift = 24; shift >= 0; shift -= 8)
            image.push_back(uint8_t(w >> shift));
    EXPECT_EQ(hex(image.data(), image.size()), hex(kOutputRoute));
}

// ---------------------------------------------------------------------------------------------------
// Floating-point fields of client records

uint64_t bitsOf(double v)
{
    // Copying the bits instead of comparing doubles matters for two values: a NaN is unequal to
    // itself, and -0.0 compares equal to 0.0 although its sign bit differs.
    uint64_t b;
    std::memcpy(&b, &v, 8);
    return b;
}

TEST(RecordClientFloat, TimeMessageCarriesAverageAndVarianceMostSignificantByteFirst)
{
    AUDIO_TIME_MSG t;
    // Clears the whole record, so bytes not set below have a known value. The cast to void* tells
    // the compiler that overwriting a class object bytewise is intended.
    std::memset(static_cast<void*>(&t), 0, sizeof t);
    t.Min = -5;
    t.Max = 5;
    t.Avg = 1.5f;              // 3F C0 00 00
    t.Var = 3.141592653589793; // 40 09 21 FB 54 44 2D 18
    t.Offset = 0x01020304;
    const auto* raw = reinterpret_cast<const uint8_t*>(&t);
    // Offset 36 skips the 16-byte header and the 20-byte audio block. The 24 bytes are Min, Max
    // and Avg at four each, Var at eight and Offset at four, with no gap between them.
    EXPECT_EQ(hex(raw + 36, 24), "FF FF FF FB 00 00 00 05 3F C0 00 00 40 09 21 FB 54 44 2D 18 01 02 03 04");

    Bytes wire(raw, raw + sizeof t);
    Received<AUDIO_TIME_MSG> rx(wire);
    EXPECT_EQ(rx->Min, -5);
    EXPECT_EQ(rx->Max, 5);
    EXPECT_EQ(float(rx->Avg), 1.5f);
    EXPECT_EQ(double(rx->Var), 3.141592653589793);
    EXPECT_EQ(rx->Offset, 0x01020304);
}

TEST(RecordClientFloat, VarianceRoundTripsBitForBit)
{
    // Covers both zeros, a fraction with no exact binary form, the smallest subnormal, the largest
    // finite value, an infinity and a NaN. Any arithmetic on the way, rather than a plain move of
    // bytes, could alter some of these.
    const double values[] = {
        0.0,
        -0.0,
        -2.5,
        1.0 / 3.0,
        std::numeric_limits<double>::denorm_min(),
        std::numeric_limits<double>::max(),
        -std::numeric_limits<double>::infinity(),
        std::numeric_limits<double>::quiet_NaN(),
    };
    for (double v : values) {
        const uint64_t bits = bitsOf(v);
        SCOPED_TRACE(bits);
        Bytes wire(64, 0);
        // Lays the bits out by hand from offset 48, where Var starts after Avg. For i = 0 the
        // shift is 56, giving the byte with the sign, and for i = 7 it is 0.
        for (int i = 0; i < 8; ++i)
            wire[48 + i] = uint8_t(bits >> (56 - 8 * i));
        Received<AUDIO_TIME_MSG> rx(wire);
        EXPECT_EQ(bitsOf(double(rx->Var)), bits);

        AUDIO_TIME_MSG t;
        std::memset(static_cast<void*>(&t), 0, sizeof t);
        t.Var = v;
        EXPECT_EQ(hex(reinterpret_cast<const uint8_t*>(&t) + 48, 8), hex(wire.data() + 48, 8));
        // The record was zeroed before Var was set, so a store running past its eight bytes would
        // leave a nonzero byte here.
        EXPECT_EQ(hex(reinterpret_cast<const uint8_t*>(&t) + 56, 8), "00 00 00 00 00 00 00 00");
    }
}

TEST(RecordClientFloat, FrequencyMessagePowersSitBeforeTheAudioBlock)
{
    AUDIO_FREQ_MSG f;
    std::memset(static_cast<void*>(&f), 0, sizeof f);
    f.TotalPower = 1.0;    // 3F F0 ...
    f.SignalPower = -2.0;  // C0 00 ...
    f.TotalBinPower = 0.5; // 3F E0 ...
    f.Audio.SampleRate = 48000;
    const auto* raw = reinterpret_cast<const uint8_t*>(&f);
    // After the 16-byte header come three powers of eight bytes each, which puts the audio block
    // at offset 40. The last four bytes checked are its SampleRate, 48000 or 0000BB80.
    EXPECT_EQ(hex(raw + 16, 28), "3F F0 00 00 00 00 00 00 C0 00 00 00 00 00 00 00 3F E0 00 00 00 00 00 00 00 00 BB 80");

    // The 36 zero bytes stand for header and audio block. 0xBF800000 is the single-precision
    // pattern of -1.0: sign bit set, exponent 127, fraction zero.
    Received<AUDIO_SPEC_MSG> spectrum(cat({Bytes(36, 0), be32(0xBF800000)}));
    EXPECT_EQ(float(spectrum->Payload[0]), -1.0f);
}

} // namespace
