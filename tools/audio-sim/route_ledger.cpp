/*
 * Mirrors the service's output route table from the route commands on the bus and joins it with
 * packet figures, to answer who streams what and how fast. Commands reach routeCommand() through
 * one tap and packets reach audioData() through another; top() turns the running totals into rates
 * for each asker. The socket hooks record which connection opened which route, filter its packets
 * and close its routes when it goes. The table and figures are under m_, the connections' routes
 * under clientsM_, and no method holds both at once.
 */
#include "route_ledger.h"

#include <time.h>

#include <algorithm>
#include <cmath>
#include <shared_mutex>

#include "fpga_driver.h"
#include "route_records.h"
#include "sim_bus.h"

namespace {

constexpr uint32_t kAudio = uint32_t(AUDIO_SYSTEM) << 24;
constexpr uint32_t kExact = 0xFFFFFFFF;
constexpr uint8_t kFirstCpu = HOST;
constexpr uint8_t kLastCpu = FPGA_ZUV;
// 2 to the 31st, the magnitude of the most negative 32-bit sample, which therefore reads as 0 dB.
constexpr double kFullScale = 2147483648.0;

double monotonic()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// Full packets a route sends from `fed` samples: one of every `decimation` full ones.
uint64_t packets_from(uint64_t fed, unsigned length, unsigned decimation)
{
    if (length == 0 || decimation == 0)
        return 0;
    // Both divisions drop the remainder: 1000 samples at length 256 are 3 full packets, and
    // decimation 2 leaves 1 to send.
    return fed / length / decimation;
}

} // namespace

int RouteLedger::Node::count() const
{
    int n = 0;
    for (const Entry& e : entries)
        n += e.used ? 1 : 0;
    return n;
}

RouteLedger::RouteLedger()
{
    started_ = monotonic();
    auto watch = [this](uint8_t cpu, std::initializer_list<uint32_t> words, Tap* tap, simbus::Delivery delivery) {
        Dispatcher* endpoint = simbus::openEndpoint(cpu, delivery);
        endpoints_.push_back(endpoint);
        for (uint32_t word : words)
            if (DispatcherHandle* h =
                    endpoint->subscribe(DispatcherCmd::fromWord(word), DispatcherCmd::fromWord(kExact), tap))
                subscriptions_.push_back({endpoint, h});
    };
    // The one tap of route commands: beside the service, whoever sends them, on a thread of its own as
    // the service's command task has them.
    watch(simbus::serviceCpu(), {kAudio | AUD_OUTPUT_ROUTE, kAudio | AUD_CLEAR_ROUTE}, &commandTap_,
          simbus::Delivery::Thread);
    // The packet counters take each packet on its sender (a route task, mostly): counting it is a pass
    // over its samples and a few map updates under m_, and whoever holds m_ waits for nothing a sender
    // may hold (the driver's own lock, taken under m_, is never held across a wait or a send), so a
    // sender is held up only briefly and no delivery thread wakes for every packet.
    for (uint8_t cpu = kFirstCpu; cpu <= kLastCpu; ++cpu)
        watch(cpu, {kAudio | AUD_DATA}, &dataTap_, simbus::Delivery::OnSender);
}

RouteLedger::~RouteLedger()
{
    // Subscriptions go first, while the endpoints they refer to are still open. The taps are
    // members, so they outlive this whole body.
    for (auto& s : subscriptions_)
        s.first->unsubscribe(s.second);
    for (Dispatcher* e : endpoints_)
        simbus::closeEndpoint(e);
}

int RouteLedger::Tap::callback(const DispatcherHdr* msg)
{
    if (commands_)
        l_.routeCommand(msg);
    else
        l_.audioData(msg);
    // The handlers above copy what they need and keep no pointer into the message, which must not
    // be read once released.
    if (Dispatcher* bus = Dispatcher::instance(msg))
        bus->release(msg);
    return 1;
}

