/*
 * Runs a simulated instrument in this process (register files, an FPGA driver, the audio service,
 * a client on the bus) and executes script lines against it. A line goes from run or runCaptured
 * through runLocked to command, which checks, echoes and sends an audio command, or to word, which
 * handles the simulator's own words. send waits for the service to settle, so the next line
 * normally sees the effect of the last. m_ is held for a whole line, except where long words give
 * it up while they wait. Packets coming back collect in PacketLog, under a lock of its own.
 */
#include "sim_session.h"

#include <fcntl.h>
#include <ftw.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "audio.h"
#include "command_table.h"
#include "fpga_driver.h"
#include "instrument_root.h"
#include "live_matrix.h"
#include "matrix_model.h"
#include "msgq_observe.h"
#include "register_bank.h"
#include "script_line.h"
#include "sim_bus.h"
#include "sim_checks.h"
#include "sim_plot.h"
#include "sim_words.h"
#if AUDIO_HAVE_SNDFILE
#include "wav_file.h"
#endif

namespace {

constexpr int kWaitMs = 10000;
// A block whose route's send failed never reaches the driver; the service has said so already.
constexpr int kDatagramWaitMs = 2000;
constexpr uint32_t kDataCommandWord = 0x0A040001;
// The message length is a 16-bit count of words that includes the header, so this is the largest n
// sendData can express; its uint16_t casts would cut anything more.
constexpr size_t kMaxBlock = 0xFFFF - AUDIO_DATA_HDR_WORDS; // what one message can carry
constexpr size_t kShownSamples = 8;
// Datagrams of each input route the driver keeps for `received`: the last few are what it shows.
constexpr size_t kKeptDatagrams = 256;

// For nftw in the destructor, which walks depth first and so hands over a directory after its
// contents, when remove() can delete it. A nonzero return ends the walk there.
int remove_entry(const char* path, const struct stat*, int, struct FTW*) { return ::remove(path); }

// The register's name as the register bank knows it, from "mstr_vol", "kavoac97/mstr_vol" or
// "/proc/kavoac97/mstr_vol"; empty when there is none.
std::string register_name(std::string given)
{
    if (given.rfind("/proc/", 0) == 0)
        given = given.substr(6);
    // A name without a slash is compared whole, since npos + 1 is 0. The first match wins should
    // two directories hold the same file name.
    for (const std::string& name : RegisterBank::names())
        if (name == given || name.substr(name.find('/') + 1) == given)
            return name;
    return "";
}

// Levenshtein distance with a single row of the table: before row[j] is overwritten it holds the
// value from the row above, and diag keeps the one above and to the left. "reg" against "regs"
// gives 1; an empty string gives the length of the other.
size_t edit_distance(const std::string& a, const std::string& b)
{
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j)
        row[j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        size_t diag = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            size_t up = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diag = up;
        }
    }
    return row[b.size()];
}

// The known word closest to a mistyped one, or empty when none is close.
std::string suggestion(const std::string& given)
{
    std::string upper = given;
    std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return char(std::toupper(c)); });
    std::string best;
    // Starting at 4 accepts at most three edits. The upper-case try serves command names typed in
    // lower case: "aud_spkr_vo" is one edit from AUD_SPKR_VOL once raised, and far more as typed.
    // On a tie the earlier word stays.
    size_t bestDistance = 4;
    for (const std::string& w : completion_words()) {
        size_t d = std::min(edit_distance(given, w), edit_distance(upper, w));
        if (d < bestDistance) {
            bestDistance = d;
            best = w;
        }
    }
    return best;
}

// Reads no more than the first `shown` words, so n may be larger than the array as long as min(n,
// shown) words are there. wordPackets relies on this: it passes the number of samples a packet
// carried with just the few that were kept, and the larger n brings out the dots.
std::string hex_words(const uint32_t* w, size_t n, size_t shown = kShownSamples)
{
    std::string s;
    char buf[16];
    for (size_t k = 0; k < n && k < shown; ++k) {
        std::snprintf(buf, sizeof buf, " 0x%08x", unsigned(w[k]));
        s += buf;
    }
    if (n > shown)
        s += " ...";
    return s;
}

uint32_t be_word(const uint8_t* p)
{
    // Most significant byte first, whatever the host's order: 12 34 56 78 gives 0x12345678.
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

// Full packets a route sends from `fed` samples: one of every `decimation` full ones.
uint64_t packets_from(uint64_t fed, unsigned length, unsigned decimation)
{
    if (length == 0 || decimation == 0)
        return 0;
    // Both divisions round down, so take the difference of two running totals, as wordFrames does.
    // With length 240 and decimation 1, going from 200 to 480 samples gives 2 - 0 = 2 packets,
    // while the 280 new samples on their own would give 1.
    return fed / length / decimation;
}

#if AUDIO_HAVE_SNDFILE
// Peak and RMS level of a captured file, the numbers an engineer looks at first.
std::string level_text(const std::string& path)
{
    std::vector<int32_t> pcm;
    if (!read_wav_file(path, &pcm) || pcm.empty())
        return "";
    double peak = 0.0, sum = 0.0;
    for (int32_t v : pcm) {
        // Divided by 2^31, so the most negative sample has the size 1.0, or 0 dBFS. A full-scale
        // sine reads peak 0.0 and RMS about -3.0.
        const double x = double(v) / 2147483648.0;
        peak = std::max(peak, std::fabs(x));
        sum += x * x;
    }
    const double rms = std::sqrt(sum / double(pcm.size()));
    auto db = [](double x) { return x > 0.0 ? 20.0 * std::log10(x) : -999.0; };
    char text[96];
    if (peak == 0.0)
        std::snprintf(text, sizeof text, ": silence");
    else
        std::snprintf(text, sizeof text, ": peak %.1f dBFS, RMS %.1f dBFS", db(peak), db(rms));
    return text;
}
#endif

} // namespace

// ---------------------------------------------------------------------------------------------------

uint64_t PacketLog::total() const
{
    std::lock_guard<std::mutex> lock(m_);
    return total_;
}

uint64_t PacketLog::count(unsigned slot, unsigned chan) const
{
    std::lock_guard<std::mutex> lock(m_);
    auto it = counts_.find({slot, chan});
    return it == counts_.end() ? 0 : it->second;
}

// n is a total since the log began, not a number of further packets, so a caller adds what it
// expects to count(). wait_until gives up the mutex while it sleeps, which lets callback record
// packets meanwhile.
bool PacketLog::waitFor(unsigned slot, unsigned chan, uint64_t n, int timeoutMs) const
{
    std::unique_lock<std::mutex> lock(m_);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        auto it = counts_.find({slot, chan});
        if (it != counts_.end() && it->second >= n)
            return true;
        if (SimSession::interrupted().load())
            return false;
        // Short slices, so that an interrupt ends the wait soon.
        auto slice = std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(100));
        // A slice that runs out before the deadline just goes round again to look at the count and
        // the interrupt; the last slice equals the deadline and ends the wait.
        if (arrived_.wait_until(lock, slice) == std::cv_status::timeout && slice == deadline)
            return false;
    }
}

