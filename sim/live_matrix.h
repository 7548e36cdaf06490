// The live simulated FPGA audio matrix: the signal model run in real time against the register bank
// and the simulated FPGA audio driver.
//
// Every 8 ms it computes one frame (384 samples at 48 kHz) of every timeslot, following the register
// bank at every frame: a register file changed since the last frame is read again before the frame
// is computed (inotify tells which changed; without it, changed files are found by their status).
// Input-route datagrams reaching the driver on protocols 26..29 play into slots 0..3; the driver's
// streaming serves each granted channel its slot's frame, with time[0] = T(384 * frame) from the
// start of streaming. Captures take any slot or codec output, frame by frame, to a sink or a WAV
// file.
//
// The model and everything around it sit behind one lock; the driver's threads and the frame clock
// take it for the short time a frame needs. All calls may come from any thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "matrix_model.h"
#include "register_bank.h"
#include "replacing_file.h"

class FpgaDriver;

// Takes the samples of one capture, one frame's worth at a time, on the frame clock's thread.
class CaptureSink {
public:
    virtual ~CaptureSink() = default;
    // False ends the capture as failed, with error().
    virtual bool write(const int32_t* samples, size_t n) = 0;
    // Called once when the capture ends, whichever way; false marks it failed.
    virtual bool finish() { return true; }
    virtual std::string error() const { return std::string(); }
};

class LiveMatrix {
public:
    static constexpr size_t kLatestRequests = 1024;

    struct Options {
        unsigned periodUs = 8000; // one frame of 384 samples at 48 kHz
        // In real time the driver sends each channel this many frames at once, a frame once its
        // last sample is due: a route's task then wakes once for them all, where a wake-up per frame
        // and route was most of what a simulator streaming many routes cost. It delays a frame by
        // at most (framesPerWake - 1) periods: 24 ms.
        unsigned framesPerWake = 4;
        size_t jitterSamples = MatrixModel::kDefaultJitterSamples;
        // A long run moves more route data than the driver's record should hold: by default the
        // driver only counts what it receives while the matrix runs, and keeps only the latest
        // requests (kLatestRequests).
        bool keepDriverRecords = false;
        // Frames the clock computes at once to catch up after a stall; beyond that it jumps.
        unsigned maxCatchUpFrames = 125;
        // Off: changed register files are found by their status alone, as where inotify is missing.
        bool inotify = true;
        // Off: nothing runs on its own. Frames are computed, and streamed to the driver's granted
        // channels, only when step() says, so that a test decides what happens between two frames
        // however slowly the machine runs.
        bool realTime = true;
    };

    struct CaptureStatus {
        bool known = false; // a capture of that id exists
        bool done = false;
        bool failed = false;
        uint64_t written = 0; // samples
        uint64_t total = 0;
        uint64_t firstFrame = 0;
        std::string error;
    };

    // `driver` may be null: the matrix then runs for captures only. The driver must outlive the
    // matrix (stop() detaches from it).
    LiveMatrix(const RegisterBank& bank, FpgaDriver* driver);
    LiveMatrix(const RegisterBank& bank, FpgaDriver* driver, const Options& options);
    ~LiveMatrix();

    LiveMatrix(const LiveMatrix&) = delete;
    LiveMatrix& operator=(const LiveMatrix&) = delete;

    // Reads every register, attaches to the driver (datagram sink, streaming) and starts the frame
    // clock. Calling it again while running does nothing.
    void start();
    // Stops the clock and the driver's streaming and detaches from the driver. Open captures end.
    void stop();
    bool running() const;

    // Sources, as the model has them (matrix_model.h).
    bool setTone(int slot, const Tone& tone);
    Tone tone(int slot) const;
    void setInputSignal(AnalogInput input, const Tone& tone);
    Tone inputSignal(AnalogInput input) const;
    void setPnLevel(double level);

    // The registers as the model follows them now.
    MatrixRegisters registers() const;
    // "inotify" or "polling".
    const char* registerWatch() const;
    // Register files the model could not read when it last tried (a symbolic link, a FIFO, a file
    // gone...), each with its path and why; the model keeps their last values meanwhile.
    std::vector<std::string> registerProblems() const;

