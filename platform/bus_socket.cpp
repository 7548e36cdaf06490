// The bus on a local socket (see bus_socket.h for the wire format).
//
// Two threads: the connection thread polls the listening socket, every connection and a wake-up
// eventfd, and does all socket I/O without ever blocking in it; the request thread runs the owner's
// handler for extra requests, which may take its time without holding up any connection.
//
// A connection's endpoint delivers on the sender (simbus::Delivery::OnSender): the route task that sends
// a packet runs the callback itself, which copies the message into the connection's bounded queue and
// wakes the connection thread; it never waits for the client, so no delivery thread need wake for it.
// What the owner keeps from a client (ClientHooks::deliver) the bus never sends its endpoint: the hook is
// the endpoint's filter, asked by each sender before the bus copies or queues anything for it.
// Locks, outermost first: the holders' mutex (which connections hold queued packets; taken by whoever
// must make room in the memory all connections share), a connection's mutex (its queue; never two at
// once but under the holders' mutex), the statistics mutex. No lock of ours is held while calling into
// the bus or the owner's hooks (but `deliver`, which the bus asks before any is taken).

#include "bus_socket.h"
#include "cancel_scope.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "sim_bus.h"
#include "sys_ids.h"

namespace {

using Clock = std::chrono::steady_clock;
using Packet = std::vector<uint8_t>;

// A client's reads per poll round: one that floods must not starve the others.
constexpr int kReadsPerRound = 64;
// What we ask of the kernel for each connection's send buffer; it caps the value at its own limit.
constexpr int kSocketBufferBytes = 1 << 20;

Packet makePacket(const char* tag, const void* body, size_t bytes)
{
    Packet p(bussocket::kTagBytes + bytes);
    std::memcpy(p.data(), tag, bussocket::kTagBytes);
    if (bytes)
        std::memcpy(p.data() + bussocket::kTagBytes, body, bytes);
    return p;
}

Packet textPacket(const char* tag, const std::string& text)
{
    return makePacket(tag, text.data(), std::min(text.size(), bussocket::kMaxMessageBytes));
}

std::string errnoText(const std::string& what) { return what + ": " + std::strerror(errno); }

void closeQuietly(int fd)
{
    if (fd >= 0)
        ::close(fd);
}

sockaddr_un socketAddress(const std::string& path)
{
    sockaddr_un addr;
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof addr.sun_path)
        throw std::runtime_error("socket path '" + path + "' is empty or longer than " +
                                 std::to_string(sizeof addr.sun_path - 1) + " bytes");
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    return addr;
}

struct Connection;

} // namespace

struct BusSocketServer::Impl {
    Impl(const std::string& p, ExtraHandler handler, Limits l, ClientHooks h)
        : path(p), extras(std::move(handler)), limits(l), hooks(std::move(h))
    {
    }

    void start();
    void stop();

    // Connection thread.
    void run();
    void acceptAll();
    bool makeRoomForSilent(pid_t peer);
    bool closeLongestSilent(bool onePeer, pid_t peer);
    void remove(size_t index);
    bool readFrom(const std::shared_ptr<Connection>& c, short revents);
    bool handlePacket(const std::shared_ptr<Connection>& c, const uint8_t* p, size_t n);
    bool hello(Connection& c, const uint8_t* p, size_t n);
    void sendOnBus(Connection& c, const uint8_t* msg, size_t n);
    void request(const std::shared_ptr<Connection>& c, const uint8_t* text, size_t n);
    bool flush(Connection& c);
    bool flushQueue(Connection& c, std::vector<Packet>& tooLarge);
    void drop(Connection& c);
    int helloWaitMs() const;

    // Any thread.
    bool enqueue(Connection& c, Packet&& p, bool droppable);
    bool makeRoom(Connection& c, size_t bytes, std::vector<std::pair<Client, Packet>>& taken);
    void reportDropped(const Client& client, const Packet& p) const;
    void held(size_t bytes);
    void released(size_t bytes) { queuedTotal.fetch_sub(bytes, std::memory_order_relaxed); }
    void wake();
    template <typename F>
    void count(F&& change)
    {
        {
            std::lock_guard<std::mutex> lock(statsMutex);
            change(stats);
        }
        statsChanged.notify_all();
    }

    // Request thread.
    void serveRequests();

