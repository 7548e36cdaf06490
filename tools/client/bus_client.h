// The client side of the bus socket (platform/bus_wire.h): a program that is an endpoint of one
// processor of a running simulator's bus.
//
// One thread at a time. Bus messages are byte vectors in the bus's own layout (big-endian words,
// header first).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "bus_wire.h"

class BusClient {
public:
    BusClient() = default;
    ~BusClient();
    BusClient(const BusClient&) = delete;
    BusClient& operator=(const BusClient&) = delete;

    // Connects to the socket at `path` as an endpoint of processor `cpu` (1..7) and waits for the
    // server's acceptance: from then on every message sent to `cpu` reaches receive(). A server of
    // another user (root's excepted) is left before anything is sent. False with error() set.
    bool connect(const std::string& path, uint8_t cpu, int timeout_ms = 10000);
    void close();
    bool connected() const { return fd_ >= 0; }

    // A descriptor that becomes readable when the program is to stop (a signal handler writes to a
    // pipe): from then on no wait of this client outlasts it, neither for the server nor for room in
    // the socket. A wait it ends is Interrupted (a request or send fails with interrupted() true). The
    // descriptor is only looked at, never read.
    void stopWaitingOn(int fd) { stopFd_ = fd; }
    // The last failure was a wait that the stop descriptor ended.
    bool interrupted() const { return interrupted_; }
    // The server went (it closed the connection, or died): nothing more is sent or received.
    bool serverGone() const { return serverGone_; }
    // What ends the work after a stop (a route closed, a capture ended) may still wait, each wait at
    // most `graceMs`: a server that answers at once is told, one that does not cannot hold us up.
    void finishing(int graceMs) { graceMs_ = graceMs; }

    uint8_t cpu() const { return cpu_; }
    // The processor the simulator's service runs on, as the server announced it.
    uint8_t serviceCpu() const { return serviceCpu_; }

    // Sends a complete bus message: max(16, header `length` * 4) bytes; anything else is refused here.
    bool send(const std::vector<uint8_t>& message);
    // Sends command `commandWord` from this endpoint to `dst` with `payload` words.
    bool sendCommand(uint8_t dst, uint32_t commandWord, const std::vector<uint32_t>& payload);

    enum class Status { Message, Lost, Timeout, Closed, Interrupted };
    // Waits up to `timeout_ms` (-1: without limit) for the next message delivered to this endpoint.
    // Lost: messages were lost at this point of the stream (lost() counts them). Interrupted: a signal
    // arrived while waiting, so that the caller can look at its flags.
    Status receive(std::vector<uint8_t>& message, int timeout_ms);

    struct Reply {
        bool ok = false;
        std::string text;
    };
    // Sends an extra request and waits for its reply; messages that arrive meanwhile are kept for
    // receive(). False (error() set) when no reply came: closed, timed out or interrupted.
    bool request(const std::string& text, Reply& reply, int timeout_ms = 30000);

    // Keeps only the AUD_DATA messages of the routes this client opened: once a channel is kept, audio of
    // any channel not kept (another client's route to the same processor) is dropped on arrival. The
    // audio block's channel says whose a packet is.
    void keepAudioOf(uint8_t channel, bool keep);
    // Asks, at the next connect, to be sent only the audio of the routes this client opens (none while it
    // has opened none); the server's filter saves both sides the packets keepAudioOf would drop.
    void askOwnAudioOnly() { helloFlags_ |= bussocket::kHelloOwnAudio; }

    // Messages meant for this endpoint that were lost: dropped by the server for a client that did not
    // keep up, or by this client while it waited for a reply and kept too many.
    uint64_t lost() const { return lost_; }
    const std::string& error() const { return error_; }

private:
    enum class Got { Message, Reply, Lost, Other, Timeout, Closed, Interrupted };
    Got next(int timeout_ms);
    bool someoneElses() const;
    bool sendPacket(const char* tag, const void* body, size_t bytes);
    bool fail(const std::string& why);
    bool gone();

    bool stopping() const;
    // The descriptor a wait looks at besides the socket (-1 none), and how long it may wait.
    int stopWatch() const { return graceMs_ > 0 ? -1 : stopFd_; }
    int bounded(int timeout_ms) const;

    int fd_ = -1;
    int stopFd_ = -1;
    int graceMs_ = 0;
    uint8_t helloFlags_ = 0;
    bool interrupted_ = false;
    bool serverGone_ = false;
    uint8_t cpu_ = 0;
    uint8_t serviceCpu_ = 0;
    uint64_t lost_ = 0;
    std::string error_;
    std::vector<uint8_t> buffer_;           // room for the largest packet
    std::vector<uint8_t> packet_;           // the packet last received
    std::deque<std::vector<uint8_t>> kept_; // messages that arrived while a reply was awaited
    bool ownAudioOnly_ = false;
    bool ownChannels_[256] = {};
};

// The socket a simulator listens on, and its clients connect to, when none is named:
// $XDG_RUNTIME_DIR/audio-sim.sock, else audio-sim.sock in /tmp/audio-sim.UID, a directory of this user's
// alone (made, mode 0700, when `create`). Empty, with `error` set, when that directory is anything else.
std::string default_bus_socket(bool create, std::string* error);

// A bus message of `commandWord` from `src` to `dst` with `payload` words.
std::vector<uint8_t> make_bus_message(uint8_t src, uint8_t dst, uint32_t commandWord,
                                      const std::vector<uint32_t>& payload);
// Word k of a message (0 beyond its end).
uint32_t message_word(const std::vector<uint8_t>& message, size_t k);

// An AUD_DATA message taken apart.
struct AudioPacket {
    uint8_t src = 0;
    uint8_t dst = 0;
    uint16_t length = 0; // header `length`, words
    uint32_t command = 0;
    uint32_t sampleRate = 0;
    uint8_t chan = 0;
    uint8_t sourceSlot = 0;
    uint16_t len = 0; // Len as the packet says
    uint32_t format = 0;
    int32_t maxValue = 0;
    uint32_t timestamp = 0;
    std::vector<int32_t> samples; // the samples it carries: at most Len, at most what `length` holds
};
// False when `message` is no AUD_DATA message or too short for its audio block.
bool parse_audio_packet(const std::vector<uint8_t>& message, AudioPacket& out);
