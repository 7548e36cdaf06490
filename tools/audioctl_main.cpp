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
#include <string>
#include <vector>

#include "audio.h"
#include "bus_client.h"
#include "command_table.h"
#include "script_line.h"
#include "sim_checks.h"

#if AUDIO_HAVE_SNDFILE
#include "wav_file.h"
#endif

namespace {

constexpr int kDone = 0;
constexpr int kFailed = 1;
constexpr int kUsage = 2;
constexpr int kInterrupted = 130;

constexpr int kRateHz = 48000;
// Time stamp units per sample on the instrument's 48 kHz clock.
constexpr double kUnitsPerSample = 1041.674804687;

// Written by the handler and read by Route::next() and waitUntil(). sig_atomic_t is the type a
// handler may write, and volatile makes the loops read it afresh. Nothing sets it back to 0, so
// after one signal each later check stops as well.
volatile sig_atomic_t g_stop = 0;

void onSignal(int) { g_stop = 1; }

// With these handlers SIGINT and SIGTERM no longer end the process at once. The loops leave in the
// normal way, so Route's destructor still removes the route and a capture still closes its WAV
// file.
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

// Filled by main() from the options that stand beside the subcommand. The command line holds cpu
// and serviceCpu to 1..7, so a serviceCpu of 0 can only mean that none was given. timeoutMs counts
// for a capture and for a stream with a count; a stream without one passes -1 instead.
struct Options {
    std::string socket;
    int cpu = PARAM_DSP;
    int serviceCpu = 0; // 0: as the server announces
    int timeoutMs = 10000; // for the next packet of a route
};

// Replies to extra requests, the acceptance included: "settle" may wait for a route's release.
constexpr int kReplyMs = 30000;

// Goes from the command line through routeWords() into the route command. Route::next() also uses
// slot and channel to tell this route's packets from other traffic. The slot of -1 is only a start
// value, as --slot is required.
struct RouteOptions {
    int slot = -1;
    int channel = 200;
    int length = FPGA_FRAME_SAMPLES;
    int decimation = 1;
    uint32_t typecode = 0;
    int32_t scale = 0;
};

// One connection to the simulator, with errors printed as they happen: a method that returns false
// has already told the user why, and its caller only picks the exit status. It keeps a reference
// to the options, so they must outlive it. open() comes before the other calls that use the bus.
class Session {
public:
    explicit Session(const Options& o) : opt_(o) {}

    // Looks for the socket in order: --socket, then AUDIO_SIM_SOCKET, then the default path. A
    // variable that is set but empty counts as not set.
    bool open()
    {
        std::string path = opt_.socket;
        if (path.empty()) {
            const char* env = std::getenv("AUDIO_SIM_SOCKET");
            path = env ? env : "";
        }
        // Noted before path is filled in below, because the two checks that follow are for the
        // default path only. A path the user named goes straight to connect(), whose own error is
        // then shown.
        const bool byDefault = path.empty();
        std::string error;
        if (byDefault && (path = default_bus_socket(false, &error)).empty())
            return complain(error + " (give --socket PATH or set AUDIO_SIM_SOCKET)");
        if (byDefault && ::access(path.c_str(), F_OK) != 0)
            return complain("no simulator at " + path + " (start audio-sim --listen, give --socket PATH or set "
                            "AUDIO_SIM_SOCKET)");
        if (!bus.connect(path, uint8_t(opt_.cpu), kReplyMs))
            return complain(bus.error());
        return true;
    }

    // Without --service-cpu the answer comes from the bus, so ask only after open() has succeeded.
    uint8_t service() const { return opt_.serviceCpu ? uint8_t(opt_.serviceCpu) : bus.serviceCpu(); }

    // Puts the system number in the top byte and the code in the lower 24 bits; a code with higher
    // bits set would change the system byte. A true result means the command was handed to the
    // bus, not that the service has applied it. settle() waits for that.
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
        // On failure the caller's string is left as it was; it is written only once the reply is
        // known to be good.
        if (reply)
            *reply = r.text;
        return true;
    }