std::vector<PacketLog::Packet> PacketLog::since(uint64_t after) const
{
    std::lock_guard<std::mutex> lock(m_);
    std::vector<Packet> out;
    // kept_ is bounded by kKept, so the result can be shorter than total() - after once older
    // packets have been dropped.
    for (const Packet& p : kept_)
        if (p.number > after)
            out.push_back(p);
    return out;
}

int PacketLog::callback(const DispatcherHdr* msg)
{
    // What is shown later is copied out here, because msg is released at the end and must not be
    // read after that. A message shorter than the audio header keeps the default slot and channel
    // of Packet and is still counted under them.
    Packet p;
    p.src = msg->src;
    p.dst = msg->dst;
    p.lengthWords = msg->length;
    p.command = msg->cmd.word();
    const size_t words = p.lengthWords;
    if (words >= size_t(AUDIO_DATA_HDR_WORDS)) {
        const auto* data = reinterpret_cast<const PPC_AUDIO_DATA_MSG*>(msg);
        p.sampleRate = data->Audio.SampleRate;
        p.chan = data->Audio.Chan;
        p.sourceSlot = data->Audio.SourceSlot;
        p.len = data->Audio.Len;
        p.format = data->Audio.Format;
        p.maxValue = data->Audio.MaxValue;
        p.timestamp = data->Audio.Timestamp;
        // Taken from the message's own length and not from its Len field, so the copy below stays
        // within the message whatever Len says.
        p.carried = words - AUDIO_DATA_HDR_WORDS;
        const size_t kept = std::min(p.carried, kSamplesKept);
        for (size_t k = 0; k < kept; ++k)
            p.samples.push_back(data->Payload[k]);
    }
    {
        std::lock_guard<std::mutex> lock(m_);
        // Numbers start at 1, so since(0) returns everything kept. The packet is built before the
        // lock is taken and waiters are woken after it is released, which keeps the locked part
        // short.
        p.number = ++total_;
        ++counts_[{p.sourceSlot, p.chan}];
        kept_.push_back(std::move(p));
        if (kept_.size() > kKept)
            kept_.pop_front();
    }
    arrived_.notify_all();
    if (Dispatcher* bus = Dispatcher::instance(msg))
        bus->release(msg);
    return 1;
}

// ---------------------------------------------------------------------------------------------------

std::atomic<bool>& SimSession::interrupted()
{
    // One flag for the process, shared by all sessions. The waits in PacketLog::waitFor,
    // wordCapture and wordWait look at it between short sleeps, and play_paced is handed its
    // address, so setting it ends the long words early.
    static std::atomic<bool> flag{false};
    return flag;
}

SimSession::SimSession(const Options& options) : opt_(options)
{
    if (opt_.dir.empty()) {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/audio-sim-XXXXXX";
        // mkdtemp writes the final name over the XXXXXX, so it needs a writable buffer with a
        // terminating zero. The directory made here is deleted by the destructor, while one named
        // in the options is kept.
        std::vector<char> name(pattern.begin(), pattern.end());
        name.push_back('\0');
        if (!mkdtemp(name.data()))
            throw std::runtime_error("cannot create a temporary directory");
        root_ = name.data();
        keep_ = false;
    } else {
        root_ = opt_.dir;
        keep_ = true;
    }
    // The order from here on matters. The root is set before anything that works under it is
    // built, and the packet log is subscribed before the service exists, so that no packet of the
    // service can come before its receiver. The service is created last of these, when the
    // register files and the driver are in place.
    instrument_set_root(root_.c_str());
    bank_ = std::make_unique<RegisterBank>(root_);
    driver_ = std::make_unique<FpgaDriver>(root_);
    // A session may run for hours: the driver keeps the latest requests only (routes are followed as
    // they come), and the latest datagrams of the input routes (`received` shows the last few).
    driver_->keepLatestRequests(LiveMatrix::kLatestRequests);
    driver_->keepLatestDatagrams(kKeptDatagrams);
    client_ = simbus::openEndpoint(opt_.clientCpu);
    subscription_ = client_->subscribe(DispatcherCmd::fromWord(kDataCommandWord), DispatcherCmd::fromWord(0xFFFFFFFF),
                                       &log_);
    service_ = new AudioBase();
    // A command sent before the service has registered would be lost.
    if (!simbus::waitForSubscription(simbus::serviceCpu(), 0x0A010001, kWaitMs))
        throw std::runtime_error("the service did not register with the bus");
    settle();

    if (opt_.live) {
        live_ = std::make_unique<LiveMatrix>(*bank_, driver_.get());
        live_->start();
#if AUDIO_HAVE_SNDFILE
        const std::pair<const std::string*, int> outputs[] = {{&opt_.wavSpeaker, MatrixModel::kSpeakerStream},
                                                              {&opt_.wavDemod, MatrixModel::kDemodStream}};
        for (const auto& o : outputs) {
            if (o.first->empty())
                continue;
            std::string error;
            // A codec output that cannot be written (a full disk) is said at once, not at exit.
            FILE* err = opt_.err;
            // The callback takes copies of the stream and the flag's address instead of reading
            // opt_ later: runCaptured puts a memory stream into opt_.err for a while and then
            // closes it, and a failure may be reported at any moment of the capture.
            std::atomic<bool>* failed = &outputFailed_;
            auto failure = [err, failed](int, const std::string& why) {
                std::fprintf(err, "audio-sim: writing a codec output failed, that capture is stopped: %s\n",
                             why.c_str());
                std::fflush(err);
                failed->store(true);
            };
            // UINT64_MAX samples gives the capture no end of its own; it runs until finishOutputs
            // or the destructor ends it by the id kept here.
            int id = live_->captureWav(o.second, UINT64_MAX, *o.first, &error, failure);
            if (id < 0)
                throw std::runtime_error("cannot write " + *o.first + ": " + error);
            outputCaptures_.push_back(id);
        }
#endif
    }
#if !AUDIO_HAVE_SNDFILE
    if (!opt_.wavSpeaker.empty() || !opt_.wavDemod.empty())
        throw std::runtime_error("this build writes no WAV files (no libsndfile)");
#endif
    if (!opt_.live && (!opt_.wavSpeaker.empty() || !opt_.wavDemod.empty()))
        throw std::runtime_error("the codec outputs play only on the live instrument (--live)");
}

bool SimSession::finishOutputs()
{
    // The captures are ended before the flag is read, so that a failure reported while they end
    // still shows in the result. The destructor ends the same ids again, so endCapture has to
    // accept an id that is already done.
    if (live_)
        for (int id : outputCaptures_)
            live_->endCapture(id);
    return !outputFailed_.load();
}

