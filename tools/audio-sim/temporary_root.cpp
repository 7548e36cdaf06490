#include "temporary_root.h"

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace {

constexpr const char kPrefix[] = "audio-sim-";
constexpr size_t kPrefixLength = sizeof kPrefix - 1;
constexpr size_t kUniqueLength = 6; // mkdtemp's XXXXXX
// The marker's text starts so; the rest names the process, for a person who looks.
constexpr const char kMarkerText[] = "audio-sim instrument root";
constexpr size_t kMarkerTextLength = sizeof kMarkerText - 1;

int remove_entry(const char* path, const struct stat*, int, struct FTW*) { return ::remove(path); }

// Everything below `path` and `path` itself; links are removed, not followed, and the walk stays on
// the directory's own file system.
void remove_tree(const std::string& path) { nftw(path.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS | FTW_MOUNT); }

bool is_root_name(const char* name)
{
    if (std::strncmp(name, kPrefix, kPrefixLength) != 0 || std::strlen(name) != kPrefixLength + kUniqueLength)
        return false;
    for (const char* c = name + kPrefixLength; *c; ++c)
        if (!std::isalnum(static_cast<unsigned char>(*c)))
            return false;
    return true;
}

bool ours(const struct stat& st, mode_t type, mode_t mode)
{
    return (st.st_mode & S_IFMT) == type && st.st_uid == ::geteuid() && (mode == 0 || (st.st_mode & 07777) == mode);
}

// Whether the directory `name` of `parent` is one a simulator that has gone left behind; if so, `marker` is
// its marker, locked, for the caller to close once the directory is removed.
bool abandoned(int parent, const char* name, int* marker)
{
    struct stat st;
    if (::fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !ours(st, S_IFDIR, 0700))
        return false;
    const int dir = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir < 0)
        return false;
    struct stat opened;
    const bool same = ::fstat(dir, &opened) == 0 && opened.st_dev == st.st_dev && opened.st_ino == st.st_ino;
    const int fd = same ? ::openat(dir, TemporaryRoot::kMarker, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC) : -1;
    ::close(dir);
    if (fd < 0)
        return false;
    struct stat ms;
    // The lock first: its holder writes the text only once it holds it, so a text read under the lock is
    // whole, and a marker still without one is a simulator starting.
    char text[kMarkerTextLength] = {};
    const bool gone = ::fstat(fd, &ms) == 0 && ours(ms, S_IFREG, 0) && ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
        ::pread(fd, text, sizeof text, 0) == ssize_t(sizeof text) && std::memcmp(text, kMarkerText, sizeof text) == 0;
    if (!gone) {
        ::close(fd);
        return false;
    }
    *marker = fd;
    return true;
}

} // namespace

std::string temporary_directory()
{
    const char* tmp = std::getenv("TMPDIR");
    return tmp && *tmp ? tmp : "/tmp";
}

TemporaryRoot::TemporaryRoot(const std::string& under)
{
    std::string pattern = under + "/" + kPrefix + "XXXXXX";
    if (!mkdtemp(&pattern[0]))
        throw std::runtime_error("cannot create a temporary directory in " + under + ": " + std::strerror(errno));
    path_ = pattern;
    const std::string marker = path_ + "/" + kMarker;
    lock_ = ::open(marker.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    const std::string text = std::string(kMarkerText) + " of process " + std::to_string(::getpid()) + "\n";
    // Held before the text is there (see abandoned()); a cleaner that holds it meanwhile lets it go at once.
    if (lock_ < 0 || ::flock(lock_, LOCK_EX) != 0 || ::write(lock_, text.data(), text.size()) != ssize_t(text.size())) {
        const int err = errno;
        if (lock_ >= 0)
            ::close(lock_);
        remove_tree(path_);
        throw std::runtime_error("cannot mark " + path_ + " as the simulator's: " + std::strerror(err));
    }
}

TemporaryRoot::~TemporaryRoot()
{
    remove_tree(path_);
    ::close(lock_);
}

std::vector<std::string> remove_abandoned_roots(const std::string& under)
{
    std::vector<std::string> removed;
    const int parent = ::open(under.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (parent < 0)
        return removed;
    const int listing = ::dup(parent);
    DIR* d = listing >= 0 ? ::fdopendir(listing) : nullptr;
    if (!d) {
        if (listing >= 0)
            ::close(listing);
        ::close(parent);
        return removed;
    }
    std::vector<std::string> names;
    while (const dirent* e = ::readdir(d))
        if (is_root_name(e->d_name))
            names.push_back(e->d_name);
    ::closedir(d);
    for (const std::string& name : names) {
        int marker = -1;
        if (!abandoned(parent, name.c_str(), &marker))
            continue;
        const std::string path = under + "/" + name;
        remove_tree(path);
        ::close(marker);
        removed.push_back(path);
    }
    ::close(parent);
    return removed;
}
