/*
 * Runs the audio matrix model frame by frame, on a clock thread or by explicit steps, and connects
 * it to the simulated driver. Datagrams from the driver's sink go into the model. advanceTo
 * computes the frames that are due, polling the register files before each, and stores them in a
 * ring that serve reads when the driver streams. Captures and level readings are fed from the same
 * frames. One mutex in Core guards model, follower, ring and captures; start, step and stop call
 * the driver without holding it, because the driver's callbacks take it.
 */
#include "live_matrix.h"
#include "cancel_scope.h"

#include <pthread.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "fpga_driver.h"
#if AUDIO_HAVE_SNDFILE
#include "wav_file.h"
#endif

namespace {

using Clock = std::chrono::steady_clock;

// Wall-clock time, because poll compares the result with file modification times, which the steady
// clock cannot be measured against.
int64_t realtime_ns()
{
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// A path without a slash comes back whole from both helpers: npos as a length takes everything,
// and npos + 1 wraps to 0 in base_of.
std::string dir_of(const std::string& path) { return path.substr(0, path.rfind('/')); }
std::string base_of(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// Follows the register files the model depends on. With inotify, the kernel names the files written
// since the last look, so a frame costs one non-blocking read. Without it, each file's status is
// compared with what it was when last read; a file last read within moments of its modification is
// read again at every look, because its timestamp may be too coarse to show a second write in the same
// tick. That is judged by when it was read, not by when it is looked at: a look that comes late (the
// clock's thread held up) must not take a read that may have missed a write for the last word.
class RegisterFollower {
public:
    RegisterFollower(const RegisterBank& bank, bool inotify) : bank_(bank)
    {
        add("kavoac97/mstr_vol", [](MatrixRegisters& r) { return &r.mstr_vol; });
        add("kavoac97/lno_vol", [](MatrixRegisters& r) { return &r.lno_vol; });
        add("kavoac97/mic_vol", [](MatrixRegisters& r) { return &r.mic_vol; });
        add("kavoac97/pcm_vol", [](MatrixRegisters& r) { return &r.pcm_vol; });
        add("kavoac97/rec_sel", [](MatrixRegisters& r) { return &r.rec_sel; });
        add("kavoac97/rec_gain", [](MatrixRegisters& r) { return &r.rec_gain; });
        add("kavoac97/out_slot1", [](MatrixRegisters& r) { return &r.out_slot1; });
        add("kavoac97/out_slot2", [](MatrixRegisters& r) { return &r.out_slot2; });
        for (int b = 0; b < MatrixRegisters::kSumBlocks; ++b) {
            for (int g = 0; g < MatrixRegisters::kSumRegs; ++g)
                add(RegisterBank::sumReg(b, g), [b, g](MatrixRegisters& r) { return &r.sum_reg[b][g]; });
            add(RegisterBank::sumGain(b), [b](MatrixRegisters& r) { return &r.sum_gain[b]; });
        }
        for (int f = 0; f < MatrixRegisters::kFilters; ++f)
            add(RegisterBank::filterSlot(f), [f](MatrixRegisters& r) { return &r.filt_src[f]; });
        for (int f = 0; f < MatrixRegisters::kFilters; ++f) {
            // Coefficient files get no field accessor: read recognises them by filter >= 0 and
            // stores a whole set of taps instead of one word.
            Entry e;
            e.name = RegisterBank::filterCoef(f);
            e.path = bank_.path(e.name);
            e.filter = f;
            entries_.push_back(std::move(e));
        }
        if (inotify)
            startWatching();
    }

    ~RegisterFollower()
    {
        if (fd_ >= 0) {
            NoCancel guard;
            ::close(fd_);
        }
    }

    RegisterFollower(const RegisterFollower&) = delete;
    RegisterFollower& operator=(const RegisterFollower&) = delete;

    const char* mode() const { return fd_ >= 0 ? "inotify" : "polling"; }

    void readAll(MatrixRegisters* regs)
    {
        // Old events are dropped before the files are read, not after: a write that lands during
        // the reading then still has its event waiting for the next poll. The result can be
        // ignored, since every file is read anyway.
        if (fd_ >= 0)
            drainEvents(nullptr);
        for (Entry& e : entries_)
            read(e, regs);
    }

    // Reads again what changed since the last look; true when anything was read.
    bool poll(MatrixRegisters* regs)
    {
        if (fd_ >= 0) {
            std::vector<size_t> dirty;
            if (!drainEvents(&dirty)) {
                // After a queue overflow the watches stay and this one full read catches up. After
                // a lost folder fd_ is -1, so later looks take the status branch below, whose
                // first pass reads again because no entry is marked as seen.
                readAll(regs);
                return true;
            }
            // One write commonly raises both IN_MODIFY and IN_CLOSE_WRITE, so an entry can be
            // listed several times but needs only one read.
            std::sort(dirty.begin(), dirty.end());
            dirty.erase(std::unique(dirty.begin(), dirty.end()), dirty.end());
            for (size_t i : dirty)
                read(entries_[i], regs);
            return !dirty.empty();
        }
        bool any = false;
        int64_t now = realtime_ns();
        for (Entry& e : entries_) {
            struct stat st;
            std::string error;
            if (!bank_.status(e.name, &st, &error)) {
                // Gone, or its folder is no folder of the tree: the model keeps the last value.
                problems_[e.name] = error;
                // Forgetting the old status forces a read when the file returns, even if its size
                // and times match what was seen before.
                e.seen = false;
                continue;
            }
            int64_t mtime = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
            bool same = e.seen && st.st_ino == e.ino && st.st_dev == e.dev && st.st_size == e.size && mtime == e.mtime;
            // With the modification at 1000 ms and the last read at 1050 ms, the gap of 50 ms is
            // within kRacyNs, so the file is read again. If that happens at 1200 ms the gap
            // becomes 200 ms, and from then on an unchanged status is enough to skip it.
            if (same && e.readAt - mtime > kRacyNs)
                continue;
            e.seen = true;
            e.readAt = now; // taken before the status: never later than the read
            e.ino = st.st_ino;
            e.dev = st.st_dev;
            e.size = st.st_size;
            e.mtime = mtime;
            read(e, regs);
            any = true;
        }
        return any;
    }

private:
    static constexpr int64_t kRacyNs = 100 * 1000000;

    struct Entry {
        std::string name;
        std::string path;
        // Finds the word this file fills in a given register set. Taking the set as an argument
        // means the follower keeps no pointer into the model.
        std::function<uint32_t*(MatrixRegisters&)> field;
        int filter = -1; // a coefficient file
        bool seen = false;
        ino_t ino = 0;
        dev_t dev = 0;
        off_t size = 0;
        int64_t mtime = 0;
        int64_t readAt = 0;
    };

    void add(const std::string& name, std::function<uint32_t*(MatrixRegisters&)> field)
    {
        Entry e;
        e.name = name;
        e.path = bank_.path(name);
        e.field = std::move(field);
        entries_.push_back(std::move(e));
    }

    // A file that cannot be read (gone, or no register file at all) leaves the model's value as it was:
    // the model runs on, and problems() says what is wrong.
    void read(const Entry& e, MatrixRegisters* regs)
    {
        std::string error;
        if (e.filter >= 0) {
            // Read into a local first, so the model's taps change only when the read of the set
            // has succeeded.
            RegisterBank::Coefficients words{};
            if (bank_.readCoefficients(e.filter, &words, &error))
                for (int k = 0; k < MatrixRegisters::kTaps; ++k)
                    regs->coef[e.filter][k] = int32_t(words[size_t(k)]);
        } else {
            uint32_t value = 0;
            if (bank_.read(e.name, &value, &error))
                *e.field(*regs) = value;
        }
        // A success clears the earlier complaint, so problems() lists only registers whose latest
        // attempt failed.
        if (error.empty())
            problems_.erase(e.name);
        else
            problems_[e.name] = error;
    }

public:
    std::vector<std::string> problems() const
    {
        std::vector<std::string> out;
        for (const auto& p : problems_)
            out.push_back(p.second);
        return out;
    }

private:
    // Watches folders rather than files, so that a register replaced by a rename is still noticed;
    // a watch on the old file would stay with its inode. It is all or nothing: if one folder
    // cannot be watched, everything is polled, since a partly watched set would miss changes. A
    // negative fd_ is how the rest of the class recognises polling.
    void startWatching()
    {
        fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (fd_ < 0)
            return;
        std::map<std::string, int> dirs;
        for (size_t i = 0; i < entries_.size(); ++i) {
            std::string dir = dir_of(entries_[i].path);
            auto it = dirs.find(dir);
            if (it == dirs.end()) {
                int wd = inotify_add_watch(fd_, dir.c_str(),
                                           IN_MODIFY | IN_CLOSE_WRITE | IN_CREATE | IN_MOVED_TO | IN_ATTRIB |
                                               IN_DELETE_SELF | IN_MOVE_SELF);
                if (wd < 0) {
                    stopWatching();
                    return;
                }
                it = dirs.emplace(dir, wd).first;
            }
            byName_[std::make_pair(it->second, base_of(entries_[i].path))] = i;
        }
    }

    void stopWatching()
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
        byName_.clear();
    }

    // Collects the entries named by pending events. False when the events cannot tell (the queue
    // overflowed, or a watched folder went away: then the follower falls back to polling).
    bool drainEvents(std::vector<size_t>* dirty)
    {
        // The kernel returns whole events only, and one with a 255-byte name fits easily. The loop
        // ends when the non-blocking read finds the queue empty.
        alignas(inotify_event) char buf[4096];
        bool complete = true;
        for (;;) {
            ssize_t n = ::read(fd_, buf, sizeof buf);
            if (n <= 0)
                break;
            for (ssize_t off = 0; off + ssize_t(sizeof(inotify_event)) <= n;) {
                inotify_event ev;
                std::memcpy(&ev, buf + off, sizeof ev);
                const char* name = buf + off + sizeof(inotify_event);
                off += ssize_t(sizeof(inotify_event) + ev.len);
                // The lost events could have named any register, so the caller must read them all.
                // The rest of the queue is still emptied first.
                if (ev.mask & IN_Q_OVERFLOW) {
                    complete = false;
                    continue;
                }
                // A removed or moved folder no longer stands for its path, and a new one created
                // there would go unnoticed. Watching is given up and not started again.
                if (ev.mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)) {
                    stopWatching();
                    return false;
                }
                if (ev.len == 0 || !dirty)
                    continue;
                // The kernel pads names with NULs, so ev.len can exceed the name and strnlen finds
                // its real end. Other files in the folder, such as temporary ones, are not in the
                // map and are passed over.
                auto it = byName_.find(std::make_pair(ev.wd, std::string(name, strnlen(name, ev.len))));
                if (it != byName_.end())
                    dirty->push_back(it->second);
            }
        }
        return complete;
    }

    RegisterBank bank_;
    std::vector<Entry> entries_;
    std::map<std::pair<int, std::string>, size_t> byName_;
    std::map<std::string, std::string> problems_; // register name -> why it cannot be read now
    int fd_ = -1;
};

#if AUDIO_HAVE_SNDFILE
// open is not part of CaptureSink: captureWav calls it before handing the sink on, so a file that
// cannot be opened is reported to the caller and no capture is created.
class WavSink : public CaptureSink {
public:
    bool open(const std::string& path, ReplacingFile::Kind kind)
    {
        return writer_.open(path, WavWriter::kSampleRateHz, kind);
    }
    bool write(const int32_t* samples, size_t n) override { return writer_.write(samples, n); }
    bool finish() override { return writer_.close(); }
    std::string error() const override { return writer_.error(); }

private:
    WavWriter writer_;
};
#endif

} // namespace