SimSession::~SimSession()
{
    // Teardown runs against the direction of the data. The live instrument stops first, as it was
    // built on the register bank and the driver, then the service that sends packets and datagrams
    // goes, and after it the client endpoint and the driver. Deleting the service later would
    // leave it sending to receivers that are gone.
    if (live_) {
        for (int id : outputCaptures_)
            live_->endCapture(id);
        live_->stop();
        live_.reset();
    }
    delete service_;
    if (subscription_)
        client_->unsubscribe(subscription_);
    simbus::closeEndpoint(client_);
    driver_.reset();
    if (keep_)
        std::fprintf(opt_.out, "register files kept in %s/proc\n", root_.c_str());
    else
        nftw(root_.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

bool SimSession::run(const std::string& line, int lineno)
{
    // The lock is handed down by reference, so that the long words (data-file, capture, wait) can
    // release it while they wait and take it again before they return. Lines from several threads
    // otherwise run one after another.
    std::unique_lock<std::mutex> lock(m_);
    bool ok = runLocked(lock, line, lineno);
    std::fflush(opt_.out);
    std::fflush(opt_.err);
    return ok;
}

std::string SimSession::runCaptured(const std::string& line, bool* ok)
{
    std::unique_lock<std::mutex> lock(m_);
    char* text = nullptr;
    size_t size = 0;
    std::FILE* mem = open_memstream(&text, &size);
    if (!mem) {
        if (ok)
            *ok = false;
        return "cannot capture the output\n";
    }
    std::FILE* out = opt_.out;
    std::FILE* err = opt_.err;
    // Both streams go to the same memory file, so that errors and normal output keep their order.
    // Line number 0 makes fail and warn leave out the "line N" part.
    opt_.out = opt_.err = mem;
    bool done = runLocked(lock, line, 0);
    opt_.out = out;
    opt_.err = err;
    // open_memstream brings text and size up to date on a flush or close, so the result is built
    // after fclose; the buffer then belongs to this function and is freed.
    std::fclose(mem);
    std::string result(text, size);
    std::free(text);
    if (ok)
        *ok = done;
    return result;
}

std::string SimSession::report()
{
    std::unique_lock<std::mutex> lock(m_);
    // The service prints the report on standard error: for that one command, standard error is a file.
    std::FILE* tmp = std::tmpfile();
    if (!tmp)
        return "";
    // Flushed before the switch, so that text already buffered goes to the real standard error and
    // not into the report. The switch holds for the whole process: what another thread writes to
    // standard error meanwhile lands in the report too.
    std::fflush(stderr);
    int saved = dup(STDERR_FILENO);
    dup2(fileno(tmp), STDERR_FILENO);
    // send returns after the service has settled, so the report has been printed by then; the
    // flush after it moves buffered text into the file before the descriptor is switched back.
    send(AUD_TDM_REPORT, {});
    std::fflush(stderr);
    dup2(saved, STDERR_FILENO);
    close(saved);
    std::string text;
    std::rewind(tmp);
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, tmp)) > 0;)
        text.append(buf, n);
    std::fclose(tmp);
    return text;
}

bool SimSession::runLocked(std::unique_lock<std::mutex>& lock, const std::string& line, int lineno)
{
    ScriptLine parsed = parse_script_line(line);
    switch (parsed.kind) {
    case ScriptLine::Empty:
        return true;
    case ScriptLine::Error: {
        std::string why = parsed.error;
        // This compares with the wording of parse_script_line. Other errors, such as a payload
        // word that is no number, have no misspelt name to look up and go out as they are.
        if (why.rfind("unknown command", 0) == 0) {
            std::string close = suggestion(line.substr(0, line.find_first_of(" \t")));
            if (!close.empty())
                why += " (did you mean " + close + "?)";
        }
        return fail(lineno, why);
    }
    case ScriptLine::Builtin:
        return word(lock, parsed.name, parsed.args, lineno);
    case ScriptLine::Command:
        break;
    }
    return command(parsed.code, parsed.payload, parsed.name, lineno);
}

bool SimSession::command(uint32_t code, const std::vector<uint32_t>& payload, const std::string& given, int lineno)
{
    const CommandInfo* info = find_command(given);
    CheckResult check = check_command(code, payload);
    if (!check.ok()) {
        // A person gets every problem listed and nothing is sent. A script gets the same texts as
        // warnings and the command goes out unchanged, so the result is false in the first case
        // alone.
        if (opt_.person) {
            for (const std::string& p : check.problems)
                fail(lineno, p);
            std::fprintf(opt_.err, "  nothing sent; see: help %s\n", info ? info->name : given.c_str());
            return false;
        }
        for (const std::string& p : check.problems)
            warn(lineno, p + "; sent as it stands");
    }
    if (!check.note.empty())
        warn(lineno, check.note);
    if (!opt_.quiet) {
        std::fprintf(opt_.out, "> %s", info ? info->name : given.c_str());
        for (uint32_t w : payload)
            std::fprintf(opt_.out, " 0x%x", w);
        std::fprintf(opt_.out, "\n");
        std::fflush(opt_.out);
    }

    // An output route registers with the driver from its own task, after the command is applied.
    const bool opensRoute = code == AUD_OUTPUT_ROUTE && payload.size() >= 2 && ((payload[0] >> 8) & 0xFF) != 0 &&
                            (payload[1] >> 16) >= 1 && (payload[1] >> 16) <= 5000 && ((payload[1] >> 8) & 0xFF) < 40;
    // Taken before the send: a registration caused by this command has index requestsBefore or
    // later, so the loop below cannot take an older route's request for it.
    const size_t requestsBefore = driver_->requestCount();
    send(code, payload);
    if (!opensRoute) {
        followRoutes();
        return true;
    }

    // The words {0x01020103, 0x00F00500} read as cpu 1, decimation 2, enabled, channel 3, then
    // length 240 and timeslot 5. The same shifts are used for the Route record at the end.
    const unsigned slot = (payload[1] >> 8) & 0xFF;
    uint32_t port = 0;
    bool registered = false;
    // n is a count and request() takes an index, hence n - 1. Requests of another type or slot are
    // stepped over, and the wait starts afresh for each, so the total can exceed kWaitMs.
    for (size_t n = requestsBefore + 1; !registered && driver_->waitForRequests(n, kWaitMs); ++n) {
        FpgaDriver::Request r = driver_->request(n - 1);
        if (r.type == NL_REG_REQUEST && r.chan == slot) {
            port = r.port;
            registered = true;
        }
    }
    // Catches up before the new route is added to routes_, so that releases logged so far are
    // matched against the older routes alone.
    followRoutes();
    if (!registered) {
        warn(lineno, "the route did not register with the driver within " + std::to_string(kWaitMs / 1000) + " s");
        return true;
    }
    const uint32_t groups = driver_->groupForSlot(slot);
    bool joined = false;
    bool refused = false;
    // The port found in the registration identifies the route from here on: success is that port
    // among the members of the slot's group, refusal is that no channel carries it although the
    // driver holds back no request and has answered them all.
    int refusedSeen = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    while (!joined && !refused && std::chrono::steady_clock::now() < deadline) {
        std::vector<uint32_t> members = driver_->members(FpgaDriver::kRegistrationProtocol, groups);
        joined = std::find(members.begin(), members.end(), port) != members.end();
        if (joined)
            break;
        // Everything answered and no channel granted to the route: the driver turned it down.
        bool granted = false;
        for (const FpgaDriver::Channel& c : driver_->channels())
            granted = granted || c.port == port;
        // Seen twice around a wait, so that an answer still on its way is not taken for a refusal.
        const bool looksRefused =
            !granted && driver_->heldCount() == 0 && driver_->answeredCount() >= driver_->requestCount();
        // The two sightings must follow one another: one look at which the conditions fail sets
        // the count back to 0.
        refusedSeen = looksRefused ? refusedSeen + 1 : 0;
        refused = refusedSeen >= 2;
        // Waits for one member more than were just seen, at most 100 ms. It wakes early when
        // somebody joins and otherwise serves as the pause between two looks, so a refusal is
        // noticed after about a tenth of a second instead of the full time limit.
        if (!refused)
            driver_->waitForMembers(FpgaDriver::kRegistrationProtocol, groups, members.size() + 1, 100);
    }
    if (refused) {
        // As on the instrument, the route stays: silent, until it is closed.
        warn(lineno, "the driver refused the route's registration: it stays silent");
        return true;
    }
    if (!joined) {
        warn(lineno, "the route did not join its group within " + std::to_string(kWaitMs / 1000) + " s");
        return true;
    }
    const unsigned cpu = payload[0] >> 24;
    // A route that sends to another cpu is opened all the same but not recorded, since its packets
    // are not addressed to this client and wordFrames would wait for them in vain.
    if (cpu == opt_.clientCpu) {
        Route r;
        r.slot = slot;
        r.chan = payload[0] & 0xFF;
        r.length = payload[1] >> 16;
        r.decimation = (payload[0] >> 16) & 0xFF;
        r.port = port;
        r.fed = 0;
        routes_.push_back(r);
    }
    return true;
}

