// Frames from the FPGA audio driver, through the output route's frame handling: the streaming task's
// own staging, pacing and time stamps, called here as the task calls it after each receive, without a
// socket or a thread.
//
// An input is a route (packet size, decimation, timeslot: 4 bytes) and a run of datagrams (2-byte
// length, then the bytes), each received into one buffer of the driver's datagram size as the task
// receives it: written over the last datagram, cut to that size, the rest cleared. Any length, slot, `numsamples`,
// `time[0]` and samples.
//
// Beyond the sanitizers (the payload staged into is exactly one packet long here, so any write past the
// packet shows), every packet made is checked against a plain model of the rules: the route's samples
// in order, cut into packets of its size, every `decimation`-th one sent, each stamped with the time
// of its first sample.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "fuzz_instrument.h"
#include "outroute_frames.h"

namespace {

constexpr int kDatagramsPerInput = 16;
constexpr size_t kLongestDatagram = 2 * NL_FRAME_BYTES;

// The time of sample `n` of a frame stamped `time0`: the product is truncated once, wrapping modulo 2^32.
uint32_t stamp(uint32_t time0, uint32_t n) { return time0 + uint32_t(double(n) * FPGA_UNITS_PER_SAMPLE); }

struct Sent {
    uint32_t timestamp;
    std::vector<uint32_t> samples;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 4)
        return 0;
    const int32_t packetSize = 1 + int32_t((uint32_t(data[0]) << 8 | data[1]) % AUDIO_MAX_SAMPLES);
    const uint32_t decimation = data[2];
    const uint8_t slot = uint8_t(data[3] % OUTROUTE_TIMESLOTS);

    // The message's payload, exactly one packet long here, so that any write past the packet shows.
    std::unique_ptr<be_u32[]> payload(new be_u32[size_t(packetSize)]);
    outroute::Staging st;
    st.bufftosend = payload.get();
    st.size = packetSize;
    st.decimate = decimation;
    st.loop = 0;
    st.pacing = decimation;
    st.timestmp = 0;

    // The receive buffer, as the route has it: each receive writes over what the last one left.
    std::unique_ptr<unsigned char[]> received(new unsigned char[NL_FRAME_BYTES]);
    std::memset(received.get(), 0xA5, NL_FRAME_BYTES);
    std::vector<Sent> sent;
    auto emit = [&](uint32_t timestmp) {
        Sent s;
        s.timestamp = timestmp;
        for (int i = 0; i < st.size; ++i)
            s.samples.push_back(uint32_t(st.bufftosend[i]));
        sent.push_back(std::move(s));
    };

    std::vector<uint32_t> samples; // every sample of the route's frames, in order
    std::vector<uint32_t> stamps;  // the time of each
    std::vector<unsigned char> arrived(NL_FRAME_BYTES);
    auto take = [&](const uint8_t* bytes, size_t len) {
        const size_t got = len < size_t(NL_FRAME_BYTES) ? len : NL_FRAME_BYTES;
        // The model reads the datagram as it arrived, cut to the buffer, zeros after it.
        std::fill(arrived.begin(), arrived.end(), 0);
        std::memcpy(arrived.data(), bytes, got);
        const auto* frame = reinterpret_cast<const KAVO_AUD_FPGA_CH*>(arrived.data() + 16);
        if (frame->slot_id == slot) {
            const uint32_t n = frame->numsamples < FPGA_FRAME_SAMPLES ? frame->numsamples : FPGA_FRAME_SAMPLES;
            for (uint32_t i = 0; i < n; ++i) {
                samples.push_back(frame->sample[i]);
                stamps.push_back(stamp(frame->time[0], i));
            }
        }
        // The route reads its own buffer, where the receive wrote over the last datagram.
        std::memcpy(received.get(), bytes, got);
        outroute::ClearUnwritten(received.get(), ssize_t(got));
        if (std::memcmp(received.get(), arrived.data(), NL_FRAME_BYTES) != 0)
            fuzzkit::fail("the receive buffer holds more than what arrived");
        outroute::TakeFrame(st, slot, *reinterpret_cast<const KAVO_AUD_FPGA_CH*>(received.get() + 16), emit);
        if (st.loop < 0 || st.loop >= st.size)
            fuzzkit::fail("the staged count left the packet's bounds");
    };
    fuzzkit::for_each_datagram(data + 4, size - 4, kDatagramsPerInput, kLongestDatagram, take);

    const size_t full = samples.size() / size_t(packetSize);
    if (size_t(st.loop) != samples.size() % size_t(packetSize))
        fuzzkit::fail("samples were lost or made up between packets");
    size_t next = 0;
    for (size_t k = 0; k < full; ++k) {
        if (decimation == 0 || (k + 1) % decimation != 0)
            continue;
        if (next == sent.size())
            fuzzkit::fail("a packet due was not sent");
        const Sent& s = sent[next++];
        if (s.timestamp != stamps[k * size_t(packetSize)])
            fuzzkit::fail("a packet's time stamp is not its first sample's");
        if (!std::equal(s.samples.begin(), s.samples.end(), samples.begin() + long(k * size_t(packetSize))))
            fuzzkit::fail("a packet's samples are not the route's, in order");
    }
    if (next != sent.size())
        fuzzkit::fail("a packet was sent that was not due");
    return 0;
}