    // Waits until the service has applied everything sent so far. Only a warning when it cannot be
    // told: what was sent is sent.
    void settle()
    {
        BusClient::Reply r;
        if (!bus.request("settle", r, kReplyMs) || !r.ok)
            std::fprintf(stderr, "audioctl: warning: cannot tell whether the service has applied it (%s)\n",
                         r.ok ? bus.error().c_str() : r.text.c_str());
    }

    // Returns false so that a failing bool method can print and leave in one statement. It is
    // static because the checks before a connection need it too, when there is no Session yet.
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

// The closest command name to a mistyped one, when there is one close enough to be meant.
std::string closestCommand(const std::string& given)
{
    // Only the given word is raised to upper case; the table's names are compared as they stand.
    // The cast to unsigned char is needed because toupper() is undefined for negative char values.
    auto upper = [](std::string t) {
        for (char& ch : t)
            ch = char(std::toupper((unsigned char)ch));
        return t;
    };
    const std::string g = upper(given);
    std::string best;
    // The comparison below is strict, so at most 3 edits are accepted, and of several names
    // equally close the first in the table wins. When nothing is that close the result is empty
    // and no suggestion is printed.
    size_t bestDistance = 4; // further away is another word, not a typing mistake
    for (const CommandInfo& c : audio_commands()) {
        const std::string n = c.name;
        // Edit distance, one row at a time.
        std::vector<size_t> row(n.size() + 1);
        // Row 0: turning an empty word into the first j letters of the name takes j insertions.
        for (size_t j = 0; j <= n.size(); ++j)
            row[j] = j;
        for (size_t i = 1; i <= g.size(); ++i) {
            // row still holds the previous line of the table while it is overwritten from left to
            // right. diagonal saves the cell up and to the left, which the update of row[j - 1]
            // has already replaced.
            size_t diagonal = row[0];
            row[0] = i;
            for (size_t j = 1; j <= n.size(); ++j) {
                const size_t up = row[j];
                // The cheapest of dropping a letter, adding one, and keeping or replacing one. CAT
                // against CUT ends at 1, for the one replaced letter; two swapped neighbours cost
                // 2.
                row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (g[i - 1] == n[j - 1] ? 0 : 1)});
                diagonal = up;
            }
        }
        if (row[n.size()] < bestDistance) {
            bestDistance = row[n.size()];
            best = n;
        }
    }
    return best;
}

std::string unknownCommand(const std::string& name)
{
    const std::string close = closestCommand(name);
    return "unknown command '" + name + "'" + (close.empty() ? "" : " (did you mean " + close + "?)") +
           "; audioctl commands lists them";
}

// Parses and checks the whole command before a Session exists, so each kUsage return comes before
// any connection is made. Once connected, a failure gives kFailed.
int doSend(const Options& opt, const std::string& name, const std::vector<std::string>& words, bool force,
           bool noWait)
{
    // The words are joined again into one line so that the command line goes through the same
    // parser as a script line.
    std::string line = name;
    for (const std::string& w : words)
        line += " " + w;
    const ScriptLine parsed = parse_script_line(line, force);
    // A script's builtins and an empty line are no audio commands, so they are reported as unknown
    // here. The parser's own unknown-command error is recognised by how its text begins, so that
    // wording and this test must change together.
    if (parsed.kind == ScriptLine::Builtin || parsed.kind == ScriptLine::Empty ||
        (parsed.kind == ScriptLine::Error && parsed.error.rfind("unknown command", 0) == 0)) {
        Session::complain(unknownCommand(name));
        return kUsage;
    }
    if (parsed.kind == ScriptLine::Error) {
        Session::complain(parsed.error);
        return kUsage;
    }
    // Words a person would not mean (a volume of 40, filter 12) are refused before anything is sent.
    const CheckResult checked = check_command(parsed.code, parsed.payload);
    // With --force the problems are neither printed nor obeyed, but a note is still shown below.
    if (!checked.ok() && !force) {
        for (const std::string& problem : checked.problems)
            Session::complain(problem);
        const CommandInfo* info = find_command(parsed.name);
        if (info && info->arguments[0])
            std::fprintf(stderr, "audioctl: %s takes %s\n", info->name, info->arguments);
        std::fprintf(stderr, "audioctl: nothing sent (--force sends it as it stands)\n");
        return kUsage;
    }
    if (!checked.note.empty())
        std::fprintf(stderr, "audioctl: note: %s\n", checked.note.c_str());

    Session s(opt);
    if (!s.open() || !s.command(parsed.code, parsed.payload))
        return kFailed;
    if (!noWait)
        s.settle();
    return kDone;
}

