// The subcommands that open routes or feed one: capture, play, stream.
#include <time.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "capture_file.h"
#include "cli_checks.h"
#include "output_route_words.h"
#include "packet_text.h"
#include "sim_answers.h"
#include "subcommands.h"

#if AUDIO_HAVE_SNDFILE
#include <sndfile.h>

#include "wav_file.h"
#endif

namespace {

constexpr int kRateHz = 48000;
// After a stop signal, how long each request that ends the work may wait for the simulator.
constexpr int kFinishingMs = 300;
// Time stamp units per sample on the instrument's 48 kHz clock.
constexpr double kUnitsPerSample = FPGA_UNITS_PER_SAMPLE;

double seconds(uint64_t samples) { return double(samples) / kRateHz; }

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
            // Stopped by a signal: closed as far as the simulator takes it at once (it closes a
            // departed client's routes itself), without waiting for it to settle.
            if (g_stop)
                s_.bus.finishing(kFinishingMs);
            s_.command(AUD_OUTPUT_ROUTE, routeWords(r_, s_.bus.cpu(), false));
            if (!g_stop)
                s_.settle();
        }
        s_.bus.keepAudioOf(uint8_t(r_.channel), false);
    }
    bool isOpen() const { return open_; }

    enum class Next { Packet, Stop, Failed };
    // Waits for the route's next packet (timeoutMs -1: as long as the route is there); other messages to
    // this processor are passed over. A pause in the packets is a moment to ask whether the route is
    // still in the table: another client's AUD_CLEAR_ROUTE, or a route of a fifth timeslot, takes it
    // away without a word to this client.
    Next next(AudioPacket& p, int timeoutMs)
    {
        std::vector<uint8_t> msg;
        int waited = 0;
        for (;;) {
            if (g_stop)
                return Next::Stop;
            const int slice = timeoutMs < 0 ? kLookMs : std::min(kLookMs, timeoutMs - waited);
            switch (s_.bus.receive(msg, slice)) {
            case BusClient::Status::Message:
                if (parse_audio_packet(msg, p) && p.sourceSlot == r_.slot && p.chan == r_.channel)
                    return Next::Packet;
                break;
            case BusClient::Status::Interrupted:
            case BusClient::Status::Lost:
                break;
            case BusClient::Status::Timeout:
                if (taken())
                    return Next::Failed;
                waited += slice;
                if (timeoutMs < 0 || waited < timeoutMs)
                    break;
                Session::complain("no packet of timeslot " + std::to_string(r_.slot) + " within " +
                                  std::to_string(timeoutMs) + " ms");
                return Next::Failed;
            case BusClient::Status::Closed:
                // Nothing left to close the route with: the simulator took it down with itself.
                s_.bus.close();
                Session::complain(Session::kSimulatorStopped);
                return Next::Failed;
            }
        }
    }

private:
    static constexpr int kLookMs = 500;

    // The route is gone from the table (said on standard error, with what closed it). A simulator that
    // cannot tell leaves it to the packets.
    bool taken()
    {
        BusClient::Reply reply;
        Json answer;
        std::string error;
        const std::string asked =
            "route " + std::to_string(r_.slot) + " " + std::to_string(r_.channel) + " " + std::to_string(s_.bus.cpu());
        if (!s_.bus.request(asked, reply, kLookMs * 4) || !reply.ok || !decode_answer(reply.text, answer, error) ||
            answer.value("open", true))
            return false;
        const Json& by = answer["closed_by"];
        Session::complain("the route of timeslot " + std::to_string(r_.slot) + " was closed by " +
                          (by.is_string() ? by.get<std::string>() : std::string("someone else")));
        open_ = false; // nothing left to close
        return true;
    }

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
bool output_closed()
{
    if (std::fflush(stdout) == 0 && !std::ferror(stdout))
        return false;
    if (errno != EPIPE)
        Session::complain(std::string("cannot write to standard output: ") + std::strerror(errno));
    return true;
}