// The routes this client expects packets from: registrations and releases the driver saw since last.
void SimSession::followRoutes()
{
    const size_t n = driver_->requestCount();
    // requestsSeen_ is a running index, so each request is looked at once over the life of the
    // session. Registrations are passed over, because command() adds the route itself after it has
    // joined; a release removes the route with the same port. Requests that arrive after n was
    // read are left for the next call.
    for (; requestsSeen_ < n; ++requestsSeen_) {
        FpgaDriver::Request r = driver_->request(requestsSeen_);
        if (r.type == NL_DEREG_REQUEST)
            routes_.erase(std::remove_if(routes_.begin(), routes_.end(),
                                         [&](const Route& route) { return route.port == r.port; }),
                          routes_.end());
    }
}

void SimSession::send(uint32_t code, const std::vector<uint32_t>& payload)
{
    // Four header words and then the payload; length counts both, so two payload words give 6. The
    // be_u32 elements take care of the byte order when the payload is assigned.
    std::vector<be_u32> words(4 + payload.size());
    DispatcherHdr* hdr = new (words.data()) DispatcherHdr();
    hdr->dst = simbus::serviceCpu();
    hdr->length = uint16_t(words.size());
    hdr->cmd = DispatcherCmd(AUDIO_SYSTEM, code);
    for (size_t k = 0; k < payload.size(); ++k)
        words[4 + k] = payload[k];
    client_->send(hdr, 0);
    settle();
}

void SimSession::settle()
{
    // The bus is waited for first, because it delivers into the service's queue: an idle queue
    // proves nothing while messages are still on their way. When the bus does not become idle the
    // queue is not waited for, and the caller goes on after the warning.
    if (!simbus::waitIdle(kWaitMs) || !msgQWaitIdle(service_->Busy, kWaitMs))
        std::fprintf(opt_.err, "warning: the service did not settle within %d ms\n", kWaitMs);
    // Brings out what the service has printed on standard error before the session writes its own
    // next line.
    std::fflush(stderr);
}

bool SimSession::sendData(unsigned chan, const uint32_t* samples, size_t n, bool wait)
{
    // The routes that will pass this block on, and what their protocols hold before it.
    size_t expected[4] = {0, 0, 0, 0};
    bool routed[4] = {false, false, false, false};
    for (int r = 0; r < 4; ++r) {
        InputRoute* route = service_->InRoute[r];
        if (route && route->ChannelNo.load() == int32_t(chan)) {
            routed[r] = true;
            // Read before the send, so that the target is the datagram of this very block: 7
            // counted so far makes it 8. Every route set to the channel has its own protocol
            // number and so its own target.
            expected[r] = driver_->datagramCount(FpgaDriver::kFirstRouteProtocol + r) + 1;
        }
    }
    std::vector<be_u32> words(size_t(AUDIO_DATA_HDR_WORDS) + n);
    auto* msg = reinterpret_cast<PPC_AUDIO_DATA_MSG*>(words.data());
    new (&msg->Header) DispatcherHdr();
    msg->Header.dst = simbus::serviceCpu();
    // Callers keep n within kMaxBlock, so the sum of header and samples fits in 16 bits.
    msg->Header.length = uint16_t(words.size());
    msg->Header.cmd = DispatcherCmd(AUDIO_SYSTEM, AUD_DATA);
    msg->Audio.SampleRate = 48000;
    msg->Audio.Chan = uint8_t(chan);
    msg->Audio.SourceSlot = 0;
    msg->Audio.Len = uint16_t(n);
    msg->Audio.Format = 0;
    msg->Audio.Reserved0 = 0;
    msg->Audio.MaxValue = 0;
    msg->Audio.Timestamp = 0;
    for (size_t k = 0; k < n; ++k)
        words[size_t(AUDIO_DATA_HDR_WORDS) + k] = samples[k];
    client_->send(&msg->Header, 0);
    // Without waiting, true means just that the block was handed to the bus. wordDataFile uses
    // this on the live instrument, where waiting after each block would disturb the pace.
    if (!wait)
        return true;
    settle();
    bool ok = true;
    // Goes through all four routes even after one has failed, so each routed datagram gets its
    // time to arrive before the next block is sent.
    for (int r = 0; r < 4; ++r)
        if (routed[r] && !driver_->waitForDatagrams(FpgaDriver::kFirstRouteProtocol + r, expected[r], kDatagramWaitMs))
            ok = false;
    return ok;
}

bool SimSession::injectFrame(unsigned slot, const std::vector<uint32_t>& samples)
{
    // Counts the samples injected on this slot so far and is a reference, so adding to it below
    // moves the slot's time on. A second frame after one of 240 samples gets the time offset of
    // sample 240, as in a continuous stream.
    uint64_t& first = slotSamples_[slot];
    FpgaDriver::Frame f = FpgaDriver::Frame::of(slot, MatrixModel::timeOffset(first), samples);
    first += samples.size();
    driver_->sendFrame(driver_->groupForSlot(slot), f);
    return true;
}

bool SimSession::waitForPackets(const std::map<std::pair<unsigned, unsigned>, uint64_t>& targets)
{
    // The targets are waited for in turn, each with the full time limit, and a failure does not
    // stop the rest, so that every slot and channel that fell short is named.
    bool ok = true;
    for (const auto& t : targets)
        if (!log_.waitFor(t.first.first, t.first.second, t.second, kWaitMs)) {
            std::fprintf(opt_.err, "warning: %llu of %llu packets of timeslot %u channel %u arrived\n",
                         (unsigned long long)log_.count(t.first.first, t.first.second),
                         (unsigned long long)t.second, t.first.first, t.first.second);
            ok = false;
        }
    return ok;
}

// ---------------------------------------------------------------------------------------------------
// The simulator's words