// ---------------------------------------------------------------------------------------------------

struct LiveMatrix::Core {
    static constexpr int kHistory = 32; // frames kept for streaming that lags the clock (256 ms)

    // A capture only moves forward: waiting, started with the first frame fed, done once end has
    // run. The entry stays in the map afterwards so that its status can still be asked for, but
    // sink is null from then on.
    struct Capture {
        int id = 0;
        CaptureFailed failedHandler;
        int stream = 0;
        uint64_t total = 0;
        uint64_t written = 0;
        uint64_t firstFrame = 0;
        bool started = false;
        bool done = false;
        bool failed = false;
        std::string error;
        std::unique_ptr<CaptureSink> sink;
    };

    Core(const RegisterBank& b, FpgaDriver* d, const Options& o)
        : driver(d), options(o), follower(b, o.inotify),
          history(size_t(kHistory) * MatrixModel::kSlots * MatrixModel::kFrameSamples, 0)
    {
        model.setJitterSamples(options.jitterSamples);
        follower.readAll(&model.registers());
        // Marks a ring place as empty, so serve does not take its initial zeros for a computed
        // frame.
        for (uint64_t& f : historyFrame)
            f = UINT64_MAX;
        // A period of 0 would divide by zero in clockLoop and would switch the driver's streaming
        // to stepped mode.
        if (options.periodUs < 100)
            options.periodUs = 100;
    }

