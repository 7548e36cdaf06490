// One simulated instrument with the audio service on it, and the lines of the simulator's language
// applied to it.
//
// The session owns the register bank, the simulated FPGA audio driver, the service and a client
// endpoint of another processor. Audio commands go from that endpoint over the bus and are waited
// for until the service has applied them (for output routes: until the route has registered with the
// driver and joined its group). The client endpoint collects the AUD_DATA messages that output routes
// send it. With the live matrix, the driver streams every registered slot in real time.
//
// Lines may come from the main thread (script, prompt) and from the bus socket's thread at once:
// every line runs under the session's lock, except the waiting of `wait` and `capture`.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "dispatcher.h"

class AudioBase;
class FpgaDriver;
class LiveMatrix;
class RegisterBank;

// The AUD_DATA messages a client endpoint receives, as they came.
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
    };

    // Messages received in all, and those of one (timeslot, channel).
    uint64_t total() const;
    uint64_t count(unsigned slot, unsigned chan) const;
    // Waits until `count(slot, chan)` reaches `n`; false on time-out or when `stop` is set.
    bool waitFor(unsigned slot, unsigned chan, uint64_t n, int timeoutMs) const;
    // The kept messages numbered above `after`.
    std::vector<Packet> since(uint64_t after) const;

protected:
    int callback(const DispatcherHdr* msg) override;

private:
    mutable std::mutex m_;
    mutable std::condition_variable arrived_;
    std::deque<Packet> kept_;
    std::map<std::pair<unsigned, unsigned>, uint64_t> counts_;
    uint64_t total_ = 0;
};

class SimSession {
public:
    struct Options {
        std::string dir;           // empty: a fresh temporary directory, removed afterwards
        uint8_t clientCpu = 5;     // PARAM_DSP
        bool quiet = false;        // do not echo the commands sent
        bool person = false;       // a person types: words out of range are errors, nothing is sent
        bool live = false;         // run the live matrix model
        std::string wavSpeaker;    // live: what the speaker plays goes to this WAV file
        std::string wavDemod;      // live: what the demod output plays
        std::FILE* out = stdout;
        std::FILE* err = stderr;
    };

    explicit SimSession(const Options& options);
    ~SimSession();
    SimSession(const SimSession&) = delete;
    SimSession& operator=(const SimSession&) = delete;

    // Applies one line. `lineno` 0 names no line in messages (the prompt). False when the line was in
    // error (nothing was done, or it failed).
    bool run(const std::string& line, int lineno = 0);
    // A line asked to end the session (quit, exit).
    bool quitRequested() const { return quit_; }
    // Ends the codec output captures (--wav-speaker, --wav-demod), finishing their files; false when
    // one of them could not be written (which was said when it happened).
    bool finishOutputs();

    // The TDM report, as the service prints it on standard error.
    std::string report();
    // Runs a line and returns what it printed (its errors included); for the bus socket's clients.
    std::string runCaptured(const std::string& line, bool* ok = nullptr);

    // Set from a signal handler: waits end early, and the session winds down.
    static std::atomic<bool>& interrupted();

    const std::string& root() const { return root_; }
    FpgaDriver& driver() { return *driver_; }
    const RegisterBank& bank() const { return *bank_; }
    AudioBase& service() { return *service_; }
    LiveMatrix* live() { return live_.get(); }
    const PacketLog& packets() const { return log_; }

private:
    struct Route {
        unsigned slot;
        unsigned chan;
        unsigned length;
        unsigned decimation;
        uint32_t port;  // of the route's registration with the driver
        uint64_t fed;   // samples of its slot injected since it registered
    };

    bool runLocked(std::unique_lock<std::mutex>& lock, const std::string& line, int lineno);
    bool command(uint32_t code, const std::vector<uint32_t>& payload, const std::string& given, int lineno);
    bool word(std::unique_lock<std::mutex>& lock, const std::string& name, const std::vector<std::string>& args,
              int lineno);
    void send(uint32_t code, const std::vector<uint32_t>& payload);
    void settle();
    void followRoutes();
    bool sendData(unsigned chan, const uint32_t* samples, size_t n, bool wait);
    bool injectFrame(unsigned slot, const std::vector<uint32_t>& samples);
    bool waitForPackets(const std::map<std::pair<unsigned, unsigned>, uint64_t>& targets);

    bool wordData(const std::vector<std::string>& args, int lineno);
    bool wordDataFile(std::unique_lock<std::mutex>& lock, const std::vector<std::string>& args, int lineno);
    bool wordReceived(const std::vector<std::string>& args, int lineno);
    bool wordRoute(const std::vector<std::string>& args, bool open, int lineno);
    bool wordFrames(const std::vector<std::string>& args, bool generated, int lineno);
    bool wordPackets(const std::vector<std::string>& args, int lineno);
    bool wordTone(const std::vector<std::string>& args, int lineno);
    bool wordCapture(std::unique_lock<std::mutex>& lock, const std::vector<std::string>& args, int lineno);
    bool wordWait(std::unique_lock<std::mutex>& lock, const std::vector<std::string>& args, int lineno);
    bool wordWaveform(const std::vector<std::string>& args, int lineno);

    void printRegister(const std::string& name);
    void printHelp(const std::string& about);
    bool fail(int lineno, const std::string& why);
    void warn(int lineno, const std::string& why);

    Options opt_;
    std::mutex m_;
    bool keep_ = false;
    bool quit_ = false;
    std::string root_;
    std::unique_ptr<RegisterBank> bank_;
    std::unique_ptr<FpgaDriver> driver_;
    Dispatcher* client_ = nullptr;
    DispatcherHandle* subscription_ = nullptr;
    PacketLog log_;
    AudioBase* service_ = nullptr;
    std::unique_ptr<LiveMatrix> live_;
    std::vector<int> outputCaptures_;
    std::atomic<bool> outputFailed_{false};

    std::vector<Route> routes_;
    size_t requestsSeen_ = 0;
    std::map<unsigned, uint64_t> slotSamples_; // samples injected per timeslot, for the time stamps
    uint64_t packetsShown_ = 0;
};
