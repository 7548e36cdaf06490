/*
 * Connects to a simulator's Unix socket, exchanges tagged packets with it, and builds and takes
 * apart big-endian bus messages. Outgoing traffic passes through sendPacket(), and incoming
 * traffic through next(), which leaves one packet in packet_ and classifies it for the loops of
 * connect(), receive() and request(). connect() has to come first, since sending and waiting need
 * fd_. Bus messages that arrive while request() waits go to kept_, and receive() hands those out
 * before it looks at the socket. A stop descriptor, softened by a grace time, can cut the waits
 * short.
 */
#include "bus_client.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "audio_msgs.h"
#include "bus_wire.h"

namespace {

constexpr char kSocketName[] = "audio-sim.sock";

// A client busy waiting for a reply keeps this many messages for later; beyond it they count as lost.
constexpr size_t kKeptLimit = 65536;

// The monotonic clock keeps a change of the wall clock from stretching or cutting a timeout.
long long nowMs()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (long long)t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

// What is left of `timeout_ms` counted from `start` (-1 stays -1).
int leftMs(int timeout_ms, long long start)
{
    if (timeout_ms < 0)
        return -1;
    // With a timeout of 500 and 120 ms gone, 380 remain; after 600 ms the result is 0, not -120,
    // because poll() would take a negative value as no limit.
    const long long left = timeout_ms - (nowMs() - start);
    return left < 0 ? 0 : int(left);
}

uint32_t beWord(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

} // namespace

std::string default_bus_socket(bool create, std::string* error)
{
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime && runtime[0] == '/')
        return std::string(runtime) + "/" + kSocketName;
    // A directory of this user's alone, so that nobody else can put a socket where ours is looked for.
    const std::string dir = "/tmp/audio-sim." + std::to_string(::geteuid());
    // EEXIST is accepted because an earlier run may have made the directory; the checks below
    // decide whether it is used.
    if (create && ::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        if (error)
            *error = "cannot make " + dir + ": " + std::strerror(errno);
        return std::string();
    }
    struct stat st;
    // lstat() does not follow a symbolic link, so a link at this name fails the directory test
    // below instead of leading elsewhere.
    if (::lstat(dir.c_str(), &st) != 0) {
        if (errno == ENOENT && !create)
            return dir + "/" + kSocketName; // nobody listens there: connecting says so
        if (error)
            *error = "cannot look at " + dir + ": " + std::strerror(errno);
        return std::string();
    }
    // The mask 077 covers group and others: 0700 leaves 0 and passes, 0755 leaves 055 and is
    // refused.
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
        if (error)
            *error = dir + " is not a directory of this user's alone (mode 0700): not using it";
        return std::string();
    }
    return dir + "/" + kSocketName;
}

BusClient::~BusClient() { close(); }

// May be called repeatedly, as fd_ is -1 after the first time. Undelivered messages in kept_ are
// dropped, while lost_, error_ and serverGone_ stay readable.
void BusClient::close()
{
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
    kept_.clear();
}

namespace {

// The server is always the simulator: its going away is what a person sees, not a failed call.
const char* const kServerStopped = "the simulator stopped (it closed the connection)";

} // namespace

// Clears interrupted_, so a caller that reports an interruption sets the flag after this call, not
// before. The constant false lets callers write "return fail(...)".
bool BusClient::fail(const std::string& why)
{
    error_ = why;
    interrupted_ = false;
    return false;
}

// Closes before recording the failure; serverGone_ outlives close() and is reset by the next
// connect().
bool BusClient::gone()
{
    close();
    fail(kServerStopped);
    serverGone_ = true;
    return false;
}

