// A standard stream (stdout or stderr) read through a pipe while a test runs, so that the test can wait
// for a text the service prints and compare all it printed.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

namespace testkit {
constexpr int kWatchWaitMs = 20000; // a safety net only
} // namespace testkit

// How many times `what` stands in `text`, without overlaps.
inline size_t occurrences(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size()))
        ++n;
    return n;
}

// Reads `fd` (1 or 2) through a pipe from construction to finish().
class OutputWatch {
public:
    explicit OutputWatch(int fd) : fd_(fd)
    {
        flush();
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe");
        readFd_ = fds[0];
        savedFd_ = dup(fd_);
        dup2(fds[1], fd_);
        close(fds[1]);
        reader_ = std::thread([this] {
            char buf[512];
            ssize_t n;
            while ((n = read(readFd_, buf, sizeof buf)) > 0) {
                std::lock_guard<std::mutex> lock(m_);
                text_.append(buf, size_t(n));
                cv_.notify_all();
            }
        });
    }
    ~OutputWatch() { finish(); }
    OutputWatch(const OutputWatch&) = delete;
    OutputWatch& operator=(const OutputWatch&) = delete;

    // Waits until `what` has appeared `times` times.
    bool waitFor(const std::string& what, size_t times = 1)
    {
        std::unique_lock<std::mutex> lock(m_);
        return cv_.wait_for(lock, std::chrono::milliseconds(testkit::kWatchWaitMs),
                            [&] { return occurrences(text_, what) >= times; });
    }
    // Gives the stream back and returns everything written to it meanwhile. If the test has failed by
    // then, the text is written to the stream as well: failure messages may be among it.
    std::string finish()
    {
        if (savedFd_ >= 0) {
            flush();
            dup2(savedFd_, fd_);
            close(savedFd_);
            savedFd_ = -1;
            reader_.join();
            close(readFd_);
            if (::testing::Test::HasFailure()) {
                std::lock_guard<std::mutex> lock(m_);
                const std::string note = "---- written while watched:\n" + text_ + "\n----\n";
                ssize_t ignored = write(fd_, note.data(), note.size());
                (void)ignored;
            }
        }
        std::lock_guard<std::mutex> lock(m_);
        return text_;
    }

private:
    void flush() { std::fflush(fd_ == 1 ? stdout : stderr); }

    int fd_;
    int readFd_ = -1;
    int savedFd_ = -1;
    std::thread reader_;
    std::mutex m_;
    std::condition_variable cv_;
    std::string text_;
};
