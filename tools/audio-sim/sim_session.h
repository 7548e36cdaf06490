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
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "audio.h"
#include "dispatcher.h"
#include "packet_log.h"
#include "register_view.h"
#include "sim_answers.h"

class AudioBase;
class FpgaDriver;
class LiveMatrix;
class RegisterBank;
struct SimWord;
class RouteLedger;
class BusMonitor;
class TemporaryRoot;

// The arguments of one word of a line, as its member function gets them.
struct WordCall {
    std::unique_lock<std::mutex>& lock; // the session's, held; a word that waits long lets it go meanwhile
    const std::vector<std::string>& args;
    int lineno;
};

class SimSession {
public:
    struct Options {
        std::string dir;        // empty: a fresh temporary directory, removed afterwards
        uint8_t clientCpu = 5;  // PARAM_DSP
        bool quiet = false;     // do not echo the commands sent
        bool person = false;    // a person types: words out of range are errors, nothing is sent
        bool live = false;      // run the live matrix model
        std::string wavSpeaker; // live: what the speaker plays goes to this WAV file
        std::string wavDemod;   // live: what the demod output plays
        std::string source;     // the script's file: messages name it ("demo.script:2:"), else "line 2:"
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
    // The route tables as the "routes" request replies them (route_ledger.h), once the service has
    // applied everything it was sent.
    std::string routeTables();
    // What passed on the bus and changed in the registers since event `after` (bus_monitor.h); the
    // first call starts the monitor. Asked by bus socket clients, it runs while one of them that asked
    // is connected: its taps on the bus end with the last one's departure (clientDeparted), and the
    // next call starts it afresh. Asked by no client (requester 0), it runs until the session ends.
    std::string monitorEvents(uint64_t after);
    // The routes' live figures (RouteLedger::top).
    std::string routeFigures();
    // Runs a line and returns what it printed (its errors included).
    std::string runCaptured(const std::string& line, bool* ok = nullptr);

    // For clients of the bus socket: register `name` as a person names it (mstr_vol, sum_s0/reg0), or
    // every register when `name` is empty, in the bank's order. False with `why` for no such register.
    bool readRegisters(const std::string& name, RegisterList& out, std::string& why);
    // Sets a register as the hardware might (the checks of the `set` word); `before` and `after` are
    // every register around it. False with `why`, and nothing set, when the set is wrong.
    bool setRegister(const std::string& name, const std::string& value, RegisterSnapshot& before,
                     RegisterSnapshot& after, std::string& why);

    // Set from a signal handler: waits end early, and the session winds down.
    static std::atomic<bool>& interrupted();

    const std::string& root() const { return root_; }
    FpgaDriver& driver() { return *driver_; }
    const RegisterBank& bank() const { return *bank_; }
    AudioBase& service() { return *service_; }
    LiveMatrix* live() { return live_.get(); }
    const PacketLog& packets() const { return log_; }
    // The one record of the output routes; the bus socket's clients feed it through its hooks.
    RouteLedger& ledger() { return *ledger_; }

    // For clients of the bus socket that open output routes: a channel no other route uses (to any
    // processor: closing a route closes every route of its channel), or the check that `wanted` (>= 0)
    // is free. False with `text` saying why; otherwise `text` is the channel. It does not take the
    // session's lock, and a bus that does not go quiet within a second is a refusal, not a longer wait.
    bool claimChannel(int wanted, std::string& text);
    bool isLive() const { return live_ != nullptr; }

    // For clients of the bus socket: a capture of "speaker" or "demod" (what the codec outputs play)
    // into the WAV file `path`, running while other requests are answered. startOutputCapture gives the
    // capture's id, or -1 with `text` saying why; outputCaptureStatus tells how far it is (false with
    // the reason once it failed); endOutputCapture ends it early.
    struct CaptureProgress {
        uint64_t written = 0;
        uint64_t total = 0;
        bool done = false;
    };
    int startOutputCapture(const std::string& stream, uint64_t samples, const std::string& path, std::string& text);
    bool outputCaptureStatus(int id, CaptureProgress& progress, std::string& why);
    void endOutputCapture(int id);

    // A capture a client asked for ends when that client goes: the client answered now (its bus socket
    // id, 0 for none), set around each request; whether a client is still connected (the server tells);
    // and a client's departure, which ends its captures and, with the last monitoring client, the monitor. At most
    // kMaxClientCaptures run at once: a client may ask for any length, and each capture writes 192 kB a second.
    static constexpr size_t kMaxClientCaptures = 8;
    void setRequester(uint64_t client) { requester_ = client; }
    void setClientPresence(std::function<bool(uint64_t client)> connected);
    void clientDeparted(uint64_t client);

private:
    // Client `client` no longer polls the monitor; the last one's going ends it. Call it with
    // monitorMutex_ held.
    void monitorGone(uint64_t client);
    friend const std::vector<SimWord>& sim_words();

