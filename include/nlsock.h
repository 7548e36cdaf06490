// The netlink calls of the service, in one place.
//
// On the instrument these are the socket calls themselves. On a PC, where no kernel has the FPGA audio
// driver's protocols, the platform carries the same datagrams to the simulated driver with netlink's
// behaviour: one datagram per send, truncation to the receive buffer, port ids unique per protocol,
// multicast groups joined by binding with nl_groups, blocking receives that are cancellation points, and a
// receive-queue overrun reported once (POLLERR, then ENOBUFS) with reading going on.
#pragma once

#include <linux/netlink.h>
#include <sys/socket.h>
#include <sys/types.h>

#if defined(AUDIO_INSTRUMENT_BUILD)
#include <poll.h>
#include <unistd.h>
inline int nl_socket(int domain, int type, int protocol) { return ::socket(domain, type, protocol); }
inline int nl_bind(int fd, const sockaddr_nl* addr) { return ::bind(fd, (const sockaddr*)addr, sizeof(*addr)); }
inline ssize_t nl_sendto(int fd, const void* buf, size_t len, int flags, const sockaddr_nl* to)
{
    return ::sendto(fd, buf, len, flags, (const sockaddr*)to, sizeof(*to));
}
inline ssize_t nl_recv(int fd, void* buf, size_t len, int flags) { return ::recv(fd, buf, len, flags); }
inline int nl_close(int fd) { return ::close(fd); }
inline int nl_poll_in(int fd, int timeout_ms)
{
    pollfd p = {fd, POLLIN, 0};
    return ::poll(&p, 1, timeout_ms);
}
#else
#include <poll.h>
int nl_socket(int domain, int type, int protocol);
int nl_bind(int fd, const sockaddr_nl* addr);
ssize_t nl_sendto(int fd, const void* buf, size_t len, int flags, const sockaddr_nl* to);
ssize_t nl_recv(int fd, void* buf, size_t len, int flags);
int nl_close(int fd);
// Waits up to `timeout_ms` milliseconds until a datagram can be received on `fd`: 1 when one can, 0 on
// timeout, -1 on error. The service calls it only with cancellation disabled.
int nl_poll_in(int fd, int timeout_ms);
// poll(2) over sockets of the transport (and any other descriptors): a socket whose receive queue
// overran has POLLERR until its next receive reports it (ENOBUFS), as on netlink.
int nl_poll(pollfd* fds, nfds_t n, int timeout_ms);
#endif
