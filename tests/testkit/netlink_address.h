// A netlink socket address: a port (0 is the kernel) and the multicast groups it names.
#pragma once

#include <linux/netlink.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstring>

inline sockaddr_nl nl_addr(uint32_t pid, uint32_t groups = 0)
{
    sockaddr_nl a;
    std::memset(&a, 0, sizeof a);
    a.nl_family = AF_NETLINK;
    a.nl_pid = pid;
    a.nl_groups = groups;
    return a;
}