int doCommands()
{
    // Reads only the built-in table, so it works without a simulator. The space printed after a
    // singular "word" keeps the last column in line with the rows that say "words".
    for (const CommandInfo& c : audio_commands())
        std::printf("%-18s 0x%06x  %d word%s  %s\n", c.name, c.code, c.words, c.words == 1 ? " " : "s", c.arguments);
    return kDone;
}

// ---------------------------------------------------------------------------------------------------
// Extras: report, reg, regs, set

int doRequest(const Options& opt, const std::string& text)
{
    // Shared by report, reg, regs and set: connects, sends one line of text and copies the reply
    // to standard output. A newline is added only when a non-empty reply lacks one, and an empty
    // reply prints nothing.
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
    // The value is turned into a number here and written out again in hex, so 255 travels as 0xff
    // however it was typed. A bad value is refused before a connection is made.
    uint32_t v;
    if (!parse_word(value, v)) {
        Session::complain("'" + value + "' is not a 32-bit number (decimal, 0x hex or negative decimal)");
        return kUsage;
    }
    // The request is one line of words separated by spaces, so a name that is empty or holds white
    // space would shift the value to another position.
    if (name.empty() || name.find_first_of(" \t\n") != std::string::npos) {
        Session::complain("'" + name + "' is no register name");
        return kUsage;
    }
    char text[32];
    std::snprintf(text, sizeof text, "0x%x", v);
    return doRequest(opt, "set " + name + " " + text);
}

// ---------------------------------------------------------------------------------------------------
// Output routes: capture and stream

// The route's AUD_OUTPUT_ROUTE payload: packets of the timeslot to this client's own processor.
std::vector<uint32_t> routeWords(const RouteOptions& r, uint8_t cpu, bool enable)
{
    // For processor 2, decimation 1 and channel 200 the first word is 0x020101c8 to open the route
    // and 0x020100c8 to remove it. Length 256 and slot 5 give 0x01000500 as the second. The masks
    // keep a large value from running into the field beside it.
    return {uint32_t(cpu) << 24 | uint32_t(r.decimation & 0xFF) << 16 | uint32_t(enable ? 1 : 0) << 8 |
                uint32_t(r.channel & 0xFF),
            uint32_t(r.length & 0xFFFF) << 16 | uint32_t(r.slot & 0xFF) << 8, r.typecode & 0xFFFFFF,
            uint32_t(r.scale)};
}

// Opens the route on construction; removes it when done with (also after an error or an interrupt).
class Route {
public:
    // If the command cannot be sent, open_ stays false and the destructor has nothing to remove.
    // Callers test isOpen() before they wait for packets.
    Route(Session& s, const RouteOptions& r) : s_(s), r_(r)
    {
        open_ = s_.command(AUD_OUTPUT_ROUTE, routeWords(r_, s_.bus.cpu(), true));
    }
    ~Route()
    {
        // Sends the same words with the enable byte cleared, which is why r_ is a copy that cannot
        // change. The session must still exist here, so declare it before the Route. settle()
        // holds the connection open until the removal has been applied.
        if (open_ && s_.bus.connected()) {
            s_.command(AUD_OUTPUT_ROUTE, routeWords(r_, s_.bus.cpu(), false));
            s_.settle();
        }
    }
    bool isOpen() const { return open_; }

