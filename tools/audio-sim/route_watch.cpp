/*
 * Mirrors the service's output route table and meters the audio messages on the bus. Two taps feed
 * it: one hands route commands to routeCommand(), which updates the copied nodes, the other hands
 * audio messages to audioData(), which adds to counters keyed by processor, channel and timeslot.
 * tables() walks the service's own table and joins the copy to it by node and entry index, and
 * top() takes that JSON and adds rates and levels. The bus callbacks and the readers share the
 * copy and the counters under m_. The measuring window has no timer: it turns over when top() is
 * called.
 */
#include "route_watch.h"

#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "audio.h"
#include "fpga_driver.h"
#include "sim_bus.h"

namespace {

constexpr uint32_t kAudio = uint32_t(AUDIO_SYSTEM) << 24;
constexpr uint32_t kExact = 0xFFFFFFFF;
constexpr uint8_t kFirstCpu = HOST;
constexpr uint8_t kLastCpu = FPGA_ZUV;
constexpr double kWindowSeconds = 1.0;
// 2^31, the magnitude of the most negative 32-bit sample, so a level computed against it does not
// exceed 0 dBFS.
constexpr double kFullScale = 2147483648.0;

double monotonic()
{
    // The monotonic clock is not moved by changes of the wall clock, so differences between two
    // readings are usable as window lengths.
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

} // namespace

int RouteWatch::Node::count() const
{
    int n = 0;
    for (const Entry& e : entries)
        n += e.used ? 1 : 0;
    return n;
}

RouteWatch::RouteWatch()
{
    windowStart_ = monotonic();
    // Opens an endpoint on one processor and subscribes a tap to one command word. Both are
    // recorded for the destructor, the endpoint even when subscribe() returns no handle.
    auto watch = [this](uint8_t cpu, uint32_t word, Tap* tap) {
        Dispatcher* endpoint = simbus::openEndpoint(cpu);
        endpoints_.push_back(endpoint);
        if (DispatcherHandle* h =
                endpoint->subscribe(DispatcherCmd::fromWord(word), DispatcherCmd::fromWord(kExact), tap))
            subscriptions_.push_back({endpoint, h});
        return endpoint;
    };
    Dispatcher* service = watch(simbus::serviceCpu(), kAudio | AUD_OUTPUT_ROUTE, &commandTap_);
    // The clear command goes to the same endpoint and tap as the route command, so one callback
    // handles both.
    if (DispatcherHandle* h = service->subscribe(DispatcherCmd::fromWord(kAudio | AUD_CLEAR_ROUTE),
                                                 DispatcherCmd::fromWord(kExact), &commandTap_))
        subscriptions_.push_back({service, h});
    for (uint8_t cpu = kFirstCpu; cpu <= kLastCpu; ++cpu)
        watch(cpu, kAudio | AUD_DATA, &dataTap_);
}

RouteWatch::~RouteWatch()
{
    // Each handle belongs to an endpoint, so the subscriptions go before the endpoints are closed.
    // The taps are members and outlive this body.
    for (auto& s : subscriptions_)
        s.first->unsubscribe(s.second);
    for (Dispatcher* e : endpoints_)
        simbus::closeEndpoint(e);
}

int RouteWatch::Tap::callback(const DispatcherHdr* msg)
{
    if (commands_)
        w_.routeCommand(msg);
    else
        w_.audioData(msg);
    // The release comes last because the handlers read straight from the message's memory; msg
    // must not be touched after it.
    if (Dispatcher* bus = Dispatcher::instance(msg))
        bus->release(msg);
    return 1;
}

void RouteWatch::audioData(const DispatcherHdr* msg)
{
    // A message shorter than its header would make the subtraction below wrap round to a huge
    // size_t.
    if (msg->length < AUDIO_DATA_HDR_WORDS)
        return;
    const auto* data = reinterpret_cast<const PPC_AUDIO_DATA_MSG*>(msg);
    // The payload is the smaller of what the header claims and what arrived: with Len 16 but only
    // 10 words after the header, 10 are read.
    const size_t n = std::min<size_t>(data->Audio.Len, size_t(msg->length) - AUDIO_DATA_HDR_WORDS);
    double peak = 0, sumSquares = 0;
    for (size_t k = 0; k < n; ++k) {
        // The word is reinterpreted as signed before it becomes a double: 0xFFFFFFFF counts as -1,
        // not as 4294967295.
        const double v = double(int32_t(uint32_t(data->Payload[k])));
        peak = std::max(peak, std::fabs(v));
        sumSquares += v * v;
    }
    // The fields must stand in the order routeCommand() uses for its lookup (processor, channel,
    // timeslot), or routes would never find their counts.
    const Key key(msg->dst, data->Audio.Chan, data->Audio.SourceSlot);
    std::lock_guard<std::mutex> lock(m_);
    // This total is never reset, unlike the window's figures, so a route's own count can be had by
    // subtracting the total at its making.
    ++packets_[key];
    Figures& f = window_[key];
    ++f.packets;
    f.samples += n;
    f.peak = std::max(f.peak, peak);
    f.sumSquares += sumSquares;
    f.lastTimestamp = data->Audio.Timestamp;
}

// Empties the entries of one channel, or of every channel when `channel` is negative. The node
// keeps its timeslot, so a later route for that slot finds the same node again.
void RouteWatch::removeRoutes(Node& node, int channel)
{
    for (Entry& e : node.entries)
        if (e.used && (channel < 0 || e.channel == channel))
            e = Entry();
}

// The table's own rules, applied to the same commands in the same order as the service applies them.
void RouteWatch::routeCommand(const DispatcherHdr* msg)
{
    std::lock_guard<std::mutex> lock(m_);
    // The comparison leaves out the top byte, which holds the subsystem. The tap is subscribed to
    // two commands, so whatever is not a clear is taken as a route command.
    if ((msg->cmd.word() & 0xFFFFFF) == AUD_CLEAR_ROUTE) {
        for (Node& n : nodes_)
            removeRoutes(n, -1);
        return;
    }
    // The service discards a message too short for the words it reads.
    if (msg->length < 4 + 4)
        return;
    // The route's words start 16 bytes in, after four 32-bit words; the length check above covers
    // those and four more.
    const auto* p = reinterpret_cast<const OUTPUT_ROUTE*>(reinterpret_cast<const uint8_t*>(msg) + 16);
    const int slot = p->timeslot;
    if (slot >= OUTROUTE_TIMESLOTS)
        return;
    Node* node = nullptr;
    for (Node& n : nodes_)
        if (n.timeslot == slot) {
            node = &n;
            break;
        }
    // Disabling matches on timeslot and channel and ignores the processor, so it removes that
    // channel's routes to every processor. Without a node for the slot there is nothing to do.
    if (p->enable == 0) {
        if (node)
            removeRoutes(*node, p->channel);
        return;
    }
    // A timeslot without a node takes over the one with the fewest routes, the first on a tie, and
    // drops what it held: counts 2, 1, 1, 3 choose node 1 and lose its route. `least` starts at 6,
    // above the five entries a node can hold, so a node is always found.
    if (!node) {
        size_t chosen = 0;
        int least = 6;
        for (size_t i = 0; i < nodes_.size(); ++i)
            if (nodes_[i].count() < least) {
                least = nodes_[i].count();
                chosen = i;
            }
        node = &nodes_[chosen];
        removeRoutes(*node, -1);
        node->timeslot = slot;
    }
    // With all five entries in use the index stays 4, so the new route replaces the last entry.
    size_t free = 4;
    for (size_t i = 0; i < 5; ++i)
        if (!node->entries[i].used) {
            free = i;
            break;
        }
    Entry& e = node->entries[free];
    ++made_;
    e.used = true;
    e.timeslot = slot;
    e.processor = p->cpuID;
    e.channel = p->channel;
    e.length = p->length;
    e.decimation = p->decimation;
    e.typecode = p->typecode;
    // Remembers how many packets the stream had already carried: if 500 passed before and the
    // total is later 530, tables() reports 30.
    auto counted = packets_.find(Key(e.processor, e.channel, e.timeslot));
    e.packetsBefore = counted == packets_.end() ? 0 : counted->second;
}

uint64_t RouteWatch::routesMade() const
{
    std::lock_guard<std::mutex> lock(m_);
    return made_;
}

std::string RouteWatch::tables(const AudioBase& service, const FpgaDriver& driver) const
{
    using Json = nlohmann::ordered_json;
    // Channels that share a timeslot have their group bits merged. The driver is asked before m_
    // is taken, so the lock is not held during that call.
    std::map<int, uint32_t> granted; // by timeslot
    for (const FpgaDriver::Channel& c : driver.channels())
        granted[c.slot] |= c.groups;
    std::lock_guard<std::mutex> lock(m_);
    Json scaling = Json::array();
    for (const auto& s : OutputRoute::Scaling)
        scaling.push_back(s.load(std::memory_order_relaxed));
    Json inputs = Json::array();
    for (const InputRoute* r : service.InRoute) {
        // An absent route and a negative channel number both come out as a JSON null.
        const int32_t chan = r ? r->ChannelNo.load() : -1;
        inputs.push_back({{"channel", chan < 0 ? Json(nullptr) : Json(chan)}});
    }
    Json outputs = Json::array();
    for (int n = 0; n < 4; ++n) {
        const OutRouteNode& node = service.O_nodes[n];
        for (int i = 0; i < 5; ++i) {
            const OutputRoute* r = node.Objlist[i];
            if (!r)
                continue;
            // The same indices address both tables, which works because the copy picks nodes and
            // entries by the same rules as the service.
            const Entry& e = nodes_[size_t(n)].entries[size_t(i)];
            // Where the copy disagrees with the service (a command the service had no room for), the
            // words only the copy knows are unknown: 0.
            const bool agree =
                e.used && e.timeslot == node.timeslot && e.channel == r->ChannelNo && e.processor == r->Cpu_ID;
            uint64_t packets = 0;
            if (agree) {
                auto counted = packets_.find(Key(e.processor, e.channel, e.timeslot));
                packets = counted == packets_.end() ? 0 : counted->second - e.packetsBefore;
            }
            outputs.push_back({{"node", n},
                               {"entry", i},
                               {"timeslot", node.timeslot},
                               {"processor", r->Cpu_ID},
                               {"channel", r->ChannelNo},
                               {"length", agree ? e.length : 0},
                               {"decimation", agree ? e.decimation : 0},
                               {"typecode", agree ? e.typecode : 0},
                               {"scale", OutputRoute::Scaling[node.timeslot].load(std::memory_order_relaxed)},
                               {"group", granted.count(node.timeslot) ? granted[node.timeslot] : 0u},
                               {"packets", packets}});
        }
    }
    Json doc;
    doc["scaling"] = scaling;
    doc["input_routes"] = inputs;
    doc["output_routes"] = outputs;
    return doc.dump();
}

std::string RouteWatch::top(const AudioBase& service, const FpgaDriver& driver)
{
    using Json = nlohmann::ordered_json;
    // tables() locks m_ itself and std::mutex is not recursive, so this call must stay ahead of
    // the lock below.
    Json doc = Json::parse(tables(service, driver));
    std::lock_guard<std::mutex> lock(m_);
    const double t = monotonic();
    // The window closes at the first call that comes a second or more after it opened; with calls
    // five seconds apart the figures cover five seconds.
    if (t - windowStart_ >= kWindowSeconds) {
        // After the swap window_ holds the older figures, which the clear then discards.
        last_.swap(window_);
        window_.clear();
        lastSeconds_ = t - windowStart_;
        windowStart_ = t;
    }
    // Until a first window has closed last_ is empty and its length 0; dividing by 1 then gives
    // rates of 0 instead of NaN.
    const double seconds = lastSeconds_ > 0 ? lastSeconds_ : 1.0;
    // Half of full scale, 1073741824, gives 20 log10(0.5), about -6.02. Zero has no finite
    // logarithm and becomes null.
    auto dbfs = [](double v) { return v > 0 ? Json(20.0 * std::log10(v / kFullScale)) : Json(nullptr); };
    Json outputs = Json::array();
    // Each route is copied because fields are added to it before it goes into the new array.
    for (Json r : doc["output_routes"]) {
        const Key key(r["processor"].get<int>(), r["channel"].get<int>(), r["timeslot"].get<int>());
        const auto f = last_.find(key);
        const Figures none;
        const Figures& figures = f == last_.end() ? none : f->second;
        const auto now = window_.find(key);
        r["packets_per_second"] = double(figures.packets) / seconds;
        r["samples_per_second"] = double(figures.samples) / seconds;
        // The running window has the fresher timestamp; the closed one serves when the stream has
        // sent nothing since.
        r["last_timestamp"] = now != window_.end() ? now->second.lastTimestamp : figures.lastTimestamp;
        r["peak_dbfs"] = dbfs(figures.peak);
        r["rms_dbfs"] = dbfs(figures.samples ? std::sqrt(figures.sumSquares / double(figures.samples)) : 0.0);
        outputs.push_back(r);
    }
    Json inputs = Json::array();
    for (int n = 0; n < 4; ++n) {
        const Json& channel = doc["input_routes"][size_t(n)]["channel"];
        // Adds up the streams that reach the service's processor on this channel, whatever their
        // source slot.
        uint64_t blocks = 0;
        if (!channel.is_null())
            for (const auto& f : last_)
                if (std::get<0>(f.first) == simbus::serviceCpu() && std::get<1>(f.first) == channel.get<int>())
                    blocks += f.second.packets;
        inputs.push_back({{"route", n},
                          {"channel", channel},
                          {"blocks_per_second", double(blocks) / seconds},
                          {"datagrams", driver.datagramCount(FpgaDriver::kFirstRouteProtocol + n)}});
    }
    Json reply{{"seconds", seconds},
               {"output_routes", outputs},
               {"input_routes", inputs},
               {"bus_dropped", simbus::droppedMessages()}};
    return reply.dump();
}
