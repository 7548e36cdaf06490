// Connections that never say hello, from child processes (a peer is a process): each child connects
// a number of times, says nothing and waits until the flood ends. Header only.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace testkit {

constexpr int kFloodWaitMs = 20000; // a safety net only

// Processes that each connect `each` times and say nothing, until the object goes.
class SilentFlood {
public:
    SilentFlood(const std::string& path, int processes, int each)
    {
        int ready[2], release[2];
        if (::pipe(ready) != 0 || ::pipe(release) != 0)
            throw std::runtime_error("pipe");
        sockaddr_un addr;
        std::memset(&addr, 0, sizeof addr);
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
        for (int p = 0; p < processes; ++p) {
            const pid_t pid = ::fork();
            if (pid == 0) {
                // Only system calls here: the parent has threads.
                ::close(ready[0]);
                ::close(release[1]);
                for (int k = 0; k < each; ++k) {
                    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
                    if (fd >= 0)
                        (void)::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
                }
                (void)!::write(ready[1], "x", 1);
                char c;
                (void)!::read(release[0], &c, 1);
                ::_exit(0);
            }
            if (pid > 0)
                children_.push_back(pid);
        }
        ::close(ready[1]);
        ::close(release[0]);
        release_ = release[1];
        for (size_t n = 0; n < children_.size();) {
            pollfd p{ready[0], POLLIN, 0};
            char c[64];
            const ssize_t got = ::poll(&p, 1, kFloodWaitMs) == 1 ? ::read(ready[0], c, sizeof c) : -1;
            if (got <= 0)
                break;
            n += size_t(got);
        }
        ::close(ready[0]);
    }
    ~SilentFlood()
    {
        ::close(release_);
        for (pid_t pid : children_)
            ::waitpid(pid, nullptr, 0);
    }
    size_t processes() const { return children_.size(); }

private:
    std::vector<pid_t> children_;
    int release_ = -1;
};

} // namespace testkit