    enum class Next { Packet, Stop, Failed };
    // Waits for the route's next packet; other messages to this processor are passed over.
    Next next(AudioPacket& p, int timeoutMs)
    {
        std::vector<uint8_t> msg;
        for (;;) {
            // Looked at before each wait, so a stop is noticed even while messages keep coming in.
            if (g_stop)
                return Next::Stop;
            switch (s_.bus.receive(msg, timeoutMs)) {
            case BusClient::Status::Message:
                // A message that does not parse, or that carries another slot or channel, is
                // dropped and the loop waits again with the full timeoutMs.
                if (parse_audio_packet(msg, p) && p.sourceSlot == r_.slot && p.chan == r_.channel)
                    return Next::Packet;
                break;
            // Neither case ends the wait. After a signal the loop goes round to look at g_stop,
            // and losses are left to the callers, which compare bus.lost() before and after.
            case BusClient::Status::Interrupted:
            case BusClient::Status::Lost:
                break;
            case BusClient::Status::Timeout:
                Session::complain("no packet of timeslot " + std::to_string(r_.slot) + " within " +
                                  std::to_string(timeoutMs) + " ms");
                return Next::Failed;
            case BusClient::Status::Closed:
                Session::complain("the simulator closed the connection");
                return Next::Failed;
            }
        }
    }

private:
    Session& s_;
    const RouteOptions r_;
    bool open_ = false;
};

// Progress of a capture on standard error: redrawn in place on a terminal, a line a second otherwise.
class Progress {
public:
    Progress(bool wanted, int slot, uint64_t target)
        : tty_(isatty(STDERR_FILENO) != 0), wanted_(wanted || tty_), slot_(slot), target_(target)
    {
        clock_gettime(CLOCK_MONOTONIC, &start_);
    }
    void update(uint64_t done, bool last = false)
    {
        if (!wanted_)
            return;
        const double t = elapsed();
        // A capture done within a moment shows nothing.
        if (!shown_ && t < 0.5)
            return;
        // lastShown_ starts at -1, so the first update past the half second is at least 1.5 s
        // after it and passes either interval. The last update skips this limit so that the final
        // figure is shown.
        if (!last && t - lastShown_ < (tty_ ? 0.1 : 1.0))
            return;
        if (last && done == lastDone_ && !tty_)
            return; // that line is out already
        lastShown_ = t;
        lastDone_ = done;
        shown_ = true;
        // On a terminal the carriage return writes over the previous text, and only the last
        // update ends the line. Elsewhere each update is a line of its own. A target of 0 is shown
        // as 100% instead of dividing by it.
        std::fprintf(stderr, "%stimeslot %d: %.2f s of %.2f s (%3.0f%%)%s", tty_ ? "\r" : "", slot_, seconds(done),
                     seconds(target_), target_ ? 100.0 * double(done) / double(target_) : 100.0,
                     tty_ && !last ? "" : "\n");
        std::fflush(stderr);
    }

private:
    double elapsed() const
    {
        timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        // The nanosecond difference may be negative, and the sum still comes out right: from 1.9 s
        // to 2.1 s it is 1 - 0.8 = 0.2.
        return double(now.tv_sec - start_.tv_sec) + double(now.tv_nsec - start_.tv_nsec) / 1e9;
    }
    // Must stay declared before wanted_: members are initialised in the order of declaration, and
    // wanted_ is worked out from tty_.
    const bool tty_;
    const bool wanted_;
    const int slot_;
    const uint64_t target_;
    timespec start_;
    double lastShown_ = -1;
    uint64_t lastDone_ = 0;
    bool shown_ = false;
};