bool SimSession::word(std::unique_lock<std::mutex>& lock, const std::string& name,
                      const std::vector<std::string>& args, int lineno)
{
    const SimWord* w = find_sim_word(name);
    if (!w) {
        std::string why = "unknown word '" + name + "'";
        std::string close = suggestion(name);
        if (!close.empty())
            why += " (did you mean " + close + "?)";
        return fail(lineno, why + "; try help");
    }
    // The argument count is checked here from the word's table entry, with a negative maxArgs for
    // no upper limit. The handlers below index args up to minArgs without testing again, so
    // lowering a minimum in the table means adding tests to the handler.
    const int n = int(args.size());
    if (n < w->minArgs || (w->maxArgs >= 0 && n > w->maxArgs))
        return fail(lineno, std::string("usage: ") + w->name + (*w->usage ? " " : "") + w->usage);
    // The handlers of live words use live_ without a test and depend on this refusal.
    if (w->live && !live_)
        return fail(lineno, std::string(w->name) + " needs the live instrument (start audio-sim with --live)");

    if (name == "help") {
        printHelp(args.empty() ? "" : args[0]);
        return true;
    }
    if (name == "echo") {
        std::string text;
        for (const std::string& a : args)
            text += (text.empty() ? "" : " ") + a;
        std::fprintf(opt_.out, "%s\n", text.c_str());
        return true;
    }
    if (name == "quit" || name == "exit") {
        // Just sets the flag; the line counts as done, and stopping is left to whoever feeds the
        // lines.
        quit_ = true;
        return true;
    }
    if (name == "reg") {
        std::string reg = register_name(args[0]);
        if (reg.empty())
            return fail(lineno, "no register '" + args[0] + "'");
        printRegister(reg);
        return true;
    }
    if (name == "regs") {
        for (const std::string& reg : RegisterBank::names())
            printRegister(reg);
        return true;
    }
    if (name == "set") {
        std::string reg = register_name(args[0]);
        uint32_t value;
        // Coefficient files are refused because they hold a row of words, while this word writes a
        // single value.
        if (reg.empty() || RegisterBank::isCoefficientFile(reg))
            return fail(lineno, "no register '" + args[0] + "' to set");
        if (!parse_word(args[1], value))
            return fail(lineno, "'" + args[1] + "' is not a 32-bit number");
        bank_->set(reg, value);
        return true;
    }
    if (name == "inroute") {
        int64_t route, chan;
        std::string error;
        if (!parse_number(args[0], 0, 3, "ROUTE", route, error) || !parse_number(args[1], 0, 255, "CHAN", chan, error))
            return fail(lineno, error);
        bool on = true;
        if (args.size() == 3) {
            if (args[2] != "on" && args[2] != "off")
                return fail(lineno, "'" + args[2] + "' is neither on nor off");
            on = args[2] == "on";
        }
        // Goes through command() and not straight to send, so that the range checks, the echo and
        // the route bookkeeping apply as if the command had been typed with its packed word.
        return command(AUD_INPUT_ROUTE, {pack_input_route(unsigned(route), on, unsigned(chan))}, "AUD_INPUT_ROUTE",
                       lineno);
    }
    if (name == "data")
        return wordData(args, lineno);
    if (name == "data-file")
        return wordDataFile(lock, args, lineno);
    if (name == "received")
        return wordReceived(args, lineno);
    if (name == "route" || name == "unroute")
        return wordRoute(args, name == "route", lineno);
    if (name == "frame" || name == "frames")
        return wordFrames(args, name == "frames", lineno);
    if (name == "packets")
        return wordPackets(args, lineno);
    if (name == "lowpass") {
        int64_t filter;
        double cutoff;
        std::string error;
        if (!parse_number(args[0], 0, 11, "FILTER", filter, error) ||
            !parse_real(args[1], 1.0, 24000.0, "CUTOFF_HZ", cutoff, error))
            return fail(lineno, error);
        // The first payload word is the filter number and the coefficients follow in the order
        // lowpass_coefficients gives them.
        std::vector<uint32_t> payload = {uint32_t(filter)};
        for (uint32_t c : lowpass_coefficients(cutoff))
            payload.push_back(c);
        return command(AUD_FILTER_LOAD, payload, "AUD_FILTER_LOAD", lineno);
    }
    // One handler for both, which tells them apart by the number of arguments and not by the name.
    if (name == "tone" || name == "pn")
        return wordTone(args, lineno);
    if (name == "capture")
        return wordCapture(lock, args, lineno);
    if (name == "wait")
        return wordWait(lock, args, lineno);
    if (name == "waveform")
        return wordWaveform(args, lineno);
    // Reached when the word table has an entry that none of the branches above handles; a new word
    // needs both.
    return fail(lineno, "unknown word '" + name + "'");
}

bool SimSession::wordData(const std::vector<std::string>& args, int lineno)
{
    int64_t chan;
    std::string error;
    if (!parse_number(args[0], 0, 255, "CHAN", chan, error))
        return fail(lineno, error);
    std::vector<uint32_t> samples;
    for (size_t k = 1; k < args.size(); ++k) {
        uint32_t v;
        if (!parse_word(args[k], v))
            return fail(lineno, "sample '" + args[k] + "' is not a 32-bit number (decimal, 0x hex or negative decimal)");
        samples.push_back(v);
    }
    // More than a message can carry is an error. More than the service passes on, tested next, is
    // a warning and the block is still sent whole.
    if (samples.size() > kMaxBlock)
        return fail(lineno, "a message carries at most " + std::to_string(kMaxBlock) + " samples");
    if (samples.size() > size_t(INROUTE_MAX_SAMPLES))
        warn(lineno, "the service sends at most " + std::to_string(INROUTE_MAX_SAMPLES) + " samples of a block");
    if (!opt_.quiet)
        std::fprintf(opt_.out, "> AUD_DATA chan %lld, %zu samples%s\n", (long long)chan, samples.size(),
                     hex_words(samples.data(), samples.size()).c_str());
    // A missing datagram is a warning and not a failure, since the message itself was sent; a
    // script goes on with its next line.
    if (!sendData(unsigned(chan), samples.data(), samples.size(), true))
        warn(lineno, "an input route did not pass the block on to the driver");
    return true;
}

