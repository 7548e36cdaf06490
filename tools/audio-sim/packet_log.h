// The AUD_DATA messages a client endpoint of the simulator receives, as they came: the latest ones
// kept, and a count per (timeslot, channel) that the simulator's words wait on.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "dispatcher.h"

struct AudioPacket;

class PacketLog final : public DispatcherCallback {
public:
    static constexpr size_t kKept = 4096;      // the latest messages kept
    static constexpr size_t kSamplesKept = 16; // of each message

    struct Packet {
        uint64_t number = 0; // from 1, in arrival order
        uint8_t src = 0;
        uint8_t dst = 0;
        uint16_t lengthWords = 0;
        uint32_t command = 0;
        uint32_t sampleRate = 0;
        uint8_t chan = 0;
        uint8_t sourceSlot = 0;
        uint16_t len = 0;
        uint32_t format = 0;
        int32_t maxValue = 0;
        uint32_t timestamp = 0;
        size_t carried = 0; // samples the message carries
        std::vector<uint32_t> samples;

        // As a client of the bus socket takes it apart (the kept samples only).
        AudioPacket asAudioPacket() const;
    };

    // Set from a signal handler's side: waits end early.
    explicit PacketLog(const std::atomic<bool>& interrupted) : interrupted_(interrupted) {}

    // Messages received in all, and those of one (timeslot, channel).
    uint64_t total() const;
    uint64_t count(unsigned slot, unsigned chan) const;
    // Waits until `count(slot, chan)` reaches `n`; false on time-out or when interrupted.
    bool waitFor(unsigned slot, unsigned chan, uint64_t n, int timeoutMs) const;
    // The kept messages numbered above `after`.
    std::vector<Packet> since(uint64_t after) const;

protected:
    int callback(const DispatcherHdr* msg) override;

private:
    const std::atomic<bool>& interrupted_;
    mutable std::mutex m_;
    mutable std::condition_variable arrived_;
    std::deque<Packet> kept_;
    std::map<std::pair<unsigned, unsigned>, uint64_t> counts_;
    uint64_t total_ = 0;
};
