// audioctl: talks to a running simulator (audio-sim --listen PATH) over its bus socket, as an endpoint
// of one processor of the instrument.
//
// Exit status: 0 done, 1 failed (no connection, the service or the simulator said no, no data), 2 the
// command line is wrong (nothing was sent), 130 interrupted.
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "audio.h"
#include "audioctl_state.h"
#include "bus_client.h"
#include "cli_checks.h"
#include "command_table.h"
#include "output_route_words.h"
#include "packet_text.h"
#include "register_bank.h"
#include "register_view.h"
#include "script_line.h"
#include "sim_checks.h"
#include "typed_command.h"

#if AUDIO_HAVE_SNDFILE
#include <sndfile.h>

#include "wav_file.h"
#endif

namespace {

constexpr int kDone = 0;
constexpr int kFailed = 1;
constexpr int kUsage = 2;
constexpr int kInterrupted = 130;

constexpr int kRateHz = 48000;
// Time stamp units per sample on the instrument's 48 kHz clock.
constexpr double kUnitsPerSample = FPGA_UNITS_PER_SAMPLE;

volatile sig_atomic_t g_stop = 0;

void onSignal(int) { g_stop = 1; }

void catchSignals()
{
    struct sigaction sa;
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0; // no SA_RESTART: a wait returns, and the loop looks at g_stop
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
}

double seconds(uint64_t samples) { return double(samples) / kRateHz; }

struct Options {
    std::string socket;
    int cpu = PARAM_DSP;
    int serviceCpu = 0;    // 0: as the server announces
    int timeoutMs = 10000; // for the next packet of a route
    bool quiet = false;    // send, set: do not show what changed
};

// Replies to extra requests, the acceptance included: "settle" may wait for a route's release.
constexpr int kReplyMs = 30000;

struct RouteOptions {
    int slot = -1;
    int channel = -1; // -1: one no other route uses, as the simulator gives it
    int length = FPGA_FRAME_SAMPLES;
    int decimation = 1;
    uint32_t typecode = 0;
    int32_t scale = 0;
};

class Session {
public:
    explicit Session(const Options& o) : opt_(o) {}

    bool open()
    {
        std::string path = opt_.socket;
        if (path.empty()) {
            const char* env = std::getenv("AUDIO_SIM_SOCKET");
            path = env ? env : "";
        }
        const bool byDefault = path.empty();
        std::string error;
        if (byDefault && (path = default_bus_socket(false, &error)).empty())
            return complain(error + " (give --socket PATH or set AUDIO_SIM_SOCKET)");
        if (byDefault && ::access(path.c_str(), F_OK) != 0)
            return complain("no simulator at " + path +
                            " (start audio-sim --listen, give --socket PATH or set "
                            "AUDIO_SIM_SOCKET)");
        if (!bus.connect(path, uint8_t(opt_.cpu), kReplyMs))
            return complain(bus.error());
        return true;
    }

    uint8_t service() const { return opt_.serviceCpu ? uint8_t(opt_.serviceCpu) : bus.serviceCpu(); }

    bool command(uint32_t code, const std::vector<uint32_t>& payload)
    {
        if (!bus.sendCommand(service(), uint32_t(AUDIO_SYSTEM) << 24 | code, payload))
            return complain(bus.error());
        return true;
    }

    // An extra request; prints a failed reply on standard error.
    bool request(const std::string& text, std::string* reply = nullptr)
    {
        BusClient::Reply r;
        if (!bus.request(text, r, kReplyMs))
            return complain(bus.error());
        if (!r.ok)
            return complain(r.text.empty() ? "'" + text + "' failed" : r.text);
        if (reply)
            *reply = r.text;
        return true;
    }

    // Waits until the service has applied everything sent so far. Only a warning when it cannot be
    // told: what was sent is sent.
    void settle()
    {
        BusClient::Reply r;
        const bool answered = bus.request("settle", r, kReplyMs);
        if (!answered || !r.ok) {
            const std::string why = answered ? r.text : bus.error();
            std::fprintf(stderr, "audioctl: warning: cannot tell whether the service has applied it%s\n",
                         why.empty() ? "" : (" (" + why + ")").c_str());
        }
    }

