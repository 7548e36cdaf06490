/*
 * Turns bus traffic and register changes into numbered events and hands them out in pages of JSON.
 * Senders' threads run the tap, which only adds to the ring or to the counts per stream; comparing
 * registers, closing summaries and writing JSON happen in poll(), on its caller's thread. Both
 * sides share the ring, the counts and the numbering under m_, while the register copies belong to
 * poll().
 */
#include "bus_monitor.h"

#include <time.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "audio.h"
#include "audio_state.h"
#include "command_table.h"
#include "register_bank.h"
#include "register_view.h"
#include "sim_bus.h"

namespace {

using Json = nlohmann::ordered_json;

constexpr double kSummarySeconds = 1.0;

double now()
{
    timespec t;
    clock_gettime(CLOCK_REALTIME, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

} // namespace

BusMonitor::BusMonitor(const RegisterBank& bank) : bank_(bank)
{
    // The starting values to compare with: what the registers hold now is not reported, only what
    // differs later. The bank is kept by reference and must outlive the monitor.
    for (const std::string& name : RegisterBank::names())
        if (RegisterBank::isCoefficientFile(name)) {
            const auto c = bank_.coefficients(RegisterBank::filterIndex(name));
            coefficients_[RegisterBank::filterIndex(name)].assign(c.begin(), c.end());
        } else {
            registers_[name] = bank_.get(name);
        }
    windowStart_ = now();
    // On the sender: the tap only counts or copies a few words under a lock held for no longer than a
    // page takes to write, so the route tasks that send run it and no thread wakes per packet.
    for (uint8_t cpu = HOST; cpu <= FPGA_ZUV; ++cpu) {
        Dispatcher* endpoint = simbus::openEndpoint(cpu, simbus::Delivery::OnSender);
        // The mask covers the top byte alone, so the lower 24 bits, which message() takes as the
        // command code, are left open.
        DispatcherHandle* h = endpoint->subscribe(DispatcherCmd::fromWord(uint32_t(AUDIO_SYSTEM) << 24),
                                                  DispatcherCmd::fromWord(0xFF000000), &tap_);
        subscriptions_.push_back({endpoint, h});
    }
}

BusMonitor::~BusMonitor()
{
    for (auto& s : subscriptions_) {
        if (s.second)
            s.first->unsubscribe(s.second);
        simbus::closeEndpoint(s.first);
    }
}

int BusMonitor::Tap::callback(const DispatcherHdr* msg)
{
    // message() must copy whatever it keeps, as the message is released right after.
    m_.message(msg);
    if (Dispatcher* bus = Dispatcher::instance(msg))
        bus->release(msg);
    return 1;
}

void BusMonitor::push(Event e)
{
    // The caller holds m_. Numbers start at 1, so asking after 0 gives everything kept; event 8193
    // pushes out number 1.
    e.seq = ++seq_;
    events_.push_back(std::move(e));
    if (events_.size() > kKept)
        events_.pop_front();
}

// On a sender's thread (a route task's, say): only a count or a copy of a few words, so that the sender
// is not held up.
void BusMonitor::message(const DispatcherHdr* msg)
{
    const uint32_t command = msg->cmd.word() & 0xFFFFFF;
    // A length of 4 or less gives 0 instead of wrapping round. A length of 20 gives 16 payload
    // words, of which an event keeps the first 8 while its length still says 16.
    const size_t words = msg->length > 4 ? size_t(msg->length) - 4 : 0;
    std::lock_guard<std::mutex> lock(m_);
    // AUDIO_DATA_HDR_WORDS includes the 4 words already taken off, hence the - 4. AUD_DATA too
    // short for its own header is not counted as traffic but recorded below as a command.
    if (command == AUD_DATA && words >= size_t(AUDIO_DATA_HDR_WORDS - 4)) {
        const auto* data = reinterpret_cast<const PPC_AUDIO_DATA_MSG*>(msg);
        Traffic& t = traffic_[Stream(msg->src, msg->dst, data->Audio.Chan, data->Audio.SourceSlot)];
        ++t.packets;
        t.samples += words - size_t(AUDIO_DATA_HDR_WORDS - 4);
        return;
    }
    Event e;
    e.time = now();
    e.kind = 0;
    e.src = msg->src;
    e.dst = msg->dst;
    e.command = command;
    e.length = words;
    const auto* generic = reinterpret_cast<const AUDIO_GENERIC_MSG*>(msg);
    for (size_t k = 0; k < words && k < kWordsShown; ++k)
        e.words.push_back(generic->Payload[k]);
    push(std::move(e));
}

void BusMonitor::summarise(double t)
{
    // Runs only from poll(), so a window grows to the next poll after a full second: with polls
    // 0.4 and 1.5 seconds after its start, the second one closes it and reports 1.5 seconds.
    if (t - windowStart_ < kSummarySeconds)
        return;
    for (const auto& s : traffic_) {
        Event e;
        e.time = t;
        e.kind = 1;
        std::tie(e.src, e.dst, e.chan, e.slot) = s.first;
        e.command = AUD_DATA;
        e.packets = s.second.packets;
        e.length = s.second.samples;
        e.seconds = t - windowStart_;
        push(std::move(e));
    }
    traffic_.clear();
    windowStart_ = t;
}

std::vector<BusMonitor::Event> BusMonitor::registerChanges(double t)
{
    std::vector<Event> changes;
    for (auto& r : registers_) {
        const uint32_t v = bank_.get(r.first);
        // Only the two ends are compared: several writes between polls make one event, and a value
        // changed and put back makes none.
        if (v == r.second)
            continue;
        Event e;
        e.time = t;
        e.kind = 2;
        e.reg = r.first;
        e.oldValue = r.second;
        e.newValue = v;
        e.meaning = describe_register(r.first, v);
        r.second = v;
        changes.push_back(std::move(e));
    }
    for (auto& c : coefficients_) {
        const auto words = bank_.coefficients(c.first);
        if (std::equal(words.begin(), words.end(), c.second.begin()))
            continue;
        Event e;
        e.time = t;
        e.kind = 2;
        e.reg = RegisterBank::filterCoef(c.first);
        // The event shows only the first word of the set, so old and new can be equal when a later
        // word changed.
        e.oldValue = c.second.empty() ? 0 : c.second[0];
        e.newValue = words[0];
        e.meaning = "filter " + std::to_string(c.first) + " coefficients loaded";
        c.second.assign(words.begin(), words.end());
        changes.push_back(std::move(e));
    }
    return changes;
}

std::string BusMonitor::poll(uint64_t after, size_t maxBytes)
{
    const double t = now();
    // The register files are read before the lock is taken: the taps take it on the senders' threads.
    std::vector<Event> changes = registerChanges(t);
    std::lock_guard<std::mutex> lock(m_);
    for (Event& e : changes)
        push(std::move(e));
    summarise(t);
    Json events = Json::array();
    const uint64_t oldest = events_.empty() ? seq_ + 1 : events_.front().seq;
    // With after 10 and 15 the oldest kept, 11 to 14 are lost: 15 - 10 - 1 = 4. The test keeps the
    // unsigned subtraction from going below zero.
    const uint64_t dropped = after + 1 < oldest ? oldest - after - 1 : 0;
    uint64_t next = seq_;
    bool more = false;
    size_t bytes = 0;
    for (const Event& e : events_) {
        if (e.seq <= after)
            continue;
        Json j{{"seq", e.seq}, {"time", e.time}};
        if (e.kind == 2) {
            j["kind"] = "register";
            j["register"] = e.reg;
            j["old"] = e.oldValue;
            j["new"] = e.newValue;
            j["meaning"] = e.meaning;
        } else {
            const CommandInfo* info = find_command_code(e.command);
            j["kind"] = e.kind == 1 ? "data" : "command";
            j["src"] = e.src;
            j["dst"] = e.dst;
            j["command"] = info ? info->name : "";
            j["code"] = e.command;
            if (e.kind == 1) {
                j["channel"] = e.chan;
                j["slot"] = e.slot;
                j["packets"] = e.packets;
                j["samples"] = e.length;
                j["seconds"] = e.seconds;
            } else {
                j["words"] = e.words;
                j["length"] = e.length;
            }
        }
        const size_t size = j.dump().size() + 1;
        // The first event goes in whatever its size; otherwise one larger than maxBytes would hold
        // up the client for good.
        if (!events.empty() && bytes + size > maxBytes) {
            more = true;
            break;
        }
        bytes += size;
        next = e.seq;
        events.push_back(j);
    }
    // Nothing was left out, so the client goes on from the newest number, even if it asked after a
    // higher one.
    if (!more)
        next = seq_;
    Json reply{{"events", events}, {"next", next}, {"dropped", dropped}, {"latest", seq_}, {"more", more}};
    return reply.dump();
}
