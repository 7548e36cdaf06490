// The simulator's record of the service's routes, for its "routes" request and the state words.
//
// The service keeps in its output route table what a route is (timeslot, channel, processor) but not
// everything a person asks about (length, decimation, type code, packets sent). The simulator learns
// those the way any bus client could: an endpoint of the service's processor receives the same route
// commands as the service, in the same order, and keeps a copy of the route table by the table's own
// rules; endpoints of every processor count the AUD_DATA messages that pass. The table is read
// from the service itself; the copy only adds the words it does not keep, where both agree.
//
// A stand-in feature of the simulator: nothing here is reachable by the service.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "dispatcher.h"

class AudioBase;
class FpgaDriver;

class RouteWatch {
public:
    // Starts watching the bus of this process: route commands to the service's processor, AUD_DATA
    // to every processor.
    RouteWatch();
    ~RouteWatch();
    RouteWatch(const RouteWatch&) = delete;
    RouteWatch& operator=(const RouteWatch&) = delete;

    // The route tables of `service` as the "routes" request replies them (JSON: scaling, input_routes,
    // output_routes, in the keys of the state document). Call it between commands: once the service
    // has applied everything it was sent. A route's group is what `driver` granted to its timeslot:
    // the route keeps its own in its task, which is not to be read from here.
    std::string tables(const AudioBase& service, const FpgaDriver& driver) const;

    // Routes the service was asked to make since the watch began (each registers with the driver).
    uint64_t routesMade() const;

    // A live view of the routes for `audioctl top` (JSON): "seconds" (the span the figures cover: the
    // last second or so), "output_routes" (the table's routes with packets_per_second,
    // samples_per_second, last_timestamp, peak_dbfs and rms_dbfs; null for silence), "input_routes"
    // (route, channel, blocks_per_second of AUD_DATA for its channel, datagrams the driver took) and
    // "bus_dropped" (messages the bus could not take).
    std::string top(const AudioBase& service, const FpgaDriver& driver);

private:
    struct Entry {
        bool used = false;
        int timeslot = 0;
        int processor = 0;
        int channel = 0;
        int length = 0;
        int decimation = 0;
        uint32_t typecode = 0;
        uint64_t packetsBefore = 0; // of its (processor, channel, timeslot) when it was made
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
        double peak = 0; // largest magnitude
        double sumSquares = 0;
        uint32_t lastTimestamp = 0;
    };

    class Tap : public DispatcherCallback {
    public:
        Tap(RouteWatch& w, bool commands) : w_(w), commands_(commands) {}

    protected:
        int callback(const DispatcherHdr* msg) override;

    private:
        RouteWatch& w_;
        bool commands_;
    };

    void routeCommand(const DispatcherHdr* msg);
    void audioData(const DispatcherHdr* msg);
    void removeRoutes(Node& node, int channel);

    mutable std::mutex m_;
    std::array<Node, 4> nodes_;
    std::map<Key, uint64_t> packets_;
    uint64_t made_ = 0;
    std::map<Key, Figures> window_; // this window's figures per stream
    std::map<Key, Figures> last_;   // the last full window's
    double windowStart_ = 0;
    double lastSeconds_ = 0;
    Tap commandTap_{*this, true};
    Tap dataTap_{*this, false};
    std::vector<Dispatcher*> endpoints_;
    std::vector<std::pair<Dispatcher*, DispatcherHandle*>> subscriptions_;
};
