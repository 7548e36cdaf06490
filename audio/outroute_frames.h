// How an output route's task turns the driver's frames into packets: staging, pacing and time stamps.
// Internal to the service; the streaming task and the frame fuzz target call the same code.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <cstring>

#include "bigendian.h"
#include "fpga_netlink.h"

namespace outroute {

// Time stamp offset of the sample `n` places after a frame's first one. The product is truncated once,
// after the multiplication, so it is in general larger than n times the offset of one sample.
inline uint32_t SampleOffset(int32_t n) { return (uint32_t)((double)n * FPGA_UNITS_PER_SAMPLE); }

// What the task keeps between frames while it assembles packets. Samples go straight to where they are
// sent from, the outgoing message's payload (big-endian there, as every bus message is), and only for a
// packet that will be sent: a packet the pacing drops is counted, never copied.
struct Staging {
    be_u32* bufftosend; // the outgoing message's payload: room for `size` samples
    int32_t size;       // samples per packet, 1..AUDIO_MAX_SAMPLES
    uint32_t decimate;  // one packet sent of every `decimate` full ones
    int32_t loop;       // samples staged for the current packet, 0..size-1 between frames
    uint32_t pacing;    // full packets still to assemble before the next one is sent
    uint32_t timestmp;  // time stamp of the current packet's first sample
};

// Copies `n` samples of a frame (the host's order) into a message (big-endian). On a big-endian host
// that is a plain copy; on a little-endian one two samples at a time are swapped in one 64-bit word
// (both halves turned and put back in place), as no vector byte swap is there to do it faster.
inline void CopySamples(be_u32* out, const uint32_t* in, int32_t n)
{
    if (bigendian::host_is_big) {
        std::memcpy(static_cast<void*>(out), in, (size_t)n * sizeof(uint32_t));
        return;
    }
    int32_t i = 0;
    for (; i + 2 <= n; i += 2) {
        uint64_t two;
        std::memcpy(&two, in + i, sizeof two);
        two = __builtin_bswap64(two);
        two = two << 32 | two >> 32;
        std::memcpy(static_cast<void*>(out + i), &two, sizeof two);
    }
    if (i < n)
        out[i] = in[i];
}

// The packet being filled is the one the pacing sends when it is full.
inline bool Due(const Staging& st) { return st.pacing == 1; }

// Takes one of the route's frames into the packet. Every packet the frame completes is counted against
// the pacing and handed to `emit` with its time stamp when it is due; `emit` must have sent it by the
// time it returns, as the samples carried over into the next packet then take its place. A frame may
// hold more samples than one packet has room for: it then fills as many whole packets as it holds, each
// stamped with the frame's time plus the offset of its first sample, and the rest is carried into the
// next.
template <typename Emit>
void StageFrame(Staging& st, const KAVO_AUD_FPGA_CH& frame, Emit&& emit)
{
    const uint32_t time0 = frame.time[0];
    const int32_t numsamples =
        frame.numsamples > (uint32_t)FPGA_FRAME_SAMPLES ? FPGA_FRAME_SAMPLES : (int32_t)frame.numsamples;
    int32_t taken = 0;
    while (taken < numsamples) {
        if (st.loop == 0)
            st.timestmp = time0 + SampleOffset(taken);
        int32_t numcopy = numsamples - taken;
        const int32_t numcheck = st.size - st.loop;
        if (numcheck < numcopy)
            numcopy = numcheck;
        if (Due(st))
            CopySamples(st.bufftosend + st.loop, frame.sample + taken, numcopy);
        st.loop += numcopy;
        taken += numcopy;
        if (st.loop < st.size)
            break;
        // A full packet. Dropped ones go through the same steps, so carry and stamps stay continuous.
        if (--st.pacing == 0) {
            emit(st.timestmp);
            st.pacing = st.decimate;
        }
        st.loop = 0;
    }
}

// What a receive of `got` bytes (or a failed one, -1) left of the buffer of NL_FRAME_BYTES is cleared:
// the buffer then holds what arrived, cut to its size, and zeros after it, which no route's slot test
// lets through; a full datagram clears nothing.
inline void ClearUnwritten(void* buf, ssize_t got)
{
    const size_t kept = got <= 0 ? 0 : (size_t)got < (size_t)NL_FRAME_BYTES ? (size_t)got : (size_t)NL_FRAME_BYTES;
    std::memset(static_cast<unsigned char*>(buf) + kept, 0, (size_t)NL_FRAME_BYTES - kept);
}

// The socket's receive queue overran: frames were lost after those still queued (netlink reports the
// overrun first, and takes nothing more in until the queue has been read empty). The partial packet is
// dropped, so no packet holds samples from both sides of the loss; the next packet starts with the next
// frame the route takes and carries that frame's time stamp. The pacing count goes on.
inline void LoseStaged(Staging& st) { st.loop = 0; }

// One datagram as the task's receive left it in the route's buffer (cut to the buffer, zeros after
// what arrived): a frame of the route's timeslot is staged, anything else is ignored.
template <typename Emit>
void TakeFrame(Staging& st, uint8_t chan, const KAVO_AUD_FPGA_CH& element, Emit&& emit)
{
    if (element.slot_id != (uint32_t)chan)
        return;
    StageFrame(st, element, emit);
}

} // namespace outroute