    // Before a route is opened: the simulator must be live (or no packet comes), and the route's channel
    // one that no other client's route uses (closing a route closes every route of its channel).
    bool claimRoute(RouteOptions& r)
    {
        BusClient::Reply live;
        if (!bus.request("live", live, kReplyMs))
            return complain(bus.error());
        if (!live.ok)
            return complain("the simulator is not live: no frames flow, so no packet would come (start audio-sim "
                            "with --live)");
        std::string chan;
        if (!request(r.channel >= 0 ? "channel " + std::to_string(r.channel) : "channel", &chan))
            return false;
        r.channel = std::atoi(chan.c_str());
        return true;
    }

    // Every register, as the simulator shows them; empty when it cannot tell.
    RegisterSnapshot registers()
    {
        BusClient::Reply r;
        if (!bus.request("regs", r, kReplyMs) || !r.ok)
            return {};
        return parse_register_lines(r.text);
    }

    // What changed since `before`, as amixer shows it (unless --quiet).
    void showChanges(const RegisterSnapshot& before)
    {
        if (opt_.quiet || before.empty())
            return;
        for (const std::string& line : register_changes(before, registers()))
            std::printf("%s\n", line.c_str());
    }

    static bool complain(const std::string& why)
    {
        std::fprintf(stderr, "audioctl: %s\n", why.c_str());
        return false;
    }

    BusClient bus;

private:
    const Options& opt_;
};

// ---------------------------------------------------------------------------------------------------
// send

int doSend(const Options& opt, const std::string& name, const std::vector<std::string>& words, bool force, bool noWait)
{
    std::string line = name;
    for (const std::string& w : words)
        line += " " + w;
    const TypedCommand parsed = check_typed_command(line, force);
    if (!parsed.ok) {
        for (const std::string& problem : parsed.problems)
            Session::complain(problem);
        if (parsed.forceable)
            std::fprintf(stderr, "audioctl: nothing sent (--force sends it as it stands)\n");
        return kUsage;
    }
    if (!parsed.note.empty())
        std::fprintf(stderr, "audioctl: note: %s\n", parsed.note.c_str());

    Session s(opt);
    if (!s.open())
        return kFailed;
    const RegisterSnapshot before = noWait || opt.quiet ? RegisterSnapshot() : s.registers();
    if (!s.command(parsed.code, parsed.payload))
        return kFailed;
    if (!noWait) {
        s.settle();
        s.showChanges(before);
    }
    return kDone;
}

int doCommands()
{
    for (const CommandInfo& c : audio_commands())
        std::printf("%-18s 0x%06x  %d word%s  %s\n", c.name, c.code, c.words, c.words == 1 ? " " : "s", c.arguments);
    return kDone;
}

// ---------------------------------------------------------------------------------------------------
// Extras: report, reg, regs, set

int doRequest(const Options& opt, const std::string& text)
{
    Session s(opt);
    std::string reply;
    if (!s.open() || !s.request(text, &reply))
        return kFailed;
    std::fputs(reply.c_str(), stdout);
    if (!reply.empty() && reply.back() != '\n')
        std::fputc('\n', stdout);
    return kDone;
}

int doSet(const Options& opt, const std::string& name, const std::string& value)
{
    uint32_t v;
    if (!parse_word(value, v)) {
        Session::complain("'" + value + "' is not a 32-bit number (decimal, 0x hex or negative decimal)");
        return kUsage;
    }
    if (name.empty() || name.find_first_of(" \t\n") != std::string::npos) {
        Session::complain("'" + name + "' is no register name");
        return kUsage;
    }
    for (const std::string& full : RegisterBank::names())
        if ((full == name || full.substr(full.find('/') + 1) == name) && !register_takes(full, v)) {
            Session::complain(value + " does not fit " + name + ": a codec register holds 16 bits (0..0xffff)");
            return kUsage;
        }
    char text[32];
    std::snprintf(text, sizeof text, "0x%x", v);
    Session s(opt);
    std::string reply;
    if (!s.open() || !s.request("set " + name + " " + text, &reply))
        return kFailed;
    // The simulator says what changed (indented as under a line of its own; here it stands alone).
    if (!opt.quiet) {
        std::istringstream lines(reply);
        for (std::string line; std::getline(lines, line);)
            std::printf("%s\n", line.substr(std::min(line.find_first_not_of(' '), line.size())).c_str());
    }
    return kDone;
}

// ---------------------------------------------------------------------------------------------------
// Output routes: capture and stream

// The route's AUD_OUTPUT_ROUTE payload: packets of the timeslot to this client's own processor.
std::vector<uint32_t> routeWords(const RouteOptions& r, uint8_t cpu, bool enable)
{
    return output_route_words(cpu, uint8_t(r.decimation), enable ? 1 : 0, uint8_t(r.channel), uint16_t(r.length),
                              uint8_t(r.slot), r.typecode, r.scale);
}

// Opens the route on construction; removes it when done with (also after an error or an interrupt).
class Route {
public:
    Route(Session& s, const RouteOptions& r) : s_(s), r_(r)
    {
        s_.bus.keepAudioOf(uint8_t(r_.channel), true);
        open_ = s_.command(AUD_OUTPUT_ROUTE, routeWords(r_, s_.bus.cpu(), true));
    }
    ~Route()
    {
        if (open_ && s_.bus.connected()) {
            s_.command(AUD_OUTPUT_ROUTE, routeWords(r_, s_.bus.cpu(), false));
            s_.settle();
        }
        s_.bus.keepAudioOf(uint8_t(r_.channel), false);
    }
    bool isOpen() const { return open_; }

