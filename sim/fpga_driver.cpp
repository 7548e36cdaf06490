// The simulated FPGA audio driver. One AF_UNIX datagram socket is port 0 of every protocol it serves
// (hard links name it in each protocol's folder), so everything sent to the driver arrives on one queue
// in the order it was sent. An intake thread drains that queue at once and never blocks on anything
// else; the replies it decides on are sent by an answering thread, so that a requester with a full
// queue can never hold up the intake (and with it every input route's sends).

#include "fpga_driver.h"

#include "fpga_netlink.h"
#include "instrument_root.h"
#include "nl_rendezvous.h"

#include <fcntl.h>
#include <linux/netlink.h>
#include <linux/sockios.h>
#include <poll.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>

namespace {

constexpr size_t kKeepBytes = 256 * 1024; // longest datagram kept whole
constexpr int kProtocols[] = {FpgaDriver::kRegistrationProtocol, 26, 27, 28, 29};
constexpr int kRouteProtocols = FpgaDriver::kLastRouteProtocol - FpgaDriver::kFirstRouteProtocol + 1;
constexpr double kTimeUnitsPerSample = FPGA_UNITS_PER_SAMPLE;

bool servedProtocol(int p)
{
    return std::find(std::begin(kProtocols), std::end(kProtocols), p) != std::end(kProtocols);
}

bool routeProtocol(int p) { return p >= FpgaDriver::kFirstRouteProtocol && p <= FpgaDriver::kLastRouteProtocol; }

void checkProtocol(int p)
{
    if (!servedProtocol(p))
        throw std::invalid_argument("FpgaDriver: protocol " + std::to_string(p) + " is not the driver's");
}

void checkRouteProtocol(int p)
{
    if (!routeProtocol(p))
        throw std::invalid_argument("FpgaDriver: protocol " + std::to_string(p) + " carries no input route");
}

// Binds an AF_UNIX datagram socket to ROOT/netlink/<rel>, taking over a name whose socket is gone.
int bindOwn(const std::string& root, const std::string& rel)
{
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        throw std::runtime_error("FpgaDriver: socket: " + std::string(strerror(errno)));
    nlrv::UnixAddr addr(root, rel);
    if (!addr.ok()) {
        close(fd);
        throw std::runtime_error("FpgaDriver: rendezvous path too long under " + root);
    }
    int rc = bind(fd, addr.addr(), addr.len());
    if (rc != 0 && errno == EADDRINUSE) {
        int probe = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        bool live = probe >= 0 && connect(probe, addr.addr(), addr.len()) == 0;
        if (probe >= 0)
            close(probe);
        if (live) {
            close(fd);
            throw std::runtime_error("FpgaDriver: another driver serves " + root);
        }
        unlink((nlrv::netlinkDir(root) + "/" + rel).c_str());
        rc = bind(fd, addr.addr(), addr.len());
    }
    if (rc != 0) {
        int e = errno;
        close(fd);
        throw std::runtime_error("FpgaDriver: bind " + rel + ": " + strerror(e));
    }
    nlrv::growSendBuffer(fd);
    return fd;
}

void writeFile(const std::string& path, const std::string& text)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    ssize_t ignored = write(fd, text.data(), text.size());
    (void)ignored;
    close(fd);
}

} // namespace

struct FpgaDriver::Impl {
    struct ProtoState {
        bool present = true;
        bool taking = true;
        int bindErr = 0;
    };

    struct Outgoing {
        size_t request = 0;
        uint32_t port = 0;
        uint8_t requestType = 0;
        uint8_t chan = 0;
        uint8_t replyType = 0;
        uint32_t group = 0;
        bool overrunFirst = false;
        int receiveError = 0;
        std::chrono::steady_clock::time_point due;   // not sent before
        std::vector<std::vector<uint8_t>> datagrams; // the datagrams before the reply, then the reply
    };

    std::string root;
    std::string netdir;
    int kernelFd = -1;
    int watchFd = -1;
    int wake[2] = {-1, -1};
    std::thread intake;
    std::thread answerer;

    mutable std::mutex m;
    mutable std::condition_variable cv; // every change a waiter may look for
    bool stopping = false;
    std::map<int, ProtoState> protos;

    uint64_t seq = 0;
    // Per route protocol: the datagrams kept (all while recording, or with a limit at least the last
    // `datagramLimit`), the index of the first kept among those counted, and the count.
    std::vector<Datagram> records[kRouteProtocols];
    size_t recordsFirst[kRouteProtocols] = {};
    size_t counts[kRouteProtocols] = {};
    size_t datagramLimit = 0; // 0: no limit
    bool recording = true;
    std::shared_ptr<DatagramSink> sink;

    // The requests kept: all of them, or (with a limit) at least the last `requestLimit`. reqsFirst is
    // the index, in arrival order among requests, of reqs.front().
    std::vector<Request> reqs;
    size_t reqsFirst = 0;
    size_t requestLimit = 0; // 0: no limit
    size_t requestTotal() const { return reqsFirst + reqs.size(); }
    // Drops the oldest half at a time, so that each request is moved a bounded number of times.
    void trimRequests()
    {
        if (requestLimit == 0 || reqs.size() < 2 * requestLimit)
            return;
        const size_t drop = reqs.size() - requestLimit;
        reqs.erase(reqs.begin(), reqs.begin() + long(drop));
        reqsFirst += drop;
    }
    void trimDatagrams(int k)
    {
        if (datagramLimit == 0 || records[k].size() < 2 * datagramLimit)
            return;
        const size_t drop = records[k].size() - datagramLimit;
        records[k].erase(records[k].begin(), records[k].begin() + long(drop));
        recordsFirst[k] += drop;
    }
    std::deque<Answer> scripts[2];
    Answer defaults[2];
    uint32_t slotGroups[256];
    std::deque<Outgoing> sendQueue;
    std::map<size_t, Outgoing> held;
    size_t answered = 0;
    std::vector<Channel> chans;
    std::atomic<int> overflowWaitMs{2000};
    uint64_t dropped = 0; // guarded by m (no 64-bit atomics on every target)
    uint64_t membersGen = 0;