int do_capture(Session& s, RouteOptions r, double secs, long long samples, const std::string& file,
               const std::string& type, bool progress)
{
#if AUDIO_HAVE_SNDFILE
    const uint64_t target = samples > 0 ? uint64_t(samples) : uint64_t(std::llround(secs * kRateHz));
    if (target == 0) {
        Session::complain("nothing to capture: give --seconds or --samples above 0");
        return kUsage;
    }
    // A format it cannot write is a wrong command line: said before any route is opened.
    std::string error;
    const CaptureFormat* format = capture_format(file, type, error);
    if (!format) {
        Session::complain(error);
        return kUsage;
    }
    if (!s.open() || !s.claimRoute(r))
        return kFailed;
    CaptureFile out(file, *format);
    if (!out.open())
        return kFailed;

    int status = kDone;
    uint64_t done = 0;
    const uint64_t lostBefore = s.bus.lost();
    {
        Route route(s, r);
        if (!route.isOpen()) {
            out.discard();
            return kFailed;
        }
        Progress shown(progress, "timeslot " + std::to_string(r.slot), target);
        AudioPacket p;
        while (done < target) {
            const Route::Next got = route.next(p, s.opt.timeoutMs);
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
    if (s.bus.lost() != lostBefore)
        std::fprintf(stderr, "audioctl: warning: %llu packets lost on the way: the file has gaps\n",
                     (unsigned long long)(s.bus.lost() - lostBefore));
    // An interrupted capture keeps what it has (the summary says so); a failed one that got nothing
    // leaves no empty file behind, and the file it was to replace as it was.
    if (done == 0 && status == kFailed) {
        out.discard();
        return status;
    }
    if (!out.close() && status == kDone)
        status = kFailed;
    // The summary goes where the samples do not.
    std::FILE* summary = out.toStdout() ? stderr : stdout;
    std::fprintf(summary, "%s: %llu samples (%.3f s) of timeslot %d on channel %d%s\n", out.name().c_str(),
                 (unsigned long long)done, seconds(done), r.slot, r.channel,
                 status == kInterrupted ? ", interrupted"
                     : status != kDone  ? ", incomplete: only part of what was asked for"
                                        : "");
    return status;
#else
    (void)s, (void)r, (void)secs, (void)samples, (void)file, (void)type, (void)progress;
    Session::complain("this build has no WAV files (no libsndfile)");
    return kFailed;
#endif
}

// What a codec output plays: the simulator writes it (to the file named here, as this client's user) while
// this client follows its progress.
int do_output_capture(Session& s, const std::string& from, double secs, long long samples, const std::string& file,
                      bool progress)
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
    Json started;
    if (!s.open() || !s.ask("capture-output " + from + " " + std::to_string(target) + " " + path, started))
        return kFailed;
    const std::string id = std::to_string(started.value("capture", -1));
    Progress shown(progress, "the " + from, target);
    int status = kDone;
    uint64_t written = 0;
    for (bool done = false; !done;) {
        if (g_stop) {
            status = kInterrupted;
            break;
        }
        Json progress;
        if (!s.ask("capture-status " + id, progress)) {
            if (!g_stop)
                return kFailed;
            status = kInterrupted;
            break;
        }
        written = progress.value("written", uint64_t(0));
        done = progress.value("done", false);
        shown.update(written);
        if (!done) {
            const timespec tick = {0, 50 * 1000 * 1000};
            nanosleep(&tick, nullptr); // a person's progress, not a test's condition
        }
    }
    Json ended;
    if (status == kInterrupted)
        s.bus.finishing(kFinishingMs);
    if (status == kInterrupted && s.ask("capture-end " + id, ended))
        written = ended.value("written", written);
    shown.update(written, true);
    std::printf("%s: %llu samples (%.3f s) of the %s%s\n", file.c_str(), (unsigned long long)written, seconds(written),
                from == "speaker" ? "speaker" : "demod output", status == kInterrupted ? ", interrupted" : "");
    return status;
}

int do_stream(Session& s, RouteOptions r, long long count, int show, bool hex)
{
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
        const Route::Next got = route.next(p, count <= 0 ? -1 : s.opt.timeoutMs);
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
        if (output_closed())
            return kFailed; // the route goes with `route`
    }
    return kDone;
}

// ---------------------------------------------------------------------------------------------------
// play

#if AUDIO_HAVE_SNDFILE
// Sleeps until `start` plus `samples` at 48 kHz; false when interrupted by a stop.
bool sleep_until(const timespec& start, uint64_t samples)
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

int do_play(Session& s, const std::string& file, int channel, int route, int block, bool progress)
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
        if (!sleep_until(start, sent)) {
            status = kInterrupted;
            break;
        }
        const uint32_t stamp = uint32_t(uint64_t(double(sent) * kUnitsPerSample));
        payload.assign({uint32_t(kRateHz), uint32_t(channel) << 24 | uint32_t(n), 0, 0, stamp});
        for (size_t i = 0; i < n; ++i)
            payload.push_back(uint32_t(samples[i]));
        if (!s.bus.sendCommand(dst, uint32_t(AUDIO_SYSTEM) << 24 | AUD_DATA, payload)) {
            s.busFailed();
            status = kFailed;
            break;
        }
        sent += n;
        shown.update(sent);
    }
    shown.update(sent, true);
    if (status == kDone)
        s.settle();
    std::printf("%s: %llu samples (%.3f s) played into channel %d%s\n", file.c_str(), (unsigned long long)sent,
                seconds(sent), channel, status == kInterrupted ? ", interrupted" : "");
    return status;
#else
    (void)s, (void)file, (void)channel, (void)route, (void)block, (void)progress;
    Session::complain("this build has no WAV files (no libsndfile)");
    return kFailed;
#endif
}