    enum class Next { Packet, Stop, Failed };
    // Waits for the route's next packet; other messages to this processor are passed over.
    Next next(AudioPacket& p, int timeoutMs)
    {
        std::vector<uint8_t> msg;
        for (;;) {
            if (g_stop)
                return Next::Stop;
            switch (s_.bus.receive(msg, timeoutMs)) {
            case BusClient::Status::Message:
                if (parse_audio_packet(msg, p) && p.sourceSlot == r_.slot && p.chan == r_.channel)
                    return Next::Packet;
                break;
            case BusClient::Status::Interrupted:
            case BusClient::Status::Lost:
                break;
            case BusClient::Status::Timeout:
                Session::complain("no packet of timeslot " + std::to_string(r_.slot) + " within " +
                                  std::to_string(timeoutMs) + " ms");
                return Next::Failed;
            case BusClient::Status::Closed:
                // Nothing left to close the route with: the simulator took it down with itself.
                s_.bus.close();
                Session::complain("the simulator stopped (it closed the connection)");
                return Next::Failed;
            }
        }
    }

private:
    Session& s_;
    const RouteOptions r_;
    bool open_ = false;
};

// Progress on standard error: redrawn in place on a terminal, a line a second otherwise (--progress).
class Progress {
public:
    Progress(bool wanted, std::string what, uint64_t target)
        : tty_(isatty(STDERR_FILENO) != 0), wanted_(wanted || tty_), what_(std::move(what)), target_(target)
    {
        clock_gettime(CLOCK_MONOTONIC, &start_);
    }
    void update(uint64_t done, bool last = false)
    {
        if (!wanted_)
            return;
        const double t = elapsed();
        // A run done within a moment shows nothing.
        if (!shown_ && t < 0.5)
            return;
        if (!last && t - lastShown_ < (tty_ ? 0.1 : 1.0))
            return;
        if (last && done == lastDone_ && !tty_)
            return; // that line is out already
        lastShown_ = t;
        lastDone_ = done;
        shown_ = true;
        std::fprintf(stderr, "%s%s: %.2f s of %.2f s (%3.0f%%)%s", tty_ ? "\r" : "", what_.c_str(), seconds(done),
                     seconds(target_), target_ ? 100.0 * double(done) / double(target_) : 100.0,
                     tty_ && !last ? "" : "\n");
        std::fflush(stderr);
    }

private:
    double elapsed() const
    {
        timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        return double(now.tv_sec - start_.tv_sec) + double(now.tv_nsec - start_.tv_nsec) / 1e9;
    }
    const bool tty_;
    const bool wanted_;
    const std::string what_;
    const uint64_t target_;
    timespec start_;
    double lastShown_ = -1;
    uint64_t lastDone_ = 0;
    bool shown_ = false;
};

// Standard output that a reader closed ends the run, as it ends every tool that writes there.
bool outputClosed()
{
    if (std::fflush(stdout) == 0 && !std::ferror(stdout))
        return false;
    if (errno != EPIPE)
        Session::complain(std::string("cannot write to standard output: ") + std::strerror(errno));
    return true;
}

#if AUDIO_HAVE_SNDFILE
// Where the samples of a capture go: a WAV file, or with "-" standard output as an AU stream (AU is a
// format libsndfile writes to a pipe: its header needs no length).
class CaptureFile {
public:
    explicit CaptureFile(const std::string& path) : path_(path) {}
    ~CaptureFile()
    {
        if (pipe_)
            sf_close(pipe_);
    }
    bool toStdout() const { return path_ == "-"; }
    std::string name() const { return toStdout() ? "standard output" : path_; }