void RouteLedger::audioData(const DispatcherHdr* msg)
{
    if (msg->length < AUDIO_DATA_HDR_WORDS)
        return;
    const auto* data = reinterpret_cast<const PPC_AUDIO_DATA_MSG*>(msg);
    // The smaller of the length the header claims and the payload words really there, so a claim
    // of 256 with 200 words present reads 200.
    const size_t n = std::min<size_t>(data->Audio.Len, size_t(msg->length) - AUDIO_DATA_HDR_WORDS);
    // The pass over the samples works on locals before the lock is taken, so m_ is held just for
    // the map updates.
    double peak = 0, sumSquares = 0;
    for (size_t k = 0; k < n; ++k) {
        // Taken as a signed 32-bit sample and widened before fabs, since the magnitude of the most
        // negative value does not fit in an int32_t.
        const double v = double(int32_t(uint32_t(data->Payload[k])));
        peak = std::max(peak, std::fabs(v));
        sumSquares += v * v;
    }
    const Key key(msg->dst, data->Audio.Chan, data->Audio.SourceSlot);
    std::lock_guard<std::mutex> lock(m_);
    // The first packet of a stream creates its figures, whether or not the table has a route for
    // it.
    Figures& f = totals_[key];
    ++f.packets;
    f.samples += n;
    f.peak = std::max(f.peak, peak);
    f.recentPeak = std::max(f.recentPeak, peak);
    f.sumSquares += sumSquares;
    f.lastTimestamp = data->Audio.Timestamp;
}

// The caller holds m_. A negative channel stands for all channels. Entries are emptied in place,
// so the others keep their positions, and the node stays bound to its timeslot even with nothing
// left in it.
void RouteLedger::removeRoutes(Node& node, int channel, const std::string& why)
{
    for (Entry& e : node.entries)
        if (e.used && (channel < 0 || e.request.channel == channel)) {
            // Recorded before the entry is reset, because the key is read from it.
            closedBy_[Key(e.request.cpuID, e.request.channel, e.request.timeslot)] = why;
            e = Entry();
        }
}

bool RouteLedger::routeOpen(unsigned processor, unsigned channel, unsigned timeslot, std::string* closedBy) const
{
    std::lock_guard<std::mutex> lock(m_);
    for (const Node& n : nodes_)
        for (const Entry& e : n.entries)
            if (e.used && e.request.cpuID == processor && e.request.channel == channel &&
                e.request.timeslot == timeslot)
                return true;
    // Reached only when the route is not in the table. A route never recorded as closed gives an
    // empty string; when the route is open, the caller's string is left untouched.
    auto why = closedBy_.find(Key(int(processor), int(channel), int(timeslot)));
    if (closedBy)
        *closedBy = why == closedBy_.end() ? std::string() : why->second;
    return false;
}

// The table's own rules (audio/outroute_table.cpp), applied to the same commands in the same order as
// the service applies them.
void RouteLedger::routeCommand(const DispatcherHdr* msg)
{
    std::lock_guard<std::mutex> lock(m_);
    const std::string from = "processor " + std::to_string(msg->src);
    if (msg->cmd.word() == (kAudio | AUD_CLEAR_ROUTE)) {
        for (Node& n : nodes_)
            removeRoutes(n, -1, "AUD_CLEAR_ROUTE from " + from);
        return;
    }
    OUTPUT_ROUTE p;
    // The range check also bounds node timeslots, which tablesLocked() uses as an index into
    // OutputRoute::Scaling.
    if (!output_route_record(msg, p) || p.timeslot >= OUTROUTE_TIMESLOTS)
        return;
    Node* node = nullptr;
    for (Node& n : nodes_)
        if (n.timeslot == p.timeslot) {
            node = &n;
            break;
        }
    if (p.enable == 0) {
        if (node)
            removeRoutes(*node, p.channel, "AUD_OUTPUT_ROUTE with enable 0 from " + from);
        return;
    }
    // A request no route can be built from evicts nothing.
    if (!OutputRoute::Streamable(&p))
        return;
    if (!node) {
        size_t chosen = 0;
        // One more than a node can hold, so the first node always qualifies. The strict comparison
        // gives ties to the lowest index: counts of 2, 1, 1 and 3 choose node 1.
        int least = 6;
        for (size_t i = 0; i < nodes_.size(); ++i)
            if (nodes_[i].count() < least) {
                least = nodes_[i].count();
                chosen = i;
            }
        node = &nodes_[chosen];
        // A node serves one timeslot at a time, so whatever it still holds must go before it is
        // bound to the new one.
        removeRoutes(*node, -1,
                     "a route of timeslot " + std::to_string(p.timeslot) + " from " + from +
                         " (the service keeps the routes of four timeslots)");
        node->timeslot = p.timeslot;
    }
    size_t free = node->entries.size() - 1; // a full node gives up its last entry
    for (size_t i = 0; i < node->entries.size(); ++i)
        if (!node->entries[i].used) {
            free = i;
            break;
        }
    // A repeated request for the same route is not merged with the earlier one: it takes an entry
    // of its own, and a later request with enable 0 removes both.
    Entry& e = node->entries[free];
    if (e.used)
        closedBy_[Key(e.request.cpuID, e.request.channel, e.request.timeslot)] = "a sixth route of timeslot " +
            std::to_string(p.timeslot) + " from " + from + " (the service keeps five routes a timeslot)";
    // Also clears the port, the streaming flag and the fed count of an evicted route, so that
    // releasing its old port cannot touch the new one.
    e = Entry();
    ++made_;
    e.used = true;
    e.request = p;
    // Must follow the eviction note above: if the evicted route had this same key, the route is
    // open again and no closing reason may remain.
    closedBy_.erase(Key(p.cpuID, p.channel, p.timeslot));
    dropped_.erase(Key(p.cpuID, p.channel, p.timeslot));
    auto counted = totals_.find(Key(p.cpuID, p.channel, p.timeslot));
    // Totals run on across the lives of a route. With 120 packets counted before this request and
    // 150 later, tables() reports 30.
    e.packetsBefore = counted == totals_.end() ? 0 : counted->second.packets;
}