int doCapture(const Options& opt, const RouteOptions& r, double secs, long long samples, const std::string& file,
              bool progress)
{
#if AUDIO_HAVE_SNDFILE
    // A sample count takes precedence over seconds. 1.5 s gives 72000 samples, while 0.00001 s is
    // 0.48 of a sample, rounds to 0 and is refused below.
    const uint64_t target = samples > 0 ? uint64_t(samples) : uint64_t(std::llround(secs * kRateHz));
    if (target == 0) {
        Session::complain("nothing to capture: give --seconds or --samples above 0");
        return kUsage;
    }
    Session s(opt);
    if (!s.open())
        return kFailed;
    // The file is opened only after the connection stands, so without a simulator this is never
    // reached and an existing file of that name is left alone.
    WavWriter wav;
    if (!wav.open(file)) {
        Session::complain(wav.error());
        return kFailed;
    }

    int status = kDone;
    uint64_t done = 0;
    const uint64_t lostBefore = s.bus.lost();
    {
        // The inner block ends the route before the file is closed and before losses are counted.
        // A return from inside it still runs the destructors of the session and the writer.
        Route route(s, r);
        if (!route.isOpen())
            return kFailed;
        Progress shown(progress, r.slot, target);
        AudioPacket p;
        while (done < target) {
            const Route::Next got = route.next(p, opt.timeoutMs);
            if (got != Route::Next::Packet) {
                status = got == Route::Next::Stop ? kInterrupted : kFailed;
                break;
            }
            // Cuts the last packet to fit the target: with 1000 samples wanted and packets of 256,
            // three are written whole and the fourth gives 232.
            const size_t n = size_t(std::min<uint64_t>(p.samples.size(), target - done));
            if (!wav.write(p.samples.data(), n)) {
                Session::complain(wav.error());
                status = kFailed;
                break;
            }
            done += n;
            shown.update(done);
        }
        shown.update(done, true);
    }
    // close() stands first in the condition so that it runs whatever the status is. Its error is
    // reported only when nothing failed or was interrupted earlier, so the first cause keeps the
    // exit status.
    if (!wav.close() && status == kDone) {
        Session::complain(wav.error());
        status = kFailed;
    }
    // Lost packets bring a warning but leave the exit status alone. The loop counts samples
    // received, so the file still reaches its full length, only with audio missing in between.
    if (s.bus.lost() != lostBefore)
        std::fprintf(stderr, "audioctl: warning: %llu packets lost on the way: the file has gaps\n",
                     (unsigned long long)(s.bus.lost() - lostBefore));
    std::printf("%s: %llu samples (%.3f s) of timeslot %d%s\n", file.c_str(), (unsigned long long)done,
                seconds(done), r.slot, status == kInterrupted ? ", interrupted" : "");
    return status;
#else
    (void)opt, (void)r, (void)secs, (void)samples, (void)file, (void)progress;
    Session::complain("this build has no WAV files (no libsndfile)");
    return kFailed;
#endif
}