    bool open()
    {
        if (!toStdout())
            return wav_.open(path_) || Session::complain(wav_.error());
        SF_INFO info = {};
        info.samplerate = kRateHz;
        info.channels = 1;
        info.format = SF_FORMAT_AU | SF_FORMAT_PCM_32;
        pipe_ = sf_open_fd(STDOUT_FILENO, SFM_WRITE, &info, 0);
        return pipe_ ||
            Session::complain(std::string("cannot write an AU stream to standard output: ") + sf_strerror(nullptr));
    }
    bool write(const int32_t* samples, size_t n)
    {
        if (!toStdout())
            return wav_.write(samples, n) || Session::complain(wav_.error());
        if (sf_write_int(pipe_, samples, sf_count_t(n)) == sf_count_t(n))
            return true;
        if (errno != EPIPE)
            Session::complain(std::string("cannot write to standard output: ") + sf_strerror(pipe_));
        return false;
    }
    bool close()
    {
        if (!toStdout())
            return wav_.close() || Session::complain(wav_.error());
        const bool ok = sf_close(pipe_) == 0;
        pipe_ = nullptr;
        return ok;
    }
    // A file that holds nothing of what was asked for is no file to leave behind.
    void discard()
    {
        if (!toStdout())
            std::remove(path_.c_str());
    }

private:
    const std::string path_;
    WavWriter wav_;
    SNDFILE* pipe_ = nullptr;
};
#endif

int doCapture(const Options& opt, RouteOptions r, double secs, long long samples, const std::string& file,
              bool progress)
{
#if AUDIO_HAVE_SNDFILE
    const uint64_t target = samples > 0 ? uint64_t(samples) : uint64_t(std::llround(secs * kRateHz));
    if (target == 0) {
        Session::complain("nothing to capture: give --seconds or --samples above 0");
        return kUsage;
    }
    Session s(opt);
    if (!s.open() || !s.claimRoute(r))
        return kFailed;
    CaptureFile out(file);
    if (!out.open())
        return kFailed;

    int status = kDone;
    uint64_t done = 0;
    const uint64_t lostBefore = s.bus.lost();
    {
        Route route(s, r);
        if (!route.isOpen()) {
            out.close();
            out.discard();
            return kFailed;
        }
        Progress shown(progress, "timeslot " + std::to_string(r.slot), target);
        AudioPacket p;
        while (done < target) {
            const Route::Next got = route.next(p, opt.timeoutMs);
            if (got != Route::Next::Packet) {
                status = got == Route::Next::Stop ? kInterrupted : kFailed;
                break;
            }
            const size_t n = size_t(std::min<uint64_t>(p.samples.size(), target - done));
            if (!out.write(p.samples.data(), n)) {
                status = kFailed;
                break;
            }
            done += n;
            shown.update(done);
        }
        shown.update(done, true);
    }
    if (!out.close() && status == kDone)
        status = kFailed;
    if (s.bus.lost() != lostBefore)
        std::fprintf(stderr, "audioctl: warning: %llu packets lost on the way: the file has gaps\n",
                     (unsigned long long)(s.bus.lost() - lostBefore));
    // An interrupted capture keeps what it has (the summary says so); a failed one that got nothing
    // leaves no empty file behind.
    if (done == 0 && status == kFailed) {
        out.discard();
        return status;
    }
    // The summary goes where the samples do not.
    std::FILE* summary = out.toStdout() ? stderr : stdout;
    std::fprintf(summary, "%s: %llu samples (%.3f s) of timeslot %d on channel %d%s\n", out.name().c_str(),
                 (unsigned long long)done, seconds(done), r.slot, r.channel,
                 status == kInterrupted ? ", interrupted"
                     : status != kDone  ? ", incomplete: only part of what was asked for"
                                        : "");
    return status;
#else
    (void)opt, (void)r, (void)secs, (void)samples, (void)file, (void)progress;
    Session::complain("this build has no WAV files (no libsndfile)");
    return kFailed;
#endif
}

// What a codec output plays: the simulator writes it (to the file named here, as this client's user) while
// this client follows its progress.
int doOutputCapture(const Options& opt, const std::string& from, double secs, long long samples,
                    const std::string& file, bool progress)
{
    const uint64_t target = samples > 0 ? uint64_t(samples) : uint64_t(std::llround(secs * kRateHz));
    if (target == 0) {
        Session::complain("nothing to capture: give --seconds or --samples above 0");
        return kUsage;
    }
    if (file == "-") {
        Session::complain("--from writes a file: name one with -o");
        return kUsage;
    }
    std::string path = file;
    if (path[0] != '/') {
        char cwd[4096];
        if (!getcwd(cwd, sizeof cwd)) {
            Session::complain(std::string("getcwd: ") + std::strerror(errno));
            return kFailed;
        }
        path = std::string(cwd) + "/" + path;
    }
    Session s(opt);
    std::string id;
    if (!s.open() || !s.request("capture-output " + from + " " + std::to_string(target) + " " + path, &id))
        return kFailed;
    Progress shown(progress, "the " + from, target);
    int status = kDone;
    uint64_t written = 0;
    for (bool done = false; !done;) {
        if (g_stop) {
            status = kInterrupted;
            break;
        }
        std::string text;
        if (!s.request("capture-status " + id, &text))
            return kFailed;
        char state[16] = "";
        unsigned long long w = 0, total = 0;
        std::sscanf(text.c_str(), "%llu %llu %15s", &w, &total, state);
        written = w;
        done = std::strcmp(state, "done") == 0;
        shown.update(written);
        if (!done) {
            const timespec tick = {0, 50 * 1000 * 1000};
            nanosleep(&tick, nullptr); // a person's progress, not a test's condition
        }
    }
    std::string text;
    unsigned long long ended = 0;
    if (status == kInterrupted && s.request("capture-end " + id, &text) &&
        std::sscanf(text.c_str(), "%llu", &ended) == 1)
        written = ended;
    shown.update(written, true);
    std::printf("%s: %llu samples (%.3f s) of the %s%s\n", file.c_str(), (unsigned long long)written, seconds(written),
                from == "speaker" ? "speaker" : "demod output", status == kInterrupted ? ", interrupted" : "");
    return status;
}

int doStream(const Options& opt, RouteOptions r, long long count, int show, bool hex)
{
    Session s(opt);
    if (!s.open() || !s.claimRoute(r))
        return kFailed;
    Route route(s, r);
    if (!route.isOpen())
        return kFailed;
    AudioPacket p;
    // Packets lost on the way show where they were lost: the server's count of those it dropped, and
    // a time stamp further on than the packet before it says.
    const uint32_t decimation = uint32_t(r.decimation < 1 ? 1 : r.decimation);
    bool stamped = false;
    uint32_t expectedStamp = 0;
    uint32_t stampStep = 0;
    for (long long k = 1; count <= 0 || k <= count; ++k) {
        const uint64_t lostBefore = s.bus.lost();
        const Route::Next got = route.next(p, count <= 0 ? -1 : opt.timeoutMs);
        if (s.bus.lost() != lostBefore)
            std::printf("LOST %llu packets before #%lld (dropped on the way to this client)\n",
                        (unsigned long long)(s.bus.lost() - lostBefore), k);
        if (got != Route::Next::Packet)
            return got == Route::Next::Stop ? kInterrupted : kFailed;
        const uint32_t late = p.timestamp - expectedStamp;
        if (stamped && stampStep > 0 && late != 0 && late < 0x80000000u) {
            const unsigned long long missing = (late + stampStep / 2) / stampStep;
            if (missing > 0)
                std::printf("GAP before #%lld: time %u where %u was due, about %llu packets missing\n", k, p.timestamp,
                            expectedStamp, missing);
        }
        stampStep = uint32_t(double(p.len) * decimation * kUnitsPerSample);
        expectedStamp = p.timestamp + stampStep;
        stamped = true;
        std::printf("#%lld %s\n", k, packet_text(p, p.samples.size(), size_t(show < 0 ? 0 : show), hex).c_str());
        if (outputClosed())
            return kFailed; // the route goes with `route`
    }
    return kDone;
}

// ---------------------------------------------------------------------------------------------------
// play

#if AUDIO_HAVE_SNDFILE
// Sleeps until `start` plus `samples` at 48 kHz; false when interrupted by a stop.
bool waitUntil(const timespec& start, uint64_t samples)
{
    const uint64_t ns = samples * 1000000000ull / kRateHz;
    timespec at = start;
    at.tv_sec += time_t(ns / 1000000000ull);
    at.tv_nsec += long(ns % 1000000000ull);
    if (at.tv_nsec >= 1000000000L) {
        at.tv_sec += 1;
        at.tv_nsec -= 1000000000L;
    }
    while (!g_stop) {
        const int rc = clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr);
        if (rc == 0)
            return true;
        if (rc != EINTR)
            return true;
    }
    return false;
}
#endif