bool RouteLedger::channelInUse(unsigned chan) const
{
    std::lock_guard<std::mutex> lock(m_);
    for (const Node& n : nodes_)
        for (const Entry& e : n.entries)
            if (e.used && e.request.channel == chan)
                return true;
    return false;
}

uint64_t RouteLedger::routesMade() const
{
    std::lock_guard<std::mutex> lock(m_);
    return made_;
}

RouteLedger::Json RouteLedger::tables(const AudioBase& service, const FpgaDriver& driver) const
{
    std::lock_guard<std::mutex> lock(m_);
    return tablesLocked(service, driver);
}

// The caller holds m_. It is separate from tables() because top() needs the same document while
// already holding that mutex, which cannot be locked twice by one thread.
RouteLedger::Json RouteLedger::tablesLocked(const AudioBase& service, const FpgaDriver& driver) const
{
    std::map<int, uint32_t> granted; // by timeslot
    // Several driver channels may share a timeslot, so their groups are combined: 0x1 and 0x4 give
    // 0x5.
    for (const FpgaDriver::Channel& c : driver.channels())
        granted[c.slot] |= c.groups;
    Json scaling = Json::array();
    for (const auto& s : OutputRoute::Scaling)
        scaling.push_back(s.load(std::memory_order_relaxed));
    Json inputs = Json::array();
    for (const InputRoute* r : service.InRoute) {
        // An absent input route and one with a negative channel number both come out as null, and
        // the array keeps one element per route so that top() can index it.
        const int32_t chan = r ? r->ChannelNo.load() : -1;
        inputs.push_back({{"channel", chan < 0 ? Json(nullptr) : Json(chan)}});
    }
    // From the copy alone: the service's own table is its command task's, which may be changing it (and
    // freeing its routes) right now, on behalf of any client.
    Json outputs = Json::array();
    for (size_t n = 0; n < nodes_.size(); ++n) {
        const Node& node = nodes_[n];
        for (size_t i = 0; i < node.entries.size(); ++i) {
            const Entry& e = node.entries[i];
            if (!e.used)
                continue;
            const OUTPUT_ROUTE& r = e.request;
            auto counted = totals_.find(Key(r.cpuID, r.channel, r.timeslot));
            const uint64_t packets = counted == totals_.end() ? 0 : counted->second.packets - e.packetsBefore;
            outputs.push_back({{"node", int(n)},
                               {"entry", int(i)},
                               {"timeslot", node.timeslot},
                               {"processor", int(r.cpuID)},
                               {"channel", int(r.channel)},
                               {"length", int(r.length)},
                               {"decimation", int(r.decimation)},
                               {"typecode", uint32_t(r.typecode)},
                               {"scale", OutputRoute::Scaling[node.timeslot].load(std::memory_order_relaxed)},
                               {"group", granted.count(node.timeslot) ? granted[node.timeslot] : 0u},
                               {"packets", packets}});
        }
    }
    Json doc;
    doc["scaling"] = scaling;
    doc["input_routes"] = inputs;
    doc["output_routes"] = outputs;
    return doc;
}