    // Under the lock: computes every frame up to `frame` (model numbering) that is not computed yet.
    void advanceTo(uint64_t frame)
    {
        uint64_t next = model.hasFrame() ? model.nextFrame() : origin;
        if (next > frame)
            return;
        // With a limit of 10 and next at 100, a request for frame 109 computes all ten frames, but
        // one for 110 computes only 110. Frames 100 to 109 are then never made: serve gives zeros
        // for them and captures carry straight on with 110.
        if (frame - next >= options.maxCatchUpFrames)
            next = frame; // too far behind to catch up: jump, and go on from there
        for (uint64_t f = next; f <= frame; ++f)
            computeOne(f);
    }

    void computeOne(uint64_t frame)
    {
        // Polled before the step, so that a register write already noticed counts for this frame.
        follower.poll(&model.registers());
        model.step(frame);
        size_t slotFrame = MatrixModel::kFrameSamples;
        // Frame 40 lands in place 8 and replaces frame 8; historyFrame tells serve which of the
        // two is there.
        size_t idx = size_t(frame % kHistory);
        int32_t* dst = &history[idx * MatrixModel::kSlots * slotFrame];
        for (int s = 0; s < MatrixModel::kSlots; ++s)
            std::memcpy(dst + size_t(s) * slotFrame, model.slot(s), slotFrame * sizeof(int32_t));
        historyFrame[idx] = frame;
        measure(frame);
        for (auto& kv : captures)
            feed(kv.second, frame);
        ++framesDone;
        // The set is sorted, so its first element is the smallest target: while that is not
        // reached, no waiter can be satisfied.
        if (!frameWaits.empty() && framesDone >= *frameWaits.begin())
            cv.notify_all();
    }