int doPlay(const Options& opt, const std::string& file, int channel, int route, int block, bool progress)
{
#if AUDIO_HAVE_SNDFILE
    WavReader wav;
    if (!wav.open(file)) {
        Session::complain(wav.error());
        return kFailed;
    }
    if (wav.sampleRate() != kRateHz)
        std::fprintf(stderr, "audioctl: warning: %s is at %d Hz; it is played at %d Hz\n", file.c_str(),
                     wav.sampleRate(), kRateHz);
    if (wav.channels() > 1)
        std::fprintf(stderr, "audioctl: warning: %s has %d channels; the first is played\n", file.c_str(),
                     wav.channels());

    Session s(opt);
    if (!s.open())
        return kFailed;
    if (route >= 0) {
        if (!s.command(AUD_INPUT_ROUTE, {uint32_t(route) << 16 | 1u << 8 | uint32_t(channel)}))
            return kFailed;
        // The route must be set before the first block arrives, or the block goes nowhere.
        s.settle();
    }

    const uint8_t dst = s.service();
    std::vector<int32_t> samples(static_cast<size_t>(block));
    std::vector<uint32_t> payload;
    uint64_t sent = 0;
    timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    Progress shown(progress, file, wav.frames());
    int status = kDone;
    for (;;) {
        const size_t n = wav.read(samples.data(), samples.size());
        if (n == 0)
            break;
        if (!waitUntil(start, sent)) {
            status = kInterrupted;
            break;
        }
        const uint32_t stamp = uint32_t(uint64_t(double(sent) * kUnitsPerSample));
        payload.assign({uint32_t(kRateHz), uint32_t(channel) << 24 | uint32_t(n), 0, 0, stamp});
        for (size_t i = 0; i < n; ++i)
            payload.push_back(uint32_t(samples[i]));
        if (!s.bus.sendCommand(dst, uint32_t(AUDIO_SYSTEM) << 24 | AUD_DATA, payload)) {
            Session::complain(s.bus.error());
            status = kFailed;
            break;
        }
        sent += n;
        shown.update(sent);
    }
    shown.update(sent, true);
    if (status != kFailed)
        s.settle();
    std::printf("%s: %llu samples (%.3f s) played into channel %d%s\n", file.c_str(), (unsigned long long)sent,
                seconds(sent), channel, status == kInterrupted ? ", interrupted" : "");
    return status;
#else
    (void)opt, (void)file, (void)channel, (void)route, (void)block, (void)progress;
    Session::complain("this build has no WAV files (no libsndfile)");
    return kFailed;
#endif
}

