// Netlink sockets on a PC: the FPGA audio driver's protocols carried over AF_UNIX datagram sockets to
// the simulated driver of the current instrument root (the layout is in nl_rendezvous.h).
//
// What the service relies on from netlink, and how it is kept here:
// - one datagram per send, truncation to the receive buffer, empty datagrams: AF_UNIX datagram
//   sockets behave so already;
// - port ids unique per protocol: the port is a file name in the protocol's folder, and binding an
//   AF_UNIX socket to a name that exists fails with EADDRINUSE;
// - groups joined by binding with nl_groups: one marker file per group and member;
// - a send to the kernel is taken at once: the driver drains its queue promptly, and since an AF_UNIX
//   queue holds only a few datagrams a send that finds it full waits a short, bounded time for room;
//   a driver that is gone refuses at once;
// - receives block and are cancellation points;
// - a receive queue that overflows on the kernel side loses the datagrams and says so once: poll gives
//   POLLERR, the next receive fails with ENOBUFS, and reading goes on (the state is nl_rendezvous.h's
//   RxState). A receive that waits looks at that state between slices of its wait, as the kernel wakes
//   a waiting reader with the error.
//
// No operation here but the receive's wait can be cancelled: each runs with cancellation disabled, so a
// cancelled thread never leaves a half-made binding behind (and a destructor may close a socket).

#include "cancel_scope.h"
#include "nl_rendezvous.h"
#include "nlsock.h"

#include "instrument_root.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <vector>

namespace {

// A send to the kernel that finds its queue full waits this long for room before it fails.
constexpr int kKernelRoomWaitMs = 1000;
// A send that may block (no MSG_DONTWAIT) still gives up after this long.
constexpr int kBlockingSendWaitMs = 5000;
// A waiting receive or poll looks for an overrun at least this often.
constexpr int kOverrunLookMs = 50;

} // namespace

// ---------------------------------------------------------------------------------------------------
// The service's calls.

namespace {

using namespace nlrv;

struct NlSocket {
    std::string root;
    int protocol = 0;
    bool bound = false;
    uint32_t port = 0;
    uint32_t groups = 0;
    std::shared_ptr<RxState> rx; // while bound
};

// Shared for the look-up every receive makes: twenty route tasks woken by one burst of frames queued
// on it, each going to sleep on the lock after its socket had woken it.
std::shared_mutex table_mutex;
std::map<int, NlSocket> table; // by descriptor; guarded by table_mutex

bool exists(const std::string& path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// The errno written in P/bind-refused, or 0 when binds are allowed.
int bindRefusal(const std::string& root, int protocol)
{
    std::string path = protocolDir(root, protocol) + "/bind-refused";
    FILE* f = std::fopen(path.c_str(), "re");
    if (!f)
        return 0;
    int err = 0;
    if (std::fscanf(f, "%d", &err) != 1 || err <= 0)
        err = EPERM;
    std::fclose(f);
    return err;
}

// Binds the socket's AF_UNIX side to port `port` of its protocol. A name left behind by a socket
// that is gone (nobody answers on it) is taken over, as the port is free in netlink's eyes.
int bindPort(int fd, NlSocket& s, uint32_t port)
{
    if (!make_dirs(protocolDir(s.root, s.protocol)))
        return -1;
    UnixAddr addr(s.root, portName(s.protocol, port));
    if (!addr.ok()) {
        errno = ENAMETOOLONG;
        return -1;
    }
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (bind(fd, addr.addr(), addr.len()) == 0) {
            s.bound = true;
            s.port = port;
            s.rx = rxStateForBound(addr);
            return 0;
        }
        if (errno != EADDRINUSE || attempt > 0)
            return -1;
        int probe = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (probe < 0)
            return -1;
        int rc = connect(probe, addr.addr(), addr.len());
        int e = errno;
        close(probe);
        if (rc == 0 || e != ECONNREFUSED) {
            errno = EADDRINUSE;
            return -1;
        }
        unlink((netlinkDir(s.root) + "/" + portName(s.protocol, port)).c_str());
    }
    errno = EADDRINUSE;
    return -1;
}

// Netlink's choice for a socket bound without a port id: the process id if free, else ids counting
// down from -4096.
int autobind(int fd, NlSocket& s)
{
    uint32_t candidate = uint32_t(getpid());
    for (uint32_t tries = 0; tries < 100000; ++tries) {
        if (bindPort(fd, s, candidate) == 0)
            return 0;
        if (errno != EADDRINUSE)
            return -1;
        candidate = uint32_t(-4096) - tries;
    }
    errno = EADDRINUSE;
    return -1;
}

// Makes the group markers of the socket those of `groups`. Returns -1 with errno if a marker cannot
// be made; the socket then keeps the groups it could join.
int setGroups(NlSocket& s, uint32_t groups)
{
    int rc = 0;
    int err = 0;
    uint32_t changed = s.groups ^ groups;
    for (int bit = 0; bit < kGroupBits; ++bit) {
        uint32_t m = uint32_t(1) << bit;
        if (!(changed & m))
            continue;
        std::string dir = netlinkDir(s.root) + "/" + groupDirName(s.protocol, bit);
        std::string marker = dir + "/" + std::to_string(s.port);
        if (groups & m) {
            if (!make_dirs(dir) || (symlink("member", marker.c_str()) != 0 && errno != EEXIST)) {
                err = errno;
                rc = -1;
                continue;
            }
            s.groups |= m;
        } else {
            unlink(marker.c_str());
            s.groups &= ~m;
        }
    }
    if (changed)
        notifyWatch(s.root);
    if (rc < 0)
        errno = err;
    return rc;
}

void unbind(NlSocket& s)
{
    if (!s.bound)
        return;
    setGroups(s, 0);
    unlink((netlinkDir(s.root) + "/" + portName(s.protocol, s.port)).c_str());
    s.bound = false;
    s.rx.reset();
}

std::shared_ptr<RxState> rxStateOf(int fd)
{
    std::shared_lock<std::shared_mutex> lock(table_mutex);
    auto it = table.find(fd);
    return it == table.end() ? nullptr : it->second.rx;
}

bool queueEmpty(int fd)
{
    pollfd p = {fd, POLLIN, 0};
    return poll(&p, 1, 0) == 0;
}

// The error not yet reported (ENOBUFS once per overrun), taken; 0 if none. A reader that finds its
// queue empty ends the congestion, as the kernel's receive does.
int takePendingError(int fd, RxState* rx)
{
    if (!rx)
        return 0;
    const int err = takeError(*rx);
    if ((rx->load() & kCongested) && queueEmpty(fd))
        rx->fetch_and(~kCongested);
    return err;
}

// After a receive that took a datagram (or found none: `none`): the reader that has read its queue empty
// ends the congestion.
void afterTaken(int fd, RxState* rx, bool none)
{
    if (!rx)
        return;
    if ((rx->load() & kCongested) && (none || queueEmpty(fd)))
        rx->fetch_and(~kCongested);
    if (none && pendingError(rx->load()) == 0)
        rx->fetch_or(kReadEmpty);
}

} // namespace

