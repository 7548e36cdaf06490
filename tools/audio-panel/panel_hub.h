// What every open page is sent, batched: the panel's feed publishes the latest value of each topic
// (levels, registers, routes, ...) and appends events; each page's stream takes, at most once per
// interval, one batch of every topic that changed since its last and the events it has not had. A topic
// published many times between two batches is sent once, with its latest value, so the pages' work and
// the server's do not grow with the traffic on the bus.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

class PanelHub {
public:
    static constexpr size_t kEvents = 200;                     // the events kept for pages that come later
    static constexpr std::chrono::milliseconds kInterval{100}; // between two batches of one page

    using Clock = std::chrono::steady_clock;

    // Where one page's stream stands.
    struct Cursor {
        uint64_t version = 0;  // topics up to this version were sent
        uint64_t event = 0;    // events up to this number were sent
        Clock::time_point due; // the next batch not before this
    };

    explicit PanelHub(std::chrono::milliseconds interval = kInterval) : interval_(interval) {}

    // Replaces a topic's value; an equal value changes nothing.
    void publish(const std::string& topic, nlohmann::json value);
    // Appends events (each a JSON object); only the last kEvents are kept.
    void addEvent(nlohmann::json event);

    // Waits until the cursor is due and something is new for it, up to `timeoutMs`. Then `batch` is one
    // JSON object, {"topics": {name: value, ...}, "events": [oldest first], "dropped": events that were
    // no longer kept}, and the cursor moves past it. False on time-out or once closed.
    bool next(Cursor& cursor, std::string& batch, int timeoutMs);
    // Wakes and ends every stream.
    void close();
    bool closed() const;

    // The latest value of a topic (null when never published).
    nlohmann::json latest(const std::string& topic) const;

private:
    struct Topic {
        uint64_t version = 0;
        nlohmann::json value;
    };
    bool hasNews(const Cursor& c) const;

    const std::chrono::milliseconds interval_;
    mutable std::mutex m_;
    std::condition_variable cv_;
    bool closed_ = false;
    uint64_t version_ = 0;
    uint64_t events_ = 0; // events added so far; the last has this number
    std::map<std::string, Topic> topics_;
    std::deque<nlohmann::json> kept_; // the last events, the newest last
};
