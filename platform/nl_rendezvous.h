// How netlink sockets of one simulated instrument find each other on a PC. Shared by the transport
// (the service's side) and the simulated FPGA audio driver (the kernel's side); nothing else needs it.
//
// Under ROOT/netlink/:
//   kernel               the driver's one AF_UNIX datagram socket (port 0 of every protocol it serves)
//   watch                the driver's socket told (by an empty datagram) whenever a membership changes
//   P/present            protocol P exists (a socket of P can be opened)
//   P/0                  hard link to `kernel` while the driver takes datagrams on P
//   P/bind-refused       while it exists, every bind on P fails with the errno written in it
//   empty-refused        while it exists, every send of an empty datagram fails with ENODATA, as newer
//                        kernels refuse them (older ones deliver them, and so does the transport otherwise)
//   P/N                  the socket bound to port id N (decimal, unsigned 32 bits) of protocol P
//   P/gB/N               marker: port N of P is a member of multicast group bit B (0..31)
//
// All datagrams towards the driver thus land on one queue, in the order they were sent, whatever their
// protocol; the driver learns protocol and port from the sender's own bound path.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace nlrv {

constexpr int kMaxProtocol = 32; // netlink protocols are 0..31
constexpr int kGroupBits = 32;   // multicast groups reachable through nl_groups
constexpr uint32_t kKernelPort = 0;

std::string netlinkDir(const std::string& root);
std::string protocolDir(const std::string& root, int protocol);
// mkdir -p; true if the directory exists afterwards.
bool makeDirs(const std::string& dir);

// The AF_UNIX address of ROOT/netlink/<rel>. Paths too long for sun_path are reached through
// /proc/self/fd/<fd of ROOT/netlink>/<rel>; the descriptor lives as long as the object.
class UnixAddr {
public:
    UnixAddr(const std::string& root, const std::string& rel);
    ~UnixAddr();
    UnixAddr(const UnixAddr&) = delete;
    UnixAddr& operator=(const UnixAddr&) = delete;

    bool ok() const { return ok_; }
    const sockaddr* addr() const { return reinterpret_cast<const sockaddr*>(&sun_); }
    socklen_t len() const { return len_; }
    const char* path() const { return sun_.sun_path; }

private:
    sockaddr_un sun_{};
    socklen_t len_ = 0;
    int dirfd_ = -1;
    bool ok_ = false;
};

std::string portName(int protocol, uint32_t port); // "P/N"
std::string groupDirName(int protocol, int bit);   // "P/gB"

// Protocol and port of a peer from the address it is bound to (its last two path components).
bool parsePeer(const sockaddr_un& addr, socklen_t len, int& protocol, uint32_t& port);

// Sends one datagram without blocking. If the receiver's queue is full, waits up to `wait_ms` for
// room and tries again. Returns the length sent, or -1 with errno (ECONNREFUSED when nobody is
// there, EAGAIN when the time ran out). Cancellation is not acted on here.
ssize_t sendDatagram(int fd, const void* data, size_t len, const UnixAddr& to, int wait_ms);

// A datagram socket connected to `to`, so that sends to it need no look-up of its path; -1 with errno.
int connectTo(const UnixAddr& to);
// As sendDatagram, on a socket made by connectTo.
ssize_t sendConnected(int fd, const void* data, size_t len, int wait_ms);

// Ports of `protocol` that are members of any group in `groupBits`, ascending, each once.
std::vector<uint32_t> groupMembers(const std::string& root, int protocol, uint32_t groupBits);

// Tells the driver of `root` (if any) that some membership changed.
void notifyWatch(const std::string& root);

// Sets the send buffer of an AF_UNIX datagram socket as large as the host allows.
void growSendBuffer(int fd);

// ---------------------------------------------------------------------------------------------------
// Receive overruns, kept per bound socket as the kernel keeps them.
//
// A receive queue holds what AF_UNIX lets it (net.unix.max_dgram_qlen + 1 datagrams). When the kernel side
// (the simulated driver, whatever multicasts or answers as the kernel would) finds it full, the datagram
// is dropped and the socket is told once: its next receive fails with ENOBUFS (poll gives POLLERR
// first), and until its owner has read the queue empty the kernel side drops everything else for it. A
// user socket's send to a full queue is refused with EAGAIN instead and overruns nothing, as on netlink.
// The state lives in this process, by the identity of the socket's file; the transport and the driver
// of one instrument always share a process.

// The state word: bit 0 congested (nothing is taken in until the queue has been read empty); bit 1 set
// when a receive found nothing to take since the last error was set (for tests that wait until a reader
// has dealt with an overrun); bits 8..31 the error the next receive reports, as the kernel's pending
// socket error (ENOBUFS after an overrun), or 0.
constexpr uint32_t kCongested = 1;
constexpr uint32_t kReadEmpty = 2;
using RxState = std::atomic<uint32_t>;
inline int pendingError(uint32_t state) { return int(state >> 8); }
// Takes the pending error (0 if none): it is reported once.
int takeError(RxState& state);
// Makes the next receive fail with `err`, as a socket error does (for tests of a failing receive).
void setError(RxState& state, int err);

// A fresh state for the socket just bound at `at`, for the transport, which holds it while the socket
// stays bound; null if the name cannot be looked at.
std::shared_ptr<RxState> rxStateForBound(const UnixAddr& at);
// The state of whatever socket is bound at `to` now, for a sender; null when there is none.
std::shared_ptr<RxState> rxStateAt(const UnixAddr& to);
// Marks an overrun: the socket is told once, however many datagrams are dropped before it reads empty.
void markOverrun(RxState& state);

// As sendDatagram and sendConnected, for the kernel side: a datagram that finds the receiver congested,
// or its queue still full when `wait_ms` has passed, is dropped and the receiver marked as overrun
// (errno EAGAIN). `state` may be null (a receiver this process does not know: nothing to mark).
ssize_t kernelSend(int fd, const void* data, size_t len, const UnixAddr& to, int wait_ms, RxState* state);
ssize_t kernelSendConnected(int fd, const void* data, size_t len, int wait_ms, RxState* state);

} // namespace nlrv