    // One frame's peak and sum of squares per stream, kept for the last kLevelFrames frames.
    void measure(uint64_t frame)
    {
        // Overwriting the oldest place slides the window without subtracting anything. Sums of
        // squares are kept rather than RMS values because levels() can simply add them up.
        FrameLevel& f = frameLevels[frame % kLevelFrames];
        for (int s = 0; s < MatrixModel::kStreams; ++s) {
            const int32_t* x = model.stream(s);
            double peak = 0;
            double squares = 0;
            for (int i = 0; i < MatrixModel::kFrameSamples; ++i) {
                const double v = double(x[i]);
                peak = std::max(peak, std::fabs(v));
                squares += v * v;
            }
            f.peak[s] = peak;
            f.squares[s] = squares;
        }
        f.valid = true;
    }

    // Takes whole frames until the last, which is cut to what is still wanted: 1000 samples from
    // 384-sample frames are written as 384, 384 and 232. A sink that refuses a write ends the
    // capture as failed, and written leaves that part out.
    void feed(Capture& c, uint64_t frame)
    {
        if (c.done)
            return;
        if (!c.started) {
            c.started = true;
            c.firstFrame = frame;
        }
        size_t take = size_t(std::min<uint64_t>(MatrixModel::kFrameSamples, c.total - c.written));
        if (take > 0 && !c.sink->write(model.stream(c.stream), take)) {
            c.failed = true;
            c.error = c.sink->error();
            end(c);
            return;
        }
        c.written += take;
        if (c.written >= c.total)
            end(c);
    }

