// Test-only interposer: what the instrument's kernel gives the artefact, given on a PC.
//
// The instrument build of libaudio.so.0 makes the plain system calls. Loaded ahead of the C library in a
// test program, this library takes those calls for the FPGA audio driver's netlink protocols (24, 26..29)
// and for the driver control files (/proc/kavoac97/..., /proc/kavoaud/...), and hands them to the PC's
// netlink transport and register bank of the current instrument root. Every other socket, address
// family, descriptor and path goes to the real call unchanged. It is never part of what ships.
//
// Only entries the artefact imports (nm -D --undefined-only) are taken: socket, bind, sendto, recv, poll,
// close, fopen and fopen64, and for the streams of control files fflush and fclose, which feed the PC's
// journal of control-file accesses as the PC build of the service does itself (a write is seen when it
// is flushed: its value is read back from the file). A poll that includes a carried socket goes to the
// transport, which adds POLLERR for an overrun not yet received, as the kernel's poll does. The
// transport's own calls, made from inside these, reach the real calls through a per-thread guard; so do
// blocking receives, which the transport slices under the emulator.

// This file defines fopen and fopen64 both: neither may be renamed to the other by the large-file macros.
#undef _FILE_OFFSET_BITS

#include <dlfcn.h>
#include <linux/netlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "nlsock.h"
#include "procfs_backing.h"