    // Group membership kept between frames. The transport tells the watch socket of every change,
    // before the bind or close that makes it returns; whoever takes a notice off that socket drops the
    // kept lists under membersMutex, so a sender that finds no notice there knows the lists it keeps
    // are current. Each member is reached through a socket connected to it: no path look-up per send.
    struct Members {
        struct Peer {
            uint32_t port;
            int fd;                            // -1 when the member could not be connected to
            std::shared_ptr<nlrv::RxState> rx; // its overrun state; null if not known
        };
        std::vector<Peer> peers; // ascending by port
        Members() = default;
        Members(const Members&) = delete;
        Members& operator=(const Members&) = delete;
        ~Members()
        {
            for (const Peer& p : peers)
                if (p.fd >= 0)
                    close(p.fd);
        }
    };
    static constexpr size_t kCachedGroupSets = 64;
    std::mutex membersMutex;
    std::map<std::pair<int, uint32_t>, std::shared_ptr<const Members>> memberCache; // by protocol, groups

    std::mutex streamMutex;
    std::condition_variable streamCv;
    bool streamStop = false;
    std::thread streamer;
    // Streaming at period 0: frames go only when streamNext() asks (guarded by streamMutex).
    bool stepped = false;
    unsigned steppedSpf = 0;
    SampleSource steppedSource;
    uint64_t steppedFirst = 0;

    explicit Impl(const std::string& r) : root(r), netdir(nlrv::netlinkDir(r))
    {
        for (unsigned s = 0; s < 256; ++s)
            slotGroups[s] = uint32_t(1) << (s % 32);
        // Whoever may write below netlink/ could take the service's sockets' names and its frames.
        const std::string refused = nlrv::claim_netlink_dir(root);
        if (!refused.empty())
            throw std::runtime_error("FpgaDriver: " + refused);
        // Each protocol's directory before anything is bound: a link there is refused, not followed.
        for (int p : kProtocols)
            if (!nlrv::make_dirs(nlrv::protocolDir(root, p)))
                throw std::runtime_error("FpgaDriver: cannot make " + nlrv::protocolDir(root, p) +
                                         " (a link or no directory is there): not following it");
        kernelFd = bindOwn(root, "kernel");
        try {
            watchFd = bindOwn(root, "watch");
        } catch (...) {
            close(kernelFd);
            unlink((netdir + "/kernel").c_str());
            throw;
        }
        if (pipe2(wake, O_CLOEXEC) != 0) {
            cleanupFiles();
            throw std::runtime_error("FpgaDriver: pipe failed");
        }
        for (int p : kProtocols) {
            protos[p] = ProtoState();
            applyProtocol(p, protos[p]);
        }
        intake = std::thread([this] { intakeLoop(); });
        answerer = std::thread([this] { answerLoop(); });
    }

    ~Impl()
    {
        stopStreaming();
        {
            std::lock_guard<std::mutex> lock(m);
            stopping = true;
        }
        cv.notify_all();
        char c = 1;
        ssize_t ignored = write(wake[1], &c, 1);
        (void)ignored;
        intake.join();
        answerer.join();
        close(wake[0]);
        close(wake[1]);
        cleanupFiles();
    }

    void cleanupFiles()
    {
        for (int p : kProtocols) {
            std::string dir = nlrv::protocolDir(root, p);
            unlink((dir + "/0").c_str());
            unlink((dir + "/present").c_str());
            unlink((dir + "/bind-refused").c_str());
            for (int b = 0; b < nlrv::kGroupBits; ++b)
                rmdir((netdir + "/" + nlrv::groupDirName(p, b)).c_str());
            rmdir(dir.c_str());
        }
        if (kernelFd >= 0)
            close(kernelFd);
        if (watchFd >= 0)
            close(watchFd);
        kernelFd = watchFd = -1;
        unlink((netdir + "/kernel").c_str());
        unlink((netdir + "/watch").c_str());
        rmdir(netdir.c_str());
    }

    // Makes the rendezvous files of protocol `p` say what `s` says. Called with `m` held (or before
    // the threads start).
    void applyProtocol(int p, const ProtoState& s)
    {
        std::string dir = nlrv::protocolDir(root, p);
        nlrv::make_dirs(dir);
        if (s.present)
            writeFile(dir + "/present", "");
        else
            unlink((dir + "/present").c_str());
        unlink((dir + "/0").c_str());
        if (s.present && s.taking)
            link((netdir + "/kernel").c_str(), (dir + "/0").c_str());
        if (s.bindErr)
            writeFile(dir + "/bind-refused", std::to_string(s.bindErr) + "\n");
        else
            unlink((dir + "/bind-refused").c_str());
    }

    // --------------------------------------------------------------------------------------------
    // Intake