bool SimSession::wordDataFile(std::unique_lock<std::mutex>& lock, const std::vector<std::string>& args, int lineno)
{
    int64_t chan, block = MatrixModel::kFrameSamples;
    std::string error;
    if (!parse_number(args[0], 0, 255, "CHAN", chan, error) ||
        (args.size() == 3 && !parse_number(args[2], 1, INROUTE_MAX_SAMPLES, "BLOCK", block, error)))
        return fail(lineno, error);
    std::vector<uint32_t> samples;
    if (!read_sample_file(args[1], samples, error))
        return fail(lineno, error);
    // Rounded up, so that a shorter last block is counted: 500 samples in blocks of 240 give (500
    // + 239) / 240 = 3.
    const size_t blocks = (samples.size() + size_t(block) - 1) / size_t(block);
    if (!opt_.quiet)
        std::fprintf(opt_.out, "> AUD_DATA chan %lld: %zu samples of %s in %zu blocks\n", (long long)chan,
                     samples.size(), args[1].c_str(), blocks);
    std::fflush(opt_.out);
    if (!live_) {
        bool ok = true;
        // sendData stands before && ok, so that the blocks after a failed one are still sent. The
        // other way round, the first failure would silently skip the rest of the file.
        for (size_t at = 0; at < samples.size(); at += size_t(block))
            ok = sendData(unsigned(chan), samples.data() + at, std::min(size_t(block), samples.size() - at), true) && ok;
        if (!ok)
            warn(lineno, "an input route did not pass every block on to the driver");
        return true;
    }
    // On the live instrument the blocks go at the pace the matrix plays them; other lines may run meanwhile.
    size_t at = 0;
    // m_ must be released here, because the sending callback below takes it for each block and a
    // std::mutex cannot be locked twice by one thread. Between two blocks other lines get their
    // turn.
    lock.unlock();
    play_paced(
        [&](int32_t* out, size_t n) {
            // Hands out what is left and then 0. The lambda moves `at` on by reference, so each
            // call continues where the last one stopped.
            size_t take = std::min(n, samples.size() - at);
            for (size_t k = 0; k < take; ++k)
                out[k] = int32_t(samples[at + k]);
            at += take;
            return take;
        },
        size_t(block),
        [&](const int32_t* s, size_t n) {
            std::lock_guard<std::mutex> again(m_);
            return sendData(unsigned(chan), reinterpret_cast<const uint32_t*>(s), n, false);
        },
        &interrupted());
    lock.lock();
    // The blocks were sent without waiting, so the service may still have some queued; the one
    // wait here covers them all.
    settle();
    return true;
}

bool SimSession::wordReceived(const std::vector<std::string>& args, int lineno)
{
    int first = FpgaDriver::kFirstRouteProtocol, last = FpgaDriver::kLastRouteProtocol;
    if (!args.empty()) {
        int64_t p;
        std::string error;
        if (!parse_number(args[0], first, last, "PROTOCOL", p, error))
            return fail(lineno, error);
        first = last = int(p);
    }
    for (int proto = first; proto <= last; ++proto) {
        const size_t count = driver_->datagramCount(proto);
        std::vector<FpgaDriver::Datagram> kept = driver_->datagrams(proto);
        std::fprintf(opt_.out, "protocol %d (input route %d): %zu datagram%s\n", proto,
                     proto - FpgaDriver::kFirstRouteProtocol, count, count == 1 ? "" : "s");
        if (count != 0 && kept.empty())
            std::fprintf(opt_.out, "  (counted, not kept: the live matrix plays them)\n");
        const size_t from = kept.size() > kShownSamples ? kept.size() - kShownSamples : 0;
        // Counted and no longer kept (datagrams arriving meanwhile may blur the numbers by a few).
        const size_t gone = count > kept.size() ? count - kept.size() : 0;
        if (!kept.empty() && gone + from > 0)
            std::fprintf(opt_.out, "  ... %zu earlier\n", gone + from);
        for (size_t i = from; i < kept.size(); ++i) {
            const FpgaDriver::Datagram& d = kept[i];
            std::vector<uint32_t> words;
            // Collects one word more than is shown, so that hex_words sees there are more and adds
            // the dots. Fewer than four bytes at the end are not read as a word; they are
            // mentioned as a partial word instead.
            for (size_t k = 0; k + 4 <= d.bytes.size() && words.size() < kShownSamples + 1; k += 4)
                words.push_back(be_word(&d.bytes[k]));
            std::fprintf(opt_.out, "  #%zu: %zu bytes, %zu samples:%s%s\n", gone + i + 1, d.length, d.length / 4,
                         hex_words(words.data(), std::min(words.size(), d.length / 4)).c_str(),
                         d.length % 4 ? " (and a partial word)" : "");
        }
    }
    return true;
}

bool SimSession::wordRoute(const std::vector<std::string>& args, bool open, int lineno)
{
    int64_t slot, chan, length = 0, decimation = 1, scale = 0;
    std::string error;
    if (!parse_number(args[0], 0, OUTROUTE_TIMESLOTS - 1, "SLOT", slot, error) ||
        !parse_number(args[1], 0, 255, "CHAN", chan, error))
        return fail(lineno, error);
    // Closing takes just SLOT and CHAN. Length stays 0 and enable is false in that case, so
    // command() does not wait for a registration.
    if (open) {
        if (!parse_number(args[2], 1, AUDIO_MAX_SAMPLES, "LENGTH", length, error) ||
            (args.size() > 3 && !parse_number(args[3], 0, 255, "DECIMATION", decimation, error)) ||
            (args.size() > 4 && !parse_number(args[4], INT32_MIN, INT32_MAX, "SCALE", scale, error)))
            return fail(lineno, error);
        // Allowed, since 0 is within the range of the field, but packets_from then gives 0 and
        // wordFrames expects no packets from such a route.
        if (decimation == 0)
            warn(lineno, "a route with DECIMATION 0 sends nothing");
    }
    OutputRouteWords r;
    r.cpu = opt_.clientCpu;
    r.decimation = unsigned(decimation);
    r.enable = open;
    r.channel = unsigned(chan);
    r.length = unsigned(length);
    r.timeslot = unsigned(slot);
    r.scale = int32_t(scale);
    return command(AUD_OUTPUT_ROUTE, pack_output_route(r), "AUD_OUTPUT_ROUTE", lineno);
}

