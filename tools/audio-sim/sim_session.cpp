#include "sim_session.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "audio.h"
#include "bus_monitor.h"
#include "command_table.h"
#include "fpga_driver.h"
#include "instrument_root.h"
#include "live_matrix.h"
#include "matrix_model.h"
#include "msgq_observe.h"
#include "register_bank.h"
#include "route_ledger.h"
#include "route_records.h"
#include "script_line.h"
#include "sim_bus.h"
#include "sim_checks.h"
#include "sim_completion.h"
#include "sim_plot.h"
#include "sim_words.h"
#include "temporary_root.h"
#include "word_arguments.h"
#if AUDIO_HAVE_SNDFILE
#include "wav_file.h"
#endif

namespace {

constexpr int kWaitMs = 10000;
// How long a channel claim waits for the bus to go quiet, in slices that see a stop.
constexpr int kClaimWaitMs = 1000;
constexpr int kClaimSliceMs = 100;
// A block whose route's send failed never reaches the driver; the service has said so already.
constexpr int kDatagramWaitMs = 2000;
constexpr uint32_t kDataCommandWord = 0x0A040001;
// Datagrams of each input route the driver keeps for `received`: the last few are what it shows.
constexpr size_t kKeptDatagrams = 256;

} // namespace

// ---------------------------------------------------------------------------------------------------

std::atomic<bool>& SimSession::interrupted()
{
    static std::atomic<bool> flag{false};
    return flag;
}

SimSession::SimSession(const Options& options) : opt_(options)
{
    if (opt_.dir.empty()) {
        // What simulators killed before they could remove theirs left there goes first.
        const std::string tmp = temporary_directory();
        remove_abandoned_roots(tmp);
        temporaryRoot_ = std::make_unique<TemporaryRoot>(tmp);
        root_ = temporaryRoot_->path();
        keep_ = false;
    } else {
        // The directory itself may be new; a path that does not lead to it is a mistake to say.
        if (mkdir(opt_.dir.c_str(), 0755) != 0 && errno != EEXIST)
            throw std::runtime_error("cannot create " + opt_.dir + ": " + std::strerror(errno));
        root_ = opt_.dir;
        keep_ = true;
    }
    instrument_set_root(root_.c_str());
    bank_ = std::make_unique<RegisterBank>(root_);
    driver_ = std::make_unique<FpgaDriver>(root_);
    // A session may run for hours: the driver keeps the latest requests only (routes are followed as
    // they come), and the latest datagrams of the input routes (`received` shows the last few).
    driver_->keepLatestRequests(LiveMatrix::kLatestRequests);
    driver_->keepLatestDatagrams(kKeptDatagrams);
    client_ = simbus::openEndpoint(opt_.clientCpu, simbus::Delivery::OnSender);
    subscription_ =
        client_->subscribe(DispatcherCmd::fromWord(kDataCommandWord), DispatcherCmd::fromWord(0xFFFFFFFF), &log_);
    // Before the service: its route table and the ledger's copy start empty together.
    ledger_ = std::make_unique<RouteLedger>();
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
            std::atomic<bool>* failed = &outputFailed_;
            auto failure = [err, failed](int, const std::string& why) {
                std::fprintf(err, "audio-sim: writing a codec output failed, that capture is stopped: %s\n",
                             why.c_str());
                std::fflush(err);
                failed->store(true);
            };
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
    if (live_)
        for (int id : outputCaptures_)
            live_->endCapture(id);
    return !outputFailed_.load();
}

SimSession::~SimSession()
{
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
    ledger_.reset();
    driver_.reset();
    if (keep_)
        std::fprintf(opt_.out, "register files kept in %s/proc\n", root_.c_str());
    temporaryRoot_.reset();
}

