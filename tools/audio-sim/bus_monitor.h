// What passes on the simulator's bus and what changes in its registers, for `audioctl monitor`.
//
// Endpoints of every processor receive every audio message, so the monitor sees the traffic of all of
// them (a stand-in feature of the simulator: nothing here is reachable by the service). Each message
// becomes an event in a bounded ring: a command with its first words, or, for AUD_DATA, a count that
// is summarised per stream once a second rather than a line per block. Register changes are found at
// each poll, by comparing the register bank with what the previous poll saw. A client that polls too
// seldom for the ring misses the oldest events and is told how many.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "dispatcher.h"

class RegisterBank;

class BusMonitor {
public:
    static constexpr size_t kKept = 8192;    // events kept for clients that poll
    static constexpr size_t kWordsShown = 8; // of a command's payload

    explicit BusMonitor(const RegisterBank& bank);
    ~BusMonitor();
    BusMonitor(const BusMonitor&) = delete;
    BusMonitor& operator=(const BusMonitor&) = delete;

    // The events numbered above `after` as a JSON object: "events" (each with "seq", "time" in seconds
    // since the epoch, "kind" command | data | register, and its fields), "next" (the number to ask
    // after next time), "dropped" (events after `after` that are no longer kept), "latest" (the
    // newest event's number) and "more" (true when events were left for the next page). A page holds
    // the events that fit in about `maxBytes` of text (one at least), so that a reply is never too
    // large to send whole; the rest come with the next poll, from "next". One caller at a time.
    std::string poll(uint64_t after, size_t maxBytes = SIZE_MAX);

private:
    struct Event {
        uint64_t seq = 0;
        double time = 0;
        int kind = 0; // 0 command, 1 data, 2 register
        uint8_t src = 0;
        uint8_t dst = 0;
        uint32_t command = 0;
        size_t length = 0; // command: payload words; data: samples
        std::vector<uint32_t> words;
        uint8_t chan = 0;
        uint8_t slot = 0;
        uint64_t packets = 0;
        double seconds = 0;
        std::string reg;
        uint32_t oldValue = 0;
        uint32_t newValue = 0;
        std::string meaning;
    };
    using Stream = std::tuple<uint8_t, uint8_t, uint8_t, uint8_t>; // src, dst, chan, slot
    struct Traffic {
        uint64_t packets = 0;
        uint64_t samples = 0;
    };

    class Tap : public DispatcherCallback {
    public:
        explicit Tap(BusMonitor& m) : m_(m) {}

    protected:
        int callback(const DispatcherHdr* msg) override;

    private:
        BusMonitor& m_;
    };

    void message(const DispatcherHdr* msg);
    void push(Event e);
    void summarise(double now);
    // What changed in the registers since the last poll (registers_, coefficients_: poll's alone).
    std::vector<Event> registerChanges(double now);

    const RegisterBank& bank_;
    std::mutex m_;
    std::deque<Event> events_;
    uint64_t seq_ = 0;
    std::map<Stream, Traffic> traffic_;
    double windowStart_ = 0;
    std::map<std::string, uint32_t> registers_;
    std::map<int, std::vector<uint32_t>> coefficients_;
    Tap tap_{*this};
    std::vector<std::pair<Dispatcher*, DispatcherHandle*>> subscriptions_;
};
