// The panel's one link to the simulator: a thread that asks the panel source for levels (about ten times
// a second) and for the state, the route figures and the events (a few times a second, and at once after
// a command), and publishes what it learns to the hub; and the command box's way in, which checks a
// typed command as audioctl send does and sends it only when it is right.
//
// When the simulator goes away the feed says so (topic "link") and tries again every half second, for as
// long as it runs.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

class PanelHub;
class PanelSource;

class PanelFeed {
public:
    // `workDir`: a directory of the panel's own, for Graphviz's drawing.
    PanelFeed(PanelSource& source, PanelHub& hub, std::string workDir);
    ~PanelFeed();
    PanelFeed(const PanelFeed&) = delete;
    PanelFeed& operator=(const PanelFeed&) = delete;

    void start();
    void stop();

    // A typed command: {"sent": bool, "command": name, "problems": [..], "note": text, "changes": [..]}.
    // A refused one sends nothing.
    nlohmann::json command(const std::string& line);

    // The routing picture last drawn (SVG), and its version (0: none yet).
    std::string graph(uint64_t* version = nullptr) const;

private:
    void run();
    bool poll(bool full);
    void drawGraph(const std::string& dot);
    void linkDown(const std::string& why);

    PanelSource& source_;
    PanelHub& hub_;
    const std::string workDir_;
    std::mutex sourceMutex_; // the source is one thread's at a time: the feed's or a command's

    std::mutex m_;
    std::condition_variable cv_;
    bool stop_ = false;
    bool refresh_ = false; // a command was sent: look at the state now
    std::thread thread_;

    // Under sourceMutex_: whether the source is connected, and what the feed has seen.
    bool connected_ = false;
    std::string lastError_;
    uint64_t nextEvent_ = 0;
    std::string lastDot_;
    std::string pendingDot_;
    std::chrono::steady_clock::time_point graphDue_{};

    mutable std::mutex graphMutex_;
    std::string svg_;
    uint64_t graphVersion_ = 0;
};