RouteLedger::Json RouteLedger::top(const AudioBase& service, const FpgaDriver& driver, uint64_t asker)
{
    std::lock_guard<std::mutex> lock(m_);
    const Json doc = tablesLocked(service, driver);
    const double t = monotonic();
    // Each stream's peak since any asker last asked goes to every asker's peaks now, not with every packet.
    for (auto& total : totals_) {
        Figures& f = total.second;
        if (f.recentPeak <= 0)
            continue;
        // Must come before this asker's own peaks are read below. Handing the peak to every look
        // before zeroing it lets one asker clear its window without hiding a loud packet from
        // another.
        for (auto& other : looks_) {
            double& p = other.second.peaks[total.first];
            p = std::max(p, f.recentPeak);
        }
        f.recentPeak = 0;
    }
    // What passed since this asker's last look: the totals less those it saw then.
    auto look = looks_.find(asker);
    const bool first = look == looks_.end();
    const double since = first ? started_ : look->second.at;
    // The fallback of one second keeps the rates below from dividing by zero when no time has
    // passed.
    const double seconds = t > since ? t - since : 1.0;
    std::map<Key, Figures> span;
    for (const auto& total : totals_) {
        // On a first look the copy stays as it is, with the all-time peak, which matches a span
        // that begins at started_.
        Figures f = total.second;
        if (!first) {
            auto then = look->second.totals.find(total.first);
            if (then != look->second.totals.end()) {
                // With 500 packets at the last look, 620 now and 2 seconds between, the rate comes
                // out as 60 a second. A stream that was not there at the last look keeps its full
                // totals.
                f.packets -= then->second.packets;
                f.samples -= then->second.samples;
                f.sumSquares = std::max(0.0, f.sumSquares - then->second.sumSquares);
            }
            auto peak = look->second.peaks.find(total.first);
            // A stream missing from the peaks has had no sample other than zero since the last
            // look.
            f.peak = peak == look->second.peaks.end() ? 0.0 : peak->second;
        }
        span[total.first] = f;
    }
    // Replaces the old snapshot only after the span has been computed from it. For a new asker
    // this creates the look, which collects peaks from now on.
    Look& now = looks_[asker];
    now.at = t;
    now.totals = totals_;
    now.peaks.clear();

    // Half of full scale gives about -6.02. Zero becomes null because its logarithm is minus
    // infinity, which JSON cannot express.
    auto dbfs = [](double v) { return v > 0 ? Json(20.0 * std::log10(v / kFullScale)) : Json(nullptr); };
    Json outputs = Json::array();
    for (Json r : doc["output_routes"]) {
        const Key key(r["processor"].get<int>(), r["channel"].get<int>(), r["timeslot"].get<int>());
        const auto f = span.find(key);
        const Figures none;
        const Figures& figures = f == span.end() ? none : f->second;
        const auto drops = dropped_.find(key);
        r["packets_per_second"] = double(figures.packets) / seconds;
        r["samples_per_second"] = double(figures.samples) / seconds;
        r["last_timestamp"] = figures.lastTimestamp;
        r["peak_dbfs"] = dbfs(figures.peak);
        r["rms_dbfs"] = dbfs(figures.samples ? std::sqrt(figures.sumSquares / double(figures.samples)) : 0.0);
        r["dropped"] = drops == dropped_.end() ? 0 : drops->second;
        outputs.push_back(r);
    }
    Json inputs = Json::array();
    for (int n = 0; n < 4; ++n) {
        const Json& channel = doc["input_routes"][size_t(n)]["channel"];
        // An input route's blocks are the packets sent to the service's own processor on its
        // channel, added up over all timeslots.
        uint64_t blocks = 0;
        if (!channel.is_null())
            for (const auto& f : span)
                if (std::get<0>(f.first) == simbus::serviceCpu() && std::get<1>(f.first) == channel.get<int>())
                    blocks += f.second.packets;
        inputs.push_back({{"route", n},
                          {"channel", channel},
                          {"blocks_per_second", double(blocks) / seconds},
                          {"datagrams", driver.datagramCount(FpgaDriver::kFirstRouteProtocol + n)}});
    }
    return Json{{"seconds", seconds},
                {"output_routes", outputs},
                {"input_routes", inputs},
                {"bus_dropped", simbus::droppedMessages()},
                {"socket_dropped", socketDropped_}};
}