// A poll() with timeout 0 only looks. Nothing is read, so the descriptor stays readable and later
// calls give the same answer.
bool BusClient::stopping() const
{
    if (stopFd_ < 0)
        return false;
    pollfd p{stopFd_, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
}

// With a grace of 200 and a stop pending, -1 and 5000 both become 200 while 50 stays 50. Before
// the stop, or without a grace, the timeout passes unchanged.
int BusClient::bounded(int timeout_ms) const
{
    if (graceMs_ <= 0 || !stopping())
        return timeout_ms;
    return timeout_ms < 0 || timeout_ms > graceMs_ ? graceMs_ : timeout_ms;
}

bool BusClient::connect(const std::string& path, uint8_t cpu, int timeout_ms)
{
    close();
    serverGone_ = false;
    sockaddr_un addr;
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    // A path as long as sun_path is refused too, because the copy below includes the terminating
    // zero.
    if (path.empty() || path.size() >= sizeof addr.sun_path)
        return fail("socket path '" + path + "' is empty or too long");
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);

    // SOCK_SEQPACKET keeps packet boundaries: one send() arrives as one recv(), so no length
    // framing is needed.
    fd_ = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd_ < 0)
        return fail(std::string("socket: ") + std::strerror(errno));
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        // The text is taken before close(), which may change errno.
        const std::string why = std::strerror(errno);
        close();
        return fail("cannot connect to " + path + ": " + why);
    }
    // Whoever can put a socket at the path could answer in the simulator's name: only our own user's
    // server (or root's) hears anything from us, the hello included.
    ucred peer;
    socklen_t peerBytes = sizeof peer;
    if (::getsockopt(fd_, SOL_SOCKET, SO_PEERCRED, &peer, &peerBytes) != 0) {
        const std::string why = std::strerror(errno);
        close();
        return fail("cannot tell who serves " + path + ": " + why);
    }
    if (peer.uid != ::geteuid() && peer.uid != 0) {
        close();
        return fail("the server at " + path + " belongs to user " + std::to_string(peer.uid) +
                    ", not to you: nothing was sent");
    }
    const uint8_t hello[4] = {bussocket::kVersion, cpu, helloFlags_, 0};
    // A server that turns us away at once may have closed before the hello: its refusal says why.
    const bool helloSent = sendPacket(bussocket::kHello, hello, sizeof hello);
    // Reported only if the hello failed and the connection then ends without a refusal to read.
    const std::string sendError = error_;
    cpu_ = cpu;

    // One start time serves the whole handshake, so packets that are neither acceptance nor
    // refusal are skipped without extending the wait.
    const long long start = nowMs();
    for (;;) {
        const Got got = next(leftMs(timeout_ms, start));
        if (got == Got::Interrupted) {
            // An ordinary signal does not end the handshake; only a readable stop descriptor does.
            if (!stopping())
                continue;
            close();
            fail("interrupted");
            interrupted_ = true;
            return false;
        }
        if (got == Got::Timeout) {
            close();
            return fail("no answer from " + path);
        }
        if (got == Got::Closed) {
            close();
            return fail(helloSent ? "the server at " + path + " closed the connection" : sendError);
        }
        if (bussocket::hasTag(packet_.data(), packet_.size(), bussocket::kAccepted) && packet_.size() >= 8) {
            serviceCpu_ = packet_[6];
            return true;
        }
        if (bussocket::hasTag(packet_.data(), packet_.size(), bussocket::kRefused)) {
            const std::string why(packet_.begin() + 4, packet_.end());
            close();
            return fail("the server refused: " + why);
        }
    }
}