CLI::Option* addRouteOptions(CLI::App* sub, RouteOptions& r)
{
    using cli_checks::whole;
    CLI::Option* slot = sub->add_option("--slot", r.slot, "Timeslot to take, 0..39")
                            ->type_name("N")
                            ->check(whole(0, OUTROUTE_TIMESLOTS - 1));
    sub->add_option("--channel", r.channel,
                    "Channel the route's packets carry, 0..255; it also names the route (default: one no other "
                    "client's route uses)")
        ->type_name("N")
        ->check(whole(0, 255));
    sub->add_option("--length", r.length, "Samples per packet, 1..5000 (default 384)")
        ->type_name("N")
        ->check(whole(1, AUDIO_MAX_SAMPLES));
    sub->add_option("--decimation", r.decimation, "One packet kept of every N, 1..255 (default 1)")
        ->type_name("N")
        ->check(whole(1, 255));
    sub->add_option("--typecode", r.typecode, "Format the packets carry, 24 bits (default 0)")
        ->type_name("N")
        ->check(whole(0, 0xFFFFFF));
    sub->add_option("--scale", r.scale,
                    "Scale of the timeslot, carried as MaxValue and shared by its routes "
                    "(default 0)")
        ->type_name("N")
        ->check(whole(INT32_MIN, INT32_MAX));
    return slot;
}