void RouteLedger::clientDropped(const BusSocketServer::Client&, const DispatcherHdr* msg)
{
    std::lock_guard<std::mutex> lock(m_);
    // Counted before the filter below, so dropped messages that are not audio are in this total
    // too.
    ++socketDropped_;
    if (msg->cmd.word() != (kAudio | AUD_DATA) || msg->length < AUDIO_DATA_HDR_WORDS)
        return;
    const auto* data = reinterpret_cast<const PPC_AUDIO_DATA_MSG*>(msg);
    ++dropped_[Key(msg->dst, data->Audio.Chan, data->Audio.SourceSlot)];
}

void RouteLedger::streaming(unsigned processor, unsigned channel, unsigned timeslot, uint32_t port)
{
    std::lock_guard<std::mutex> lock(m_);
    for (Node& n : nodes_)
        if (n.timeslot == int(timeslot))
            // The latest entry of that route: a full node hands its last entry to the newest route.
            for (size_t i = n.entries.size(); i-- > 0;) {
                Entry& e = n.entries[i];
                // Skipping entries that already stream lets two entries for the same route each
                // get a port of their own.
                if (e.used && !e.streaming && e.request.cpuID == processor && e.request.channel == channel) {
                    e.streaming = true;
                    e.port = port;
                    e.fed = 0;
                    return;
                }
            }
}

// Ends the expectation of packets but leaves the route in the table, which only route commands
// change. A port whose entry was already removed matches nothing.
void RouteLedger::released(uint32_t port)
{
    std::lock_guard<std::mutex> lock(m_);
    for (Node& n : nodes_)
        for (Entry& e : n.entries)
            if (e.streaming && e.port == port)
                e.streaming = false;
}

std::vector<RouteLedger::Expected> RouteLedger::feed(unsigned processor, unsigned timeslot, uint64_t samples)
{
    std::lock_guard<std::mutex> lock(m_);
    std::vector<Expected> out;
    for (Node& n : nodes_) {
        if (n.timeslot != int(timeslot))
            continue;
        for (Entry& e : n.entries) {
            if (!e.streaming || e.request.cpuID != processor)
                continue;
            Expected x;
            x.timeslot = timeslot;
            x.channel = e.request.channel;
            x.length = e.request.length;
            x.decimation = e.request.decimation;
            // Taking the difference of two running totals carries the remainder over: feeding 200
            // samples three times at length 256, decimation 1, gives 0, 1 and 1 packets.
            const uint64_t before = packets_from(e.fed, x.length, x.decimation);
            e.fed += samples;
            x.packets = packets_from(e.fed, x.length, x.decimation) - before;
            out.push_back(x);
        }
    }
    return out;
}

void RouteLedger::clientSent(const BusSocketServer::Client& client, const DispatcherHdr* msg)
{
    OUTPUT_ROUTE r;
    // Requests for another processor's routes are left out here, so they are not closed when this
    // connection goes.
    if (msg->dst != simbus::serviceCpu() || !output_route_record(msg, r) || r.cpuID != client.cpu)
        return;
    std::lock_guard<std::shared_mutex> lock(clientsM_);
    // This follows the connection's own requests alone: a route the service evicts stays listed
    // until the connection closes it, departs or keep() takes it out.
    const std::pair<uint8_t, uint8_t> key(r.timeslot, r.channel);
    if (r.enable == 0) {
        auto c = clients_.find(client.id);
        if (c != clients_.end())
            c->second.erase(key);
    } else {
        clients_[client.id][key] = r;
    }
}