    const std::string path;
    const ExtraHandler extras;
    const Limits limits;
    const ClientHooks hooks;
    uint64_t lastClient = 0; // connection thread only
    int listenFd = -1;
    int wakeFd = -1;
    dev_t dev = 0;
    ino_t ino = 0;

    std::atomic<bool> stopping{false};
    std::vector<std::shared_ptr<Connection>> connections; // connection thread only (and stop, after it)
    std::thread connectionThread;
    // Word-aligned, so that the bus header of a message right after its tag is aligned too.
    std::vector<uint32_t> readBuffer;
    std::thread requestThread;

    struct Job {
        std::weak_ptr<Connection> connection;
        BusSocketServer::Client client;
        std::string text;
    };
    // The clients connected now, by id (any thread).
    mutable std::mutex liveMutex;
    std::set<uint64_t> live;
    std::mutex jobsMutex;
    std::condition_variable jobsChanged;
    std::deque<Job> jobs;
    bool jobsStop = false;

    // The connections whose queues count towards Limits::queuedBytesTotal, and the bytes they hold.
    std::mutex holdersMutex;
    std::vector<Connection*> holders;
    std::atomic<size_t> queuedTotal{0};
    std::atomic<size_t> queuedPeak{0};

    mutable std::mutex statsMutex;
    mutable std::condition_variable statsChanged;
    Stats stats;
    // Stats::fromBus, counted apart on the senders' threads: every packet for every client passes
    // there, and twenty route tasks sending at once queued on the stats lock for it. size_t, as the
    // 32-bit targets have no 64-bit atomics without libatomic.
    std::atomic<size_t> fromBus{0};
    Stats snapshot() const
    {
        Stats s = stats;
        s.fromBus = fromBus.load(std::memory_order_relaxed);
        s.queuedBytes = queuedTotal.load(std::memory_order_relaxed);
        s.queuedBytesPeak = queuedPeak.load(std::memory_order_relaxed);
        return s;
    }
};

namespace {

// One client connection and, after its hello, its bus endpoint.
struct Connection final : DispatcherCallback {
    Connection(BusSocketServer::Impl* s, int socket, pid_t from)
        : server(s), fd(socket), peer(from), since(Clock::now())
    {
    }

    int callback(const DispatcherHdr* msg) override
    {
        // The bus always delivers at least the header; a header claiming more brought that much.
        const size_t bytes = bussocket::messageBytes(msg->length);
        Packet p = makePacket(bussocket::kMessage, msg, bytes);
        if (Dispatcher* bus = Dispatcher::instance(msg))
            bus->release(msg);
        if (server->enqueue(*this, std::move(p), true))
            server->fromBus.fetch_add(1, std::memory_order_relaxed);
        return 0;
    }

    bool roomFor(size_t bytes) const
    {
        return out.size() < server->limits.queuedMessages && outBytes + bytes <= server->limits.queuedBytes;
    }

    // Tells the client how many messages it missed, once its queue has room again.
    void noteLost()
    {
        lost += lostOnBus.exchange(0, std::memory_order_relaxed);
        if (lost == 0 || !roomFor(0))
            return;
        const uint32_t n = lost > 0xFFFFFFFFu ? 0xFFFFFFFFu : uint32_t(lost);
        const uint8_t be[4] = {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)};
        push(makePacket(bussocket::kLost, be, sizeof be));
        lost -= n;
    }

    // The queue's bytes count in the connection's figure and in the server's total.
    void push(Packet&& p)
    {
        outBytes.fetch_add(p.size(), std::memory_order_relaxed);
        server->held(p.size());
        out.push_back(std::move(p));
    }
    // Bytes no longer held: sent, or taken back from the queue.
    void uncount(size_t bytes)
    {
        outBytes.fetch_sub(bytes, std::memory_order_relaxed);
        server->released(bytes);
    }
    void clearQueue()
    {
        server->released(outBytes.exchange(0, std::memory_order_relaxed));
        out.clear();
    }

    BusSocketServer::Impl* const server;
    const int fd;
    const pid_t peer; // the process that connected
    const Clock::time_point since;
    Dispatcher* endpoint = nullptr; // connection thread only
    // Which connection this is and the processor its hello named; set before its endpoint subscribes.
    BusSocketServer::Client client;