// What a wrong command line gets: one line in audioctl's own form, naming what was typed.
int usageError(const CLI::App& app, const CLI::ParseError& e, int argc, char** argv)
{
    // A word where the subcommand belongs that names none: say which, and which was meant.
    if (app.get_subcommands().empty()) {
        static const char* const valued[] = {"--socket", "--cpu", "--service-cpu", "--timeout"};
        for (int i = 1; i < argc; ++i) {
            const std::string a = argv[i];
            if (a.rfind("-", 0) == 0) {
                i += std::any_of(std::begin(valued), std::end(valued), [&](const char* v) { return a == v; });
                continue;
            }
            std::vector<std::string> names;
            for (const CLI::App* sub : app.get_subcommands([](const CLI::App*) { return true; }))
                names.push_back(sub->get_name());
            // Lower case: the subcommands are words, not AUD_ names.
            std::string close = closest_name(a, names);
            for (char& ch : close)
                ch = char(std::tolower((unsigned char)ch));
            std::fprintf(stderr, "audioctl: no subcommand '%s'%s; audioctl --help lists them\n", a.c_str(),
                         close.empty() ? "" : (" (did you mean " + close + "?)").c_str());
            return kUsage;
        }
    }
    std::fprintf(stderr, "audioctl: %s (audioctl --help tells more)\n", e.what());
    return kUsage;
}

} // namespace

