// The words of the simulator's language: what each line that is not an audio command does.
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
#include "packet_text.h"
#include "register_bank.h"
#include "register_names.h"
#include "route_ledger.h"
#include "route_packing.h"
#include "sample_file.h"
#include "script_line.h"
#include "signal_design.h"
#include "sim_bus.h"
#include "sim_checks.h"
#include "sim_completion.h"
#include "sim_plot.h"
#include "sim_words.h"
#include "word_arguments.h"
#if AUDIO_HAVE_SNDFILE
#include "wav_file.h"
#endif

namespace {

constexpr size_t kMaxBlock = 0xFFFF - AUDIO_DATA_HDR_WORDS; // what one message can carry
constexpr size_t kShownSamples = 8;

// The register's name as the register bank knows it, from "mstr_vol", "kavoac97/mstr_vol" or
// "/proc/kavoac97/mstr_vol"; empty when there is none.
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
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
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

bool SimSession::wordHelp(const WordCall& c)
{
    printHelp(c.args.empty() ? "" : c.args[0]);
    return true;
}

bool SimSession::wordEcho(const WordCall& c)
{
    std::string text;
    for (const std::string& a : c.args)
        text += (text.empty() ? "" : " ") + a;
    std::fprintf(opt_.out, "%s\n", text.c_str());
    return true;
}

bool SimSession::wordQuit(const WordCall&)
{
    quit_ = true;
    return true;
}

bool SimSession::wordReg(const WordCall& c)
{
    const std::string reg = register_name(c.args[0]);
    if (reg.empty())
        return fail(c.lineno, unknown_register(c.args[0]));
    printRegister(reg);
    return true;
}

bool SimSession::wordRegs(const WordCall&)
{
    for (const std::string& reg : RegisterBank::names())
        printRegister(reg);
    return true;
}

bool SimSession::wordSet(const WordCall& c)
{
    const RegisterSnapshot before = registers();
    std::string why;
    if (!setRegisterLocked(c.args[0], c.args[1], why))
        return fail(c.lineno, why);
    showChanges(before);
    return true;
}

bool SimSession::setRegisterLocked(const std::string& given, const std::string& text, std::string& why)
{
    const std::string reg = register_name(given);
    uint32_t value;
    if (reg.empty()) {
        why = unknown_register(given);
        return false;
    }
    if (RegisterBank::isCoefficientFile(reg)) {
        why = "no register '" + given + "' to set (it holds filter coefficients: AUD_FILTER_LOAD sets them)";
        return false;
    }
    if (!parse_word(text, value)) {
        why = "'" + text + "' is not a 32-bit number";
        return false;
    }
    if (!register_takes(reg, value)) {
        why = text + " does not fit " + given + ": a codec register holds 16 bits (0..0xffff)";
        return false;
    }
    bank_->set(reg, value);
    return true;
}

bool SimSession::setRegister(const std::string& name, const std::string& value, RegisterSnapshot& before,
                             RegisterSnapshot& after, std::string& why)
{
    std::lock_guard<std::mutex> lock(m_);
    before = registers();
    if (!setRegisterLocked(name, value, why))
        return false;
    after = registers();
    return true;
}

bool SimSession::readRegisters(const std::string& name, RegisterList& out, std::string& why)
{
    std::lock_guard<std::mutex> lock(m_);
    if (name.empty()) {
        for (const std::string& reg : RegisterBank::names())
            out.emplace_back(reg, registerValue(reg));
        return true;
    }
    const std::string reg = register_name(name);
    if (reg.empty()) {
        why = "no register '" + name + "'";
        return false;
    }
    out.emplace_back(reg, registerValue(reg));
    return true;
}

bool SimSession::wordInroute(const WordCall& c)
{
    const std::vector<std::string>& args = c.args;
    int64_t route, chan;
    std::string error;
    if (!parse_number(args[0], 0, 3, "ROUTE", route, error) || !parse_number(args[1], 0, 255, "CHAN", chan, error))
        return fail(c.lineno, error);
    bool on = true;
    if (args.size() == 3) {
        if (args[2] != "on" && args[2] != "off")
            return fail(c.lineno, "'" + args[2] + "' is neither on nor off");
        on = args[2] == "on";
    }
    return command(AUD_INPUT_ROUTE, {pack_input_route(unsigned(route), on, unsigned(chan))}, "AUD_INPUT_ROUTE",
                   c.lineno);
}

bool SimSession::wordLowpass(const WordCall& c)
{
    int64_t filter;
    double cutoff;
    std::string error;
    if (!parse_number(c.args[0], 0, 11, "FILTER", filter, error) ||
        !parse_real(c.args[1], 1.0, 24000.0, "CUTOFF_HZ", cutoff, error))
        return fail(c.lineno, error);
    std::vector<uint32_t> payload = {uint32_t(filter)};
    for (uint32_t w : lowpass_coefficients(cutoff))
        payload.push_back(w);
    return command(AUD_FILTER_LOAD, payload, "AUD_FILTER_LOAD", c.lineno);
}

bool SimSession::wordData(const WordCall& c)
{
    const std::vector<std::string>& args = c.args;
    const int lineno = c.lineno;
    int64_t chan;
    std::string error;
    if (!parse_number(args[0], 0, 255, "CHAN", chan, error))
        return fail(lineno, error);
    std::vector<uint32_t> samples;
    for (size_t k = 1; k < args.size(); ++k) {
        uint32_t v;
        if (!parse_word(args[k], v))
            return fail(lineno,
                        "sample '" + args[k] + "' is not a 32-bit number (decimal, 0x hex or negative decimal)");
        samples.push_back(v);
    }
    if (samples.size() > kMaxBlock)
        return fail(lineno, "a message carries at most " + std::to_string(kMaxBlock) + " samples");
    if (samples.size() > size_t(INROUTE_MAX_SAMPLES))
        warn(lineno, "the service sends at most " + std::to_string(INROUTE_MAX_SAMPLES) + " samples of a block");
    if (!opt_.quiet)
        std::fprintf(opt_.out, "> AUD_DATA chan %lld, %zu samples%s\n", (long long)chan, samples.size(),
                     hex_words(samples.data(), samples.size()).c_str());
    if (!sendData(unsigned(chan), samples.data(), samples.size(), true))
        warn(lineno, "an input route did not pass the block on to the driver");
    return true;
}

bool SimSession::wordDataFile(const WordCall& c)
{
    const std::vector<std::string>& args = c.args;
    const int lineno = c.lineno;
    std::unique_lock<std::mutex>& lock = c.lock;
    int64_t chan, block = MatrixModel::kFrameSamples;
    std::string error;
    if (!parse_number(args[0], 0, 255, "CHAN", chan, error) ||
        (args.size() == 3 && !parse_number(args[2], 1, INROUTE_MAX_SAMPLES, "BLOCK", block, error)))
        return fail(lineno, error);
    std::vector<uint32_t> samples;
    if (!read_sample_file(args[1], samples, error))
        return fail(lineno, error);
    const size_t blocks = (samples.size() + size_t(block) - 1) / size_t(block);
    if (!opt_.quiet)
        std::fprintf(opt_.out, "> AUD_DATA chan %lld: %zu samples of %s in %zu blocks\n", (long long)chan,
                     samples.size(), args[1].c_str(), blocks);
    std::fflush(opt_.out);
    if (!live_) {
        bool ok = true;
        for (size_t at = 0; at < samples.size(); at += size_t(block))
            ok =
                sendData(unsigned(chan), samples.data() + at, std::min(size_t(block), samples.size() - at), true) && ok;
        if (!ok)
            warn(lineno, "an input route did not pass every block on to the driver");
        return true;
    }
    // On the live instrument the blocks go at the pace the matrix plays them; other lines may run meanwhile.
    size_t at = 0;
    lock.unlock();
    play_paced(
        [&](int32_t* out, size_t n) {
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
    settle();
    return true;
}

bool SimSession::wordReceived(const WordCall& c)
{
    const std::vector<std::string>& args = c.args;
    const int lineno = c.lineno;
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
            for (size_t k = 0; k + 4 <= d.bytes.size() && words.size() < kShownSamples + 1; k += 4)
                words.push_back(be_word(&d.bytes[k]));
            std::fprintf(opt_.out, "  #%zu: %zu bytes, %zu samples:%s%s\n", gone + i + 1, d.length, d.length / 4,
                         hex_words(words.data(), std::min(words.size(), d.length / 4)).c_str(),
                         d.length % 4 ? " (and a partial word)" : "");
        }
    }
    return true;
}

bool SimSession::wordRoute(const WordCall& c) { return routeWord(c, true); }

bool SimSession::wordUnroute(const WordCall& c) { return routeWord(c, false); }

bool SimSession::routeWord(const WordCall& c, bool open)
{
    const std::vector<std::string>& args = c.args;
    const int lineno = c.lineno;
    int64_t slot, chan, length = 0, decimation = 1, scale = 0;
    std::string error;
    if (!parse_number(args[0], 0, OUTROUTE_TIMESLOTS - 1, "SLOT", slot, error) ||
        !parse_number(args[1], 0, 255, "CHAN", chan, error))
        return fail(lineno, error);
    if (open) {
        if (!parse_number(args[2], 1, AUDIO_MAX_SAMPLES, "LENGTH", length, error) ||
            (args.size() > 3 && !parse_number(args[3], 0, 255, "DECIMATION", decimation, error)) ||
            (args.size() > 4 && !parse_number(args[4], INT32_MIN, INT32_MAX, "SCALE", scale, error)))
            return fail(lineno, error);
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

bool SimSession::wordFrame(const WordCall& c) { return framesWord(c, false); }

bool SimSession::wordFrames(const WordCall& c) { return framesWord(c, true); }

bool SimSession::framesWord(const WordCall& c, bool generated)
{
    const std::vector<std::string>& args = c.args;
    const int lineno = c.lineno;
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

    followReleases();
    // Every route of this slot sends the packets these samples complete: what each (slot, channel) will
    // have received once they are through, counted from what it has now.
    std::map<std::pair<unsigned, unsigned>, uint64_t> targets;
    if (!live_) {
        for (const RouteLedger::Expected& r :
             ledger_->feed(opt_.clientCpu, unsigned(slot), uint64_t(count) * uint64_t(numsamples))) {
            auto key = std::make_pair(r.timeslot, r.channel);
            if (targets.find(key) == targets.end())
                targets[key] = log_.count(r.timeslot, r.channel);
            targets[key] += r.packets;
        }
    }
    for (int64_t f = 0; f < count; ++f) {
        const uint64_t first = slotSamples_[unsigned(slot)];
        std::vector<uint32_t> samples = !generated ? inline_samples
            : tone                                 ? tone_samples(first, size_t(numsamples))
                                                   : ramp_samples(first, size_t(numsamples));
        injectFrame(unsigned(slot), samples);
    }
    if (!opt_.quiet)
        std::fprintf(opt_.out, "> %lld frame%s of %lld samples on timeslot %lld\n", (long long)count,
                     count == 1 ? "" : "s", (long long)numsamples, (long long)slot);
    waitForPackets(targets);
    return true;
}

bool SimSession::wordPackets(const WordCall& c)
{
    const std::vector<std::string>& args = c.args;
    const int lineno = c.lineno;
    int64_t max = 8;
    bool hex = false;
    std::string error;
    for (const std::string& a : args) {
        if (a == "hex")
            hex = true;
        else if (!parse_number(a, 1, int64_t(PacketLog::kKept), "MAX", max, error))
            return fail(lineno, error);
    }
    const uint64_t total = log_.total();
    std::vector<PacketLog::Packet> fresh = log_.since(packetsShown_);
    std::fprintf(opt_.out, "%llu packet%s since last shown (%llu in all)\n",
                 (unsigned long long)(total - packetsShown_), total - packetsShown_ == 1 ? "" : "s",
                 (unsigned long long)total);
    const size_t from = fresh.size() > size_t(max) ? fresh.size() - size_t(max) : 0;
    if (from > 0)
        std::fprintf(opt_.out, "  ... %zu not shown\n", size_t(total - packetsShown_) - (fresh.size() - from));
    // As audioctl stream shows them.
    for (size_t i = from; i < fresh.size(); ++i)
        std::fprintf(opt_.out, "  #%llu %s\n", (unsigned long long)fresh[i].number,
                     packet_text(fresh[i].asAudioPacket(), fresh[i].carried, kShownSamples, hex).c_str());
    packetsShown_ = total;
    return true;
}

bool SimSession::wordPn(const WordCall& c)
{
    double level;
    std::string error;
    if (!parse_real(c.args[0], 0.0, 1.0, "LEVEL", level, error))
        return fail(c.lineno, error);
    live_->setPnLevel(level);
    if (!opt_.quiet)
        std::fprintf(opt_.out, "  the PN sequence (timeslot 28) at %g of full scale\n", level);
    return true;
}

bool SimSession::wordTone(const WordCall& c)
{
    const std::vector<std::string>& args = c.args;
    const int lineno = c.lineno;
    std::string error;
    double freq, level;
    if (!parse_real(args[1], 0.0, 24000.0, "FREQ_HZ", freq, error) ||
        !parse_real(args[2], 0.0, 1.0, "LEVEL", level, error))
        return fail(lineno, error);
    Tone tone;
    tone.frequencyHz = freq;
    tone.level = level;
    static const std::pair<const char*, AnalogInput> inputs[] = {{"mic", AnalogInput::Mic},
                                                                 {"aux1", AnalogInput::Aux1},
                                                                 {"aux2", AnalogInput::Aux2},
                                                                 {"phone", AnalogInput::Phone}};
    for (const auto& in : inputs)
        if (args[0] == in.first) {
            live_->setInputSignal(in.second, tone);
            if (!opt_.quiet)
                std::fprintf(opt_.out, "  %s plays %g Hz at %g of full scale\n", in.first, freq, level);
            return true;
        }
    int64_t slot;
    if (!parse_number(args[0], 0, 63, "SLOT", slot, error))
        return fail(lineno, error);
    if (!MatrixModel::isToneSlot(int(slot)))
        return fail(lineno, "timeslot " + args[0] + " carries no tone (4..9 and 27 do)");
    live_->setTone(int(slot), tone);
    if (!opt_.quiet)
        std::fprintf(opt_.out, "  timeslot %lld plays %g Hz at %g of full scale\n", (long long)slot, freq, level);
    return true;
}

bool SimSession::wordCapture(const WordCall& c)
{
    const std::vector<std::string>& args = c.args;
    const int lineno = c.lineno;
    std::unique_lock<std::mutex>& lock = c.lock;
#if AUDIO_HAVE_SNDFILE
    const int stream = parse_stream(args[0]);
    double seconds;
    std::string error;
    if (stream < 0) {
        // A number out of range is named as route names it; a word, with what is taken.
        int64_t slot;
        if ([&] {
                uint32_t w;
                return parse_word(args[0], w);
            }() &&
            !parse_number(args[0], 0, OUTROUTE_TIMESLOTS - 1, "SLOT", slot, error))
            return fail(lineno, error);
        return fail(lineno, "'" + args[0] + "' is no timeslot (0..39), speaker or demod");
    }
    if (!parse_real(args[1], 0.001, 3600.0, "SECONDS", seconds, error))
        return fail(lineno, error);
    const std::string& path = args[2];
    const uint64_t total = LiveMatrix::samplesFor(seconds);
    int id = live_->captureWav(stream, total, path, &error);
    if (id < 0)
        return fail(lineno, "cannot write " + path + ": " + error);
    FILE* out = opt_.out;
    const bool tty = isatty(fileno(out)) != 0;
    lock.unlock();
    // A capture of more than a moment says how far it has come, once a second.
    while (!live_->waitCapture(id, seconds > 1.0 ? 1000 : 200)) {
        if (interrupted().load()) {
            live_->endCapture(id);
            break;
        }
        if (seconds > 1.0) {
            LiveMatrix::CaptureStatus s = live_->captureStatus(id);
            std::fprintf(out, tty ? "\r  capturing %s: %.1f s of %.1f s" : "  capturing %s: %.1f s of %.1f s\n",
                         stream_name(stream).c_str(), double(s.written) / MatrixModel::kSampleRateHz, seconds);
            std::fflush(out);
        }
    }
    lock.lock();
    if (tty && seconds > 1.0)
        std::fprintf(out, "\n");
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

bool SimSession::wordWait(const WordCall& c)
{
    const std::vector<std::string>& args = c.args;
    const int lineno = c.lineno;
    std::unique_lock<std::mutex>& lock = c.lock;
    double seconds;
    std::string error;
    if (!parse_real(args[0], 0.0, 3600.0, "SECONDS", seconds, error))
        return fail(lineno, error);
    const uint64_t frames = uint64_t(std::ceil(seconds * MatrixModel::kSampleRateHz / MatrixModel::kFrameSamples));
    const uint64_t until = live_->framesComputed() + frames;
    lock.unlock();
    while (!interrupted().load() && !live_->waitForFrames(until, 100)) {
    }
    lock.lock();
    if (!opt_.quiet)
        std::fprintf(opt_.out, "  the instrument ran %g s\n", seconds);
    return true;
}

bool SimSession::wordWaveform(const WordCall& c)
{
    const std::vector<std::string>& args = c.args;
    const int lineno = c.lineno;
    double ms = 10.0;
    std::string error;
    if (args.size() > 2 && !parse_real(args[2], 0.1, 60000.0, "MILLISECONDS", ms, error))
        return fail(lineno, error);
#if AUDIO_HAVE_SNDFILE
    std::vector<int32_t> pcm;
    int rate = 0;
    if (!read_wav_file(args[0], &pcm, &rate, &error))
        return fail(lineno, "cannot read " + args[0] + (error.empty() ? "" : ": " + error));
    const size_t n = std::min(pcm.size(), size_t(std::lround(ms * (rate > 0 ? rate : 48000) / 1000.0)));
    const std::string name = args[0].substr(args[0].find_last_of('/') + 1);
    if (!write_waveform_png(args[1], pcm.data(), n, rate, "audio-sim: " + name, error))
        return fail(lineno, error);
    std::fprintf(opt_.out, "drew %.1f ms of %s (level in full scale against time in ms) in %s\n",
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
    std::fprintf(opt_.out, "%s\n", register_line(name, registerValue(name)).c_str());
}

void SimSession::printHelp(const std::string& about)
{
    FILE* out = opt_.out;
    if (!about.empty()) {
        if (const SimWord* w = find_sim_word(about)) {
            std::fprintf(out, "%s %s\n  %s%s\n", w->name, w->usage, w->help, w->live ? " (live instrument only)" : "");
            return;
        }
        const CommandInfo* c = find_command(about);
        if (!c) {
            std::string close = closest_name(about, completion_words());
            std::fprintf(out, "no command or word '%s'%s\n", about.c_str(),
                         close.empty() ? "" : (" (did you mean " + close + "?)").c_str());
            return;
        }
        std::fprintf(out, "%s (0x%06x): %s\n", c->name, c->code, *c->arguments ? c->arguments : "no payload");
        if (const CommandCheck* k = find_check(c->code)) {
            std::fprintf(out, "  takes %d payload word%s\n", c->words, c->words == 1 ? "" : "s");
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
    std::fprintf(out,
                 "One command a line; '#' starts a comment. Words are decimal, 0x hex or -decimal.\n\n"
                 "Audio commands (sent to the service over the bus; help NAME tells the ranges):\n");
    for (const CommandInfo& c : audio_commands())
        std::fprintf(out, "  %-18s 0x%06x  %s\n", c.name, c.code, c.arguments);
    std::fprintf(out, "\nSimulator words:\n");
    for (const SimWord& w : sim_words()) {
        std::string head = std::string(w.name) + (*w.usage ? " " : "") + w.usage;
        std::fprintf(out, "  %-44s %s%s\n", head.c_str(), w.help, w.live ? " [--live]" : "");
    }
}