    std::mutex m; // guards everything below; outBytes is also read without it, to find the largest holder
    std::deque<Packet> out;
    std::atomic<size_t> outBytes{0};
    uint64_t lost = 0;
    // Dropped by the bus before our queue saw them; joins `lost`. 32 bits: the 32-bit targets have no
    // 64-bit atomics without libatomic.
    std::atomic<uint32_t> lostOnBus{0};
    size_t requestsPending = 0;
    bool gone = false;
    bool unwritable = false; // the client no longer reads; what it sends still counts
    bool flushing = false;   // the connection thread is sending what it took out of `out`
};

} // namespace

// ---------------------------------------------------------------------------------------------------
// Start and stop

void BusSocketServer::Impl::start()
{
    const sockaddr_un addr = socketAddress(path);

    struct stat st;
    if (::lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode))
            throw std::runtime_error(path + " exists and is not a socket; not replacing it");
        // A socket file nobody listens on is left over from a run that ended without cleaning up.
        int probe = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        if (probe < 0)
            throw std::runtime_error(errnoText("socket"));
        const int rc = ::connect(probe, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
        const int err = errno;
        ::close(probe);
        if (rc == 0 || err != ECONNREFUSED)
            throw std::runtime_error(path + " is in use by another program");
        if (::unlink(path.c_str()) != 0 && errno != ENOENT)
            throw std::runtime_error(errnoText("cannot remove the stale socket " + path));
    }

    listenFd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (listenFd < 0)
        throw std::runtime_error(errnoText("socket"));
    // The socket file is born with mode 0600: a chmod by path afterwards would follow whatever someone
    // put at the path meanwhile. The umask is the process's, so it is restored at once.
    const mode_t umaskBefore = ::umask(0177);
    const int bound = ::bind(listenFd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    const int bindErr = errno;
    ::umask(umaskBefore);
    if (bound != 0) {
        errno = bindErr;
        throw std::runtime_error(errnoText("cannot bind " + path));
    }
    if (::lstat(path.c_str(), &st) != 0) {
        const std::string why = errnoText("cannot look at " + path);
        ::unlink(path.c_str());
        throw std::runtime_error(why);
    }
    dev = st.st_dev;
    ino = st.st_ino;
    if (::listen(listenFd, 64) != 0) {
        const std::string why = errnoText("cannot listen on " + path);
        ::unlink(path.c_str());
        throw std::runtime_error(why);
    }

    wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd < 0) {
        const std::string why = errnoText("eventfd");
        ::unlink(path.c_str());
        throw std::runtime_error(why);
    }
    readBuffer.resize(bussocket::kMaxPacketBytes / 4);
    connectionThread = std::thread(&Impl::run, this);
    requestThread = std::thread(&Impl::serveRequests, this);
}

void BusSocketServer::Impl::stop()
{
    NoCancel noCancel;
    stopping = true;
    wake();
    if (connectionThread.joinable())
        connectionThread.join();
    {
        std::lock_guard<std::mutex> lock(jobsMutex);
        jobsStop = true;
    }
    jobsChanged.notify_all();
    if (requestThread.joinable())
        requestThread.join();

    for (const std::shared_ptr<Connection>& c : connections)
        drop(*c);
    connections.clear();
    holders.clear();
    closeQuietly(listenFd);
    listenFd = -1;
    // Only our own socket file: someone may have replaced it meanwhile.
    struct stat st;
    if (ino != 0 && ::lstat(path.c_str(), &st) == 0 && st.st_dev == dev && st.st_ino == ino)
        ::unlink(path.c_str());
    closeQuietly(wakeFd);
    wakeFd = -1;
}

// ---------------------------------------------------------------------------------------------------
// Connection thread

void BusSocketServer::Impl::wake()
{
    const uint64_t one = 1;
    // A full counter (never reached) or EAGAIN both mean a wake-up is pending anyway.
    ssize_t ignored = ::write(wakeFd, &one, sizeof one);
    (void)ignored;
}

void BusSocketServer::Impl::held(size_t bytes)
{
    const size_t now = queuedTotal.fetch_add(bytes, std::memory_order_relaxed) + bytes;
    size_t peak = queuedPeak.load(std::memory_order_relaxed);
    while (now > peak && !queuedPeak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
    }
}

// A bus message dropped for a client, told to the owner.
void BusSocketServer::Impl::reportDropped(const Client& client, const Packet& p) const
{
    if (hooks.dropped && bussocket::hasTag(p.data(), p.size(), bussocket::kMessage) &&
        p.size() >= bussocket::kTagBytes + bussocket::kHeaderBytes)
        hooks.dropped(client, reinterpret_cast<const DispatcherHdr*>(p.data() + bussocket::kTagBytes));
}