    bool runLocked(std::unique_lock<std::mutex>& lock, const std::string& line, int lineno);
    bool command(uint32_t code, const std::vector<uint32_t>& payload, const std::string& given, int lineno);
    bool word(std::unique_lock<std::mutex>& lock, const std::string& name, const std::vector<std::string>& args,
              int lineno);
    void send(uint32_t code, const std::vector<uint32_t>& payload);
    void settle();
    void followRoute(const OUTPUT_ROUTE& route, size_t requestsBefore, int lineno);
    void followReleases();
    bool sendData(unsigned chan, const uint32_t* samples, size_t n, bool wait);
    bool injectFrame(unsigned slot, const std::vector<uint32_t>& samples);
    bool waitForPackets(const std::map<std::pair<unsigned, unsigned>, uint64_t>& targets);
    RegisterSnapshot registers() const;
    void showChanges(const RegisterSnapshot& before);

    // The words of the simulator's language (sim_words.cpp names them), in sim_session_words.cpp.
    bool wordHelp(const WordCall& c);
    bool wordEcho(const WordCall& c);
    bool wordQuit(const WordCall& c);
    bool wordReg(const WordCall& c);
    bool wordRegs(const WordCall& c);
    bool wordSet(const WordCall& c);
    bool wordInroute(const WordCall& c);
    bool wordData(const WordCall& c);
    bool wordDataFile(const WordCall& c);
    bool wordReceived(const WordCall& c);
    bool wordRoute(const WordCall& c);
    bool wordUnroute(const WordCall& c);
    bool wordFrame(const WordCall& c);
    bool wordFrames(const WordCall& c);
    bool wordPackets(const WordCall& c);
    bool wordLowpass(const WordCall& c);
    bool wordTone(const WordCall& c);
    bool wordPn(const WordCall& c);
    bool wordCapture(const WordCall& c);
    bool wordWait(const WordCall& c);
    bool wordWaveform(const WordCall& c);
    bool routeWord(const WordCall& c, bool open);
    bool framesWord(const WordCall& c, bool generated);
    bool wordState(const WordCall& c);
    bool wordSave(const WordCall& c);
    bool wordRestore(const WordCall& c);
    bool wordGraph(const WordCall& c);
    bool stateWord(const std::string& name, const std::vector<std::string>& args, int lineno);

    void printRegister(const std::string& name);
    RegisterValue registerValue(const std::string& name) const;
    bool setRegisterLocked(const std::string& given, const std::string& value, std::string& why);
    void printHelp(const std::string& about);
    std::string where(int lineno) const;
    bool fail(int lineno, const std::string& why);
    void warn(int lineno, const std::string& why);

    Options opt_;
    std::mutex m_;
    bool keep_ = false;
    bool quit_ = false;
    std::string root_;
    std::unique_ptr<TemporaryRoot> temporaryRoot_; // root_ when no directory was given
    std::unique_ptr<RegisterBank> bank_;
    std::unique_ptr<FpgaDriver> driver_;
    Dispatcher* client_ = nullptr;
    DispatcherHandle* subscription_ = nullptr;
    std::unique_ptr<RouteLedger> ledger_;
    PacketLog log_{interrupted()};
    AudioBase* service_ = nullptr;
    std::unique_ptr<LiveMatrix> live_;
    // The monitor and the clients that polled it, guarded by monitorMutex_ (a departure is told on the
    // server's connection thread, which must not wait for a line the session runs).
    std::mutex monitorMutex_;
    std::unique_ptr<BusMonitor> monitor_;
    std::set<uint64_t> monitorClients_;
    bool monitorForSession_ = false; // asked for by no client: kept until the session ends
    std::vector<int> outputCaptures_;
    std::atomic<bool> outputFailed_{false};

    // The captures clients asked for and who asked, guarded by clientCapturesMutex_ (not the session's
    // lock: a departure is told on the server's connection thread).
    std::mutex clientCapturesMutex_;
    std::map<int, uint64_t> clientCaptures_;
    std::function<bool(uint64_t)> clientConnected_;
    uint64_t requester_ = 0; // the request thread's

    size_t requestsSeen_ = 0;
    std::map<unsigned, uint64_t> slotSamples_; // samples injected per timeslot, for the time stamps
    uint64_t packetsShown_ = 0;
    std::mutex claimMutex_;      // the channel claims' own (they take no session lock)
    unsigned nextChannel_ = 200; // where the search for a free channel starts next, under claimMutex_
};