bool BusClient::sendPacket(const char* tag, const void* body, size_t bytes)
{
    if (fd_ < 0)
        return fail("not connected");
    if (bytes > bussocket::kMaxMessageBytes)
        return fail("too large to send");
    // Tag and body go into one buffer because they must leave in a single send() to form one
    // packet.
    std::vector<uint8_t> p(bussocket::kTagBytes + bytes);
    std::memcpy(p.data(), tag, bussocket::kTagBytes);
    if (bytes)
        std::memcpy(p.data() + bussocket::kTagBytes, body, bytes);
    for (;;) {
        // A server that is slow to take what we send holds us up, as a full socket should; but only
        // until the program is to stop.
        if (::send(fd_, p.data(), p.size(), MSG_NOSIGNAL | MSG_DONTWAIT) >= 0)
            return true;
        if (errno == EINTR)
            continue;
        if (errno == EPIPE || errno == ECONNRESET || errno == ENOTCONN) {
            // Still open: what the server said before it went (a refusal, say) is there to read.
            fail(kServerStopped);
            // Unlike gone(), this leaves fd_ open, which lets connect() still read a refusal after
            // a failed hello.
            serverGone_ = true;
            return false;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            return fail(std::string("send: ") + std::strerror(errno));
        // During a grace time stopWatch() gives -1, and poll() then gets the socket alone;
        // otherwise the already readable stop descriptor would end each wait at once.
        const int watch = stopWatch();
        pollfd fds[2] = {{fd_, POLLOUT, 0}, {watch, POLLIN, 0}};
        const int ready = ::poll(fds, watch >= 0 ? 2 : 1, bounded(-1));
        if (ready < 0 && errno != EINTR)
            return fail(std::string("poll: ") + std::strerror(errno));
        // A result of 0 is possible only when bounded() set a limit, so it means that the grace
        // time ran out.
        if (ready == 0 || (ready > 0 && watch >= 0 && (fds[1].revents & POLLIN))) {
            fail("interrupted");
            interrupted_ = true;
            return false;
        }
    }
}

bool BusClient::send(const std::vector<uint8_t>& message)
{
    // The size test comes first because the second test reads bytes 2 and 3, the header's length
    // in words: 00 05 there asks for 20 bytes.
    if (message.size() < bussocket::kHeaderBytes ||
        message.size() != bussocket::messageBytes(uint16_t(message[2] << 8 | message[3])))
        return fail("not a complete bus message");
    return sendPacket(bussocket::kMessage, message.data(), message.size());
}

bool BusClient::sendCommand(uint8_t dst, uint32_t commandWord, const std::vector<uint32_t>& payload)
{
    // The header holds the length in 16 bits and counts its own 4 words, which leaves at most
    // 65531 for the payload.
    if (4 + payload.size() > 0xFFFF)
        return fail("too many payload words");
    return send(make_bus_message(cpu_, dst, commandWord, payload));
}

// Takes at most one packet per call. packet_ is replaced only when something was received, so
// callers use it only after a result that stands for a packet.
BusClient::Got BusClient::next(int timeout_ms)
{
    if (fd_ < 0)
        return Got::Closed;
    const int watch = stopWatch();
    pollfd fds[2] = {{fd_, POLLIN, 0}, {watch, POLLIN, 0}};
    const int ready = ::poll(fds, watch >= 0 ? 2 : 1, bounded(timeout_ms));
    const pollfd& p = fds[0];
    if (ready < 0)
        return errno == EINTR ? Got::Interrupted : Got::Closed;
    if (ready == 0)
        return Got::Timeout;
    // To stop comes first: a server that keeps sending must not keep us.
    if (watch >= 0 && (fds[1].revents & POLLIN))
        return Got::Interrupted;
    if (buffer_.size() != bussocket::kMaxPacketBytes)
        buffer_.resize(bussocket::kMaxPacketBytes);
    // poll() can also wake for a hangup with nothing to read; MSG_DONTWAIT keeps recv() from
    // blocking then.
    ssize_t got = ::recv(fd_, buffer_.data(), buffer_.size(), MSG_DONTWAIT);
    // A server that closed without reading everything leaves ECONNRESET ahead of what it sent last.
    if (got < 0 && errno == ECONNRESET)
        got = ::recv(fd_, buffer_.data(), buffer_.size(), MSG_DONTWAIT);
    if (got < 0) {
        if (errno == EINTR)
            return Got::Interrupted;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return (p.revents & (POLLHUP | POLLERR)) ? Got::Closed : Got::Other;
        return Got::Closed;
    }
    // Zero bytes alone may be an empty packet on this kind of socket, so the end is recognised by
    // the hangup or error flag beside it.
    if (got == 0 && (p.revents & (POLLHUP | POLLERR)))
        return Got::Closed;
    packet_.assign(buffer_.begin(), buffer_.begin() + got);
    const uint8_t* d = packet_.data();
    if (bussocket::hasTag(d, packet_.size(), bussocket::kMessage))
        return Got::Message;
    if (bussocket::hasTag(d, packet_.size(), bussocket::kReply) ||
        bussocket::hasTag(d, packet_.size(), bussocket::kReplyError))
        return Got::Reply;
    if (bussocket::hasTag(d, packet_.size(), bussocket::kLost) && packet_.size() >= 8) {
        // The server's count follows the tag as a big-endian word: 00 00 00 05 adds 5 to lost_.
        lost_ += beWord(d + 4);
        return Got::Lost;
    }
    return Got::Other;
}

void BusClient::keepAudioOf(uint8_t channel, bool keep)
{
    // The first call turns the filter on even when `keep` is false; with no channel kept, all
    // audio is then dropped. The choices survive close() and a new connect().
    ownAudioOnly_ = true;
    ownChannels_[channel] = keep;
}

// The packet last received is audio of a route this client did not open.
bool BusClient::someoneElses() const
{
    // Offsets are counted from the start of packet_, where the tag still precedes the bus header.
    // The channel lies behind the command word, so one size test covers both reads.
    const size_t at = bussocket::kTagBytes;
    const size_t chan = at + sizeof(DispatcherHdr) + offsetof(AUDIO_DATA, Chan);
    if (!ownAudioOnly_ || packet_.size() <= chan)
        return false;
    const uint32_t dataWord = uint32_t(AUDIO_SYSTEM) << 24 | AUD_DATA;
    if (beWord(packet_.data() + at + 12) != dataWord)
        return false;
    return !ownChannels_[packet_[chan]];
}

BusClient::Status BusClient::receive(std::vector<uint8_t>& message, int timeout_ms)
{
    // Kept messages arrived before anything still in the socket, so delivering them first
    // preserves the order. They are returned without waiting, whatever the timeout.
    if (!kept_.empty()) {
        message = std::move(kept_.front());
        kept_.pop_front();
        return Status::Message;
    }
    const long long start = nowMs();
    for (;;) {
        switch (next(leftMs(timeout_ms, start))) {
        case Got::Message:
            if (someoneElses())
                break;
            message.assign(packet_.begin() + bussocket::kTagBytes, packet_.end());
            return Status::Message;
        case Got::Timeout:
            return Status::Timeout;
        case Got::Closed:
            // The descriptor stays open and error_ is untouched here, unlike in request(), which
            // ends through gone().
            serverGone_ = true;
            return Status::Closed;
        case Got::Interrupted:
            return Status::Interrupted;
        case Got::Lost:
            return Status::Lost;
        case Got::Reply:
        case Got::Other:
            break; // a reply nobody waits for any more, or a notice
        }
    }
}

bool BusClient::request(const std::string& text, Reply& reply, int timeout_ms)
{
    if (!sendPacket(bussocket::kRequest, text.data(), text.size()))
        return false;
    const long long start = nowMs();
    for (;;) {
        switch (next(leftMs(timeout_ms, start))) {
        case Got::Reply:
            // An error reply also returns true: the result says that an answer came, and reply.ok
            // whether it was a good one.
            reply.ok = bussocket::hasTag(packet_.data(), packet_.size(), bussocket::kReply);
            reply.text.assign(packet_.begin() + bussocket::kTagBytes, packet_.end());
            return true;
        case Got::Message:
            if (someoneElses())
                break;
            // When the limit is reached the new message is dropped and counted, and the older ones
            // stay in order.
            if (kept_.size() < kKeptLimit)
                kept_.emplace_back(packet_.begin() + bussocket::kTagBytes, packet_.end());
            else
                ++lost_;
            break;
        case Got::Timeout:
            return fail("no reply to '" + text + "'");
        case Got::Closed:
            return gone();
        case Got::Interrupted:
            fail("interrupted");
            interrupted_ = true;
            return false;
        // next() has already added the count; receive() will not report this loss as Status::Lost,
        // so it shows only in lost().
        case Got::Lost:
        case Got::Other:
            break;
        }
    }
}

std::vector<uint8_t> make_bus_message(uint8_t src, uint8_t dst, uint32_t commandWord,
                                      const std::vector<uint32_t>& payload)
{
    const size_t words = 4 + payload.size();
    std::vector<uint8_t> m(words * 4, 0);
    auto put = [&](size_t k, uint32_t v) {
        m[4 * k] = uint8_t(v >> 24);
        m[4 * k + 1] = uint8_t(v >> 16);
        m[4 * k + 2] = uint8_t(v >> 8);
        m[4 * k + 3] = uint8_t(v);
    };
    // From 2 to 1 with 3 payload words, the message has 7 words (28 bytes) and word 0 is
    // 0x02010007. Words 1 and 2 stay zero. sendCommand() checks beforehand that the count fits the
    // 16 bits.
    put(0, uint32_t(src) << 24 | uint32_t(dst) << 16 | uint32_t(words & 0xFFFF));
    put(3, commandWord);
    for (size_t k = 0; k < payload.size(); ++k)
        put(4 + k, payload[k]);
    return m;
}

uint32_t message_word(const std::vector<uint8_t>& message, size_t k)
{
    return 4 * k + 4 <= message.size() ? beWord(message.data() + 4 * k) : 0;
}

bool parse_audio_packet(const std::vector<uint8_t>& message, AudioPacket& out)
{
    const uint32_t dataWord = uint32_t(AUDIO_SYSTEM) << 24 | AUD_DATA;
    const size_t headerWords = (sizeof(DispatcherHdr) + sizeof(AUDIO_DATA)) / 4;
    if (message.size() < 4 * headerWords || message_word(message, 3) != dataWord)
        return false;
    const uint32_t w0 = message_word(message, 0);
    out.src = uint8_t(w0 >> 24);
    out.dst = uint8_t(w0 >> 16);
    out.length = uint16_t(w0);
    // Without this test the subtraction for `carried` could wrap below zero. `out` is already
    // partly filled when false is returned here.
    if (out.length < headerWords)
        return false;
    out.command = message_word(message, 3);
    out.sampleRate = message_word(message, 4);
    const uint32_t w5 = message_word(message, 5);
    out.chan = uint8_t(w5 >> 24);
    out.sourceSlot = uint8_t(w5 >> 16);
    out.len = uint16_t(w5);
    out.format = message_word(message, 6) >> 8;
    out.maxValue = int32_t(message_word(message, 7));
    out.timestamp = message_word(message, 8);
    // Samples are limited by the header length, the bytes present and Len. If headerWords is 9, a
    // complete message of length 137 carries 128 samples, and a Len of 100 cuts them to 100.
    size_t carried = std::min(size_t(out.length), message.size() / 4) - headerWords;
    const size_t n = std::min(carried, size_t(out.len));
    out.samples.resize(n);
    for (size_t i = 0; i < n; ++i)
        out.samples[i] = int32_t(message_word(message, headerWords + i));
    return true;
}