// Room for `bytes` more in what all connections hold, for a message to `c`: the messages last queued for
// the connection holding the most are taken back (into `taken`) until it fits. False when `c` holds the
// most itself: then the new message is the one to go. The largest holder is the reader furthest behind
// in bytes, the one whose queue caused the excess; a reader that merely paused but holds little keeps
// what it has, and taking from the largest frees the most for each message lost.
bool BusSocketServer::Impl::makeRoom(Connection& c, size_t bytes, std::vector<std::pair<Client, Packet>>& taken)
{
    std::lock_guard<std::mutex> holding(holdersMutex);
    while (queuedTotal.load(std::memory_order_relaxed) + bytes > limits.queuedBytesTotal) {
        Connection* largest = &c;
        for (Connection* h : holders)
            if (h->outBytes.load(std::memory_order_relaxed) > largest->outBytes.load(std::memory_order_relaxed))
                largest = h;
        if (largest == &c)
            return false;
        std::lock_guard<std::mutex> lock(largest->m);
        // Only bus messages: acceptances, replies and loss notices are owed.
        auto newest = std::find_if(largest->out.rbegin(), largest->out.rend(), [](const Packet& p) {
            return bussocket::hasTag(p.data(), p.size(), bussocket::kMessage);
        });
        if (newest == largest->out.rend())
            return false;
        auto at = std::next(newest).base();
        largest->uncount(at->size());
        taken.emplace_back(largest->client, std::move(*at));
        largest->out.erase(at);
        ++largest->lost;
        count([](Stats& s) { ++s.dropped; });
    }
    return true;
}

bool BusSocketServer::Impl::enqueue(Connection& c, Packet&& p, bool droppable)
{
    std::vector<std::pair<Client, Packet>> taken;
    const bool shared = !droppable ||
        queuedTotal.load(std::memory_order_relaxed) + p.size() <= limits.queuedBytesTotal ||
        makeRoom(c, p.size(), taken);
    for (const auto& t : taken)
        reportDropped(t.first, t.second);
    bool wasEmpty;
    {
        std::unique_lock<std::mutex> lock(c.m);
        if (c.gone || c.unwritable)
            return false;
        if (droppable && (!shared || !c.roomFor(p.size()))) {
            ++c.lost;
            count([](Stats& s) { ++s.dropped; });
            const Client client = c.client;
            lock.unlock();
            reportDropped(client, p);
            return false;
        }
        // A queue being sent is looked at again once the sending ends: no wake-up is needed for it.
        wasEmpty = c.out.empty() && !c.flushing;
        c.noteLost();
        c.push(std::move(p));
    }
    // The connection thread looks at every non-empty queue before it waits again.
    if (wasEmpty)
        wake();
    return true;
}

int BusSocketServer::Impl::helloWaitMs() const
{
    long wait = -1;
    const Clock::time_point now = Clock::now();
    for (const std::shared_ptr<Connection>& c : connections) {
        if (c->endpoint)
            continue;
        const long left =
            limits.helloTimeoutMs - long(std::chrono::duration_cast<std::chrono::milliseconds>(now - c->since).count());
        const long clipped = left < 0 ? 0 : left;
        if (wait < 0 || clipped < wait)
            wait = clipped;
    }
    return int(wait);
}

