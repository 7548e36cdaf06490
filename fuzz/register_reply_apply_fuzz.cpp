// Replies to an output route's channel registration, through the route's own handling of them, called
// here as the route's task calls it, without a socket, a thread or the simulated driver: inputs run
// thousands a second. The register_reply target beside this one takes the whole way.
//
// An input is as the register_reply target's: a run of datagrams (2-byte length, then the bytes). The
// first is the route's answer, received into a cleared record and cut to it; the rest reach the route
// as it streams, each in a receive buffer of the driver's datagram size (cut to it, zeros after what
// arrived). Then one well-formed frame of the route's slot follows.
//
// Checked against a plain model: the route's groups are those its answer names unless the answer's type
// byte is a refusal, and a refusal alone reports a failed registration; whatever came before, the last
// frame completes a packet that ends with that frame's first samples.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "fuzz_instrument.h"
#include "outroute_frames.h"
#include "outroute_replies.h"

namespace {

constexpr int kDatagramsPerInput = 6;
constexpr size_t kLongestDatagram = 2 * NL_FRAME_BYTES;
constexpr uint8_t kSlot = 5;
constexpr int32_t kPacket = 48; // one frame of 48 makes a packet, whatever was staged before it

// A byte of the answer as the route sees it: what arrived, zeros after it.
uint8_t answerByte(const uint8_t* bytes, size_t len, size_t at) { return at < len ? bytes[at] : 0; }

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    be_u32 payload[kPacket];
    outroute::Staging st;
    st.bufftosend = payload;
    st.size = kPacket;
    st.decimate = 1;
    st.loop = 0;
    st.pacing = 1;
    st.timestmp = 0;
    uint32_t group = 0; // as the task starts

    std::vector<uint32_t> last; // the samples of the last packet made
    size_t packets = 0;
    auto emit = [&](uint32_t) {
        last.assign(st.bufftosend, st.bufftosend + st.size);
        ++packets;
    };
    std::unique_ptr<unsigned char[]> received(new unsigned char[NL_FRAME_BYTES]);
    const auto* element = reinterpret_cast<const KAVO_AUD_FPGA_CH*>(received.get() + 16);
    auto stream = [&](const uint8_t* bytes, size_t len) {
        const size_t got = len < size_t(NL_FRAME_BYTES) ? len : NL_FRAME_BYTES;
        std::memcpy(received.get(), bytes, got);
        outroute::ClearUnwritten(received.get(), ssize_t(got));
        outroute::TakeFrame(st, kSlot, *element, emit);
        if (st.loop < 0 || st.loop >= st.size)
            fuzzkit::fail("the staged count left the packet's bounds");
    };

    bool answered = false;
    auto take = [&](const uint8_t* bytes, size_t len) {
        if (answered) {
            stream(bytes, len);
            return;
        }
        answered = true;
        reg_msg answer;
        std::memset(&answer, 0, sizeof answer);
        std::memcpy(&answer, bytes, len < sizeof answer ? len : sizeof answer);
        const bool granted = outroute::TakeRegistrationAnswer(answer, group);

        const bool refused = answerByte(bytes, len, 4) == NL_REG_REFUSED;
        uint8_t named[4];
        for (size_t i = 0; i < 4; ++i)
            named[i] = answerByte(bytes, len, 8 + i);
        uint32_t groups;
        std::memcpy(&groups, named, sizeof groups); // netlink records are in the machine's byte order
        if (granted == refused)
            fuzzkit::fail("a registration was taken as refused or granted against its answer's type");
        if (group != (refused ? 0 : groups))
            fuzzkit::fail("the route's groups are not those its answer granted");
    };
    fuzzkit::for_each_datagram(data, size, kDatagramsPerInput, kLongestDatagram, take);
    if (!answered) {
        const uint8_t none = 0;
        take(&none, 0); // an empty datagram is an answer too
    }

    const int32_t staged = st.loop;
    std::vector<uint32_t> samples(kPacket);
    for (size_t i = 0; i < samples.size(); ++i)
        samples[i] = 0x5A000000u + uint32_t(i);
    std::vector<uint8_t> frame(NL_FRAME_BYTES, 0);
    KAVO_AUD_FPGA_CH ch;
    std::memset(&ch, 0, sizeof ch);
    ch.slot_id = kSlot;
    ch.numsamples = kPacket;
    ch.time[0] = 1;
    std::memcpy(ch.sample, samples.data(), samples.size() * sizeof(uint32_t));
    std::memcpy(frame.data() + 16, &ch, sizeof ch);
    const size_t before = packets;
    stream(frame.data(), frame.size());
    if (packets != before + 1)
        fuzzkit::fail("the route's frame after its registration made no packet");
    if (!std::equal(samples.begin(), samples.begin() + (kPacket - staged), last.begin() + staged))
        fuzzkit::fail("the packet does not end with the frame's first samples");
    if (st.loop != staged)
        fuzzkit::fail("the frame's remaining samples were not carried");
    return 0;
}
