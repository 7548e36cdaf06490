// The simulator's one record of the service's output routes, whoever asked for them.
//
// The service keeps in its output route table what a route is (timeslot, channel, processor) but not
// everything a person or a client asks about (length, decimation, type code, packets sent, who opened
// it). The ledger learns those the way any bus client could: one tap, an endpoint of the service's
// processor, receives the route commands as the service does, in the same order, and keeps a copy of
// the route table by the table's own rules (the service's acceptance check included); endpoints of
// every processor count the AUD_DATA messages that pass, on their senders' threads. From that one copy it answers
// - which channels are in use, for the channel a client claims ("channel" request);
// - the route tables for the state words and the "routes" and "top" requests, from the copy alone (the
//   service's own table is its command task's: it changes, and frees routes, while a client asks);
// - the routes the simulator's own client endpoint expects packets from;
// - per bus socket connection, the routes it opened to its own processor, closed for it once it goes
//   (a connection is not visible on the bus, so the socket server tells the ledger what each sends).
//
// A stand-in feature of the simulator: nothing here is reachable by the service.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <shared_mutex>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "audio.h"
#include "bus_socket.h"
#include "dispatcher.h"

class AudioBase;
class FpgaDriver;

class RouteLedger {
public:
    using Json = nlohmann::ordered_json;

    // Starts the tap at the service's processor and the AUD_DATA counters at every processor.
    RouteLedger();
    ~RouteLedger();
    RouteLedger(const RouteLedger&) = delete;
    RouteLedger& operator=(const RouteLedger&) = delete;

    // -- channel claims
    // A route of the table streams on `chan` (to any processor). Closing a route closes every route of its
    // timeslot on that channel, whoever opened it: a channel must be one client's.
    bool channelInUse(unsigned chan) const;

    // -- the route tables
    // Routes the service was asked to make that it starts (each registers with the driver).
    uint64_t routesMade() const;
    // The route tables of `service` in the keys of the state document: "scaling", "input_routes",
    // "output_routes", the output routes as the copy has them. Any thread may ask at any time; they hold
    // everything sent once the bus has delivered it. A route's group is what `driver` granted to its
    // timeslot (the route keeps its own in its task).
    Json tables(const AudioBase& service, const FpgaDriver& driver) const;
    // The routes' figures for `audioctl top`, as `asker` (a bus socket client; 0: the simulator itself)
    // sees them: "seconds" (the span they cover: since that asker last asked; its first look covers the
    // time since the ledger started), "output_routes" (the tables' with packets_per_second,
    // samples_per_second, last_timestamp, peak_dbfs, rms_dbfs (null for silence), and "dropped": the
    // route's packets the bus socket dropped for clients that did not keep up, since the route was made),
    // "input_routes" (route, channel, blocks_per_second of AUD_DATA for its channel, datagrams the driver
    // took), "bus_dropped" (messages the bus itself dropped) and "socket_dropped" (messages the bus socket
    // dropped for its clients, of every route and none).
    Json top(const AudioBase& service, const FpgaDriver& driver, uint64_t asker = 0);

    // -- what became of one route
    // Whether the route to (`processor`, `channel`, `timeslot`) is in the table; when it is not but was,
    // `closedBy` says what closed it last ("AUD_CLEAR_ROUTE from processor 3", "a route of timeslot 9:
    // the service keeps routes of four timeslots", ...), so that its client can say so.
    bool routeOpen(unsigned processor, unsigned channel, unsigned timeslot, std::string* closedBy) const;

    // -- the routes a client endpoint of the simulator expects packets from
    struct Expected {
        unsigned timeslot = 0;
        unsigned channel = 0;
        unsigned length = 0;
        unsigned decimation = 0;
        uint64_t packets = 0; // packets the samples fed so far complete
    };
    // The route of the table to (`processor`, `channel`, `timeslot`) streams: it registered as driver port
    // `port` and joined its group. From now on it is expected to send packets of what its slot is fed.
    void streaming(unsigned processor, unsigned channel, unsigned timeslot, uint32_t port);
    // The driver saw `port` released: its route sends nothing more.
    void released(uint32_t port);
    // Feeds `samples` of `timeslot` to the streaming routes to `processor`; gives, per route, the packets
    // it sends for them (as Expected::packets: those added by these samples).
    std::vector<Expected> feed(unsigned processor, unsigned timeslot, uint64_t samples);