void BusSocketServer::Impl::run()
{
    pthread_setname_np(pthread_self(), "bus-socket");
    std::vector<pollfd> fds;
    std::vector<size_t> dead;
    while (!stopping) {
        fds.clear();
        fds.push_back(pollfd{wakeFd, POLLIN, 0});
        fds.push_back(pollfd{listenFd, POLLIN, 0});
        for (const std::shared_ptr<Connection>& c : connections) {
            short events = POLLIN;
            {
                std::lock_guard<std::mutex> lock(c->m);
                if (!c->out.empty())
                    events |= POLLOUT;
            }
            fds.push_back(pollfd{c->fd, events, 0});
        }
        const int ready = ::poll(fds.data(), fds.size(), helloWaitMs());
        if (ready < 0 && errno != EINTR)
            continue; // ENOMEM and the like pass; nothing here depends on one round
        if (fds[0].revents & POLLIN) {
            uint64_t value;
            ssize_t ignored = ::read(wakeFd, &value, sizeof value);
            (void)ignored;
        }
        if (stopping)
            break;

        const size_t polled = fds.size() - 2;
        dead.clear();
        const Clock::time_point now = Clock::now();
        for (size_t i = 0; i < polled; ++i) {
            const std::shared_ptr<Connection>& c = connections[i];
            const short revents = ready > 0 ? fds[2 + i].revents : 0;
            bool alive = true;
            if (revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL))
                alive = readFrom(c, revents);
            if (alive)
                alive = flush(*c);
            if (alive && !c->endpoint && now - c->since >= std::chrono::milliseconds(limits.helloTimeoutMs)) {
                count([](Stats& s) { ++s.refused; });
                alive = false;
            }
            if (!alive)
                dead.push_back(i);
        }
        for (auto it = dead.rbegin(); it != dead.rend(); ++it)
            remove(*it);
        if (ready > 0 && (fds[1].revents & POLLIN))
            acceptAll();
    }
}

void BusSocketServer::Impl::acceptAll()
{
    for (;;) {
        const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            return; // EAGAIN, or out of descriptors: the rest wait in the backlog
        }
        count([](Stats& s) { ++s.accepted; });
        // The socket file's mode already keeps other users out; root is the one who could still come.
        ucred peer;
        socklen_t len = sizeof peer;
        const bool sameUser = ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) == 0 && peer.uid == ::geteuid();
        if (!sameUser || !makeRoomForSilent(peer.pid)) {
            const Packet p = textPacket(bussocket::kRefused, sameUser ? "too many connections" : "not your server");
            ssize_t ignored = ::send(fd, p.data(), p.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
            (void)ignored;
            ::close(fd);
            count([](Stats& s) { ++s.refused; });
            continue;
        }
        const int bufferBytes = kSocketBufferBytes;
        ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bufferBytes, sizeof bufferBytes);
        connections.push_back(std::make_shared<Connection>(this, fd, peer.pid));
        std::lock_guard<std::mutex> holding(holdersMutex);
        holders.push_back(connections.back().get());
    }
}

// Room for one more connection from `peer`, which has said nothing yet: connections without a hello
// beyond their shares (Limits::withoutHelloPerPeer of the peer's, Limits::withoutHello of all, and any
// one past Limits::connections) are closed, the one that has waited longest first. False when every
// connection has said its hello and there are Limits::connections of them.
bool BusSocketServer::Impl::makeRoomForSilent(pid_t peer)
{
    auto silent = [&](bool onePeer) {
        return size_t(std::count_if(connections.begin(), connections.end(), [&](const std::shared_ptr<Connection>& c) {
            return !c->endpoint && (!onePeer || c->peer == peer);
        }));
    };
    while (silent(true) >= limits.withoutHelloPerPeer && closeLongestSilent(true, peer)) {
    }
    while (silent(false) >= limits.withoutHello && closeLongestSilent(false, peer)) {
    }
    while (connections.size() >= limits.connections && closeLongestSilent(false, peer)) {
    }
    return connections.size() < limits.connections;
}