int nl_socket(int domain, int type, int protocol)
{
    NoCancel nc;
    if (domain != AF_NETLINK) {
        errno = EAFNOSUPPORT;
        return -1;
    }
    int flags = type & (SOCK_NONBLOCK | SOCK_CLOEXEC);
    int base = type & ~(SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (base != SOCK_DGRAM && base != SOCK_RAW) {
        errno = ESOCKTNOSUPPORT;
        return -1;
    }
    std::string root = instrument_root();
    // As with a kernel that has no module for the protocol.
    if (protocol < 0 || protocol >= kMaxProtocol || !exists(protocolDir(root, protocol) + "/present")) {
        errno = EPROTONOSUPPORT;
        return -1;
    }
    int fd = socket(AF_UNIX, SOCK_DGRAM | flags, 0);
    if (fd < 0)
        return -1;
    growSendBuffer(fd);
#if !defined(AUDIO_SLICED_WAITS)
    // A blocking receive wakes now and then to look for an overrun (nl_recv waits on).
    timeval slice = {0, kOverrunLookMs * 1000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &slice, sizeof slice);
#endif
    NlSocket s;
    s.root = root;
    s.protocol = protocol;
    std::lock_guard<std::shared_mutex> lock(table_mutex);
    table[fd] = s;
    return fd;
}

int nl_bind(int fd, const sockaddr_nl* addr)
{
    NoCancel nc;
    std::lock_guard<std::shared_mutex> lock(table_mutex);
    auto it = table.find(fd);
    if (it == table.end()) {
        errno = fcntl(fd, F_GETFD) < 0 ? EBADF : ENOTSOCK;
        return -1;
    }
    if (!addr || addr->nl_family != AF_NETLINK) {
        errno = EINVAL;
        return -1;
    }
    NlSocket& s = it->second;
    if (int err = bindRefusal(s.root, s.protocol)) {
        errno = err;
        return -1;
    }
    if (s.bound) {
        // Netlink lets a bound socket bind again only to its own port id, to change its groups.
        if (addr->nl_pid != s.port) {
            errno = EINVAL;
            return -1;
        }
    } else {
        int rc = addr->nl_pid == 0 ? autobind(fd, s) : bindPort(fd, s, addr->nl_pid);
        if (rc != 0)
            return -1;
    }
    return setGroups(s, addr->nl_groups);
}

ssize_t nl_sendto(int fd, const void* buf, size_t len, int flags, const sockaddr_nl* to)
{
    NoCancel nc;
    std::string root;
    int protocol;
    {
        std::lock_guard<std::shared_mutex> lock(table_mutex);
        auto it = table.find(fd);
        if (it == table.end()) {
            errno = fcntl(fd, F_GETFD) < 0 ? EBADF : ENOTSOCK;
            return -1;
        }
        if (to && to->nl_family != AF_NETLINK) {
            errno = EINVAL;
            return -1;
        }
        // Sending to groups needs a privilege that the driver's protocols do not give.
        if (to && to->nl_groups != 0) {
            errno = EPERM;
            return -1;
        }
        // Like netlink, a socket that sends before it is bound gets a port id of its own.
        if (!it->second.bound && autobind(fd, it->second) != 0)
            return -1;
        root = it->second.root;
        protocol = it->second.protocol;
    }
    if (len == 0 && exists(netlinkDir(root) + "/empty-refused")) {
        errno = ENODATA;
        return -1;
    }
    uint32_t dst = to ? to->nl_pid : 0;
    int wait_ms = (flags & MSG_DONTWAIT) ? (dst == kKernelPort ? kKernelRoomWaitMs : 0) : kBlockingSendWaitMs;
    UnixAddr addr(root, portName(protocol, dst));
    return sendDatagram(fd, buf, len, addr, wait_ms);
}

ssize_t nl_recv(int fd, void* buf, size_t len, int flags)
{
    const std::shared_ptr<RxState> rx = rxStateOf(fd);
    auto nonblocking = [&] { return (flags & MSG_DONTWAIT) || (fcntl(fd, F_GETFL) & O_NONBLOCK); };
#if defined(AUDIO_SLICED_WAITS)
    // Under the user-mode emulator a thread cancelled inside a system call cannot unwind: wait in
    // short slices that nothing cancels, and between them let the caller's own state decide (a caller
    // that may be cancelled here waits in cancellable_wait).
    const bool once = nonblocking();
    for (;;) {
        ssize_t r = -1;
        int err = 0;
        bool again = false;
        {
            NoCancel slice;
            if (int pending = takePendingError(fd, rx.get())) {
                errno = pending;
                return -1;
            }
            pollfd pfd = {fd, POLLIN, 0};
            int ready = once ? 1 : poll(&pfd, 1, 20);
            if (ready == 0 || (ready < 0 && errno == EINTR)) {
                again = true;
            } else {
                r = recv(fd, buf, len, flags | MSG_DONTWAIT);
                err = errno;
                if (r >= 0 || err == EAGAIN || err == EWOULDBLOCK)
                    afterTaken(fd, rx.get(), r < 0);
                // Another reader may have taken what the poll saw.
                again = r < 0 && !once && (err == EAGAIN || err == EWOULDBLOCK);
            }
        }
        if (!again) {
            errno = err;
            return r;
        }
        pthread_testcancel();
    }
#else
    // The receive waits in slices (SO_RCVTIMEO, set by nl_socket); each is a cancellation point.
    for (;;) {
        if (int pending = takePendingError(fd, rx.get())) {
            errno = pending;
            return -1;
        }
        ssize_t r = recv(fd, buf, len, flags);
        const int err = errno;
        if (r >= 0 || err == EAGAIN || err == EWOULDBLOCK)
            afterTaken(fd, rx.get(), r < 0);
        // A blocking receive's slice ended without a datagram: wait on.
        if (r >= 0 || (err != EAGAIN && err != EWOULDBLOCK) || nonblocking()) {
            errno = err;
            return r;
        }
    }
#endif
}

int nl_poll(pollfd* fds, nfds_t n, int timeout_ms)
{
    NoCancel nc;
    std::vector<std::shared_ptr<RxState>> rx(n);
    for (nfds_t i = 0; i < n; ++i)
        rx[i] = rxStateOf(fds[i].fd);
    timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        bool overrun = false;
        for (nfds_t i = 0; i < n; ++i)
            overrun = overrun || (rx[i] && pendingError(rx[i]->load()) != 0);
        long waited = 0;
        if (!overrun) {
            timespec now;
            clock_gettime(CLOCK_MONOTONIC, &now);
            waited = (now.tv_sec - start.tv_sec) * 1000L + (now.tv_nsec - start.tv_nsec) / 1000000L;
        }
        int slice = overrun ? 0 : kOverrunLookMs;
        if (!overrun && timeout_ms >= 0)
            slice = int(std::min<long>(slice, std::max<long>(0, timeout_ms - waited)));
        int r = ::poll(fds, n, slice);
        if (r < 0)
            return r;
        // The kernel's poll gives POLLERR while an error waits to be received.
        for (nfds_t i = 0; i < n; ++i)
            if (rx[i] && pendingError(rx[i]->load()) != 0) {
                if (fds[i].revents == 0)
                    ++r;
                fds[i].revents |= POLLERR;
            }
        if (r > 0 || overrun || (timeout_ms >= 0 && slice >= timeout_ms - waited))
            return r;
    }
}

int nl_close(int fd)
{
    NoCancel nc;
    {
        std::lock_guard<std::shared_mutex> lock(table_mutex);
        auto it = table.find(fd);
        if (it != table.end()) {
            unbind(it->second);
            table.erase(it);
        }
    }
    return close(fd);
}