    // -- bus socket connections (BusSocketServer::ClientHooks)
    // A connection's message before it goes on the bus: a route it opens or closes on the service for its
    // own processor. A route it asks for another processor belongs to that processor's clients.
    void clientSent(const BusSocketServer::Client& client, const DispatcherHdr* msg);
    // A connection went: each route it opened to itself and did not close is closed as it would have
    // closed it, by the same request with enable 0, sent through `send` (whether the service built the
    // route or not).
    void clientDeparted(const BusSocketServer::Client& client, const BusSocketServer::ClientSend& send);
    // The route of `timeslot` on `channel` to `processor` that a connection opened belongs to the
    // instrument from now on (a restored state's): it is not closed when that connection goes. A route no
    // connection holds (one to another processor than its opener's) is the instrument's already.
    void keep(unsigned processor, unsigned timeslot, unsigned channel);
    // The channels of the routes connection `id` opened and has not closed.
    std::set<unsigned> channelsOf(uint64_t id) const;
    // Routes closed for connections that left them open.
    uint64_t routesClosed() const;
    // A message the bus socket dropped for `client`, counted for "top": an AUD_DATA message by its route
    // (its processor, channel and timeslot).
    void clientDropped(const BusSocketServer::Client& client, const DispatcherHdr* msg);
    // Whether the bus sends connection `client`'s endpoint a message at all. A connection that has routes
    // open to itself takes the AUD_DATA of those routes alone (by timeslot and channel), not every packet
    // of its processor; one that has none open takes every AUD_DATA, as a listener does. Every other
    // message goes. On the senders' threads (the route tasks among them), within their send: it takes
    // only the connections' own lock, for reading. The route is known here from the moment its request
    // is read (clientSent, before the request goes on the bus), so its first packet already finds it.
    bool deliverTo(const BusSocketServer::Client& client, const DispatcherHdr* msg) const;
    // The hooks that feed this ledger and filter what each connection is delivered.
    BusSocketServer::ClientHooks clientHooks();

private:
    struct Entry {
        bool used = false;
        OUTPUT_ROUTE request{};     // what made it
        uint64_t packetsBefore = 0; // of its (processor, channel, timeslot) when it was made
        uint32_t port = 0;          // its driver registration, once it streams
        bool streaming = false;
        uint64_t fed = 0; // samples of its slot fed since it streams
    };
    struct Node {
        int timeslot = -1;
        std::array<Entry, 5> entries;
        int count() const;
    };
    using Key = std::tuple<int, int, int>; // processor, channel, timeslot
    struct Figures {
        uint64_t packets = 0;
        uint64_t samples = 0;
        double peak = 0;       // largest magnitude
        double recentPeak = 0; // largest magnitude since any asker of "top" last asked
        double sumSquares = 0;
        uint32_t lastTimestamp = 0;
    };

    class Tap : public DispatcherCallback {
    public:
        Tap(RouteLedger& l, bool commands) : l_(l), commands_(commands) {}

    protected:
        int callback(const DispatcherHdr* msg) override;

    private:
        RouteLedger& l_;
        bool commands_;
    };

    void routeCommand(const DispatcherHdr* msg);
    void audioData(const DispatcherHdr* msg);
    void removeRoutes(Node& node, int channel, const std::string& why);
    Json tablesLocked(const AudioBase& service, const FpgaDriver& driver) const;

    mutable std::mutex m_;
    std::array<Node, 4> nodes_;
    // Why each route that was closed went, until one of the same key is made again (bounded by the keys
    // routes ever had).
    std::map<Key, std::string> closedBy_;
    uint64_t made_ = 0;
    // Each stream's figures since the ledger started (the peak of all time), and what each asker of
    // "top" saw when it last asked, with each stream's peak since: every asker's span is its own, so
    // that one asking often (the panel) cuts no window short for another. Askers that went are
    // forgotten. The peaks since each look are brought up to date whenever anyone asks (from each
    // stream's recentPeak), so that a packet costs one stream's figures whoever watches.
    struct Look {
        double at = 0;
        std::map<Key, Figures> totals; // totals_ then
        std::map<Key, double> peaks;   // since then
    };
    std::map<Key, Figures> totals_;
    std::map<uint64_t, Look> looks_;
    double started_ = 0;
    // The bus socket's drops: per stream since its route was last made, and in all.
    std::map<Key, uint64_t> dropped_;
    uint64_t socketDropped_ = 0;
    // Per connection, the routes it opened to itself by (timeslot, channel), with the request that did.
    // Under a lock of its own, which every sender to a connection's processor takes for reading, for each
    // connection, with every message.
    mutable std::shared_mutex clientsM_;
    std::map<uint64_t, std::map<std::pair<uint8_t, uint8_t>, OUTPUT_ROUTE>> clients_;
    uint64_t routesClosed_ = 0;
    Tap commandTap_{*this, true};
    Tap dataTap_{*this, false};
    std::vector<Dispatcher*> endpoints_;
    std::vector<std::pair<Dispatcher*, DispatcherHandle*>> subscriptions_;
};