// Closes the connection without a hello (of `peer`'s, when `onePeer`) that has waited longest, unless
// its hello has come meanwhile: it is read first. False when there is none.
bool BusSocketServer::Impl::closeLongestSilent(bool onePeer, pid_t peer)
{
    size_t longest = connections.size();
    for (size_t i = 0; i < connections.size(); ++i) {
        const Connection& c = *connections[i];
        if (!c.endpoint && (!onePeer || c.peer == peer) &&
            (longest == connections.size() || c.since < connections[longest]->since))
            longest = i;
    }
    if (longest == connections.size())
        return false;
    const std::shared_ptr<Connection> c = connections[longest];
    const bool alive = readFrom(c, POLLIN);
    if (alive && c->endpoint)
        return true; // it said hello just now: no longer waiting
    if (alive) {
        const Packet p = textPacket(bussocket::kRefused, "no hello while other connections waited");
        ssize_t ignored = ::send(c->fd, p.data(), p.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        (void)ignored;
        count([](Stats& s) { ++s.refused; });
    }
    remove(longest);
    return true;
}

void BusSocketServer::Impl::remove(size_t index)
{
    drop(*connections[index]);
    connections.erase(connections.begin() + long(index));
}

// False when the connection is to be closed.
bool BusSocketServer::Impl::readFrom(const std::shared_ptr<Connection>& c, short revents)
{
    if (revents & POLLNVAL)
        return false;
    uint8_t* buf = reinterpret_cast<uint8_t*>(readBuffer.data());
    for (int k = 0; k < kReadsPerRound; ++k) {
        // MSG_TRUNC: the packet's real size, so that an oversized one is recognised and dropped.
        const ssize_t got = ::recv(c->fd, buf, bussocket::kMaxPacketBytes, MSG_DONTWAIT | MSG_TRUNC);
        if (got < 0) {
            // A client that closes with deliveries unread leaves ECONNRESET behind, reported (once)
            // ahead of the packets it sent before: those still count.
            if (errno == EINTR || errno == ECONNRESET)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                return !(revents & (POLLHUP | POLLERR));
            return false;
        }
        if (got == 0) {
            // The end of the connection, or an empty packet: only the peer's shutdown tells them apart.
            pollfd probe{c->fd, POLLIN | POLLRDHUP, 0};
            if (::poll(&probe, 1, 0) > 0 && (probe.revents & (POLLHUP | POLLRDHUP | POLLERR)))
                return false;
        }
        if (size_t(got) > bussocket::kMaxPacketBytes) {
            // Too large for any packet: no hello, nor anything else.
            const bool helloDone = c->endpoint != nullptr;
            count([helloDone](Stats& s) { ++(helloDone ? s.rejected : s.refused); });
            if (!helloDone)
                return false;
            continue;
        }
        if (!handlePacket(c, buf, size_t(got)))
            return false;
    }
    return true;
}

bool BusSocketServer::Impl::handlePacket(const std::shared_ptr<Connection>& c, const uint8_t* p, size_t n)
{
    if (!c->endpoint)
        return hello(*c, p, n);
    if (bussocket::hasTag(p, n, bussocket::kMessage))
        sendOnBus(*c, p + bussocket::kTagBytes, n - bussocket::kTagBytes);
    else if (bussocket::hasTag(p, n, bussocket::kRequest))
        request(c, p + bussocket::kTagBytes, n - bussocket::kTagBytes);
    else
        count([](Stats& s) { ++s.rejected; });
    return true;
}

bool BusSocketServer::Impl::hello(Connection& c, const uint8_t* p, size_t n)
{
    const char* why = nullptr;
    if (n != bussocket::kHelloBytes || !bussocket::hasTag(p, n, bussocket::kHello))
        why = "the first packet must be a hello";
    else if (p[4] != bussocket::kVersion)
        why = "unsupported version";
    else if (p[5] < HOST || p[5] >= NUM_CPU_IDS)
        why = "no such processor";
    else if ((p[6] & ~bussocket::kHelloOwnAudio) != 0 || p[7] != 0)
        why = "malformed hello";
    else if (p[5] == simbus::serviceCpu())
        why = "that is the service's own processor";

    Dispatcher* endpoint = nullptr;
    if (!why) {
        // Known before the endpoint exists: its filter reads it on the senders' threads.
        c.client.id = ++lastClient;
        c.client.cpu = p[5];
        c.client.ownAudio = (p[6] & bussocket::kHelloOwnAudio) != 0;
        simbus::Accepts accepts;
        if (hooks.deliver)
            accepts = [this, conn = &c](const DispatcherHdr* msg) { return hooks.deliver(conn->client, msg); };
        // Told on the sender's thread with the bus's route lock held: nothing here waits for a sender.
        simbus::Dropped dropped = [this, conn = &c](const DispatcherHdr* msg) {
            conn->lostOnBus.fetch_add(1, std::memory_order_relaxed);
            count([](Stats& s) { ++s.dropped; });
            if (hooks.dropped)
                hooks.dropped(conn->client, msg);
        };
        endpoint = simbus::openEndpoint(p[5], simbus::Delivery::OnSender, std::move(accepts), limits.endpointHeldBytes,
                                        std::move(dropped));
    }
    if (!why && !endpoint)
        why = "no bus endpoint for that processor";
    if (why) {
        const Packet refusal = textPacket(bussocket::kRefused, why);
        ssize_t ignored = ::send(c.fd, refusal.data(), refusal.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        (void)ignored;
        count([](Stats& s) { ++s.refused; });
        return false;
    }

    // Queued before the subscription exists, and sent by this thread only after it: nothing the client
    // sees after its acceptance was missed.
    const uint8_t body[4] = {bussocket::kVersion, p[5], simbus::serviceCpu(), 0};
    enqueue(c, makePacket(bussocket::kAccepted, body, sizeof body), false);
    c.endpoint = endpoint;
    {
        std::lock_guard<std::mutex> lock(liveMutex);
        live.insert(c.client.id);
    }
    count([](Stats& s) { ++s.clients; });
    if (!endpoint->subscribe(DispatcherCmd(0, 0), DispatcherCmd(0, 0), &c)) {
        // Delivery is then impossible; the client learns it from the closed connection.
        count([](Stats& s) { ++s.refused; });
        return false;
    }
    return true;
}

void BusSocketServer::Impl::sendOnBus(Connection& c, const uint8_t* msg, size_t n)
{
    if (n < bussocket::kHeaderBytes || n != bussocket::messageBytes(uint16_t(msg[2] << 8 | msg[3]))) {
        count([](Stats& s) { ++s.rejected; });
        return;
    }
    if (hooks.sent)
        hooks.sent(c.client, reinterpret_cast<const DispatcherHdr*>(msg));
    c.endpoint->send(reinterpret_cast<const DispatcherHdr*>(msg), 0);
    count([](Stats& s) { ++s.toBus; });
}

void BusSocketServer::Impl::request(const std::shared_ptr<Connection>& c, const uint8_t* text, size_t n)
{
    {
        std::lock_guard<std::mutex> lock(c->m);
        if (c->requestsPending < limits.requestsInFlight) {
            ++c->requestsPending;
            std::lock_guard<std::mutex> jobsLock(jobsMutex);
            jobs.push_back(Job{c, c->client, std::string(reinterpret_cast<const char*>(text), n)});
            jobsChanged.notify_one();
            return;
        }
    }
    enqueue(*c, textPacket(bussocket::kReplyError, "too many requests in flight"), true);
}

// Sends what the connection's queue holds, as far as its socket takes it. False when the connection is
// broken.
bool BusSocketServer::Impl::flush(Connection& c)
{
    std::vector<Packet> tooLarge;
    const bool alive = flushQueue(c, tooLarge);
    for (const Packet& p : tooLarge)
        reportDropped(c.client, p);
    return alive;
}

bool BusSocketServer::Impl::flushQueue(Connection& c, std::vector<Packet>& tooLarge)
{
    // The queue is taken out whole and sent with the connection's lock released: the route tasks that
    // queue for this client meanwhile would otherwise sleep on the lock through each system call. Its
    // bytes stay counted until they are sent; what the socket does not take goes back to the front.
    std::deque<Packet> sending;
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(c.m);
            c.flushing = !c.out.empty();
            if (!c.flushing)
                return true;
            sending.swap(c.out);
        }
        size_t sent = 0, sentBytes = 0, lostTooLarge = 0;
        bool full = false, closed = false, broken = false;
        while (sent < sending.size()) {
            const Packet& p = sending[sent];
            const ssize_t r = ::send(c.fd, p.data(), p.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
            if (r < 0 && errno == EINTR)
                continue;
            if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                full = true;
                break;
            }
            if (r < 0 && (errno == EPIPE || errno == ECONNRESET)) {
                closed = true;
                break;
            }
            if (r < 0 && errno != EMSGSIZE) {
                broken = true;
                break;
            }
            if (r < 0) {
                // Larger than the socket can ever carry: lost, like a message of a full queue.
                ++lostTooLarge;
                tooLarge.push_back(p);
            }
            sentBytes += p.size();
            ++sent;
        }
        std::lock_guard<std::mutex> lock(c.m);
        c.flushing = false;
        c.uncount(sentBytes);
        for (size_t k = 0; k < lostTooLarge; ++k) {
            ++c.lost;
            count([](Stats& st) { ++st.dropped; });
        }
        sending.erase(sending.begin(), sending.begin() + std::ptrdiff_t(sent));
        if (closed) {
            // The client has gone or stopped reading, and may have sent packets before that are still
            // to be read: the connection ends when reading does.
            c.unwritable = true;
            c.clearQueue(); // the bytes of what was being sent included
            sending.clear();
            return true;
        }
        while (!sending.empty()) {
            c.out.push_front(std::move(sending.back()));
            sending.pop_back();
        }
        c.noteLost();
        if (full || broken)
            return !broken;
    }
}