    // Without the real-time clock: computes the next `frames` frames, each streamed to the driver's
    // granted channels before the next is computed. Returns the frames computed since start().
    uint64_t step(unsigned frames = 1);

    // Frames computed since start(); waits until at least `n` are.
    uint64_t framesComputed() const;
    bool waitForFrames(uint64_t n, int timeoutMs) const;

    // Called as soon as a capture fails (its sink refused samples or could not finish: a full disk,
    // say), once, on the frame clock's thread and with the matrix locked: it must not call the matrix.
    using CaptureFailed = std::function<void(int id, const std::string& error)>;

    // Captures `samples` samples of stream `stream` (a slot 0..63, MatrixModel::kSpeakerStream or
    // kDemodStream), from the start of the next frame computed. Returns the capture's id (from 1), or
    // -1 for a stream that does not exist or no sink.
    int capture(int stream, uint64_t samples, std::unique_ptr<CaptureSink> sink, CaptureFailed failed = {});
#if AUDIO_HAVE_SNDFILE
    // The same into a mono 32-bit PCM WAV file at 48 kHz (wav_file.h: a file already there is replaced
    // only once the capture ends well). -1 with `error` set when the file cannot be created. With
    // ReplacingFile::Kind::RegularOnly (a file written on someone else's behalf) a FIFO or device at
    // `path` is refused at once instead of opened.
    int captureWav(int stream, uint64_t samples, const std::string& path, std::string* error = nullptr,
                   CaptureFailed failed = {}, ReplacingFile::Kind kind = ReplacingFile::Kind::Any);
#endif
    CaptureStatus captureStatus(int id) const;
    bool waitCapture(int id, int timeoutMs) const;
    // Ends a capture early (the sink is finished; the capture counts as done, not failed).
    void endCapture(int id);

    static uint64_t samplesFor(double seconds) { return uint64_t(seconds * MatrixModel::kSampleRateHz + 0.5); }

    // The driver's sample source: samples [first, first + n) of slot `slot` counted from start().
    // Exposed so that a caller may drive streaming itself.
    void serve(uint8_t slot, uint64_t first, uint32_t* out, size_t n);
    // Where datagrams of input routes go (protocol 26..29); exposed for the same reason.
    void take(int protocol, const uint8_t* data, size_t length);

    // Input-route state, for tools that show it.
    size_t routeFill(int route) const;
    uint64_t routeDropped(int route) const;

    // The level of every stream over its last kLevelFrames frames (about 0.1 s), as fractions of full
    // scale: the largest magnitude and the root mean square. For meters that show what each timeslot
    // carries without opening a route of their own.
    static constexpr int kLevelFrames = 12;
    struct StreamLevel {
        double peak = 0;
        double rms = 0;
    };
    struct Levels {
        uint64_t frames = 0; // frames computed since start(); none yet: every level is 0
        StreamLevel streams[MatrixModel::kStreams];
    };
    Levels levels() const;

    struct Core;

private:
    std::shared_ptr<Core> core_;
};

// Feeds samples at real-time pace (48 kHz): `pull` fills up to `block` samples and returns how many
// (0 ends); `send` takes each block (false ends). The first `leadSamples` go at once, to fill the
// receiving end's jitter buffer; from then on block k is sent when its first sample is due. Stops
// early once `stop` (if given) becomes true. Returns the number of samples sent.
uint64_t play_paced(const std::function<size_t(int32_t*, size_t)>& pull, size_t block,
                    const std::function<bool(const int32_t*, size_t)>& send, const std::atomic<bool>* stop = nullptr,
                    size_t leadSamples = MatrixModel::kDefaultJitterSamples);
// The same on a clock of the caller's: `until(t)` returns once the time of `t` samples has passed
// since the start (false ends).
uint64_t play_paced(const std::function<size_t(int32_t*, size_t)>& pull, size_t block,
                    const std::function<bool(const int32_t*, size_t)>& send, const std::function<bool(uint64_t)>& until,
                    size_t leadSamples);