    void intakeLoop()
    {
        pthread_setname_np(pthread_self(), "fpga-intake");
        std::vector<uint8_t> buf(kKeepBytes);
        for (;;) {
            pollfd fds[3] = {{kernelFd, POLLIN, 0}, {watchFd, POLLIN, 0}, {wake[0], POLLIN, 0}};
            if (poll(fds, 3, -1) < 0) {
                if (errno == EINTR)
                    continue;
                return;
            }
            if (fds[2].revents)
                return;
            if (fds[1].revents && takeWatchNotices())
                membershipChanged();
            if (fds[0].revents) {
                // Drain what is queued now, but come back to the wake pipe now and then.
                for (int i = 0; i < 256; ++i) {
                    sockaddr_un from{};
                    socklen_t fromLen = sizeof from;
                    ssize_t r = recvfrom(kernelFd, buf.data(), buf.size(), MSG_DONTWAIT | MSG_TRUNC,
                                         reinterpret_cast<sockaddr*>(&from), &fromLen);
                    if (r < 0)
                        break;
                    int proto;
                    uint32_t port;
                    if (!nlrv::parsePeer(from, fromLen, proto, port))
                        continue;
                    size_t kept = std::min(size_t(r), buf.size());
                    if (routeProtocol(proto))
                        take(proto, port, buf.data(), kept, size_t(r));
                    else if (proto == kRegistrationProtocol)
                        request(port, buf.data(), kept, size_t(r));
                }
            }
        }
    }

    void take(int proto, uint32_t port, const uint8_t* data, size_t kept, size_t length)
    {
        // The sink sees the datagram before it counts, so a test that waited for the count knows the
        // sink is done with it.
        std::shared_ptr<DatagramSink> s;
        {
            std::lock_guard<std::mutex> lock(m);
            s = sink;
        }
        if (s && *s)
            (*s)(proto, port, data, kept);
        {
            std::lock_guard<std::mutex> lock(m);
            int k = proto - kFirstRouteProtocol;
            uint64_t n = seq++;
            if (recording) {
                Datagram d;
                d.port = port;
                d.seq = n;
                d.length = length;
                d.bytes.assign(data, data + kept);
                records[k].push_back(std::move(d));
                trimDatagrams(k);
            }
            ++counts[k];
        }
        cv.notify_all();
    }

    void request(uint32_t port, const uint8_t* data, size_t kept, size_t length)
    {
        Request rq;
        rq.port = port;
        rq.length = length;
        rq.bytes.assign(data, data + std::min<size_t>(kept, 4096));
        if (kept > 4)
            rq.type = data[4];
        if (kept > 5)
            rq.chan = data[5];
        if (kept >= 16)
            std::memcpy(&rq.pid, data + 12, 4);
        {
            std::lock_guard<std::mutex> lock(m);
            rq.seq = seq++;
            size_t index = requestTotal();
            reqs.push_back(rq);
            trimRequests();
            if (kept >= 16 && (rq.type == NL_REG_REQUEST || rq.type == NL_DEREG_REQUEST)) {
                int k = rq.type - NL_REG_REQUEST;
                Answer a = defaults[k];
                if (!scripts[k].empty()) {
                    a = std::move(scripts[k].front());
                    scripts[k].pop_front();
                }
                Outgoing o = build(a, rq, index);
                if (a.when == Answer::When::Now)
                    sendQueue.push_back(std::move(o));
                else if (a.when == Answer::When::Late)
                    held.emplace(index, std::move(o));
            }
        }
        cv.notify_all();
    }

    // Called with `m` held.
    Outgoing build(const Answer& a, const Request& rq, size_t index)
    {
        bool reg = rq.type == NL_REG_REQUEST;
        Outgoing o;
        o.request = index;
        o.port = rq.port;
        o.requestType = rq.type;
        o.chan = rq.chan;
        if (a.refuse)
            o.replyType = reg ? NL_REG_REFUSED : NL_DEREG_REFUSED;
        else if (a.type >= 0)
            o.replyType = uint8_t(a.type);
        else
            o.replyType = rq.type;
        if (!a.slotGroup)
            o.group = a.group;
        else if (reg && !a.refuse)
            o.group = slotGroups[rq.chan];
        o.datagrams = a.before;
        o.overrunFirst = a.overrunFirst;
        o.receiveError = a.receiveError;
        o.due = std::chrono::steady_clock::now() + std::chrono::milliseconds(a.delayMs);
        reg_msg reply{};
        reply.len = uint32_t(a.length);
        reply.type = o.replyType;
        reply.chan = rq.chan;
        reply.group = o.group;
        reply.pid = rq.pid;
        std::vector<uint8_t> bytes(a.length, 0);
        if (!bytes.empty()) // an empty reply has no storage to copy into
            std::memcpy(bytes.data(), &reply, std::min(a.length, sizeof reply));
        o.datagrams.push_back(std::move(bytes));
        return o;
    }

    // --------------------------------------------------------------------------------------------
    // Answers

