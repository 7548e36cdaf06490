// The PC's netlink transport beside the kernel's own netlink. The transport claims netlink's behaviour
// (one datagram per send, truncation to the receive buffer, port ids unique per protocol, groups joined by
// binding, ...); each case here runs over a real NETLINK_USERSOCK socket and over the transport, and both
// must give the outcome the kernel of this machine gives. Where the kernel cannot be asked (the user-mode
// emulator carries only a few netlink protocols), the transport is still held to that outcome.
// docs/netlink.md lists where the two differ and which one the project follows.

#include <gtest/gtest.h>

#include <linux/netlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "instrument.h"
#include "nl_rendezvous.h"
#include "nlsock.h"

namespace {

constexpr int kProtocol = NETLINK_USERSOCK;

// The netlink calls of one side. Ports are given explicitly, so a case reads the same on both sides.
class Netlink {
public:
    virtual ~Netlink() {}
    virtual int open(int protocol) = 0;
    virtual int bindTo(int fd, uint32_t port, uint32_t groups) = 0;
    virtual ssize_t sendTo(int fd, const std::string& data, uint32_t port) = 0;
    // Sends `data` to every member of `groups` on `protocol`, as the kernel side does.
    virtual void multicast(int protocol, const std::string& data, uint32_t groups) = 0;
    virtual ssize_t receive(int fd, char* buf, size_t len, int flags) = 0;
    // What poll(2) gives for a receive right now.
    virtual short events(int fd) = 0;
    virtual void closeIt(int fd) = 0;
    // Empty datagrams refused as this machine's kernel does.
    virtual void refuseEmpty() {}
};

sockaddr_nl address(uint32_t port, uint32_t groups)
{
    sockaddr_nl a;
    std::memset(&a, 0, sizeof a);
    a.nl_family = AF_NETLINK;
    a.nl_pid = port;
    a.nl_groups = groups;
    return a;
}

class Kernel : public Netlink {
public:
    Kernel()
    {
        int fd = ::socket(AF_NETLINK, SOCK_DGRAM, kProtocol);
        sender_ = fd;
    }
    ~Kernel() override
    {
        if (sender_ >= 0)
            ::close(sender_);
    }
    bool available() const { return sender_ >= 0; }