int doStream(const Options& opt, const RouteOptions& r, long long count, int show)
{
    Session s(opt);
    if (!s.open())
        return kFailed;
    // Declared after the session and so destroyed before it: on each return below, the route is
    // removed while the connection still exists.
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
        // Without a count the stream may stay silent for as long as it likes, so it gets -1
        // instead of the timeout.
        const Route::Next got = route.next(p, count <= 0 ? -1 : opt.timeoutMs);
        // Printed before the result is looked at, so that losses just ahead of a stop or a failure
        // are shown too.
        if (s.bus.lost() != lostBefore)
            std::printf("LOST %llu packets before #%lld (dropped on the way to this client)\n",
                        (unsigned long long)(s.bus.lost() - lostBefore), k);
        if (got != Route::Next::Packet)
            return got == Route::Next::Stop ? kInterrupted : kFailed;
        // Unsigned subtraction survives the wrap of the 32-bit stamp: 0x00000100 where 0xffffff00
        // was due gives 0x200. A result of 0x80000000 or more means the stamp lies before the
        // expected one, and that is not counted as a gap.
        const uint32_t late = p.timestamp - expectedStamp;
        if (stamped && stampStep > 0 && late != 0 && late < 0x80000000u) {
            // Rounds to the nearest whole packet, so a shift of less than half a step gives 0 and
            // no line. With a step of 500003 and a stamp 1000010 late, (1000010 + 250001) / 500003
            // gives 2.
            const unsigned long long missing = (late + stampStep / 2) / stampStep;
            if (missing > 0)
                std::printf("GAP before #%lld: time %u where %u was due, about %llu packets missing\n", k,
                            p.timestamp, expectedStamp, missing);
        }
        // The distance to the next packet, taken from this packet's own length and the decimation,
        // since the packets left out in between take up time as well. 480 samples at decimation 1
        // make 500003 units.
        stampStep = uint32_t(double(p.len) * decimation * kUnitsPerSample);
        expectedStamp = p.timestamp + stampStep;
        stamped = true;
        std::printf("#%lld src %u dst %u length %u cmd 0x%08x | rate %u chan %u slot %u len %u format 0x%06x max %d "
                    "time %u |",
                    k, p.src, p.dst, p.length, p.command, p.sampleRate, p.chan, p.sourceSlot, p.len, p.format,
                    p.maxValue, p.timestamp);
        const size_t n = std::min(p.samples.size(), size_t(show < 0 ? 0 : show));
        for (size_t i = 0; i < n; ++i)
            std::printf(" %d", p.samples[i]);
        std::printf("%s\n", n < p.samples.size() ? " ..." : "");
        // Standard output into a pipe is buffered in blocks; flushing lets a reader see each
        // packet as it arrives.
        std::fflush(stdout);
    }
    return kDone;
}

// ---------------------------------------------------------------------------------------------------
// play

#if AUDIO_HAVE_SNDFILE
// Sleeps until `start` plus `samples` at 48 kHz; false when interrupted by a stop.
bool waitUntil(const timespec& start, uint64_t samples)
{
    // 9600 samples are 200000000 ns. Added to a start of 5.9 s that makes 1100000000 ns in
    // tv_nsec, which the carry below turns into 6 s and 100000000 ns; clock_nanosleep() refuses a
    // tv_nsec of a full second or more.
    const uint64_t ns = samples * 1000000000ull / kRateHz;
    timespec at = start;
    at.tv_sec += time_t(ns / 1000000000ull);
    at.tv_nsec += long(ns % 1000000000ull);
    if (at.tv_nsec >= 1000000000L) {
        at.tv_sec += 1;
        at.tv_nsec -= 1000000000L;
    }
    while (!g_stop) {
        // The deadline is absolute, so after a signal the same call can be repeated without
        // working out the time left, and a deadline already past returns at once. An error other
        // than EINTR counts as reached, so playback goes on.
        const int rc = clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr);
        if (rc == 0)
            return true;
        if (rc != EINTR)
            return true;
    }
    return false;
}
#endif

