// The bounded wait for a datagram on a netlink socket: the transport's poll, which also sees an overrun
// waiting to be reported (a receive would not wait then either).

#include <poll.h>

#include "nlsock.h"

int nl_poll_in(int fd, int timeout_ms)
{
    pollfd p = {fd, POLLIN, 0};
    int r = nl_poll(&p, 1, timeout_ms);
    return r > 0 ? 1 : r;
}