    void answerLoop()
    {
        pthread_setname_np(pthread_self(), "fpga-answers");
        std::unique_lock<std::mutex> lock(m);
        for (;;) {
            cv.wait(lock, [this] { return stopping || !sendQueue.empty(); });
            if (stopping)
                return;
            // The earliest due goes first (the first of those queued on a tie): a slow answer holds
            // back no prompt one behind it.
            auto next = sendQueue.begin();
            for (auto it = sendQueue.begin(); it != sendQueue.end(); ++it)
                if (it->due < next->due)
                    next = it;
            if (std::chrono::steady_clock::now() < next->due) {
                const size_t queued = sendQueue.size();
                const auto due = next->due;
                cv.wait_until(lock, due, [&] { return stopping || sendQueue.size() != queued; });
                continue;
            }
            Outgoing o = std::move(*next);
            sendQueue.erase(next);
            // The channel table says what the requester will make of the reply before the reply goes
            // out: once the requester has it (or a waiting test hears of it), the table is already true.
            if (!o.receiveError)
                noteAnswered(o);
            lock.unlock();
            cv.notify_all();
            if (o.overrunFirst)
                overrun(kRegistrationProtocol, o.port, kDefaultTimeoutMs);
            nlrv::UnixAddr to(root, nlrv::portName(kRegistrationProtocol, o.port));
            const std::shared_ptr<nlrv::RxState> rx = nlrv::rxStateAt(to);
            if (o.receiveError && rx)
                nlrv::setError(*rx, o.receiveError);
            for (const auto& d : o.receiveError ? std::vector<std::vector<uint8_t>>() : o.datagrams)
                if (nlrv::kernelSend(kernelFd, d.data(), d.size(), to, overflowWaitMs, rx.get()) < 0 && errno == EAGAIN)
                    noteDropped();
            lock.lock();
            ++answered;
            lock.unlock();
            cv.notify_all();
            lock.lock();
        }
    }

    // What the requester makes of the reply, as far as the channel table goes. Called with `m` held.
    void noteAnswered(const Outgoing& o)
    {
        const std::vector<uint8_t>& reply = o.datagrams.back();
        if (o.request < reqs.size())
            reqs[o.request].replyType = reply.size() > 4 ? reply[4] : 0;
        auto mine = [&](const Channel& c) { return c.port == o.port && c.slot == o.chan; };
        if (o.requestType == NL_REG_REQUEST) {
            // The requester reads the first 16 bytes into a cleared record.
            uint8_t type = reply.size() > 4 ? reply[4] : 0;
            if (type == NL_REG_REFUSED)
                return;
            uint32_t groups = 0;
            if (reply.size() >= 12)
                std::memcpy(&groups, reply.data() + 8, 4);
            chans.erase(std::remove_if(chans.begin(), chans.end(), mine), chans.end());
            chans.push_back(Channel{o.port, o.chan, groups, std::chrono::steady_clock::now()});
        } else if (reply.size() == 16 && reply[4] != NL_DEREG_REFUSED) {
            chans.erase(std::remove_if(chans.begin(), chans.end(), mine), chans.end());
        }
    }

    // --------------------------------------------------------------------------------------------
    // Multicast

    void noteDropped()
    {
        std::lock_guard<std::mutex> lock(m);
        ++dropped;
    }

    // --------------------------------------------------------------------------------------------
    // Membership

    // Takes the transport's notices off the watch socket and, if there were any, forgets the member
    // lists kept (closing the sockets of members that left, unless a send still uses them). Called with
    // membersMutex held.
    bool drainWatch()
    {
        bool any = false;
        char c;
        while (recv(watchFd, &c, 1, MSG_DONTWAIT) >= 0)
            any = true;
        if (any)
            memberCache.clear();
        return any;
    }

    // True if no kept list of `protocol` for groups among `groupBits` has a member.
    bool noKeptMember(int protocol, uint32_t groupBits)
    {
        std::lock_guard<std::mutex> lock(membersMutex);
        for (const auto& kept : memberCache)
            if (kept.first.first == protocol && (kept.first.second & groupBits) && !kept.second->peers.empty())
                return false;
        return true;
    }

    bool takeWatchNotices()
    {
        std::lock_guard<std::mutex> lock(membersMutex);
        return drainWatch();
    }

    // Wakes whoever waits for members.
    void membershipChanged()
    {
        {
            std::lock_guard<std::mutex> lock(m);
            ++membersGen;
        }
        cv.notify_all();
    }

    // The members of any group in `groupBits`, as they are now.
    std::shared_ptr<const Members> membersOf(int protocol, uint32_t groupBits)
    {
        std::shared_ptr<const Members> found;
        bool noticed;
        {
            std::lock_guard<std::mutex> lock(membersMutex);
            noticed = drainWatch();
            if (memberCache.size() >= kCachedGroupSets)
                memberCache.clear();
            std::shared_ptr<const Members>& cached = memberCache[std::make_pair(protocol, groupBits)];
            if (!cached) {
                auto fresh = std::make_shared<Members>();
                for (uint32_t port : nlrv::groupMembers(root, protocol, groupBits)) {
                    nlrv::UnixAddr to(root, nlrv::portName(protocol, port));
                    fresh->peers.push_back(Members::Peer{port, nlrv::connectTo(to), nlrv::rxStateAt(to)});
                }
                cached = std::move(fresh);
            }
            found = cached;
        }
        if (noticed)
            membershipChanged();
        return found;
    }

    // Bytes the driver has sent to `port` of `protocol` that its socket has not taken yet (what is
    // queued at a receiver is charged to the socket that sent it).
    bool untaken(int protocol, uint32_t port)
    {
        auto queued = [](int fd) {
            int n = 0;
            return fd >= 0 && ioctl(fd, SIOCOUTQ, &n) == 0 && n > 0;
        };
        if (queued(kernelFd))
            return true;
        std::lock_guard<std::mutex> lock(membersMutex);
        for (const auto& kept : memberCache)
            if (kept.first.first == protocol)
                for (const Members::Peer& p : kept.second->peers)
                    if (p.port == port && queued(p.fd))
                        return true;
        return false;
    }