    // Finishes a capture once; repeated calls do nothing. A write error already recorded is kept
    // in preference to one from finish. The failure handler runs with the lock held, so it must
    // not call LiveMatrix methods that take the lock, or the thread would block on itself.
    void end(Capture& c)
    {
        if (c.done)
            return;
        if (!c.sink->finish() && !c.failed) {
            c.failed = true;
            c.error = c.sink->error();
        }
        c.done = true;
        c.sink.reset();
        if (c.failed && c.failedHandler)
            c.failedHandler(c.id, c.error);
        cv.notify_all();
    }

    void serve(uint8_t slot, uint64_t first, uint32_t* out, size_t n)
    {
        std::lock_guard<std::mutex> lock(m);
        // For an empty request at sample 0, first + n - 1 below would wrap around.
        if (n == 0)
            return;
        const size_t fs = MatrixModel::kFrameSamples;
        // The stream may ask before the clock thread has got this far, so the frames up to the
        // last requested sample are computed here. Whichever side comes first does the work, and
        // the other finds it done.
        advanceTo(origin + (first + n - 1) / fs);
        size_t done = 0;
        while (done < n) {
            uint64_t at = first + done;
            uint64_t frame = origin + at / fs;
            size_t offset = size_t(at % fs);
            // Each pass stops at a frame boundary. With 384-sample frames, first = 380 and n = 10
            // give 4 samples from frame origin and then 6 from origin + 1.
            size_t count = std::min(n - done, fs - offset);
            size_t idx = size_t(frame % kHistory);
            if (slot < MatrixModel::kSlots && historyFrame[idx] == frame) {
                const int32_t* src = &history[(idx * MatrixModel::kSlots + slot) * fs + offset];
                for (size_t i = 0; i < count; ++i)
                    out[done + i] = uint32_t(src[i]);
            } else {
                // Too old to be kept (the stream fell far behind the clock), or no such slot.
                std::fill(out + done, out + done + count, 0u);
            }
            done += count;
        }
    }

    void clockLoop()
    {
        pthread_setname_np(pthread_self(), "live-matrix");
        const std::chrono::microseconds period(options.periodUs);
        int64_t k = 0;
        std::unique_lock<std::mutex> lock(m);
        while (!stopping) {
            // Due times are counted from startTime, not from the previous frame, so lateness does
            // not add up. Frame 0 is due at once.
            Clock::time_point due = startTime + period * k;
            // The wait gives up the lock, which lets serve, the datagram sink and the setters in
            // between frames. It returns true only when stopping is set.
            if (cv.wait_until(lock, due, [this] { return stopping; }))
                break;
            advanceTo(origin + uint64_t(k));
            // After a stall, the next frame due is the one of now, not the one after the last.
            int64_t now = int64_t((Clock::now() - startTime) / period);
            // With an 8 ms period, finishing k = 2 at 50 ms gives now = 6, so k becomes 6 rather
            // than 3. advanceTo then fills in frames 3 to 5 as well, or jumps if the gap is too
            // large.
            k = std::max(k + 1, now);
        }
    }

    FpgaDriver* driver;
    Options options;

    mutable std::mutex m;
    mutable std::condition_variable cv;
    MatrixModel model;
    RegisterFollower follower;
    std::vector<int32_t> history; // [kHistory][kSlots][kFrameSamples]
    uint64_t historyFrame[kHistory];
    std::map<int, Capture> captures;
    int nextCapture = 1;
    struct FrameLevel {
        bool valid = false;
        double peak[MatrixModel::kStreams] = {};
        double squares[MatrixModel::kStreams] = {};
    };
    FrameLevel frameLevels[kLevelFrames];

    bool running = false;
    bool stopping = false;
    uint64_t origin = 0;     // model frame of the driver's sample 0
    uint64_t framesDone = 0; // since start()
    // The frame counts that waitForFrames callers wait for: a frame wakes them only once the first is
    // reached, not every 8 ms.
    std::multiset<uint64_t> frameWaits;
    Clock::time_point startTime;
    std::thread clock;
};

LiveMatrix::LiveMatrix(const RegisterBank& bank, FpgaDriver* driver) : LiveMatrix(bank, driver, Options()) {}

LiveMatrix::LiveMatrix(const RegisterBank& bank, FpgaDriver* driver, const Options& options)
    : core_(std::make_shared<Core>(bank, driver, options))
{
}