namespace {

// Descriptors of the sockets carried by the transport. Descriptors are small numbers; a netlink socket
// whose number does not fit is refused at creation, so no carried socket goes unnoticed.
constexpr int kMaxFd = 4096;
std::atomic<bool> carried[kMaxFd];

// Set while this thread is inside the transport: its calls are the transport's own and go to the C library.
thread_local int inside = 0;

struct Inside {
    Inside() { ++inside; }
    ~Inside() { --inside; }
    Inside(const Inside&) = delete;
    Inside& operator=(const Inside&) = delete;
};

template <typename Fn>
Fn next(const char* name)
{
    // Resolved once per entry; dlsym is safe to call from several threads.
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

bool isCarriedProtocol(int protocol) { return protocol == 24 || (protocol >= 26 && protocol <= 29); }

bool isCarried(int fd) { return fd >= 0 && fd < kMaxFd && carried[fd].load(std::memory_order_acquire); }

bool isControlFile(const char* path)
{
    return path && (std::strncmp(path, "/proc/kavoac97/", 15) == 0 || std::strncmp(path, "/proc/kavoaud/", 14) == 0);
}

// The open streams of control files: the path the service gave, and whether the file holds a block
// of raw words. The service holds 52 open at once.
struct Stream {
    FILE* f = nullptr;
    char path[128];
    bool words = false;
};
constexpr int kMaxStreams = 256;
std::mutex streams_mutex;
Stream streams[kMaxStreams]; // guarded by streams_mutex

bool findStream(FILE* f, Stream& out, bool remove)
{
    std::lock_guard<std::mutex> lock(streams_mutex);
    for (Stream& s : streams) {
        if (f && s.f == f) {
            out = s;
            if (remove)
                s.f = nullptr;
            return true;
        }
    }
    return false;
}

template <typename Open>
FILE* openControlFile(Open real, const char* path, const char* mode)
{
    if (inside || !isControlFile(path))
        return real(path, mode);
    Inside guard;
    Stream s;
    char hostpath[512];
    if (std::strlen(path) >= sizeof s.path || procfs_path(path, hostpath, sizeof hostpath) != 0) {
        procfs_note(PROCFS_OPEN, path, 0);
        errno = ENAMETOOLONG;
        return nullptr;
    }
    s.f = real(hostpath, mode);
    int err = errno;
    procfs_note(PROCFS_OPEN, path, s.f != nullptr);
    if (s.f) {
        std::strcpy(s.path, path);
        s.words = std::strchr(mode, 'b') != nullptr;
        std::lock_guard<std::mutex> lock(streams_mutex);
        for (Stream& slot : streams)
            if (!slot.f) {
                slot = s;
                break;
            }
    }
    errno = err;
    return s.f;
}

// What a control file holds now: its number, or the first of its words. Read at the descriptor, which
// leaves the stream where it is; a file that is no regular file (a test's pipe) gives 0.
uint32_t heldValue(FILE* f, bool words)
{
    char text[64];
    ssize_t n = pread(fileno(f), text, sizeof text - 1, 0);
    if (n <= 0)
        return 0;
    uint32_t value = 0;
    if (words) {
        if (size_t(n) >= sizeof value)
            std::memcpy(&value, text, sizeof value);
        return value;
    }
    text[n] = '\0';
    return uint32_t(std::strtoul(text, nullptr, 0));
}

} // namespace

extern "C" {

int socket(int domain, int type, int protocol)
{
    static auto real = next<int (*)(int, int, int)>("socket");
    if (inside || domain != AF_NETLINK || !isCarriedProtocol(protocol))
        return real(domain, type, protocol);
    Inside guard;
    int fd = nl_socket(domain, type, protocol);
    if (fd >= kMaxFd) {
        nl_close(fd);
        errno = EMFILE;
        return -1;
    }
    if (fd >= 0)
        carried[fd].store(true, std::memory_order_release);
    return fd;
}

int bind(int fd, const sockaddr* addr, socklen_t len)
{
    static auto real = next<int (*)(int, const sockaddr*, socklen_t)>("bind");
    if (inside || !isCarried(fd))
        return real(fd, addr, len);
    if (!addr || len < socklen_t(sizeof(sockaddr_nl))) {
        errno = EINVAL;
        return -1;
    }
    sockaddr_nl nl;
    std::memcpy(&nl, addr, sizeof nl);
    Inside guard;
    return nl_bind(fd, &nl);
}

ssize_t sendto(int fd, const void* buf, size_t n, int flags, const sockaddr* to, socklen_t len)
{
    static auto real = next<ssize_t (*)(int, const void*, size_t, int, const sockaddr*, socklen_t)>("sendto");
    if (inside || !isCarried(fd))
        return real(fd, buf, n, flags, to, len);
    if (to && len < socklen_t(sizeof(sockaddr_nl))) {
        errno = EINVAL;
        return -1;
    }
    sockaddr_nl nl;
    if (to)
        std::memcpy(&nl, to, sizeof nl);
    Inside guard;
    return nl_sendto(fd, buf, n, flags, to ? &nl : nullptr);
}

ssize_t recv(int fd, void* buf, size_t n, int flags)
{
    static auto real = next<ssize_t (*)(int, void*, size_t, int)>("recv");
    if (inside || !isCarried(fd))
        return real(fd, buf, n, flags);
    // A receive that blocks is a cancellation point: the guard must not outlive an unwind through it.
    Inside guard;
    return nl_recv(fd, buf, n, flags);
}

int poll(pollfd* fds, nfds_t n, int timeout)
{
    static auto real = next<int (*)(pollfd*, nfds_t, int)>("poll");
    bool any = false;
    for (nfds_t i = 0; i < n && !inside; ++i)
        any = any || isCarried(fds[i].fd);
    if (!any)
        return real(fds, n, timeout);
    Inside guard;
    return nl_poll(fds, n, timeout);
}

int close(int fd)
{
    static auto real = next<int (*)(int)>("close");
    if (inside || !isCarried(fd))
        return real(fd);
    carried[fd].store(false, std::memory_order_release);
    Inside guard;
    return nl_close(fd);
}

FILE* fopen(const char* path, const char* mode)
{
    static auto real = next<FILE* (*)(const char*, const char*)>("fopen");
    return openControlFile(real, path, mode);
}

FILE* fopen64(const char* path, const char* mode)
{
    static auto real = next<FILE* (*)(const char*, const char*)>("fopen64");
    return openControlFile(real, path, mode);
}

int fflush(FILE* f)
{
    static auto real = next<int (*)(FILE*)>("fflush");
    Stream s;
    if (inside || !findStream(f, s, false))
        return real(f);
    Inside guard;
    int rc = real(f);
    int err = errno;
    procfs_note(s.words ? PROCFS_WRITE_BLOCK : PROCFS_WRITE, s.path, heldValue(f, s.words));
    errno = err;
    return rc;
}

int fclose(FILE* f)
{
    static auto real = next<int (*)(FILE*)>("fclose");
    Stream s;
    if (inside || !findStream(f, s, true))
        return real(f);
    Inside guard;
    procfs_note(PROCFS_CLOSE, s.path, 0);
    return real(f);
}

} // extern "C"
