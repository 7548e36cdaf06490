// The simulator's temporary instrument directory, and those that killed simulators left behind.
//
// A simulator started without --dir runs its instrument in a fresh directory "audio-sim-XXXXXX" under
// the temporary directory and removes it when it ends. Killed (SIGKILL, a crash), it cannot: the next
// simulator removes it. A directory is taken for one left behind only when all of these hold: its name
// is of that form, directly under the temporary directory; it is a directory (no link), of this user,
// mode 0700 as made; it holds the marker file (a regular file of this user, no link) with the marker's
// text; and nobody holds the lock on that marker. The simulator that made the directory holds that lock
// (flock) from before it writes the marker's text until it has removed the directory, and the kernel lets
// it go however the process ends: a lock that can be taken is a simulator that has gone, whatever became
// of its process id (reused, or in another namespace).
#pragma once

#include <string>
#include <vector>

// $TMPDIR, or /tmp when it is unset or empty.
std::string temporary_directory();

class TemporaryRoot {
public:
    // Makes the directory under `under`, marked and held. Throws std::runtime_error when it cannot.
    explicit TemporaryRoot(const std::string& under);
    // Removes the directory and all it holds (links are removed, never followed), then lets the lock go.
    ~TemporaryRoot();
    TemporaryRoot(const TemporaryRoot&) = delete;
    TemporaryRoot& operator=(const TemporaryRoot&) = delete;

    const std::string& path() const { return path_; }

    // The marker's name inside the directory.
    static constexpr const char* kMarker = ".audio-sim-root";

private:
    std::string path_;
    int lock_ = -1; // the marker, locked
};

// Removes the directories under `under` that simulators which have gone left behind (see above); the
// paths removed. Anything it cannot tell for sure is left alone.
std::vector<std::string> remove_abandoned_roots(const std::string& under);
