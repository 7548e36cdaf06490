// The interposer takes only what the instrument's kernel would serve: the FPGA audio driver's netlink
// protocols and the driver control files. Everything else must reach the host unchanged, or the suites
// run against the artefact would test a different machine than they claim.

#include <gtest/gtest.h>

#include <linux/netlink.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "instrument.h"

namespace {

class Interposer : public ::testing::Test {
protected:
    Instrument instrument{"audio-interposer"};
};

std::string firstLine(const char* path)
{
    FILE* f = std::fopen(path, "r");
    if (!f)
        return std::string("no file: ") + std::strerror(errno);
    char line[128] = "";
    if (!std::fgets(line, sizeof line, f))
        line[0] = '\0';
    std::fclose(f);
    return line;
}

TEST_F(Interposer, ControlFilesAreTheRegisterBanksAndOtherPathsTheHosts)
{
    instrument.bank.set("kavoac97/mstr_vol", 0x1234);
    instrument.bank.set("kavoaud/filters/f3_slot", 0x1b);
    EXPECT_EQ(0x1234u, std::strtoul(firstLine("/proc/kavoac97/mstr_vol").c_str(), nullptr, 0));
    EXPECT_EQ(0x1bu, std::strtoul(firstLine("/proc/kavoaud/filters/f3_slot").c_str(), nullptr, 0));
    // The bank's own files (under the root's proc/) are reached by their host paths, not mapped twice.
    EXPECT_EQ(0x1234u, std::strtoul(firstLine(instrument.bank.path("kavoac97/mstr_vol").c_str()).c_str(), nullptr, 0));
    EXPECT_EQ(0, firstLine("/proc/self/status").rfind("Name:", 0)) << "the host's /proc is its own";
}

TEST_F(Interposer, TheDriversProtocolsAreCarriedAndNoOtherFamilyOrProtocol)
{
    // No kernel here serves protocol 24: a socket of it exists only when the transport carries it,
    // and its port is then held in the simulated instrument until the socket is closed.
    for (int protocol : {24, 26, 29}) {
        int fd = socket(AF_NETLINK, SOCK_DGRAM, protocol);
        ASSERT_GE(fd, 0) << "protocol " << protocol << ": " << std::strerror(errno);
        sockaddr_nl a;
        std::memset(&a, 0, sizeof a);
        a.nl_family = AF_NETLINK;
        a.nl_pid = 77;
        ASSERT_EQ(0, bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a)) << std::strerror(errno);
        int other = socket(AF_NETLINK, SOCK_DGRAM, protocol);
        EXPECT_EQ(-1, bind(other, reinterpret_cast<sockaddr*>(&a), sizeof a)) << "protocol " << protocol;
        EXPECT_EQ(EADDRINUSE, errno);
        EXPECT_EQ(0, close(fd));
        EXPECT_EQ(0, bind(other, reinterpret_cast<sockaddr*>(&a), sizeof a)) << "the port was not released";
        close(other);
    }
    // Any other protocol and family is the host's: the same outcome as the system call itself.
    for (int protocol : {0, 2, 25}) {
        int fd = socket(AF_NETLINK, SOCK_DGRAM, protocol);
        int err = errno;
        long direct = syscall(SYS_socket, AF_NETLINK, SOCK_DGRAM, protocol);
        EXPECT_EQ(direct >= 0, fd >= 0) << "protocol " << protocol;
        if (fd < 0 && direct < 0) {
            EXPECT_EQ(errno, err) << "protocol " << protocol;
        }
        if (fd >= 0)
            close(fd);
        if (direct >= 0)
            close(int(direct));
    }
    int pair[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_DGRAM, 0, pair));
    EXPECT_EQ(3, sendto(pair[0], "abc", 3, 0, nullptr, 0));
    char buf[8];
    EXPECT_EQ(3, recv(pair[1], buf, sizeof buf, 0));
    EXPECT_EQ(0, close(pair[0]));
    EXPECT_EQ(0, close(pair[1]));
}

} // namespace