LiveMatrix::~LiveMatrix()
{
    NoCancel guard;
    stop();
}

void LiveMatrix::start()
{
    Core& c = *core_;
    {
        std::lock_guard<std::mutex> lock(c.m);
        if (c.running)
            return;
        c.running = true;
        c.stopping = false;
        c.framesDone = 0;
        for (Core::FrameLevel& f : c.frameLevels)
            f.valid = false;
        c.follower.readAll(&c.model.registers());
        // A restart continues the model's numbering while the driver counts from 0 again. If frame
        // 99 was the last, origin is 100, and with 384-sample frames the driver's sample 384
        // belongs to frame 101.
        c.origin = c.model.hasFrame() ? c.model.nextFrame() : 0;
        c.startTime = Clock::now();
    }
    // The callbacks and the clock thread each hold a share of Core, so a call still under way on a
    // driver thread cannot outlive the state it uses.
    std::shared_ptr<Core> core = core_;
    if (c.driver) {
        c.driver->setRecording(c.options.keepDriverRecords);
        if (!c.options.keepDriverRecords)
            c.driver->keepLatestRequests(kLatestRequests);
        c.driver->setDatagramSink([core](int protocol, uint32_t, const uint8_t* data, size_t length) {
            std::lock_guard<std::mutex> lock(core->m);
            // Protocols 26 to 29 become routes 0 to 3.
            core->model.pushRoute(protocol - FpgaDriver::kFirstRouteProtocol, data, length);
        });
        // Without real time the driver gets period 0 and sends only when step calls streamNext.
        c.driver->startStreaming(
            MatrixModel::kFrameSamples, c.options.realTime ? c.options.periodUs : 0,
            [core](uint8_t slot, uint64_t first, uint32_t* out, size_t n) { core->serve(slot, first, out, n); },
            c.options.framesPerWake);
    }
    if (c.options.realTime)
        c.clock = std::thread([core] { core->clockLoop(); });
}

// Stops the clock thread first, then the driver's streaming and sink, and ends the captures last.
// The lock is free during the join because clockLoop needs it to notice stopping. Captures cut
// short count as done, not failed, unless their sink fails to finish; written shows how far they
// got.
void LiveMatrix::stop()
{
    Core& c = *core_;
    {
        std::lock_guard<std::mutex> lock(c.m);
        if (!c.running)
            return;
        c.stopping = true;
    }
    c.cv.notify_all();
    if (c.clock.joinable())
        c.clock.join();
    if (c.driver) {
        c.driver->stopStreaming();
        c.driver->setDatagramSink(nullptr);
    }
    std::lock_guard<std::mutex> lock(c.m);
    for (auto& kv : c.captures)
        if (!kv.second.done)
            c.end(kv.second);
    c.running = false;
}

bool LiveMatrix::running() const
{
    std::lock_guard<std::mutex> lock(core_->m);
    return core_->running;
}

bool LiveMatrix::setTone(int slot, const Tone& tone)
{
    std::lock_guard<std::mutex> lock(core_->m);
    return core_->model.setTone(slot, tone);
}

Tone LiveMatrix::tone(int slot) const
{
    std::lock_guard<std::mutex> lock(core_->m);
    return core_->model.tone(slot);
}

void LiveMatrix::setInputSignal(AnalogInput input, const Tone& tone)
{
    std::lock_guard<std::mutex> lock(core_->m);
    core_->model.setInputSignal(input, tone);
}

Tone LiveMatrix::inputSignal(AnalogInput input) const
{
    std::lock_guard<std::mutex> lock(core_->m);
    return core_->model.inputSignal(input);
}

void LiveMatrix::setPnLevel(double level)
{
    std::lock_guard<std::mutex> lock(core_->m);
    core_->model.setPnLevel(level);
}

MatrixRegisters LiveMatrix::registers() const
{
    std::lock_guard<std::mutex> lock(core_->m);
    return core_->model.registers();
}

const char* LiveMatrix::registerWatch() const
{
    std::lock_guard<std::mutex> lock(core_->m);
    return core_->follower.mode();
}