int doPlay(const Options& opt, const std::string& file, int channel, int route, int block)
{
#if AUDIO_HAVE_SNDFILE
    WavReader wav;
    if (!wav.open(file)) {
        Session::complain(wav.error());
        return kFailed;
    }
    // Nothing is resampled: a file at 24000 Hz is over in half its time and sounds an octave
    // higher.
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
        // Route 1 to channel 5 is 0x00010105. The command line limits channel to 0..255, which
        // keeps it out of the enable byte above it.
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
    int status = kDone;
    for (;;) {
        const size_t n = wav.read(samples.data(), samples.size());
        if (n == 0)
            break;
        // Each block is due when its first sample is: with blocks of 480 the second goes out 10 ms
        // after the start. Counting from one fixed start keeps small delays from adding up, and a
        // late block is followed by the next without a wait until the clock is caught up.
        if (!waitUntil(start, sent)) {
            status = kInterrupted;
            break;
        }
        // The step through uint64_t makes the stamp wrap modulo 2^32, which happens after about 86
        // s. Converting a double that is too large straight to uint32_t would be undefined.
        const uint32_t stamp = uint32_t(uint64_t(double(sent) * kUnitsPerSample));
        // Five header words, then one word per sample. assign() also drops the previous block's
        // samples, and n may be smaller than the block size at the end of the file.
        payload.assign({uint32_t(kRateHz), uint32_t(channel) << 24 | uint32_t(n), 0, 0, stamp});
        for (size_t i = 0; i < n; ++i)
            payload.push_back(uint32_t(samples[i]));
        if (!s.bus.sendCommand(dst, uint32_t(AUDIO_SYSTEM) << 24 | AUD_DATA, payload)) {
            Session::complain(s.bus.error());
            status = kFailed;
            break;
        }
        sent += n;
    }
    // After an interrupt the blocks already sent are still waited for. After a failed send this is
    // left out, since the bus has just reported an error.
    if (status != kFailed)
        s.settle();
    std::printf("%s: %llu samples (%.3f s) played into channel %d%s\n", file.c_str(), (unsigned long long)sent,
                seconds(sent), channel, status == kInterrupted ? ", interrupted" : "");
    return status;
#else
    (void)opt, (void)file, (void)channel, (void)route, (void)block;
    Session::complain("this build has no WAV files (no libsndfile)");
    return kFailed;
#endif
}

// Called for both capture and stream with the same RouteOptions, which works because one run takes
// just one subcommand. capture_default_str() records the values for --help at this moment, so r
// must already hold its defaults.
void addRouteOptions(CLI::App* sub, RouteOptions& r)
{
    sub->add_option("--slot", r.slot, "Timeslot to take (0..39)")
        ->required()
        ->check(CLI::Range(0, OUTROUTE_TIMESLOTS - 1));
    sub->add_option("--channel", r.channel, "Channel the route's packets carry (0..255); it also names the route")
        ->check(CLI::Range(0, 255))
        ->capture_default_str();
    sub->add_option("--length", r.length, "Samples per packet (1..5000)")
        ->check(CLI::Range(1, AUDIO_MAX_SAMPLES))
        ->capture_default_str();
    sub->add_option("--decimation", r.decimation, "One packet kept of every D (1..255)")
        ->check(CLI::Range(1, 255))
        ->capture_default_str();
    sub->add_option("--typecode", r.typecode, "Format the packets carry (24 bits)")
        ->check(CLI::Range(0u, 0xFFFFFFu))
        ->capture_default_str();
    sub->add_option("--scale", r.scale, "Scale of the timeslot, carried as MaxValue (shared by its routes)")
        ->capture_default_str();
}

} // namespace

