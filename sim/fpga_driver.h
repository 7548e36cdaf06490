// The simulated FPGA audio driver: the peer at port 0 of the netlink protocols 24 and 26..29 of one
// simulated instrument (one instrument root).
//
// It lives in the process of a test or of the simulator. Protocols 26..29 carry the input routes'
// sample blocks: the driver takes every datagram at once and records it. Protocol 24 carries channel
// registration and release requests, which the driver answers as the test scripts it (or by a default
// policy), and the sample frames that the driver multicasts to the groups it granted.
//
// Everything a test waits for has a wait call on a condition, with a time-out only as a safety net.
// The driver's own threads are joined and its rendezvous files removed by the destructor.
#pragma once

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class FpgaDriver {
public:
    static constexpr int kRegistrationProtocol = 24;
    static constexpr int kFirstRouteProtocol = 26;
    static constexpr int kLastRouteProtocol = 29;
    static constexpr int kDefaultTimeoutMs = 10000;

    // Starts the driver for the current instrument root (instrument_root()) or for `root`. Every
    // protocol is present and taking datagrams. Throws std::runtime_error when the rendezvous cannot be
    // set up (for instance when another driver already serves that root).
    FpgaDriver();
    explicit FpgaDriver(const std::string& root);
    // Stops the threads, closes the sockets and removes the driver's rendezvous files.
    ~FpgaDriver();

    FpgaDriver(const FpgaDriver&) = delete;
    FpgaDriver& operator=(const FpgaDriver&) = delete;

    const std::string& root() const;

    // ---------------------------------------------------------------------------------------------
    // Presence of each protocol (24 and 26..29)

    // An absent protocol has no driver at all, as when no kernel module provides it: opening a socket
    // of that protocol fails (EPROTONOSUPPORT). Turning it present again restores it, taking datagrams.
    void setAbsent(int protocol, bool absent);
    // A protocol that does not take datagrams refuses every send to port 0 at once (ECONNREFUSED);
    // sockets can still be opened and bound.
    void setTaking(int protocol, bool taking);
    // Makes every bind of a socket of `protocol` fail with `err` (EPERM by default, as a protocol that
    // lets no unprivileged socket bind), until allowBinds.
    void refuseBinds(int protocol, int err = EPERM);
    void allowBinds(int protocol);
    // Makes every send of an empty datagram, on any protocol, fail with ENODATA, as newer kernels do
    // (this machine's 6.x); older kernels deliver it, as the driver does by default.
    void refuseEmptyDatagrams(bool refuse);

    // ---------------------------------------------------------------------------------------------
    // Protocols 26..29: what the input routes sent

    struct Datagram {
        uint32_t port = 0;          // port id of the sending socket
        uint64_t seq = 0;           // arrival order among everything the driver received
        size_t length = 0;          // length as sent (bytes beyond 256 KiB are not kept)
        std::vector<uint8_t> bytes; // the datagram
    };

    size_t datagramCount(int protocol) const;
    // Waits until at least `n` datagrams have arrived on `protocol` since start (or the last clear).
    bool waitForDatagrams(int protocol, size_t n, int timeout_ms = kDefaultTimeoutMs) const;
    // Waits until at least `n` datagrams have arrived on 26..29 together.
    bool waitForRouteDatagrams(size_t n, int timeout_ms = kDefaultTimeoutMs) const;
    std::vector<Datagram> datagrams(int protocol) const;
    // The i-th datagram of `protocol` (0 = first); an empty record if there is none (or it is no
    // longer kept).
    Datagram datagram(int protocol, size_t i) const;
    void clearDatagrams(int protocol);
    // With recording off, datagrams are counted (and handed to the sink) but not kept: for runs that
    // move more data than memory should hold.
    void setRecording(bool on);
    // While recording, every datagram is kept (the default), or with `n` > 0 only the latest of each
    // protocol: at least `n` and at most 2 * `n`; datagrams() then holds the kept ones.
    void keepLatestDatagrams(size_t n);
    // Called on the driver's intake thread for every datagram of 26..29, just before it is counted.
    using DatagramSink = std::function<void(int protocol, uint32_t port, const uint8_t* data, size_t length)>;
    void setDatagramSink(DatagramSink sink);

    // ---------------------------------------------------------------------------------------------
    // Protocol 24: registration and release requests

    struct Request {
        uint8_t type = 0;  // byte 4: 2 register, 3 release, anything else is recorded and ignored
        uint8_t chan = 0;  // byte 5
        uint32_t pid = 0;  // bytes 12..15, host order
        uint32_t port = 0; // port id of the sending socket
        uint64_t seq = 0;  // arrival order among everything the driver received
        size_t length = 0; // length of the request datagram (a request shorter than 16 bytes is
                           // recorded with the fields it holds and not answered)
        std::vector<uint8_t> bytes;
        int replyType = -1; // byte 4 of the reply once it has been sent; -1 before (or never)
    };

    // What the driver does with one request.
    struct Answer {
        enum class When { Now, Late, Never };
        When when = When::Now;
        bool refuse = false;                      // reply type 5 (register) or 7 (release)
        int type = -1;                            // explicit reply type; -1: the request's own type when accepting
        bool slotGroup = true;                    // register: grant groupForSlot(chan); release: group 0
        uint32_t group = 0;                       // granted group bits when slotGroup is false
        size_t length = 16;                       // reply datagram length; above 16 the reply is padded with zeros
        std::vector<std::vector<uint8_t>> before; // datagrams sent to the requester before the reply
        bool overrunFirst = false;                // overrun() the requester before anything is sent
        int receiveError = 0;                     // instead of a reply: the requester's receive fails so
        int delayMs = 0;                          // sent this long after the request arrived

        static Answer accept() { return Answer(); }
        static Answer accept(uint32_t groupBits)
        {
            Answer a;
            a.slotGroup = false;
            a.group = groupBits;
            return a;
        }
        static Answer refused()
        {
            Answer a;
            a.refuse = true;
            return a;
        }
        // No reply: the requester's next receive fails with `err`, as with a socket error.
        static Answer failingReceive(int err)
        {
            Answer a;
            a.receiveError = err;
            return a;
        }
        static Answer never()
        {
            Answer a;
            a.when = When::Never;
            return a;
        }
        Answer& withType(uint8_t t)
        {
            type = t;
            return *this;
        }
        Answer& withLength(size_t bytes)
        {
            length = bytes;
            return *this;
        }
        // Sent `ms` milliseconds after the request arrived (answers go out in the order of the requests).
        Answer& slow(int ms)
        {
            delayMs = ms;
            return *this;
        }
        Answer& late()
        {
            when = When::Late;
            return *this;
        }
        Answer& after(std::vector<uint8_t> datagram)
        {
            before.push_back(std::move(datagram));
            return *this;
        }
        // The requester's queue overruns first (frames lost on their way to it); the reply waits, as
        // every send of the driver does, until the requester has read its queue empty.
        Answer& afterOverrun()
        {
            overrunFirst = true;
            return *this;
        }
    };

    // Scripts the answer to the next request of `requestType` (2 or 3) not yet scripted; answers are
    // used in the order they were pushed. Without a script the default answer applies.
    void pushAnswer(uint8_t requestType, const Answer& answer);
    // The answer to requests of `requestType` with no script left (initially Answer::accept()).
    void setDefaultAnswer(uint8_t requestType, const Answer& answer);
    // Group bits granted to timeslot `slot` by an answer with slotGroup (initially 1 << (slot % 32)).
    void setGroupForSlot(unsigned slot, uint32_t groupBits);
    uint32_t groupForSlot(unsigned slot) const;

    // Every request is kept (the default, for tests that look at them all), or with `n` > 0 only
    // the latest: at least `n` and at most 2 * `n` of them, for a session that runs for hours. Of a
    // request no longer kept, request(i) is an empty record; requests() holds the kept ones.
    void keepLatestRequests(size_t n);
    // Requests since start, whether kept or not; request(i) is the i-th of them (0 = first).
    size_t requestCount() const;
    bool waitForRequests(size_t n, int timeout_ms = kDefaultTimeoutMs) const;
    std::vector<Request> requests() const;
    Request request(size_t i) const;

    // Waits until the reply to request `i` has been sent; false when it has not within the time (held,
    // never answered, or no request `i` yet).
    bool waitForReply(size_t i, int timeout_ms = kDefaultTimeoutMs) const;

    // Replies (and the datagrams before them) actually sent so far.
    size_t answeredCount() const;
    bool waitForAnswered(size_t n, int timeout_ms = kDefaultTimeoutMs) const;

    // Late answers: requests whose answer is held until the test lets it go.
    size_t heldCount() const;
    bool waitForHeld(size_t n, int timeout_ms = kDefaultTimeoutMs) const;
    // Sends the held answer of request `i` (index into requests()); false if it holds none.
    bool releaseHeld(size_t i);
    // Sends every held answer, oldest first; returns how many.
    size_t releaseAllHeld();

    // Channels granted and not released, as the replies sent say (the table changes just before each
    // reply leaves, so a requester that has its reply never finds the table behind it).
    struct Channel {
        uint32_t port;
        uint8_t slot;
        uint32_t groups;
        std::chrono::steady_clock::time_point granted; // when its reply left
    };
    std::vector<Channel> channels() const;
    // Waits until exactly `n` channels are granted (0: every channel released).
    bool waitForChannels(size_t n, int timeout_ms = kDefaultTimeoutMs) const;

    // ---------------------------------------------------------------------------------------------
    // Protocol 24: sample frames

    struct Frame {
        uint32_t hdr = 0;
        uint32_t slot = 0;
        uint32_t smplrate = 48000;
        uint32_t numsamples = 0; // as carried in the frame, whatever samples holds
        uint32_t time0 = 0;
        uint32_t time1 = 0;
        std::vector<uint32_t> samples; // the first 384 are carried; the rest of the frame is zero

        static Frame of(uint32_t slot, uint32_t time0, std::vector<uint32_t> samples)
        {
            Frame f;
            f.slot = slot;
            f.time0 = time0;
            f.numsamples = uint32_t(samples.size());
            f.samples = std::move(samples);
            return f;
        }
    };

    // The 1576-byte datagram of a frame: a 16-byte netlink header, then the frame record, host order.
    static std::vector<uint8_t> frameBytes(const Frame& frame);

    // Sends `frame` once to every socket that is a member of any group in `groupBits` (protocol 24).
    // Returns the number of sockets it reached. A member whose queue is full (or that overran and has
    // not yet read its queue empty) is waited for, up to the overflow wait, so that a test gets every
    // frame it sends to a route that keeps receiving.
    size_t sendFrame(uint32_t groupBits, const Frame& frame);
    size_t sendFrame(uint32_t groupBits, uint32_t slot, uint32_t time0, const std::vector<uint32_t>& samples);
    // Raw datagrams of any length (an empty one included).
    size_t sendRawToGroups(int protocol, uint32_t groupBits, const void* data, size_t length);
    bool sendRawToPort(int protocol, uint32_t port, const void* data, size_t length);

    // How long a send waits for a receiver's queue to have room before it drops the datagram for that
    // receiver (default 2000 ms; 0 drops at once, as a real-time driver would). A drop is an overrun, as
    // the kernel reports it: the receiver's next receive fails with ENOBUFS (poll gives POLLERR before),
    // and nothing more is sent to it until it has read its queue empty (a send that waits, waits for that).
    void setOverflowWaitMs(int ms);
    // Datagrams dropped because a receiver had no room (or overrun() said so).
    uint64_t droppedCount() const;
    // Overruns the socket bound to `port` of `protocol` once it has taken everything the driver sent
    // it, as if the next datagram had found its queue full and been lost. False if no socket is bound
    // there, or it did not take what it was sent within the time.
    bool overrun(int protocol, uint32_t port, int timeout_ms = kDefaultTimeoutMs);
    // Waits until the socket has received its overrun's report (or other error) and a receive of its
    // since found nothing more to take: the reader has dealt with everything queued before.
    bool waitOverrunTaken(int protocol, uint32_t port, int timeout_ms = kDefaultTimeoutMs);

    // Port ids of the sockets of `protocol` that are members of any group in `groupBits`.
    std::vector<uint32_t> members(int protocol, uint32_t groupBits) const;
    // Waits until at least `n` sockets of `protocol` are members of any group in `groupBits`.
    bool waitForMembers(int protocol, uint32_t groupBits, size_t n, int timeout_ms = kDefaultTimeoutMs) const;
    // Waits until no socket of `protocol` is a member of any group in `groupBits`, and the driver has
    // closed what it kept to reach those that were.
    bool waitForNoMembers(int protocol, uint32_t groupBits, int timeout_ms = kDefaultTimeoutMs) const;

    // ---------------------------------------------------------------------------------------------
    // Real-time streaming, for the simulator

    // Fills `out` with `n` samples of timeslot `slot`, the first being sample number `first` of the
    // stream (counted from startStreaming). Called on the streaming thread.
    using SampleSource = std::function<void(uint8_t slot, uint64_t first, uint32_t* out, size_t n)>;
    // Sends each granted channel one frame of `samplesPerFrame` samples (at most 384) a period of
    // `periodUs` microseconds on its groups, time-stamped at 1041.674804687 units per sample: every
    // `framesPerWake` periods (1..kMaxFramesPerWake) the frames of those periods together, each member
    // its frames one after another, a frame never before its last sample is due. Frames that a member
    // has no room for are dropped. Replaces any streaming already running.
    // At period 0 nothing is sent on its own: each streamNext() sends the next frame.
    static constexpr unsigned kMaxFramesPerWake = 16;
    void startStreaming(unsigned samplesPerFrame, unsigned periodUs, SampleSource source, unsigned framesPerWake = 1);
    void stopStreaming();
    // Streaming at period 0: sends the next frame to each granted channel, waiting for a member's room
    // as sendFrame does, so that a test that steps the frames gets every one. Returns the number of
    // sockets reached (0 when streaming is not at period 0).
    size_t streamNext();

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};
