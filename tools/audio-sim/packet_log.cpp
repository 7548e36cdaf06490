/*
 * Copies each received bus message into a record of its own, numbers it and counts it by source
 * slot and channel. callback() fills the deque and the counts under m_, then wakes the waiters;
 * the readers take the same mutex and return copies, so no caller holds a reference into the
 * deque. waitFor() sleeps until a count that callback() raises reaches its target.
 */
#include "packet_log.h"

#include <algorithm>
#include <atomic>
#include <chrono>

#include "audio.h"
#include "bus_client.h"

AudioPacket PacketLog::Packet::asAudioPacket() const
{
    AudioPacket p;
    p.src = src;
    p.dst = dst;
    p.length = lengthWords;
    p.command = command;
    p.sampleRate = sampleRate;
    p.chan = chan;
    p.sourceSlot = sourceSlot;
    p.len = len;
    p.format = format;
    p.maxValue = maxValue;
    p.timestamp = timestamp;
    p.samples.assign(samples.begin(), samples.end());
    return p;
}

uint64_t PacketLog::total() const
{
    std::lock_guard<std::mutex> lock(m_);
    return total_;
}

uint64_t PacketLog::count(unsigned slot, unsigned chan) const
{
    std::lock_guard<std::mutex> lock(m_);
    auto it = counts_.find({slot, chan});
    return it == counts_.end() ? 0 : it->second;
}

bool PacketLog::waitFor(unsigned slot, unsigned chan, uint64_t n, int timeoutMs) const
{
    std::unique_lock<std::mutex> lock(m_);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        auto it = counts_.find({slot, chan});
        // Tested before the interrupt flag and the deadline, so a target already met succeeds even
        // with a zero time-out.
        if (it != counts_.end() && it->second >= n)
            return true;
        if (interrupted_.load())
            return false;
        // Short slices, so that an interrupt (a signal handler cannot notify) ends the wait soon.
        auto slice = std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(100));
        // The end of a slice alone just loops: with timeoutMs 250 the slices end at about 100, 200
        // and 250 ms, and only the last equals the deadline.
        if (arrived_.wait_until(lock, slice) == std::cv_status::timeout && slice == deadline)
            return false;
    }
}

std::vector<PacketLog::Packet> PacketLog::since(uint64_t after) const
{
    std::lock_guard<std::mutex> lock(m_);
    std::vector<Packet> out;
    for (const Packet& p : kept_)
        if (p.number > after)
            out.push_back(p);
    return out;
}

int PacketLog::callback(const DispatcherHdr* msg)
{
    Packet p;
    p.src = msg->src;
    p.dst = msg->dst;
    p.lengthWords = msg->length;
    p.command = msg->cmd.word();
    const size_t words = p.lengthWords;
    // A message too short for the audio header keeps zeros in those fields and is counted under
    // slot 0, channel 0.
    if (words >= size_t(AUDIO_DATA_HDR_WORDS)) {
        const auto* data = reinterpret_cast<const PPC_AUDIO_DATA_MSG*>(msg);
        p.sampleRate = data->Audio.SampleRate;
        p.chan = data->Audio.Chan;
        p.sourceSlot = data->Audio.SourceSlot;
        p.len = data->Audio.Len;
        p.format = data->Audio.Format;
        p.maxValue = data->Audio.MaxValue;
        p.timestamp = data->Audio.Timestamp;
        p.carried = words - AUDIO_DATA_HDR_WORDS;
        const size_t kept = std::min(p.carried, kSamplesKept);
        p.samples.reserve(kept); // one allocation a packet, not one per doubling
        for (size_t k = 0; k < kept; ++k)
            p.samples.push_back(data->Payload[k]);
    }
    {
        std::lock_guard<std::mutex> lock(m_);
        // Numbers go on after old records are evicted, so since(0) may begin above 1.
        p.number = ++total_;
        ++counts_[{p.sourceSlot, p.chan}];
        kept_.push_back(std::move(p));
        if (kept_.size() > kKept)
            kept_.pop_front();
    }
    arrived_.notify_all();
    if (Dispatcher* bus = Dispatcher::instance(msg))
        bus->release(msg);
    return 1;
}