bool SimSession::run(const std::string& line, int lineno)
{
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
    const bool quiet = opt_.quiet;
    opt_.out = opt_.err = mem;
    opt_.quiet = false; // a client asked: it decides whether to show what changed
    bool done = runLocked(lock, line, 0);
    opt_.out = out;
    opt_.err = err;
    opt_.quiet = quiet;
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
    std::fflush(stderr);
    int saved = dup(STDERR_FILENO);
    dup2(fileno(tmp), STDERR_FILENO);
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
        if (why.rfind("unknown command", 0) == 0) {
            std::string close = closest_name(parsed.name, completion_words());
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
    OUTPUT_ROUTE route;
    const bool opensRoute =
        code == AUD_OUTPUT_ROUTE && output_route_record(payload, route) && opens_streaming_route(route);
    const size_t requestsBefore = driver_->requestCount();
    const RegisterSnapshot before = registers();
    send(code, payload);
    showChanges(before);
    if (opensRoute)
        followRoute(route, requestsBefore, lineno);
    else
        followReleases();
    return true;
}

// Waits for what the driver does with the route's registration: its request, the driver's reply, and
// (unless refused) the route joining its group. The route is then one this client expects packets of.
void SimSession::followRoute(const OUTPUT_ROUTE& route, size_t requestsBefore, int lineno)
{
    const unsigned slot = route.timeslot;
    size_t index = 0;
    uint32_t port = 0;
    bool registered = false;
    for (size_t n = requestsBefore + 1; !registered && driver_->waitForRequests(n, kWaitMs); ++n) {
        FpgaDriver::Request r = driver_->request(n - 1);
        if (r.type == NL_REG_REQUEST && r.chan == slot) {
            index = n - 1;
            port = r.port;
            registered = true;
        }
    }
    followReleases();
    const std::string within = " within " + std::to_string(kWaitMs / 1000) + " s";
    if (!registered)
        return warn(lineno, "the route did not register with the driver" + within);
    if (!driver_->waitForReply(index, kWaitMs))
        return warn(lineno, "the driver did not answer the route's registration" + within);
    if (driver_->request(index).replyType == NL_REG_REFUSED)
        // As on the instrument, the route stays: silent, until it is closed.
        return warn(lineno, "the driver refused the route's registration: it stays silent");
    const uint32_t groups = driver_->groupForSlot(slot);
    auto joined = [&] {
        const std::vector<uint32_t> members = driver_->members(FpgaDriver::kRegistrationProtocol, groups);
        return std::find(members.begin(), members.end(), port) != members.end();
    };
    for (size_t n = driver_->members(FpgaDriver::kRegistrationProtocol, groups).size() + 1; !joined(); ++n)
        if (!driver_->waitForMembers(FpgaDriver::kRegistrationProtocol, groups, n, kWaitMs) && !joined())
            return warn(lineno, "the route did not join its group" + within);
    ledger_->streaming(route.cpuID, route.channel, slot, port);
}

// The routes this client expects packets from lose those the driver saw released since last.
void SimSession::followReleases()
{
    const size_t n = driver_->requestCount();
    for (; requestsSeen_ < n; ++requestsSeen_) {
        FpgaDriver::Request r = driver_->request(requestsSeen_);
        if (r.type == NL_DEREG_REQUEST)
            ledger_->released(r.port);
    }
}

RegisterValue SimSession::registerValue(const std::string& name) const
{
    RegisterValue v;
    if (RegisterBank::isCoefficientFile(name)) {
        RegisterBank::Coefficients c = bank_->coefficients(RegisterBank::filterIndex(name));
        v.words.assign(c.begin(), c.end());
    } else {
        v.value = bank_->get(name);
    }
    return v;
}

RegisterSnapshot SimSession::registers() const
{
    RegisterSnapshot out;
    for (const std::string& name : RegisterBank::names())
        out[name] = registerValue(name);
    return out;
}

// What a command or a set changed, as amixer shows it.
void SimSession::showChanges(const RegisterSnapshot& before)
{
    if (opt_.quiet)
        return;
    for (const std::string& line : register_changes(before, registers()))
        std::fprintf(opt_.out, "  %s\n", line.c_str());
}

bool SimSession::claimChannel(int wanted, std::string& text)
{
    // What was asked before this has reached the ledger once the bus has delivered everything. Waited for
    // without the session's lock, and not for long: one thread answers every client, and a bus kept busy
    // (a service working through a full queue) would hold all of them up behind this one.
    bool quiet = false;
    for (int waited = 0; !quiet && waited < kClaimWaitMs && !interrupted().load(); waited += kClaimSliceMs)
        quiet = simbus::waitIdle(kClaimSliceMs);
    if (!quiet) {
        text = interrupted().load() ? "the simulator is stopping"
                                    : "the bus has been busy for " + std::to_string(kClaimWaitMs) +
                " ms (the service is still taking what was sent before it), so which channels are free is not "
                "known yet: ask again in a moment";
        return false;
    }
    std::lock_guard<std::mutex> lock(claimMutex_);
    bool used[256] = {};
    for (unsigned chan = 0; chan < 256; ++chan)
        used[chan] = ledger_->channelInUse(chan);
    if (wanted >= 0) {
        if (wanted > 255 || used[wanted]) {
            text = "channel " + std::to_string(wanted) +
                " is taken by another client's route; leave out --channel "
                "for a free one";
            return false;
        }
        text = std::to_string(wanted);
        return true;
    }
    // From where the last search ended, so that two clients asking at once get two channels.
    for (unsigned k = 0; k < 256; ++k) {
        const unsigned chan = (nextChannel_ + k) % 256;
        if (!used[chan]) {
            nextChannel_ = chan + 1;
            text = std::to_string(chan);
            return true;
        }
    }
    text = "every channel is taken";
    return false;
}

void SimSession::send(uint32_t code, const std::vector<uint32_t>& payload)
{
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
    if (!simbus::waitIdle(kWaitMs) || !msgQWaitIdle(service_->Busy, kWaitMs))
        std::fprintf(opt_.err, "warning: the service did not settle within %d ms\n", kWaitMs);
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
            expected[r] = driver_->datagramCount(FpgaDriver::kFirstRouteProtocol + r) + 1;
        }
    }
    std::vector<be_u32> words(size_t(AUDIO_DATA_HDR_WORDS) + n);
    auto* msg = reinterpret_cast<PPC_AUDIO_DATA_MSG*>(words.data());
    new (&msg->Header) DispatcherHdr();
    msg->Header.dst = simbus::serviceCpu();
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
    if (!wait)
        return true;
    settle();
    bool ok = true;
    for (int r = 0; r < 4; ++r)
        if (routed[r] && !driver_->waitForDatagrams(FpgaDriver::kFirstRouteProtocol + r, expected[r], kDatagramWaitMs))
            ok = false;
    return ok;
}

