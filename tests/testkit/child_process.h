// Programs of the build run as a person runs them: a child process with its own environment, its
// standard output and error in files (or its output on a pipe), its exit status as a shell shows it.
// Header only: command_for() takes TEST_EMULATOR from the test that includes it.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace testkit {

inline std::string read_file(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A program of the build, run through the emulator when the tests run under one.
inline std::vector<std::string> command_for(const std::string& program)
{
    std::vector<std::string> argv;
#ifdef TEST_EMULATOR
    std::stringstream emulator(TEST_EMULATOR);
    for (std::string part; std::getline(emulator, part, '|');)
        if (!part.empty())
            argv.push_back(part);
#endif
    argv.push_back(program);
    return argv;
}

struct Result {
    int status = -1; // exit status; 128 + signal when killed
    std::string out;
    std::string err;
};

// A child process with its standard output and error in files of `dir`.
class Child {
public:
    // With `pipeOut`, standard output is a pipe whose reading end output() gives.
    Child(std::vector<std::string> argv, const std::string& dir, const std::vector<std::string>& env = {},
          bool pipeOut = false)
    {
        static std::atomic<int> serial{0};
        const std::string stem = dir + "/child" + std::to_string(++serial);
        outPath_ = stem + ".out";
        errPath_ = stem + ".err";
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        int fds[2] = {-1, -1};
        if (pipeOut && pipe2(fds, O_CLOEXEC) == 0) {
            posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
            out_ = fds[0];
        } else {
            posix_spawn_file_actions_addopen(&actions, 1, outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        }
        posix_spawn_file_actions_addopen(&actions, 2, errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);

        // The caller's environment decides about the socket, not the one the tests run in.
        std::vector<std::string> environment;
        for (char** e = environ; *e; ++e) {
            bool overridden = std::strncmp(*e, "AUDIO_SIM_SOCKET=", 17) == 0;
            for (const std::string& mine : env)
                overridden = overridden || std::strncmp(*e, mine.c_str(), mine.find('=') + 1) == 0;
            if (!overridden)
                environment.push_back(*e);
        }
        environment.insert(environment.end(), env.begin(), env.end());

        std::vector<char*> args;
        for (std::string& a : argv)
            args.push_back(&a[0]);
        args.push_back(nullptr);
        std::vector<char*> envp;
        for (std::string& e : environment)
            envp.push_back(&e[0]);
        envp.push_back(nullptr);
        if (posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), envp.data()) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        if (fds[1] >= 0)
            ::close(fds[1]);
    }
    ~Child()
    {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            wait();
        }
        closeOutput();
    }
    int output() const { return out_; }
    void closeOutput()
    {
        if (out_ >= 0)
            ::close(out_);
        out_ = -1;
    }
    // The next line on the piped standard output; false at its end.
    bool readLine(std::string& line)
    {
        line.clear();
        pollfd p{out_, POLLIN, 0};
        for (char c; ::poll(&p, 1, 20000) == 1 && ::read(out_, &c, 1) == 1;) {
            if (c == '\n')
                return true;
            line += c;
        }
        return false;
    }
    // Waits for the child to end, up to `ms` (a safety net): a child still running then is killed and
    // reported as such (status -1).
    Result waitAtMost(int ms)
    {
        std::promise<int> ended;
        std::future<int> status = ended.get_future();
        const pid_t pid = pid_;
        std::thread waiter([pid, &ended] {
            int st = 0;
            ended.set_value(::waitpid(pid, &st, 0) == pid ? (WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st))
                                                          : -1);
        });
        const bool inTime = status.wait_for(std::chrono::milliseconds(ms)) == std::future_status::ready;
        if (!inTime)
            ::kill(pid, SIGKILL);
        Result r;
        r.status = status.get();
        waiter.join();
        pid_ = -1;
        if (!inTime)
            r.status = -1;
        r.out = read_file(outPath_);
        r.err = read_file(errPath_);
        return r;
    }
    bool started() const { return pid_ > 0; }
    // What it has written to standard output (when not piped) and standard error so far.
    std::string outputSoFar() const { return read_file(outPath_); }
    std::string err() const { return read_file(errPath_); }
    void signal(int sig) { ::kill(pid_, sig); }
    Result wait()
    {
        Result r;
        int status = 0;
        if (pid_ > 0 && ::waitpid(pid_, &status, 0) == pid_)
            r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        pid_ = -1;
        r.out = read_file(outPath_);
        r.err = read_file(errPath_);
        return r;
    }

private:
    pid_t pid_ = -1;
    int out_ = -1;
    std::string outPath_;
    std::string errPath_;
};

} // namespace testkit