CLI::Option* add_route_options(CLI::App& sub, RouteOptions& r)
{
    using cli_checks::whole;
    CLI::Option* slot = sub.add_option("--slot", r.slot, "Timeslot to take, 0..39")
                            ->type_name("N")
                            ->check(whole(0, OUTROUTE_TIMESLOTS - 1));
    sub.add_option("--channel", r.channel,
                   "Channel the route's packets carry, 0..255; it also names the route (default: one no other "
                   "client's route uses)")
        ->type_name("N")
        ->check(whole(0, 255));
    sub.add_option("--length", r.length, "Samples per packet, 1..5000 (default 384)")
        ->type_name("N")
        ->check(whole(1, AUDIO_MAX_SAMPLES));
    sub.add_option("--decimation", r.decimation, "One packet kept of every N, 1..255 (default 1)")
        ->type_name("N")
        ->check(whole(1, 255));
    sub.add_option("--typecode", r.typecode, "Format the packets carry, 24 bits (default 0)")
        ->type_name("N")
        ->check(whole(0, 0xFFFFFF));
    sub.add_option("--scale", r.scale,
                   "Scale of the timeslot, carried as MaxValue and shared by its routes "
                   "(default 0)")
        ->type_name("N")
        ->check(whole(INT32_MIN, INT32_MAX));
    return slot;
}

} // namespace

void capture_options(CLI::App& sub, Arguments& a)
{
    using cli_checks::whole;
    add_route_options(sub, a.route);
    sub.add_option("--from", a.from, "Instead of a timeslot: what the speaker or the demod output plays")
        ->type_name("speaker|demod")
        ->check(cli_checks::oneOf({"speaker", "demod"}));
    sub.add_option("-d,--duration,--seconds", a.seconds, "Seconds of audio to capture")
        ->type_name("SECONDS")
        ->check(cli_checks::real(0, 1e6, false));
    sub.add_option("--samples", a.samples, "Samples to capture, instead of -d")
        ->type_name("N")
        ->check(whole(1, 1LL << 40));
    sub.add_option("-o,--output", a.file,
                   "File to write, in the format of its extension (.wav, .flac, .ogg, .aiff, .au, .caf, .w64); "
                   "- writes an AU stream (32-bit, 48 kHz) to standard output, for a pipe")
        ->type_name("FILE")
        ->required();
    sub.add_option("-t,--type", a.type, "The file's format whatever its name: wav, flac, ogg, aiff, au, caf, w64")
        ->type_name("TYPE");
    sub.add_flag("--progress", a.progress, "Show progress also when standard error is no terminal");
}

int run_capture(Session& s, const Arguments& a)
{
    // Every value checked holds a mark of its own when not given: a slot of -1, no stream, 0 seconds or
    // samples (both are refused when given).
    if ((a.route.slot >= 0) == !a.from.empty()) {
        std::fprintf(stderr, "audioctl: capture needs --slot N or --from speaker|demod (one of them)\n");
        return kUsage;
    }
    if (a.seconds != 0 && a.samples != 0) {
        std::fprintf(stderr, "audioctl: capture takes -d/--seconds or --samples, not both\n");
        return kUsage;
    }
    if (a.seconds == 0 && a.samples == 0) {
        std::fprintf(stderr, "audioctl: capture needs -d/--seconds or --samples\n");
        return kUsage;
    }
    if (!a.from.empty())
        return do_output_capture(s, a.from, a.seconds, a.samples, a.file, a.progress);
    return do_capture(s, a.route, a.seconds, a.samples, a.file, a.type, a.progress);
}

void play_options(CLI::App& sub, Arguments& a)
{
    using cli_checks::whole;
    sub.add_option("file", a.file, "WAV file")->type_name("FILE")->required();
    sub.add_option("--channel", a.channel, "Channel the blocks carry, 0..255")
        ->type_name("N")
        ->required()
        ->check(whole(0, 255));
    sub.add_option("--route", a.inputRoute, "Set this input route (0..3) to the channel first")
        ->type_name("N")
        ->check(whole(0, 3));
    sub.add_option("--block", a.block, "Samples per AUD_DATA block, 1..5000 (default 384)")
        ->type_name("N")
        ->check(whole(1, AUDIO_MAX_SAMPLES));
    sub.add_flag("--progress", a.progress, "Show progress also when standard error is no terminal");
}

int run_play(Session& s, const Arguments& a)
{
    return do_play(s, a.file, a.channel, a.inputRoute, a.block, a.progress);
}

void stream_options(CLI::App& sub, Arguments& a)
{
    using cli_checks::whole;
    add_route_options(sub, a.route)->required();
    sub.add_option("--count", a.count, "Packets to show (default: until interrupted)")
        ->type_name("N")
        ->check(whole(0, INT64_MAX));
    sub.add_option("--show", a.show, "Samples shown of each packet, 0..5000 (default 8)")
        ->type_name("N")
        ->check(whole(0, AUDIO_MAX_SAMPLES));
    sub.add_flag("--hex", a.hex, "Samples as 32-bit hex words (default: signed decimal)");
}

int run_stream(Session& s, const Arguments& a) { return do_stream(s, a.route, a.count, a.show, a.hex); }
