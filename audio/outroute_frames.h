// How an output route's task turns the driver's frames into packets: staging, pacing and time stamps.
// Internal to the service; the streaming task and the frame fuzz target call the same code.
#pragma once

#include <cstdint>
#include <cstring>

#include "fpga_netlink.h"

namespace outroute {

// Time stamp offset of the sample `n` places after a frame's first one. The product is truncated once,
// after the multiplication, so it is in general larger than n times the offset of one sample.
inline uint32_t SampleOffset(int32_t n) { return (uint32_t)((double)n * FPGA_UNITS_PER_SAMPLE); }

// What the task keeps between frames while it assembles packets.
struct Staging {
    uint32_t* bufftosend; // room for `size` samples
    int32_t size;         // samples per packet, 1..AUDIO_MAX_SAMPLES
    uint32_t decimate;    // one packet sent of every `decimate` full ones
    int32_t loop;         // samples staged for the current packet, 0..size-1 between frames
    uint32_t pacing;      // full packets still to assemble before the next one is sent
    uint32_t timestmp;    // time stamp of the current packet's first sample
};

// Takes one of the route's frames into the staging array. Every packet the frame completes is counted
// against the pacing and handed to `emit` with its time stamp when it is due. A frame may hold more
// samples than one packet has room for: it then fills as many whole packets as it holds, each stamped
// with the frame's time plus the offset of its first sample, and the rest is carried into the next.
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
        std::memcpy(st.bufftosend + st.loop, frame.sample + taken, (size_t)numcopy * sizeof(uint32_t));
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
