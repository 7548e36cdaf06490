// The receiving end of the output routes: a bus client of AUD_DATA messages, read through the message
// records, for tests, benchmarks and fuzz targets alike.
//
// A receiver counts every packet (in all and per channel) and its samples, and keeps a copy of each
// unless it is told to keep counts only (for runs that move more than memory should hold). Everything
// a caller waits for has a wait on the receiver's condition, with a time-out only as a safety net.
// Nothing here depends on a test framework.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "audio.h"
#include "dispatcher.h"

namespace testkit {

constexpr int kPacketWaitMs = 20000; // a safety net only

// One AUD_DATA message as it arrived. `raw` holds the bytes its header's length gives (at least the
// header); the fields are read through PPC_AUDIO_DATA_MSG, and read as zero where the message is too
// short to hold them.
class Packet {
public:
    Packet() = default;
    Packet(const DispatcherHdr* msg);

    std::vector<uint8_t> raw;

    const PPC_AUDIO_DATA_MSG& msg() const { return *reinterpret_cast<const PPC_AUDIO_DATA_MSG*>(image_.data()); }
    // Word `k` of the message (0 = the first word of the header).
    uint32_t word(size_t k) const;

    uint8_t src() const { return msg().Header.src; }
    uint8_t dst() const { return msg().Header.dst; }
    uint16_t lengthWords() const { return msg().Header.length; }
    uint32_t cmd() const { return msg().Header.cmd.word(); }
    uint32_t sampleRate() const { return msg().Audio.SampleRate; }
    uint8_t chan() const { return msg().Audio.Chan; }
    uint8_t sourceSlot() const { return msg().Audio.SourceSlot; }
    uint16_t len() const { return msg().Audio.Len; }
    uint32_t format() const { return msg().Audio.Format; }
    uint8_t reserved0() const { return msg().Audio.Reserved0; }
    int32_t maxValue() const { return msg().Audio.MaxValue; }
    uint32_t timestamp() const { return msg().Audio.Timestamp; }
    // The words after the audio block, as many as the message holds (whatever Len says).
    size_t sampleCount() const;
    std::vector<uint32_t> samples() const;

private:
    // The record's image: `raw`, then zeros up to the end of the audio block.
    std::vector<uint8_t> image_;
};

class PacketReceiver : public DispatcherCallback {
public:
    enum class Keep { Packets, Counts };

    // A receiver for an endpoint of the caller's (see subscribe).
    explicit PacketReceiver(Keep keep = Keep::Packets);
    // A receiver with an endpoint of its own, of processor `cpu`, subscribed to AUD_DATA. Throws
    // std::runtime_error if the bus refuses the subscription.
    explicit PacketReceiver(uint8_t cpu, Keep keep = Keep::Packets);
    // Closes its own endpoint. A receiver subscribed on another endpoint must outlive that endpoint.
    ~PacketReceiver() override;
    PacketReceiver(const PacketReceiver&) = delete;
    PacketReceiver& operator=(const PacketReceiver&) = delete;

    // Subscribes the receiver to AUD_DATA on `endpoint`; null if the bus refuses.
    DispatcherHandle* subscribe(Dispatcher* endpoint);
    // Called with each packet before it is counted, so that a caller that has waited for the count knows
    // the observer is done with it. Set it before packets arrive. On a receiver's own endpoint it runs
    // on the sender's thread when the endpoint is idle: it must be as quick as the receiver is.
    void observe(std::function<void(const Packet&)> observer);

    int callback(const DispatcherHdr* msg) override;

    // Packets received, of channel `chan` (-1: all).
    size_t count(int chan = -1) const;
    // Samples received (Len of every packet).
    size_t samples() const;
    // The bus's delivery thread of the receiver's own endpoint (0 for a receiver on another's). Packets
    // that find the endpoint idle are handed over on their senders' threads instead.
    pid_t deliveryThread() const;
    // The packets kept (with Keep::Packets), of channel `chan` (-1: all), in the order they arrived.
    std::vector<Packet> packets(int chan = -1) const;

    // Waits until at least `n` packets of channel `chan` (-1: any) have arrived.
    bool waitFor(size_t n, int chan = -1, int timeout_ms = kPacketWaitMs) const;
    // Waits until a kept packet satisfies `pred`; each packet is looked at once.
    bool waitForPacket(const std::function<bool(const Packet&)>& pred, int timeout_ms = kPacketWaitMs) const;
    // Waits until `done` holds, looking again whenever a packet arrives.
    bool waitUntil(const std::function<bool()>& done, int timeout_ms = kPacketWaitMs) const;

private:
    // Waits for `pred` (called with the lock held), woken once `wakeAt` packets have arrived in all.
    template <typename Pred>
    bool wait(size_t wakeAt, int timeout_ms, Pred pred) const;

    const Keep keep_;
    Dispatcher* own_ = nullptr;
    std::function<void(const Packet&)> observer_;

    mutable std::mutex m_;
    mutable std::condition_variable cv_;
    std::vector<Packet> kept_;
    std::atomic<size_t> total_{0};
    std::atomic<size_t> perChannel_[256] = {};
    std::atomic<size_t> samples_{0};
    // Waiters are woken only once the total reaches the lowest count one of them waits for.
    mutable std::atomic<size_t> wakeAt_{SIZE_MAX};
    mutable int waiters_ = 0; // guarded by m_
};

} // namespace testkit