bool SimSession::wordFrames(const std::vector<std::string>& args, bool generated, int lineno)
{
    int64_t slot, count = 1, numsamples = MatrixModel::kFrameSamples;
    std::string error;
    if (!parse_number(args[0], 0, 63, "SLOT", slot, error))
        return fail(lineno, error);
    std::vector<uint32_t> inline_samples;
    bool tone = false;
    if (generated) {
        if (!parse_number(args[1], 1, 1000000, "COUNT", count, error) ||
            (args.size() > 2 && !parse_number(args[2], 1, FPGA_FRAME_SAMPLES, "NUMSAMPLES", numsamples, error)))
            return fail(lineno, error);
        if (args.size() > 3) {
            if (args[3] != "ramp" && args[3] != "tone")
                return fail(lineno, "'" + args[3] + "' is neither ramp nor tone");
            tone = args[3] == "tone";
        }
    } else {
        // A frame typed out is sent once: count keeps its 1 and numsamples becomes the number of
        // words given, so both forms share the code below.
        for (size_t k = 1; k < args.size(); ++k) {
            uint32_t v;
            if (!parse_word(args[k], v))
                return fail(lineno, "sample '" + args[k] + "' is not a 32-bit number");
            inline_samples.push_back(v);
        }
        if (inline_samples.size() > size_t(FPGA_FRAME_SAMPLES))
            return fail(lineno, "a frame carries at most " + std::to_string(FPGA_FRAME_SAMPLES) + " samples");
        numsamples = int64_t(inline_samples.size());
    }
    if (live_)
        warn(lineno, "the live matrix streams this slot too; injected frames come in between");

    // Routes closed since the last line are dropped first; otherwise packets would be expected
    // from a route that sends no more.
    followRoutes();
    // Every route of this slot sends the packets these samples complete: what each (slot, channel) will
    // have received once they are through, counted from what it has now.
    std::map<std::pair<unsigned, unsigned>, uint64_t> targets;
    // On the live instrument the matrix feeds the same slots, so the number of packets cannot be
    // told from the injected samples. The targets stay empty and the wait at the end returns at
    // once.
    if (!live_) {
        for (Route& r : routes_) {
            if (r.slot != unsigned(slot))
                continue;
            // Samples short of a full packet carry over through fed. With length 240, decimation 1
            // and 100 samples fed before, one frame of 240 leads from 100 / 240 = 0 to 340 / 240 =
            // 1, so one packet is added and 100 samples stay over.
            const uint64_t before = packets_from(r.fed, r.length, r.decimation);
            r.fed += uint64_t(count) * uint64_t(numsamples);
            const uint64_t added = packets_from(r.fed, r.length, r.decimation) - before;
            auto key = std::make_pair(r.slot, r.chan);
            // The present count is taken once per slot and channel, and it must be taken before
            // any frame goes out. Two routes with the same pair then add their packets to one
            // target, as the log counts them together.
            if (targets.find(key) == targets.end())
                targets[key] = log_.count(r.slot, r.chan);
            targets[key] += added;
        }
    }
    for (int64_t f = 0; f < count; ++f) {
        // Read again for each frame, because injectFrame moves it on; a ramp or tone thus
        // continues without a jump from frame to frame and from one line to the next.
        const uint64_t first = slotSamples_[unsigned(slot)];
        std::vector<uint32_t> samples = !generated ? inline_samples
                                        : tone     ? tone_samples(first, size_t(numsamples))
                                                   : ramp_samples(first, size_t(numsamples));
        injectFrame(unsigned(slot), samples);
    }
    if (!opt_.quiet)
        std::fprintf(opt_.out, "> %lld frame%s of %lld samples on timeslot %lld\n", (long long)count,
                     count == 1 ? "" : "s", (long long)numsamples, (long long)slot);
    // The result is not used: a shortfall has been reported as a warning, and the frames
    // themselves were sent.
    waitForPackets(targets);
    return true;
}

bool SimSession::wordPackets(const std::vector<std::string>& args, int lineno)
{
    int64_t max = 8;
    std::string error;
    if (!args.empty() && !parse_number(args[0], 1, int64_t(PacketLog::kKept), "MAX", max, error))
        return fail(lineno, error);
    const uint64_t total = log_.total();
    std::vector<PacketLog::Packet> fresh = log_.since(packetsShown_);
    std::fprintf(opt_.out, "%llu packet%s since last shown (%llu in all)\n",
                 (unsigned long long)(total - packetsShown_), total - packetsShown_ == 1 ? "" : "s",
                 (unsigned long long)total);
    // MAX cuts at the older end, so the latest packets are the ones shown: 20 fresh ones with MAX
    // 8 give from = 12. The number not shown comes from the running totals, so it includes packets
    // the log has already dropped.
    const size_t from = fresh.size() > size_t(max) ? fresh.size() - size_t(max) : 0;
    if (from > 0)
        std::fprintf(opt_.out, "  ... %zu not shown\n", size_t(total - packetsShown_) - (fresh.size() - from));
    for (size_t i = from; i < fresh.size(); ++i) {
        const PacketLog::Packet& p = fresh[i];
        std::fprintf(opt_.out,
                     "  #%llu: cpu %u -> %u, %u words, 0x%08x | slot %u chan %u len %u rate %u format 0x%06x "
                     "max 0x%x time %u\n       samples:%s\n",
                     (unsigned long long)p.number, p.src, p.dst, p.lengthWords, unsigned(p.command), p.sourceSlot,
                     p.chan, p.len, unsigned(p.sampleRate), unsigned(p.format), unsigned(p.maxValue),
                     unsigned(p.timestamp), hex_words(p.samples.data(), p.carried).c_str());
    }
    packetsShown_ = total;
    return true;
}

bool SimSession::wordTone(const std::vector<std::string>& args, int lineno)
{
    std::string error;
    // The word table lets a single argument through for pn alone, so the count is enough to tell
    // it from tone.
    if (args.size() == 1) { // pn LEVEL
        double level;
        if (!parse_real(args[0], 0.0, 1.0, "LEVEL", level, error))
            return fail(lineno, error);
        live_->setPnLevel(level);
        return true;
    }
    double freq, level;
    if (!parse_real(args[1], 0.0, 24000.0, "FREQ_HZ", freq, error) ||
        !parse_real(args[2], 0.0, 1.0, "LEVEL", level, error))
        return fail(lineno, error);
    Tone tone;
    tone.frequencyHz = freq;
    tone.level = level;
    static const std::pair<const char*, AnalogInput> inputs[] = {
        {"mic", AnalogInput::Mic}, {"aux1", AnalogInput::Aux1}, {"aux2", AnalogInput::Aux2}, {"phone", AnalogInput::Phone}};
    // The names of the analog inputs are tried first; whatever is none of them must be a timeslot
    // number.
    for (const auto& in : inputs)
        if (args[0] == in.first) {
            live_->setInputSignal(in.second, tone);
            return true;
        }
    int64_t slot;
    if (!parse_number(args[0], 0, 63, "SLOT", slot, error))
        return fail(lineno, error);
    // A slot within 0..63 is not enough: the model has tone sources on some slots, and the rest
    // are refused here before setTone is called.
    if (!MatrixModel::isToneSlot(int(slot)))
        return fail(lineno, "timeslot " + args[0] + " carries no tone (4..9 and 27 do)");
    live_->setTone(int(slot), tone);
    return true;
}

bool SimSession::wordCapture(std::unique_lock<std::mutex>& lock, const std::vector<std::string>& args, int lineno)
{
#if AUDIO_HAVE_SNDFILE
    const int stream = parse_stream(args[0]);
    if (stream < 0)
        return fail(lineno, "'" + args[0] + "' is no timeslot (0..63), speaker or demod");
    double seconds;
    std::string error;
    if (!parse_real(args[1], 0.001, 3600.0, "SECONDS", seconds, error))
        return fail(lineno, error);
    const std::string& path = args[2];
    const uint64_t total = LiveMatrix::samplesFor(seconds);
    int id = live_->captureWav(stream, total, path, &error);
    if (id < 0)
        return fail(lineno, "cannot write " + path + ": " + error);
    // Copied while the lock is held. Once it is released, runCaptured on another thread may put
    // its own stream into opt_.out, and the progress lines must keep going to the one this capture
    // began with.
    FILE* out = opt_.out;
    const bool tty = isatty(fileno(out)) != 0;
    lock.unlock();
    // A capture of more than a moment says how far it has come, once a second.
    while (!live_->waitCapture(id, seconds > 1.0 ? 1000 : 200)) {
        // Looked at after each wait that ended without the capture being complete, so within a
        // second, or 200 ms for a short capture. An interrupted capture is ended early and still
        // reported below with the length it reached.
        if (interrupted().load()) {
            live_->endCapture(id);
            break;
        }
        if (seconds > 1.0) {
            LiveMatrix::CaptureStatus s = live_->captureStatus(id);
            // On a terminal the carriage return rewrites one line in place; elsewhere each report
            // is a line of its own. The line break after the loop finishes the rewritten line.
            std::fprintf(out, tty ? "\r  capturing %s: %.1f s of %.1f s" : "  capturing %s: %.1f s of %.1f s\n",
                         stream_name(stream).c_str(), double(s.written) / MatrixModel::kSampleRateHz, seconds);
            std::fflush(out);
        }
    }
    lock.lock();
    if (tty && seconds > 1.0)
        std::fprintf(out, "\n");
    // Read again after the wait, since a capture also counts as over when it failed. The level in
    // the message comes from reading the finished file back, so it describes what is really in the
    // file.
    LiveMatrix::CaptureStatus s = live_->captureStatus(id);
    if (s.failed)
        return fail(lineno, "capture to " + path + " failed: " + s.error);
    std::fprintf(opt_.out, "captured %.3f s of %s to %s (%llu samples, 48 kHz, 32-bit mono)%s\n",
                 double(s.written) / MatrixModel::kSampleRateHz, stream_name(stream).c_str(), path.c_str(),
                 (unsigned long long)s.written, level_text(path).c_str());
    return true;
#else
    (void)lock;
    (void)args;
    return fail(lineno, "this build writes no WAV files (no libsndfile)");
#endif
}

