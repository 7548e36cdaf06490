/*
 * Opens a path for writing in one of three ways and remembers in temp_ and created_ how to undo
 * it. An existing regular file gets a temporary file beside it, a new name under Growing is
 * created in place, and a FIFO or device is opened as it stands. Bytes go through write() to fd_
 * in each case; commit() then syncs, closes and renames where there is a temporary file, and
 * abandon(), which the destructor and open() also call, closes and unlinks. replace_file_text()
 * runs the whole sequence for one string.
 */
#include "replacing_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "file_kind.h"
#include "write_all.h"

namespace {

std::string why(const std::string& what, int err) { return what + ": " + std::strerror(err); }

mode_t newFileMode()
{
    // The umask can only be read by setting it, so it is set to 0 and put back at once. A mask of
    // 022 gives 0644.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return 0666 & ~mask;
}

} // namespace

ReplacingFile::~ReplacingFile() { abandon(); }

bool ReplacingFile::open(const std::string& path, NewName newName, Kind kind, std::string* error)
{
    abandon();
    path_ = target_ = path;
    created_ = false;
    if (path.empty()) {
        *error = "no file named";
        return false;
    }
    struct stat st;
    bool exists = ::stat(path.c_str(), &st) == 0;
    // ENOENT alone means a new name; after another error, such as a folder that may not be
    // searched, nothing is known about the path.
    if (!exists && errno != ENOENT) {
        *error = why(path, errno);
        return false;
    }
    if (exists && !S_ISREG(st.st_mode)) {
        if (kind == Kind::RegularOnly) {
            *error = path + " is " + file_kind(st.st_mode) + ", not a regular file";
            return false;
        }
        // Neither temp_ nor created_ is set here, so commit() merely closes the descriptor and
        // abandon() never unlinks the FIFO or device.
        fd_ = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd_ < 0) {
            *error = why(path, errno);
            return false;
        }
        return true;
    }
    if (exists) {
        // A link keeps pointing where it did: the file it names is the one replaced.
        struct stat own;
        if (::lstat(path.c_str(), &own) == 0 && S_ISLNK(own.st_mode)) {
            char* real = ::realpath(path.c_str(), nullptr);
            if (!real) {
                *error = why(path, errno);
                return false;
            }
            target_ = real;
            std::free(real);
        }
    } else if (newName == NewName::Growing) {
        // O_EXCL: whatever appeared at the name meanwhile is not opened (a FIFO would block).
        fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NONBLOCK | O_CLOEXEC, 0666);
        if (fd_ < 0) {
            *error = why(path, errno);
            return false;
        }
        created_ = true;
        return true;
    }

    // For "dir/a.wav" the pattern is "dir/.a.wav.XXXXXX"; a name without a slash gets its
    // temporary file in the current directory.
    const size_t slash = target_.find_last_of('/');
    const std::string base = slash == std::string::npos ? target_ : target_.substr(slash + 1);
    std::string pattern =
        (slash == std::string::npos ? std::string() : target_.substr(0, slash + 1)) + "." + base + ".XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    fd_ = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd_ < 0) {
        *error = why("cannot write " + path, errno);
        return false;
    }
    temp_ = name.data();
    // mkostemp() creates the file with mode 0600, so the wanted bits have to be set explicitly.
    const mode_t mode = exists ? (st.st_mode & 07777) : newFileMode();
    if (::fchmod(fd_, mode) != 0) {
        *error = why(temp_, errno);
        abandon();
        return false;
    }
    return true;
}

bool ReplacingFile::write(const void* data, size_t bytes, std::string* error)
{
    const int err = write_all(fd_, data, bytes);
    if (err != 0)
        *error = why("cannot write " + path_, err);
    return err == 0;
}

bool ReplacingFile::commit(std::string* error)
{
    if (fd_ < 0) {
        *error = "cannot write " + path_ + ": not open";
        return false;
    }
    // A full disk may show only now, when the data reaches it.
    if (!temp_.empty() && ::fsync(fd_) != 0) {
        *error = why("cannot write " + path_, errno);
        abandon();
        return false;
    }
    // fd_ is given up before close(), so that a later abandon() cannot close the same number again
    // after it has been reused.
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0 && errno != EINTR) {
        *error = why("cannot write " + path_, errno);
        if (!temp_.empty())
            ::unlink(temp_.c_str());
        temp_.clear();
        return false;
    }
    created_ = false;
    if (temp_.empty())
        return true;
    const bool renamed = ::rename(temp_.c_str(), target_.c_str()) == 0;
    if (!renamed) {
        *error = why("cannot put the new " + path_ + " in place", errno);
        ::unlink(temp_.c_str());
    }
    temp_.clear();
    return renamed;
}

void ReplacingFile::abandon()
{
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
    if (!temp_.empty())
        ::unlink(temp_.c_str());
    else if (created_)
        ::unlink(path_.c_str());
    temp_.clear();
    created_ = false;
}

bool replace_file_text(const std::string& path, const std::string& text, std::string* error)
{
    ReplacingFile file;
    if (!file.open(path, ReplacingFile::NewName::Whole, ReplacingFile::Kind::Any, error))
        return false;
    // Asked before commit(), which clears temp_ and with it the answer.
    const bool replacing = file.replacing();
    if (file.write(text.data(), text.size(), error) && file.commit(error))
        return true;
    if (replacing)
        *error += " (the file there is as it was)";
    return false;
}
