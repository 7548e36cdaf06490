// How netlink sockets of one simulated instrument find each other on a PC (the layout is in
// nl_rendezvous.h): paths under ROOT/netlink/, peers' names, membership markers and the bounded send.

#include "nl_rendezvous.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <utility>

namespace nlrv {

namespace {

// Maps protocol and port numbers to socket paths under one root and moves datagrams between them
// by trying without blocking, then polling in short slices up to a deadline. UnixAddr turns a
// relative name into a socket address, which the senders check with ok() before use. A
// process-wide table ties each bound socket's file identity to a state word shared by its reader
// and the kernel-side senders. Those senders consult that word before each try and mark an overrun
// when time runs out; the ordinary senders ignore it.
int64_t nowMs()
{
    timespec ts;
    // The monotonic clock keeps deadlines unaffected when the wall clock is set.
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

} // namespace

std::string netlinkDir(const std::string& root) { return root + "/netlink"; }

std::string protocolDir(const std::string& root, int protocol)
{
    return netlinkDir(root) + "/" + std::to_string(protocol);
}

// Recurses on the parent before making the last component: for /a/b/c with only /a present it
// makes /a/b, then /a/b/c. An existing path that is not a directory gives false.
bool makeDirs(const std::string& dir)
{
    if (dir.empty())
        return false;
    struct stat st;
    if (stat(dir.c_str(), &st) == 0)
        return S_ISDIR(st.st_mode);
    size_t slash = dir.find_last_of('/');
    if (slash != std::string::npos && slash > 0 && !makeDirs(dir.substr(0, slash)))
        return false;
    // EEXIST counts as success because another thread or process may have made the directory since
    // the stat.
    if (mkdir(dir.c_str(), 0777) == 0 || errno == EEXIST)
        return true;
    return false;
}

UnixAddr::UnixAddr(const std::string& root, const std::string& rel)
{
    sun_.sun_family = AF_UNIX;
    std::string path = netlinkDir(root) + "/" + rel;
    // Equality is already too long, since the terminating zero needs a byte as well.
    if (path.size() >= sizeof(sun_.sun_path)) {
        // The kernel resolves the magic link of our own descriptor, so the long name needs no room.
        dirfd_ = open(netlinkDir(root).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (dirfd_ < 0)
            return;
        path = "/proc/self/fd/" + std::to_string(dirfd_) + "/" + rel;
        if (path.size() >= sizeof(sun_.sun_path))
            return;
    }
    std::memcpy(sun_.sun_path, path.c_str(), path.size() + 1);
    // The terminating zero is counted: an emulator that "repairs" unterminated names leaves it alone.
    len_ = socklen_t(offsetof(sockaddr_un, sun_path) + path.size() + 1);
    ok_ = true;
}

UnixAddr::~UnixAddr()
{
    // Open only for the /proc/self/fd form, whose path stops resolving once this descriptor is
    // closed.
    if (dirfd_ >= 0)
        close(dirfd_);
}

std::string portName(int protocol, uint32_t port) { return std::to_string(protocol) + "/" + std::to_string(port); }

std::string groupDirName(int protocol, int bit) { return std::to_string(protocol) + "/g" + std::to_string(bit); }

namespace {

// Accepts decimal digits only, so directory entries such as "." and ".." fail. Ten digits are
// enough for 4294967295 and cannot overflow 64 bits before the limit is checked. `out` is written
// only on success.
bool parseNumber(const char* s, size_t n, uint64_t limit, uint64_t& out)
{
    if (n == 0 || n > 10)
        return false;
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) {
        if (s[i] < '0' || s[i] > '9')
            return false;
        v = v * 10 + uint64_t(s[i] - '0');
    }
    if (v > limit)
        return false;
    out = v;
    return true;
}

} // namespace

// Works back from the end of the path: in /r/netlink/17/4242 the last slash sets off port 4242 and
// the one before it protocol 17. A name whose last two components are not numbers in range fails,
// and the outputs are then left untouched.
bool parsePeer(const sockaddr_un& addr, socklen_t len, int& protocol, uint32_t& port)
{
    size_t off = offsetof(sockaddr_un, sun_path);
    if (len <= off)
        return false;
    size_t n = std::min<size_t>(len - off, sizeof(addr.sun_path));
    const char* p = addr.sun_path;
    // An unbound peer has no path, and an abstract name starts with a zero byte; neither carries a
    // port.
    if (n == 0 || p[0] == '\0')
        return false;
    // The reported length may count the terminating zero, which would otherwise fail as a digit.
    n = strnlen(p, n);
    size_t slash2 = std::string(p, n).find_last_of('/');
    if (slash2 == std::string::npos || slash2 == 0)
        return false;
    size_t slash1 = std::string(p, slash2).find_last_of('/');
    size_t start1 = slash1 == std::string::npos ? 0 : slash1 + 1;
    uint64_t proto, portv;
    if (!parseNumber(p + start1, slash2 - start1, kMaxProtocol - 1, proto) ||
        !parseNumber(p + slash2 + 1, n - slash2 - 1, 0xFFFFFFFFu, portv))
        return false;
    protocol = int(proto);
    port = uint32_t(portv);
    return true;
}

ssize_t sendDatagram(int fd, const void* data, size_t len, const UnixAddr& to, int wait_ms)
{
    if (!to.ok()) {
        errno = ENAMETOOLONG;
        return -1;
    }
    // Fixed once, so repeated waits cannot stretch the total; a wait of 0 still allows one try.
    int64_t deadline = nowMs() + wait_ms;
    int probe = -1;
    ssize_t r;
    for (;;) {
        r = sendto(fd, data, len, MSG_DONTWAIT | MSG_NOSIGNAL, to.addr(), to.len());
        if (r >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK))
            break;
        int64_t left = deadline - nowMs();
        if (left <= 0) {
            errno = EAGAIN;
            break;
        }
        // A socket connected to the receiver polls writable when the receiver's queue has room. Our
        // own send buffer may be what is full, which that poll does not see: hence the short slices.
        if (probe < 0) {
            probe = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            // If the receiver has gone in the meantime, connect's error ends the wait at once
            // instead of running to the deadline.
            if (probe >= 0 && connect(probe, to.addr(), to.len()) != 0) {
                int e = errno;
                close(probe);
                probe = -1;
                errno = e;
                r = -1;
                break;
            }
        }
        pollfd pfd[2] = {{probe, POLLOUT, 0}, {fd, POLLOUT, 0}};
        poll(pfd, 2, int(std::min<int64_t>(left, 10)));
    }
    if (probe >= 0) {
        // close may change errno, which the caller needs from the send.
        int e = errno;
        close(probe);
        errno = e;
    }
    // A missing path and a socket file without a listener both mean nobody is there, so callers
    // need test only one errno.
    if (r < 0 && errno == ENOENT)
        errno = ECONNREFUSED;
    return r;
}

// The connection is to the socket found now; one bound later at the same path is not reached
// through it.
int connectTo(const UnixAddr& to)
{
    if (!to.ok()) {
        errno = ENAMETOOLONG;
        return -1;
    }
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    if (connect(fd, to.addr(), to.len()) != 0) {
        int e = errno;
        close(fd);
        errno = e == ENOENT ? ECONNREFUSED : e;
        return -1;
    }
    growSendBuffer(fd);
    return fd;
}

ssize_t sendConnected(int fd, const void* data, size_t len, int wait_ms)
{
    int64_t deadline = nowMs() + wait_ms;
    for (;;) {
        ssize_t r = send(fd, data, len, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (r >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK))
            return r;
        int64_t left = deadline - nowMs();
        if (left <= 0) {
            errno = EAGAIN;
            return -1;
        }
        // A connected socket polls writable once the receiver's queue, and its own buffer, have room.
        pollfd pfd = {fd, POLLOUT, 0};
        poll(&pfd, 1, int(std::min<int64_t>(left, 10)));
    }
}

// For groupBits 0x5 it reads the folders of bits 0 and 2. The set sorts the ports and merges a
// port that is in both; a folder that does not exist counts as having no members.
std::vector<uint32_t> groupMembers(const std::string& root, int protocol, uint32_t groupBits)
{
    std::set<uint32_t> ports;
    for (int bit = 0; bit < kGroupBits; ++bit) {
        if (!(groupBits & (uint32_t(1) << bit)))
            continue;
        std::string dir = netlinkDir(root) + "/" + groupDirName(protocol, bit);
        DIR* d = opendir(dir.c_str());
        if (!d)
            continue;
        // readdir64: on a 32-bit target the plain one gives up on directory offsets beyond 32 bits.
        while (dirent64* e = readdir64(d)) {
            uint64_t v;
            if (parseNumber(e->d_name, strlen(e->d_name), 0xFFFFFFFFu, v))
                ports.insert(uint32_t(v));
        }
        closedir(d);
    }
    return std::vector<uint32_t>(ports.begin(), ports.end());
}

void notifyWatch(const std::string& root)
{
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return;
    UnixAddr to(root, "watch");
    // The result is ignored: with no driver listening, or its queue full, the notice is simply
    // lost.
    if (to.ok())
        sendto(fd, "", 0, MSG_DONTWAIT | MSG_NOSIGNAL, to.addr(), to.len());
    close(fd);
}

namespace {

using FileId = std::pair<dev_t, ino_t>;

std::mutex rxMutex;
// Weak pointers let a state end with its owner. Keying by device and inode makes every hard link
// to a socket lead to the same state.
std::map<FileId, std::weak_ptr<RxState>> rxStates; // guarded by rxMutex

bool fileIdOf(const UnixAddr& at, FileId& id)
{
    struct stat st;
    if (!at.ok() || stat(at.path(), &st) != 0)
        return false;
    id = FileId(st.st_dev, st.st_ino);
    return true;
}

// Waits a little for a receiver to make room or to read its queue empty.
void pause(int64_t left_ms, int fd)
{
    pollfd pfd = {fd, POLLOUT, 0};
    poll(&pfd, fd >= 0 ? 1 : 0, int(std::min<int64_t>(left_ms, 10)));
}

} // namespace

std::shared_ptr<RxState> rxStateForBound(const UnixAddr& at)
{
    FileId id;
    if (!fileIdOf(at, id))
        return nullptr;
    auto state = std::make_shared<RxState>(0);
    std::lock_guard<std::mutex> lock(rxMutex);
    // Sweeping expired entries at each bind keeps the map from growing with sockets long gone.
    for (auto it = rxStates.begin(); it != rxStates.end();)
        it = it->second.expired() ? rxStates.erase(it) : std::next(it);
    // Replaces any entry already there, as the file system may reuse the inode of a deleted
    // socket.
    rxStates[id] = state;
    return state;
}

std::shared_ptr<RxState> rxStateAt(const UnixAddr& to)
{
    FileId id;
    if (!fileIdOf(to, id))
        return nullptr;
    std::lock_guard<std::mutex> lock(rxMutex);
    auto it = rxStates.find(id);
    // lock() gives null once the owner has let go, even if the entry has not been swept yet.
    return it == rxStates.end() ? nullptr : it->second.lock();
}

// Does nothing if already congested, so one congestion reports one error. Otherwise, with ENOBUFS
// 105, a word of 2 becomes 105 * 256 + 1 = 26881: read-empty cleared, congested set, error
// pending.
void markOverrun(RxState& state)
{
    uint32_t old = state.load();
    while (!(old & kCongested) &&
           !state.compare_exchange_weak(old, (old & 0xFFu & ~kReadEmpty) | kCongested | (uint32_t(ENOBUFS) << 8))) {
    }
}

int takeError(RxState& state)
{
    uint32_t old = state.load();
    // A failed exchange reloads `old`, so an error set meanwhile is taken and not lost. Only the
    // error bits are cleared: 26881 yields 105 and leaves 1, still congested.
    while (pendingError(old) != 0 && !state.compare_exchange_weak(old, old & 0xFFu)) {
    }
    return pendingError(old);
}

// Replaces any error still pending and keeps the congested bit as it was, so by itself it does not
// make senders drop.
void setError(RxState& state, int err)
{
    uint32_t old = state.load();
    while (!state.compare_exchange_weak(old, (old & 0xFFu & ~kReadEmpty) | (uint32_t(err) << 8))) {
    }
}

namespace {

// One kernel-side send: `attempt` sends without waiting and returns what send returns.
template <typename Attempt>
ssize_t kernelSendWith(Attempt attempt, int waitFd, int wait_ms, RxState* state)
{
    const int64_t deadline = nowMs() + wait_ms;
    for (;;) {
        // Read again each round, so a reader that clears the bit during the wait lets the datagram
        // through. While it is set no send is tried, even if the queue has room.
        const bool congested = state && (state->load() & kCongested);
        if (!congested) {
            ssize_t r = attempt();
            // Errors other than a full queue return at once and mark no overrun.
            if (r >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK))
                return r;
        }
        int64_t left = deadline - nowMs();
        if (left <= 0)
            break;
        // A congested receiver may have room already: only time tells when it has read its queue empty.
        pause(left, congested ? -1 : waitFd);
    }
    // Reached only when time has run out, whether through congestion or a full queue; this
    // datagram is the one dropped.
    if (state)
        markOverrun(*state);
    errno = EAGAIN;
    return -1;
}

} // namespace

// Passes no descriptor to wait on, because an unconnected socket's writability says nothing about
// the receiver's queue; the retries are therefore timed, at most 10 ms apart.
ssize_t kernelSend(int fd, const void* data, size_t len, const UnixAddr& to, int wait_ms, RxState* state)
{
    if (!to.ok()) {
        errno = ENAMETOOLONG;
        return -1;
    }
    return kernelSendWith(
        [&]() -> ssize_t {
            ssize_t r = sendto(fd, data, len, MSG_DONTWAIT | MSG_NOSIGNAL, to.addr(), to.len());
            if (r < 0 && errno == ENOENT)
                errno = ECONNREFUSED;
            return r;
        },
        -1, wait_ms, state);
}

// The socket is connected, so polling it can end the wait as soon as the receiver has room.
ssize_t kernelSendConnected(int fd, const void* data, size_t len, int wait_ms, RxState* state)
{
    return kernelSendWith([&] { return send(fd, data, len, MSG_DONTWAIT | MSG_NOSIGNAL); }, fd, wait_ms, state);
}

void growSendBuffer(int fd)
{
    int size = 4 << 20; // the host caps it at its own maximum
    // The result is not checked; if the call fails, the socket keeps its default buffer.
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
}

} // namespace nlrv
