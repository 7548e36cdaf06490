// The bounded wait for a datagram on a netlink socket. On a PC the socket is the transport's AF_UNIX
// datagram socket itself, so a plain poll sees what a receive would take.

#include <poll.h>

#include "nlsock.h"

int nl_poll_in(int fd, int timeout_ms)
{
    pollfd p = {fd, POLLIN, 0};
    return ::poll(&p, 1, timeout_ms);
}
