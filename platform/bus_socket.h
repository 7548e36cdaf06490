// The bus on a local socket: other programs become endpoints of a processor of this process's bus.
//
// A BusSocketServer listens on a UNIX domain socket (SOCK_SEQPACKET, so that each packet keeps its
// boundaries). Every connection is one bus endpoint: after its hello the server opens an endpoint of the
// named processor with a subscription that receives everything, passes every message delivered there
// to the connection and sends on the bus every message the connection sends.
//
// The wire format is in bus_wire.h.
//
// Bad input never reaches the bus. A connection whose first packet is no valid hello, or that sends
// none in time (Limits::helloTimeoutMs), is closed. Once connected, a packet too short for its tag, an
// unknown tag, a second hello or a malformed message is dropped and counted; the connection stays.
//
// A client that does not read must not hold up the bus's delivery: each connection queues at most
// Limits::queuedMessages packets (and Limits::queuedBytes) beyond what its socket holds; further
// messages are dropped and counted, and the client learns the count from a "LOST" packet as soon as its
// queue has room again. All connections together hold at most Limits::queuedBytesTotal: past it the
// connection holding the most loses its newest messages first (counted and told the same way), so that
// many stalled readers cannot take the memory of the process, and a reader that keeps up, holding next
// to nothing, loses nothing.
//
// Connections share the limit fairly: at most Limits::connections at once, of which at most
// Limits::withoutHello have not said their hello yet, at most Limits::withoutHelloPerPeer of them from
// one process. Past either share the connection of that kind that has waited longest for its hello is
// closed to make room (a client that says hello at once is never that one), so that a flood of silent
// connections cannot lock out a client that says hello.
//
// Extra requests are the owner's business (the simulator answers them: tools/audio-sim/sim_requests.h);
// the server hands their text to the ExtraHandler on a thread of its own, one request at a time, and
// sends each connection its replies in the order of its requests. Without a handler every request
// fails. A reply is a text and whether the request succeeded; what the text holds is the owner's.
//
// Only the user who started the server gets in: the socket file is created with mode 0600, and a
// connection whose peer has another user id (root's, say) is turned away. A hello naming the service's
// own processor is refused.
//
// What a connection's messages mean is the owner's business too: the server reads no command. The owner
// may watch each connection through ClientHooks: what it sends, that it went (the simulator closes the
// output routes a client left open), and which messages the bus sends it at all.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "bus_wire.h"
#include "dispatcher.h"

class BusSocketServer {
public:
    struct ExtraReply {
        bool ok = true;
        std::string text;
    };
    // Called on the server's request thread, one request at a time. An exception derived from
    // std::exception becomes a failed reply with its what().
    using ExtraHandler = std::function<ExtraReply(const std::string& request)>;

    struct Limits {
        size_t queuedMessages = 4096;        // per connection, beyond what its socket holds
        size_t queuedBytes = 16u << 20;      // per connection
        size_t queuedBytesTotal = 64u << 20; // all connections together; past it the largest holder loses
        size_t connections = 64;             // at once; past it one without a hello makes room, or the new one goes
        size_t withoutHello = 32;            // of those, still without a hello (the rest keep room for clients)
        size_t withoutHelloPerPeer = 8;      // of those, from one process (the peer's pid)
        size_t requestsInFlight = 16;        // per connection; further requests fail at once
        // What a connection's bus endpoint may hold undelivered: its callback only queues for the
        // connection, so a backlog there means an overloaded machine, and forty stalled readers held
        // their endpoints' full queues, hundreds of megabytes. Its drops count as the connection's.
        size_t endpointHeldBytes = 1u << 20;
        int helloTimeoutMs = 10000; // a connection that says no hello within this is closed
    };

    struct Stats {
        uint64_t accepted = 0;      // connections accepted
        uint64_t refused = 0;       // connections closed for a bad or missing hello, or one too many
        uint64_t toBus = 0;         // messages of clients sent on the bus
        uint64_t fromBus = 0;       // delivered messages queued for clients (waitForStats is not woken for it)
        uint64_t dropped = 0;       // packets not queued (or taken back) because a client's queue, or all, was full
        uint64_t rejected = 0;      // malformed packets of connected clients, dropped
        uint64_t requests = 0;      // extra requests answered
        size_t clients = 0;         // connections holding a bus endpoint now
        size_t queuedBytes = 0;     // held for all connections now, beyond what their sockets hold
        size_t queuedBytesPeak = 0; // the most that was ever held at once
    };

    // One connection that has said its hello: `id` is never reused within a server.
    struct Client {
        uint64_t id = 0;
        uint8_t cpu = 0;       // the processor its hello named
        bool ownAudio = false; // its hello asked for the audio of its own routes only (bus_wire.h)
    };
    // Sends a message on the bus from a connection's endpoint.
    using ClientSend = std::function<void(const DispatcherHdr* msg)>;
    struct ClientHooks {
        // On the connection thread, with each well-formed message a client sends, just before it goes on
        // the bus.
        std::function<void(const Client&, const DispatcherHdr* msg)> sent;
        // Once a client has gone (for whatever reason; on the connection thread, or on the thread that
        // destroys the server), while its endpoint is still open: what the owner sends through `send`
        // leaves from that endpoint, before it closes. The owner's state must outlive the server.
        std::function<void(const Client&, const ClientSend& send)> departed;
        // With each message sent to the client's processor, on the sender's thread within its send,
        // before the bus copies or queues it for the client: false keeps it from the client (not counted
        // as lost), at no further cost. Unset: every message goes to it. Several senders call it at once:
        // it must be quick, never block on anything a sender may hold, and never use the bus
        // (simbus::Accepts).
        std::function<bool(const Client&, const DispatcherHdr* msg)> deliver;
        // With each delivered message that was dropped for a client (counted in its "LOST"), on whichever
        // thread dropped it, no lock of the server's held. Must be quick and not block.
        std::function<void(const Client&, const DispatcherHdr* msg)> dropped;
        // When set, answers the extra requests in place of the ExtraHandler (on the request thread, one
        // at a time), knowing which client asked: what it starts for that client can end with it. A
        // client may have gone by the time its request is answered (connected() tells).
        std::function<ExtraReply(const Client& from, const std::string& request)> request;
    };

    // Listens on `path` (mode 0600). A stale socket file (one nobody listens on) is replaced; anything
    // else at `path` (a file, a directory, a live socket) makes this throw std::runtime_error.
    explicit BusSocketServer(const std::string& path, ExtraHandler extras = ExtraHandler());
    BusSocketServer(const std::string& path, ExtraHandler extras, const Limits& limits);
    BusSocketServer(const std::string& path, ExtraHandler extras, const Limits& limits, ClientHooks hooks);
    // Closes every connection and its endpoint, stops the threads and removes the socket file. A
    // request being answered is waited for: the handler must return.
    ~BusSocketServer();

    BusSocketServer(const BusSocketServer&) = delete;
    BusSocketServer& operator=(const BusSocketServer&) = delete;

    const std::string& path() const;
    Stats stats() const;
    // Whether client `id` is still connected. False from before its departed hook runs, so that what is
    // started for it afterwards can tell it went.
    bool connected(uint64_t id) const;
    // Waits until `done` holds for the statistics (checked at every change). False on timeout.
    bool waitForStats(const std::function<bool(const Stats&)>& done, int timeout_ms) const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};