bool SimSession::injectFrame(unsigned slot, const std::vector<uint32_t>& samples)
{
    uint64_t& first = slotSamples_[slot];
    FpgaDriver::Frame f = FpgaDriver::Frame::of(slot, MatrixModel::timeOffset(first), samples);
    first += samples.size();
    driver_->sendFrame(driver_->groupForSlot(slot), f);
    return true;
}

bool SimSession::waitForPackets(const std::map<std::pair<unsigned, unsigned>, uint64_t>& targets)
{
    bool ok = true;
    for (const auto& t : targets)
        if (!log_.waitFor(t.first.first, t.first.second, t.second, kWaitMs)) {
            std::fprintf(opt_.err, "warning: %llu of %llu packets of timeslot %u channel %u arrived\n",
                         (unsigned long long)log_.count(t.first.first, t.first.second), (unsigned long long)t.second,
                         t.first.first, t.first.second);
            ok = false;
        }
    return ok;
}

int SimSession::startOutputCapture(const std::string& stream, uint64_t samples, const std::string& path,
                                   std::string& text)
{
    std::unique_lock<std::mutex> lock(m_);
    if (!live_) {
        text = "not live (started without --live)";
        return -1;
    }
    if (stream != "speaker" && stream != "demod") {
        text = "'" + stream + "' is neither speaker nor demod";
        return -1;
    }
#if AUDIO_HAVE_SNDFILE
    std::lock_guard<std::mutex> owners(clientCapturesMutex_);
    // Those that ended by themselves no longer count.
    for (auto it = clientCaptures_.begin(); it != clientCaptures_.end();) {
        const LiveMatrix::CaptureStatus st = live_->captureStatus(it->first);
        it = !st.known || st.done || st.failed ? clientCaptures_.erase(it) : std::next(it);
    }
    if (clientCaptures_.size() >= kMaxClientCaptures) {
        text = "too many captures at once: " + std::to_string(kMaxClientCaptures) +
            " are running, the simulator's limit; ask again when one has ended";
        return -1;
    }
    // Written for a client: only as a regular file, so that a FIFO nobody reads cannot hold up the one
    // thread that answers every client.
    const int id = live_->captureWav(parse_stream(stream), samples, path, &text, {}, ReplacingFile::Kind::RegularOnly);
    if (id < 0) {
        text = "cannot write " + path + ": " + text;
        return id;
    }
    clientCaptures_[id] = requester_;
    // A client that went while this was being set up is told of no more: what it left ends now.
    if (requester_ != 0 && clientConnected_ && !clientConnected_(requester_)) {
        live_->endCapture(id);
        clientCaptures_.erase(id);
    }
    return id;
#else
    (void)samples, (void)path;
    text = "this build writes no WAV files (no libsndfile)";
    return -1;
#endif
}