std::vector<std::string> LiveMatrix::registerProblems() const
{
    std::lock_guard<std::mutex> lock(core_->m);
    return core_->follower.problems();
}

uint64_t LiveMatrix::step(unsigned frames)
{
    Core& c = *core_;
    for (unsigned i = 0; i < frames; ++i) {
        {
            std::lock_guard<std::mutex> lock(c.m);
            if (!c.running || c.options.realTime)
                return c.framesDone;
            // Computes exactly one frame, whether or not a channel is granted, so captures advance
            // without a listener. The lock is dropped before streamNext, since the driver comes
            // back through serve, which takes it.
            c.advanceTo(c.model.hasFrame() ? c.model.nextFrame() : c.origin);
        }
        if (c.driver)
            c.driver->streamNext();
    }
    return framesComputed();
}

uint64_t LiveMatrix::framesComputed() const
{
    std::lock_guard<std::mutex> lock(core_->m);
    return core_->framesDone;
}

bool LiveMatrix::waitForFrames(uint64_t n, int timeoutMs) const
{
    std::unique_lock<std::mutex> lock(core_->m);
    // Registered under the lock before waiting; otherwise computeOne could reach n without
    // notifying anyone.
    const auto wait = core_->frameWaits.insert(n);
    const bool reached =
        core_->cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this, n] { return core_->framesDone >= n; });
    // Erased by iterator, because erasing by value would also drop other callers waiting for the
    // same count.
    core_->frameWaits.erase(wait);
    return reached;
}

int LiveMatrix::capture(int stream, uint64_t samples, std::unique_ptr<CaptureSink> sink, CaptureFailed failed)
{
    if (!sink || stream < 0 || stream >= MatrixModel::kStreams)
        return -1;
    // This also works before start(): the capture then begins with the first frame computed.
    std::lock_guard<std::mutex> lock(core_->m);
    int id = core_->nextCapture++;
    Core::Capture& c = core_->captures[id];
    c.id = id;
    c.failedHandler = std::move(failed);
    c.stream = stream;
    c.total = samples;
    c.sink = std::move(sink);
    // No frame is needed, so the sink is finished here. If that fails, the handler runs before the
    // caller has received the id.
    if (samples == 0)
        core_->end(c);
    return id;
}

#if AUDIO_HAVE_SNDFILE
int LiveMatrix::captureWav(int stream, uint64_t samples, const std::string& path, std::string* error,
                           CaptureFailed failed, ReplacingFile::Kind kind)
{
    // Checked ahead of open, so a wrong stream number leaves the file at path untouched.
    if (stream < 0 || stream >= MatrixModel::kStreams) {
        if (error)
            *error = "no stream " + std::to_string(stream);
        return -1;
    }
    std::unique_ptr<WavSink> sink(new WavSink);
    if (!sink->open(path, kind)) {
        if (error)
            *error = sink->error();
        return -1;
    }
    return capture(stream, samples, std::move(sink), std::move(failed));
}
#endif

LiveMatrix::CaptureStatus LiveMatrix::captureStatus(int id) const
{
    std::lock_guard<std::mutex> lock(core_->m);
    CaptureStatus s;
    auto it = core_->captures.find(id);
    if (it == core_->captures.end())
        return s;
    const Core::Capture& c = it->second;
    s.known = true;
    s.done = c.done;
    s.failed = c.failed;
    s.written = c.written;
    s.total = c.total;
    s.firstFrame = c.firstFrame;
    s.error = c.error;
    return s;
}

bool LiveMatrix::waitCapture(int id, int timeoutMs) const
{
    std::unique_lock<std::mutex> lock(core_->m);
    // An unknown id ends the wait at once, and the count below turns it into false. True therefore
    // means done, whether or not the capture failed.
    return core_->cv.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                              [this, id] {
                                  auto it = core_->captures.find(id);
                                  return it == core_->captures.end() || it->second.done;
                              }) &&
        core_->captures.count(id) != 0;
}

void LiveMatrix::endCapture(int id)
{
    std::lock_guard<std::mutex> lock(core_->m);
    auto it = core_->captures.find(id);
    if (it != core_->captures.end())
        core_->end(it->second);
}