void BusSocketServer::Impl::drop(Connection& c)
{
    if (c.endpoint) {
        {
            std::lock_guard<std::mutex> lock(liveMutex);
            live.erase(c.client.id);
        }
        // What the owner sends for a client that went (the routes it left open) leaves from its endpoint.
        if (hooks.departed)
            hooks.departed(c.client, [this, &c](const DispatcherHdr* msg) {
                c.endpoint->send(msg, 0);
                count([](Stats& s) { ++s.toBus; });
            });
        // Once this returns the callback is not running and never runs again.
        simbus::closeEndpoint(c.endpoint);
        c.endpoint = nullptr;
        count([](Stats& s) { --s.clients; });
    }
    {
        std::lock_guard<std::mutex> holding(holdersMutex);
        holders.erase(std::remove(holders.begin(), holders.end(), &c), holders.end());
    }
    {
        std::lock_guard<std::mutex> lock(c.m);
        c.gone = true;
        c.clearQueue();
    }
    ::close(c.fd);
}

// ---------------------------------------------------------------------------------------------------
// Request thread

void BusSocketServer::Impl::serveRequests()
{
    pthread_setname_np(pthread_self(), "bus-requests");
    for (;;) {
        Job job;
        {
            std::unique_lock<std::mutex> lock(jobsMutex);
            jobsChanged.wait(lock, [&] { return jobsStop || !jobs.empty(); });
            if (jobsStop)
                return;
            job = std::move(jobs.front());
            jobs.pop_front();
        }
        ExtraReply reply;
        if (!extras && !hooks.request) {
            reply.ok = false;
            reply.text = "this server answers no requests";
        } else {
            try {
                reply = hooks.request ? hooks.request(job.client, job.text) : extras(job.text);
            } catch (const std::exception& e) {
                reply.ok = false;
                reply.text = e.what();
            }
        }
        // A reply goes whole or not at all: one cut at the packet's limit would say something else.
        if (reply.text.size() > bussocket::kMaxMessageBytes) {
            reply.ok = false;
            reply.text = "the answer (" + std::to_string(reply.text.size()) +
                " bytes) is larger than a reply carries (" + std::to_string(bussocket::kMaxMessageBytes) + ")";
        }
        if (std::shared_ptr<Connection> c = job.connection.lock()) {
            {
                std::lock_guard<std::mutex> lock(c->m);
                --c->requestsPending;
            }
            // A reply is never dropped for a full queue: the client waits for it, and at most
            // Limits::requestsInFlight of them are owed.
            enqueue(*c, textPacket(reply.ok ? bussocket::kReply : bussocket::kReplyError, reply.text), false);
        }
        count([](Stats& s) { ++s.requests; });
    }
}