bool SimSession::outputCaptureStatus(int id, CaptureProgress& progress, std::string& why)
{
    if (!live_) {
        why = "not live";
        return false;
    }
    const LiveMatrix::CaptureStatus s = live_->captureStatus(id);
    if (!s.known || s.failed) {
        why = s.known ? s.error : "no capture " + std::to_string(id);
        return false;
    }
    progress.written = s.written;
    progress.total = s.total;
    progress.done = s.done;
    return true;
}

void SimSession::endOutputCapture(int id)
{
    if (live_)
        live_->endCapture(id);
}

void SimSession::setClientPresence(std::function<bool(uint64_t client)> connected)
{
    std::lock_guard<std::mutex> owners(clientCapturesMutex_);
    clientConnected_ = std::move(connected);
}

void SimSession::clientDeparted(uint64_t client)
{
    {
        std::lock_guard<std::mutex> lock(monitorMutex_);
        monitorGone(client);
    }
    if (!live_)
        return;
    std::lock_guard<std::mutex> owners(clientCapturesMutex_);
    for (auto it = clientCaptures_.begin(); it != clientCaptures_.end();) {
        if (it->second == client) {
            live_->endCapture(it->first);
            it = clientCaptures_.erase(it);
        } else {
            ++it;
        }
    }
}

// ---------------------------------------------------------------------------------------------------
// The simulator's words: one table (sim_words.cpp) names them and the member function each one runs.

bool SimSession::word(std::unique_lock<std::mutex>& lock, const std::string& name, const std::vector<std::string>& args,
                      int lineno)
{
    const SimWord* w = find_sim_word(name);
    if (!w) {
        std::string why = "unknown word '" + name + "'";
        const std::string close = closest_name(name, completion_words());
        if (!close.empty())
            why += " (did you mean " + close + "?)";
        return fail(lineno, why + "; try help");
    }
    const int n = int(args.size());
    if (n < w->minArgs || (w->maxArgs >= 0 && n > w->maxArgs))
        return fail(lineno, std::string("usage: ") + w->name + (*w->usage ? " " : "") + w->usage);
    if (w->live && !live_)
        return fail(lineno, std::string(w->name) + " needs the live instrument (start audio-sim with --live)");
    return (this->*(w->run))(WordCall{lock, args, lineno});
}

// A line of a script file as compilers name one (demo.script:2), else by its number.
std::string SimSession::where(int lineno) const
{
    return opt_.source.empty() ? "line " + std::to_string(lineno) : opt_.source + ":" + std::to_string(lineno);
}

bool SimSession::fail(int lineno, const std::string& why)
{
    if (lineno > 0)
        std::fprintf(opt_.err, "%s: %s\n", where(lineno).c_str(), why.c_str());
    else
        std::fprintf(opt_.err, "error: %s\n", why.c_str());
    return false;
}

void SimSession::warn(int lineno, const std::string& why)
{
    if (lineno > 0)
        std::fprintf(opt_.err, "%s: warning: %s\n", where(lineno).c_str(), why.c_str());
    else
        std::fprintf(opt_.err, "warning: %s\n", why.c_str());
}