// The same entry that the driver's streaming uses, so a call can compute new frames as well as
// read kept ones.
void LiveMatrix::serve(uint8_t slot, uint64_t first, uint32_t* out, size_t n) { core_->serve(slot, first, out, n); }

void LiveMatrix::take(int protocol, const uint8_t* data, size_t length)
{
    std::lock_guard<std::mutex> lock(core_->m);
    core_->model.pushRoute(protocol - FpgaDriver::kFirstRouteProtocol, data, length);
}

size_t LiveMatrix::routeFill(int route) const
{
    std::lock_guard<std::mutex> lock(core_->m);
    return core_->model.routeFill(route);
}

uint64_t LiveMatrix::routeDropped(int route) const
{
    std::lock_guard<std::mutex> lock(core_->m);
    return core_->model.routeDropped(route);
}

LiveMatrix::Levels LiveMatrix::levels() const
{
    // The magnitude of the lowest int32_t value, 2^31. A stream held at 1073741824 reads 0.5 for
    // both peak and RMS.
    constexpr double kFullScale = 2147483648.0;
    Levels out;
    double squares[MatrixModel::kStreams] = {};
    int frames = 0;
    std::lock_guard<std::mutex> lock(core_->m);
    out.frames = core_->framesDone;
    for (const Core::FrameLevel& f : core_->frameLevels) {
        if (!f.valid)
            continue;
        ++frames;
        for (int s = 0; s < MatrixModel::kStreams; ++s) {
            out.streams[s].peak = std::max(out.streams[s].peak, f.peak[s] / kFullScale);
            squares[s] += f.squares[s];
        }
    }
    // Divides by the frames really held, so readings soon after start() are not diluted by empty
    // places.
    if (frames > 0)
        for (int s = 0; s < MatrixModel::kStreams; ++s)
            out.streams[s].rms = std::sqrt(squares[s] / (double(frames) * MatrixModel::kFrameSamples)) / kFullScale;
    return out;
}

// ---------------------------------------------------------------------------------------------------

uint64_t play_paced(const std::function<size_t(int32_t*, size_t)>& pull, size_t block,
                    const std::function<bool(const int32_t*, size_t)>& send, const std::function<bool(uint64_t)>& until,
                    size_t leadSamples)
{
    if (block == 0)
        return 0;
    std::vector<int32_t> buf(block);
    uint64_t sent = 0;
    for (;;) {
        size_t got = pull(buf.data(), block);
        if (got == 0)
            break;
        // Lets the sender run ahead by leadSamples. With a lead of 1000 and blocks of 384, the
        // blocks at 0, 384 and 768 go out without waiting, and the one at 1152 waits for
        // until(152).
        if (sent >= leadSamples && !until(sent - leadSamples))
            break;
        // sent counts only what send accepted: the block in hand is dropped when until or send
        // gives up.
        if (!send(buf.data(), got))
            break;
        sent += got;
    }
    return sent;
}

uint64_t play_paced(const std::function<size_t(int32_t*, size_t)>& pull, size_t block,
                    const std::function<bool(const int32_t*, size_t)>& send, const std::atomic<bool>* stop,
                    size_t leadSamples)
{
    const auto start = Clock::now();
    const auto slice = std::chrono::milliseconds(20);
    auto stopped = [stop] { return stop && stop->load(); };
    // Checking the flag before each pull ends playback even during the lead, when no waiting takes
    // place. A null stop means it runs until the source is empty or send refuses.
    auto pulled = [&](int32_t* out, size_t n) { return stopped() ? size_t(0) : pull(out, n); };
    return play_paced(
        pulled, block, send,
        [&](uint64_t samples) {
            // Computed from the total sample count rather than by adding up block times, so
            // rounding does not accumulate; at 48000 Hz, 24000 samples are due after 500 ms.
            auto due = start + std::chrono::nanoseconds(samples * 1000000000ull / uint64_t(MatrixModel::kSampleRateHz));
            for (auto now = Clock::now(); now < due; now = Clock::now()) {
                if (stopped())
                    return false;
                // Sleeping at most 20 ms at a time keeps a long wait responsive to the stop flag.
                std::this_thread::sleep_until(std::min(due, now + slice));
            }
            return true;
        },
        leadSamples);
}