void RouteLedger::clientDeparted(const BusSocketServer::Client& client, const BusSocketServer::ClientSend& send)
{
    {
        // Done first and in its own scope, because a connection without routes returns early below
        // and its look must go too.
        std::lock_guard<std::mutex> lock(m_);
        looks_.erase(client.id);
    }
    std::map<std::pair<uint8_t, uint8_t>, OUTPUT_ROUTE> open;
    {
        std::lock_guard<std::shared_mutex> lock(clientsM_);
        auto c = clients_.find(client.id);
        if (c == clients_.end())
            return;
        // Moved out so that clientsM_ is free during the sends: a send can run deliverTo() on this
        // thread, which takes that lock.
        open.swap(c->second);
        clients_.erase(c);
    }
    for (auto& route : open) {
        OUTPUT_ROUTE closing = route.second;
        closing.enable = 0;
        const std::vector<uint32_t> payload = output_route_words(closing);
        // One buffer holds the header and then the payload, and the length set below counts both
        // in words. It lives for this pass of the loop, so hdr is valid no longer than that.
        std::vector<be_u32> words(sizeof(DispatcherHdr) / 4 + payload.size());
        DispatcherHdr* hdr = new (words.data()) DispatcherHdr(client.cpu);
        hdr->dst = simbus::serviceCpu();
        hdr->length = uint16_t(words.size());
        hdr->cmd = DispatcherCmd(AUDIO_SYSTEM, AUD_OUTPUT_ROUTE);
        for (size_t k = 0; k < payload.size(); ++k)
            words[sizeof(DispatcherHdr) / 4 + k] = payload[k];
        send(hdr);
        std::lock_guard<std::mutex> lock(m_);
        ++routesClosed_;
    }
}

// Afterwards clientDeparted() finds nothing to close for this route. A connection left with no
// other route is again delivered every audio packet, as deliverTo() treats an empty list.
void RouteLedger::keep(unsigned processor, unsigned timeslot, unsigned channel)
{
    std::lock_guard<std::shared_mutex> lock(clientsM_);
    const std::pair<uint8_t, uint8_t> key{uint8_t(timeslot), uint8_t(channel)};
    for (auto& c : clients_) {
        auto route = c.second.find(key);
        if (route != c.second.end() && route->second.cpuID == processor)
            c.second.erase(route);
    }
}

std::set<unsigned> RouteLedger::channelsOf(uint64_t id) const
{
    std::shared_lock<std::shared_mutex> lock(clientsM_);
    std::set<unsigned> out;
    auto c = clients_.find(id);
    if (c != clients_.end())
        for (const auto& route : c->second)
            out.insert(route.first.second);
    return out;
}

uint64_t RouteLedger::routesClosed() const
{
    // This counter is under m_, although it belongs to the connections' routes, because
    // clientDeparted() raises it after letting go of clientsM_.
    std::lock_guard<std::mutex> lock(m_);
    return routesClosed_;
}

bool RouteLedger::deliverTo(const BusSocketServer::Client& client, const DispatcherHdr* msg) const
{
    if (msg->cmd.word() != (kAudio | AUD_DATA) || msg->length < AUDIO_DATA_HDR_WORDS)
        return true;
    const auto* data = reinterpret_cast<const PPC_AUDIO_DATA_MSG*>(msg);
    std::shared_lock<std::shared_mutex> lock(clientsM_);
    auto c = clients_.find(client.id);
    if (c == clients_.end() || c->second.empty())
        return true;
    // With just slot 9, channel 2 open, a packet of slot 9, channel 3 is held back.
    return c->second.count(std::make_pair(uint8_t(data->Audio.SourceSlot), uint8_t(data->Audio.Chan))) != 0;
}

BusSocketServer::ClientHooks RouteLedger::clientHooks()
{
    // Each hook captures this object by pointer, so the ledger must outlive whatever holds the
    // hooks.
    BusSocketServer::ClientHooks hooks;
    hooks.deliver = [this](const BusSocketServer::Client& c, const DispatcherHdr* msg) { return deliverTo(c, msg); };
    hooks.sent = [this](const BusSocketServer::Client& c, const DispatcherHdr* msg) { clientSent(c, msg); };
    hooks.departed = [this](const BusSocketServer::Client& c, const BusSocketServer::ClientSend& send) {
        clientDeparted(c, send);
    };
    hooks.dropped = [this](const BusSocketServer::Client& c, const DispatcherHdr* msg) { clientDropped(c, msg); };
    return hooks;
}