    int open(int protocol) override { return ::socket(AF_NETLINK, SOCK_DGRAM, protocol); }
    int bindTo(int fd, uint32_t port, uint32_t groups) override
    {
        sockaddr_nl a = address(port, groups);
        return ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    ssize_t sendTo(int fd, const std::string& data, uint32_t port) override
    {
        sockaddr_nl a = address(port, 0);
        return ::sendto(fd, data.data(), data.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    void multicast(int, const std::string& data, uint32_t groups) override
    {
        sockaddr_nl a = address(0, groups);
        ::sendto(sender_, data.data(), data.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    ssize_t receive(int fd, char* buf, size_t len, int flags) override { return ::recv(fd, buf, len, flags); }
    short events(int fd) override
    {
        pollfd p = {fd, POLLIN, 0};
        return ::poll(&p, 1, 0) < 0 ? short(-1) : p.revents;
    }
    void closeIt(int fd) override { ::close(fd); }

private:
    int sender_ = -1;
};

// The transport on a simulated instrument of its own, where the protocol of the cases is present.
class Ours : public Netlink {
public:
    Ours()
    {
        std::string dir = nlrv::protocolDir(instrument_.dir.path(), kProtocol);
        if (!nlrv::makeDirs(dir))
            throw std::runtime_error("cannot make " + dir);
        if (FILE* f = std::fopen((dir + "/present").c_str(), "w"))
            std::fclose(f);
        sender_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    }
    ~Ours() override
    {
        if (sender_ >= 0)
            ::close(sender_);
    }

    int open(int protocol) override { return nl_socket(AF_NETLINK, SOCK_DGRAM, protocol); }
    int bindTo(int fd, uint32_t port, uint32_t groups) override
    {
        sockaddr_nl a = address(port, groups);
        return nl_bind(fd, &a);
    }
    ssize_t sendTo(int fd, const std::string& data, uint32_t port) override
    {
        sockaddr_nl a = address(port, 0);
        return nl_sendto(fd, data.data(), data.size(), MSG_DONTWAIT, &a);
    }
    void multicast(int protocol, const std::string& data, uint32_t groups) override
    {
        const std::string& root = instrument_.dir.path();
        // As the kernel side multicasts: a member with no room loses the datagram and is told so.
        for (uint32_t port : nlrv::groupMembers(root, protocol, groups)) {
            nlrv::UnixAddr to(root, nlrv::portName(protocol, port));
            nlrv::kernelSend(sender_, data.data(), data.size(), to, 0, nlrv::rxStateAt(to).get());
        }
    }
    ssize_t receive(int fd, char* buf, size_t len, int flags) override { return nl_recv(fd, buf, len, flags); }
    short events(int fd) override
    {
        pollfd p = {fd, POLLIN, 0};
        return nl_poll(&p, 1, 0) < 0 ? short(-1) : p.revents;
    }
    void closeIt(int fd) override { nl_close(fd); }
    void refuseEmpty() override { instrument_.driver.refuseEmptyDatagrams(true); }

private:
    Instrument instrument_{"audio-netlink"};
    int sender_ = -1;
};

std::string errnoName(int err)
{
    switch (err) {
    case EADDRINUSE:
        return "EADDRINUSE";
    case ECONNREFUSED:
        return "ECONNREFUSED";
    case EINVAL:
        return "EINVAL";
    case EAGAIN:
        return "EAGAIN";
    case ENODATA:
        return "ENODATA";
    case EPROTONOSUPPORT:
        return "EPROTONOSUPPORT";
    case EPERM:
        return "EPERM";
    case ENOBUFS:
        return "ENOBUFS";
    default:
        return "errno " + std::to_string(err);
    }
}

// A result as the cases write it down: the value, or -1 and the error's name.
std::string result(ssize_t r)
{
    if (r < 0)
        return errnoName(errno);
    return std::to_string(r);
}

// Port ids of this process: far from the process ids other programs bind to, distinct per process, so
// cases running in parallel on the machine's one kernel do not meet.
uint32_t port(int k) { return 0x40000000u + (uint32_t(getpid()) << 4) + uint32_t(k); }

// Sockets of one case, closed when it ends.
class Sockets {
public:
    explicit Sockets(Netlink& nl) : nl_(nl) {}
    ~Sockets()
    {
        for (int fd : fds_)
            if (fd >= 0)
                nl_.closeIt(fd);
    }
    Sockets(const Sockets&) = delete;
    Sockets& operator=(const Sockets&) = delete;

    int open(int protocol = kProtocol)
    {
        int fd = nl_.open(protocol);
        fds_.push_back(fd);
        return fd;
    }
    // A socket bound to port(k) in `groups`.
    int bound(int k, uint32_t groups = 0)
    {
        int fd = open();
        if (fd >= 0 && nl_.bindTo(fd, port(k), groups) != 0)
            return -1;
        return fd;
    }
    // What poll gives for a receive: "POLLIN", "POLLERR", both ("POLLIN|POLLERR") or "none".
    std::string events(int fd)
    {
        const short e = nl_.events(fd);
        if (e < 0)
            return errnoName(errno);
        std::string out = (e & POLLIN) ? "POLLIN" : "";
        if (e & POLLERR)
            out += out.empty() ? "POLLERR" : "|POLLERR";
        return out.empty() ? "none" : out;
    }
    // What one receive without waiting gives: its result and, if any, the bytes it took.
    std::string take(int fd, size_t len = 64, int flags = 0)
    {
        std::vector<char> buf(len + 1, '\0');
        ssize_t r = nl_.receive(fd, buf.data(), len, flags | MSG_DONTWAIT);
        std::string out = result(r);
        if (r > 0)
            out += " '" + std::string(buf.data(), std::min<size_t>(size_t(r), len)) + "'";
        return out;
    }

private:
    Netlink& nl_;
    std::vector<int> fds_;
};

struct Case {
    const char* name;
    std::function<std::string(Netlink&)> run;
    const char* kernel; // what this machine's kernel gives
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// The steps of a case, in order (the elements of a braced list are evaluated in order), joined by " | ".
std::string steps(std::initializer_list<std::string> parts)
{
    std::string out;
    for (const std::string& p : parts)
        out += (out.empty() ? "" : " | ") + p;
    return out;
}

const Case kCases[] = {
    {"OneDatagramPerSend",
     [](Netlink& nl) {
         Sockets s(nl);
         int a = s.bound(0), b = s.bound(1);
         return steps({result(nl.sendTo(a, "one", port(1))), result(nl.sendTo(a, "three", port(1))), s.take(b),
                       s.take(b), s.take(b)});
     },
     "3 | 5 | 3 'one' | 5 'three' | EAGAIN"},
    {"TruncatedToTheReceiveBufferTheRestIsLost",
     [](Netlink& nl) {
         Sockets s(nl);
         int a = s.bound(0), b = s.bound(1);
         nl.sendTo(a, "abcdefghij", port(1));
         nl.sendTo(a, "kl", port(1));
         nl.sendTo(a, "mnopqrstuv", port(1));
         return steps({s.take(b, 4), s.take(b), s.take(b, 4, MSG_TRUNC), s.take(b)});
     },
     "4 'abcd' | 2 'kl' | 10 'mnop' | EAGAIN"},
    {"APortIdIsHeldByOneSocketOfAProtocol",
     [](Netlink& nl) {
         Sockets s(nl);
         s.bound(0);
         int b = s.open();
         std::string taken = result(nl.bindTo(b, port(0), 0));
         // Once the holder is gone the port id is free again.
         int c = nl.open(kProtocol);
         nl.bindTo(c, port(2), 0);
         nl.closeIt(c);
         int d = s.open();
         return steps({taken, result(nl.bindTo(d, port(2), 0))});
     },
     "EADDRINUSE | 0"},
    {"ABoundSocketCannotMoveToAnotherPortId",
     [](Netlink& nl) {
         Sockets s(nl);
         int a = s.bound(0);
         return steps({result(nl.bindTo(a, port(1), 0)), result(nl.bindTo(a, port(0), 0))});
     },
     "EINVAL | 0"},
    {"ASendToAPortNobodyHoldsIsRefused",
     [](Netlink& nl) {
         Sockets s(nl);
         int a = s.bound(0);
         return result(nl.sendTo(a, "x", port(9)));
     },
     "ECONNREFUSED"},
    {"ANonBlockingSendToAFullReceiverIsRefused",
     [](Netlink& nl) {
         Sockets s(nl);
         int a = s.bound(0), b = s.bound(1);
         const std::string block(512, 'f');
         std::string refusal = "never";
         for (int n = 0; n < 100000; ++n)
             if (nl.sendTo(a, block, port(1)) < 0) {
                 refusal = errnoName(errno);
                 break;
             }
         // What was taken before stays intact.
         return steps({refusal, s.take(b, 2)});
     },
     "EAGAIN | 2 'ff'"},
    {"AnUnboundSenderIsGivenAPortId",
     [](Netlink& nl) {
         Sockets s(nl);
         int a = s.open(), b = s.bound(1);
         return steps({result(nl.sendTo(a, "hey", port(1))), s.take(b)});
     },
     "3 | 3 'hey'"},
    {"GroupsAreJoinedAndLeftByBinding",
     [](Netlink& nl) {
         Sockets s(nl);
         int in = s.bound(0, 1u << 2), other = s.bound(1, 1u << 3), none = s.bound(2);
         nl.multicast(kProtocol, "g", 1u << 2);
         std::string first = steps({s.take(in), s.take(other), s.take(none)});
         // Binding again to the own port id with other groups replaces them.
         nl.bindTo(in, port(0), 1u << 3);
         nl.multicast(kProtocol, "h", 1u << 2);
         nl.multicast(kProtocol, "i", 1u << 3);
         return steps({first, s.take(in), s.take(in), s.take(other)});
     },
     "1 'g' | EAGAIN | EAGAIN | 1 'i' | EAGAIN | 1 'i'"},
    {"AProtocolNothingServesCannotBeOpened",
     [](Netlink& nl) {
         Sockets s(nl);
         return result(s.open(25));
     },
     "EPROTONOSUPPORT"},
    {"AnEmptyDatagramIsRefused",
     [](Netlink& nl) {
         nl.refuseEmpty();
         Sockets s(nl);
         int a = s.bound(0), b = s.bound(1);
         return steps({result(nl.sendTo(a, "", port(1))), result(nl.sendTo(a, "", port(9))), s.take(b)});
     },
     "ENODATA | ENODATA | EAGAIN"},
    {"AReceiveQueueOverrunIsReportedOnceAndReadingGoesOn",
     [](Netlink& nl) {
         Sockets s(nl);
         const uint32_t g = 1u << 4;
         int in = s.bound(0, g);
         // Frames of the driver's size, "frame NNN" first: more than any receive queue here holds.
         constexpr int kSent = 400;
         auto frame = [](int k) {
             char name[32];
             std::snprintf(name, sizeof name, "frame %03d", k);
             std::string f(name);
             f.resize(1576, '.');
             return f;
         };
         auto overrun = [&] {
             for (int k = 0; k < kSent; ++k)
                 nl.multicast(kProtocol, frame(k), g);
         };
         overrun();
         std::string told = steps({s.events(in), s.take(in), s.events(in), s.take(in, 9)});
         // Until the queue has been read empty nothing more is taken in, though there is room now.
         nl.multicast(kProtocol, "late", g);
         std::string rest = "in order";
         int next = 1;
         std::string end;
         for (;;) {
             char buf[16] = {};
             ssize_t r = nl.receive(in, buf, 9, MSG_DONTWAIT);
             if (r < 0) {
                 end = result(r);
                 break;
             }
             if (std::string(buf, size_t(r)) != frame(next).substr(0, 9)) {
                 rest = "then '" + std::string(buf, size_t(r)) + "' after " + std::to_string(next - 1);
                 end = "-";
                 break;
             }
             ++next;
         }
         rest += next < kSent ? ", the rest lost" : ", none lost";
         // Read empty, the socket takes datagrams again; the next overrun is reported again.
         nl.multicast(kProtocol, "again", g);
         std::string again = steps({s.events(in), s.take(in)});
         overrun();
         return steps({told, rest, end, again, s.take(in)});
     },
     "POLLIN|POLLERR | ENOBUFS | POLLIN | 9 'frame 000' | in order, the rest lost | EAGAIN | POLLIN | 5 'again' | "
     "ENOBUFS"},
};

class NetlinkCase : public ::testing::TestWithParam<Case> {};

TEST_P(NetlinkCase, OurTransportGivesTheKernelsOutcome)
{
    const Case& c = GetParam();
    Ours ours;
    EXPECT_EQ(c.kernel, c.run(ours));
}

TEST_P(NetlinkCase, TheKernelGivesThatOutcome)
{
    const Case& c = GetParam();
    Kernel kernel;
    // Only under the user-mode emulator, which carries a few netlink protocols and not this one.
    if (!kernel.available())
        GTEST_SKIP() << "no NETLINK_USERSOCK here (" << std::strerror(errno) << "): the kernel cannot be asked";
    EXPECT_EQ(c.kernel, c.run(kernel));
}

INSTANTIATE_TEST_SUITE_P(Table, NetlinkCase, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// The one difference kept on purpose: without being told, our transport delivers empty datagrams, as
// older kernels do (and the instrument's may), so that the driver sees every empty block.
TEST(Transport, DeliversAnEmptyDatagramUnlessToldToRefuseIt)
{
    Ours ours;
    Sockets s(ours);
    int a = s.bound(0), b = s.bound(1);
    EXPECT_EQ("0", result(ours.sendTo(a, "", port(1))));
    EXPECT_EQ("0", s.take(b));
    ours.refuseEmpty();
    EXPECT_EQ("ENODATA", result(ours.sendTo(a, "", port(1))));
    EXPECT_EQ("EAGAIN", s.take(b));
}

} // namespace