bool SimSession::wordWait(std::unique_lock<std::mutex>& lock, const std::vector<std::string>& args, int lineno)
{
    double seconds;
    std::string error;
    if (!parse_real(args[0], 0.0, 3600.0, "SECONDS", seconds, error))
        return fail(lineno, error);
    // Time is counted in frames the matrix has computed, not by the clock, and rounded up, so that
    // a wait above zero covers at least one frame. With 0 seconds, `until` is the present count
    // and no further frame is asked for.
    const uint64_t frames = uint64_t(std::ceil(seconds * MatrixModel::kSampleRateHz / MatrixModel::kFrameSamples));
    const uint64_t until = live_->framesComputed() + frames;
    lock.unlock();
    // Waits in slices of 100 ms to notice an interrupt. The lock is released meanwhile so that
    // other lines can run, and an interrupted wait still counts as done.
    while (!interrupted().load() && !live_->waitForFrames(until, 100)) {
    }
    lock.lock();
    return true;
}

bool SimSession::wordWaveform(const std::vector<std::string>& args, int lineno)
{
    double ms = 10.0;
    std::string error;
    if (args.size() > 2 && !parse_real(args[2], 0.1, 60000.0, "MILLISECONDS", ms, error))
        return fail(lineno, error);
#if AUDIO_HAVE_SNDFILE
    std::vector<int32_t> pcm;
    int rate = 0;
    if (!read_wav_file(args[0], &pcm, &rate, &error))
        return fail(lineno, "cannot read " + args[0] + (error.empty() ? "" : ": " + error));
    // Milliseconds to samples at the file's own rate, or 48000 when it gives none: 10 ms at 48000
    // is 480. A shorter file is drawn whole, and the message below names the length really drawn
    // and not the one asked for.
    const size_t n = std::min(pcm.size(), size_t(std::lround(ms * (rate > 0 ? rate : 48000) / 1000.0)));
    if (!write_waveform_png(args[1], pcm.data(), n, error))
        return fail(lineno, error);
    std::fprintf(opt_.out, "drew %.1f ms of %s (full scale top to bottom) in %s\n",
                 double(n) * 1000.0 / (rate > 0 ? rate : 48000), args[0].c_str(), args[1].c_str());
    return true;
#else
    (void)ms;
    return fail(lineno, "this build reads no WAV files (no libsndfile)");
#endif
}

// ---------------------------------------------------------------------------------------------------

void SimSession::printRegister(const std::string& name)
{
    // A coefficient file is printed as a row of words fetched by its filter index. Other registers
    // hold one value, shown in hex with at least four digits and in decimal.
    if (RegisterBank::isCoefficientFile(name)) {
        RegisterBank::Coefficients c = bank_->coefficients(RegisterBank::filterIndex(name));
        std::fprintf(opt_.out, "%-24s", name.c_str());
        for (uint32_t w : c)
            std::fprintf(opt_.out, " %08x", w);
        std::fprintf(opt_.out, "\n");
    } else {
        uint32_t v = bank_->get(name);
        std::fprintf(opt_.out, "%-24s 0x%04x (%u)\n", name.c_str(), v, v);
    }
}

void SimSession::printHelp(const std::string& about)
{
    FILE* out = opt_.out;
    if (!about.empty()) {
        // Simulator words are looked up before audio commands, so a word wins should both have the
        // same name. The lookup goes through the same tables that running a line uses.
        if (const SimWord* w = find_sim_word(about)) {
            std::fprintf(out, "%s %s\n  %s%s\n", w->name, w->usage, w->help,
                         w->live ? " (live instrument only)" : "");
            return;
        }
        const CommandInfo* c = find_command(about);
        if (!c) {
            std::string close = suggestion(about);
            std::fprintf(out, "no command or word '%s'%s\n", about.c_str(),
                         close.empty() ? "" : (" (did you mean " + close + "?)").c_str());
            return;
        }
        std::fprintf(out, "%s (0x%06x): %s\n", c->name, c->code, *c->arguments ? c->arguments : "no payload");
        if (const CommandCheck* k = find_check(c->code)) {
            std::fprintf(out, "  takes %d payload word%s\n", k->words, k->words == 1 ? "" : "s");
            for (const FieldCheck& f : k->fields) {
                std::fprintf(out, "  %s: %lld..%lld", f.what, (long long)f.lo, (long long)f.hi);
                for (int64_t v : f.also)
                    std::fprintf(out, " or %lld", (long long)v);
                std::fprintf(out, "\n");
            }
            if (k->note)
                std::fprintf(out, "  note: %s\n", k->note);
        }
        return;
    }
    std::fprintf(out, "One command a line; '#' starts a comment. Words are decimal, 0x hex or -decimal.\n\n"
                      "Audio commands (sent to the service over the bus; help NAME tells the ranges):\n");
    for (const CommandInfo& c : audio_commands())
        std::fprintf(out, "  %-18s 0x%06x  %s\n", c.name, c.code, c.arguments);
    std::fprintf(out, "\nSimulator words:\n");
    for (const SimWord& w : sim_words()) {
        std::string head = std::string(w.name) + (*w.usage ? " " : "") + w.usage;
        std::fprintf(out, "  %-44s %s%s\n", head.c_str(), w.help, w.live ? " [--live]" : "");
    }
}

bool SimSession::fail(int lineno, const std::string& why)
{
    // Returns false so that a handler can report and leave in one statement. Line numbers start at
    // 1; 0 stands for a line that has no number, as from runCaptured.
    if (lineno > 0)
        std::fprintf(opt_.err, "line %d: %s\n", lineno, why.c_str());
    else
        std::fprintf(opt_.err, "error: %s\n", why.c_str());
    return false;
}

void SimSession::warn(int lineno, const std::string& why)
{
    // Unlike fail it returns nothing, because after a warning the line goes on and can still
    // succeed.
    if (lineno > 0)
        std::fprintf(opt_.err, "line %d: warning: %s\n", lineno, why.c_str());
    else
        std::fprintf(opt_.err, "warning: %s\n", why.c_str());
}