    bool overrun(int protocol, uint32_t port, int timeout_ms)
    {
        nlrv::UnixAddr at(root, nlrv::portName(protocol, port));
        const std::shared_ptr<nlrv::RxState> rx = nlrv::rxStateAt(at);
        if (!rx)
            return false;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (untaken(protocol, port)) {
            if (std::chrono::steady_clock::now() >= deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        nlrv::markOverrun(*rx);
        noteDropped();
        return true;
    }

    bool waitOverrunTaken(int protocol, uint32_t port, int timeout_ms)
    {
        nlrv::UnixAddr at(root, nlrv::portName(protocol, port));
        const std::shared_ptr<nlrv::RxState> rx = nlrv::rxStateAt(at);
        if (!rx)
            return false;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (!(rx->load() & nlrv::kReadEmpty) || nlrv::pendingError(rx->load()) != 0) {
            if (std::chrono::steady_clock::now() >= deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }

    // One datagram to one member; false when it did not go (a full queue counts as dropped).
    bool toPeer(int protocol, const Members::Peer& p, const void* data, size_t len, int wait_ms)
    {
        ssize_t r = p.fd >= 0 ? nlrv::kernelSendConnected(p.fd, data, len, wait_ms, p.rx.get()) : -1;
        if (r < 0 && (p.fd < 0 || errno == ECONNREFUSED || errno == ENOTCONN)) {
            // A member gone without a word (its marker outlives it) may have been replaced under
            // its port since; its path tells.
            nlrv::UnixAddr to(root, nlrv::portName(protocol, p.port));
            r = nlrv::kernelSend(kernelFd, data, len, to, wait_ms, nlrv::rxStateAt(to).get());
        }
        if (r < 0 && errno == EAGAIN)
            noteDropped();
        return r >= 0;
    }

    size_t toGroups(int protocol, uint32_t groupBits, const void* data, size_t len, int wait_ms)
    {
        size_t reached = 0;
        const std::shared_ptr<const Members> members = membersOf(protocol, groupBits);
        for (const Members::Peer& p : members->peers)
            if (toPeer(protocol, p, data, len, wait_ms))
                ++reached;
        return reached;
    }

    template <typename Pred>
    bool waitFor(std::unique_lock<std::mutex>& lock, int timeout_ms, Pred pred) const
    {
        return cv.wait_for(lock, std::chrono::milliseconds(timeout_ms), pred);
    }

    // Waits until the number of members passes `ok`. Waiting for none, it also waits until the driver
    // has let go of every member that left (it holds a socket connected to each member it knows).
    bool waitMembership(int protocol, uint32_t groupBits, int timeout_ms, const std::function<bool(size_t)>& ok,
                        bool none)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        std::unique_lock<std::mutex> lock(m);
        for (;;) {
            uint64_t gen = membersGen;
            lock.unlock();
            if (takeWatchNotices())
                membershipChanged();
            bool done = ok(nlrv::groupMembers(root, protocol, groupBits).size()) &&
                (!none || noKeptMember(protocol, groupBits));
            lock.lock();
            if (done)
                return true;
            if (!cv.wait_until(lock, deadline, [&] { return membersGen != gen || stopping; }))
                return false;
            if (stopping)
                return false;
        }
    }

    // --------------------------------------------------------------------------------------------
    // Streaming

    void stopStreaming()
    {
        {
            std::lock_guard<std::mutex> lock(streamMutex);
            streamStop = true;
        }
        streamCv.notify_all();
        if (streamer.joinable())
            streamer.join();
        std::lock_guard<std::mutex> lock(streamMutex);
        stepped = false;
        steppedSource = nullptr;
    }

    // When the frames of a stream in real time begin: frame k at start + k * period.
    struct FrameClock {
        std::chrono::steady_clock::time_point start;
        std::chrono::microseconds period;
    };

    // `count` frames of samples [first, first + count * spf) to every granted channel, each member taking
    // its frames one after another before the next member is sent any; the number of sockets reached.
    // In real time (`clock` given) a channel takes only the frames that began once it was granted, as
    // when each frame went at its start: a route does not get samples from before it asked.
    size_t streamFrames(unsigned spf, const SampleSource& source, uint64_t first, unsigned count,
                        const FrameClock* clock, std::vector<uint32_t>& samples, std::vector<uint8_t>& datagrams,
                        int waitMs)
    {
        // By slot, the groups that take the frames from the k-th on.
        std::map<uint8_t, std::array<uint32_t, FpgaDriver::kMaxFramesPerWake>> from;
        {
            std::lock_guard<std::mutex> lock(m);
            for (const Channel& c : chans) {
                unsigned k = 0;
                while (clock && k < count && clock->start + clock->period * int64_t(first / spf + k) < c.granted)
                    ++k;
                if (k < count)
                    from.emplace(c.slot, std::array<uint32_t, FpgaDriver::kMaxFramesPerWake>{}).first->second[k] |=
                        c.groups;
            }
        }
        datagrams.resize(size_t(count) * NL_FRAME_BYTES);
        size_t reached = 0;
        std::vector<uint32_t> served; // ports of this slot's members sent their frames already
        for (const auto& slot : from) {
            bool any = false;
            for (unsigned k = 0; k < count; ++k)
                any = any || slot.second[k] != 0;
            if (!any)
                continue;
            for (unsigned k = 0; k < count; ++k) {
                const uint64_t at = first + uint64_t(k) * spf;
                if (source)
                    source(slot.first, at, samples.data(), spf);
                Frame f = Frame::of(slot.first, uint32_t(uint64_t(double(at) * kTimeUnitsPerSample)), samples);
                const std::vector<uint8_t> bytes = frameBytes(f);
                std::memcpy(&datagrams[size_t(k) * NL_FRAME_BYTES], bytes.data(), NL_FRAME_BYTES);
            }
            served.clear();
            for (unsigned k = 0; k < count; ++k) {
                if (slot.second[k] == 0)
                    continue;
                const std::shared_ptr<const Members> members = membersOf(kRegistrationProtocol, slot.second[k]);
                for (const Members::Peer& p : members->peers) {
                    if (std::find(served.begin(), served.end(), p.port) != served.end())
                        continue; // in the groups of two of the slot's channels: its frames once
                    served.push_back(p.port);
                    bool took = false;
                    for (unsigned j = k; j < count; ++j)
                        took = toPeer(kRegistrationProtocol, p, &datagrams[size_t(j) * NL_FRAME_BYTES], NL_FRAME_BYTES,
                                      waitMs) ||
                            took;
                    if (took)
                        ++reached;
                }
            }
        }
        return reached;
    }

    // Every `framesPerWake` periods, the frames of those periods: a frame goes once its last sample is
    // due, never sooner, and a member's task reading them wakes once for all.
    void streamLoop(unsigned spf, unsigned periodUs, unsigned framesPerWake, SampleSource source)
    {
        pthread_setname_np(pthread_self(), "fpga-frames");
        std::vector<uint32_t> samples(spf);
        std::vector<uint8_t> datagrams;
        const auto wake = std::chrono::microseconds(uint64_t(periodUs) * framesPerWake);
        uint64_t first = 0;
        const FrameClock clock{std::chrono::steady_clock::now(), std::chrono::microseconds(periodUs)};
        auto next = clock.start;
        std::unique_lock<std::mutex> slock(streamMutex);
        for (;;) {
            next += wake;
            if (streamCv.wait_until(slock, next, [this] { return streamStop; }))
                break;
            slock.unlock();
            streamFrames(spf, source, first, framesPerWake, &clock, samples, datagrams, 0);
            first += uint64_t(spf) * framesPerWake;
            slock.lock();
        }
    }
};

// -------------------------------------------------------------------------------------------------

FpgaDriver::FpgaDriver() : FpgaDriver(std::string(instrument_root())) {}

FpgaDriver::FpgaDriver(const std::string& root) : impl_(new Impl(root)) {}

FpgaDriver::~FpgaDriver() = default;

const std::string& FpgaDriver::root() const { return impl_->root; }

void FpgaDriver::setAbsent(int protocol, bool absent)
{
    checkProtocol(protocol);
    std::lock_guard<std::mutex> lock(impl_->m);
    auto& s = impl_->protos[protocol];
    s.present = !absent;
    if (!absent)
        s.taking = true;
    impl_->applyProtocol(protocol, s);
}

void FpgaDriver::setTaking(int protocol, bool taking)
{
    checkProtocol(protocol);
    std::lock_guard<std::mutex> lock(impl_->m);
    auto& s = impl_->protos[protocol];
    s.taking = taking;
    impl_->applyProtocol(protocol, s);
}

void FpgaDriver::refuseBinds(int protocol, int err)
{
    checkProtocol(protocol);
    std::lock_guard<std::mutex> lock(impl_->m);
    auto& s = impl_->protos[protocol];
    s.bindErr = err > 0 ? err : EPERM;
    impl_->applyProtocol(protocol, s);
}

void FpgaDriver::refuseEmptyDatagrams(bool refuse)
{
    std::lock_guard<std::mutex> lock(impl_->m);
    std::string path = impl_->netdir + "/empty-refused";
    if (refuse)
        writeFile(path, "");
    else
        unlink(path.c_str());
}

void FpgaDriver::allowBinds(int protocol)
{
    checkProtocol(protocol);
    std::lock_guard<std::mutex> lock(impl_->m);
    auto& s = impl_->protos[protocol];
    s.bindErr = 0;
    impl_->applyProtocol(protocol, s);
}

size_t FpgaDriver::datagramCount(int protocol) const
{
    checkRouteProtocol(protocol);
    std::lock_guard<std::mutex> lock(impl_->m);
    return impl_->counts[protocol - kFirstRouteProtocol];
}

bool FpgaDriver::waitForDatagrams(int protocol, size_t n, int timeout_ms) const
{
    checkRouteProtocol(protocol);
    std::unique_lock<std::mutex> lock(impl_->m);
    return impl_->waitFor(lock, timeout_ms, [&] { return impl_->counts[protocol - kFirstRouteProtocol] >= n; });
}

bool FpgaDriver::waitForRouteDatagrams(size_t n, int timeout_ms) const
{
    std::unique_lock<std::mutex> lock(impl_->m);
    return impl_->waitFor(lock, timeout_ms, [&] {
        size_t total = 0;
        for (size_t c : impl_->counts)
            total += c;
        return total >= n;
    });
}

std::vector<FpgaDriver::Datagram> FpgaDriver::datagrams(int protocol) const
{
    checkRouteProtocol(protocol);
    std::lock_guard<std::mutex> lock(impl_->m);
    return impl_->records[protocol - kFirstRouteProtocol];
}

FpgaDriver::Datagram FpgaDriver::datagram(int protocol, size_t i) const
{
    checkRouteProtocol(protocol);
    std::lock_guard<std::mutex> lock(impl_->m);
    const int k = protocol - kFirstRouteProtocol;
    const auto& r = impl_->records[k];
    const size_t first = impl_->recordsFirst[k];
    return i >= first && i - first < r.size() ? r[i - first] : Datagram();
}

void FpgaDriver::clearDatagrams(int protocol)
{
    checkRouteProtocol(protocol);
    std::lock_guard<std::mutex> lock(impl_->m);
    impl_->records[protocol - kFirstRouteProtocol].clear();
    impl_->recordsFirst[protocol - kFirstRouteProtocol] = 0;
    impl_->counts[protocol - kFirstRouteProtocol] = 0;
}

void FpgaDriver::setRecording(bool on)
{
    std::lock_guard<std::mutex> lock(impl_->m);
    impl_->recording = on;
}

void FpgaDriver::keepLatestDatagrams(size_t n)
{
    std::lock_guard<std::mutex> lock(impl_->m);
    impl_->datagramLimit = n;
    for (int k = 0; k < kRouteProtocols; ++k)
        impl_->trimDatagrams(k);
}

void FpgaDriver::keepLatestRequests(size_t n)
{
    std::lock_guard<std::mutex> lock(impl_->m);
    impl_->requestLimit = n;
    impl_->trimRequests();
}

void FpgaDriver::setDatagramSink(DatagramSink sink)
{
    auto s = std::make_shared<DatagramSink>(std::move(sink));
    std::lock_guard<std::mutex> lock(impl_->m);
    impl_->sink = std::move(s);
}

void FpgaDriver::pushAnswer(uint8_t requestType, const Answer& answer)
{
    if (requestType != NL_REG_REQUEST && requestType != NL_DEREG_REQUEST)
        throw std::invalid_argument("FpgaDriver: only requests of type 2 and 3 are answered");
    std::lock_guard<std::mutex> lock(impl_->m);
    impl_->scripts[requestType - NL_REG_REQUEST].push_back(answer);
}

void FpgaDriver::setDefaultAnswer(uint8_t requestType, const Answer& answer)
{
    if (requestType != NL_REG_REQUEST && requestType != NL_DEREG_REQUEST)
        throw std::invalid_argument("FpgaDriver: only requests of type 2 and 3 are answered");
    std::lock_guard<std::mutex> lock(impl_->m);
    impl_->defaults[requestType - NL_REG_REQUEST] = answer;
}

void FpgaDriver::setGroupForSlot(unsigned slot, uint32_t groupBits)
{
    std::lock_guard<std::mutex> lock(impl_->m);
    impl_->slotGroups[slot & 0xFF] = groupBits;
}

uint32_t FpgaDriver::groupForSlot(unsigned slot) const
{
    std::lock_guard<std::mutex> lock(impl_->m);
    return impl_->slotGroups[slot & 0xFF];
}

size_t FpgaDriver::requestCount() const
{
    std::lock_guard<std::mutex> lock(impl_->m);
    return impl_->requestTotal();
}

bool FpgaDriver::waitForRequests(size_t n, int timeout_ms) const
{
    std::unique_lock<std::mutex> lock(impl_->m);
    return impl_->waitFor(lock, timeout_ms, [&] { return impl_->requestTotal() >= n; });
}

std::vector<FpgaDriver::Request> FpgaDriver::requests() const
{
    std::lock_guard<std::mutex> lock(impl_->m);
    return std::vector<Request>(impl_->reqs.begin(), impl_->reqs.end());
}

FpgaDriver::Request FpgaDriver::request(size_t i) const
{
    std::lock_guard<std::mutex> lock(impl_->m);
    const Impl& d = *impl_;
    return i >= d.reqsFirst && i < d.requestTotal() ? d.reqs[i - d.reqsFirst] : Request();
}

size_t FpgaDriver::answeredCount() const
{
    std::lock_guard<std::mutex> lock(impl_->m);
    return impl_->answered;
}

bool FpgaDriver::waitForAnswered(size_t n, int timeout_ms) const
{
    std::unique_lock<std::mutex> lock(impl_->m);
    return impl_->waitFor(lock, timeout_ms, [&] { return impl_->answered >= n; });
}

bool FpgaDriver::waitForReply(size_t i, int timeout_ms) const
{
    std::unique_lock<std::mutex> lock(impl_->m);
    return impl_->waitFor(lock, timeout_ms, [&] { return i < impl_->reqs.size() && impl_->reqs[i].replyType >= 0; });
}

size_t FpgaDriver::heldCount() const
{
    std::lock_guard<std::mutex> lock(impl_->m);
    return impl_->held.size();
}

bool FpgaDriver::waitForHeld(size_t n, int timeout_ms) const
{
    std::unique_lock<std::mutex> lock(impl_->m);
    return impl_->waitFor(lock, timeout_ms, [&] { return impl_->held.size() >= n; });
}

bool FpgaDriver::releaseHeld(size_t i)
{
    {
        std::lock_guard<std::mutex> lock(impl_->m);
        auto it = impl_->held.find(i);
        if (it == impl_->held.end())
            return false;
        impl_->sendQueue.push_back(std::move(it->second));
        impl_->held.erase(it);
    }
    impl_->cv.notify_all();
    return true;
}

size_t FpgaDriver::releaseAllHeld()
{
    size_t n;
    {
        std::lock_guard<std::mutex> lock(impl_->m);
        n = impl_->held.size();
        for (auto& h : impl_->held)
            impl_->sendQueue.push_back(std::move(h.second));
        impl_->held.clear();
    }
    impl_->cv.notify_all();
    return n;
}

std::vector<FpgaDriver::Channel> FpgaDriver::channels() const
{
    std::lock_guard<std::mutex> lock(impl_->m);
    return impl_->chans;
}

bool FpgaDriver::waitForChannels(size_t n, int timeout_ms) const
{
    std::unique_lock<std::mutex> lock(impl_->m);
    return impl_->waitFor(lock, timeout_ms, [&] { return impl_->chans.size() == n; });
}

std::vector<uint8_t> FpgaDriver::frameBytes(const Frame& frame)
{
    std::vector<uint8_t> out(NL_FRAME_BYTES, 0);
    nlmsghdr h{};
    h.nlmsg_len = NL_FRAME_BYTES;
    static_assert(sizeof h == 16, "netlink message header is 16 bytes");
    std::memcpy(out.data(), &h, sizeof h);
    KAVO_AUD_FPGA_CH ch{};
    ch.hdr = frame.hdr;
    ch.slot_id = frame.slot;
    ch.smplrate = frame.smplrate;
    ch.numsamples = frame.numsamples;
    ch.time[0] = frame.time0;
    ch.time[1] = frame.time1;
    size_t n = std::min<size_t>(frame.samples.size(), FPGA_FRAME_SAMPLES);
    std::copy(frame.samples.begin(), frame.samples.begin() + n, ch.sample);
    std::memcpy(out.data() + sizeof h, &ch, sizeof ch);
    return out;
}

size_t FpgaDriver::sendFrame(uint32_t groupBits, const Frame& frame)
{
    std::vector<uint8_t> bytes = frameBytes(frame);
    return impl_->toGroups(kRegistrationProtocol, groupBits, bytes.data(), bytes.size(), impl_->overflowWaitMs);
}

size_t FpgaDriver::sendFrame(uint32_t groupBits, uint32_t slot, uint32_t time0, const std::vector<uint32_t>& samples)
{
    return sendFrame(groupBits, Frame::of(slot, time0, samples));
}

size_t FpgaDriver::sendRawToGroups(int protocol, uint32_t groupBits, const void* data, size_t length)
{
    checkProtocol(protocol);
    return impl_->toGroups(protocol, groupBits, data, length, impl_->overflowWaitMs);
}

bool FpgaDriver::sendRawToPort(int protocol, uint32_t port, const void* data, size_t length)
{
    checkProtocol(protocol);
    nlrv::UnixAddr to(impl_->root, nlrv::portName(protocol, port));
    if (nlrv::kernelSend(impl_->kernelFd, data, length, to, impl_->overflowWaitMs, nlrv::rxStateAt(to).get()) >= 0)
        return true;
    if (errno == EAGAIN)
        impl_->noteDropped();
    return false;
}

bool FpgaDriver::overrun(int protocol, uint32_t port, int timeout_ms)
{
    checkProtocol(protocol);
    return impl_->overrun(protocol, port, timeout_ms);
}

bool FpgaDriver::waitOverrunTaken(int protocol, uint32_t port, int timeout_ms)
{
    checkProtocol(protocol);
    return impl_->waitOverrunTaken(protocol, port, timeout_ms);
}

void FpgaDriver::setOverflowWaitMs(int ms) { impl_->overflowWaitMs = ms < 0 ? 0 : ms; }

uint64_t FpgaDriver::droppedCount() const
{
    std::lock_guard<std::mutex> lock(impl_->m);
    return impl_->dropped;
}

std::vector<uint32_t> FpgaDriver::members(int protocol, uint32_t groupBits) const
{
    checkProtocol(protocol);
    return nlrv::groupMembers(impl_->root, protocol, groupBits);
}

bool FpgaDriver::waitForMembers(int protocol, uint32_t groupBits, size_t n, int timeout_ms) const
{
    checkProtocol(protocol);
    return impl_->waitMembership(
        protocol, groupBits, timeout_ms, [n](size_t have) { return have >= n; }, false);
}

bool FpgaDriver::waitForNoMembers(int protocol, uint32_t groupBits, int timeout_ms) const
{
    checkProtocol(protocol);
    return impl_->waitMembership(
        protocol, groupBits, timeout_ms, [](size_t have) { return have == 0; }, true);
}

void FpgaDriver::startStreaming(unsigned samplesPerFrame, unsigned periodUs, SampleSource source,
                                unsigned framesPerWake)
{
    impl_->stopStreaming();
    samplesPerFrame = std::min<unsigned>(std::max(samplesPerFrame, 1u), FPGA_FRAME_SAMPLES);
    if (periodUs == 0) {
        std::lock_guard<std::mutex> lock(impl_->streamMutex);
        impl_->stepped = true;
        impl_->steppedSpf = samplesPerFrame;
        impl_->steppedSource = std::move(source);
        impl_->steppedFirst = 0;
        return;
    }
    periodUs = std::max(periodUs, 100u);
    framesPerWake = std::min(std::max(framesPerWake, 1u), kMaxFramesPerWake);
    {
        std::lock_guard<std::mutex> lock(impl_->streamMutex);
        impl_->streamStop = false;
    }
    Impl* impl = impl_.get();
    impl_->streamer = std::thread([impl, samplesPerFrame, periodUs, framesPerWake, source] {
        impl->streamLoop(samplesPerFrame, periodUs, framesPerWake, source);
    });
}

size_t FpgaDriver::streamNext()
{
    std::lock_guard<std::mutex> lock(impl_->streamMutex);
    if (!impl_->stepped)
        return 0;
    std::vector<uint32_t> samples(impl_->steppedSpf);
    std::vector<uint8_t> datagrams;
    size_t reached = impl_->streamFrames(impl_->steppedSpf, impl_->steppedSource, impl_->steppedFirst, 1, nullptr,
                                         samples, datagrams, impl_->overflowWaitMs);
    impl_->steppedFirst += impl_->steppedSpf;
    return reached;
}

void FpgaDriver::stopStreaming() { impl_->stopStreaming(); }