// ---------------------------------------------------------------------------------------------------

BusSocketServer::BusSocketServer(const std::string& path, ExtraHandler extras)
    : BusSocketServer(path, std::move(extras), Limits())
{
}

BusSocketServer::BusSocketServer(const std::string& path, ExtraHandler extras, const Limits& limits)
    : BusSocketServer(path, std::move(extras), limits, ClientHooks())
{
}

BusSocketServer::BusSocketServer(const std::string& path, ExtraHandler extras, const Limits& limits, ClientHooks hooks)
    : impl_(new Impl(path, std::move(extras), limits, std::move(hooks)))
{
    try {
        impl_->start();
    } catch (const std::runtime_error&) {
        // Also when a thread could not be started after the other was: stop copes with either.
        impl_->stop();
        throw;
    }
}

BusSocketServer::~BusSocketServer() { impl_->stop(); }

const std::string& BusSocketServer::path() const { return impl_->path; }

BusSocketServer::Stats BusSocketServer::stats() const
{
    std::lock_guard<std::mutex> lock(impl_->statsMutex);
    return impl_->snapshot();
}

bool BusSocketServer::connected(uint64_t id) const
{
    std::lock_guard<std::mutex> lock(impl_->liveMutex);
    return impl_->live.count(id) != 0;
}

bool BusSocketServer::waitForStats(const std::function<bool(const Stats&)>& done, int timeout_ms) const
{
    std::unique_lock<std::mutex> lock(impl_->statsMutex);
    return impl_->statsChanged.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                                        [&] { return done(impl_->snapshot()); });
}
