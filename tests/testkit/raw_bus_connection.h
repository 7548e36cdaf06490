// A client of the bus socket that sends whatever it is given, byte for byte: hellos of any version,
// packets of any tag, a half-closed connection.
#pragma once

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "bus_wire.h"

namespace rawbus {

using Bytes = std::vector<uint8_t>;
constexpr int kWaitMs = 20000; // a safety net only

inline Bytes tagged(const char* tag, const Bytes& body = {})
{
    Bytes p(4 + body.size());
    std::memcpy(p.data(), tag, 4);
    if (!body.empty())
        std::memcpy(p.data() + 4, body.data(), body.size());
    return p;
}

inline Bytes hello_packet(uint8_t cpu, uint8_t version = bussocket::kVersion)
{
    return tagged(bussocket::kHello, {version, cpu, 0, 0});
}

// A client socket that sends whatever it is given.
class RawConn {
public:
    explicit RawConn(const std::string& path)
    {
        fd_ = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        sockaddr_un addr;
        std::memset(&addr, 0, sizeof addr);
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
        if (fd_ < 0 || ::connect(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
            throw std::runtime_error("cannot connect to " + path + ": " + std::strerror(errno));
    }
    ~RawConn() { closeNow(); }
    void closeNow()
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }
    bool send(const Bytes& p) { return ::send(fd_, p.data(), p.size(), MSG_NOSIGNAL) == ssize_t(p.size()); }

    enum class Got { Packet, Timeout, Closed };
    Got recv(Bytes& out, int timeout_ms = kWaitMs)
    {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, timeout_ms) <= 0)
            return Got::Timeout;
        out.resize(bussocket::kMaxPacketBytes);
        const ssize_t n = ::recv(fd_, out.data(), out.size(), 0);
        if (n <= 0)
            return Got::Closed;
        out.resize(size_t(n));
        return Got::Packet;
    }
    // Says hello and expects the acceptance.
    void hello(uint8_t cpu)
    {
        ASSERT_TRUE(send(hello_packet(cpu)));
        Bytes reply;
        ASSERT_EQ(Got::Packet, recv(reply));
        ASSERT_TRUE(bussocket::hasTag(reply.data(), reply.size(), bussocket::kAccepted));
    }
    int fd() const { return fd_; }

private:
    int fd_ = -1;
};

} // namespace rawbus