int main(int argc, char** argv)
{
    CLI::App app{"Talks to a running audio-sim over its bus socket, as an endpoint of one processor"};
    app.require_subcommand(1);
    // Lets the options above be given after the subcommand too, as in "audioctl report --cpu 3".
    // Subcommands take this setting over when they are added, so it has to come before them.
    app.fallthrough();
    Options opt;
    app.add_option("--socket", opt.socket, "Bus socket of the simulator (default: $AUDIO_SIM_SOCKET, else the simulator's default socket)");
    app.add_option("--cpu", opt.cpu, "Processor this client is an endpoint of (1..7)")
        ->check(CLI::Range(1, 7))
        ->capture_default_str();
    app.add_option("--service-cpu", opt.serviceCpu, "Processor of the service (default: as the simulator says)")
        ->check(CLI::Range(1, 7));
    app.add_option("--timeout", opt.timeoutMs, "Milliseconds to wait for a route's next packet")
        ->check(CLI::Range(1, 3600000))
        ->capture_default_str();

    std::string name;
    std::vector<std::string> words;
    bool force = false;
    bool noWait = false;
    CLI::App* send = app.add_subcommand("send", "Send an audio command by name or number with its payload words");
    send->add_option("command", name, "AUD_... name or number (decimal or 0x hex)")->required();
    send->add_option("words", words, "Payload words: decimal, 0x hex or negative decimal");
    send->add_flag("--force", force, "Send unknown command numbers and wrong word counts as they stand");
    send->add_flag("--no-wait", noWait, "Do not wait until the service has applied it");

    CLI::App* commands = app.add_subcommand("commands", "List the audio commands and their payload words");
    CLI::App* report = app.add_subcommand("report", "Show the TDM report");

    std::string regName;
    std::string regValue;
    CLI::App* reg = app.add_subcommand("reg", "Show one register");
    reg->add_option("name", regName, "Register (mstr_vol, sum_s0/reg0, filters/f3_coef, ...)")->required();
    CLI::App* regs = app.add_subcommand("regs", "Show every register");
    CLI::App* set = app.add_subcommand("set", "Set a register as the hardware might");
    set->add_option("name", regName, "Register")->required();
    set->add_option("value", regValue, "32-bit value (decimal, 0x hex or negative decimal)")->required();

    RouteOptions route;
    double secs = 0;
    long long samples = 0;
    std::string file;
    bool progress = false;
    CLI::App* capture = app.add_subcommand("capture", "Capture a timeslot to a WAV file (48 kHz, 32-bit, mono)");
    addRouteOptions(capture, route);
    CLI::Option* secsOpt =
        capture->add_option("--seconds", secs, "Seconds of audio the file holds (48000 samples a second)")
            ->check(CLI::PositiveNumber);
    CLI::Option* samplesOpt =
        capture->add_option("--samples", samples, "Samples to capture")->check(CLI::Range(1LL, 1LL << 40));
    // Giving both is a parse error. That neither was given is checked after parsing, by counting
    // how often each appeared.
    secsOpt->excludes(samplesOpt);
    capture->add_option("-o,--output", file, "WAV file to write")->required();
    capture->add_flag("--progress", progress, "Show progress also when standard error is no terminal");

    int channel = -1;
    int inputRoute = -1;
    int block = FPGA_FRAME_SAMPLES;
    CLI::App* play = app.add_subcommand("play", "Play a WAV file into a channel at 48 kHz, in real time");
    play->add_option("file", file, "WAV file")->required();
    play->add_option("--channel", channel, "Channel the blocks carry (0..255)")->required()->check(CLI::Range(0, 255));
    play->add_option("--route", inputRoute, "Set this input route (0..3) to the channel first")
        ->check(CLI::Range(0, 3));
    play->add_option("--block", block, "Samples per AUD_DATA block (1..5000)")
        ->check(CLI::Range(1, AUDIO_MAX_SAMPLES))
        ->capture_default_str();

    long long count = 0;
    int show = 8;
    CLI::App* stream = app.add_subcommand("stream", "Open a route and show each of its packets");
    addRouteOptions(stream, route);
    stream->add_option("--count", count, "Packets to show (default: until interrupted)")->check(CLI::NonNegativeNumber);
    stream->add_option("--show", show, "Samples shown of each packet")
        ->check(CLI::Range(0, AUDIO_MAX_SAMPLES))
        ->capture_default_str();

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // exit() prints the help text or the error. --help arrives as an exception too, but with
        // code 0; the library's other codes are folded into kUsage.
        const int rc = app.exit(e);
        return rc == 0 ? kDone : kUsage;
    }
    if (capture->parsed() && secsOpt->count() == 0 && samplesOpt->count() == 0) {
        std::fprintf(stderr, "audioctl: capture needs --seconds or --samples\n");
        return kUsage;
    }

    catchSignals();
    // Writing to a socket that the simulator has closed would otherwise kill the process. Ignored,
    // the signal becomes a write error that can be reported with an exit status.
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
    if (capture->parsed())
        return doCapture(opt, route, secs, samples, file, progress);
    if (play->parsed())
        return doPlay(opt, file, channel, inputRoute, block);
    if (stream->parsed())
        return doStream(opt, route, count, show);
    return kUsage;
}