int main(int argc, char** argv)
{
    using cli_checks::whole;
    CLI::App app{"Talks to a running audio-sim over its bus socket, as an endpoint of one processor"};
    cli_checks::plainHelp(app);
    app.require_subcommand(1);
    app.fallthrough();
    Options opt;
    // Given twice, an option takes its last value, as a person who repeats it means.
    app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    app.add_option("--socket", opt.socket,
                   "Bus socket of the simulator (default: $AUDIO_SIM_SOCKET, else the simulator's default socket)")
        ->type_name("PATH");
    app.add_option("--cpu", opt.cpu, "Processor this client is an endpoint of, 1..7 (default 5)")
        ->type_name("N")
        ->check(whole(1, 7));
    app.add_option("--service-cpu", opt.serviceCpu, "Processor of the service, 1..7 (default: as the simulator says)")
        ->type_name("N")
        ->check(whole(1, 7));
    app.add_option("--timeout", opt.timeoutMs, "Milliseconds to wait for a route's next packet (default 10000)")
        ->type_name("MS")
        ->check(whole(1, 3600000));
    app.add_flag("-q,--quiet", opt.quiet, "send, set: do not show the registers they changed");

    std::string name;
    std::vector<std::string> words;
    bool force = false;
    bool noWait = false;
    CLI::App* send = app.add_subcommand("send",
                                        "Send an audio command by name or number with its payload words, "
                                        "and show the registers it changed");
    send->add_option("command", name, "AUD_... name (in any case) or number (decimal or 0x hex)")
        ->type_name("COMMAND")
        ->required();
    send->add_option("words", words, "Payload words: decimal, 0x hex or negative decimal")->type_name("WORD");
    send->add_flag("--force", force, "Send unknown command numbers and wrong word counts as they stand");
    send->add_flag("--no-wait", noWait, "Do not wait until the service has applied it");

    CLI::App* commands = app.add_subcommand("commands", "List the audio commands and their payload words");
    CLI::App* report = app.add_subcommand("report", "Show the TDM report");

    std::string regName;
    std::string regValue;
    CLI::App* reg = app.add_subcommand("reg", "Show one register");
    reg->add_option("name", regName, "Register (mstr_vol, sum_s0/reg0, filters/f3_coef, ...)")
        ->type_name("NAME")
        ->required();
    CLI::App* regs = app.add_subcommand("regs", "Show every register");
    CLI::App* set = app.add_subcommand("set", "Set a register as the hardware might, and show the change");
    set->add_option("name", regName, "Register")->type_name("NAME")->required();
    set->add_option("value", regValue, "Value: decimal, 0x hex or negative decimal (16 bits for a codec register)")
        ->type_name("VALUE")
        ->required();

    RouteOptions route;
    double secs = 0;
    long long samples = 0;
    std::string file;
    bool progress = false;
    std::string from;
    CLI::App* capture = app.add_subcommand("capture",
                                           "Capture a timeslot, or what a codec output plays, to a WAV file "
                                           "(48 kHz, 32-bit, mono)");
    CLI::Option* captureSlot = addRouteOptions(capture, route);
    CLI::Option* fromOpt =
        capture->add_option("--from", from, "Instead of a timeslot: what the speaker or the demod output plays")
            ->type_name("speaker|demod")
            ->check(CLI::IsMember({"speaker", "demod"}));
    CLI::Option* secsOpt = capture->add_option("-d,--duration,--seconds", secs, "Seconds of audio to capture")
                               ->type_name("SECONDS")
                               ->check(cli_checks::real(0, 1e6, false));
    CLI::Option* samplesOpt = capture->add_option("--samples", samples, "Samples to capture, instead of -d")
                                  ->type_name("N")
                                  ->check(whole(1, 1LL << 40));
    capture
        ->add_option("-o,--output", file,
                     "WAV file to write; - writes an AU stream (32-bit, 48 kHz) to standard output, for a pipe")
        ->type_name("FILE")
        ->required();
    capture->add_flag("--progress", progress, "Show progress also when standard error is no terminal");

    int channel = -1;
    int inputRoute = -1;
    int block = FPGA_FRAME_SAMPLES;
    CLI::App* play = app.add_subcommand("play", "Play a WAV file into a channel at 48 kHz, in real time");
    play->add_option("file", file, "WAV file")->type_name("FILE")->required();
    play->add_option("--channel", channel, "Channel the blocks carry, 0..255")
        ->type_name("N")
        ->required()
        ->check(whole(0, 255));
    play->add_option("--route", inputRoute, "Set this input route (0..3) to the channel first")
        ->type_name("N")
        ->check(whole(0, 3));
    play->add_option("--block", block, "Samples per AUD_DATA block, 1..5000 (default 384)")
        ->type_name("N")
        ->check(whole(1, AUDIO_MAX_SAMPLES));
    play->add_flag("--progress", progress, "Show progress also when standard error is no terminal");

    long long count = 0;
    int show = 8;
    bool hex = false;
    CLI::App* stream = app.add_subcommand("stream", "Open a route and show each of its packets");
    addRouteOptions(stream, route)->required();
    stream->add_option("--count", count, "Packets to show (default: until interrupted)")
        ->type_name("N")
        ->check(whole(0, INT64_MAX));
    stream->add_option("--show", show, "Samples shown of each packet, 0..5000 (default 8)")
        ->type_name("N")
        ->check(whole(0, AUDIO_MAX_SAMPLES));
    stream->add_flag("--hex", hex, "Samples as 32-bit hex words (default: signed decimal)");

    for (CLI::App* sub : {send, commands, report, reg, regs, set, capture, play, stream})
        sub->ignore_case();

    StateCommands stateCommands(app, {&opt.socket, &opt.cpu, &opt.serviceCpu, &g_stop});

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        if (e.get_exit_code() == 0) {
            app.exit(e);
            return kDone;
        }
        return usageError(app, e, argc, argv);
    }
    if (capture->parsed() && (captureSlot->count() != 0) == (fromOpt->count() != 0)) {
        std::fprintf(stderr, "audioctl: capture needs --slot N or --from speaker|demod (one of them)\n");
        return kUsage;
    }
    if (capture->parsed() && secsOpt->count() != 0 && samplesOpt->count() != 0) {
        std::fprintf(stderr, "audioctl: capture takes -d/--seconds or --samples, not both\n");
        return kUsage;
    }
    if (capture->parsed() && secsOpt->count() == 0 && samplesOpt->count() == 0) {
        std::fprintf(stderr, "audioctl: capture needs -d/--seconds or --samples\n");
        return kUsage;
    }

    catchSignals();
    signal(SIGPIPE, SIG_IGN);
    if (send->parsed())
        return doSend(opt, name, words, force, noWait);
    if (commands->parsed())
        return doCommands();
    if (report->parsed())
        return doRequest(opt, "report");
    if (reg->parsed())
        return doRequest(opt, "reg " + regName);
    if (regs->parsed())
        return doRequest(opt, "regs");
    if (set->parsed())
        return doSet(opt, regName, regValue);
    if (capture->parsed() && !from.empty())
        return doOutputCapture(opt, from, secs, samples, file, progress);
    if (capture->parsed())
        return doCapture(opt, route, secs, samples, file, progress);
    if (play->parsed())
        return doPlay(opt, file, channel, inputRoute, block, progress);
    if (stream->parsed())
        return doStream(opt, route, count, show, hex);
    if (stateCommands.parsed())
        return stateCommands.run();
    return kUsage;
}
