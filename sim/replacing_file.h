// A file that takes the place of another only once it is whole.
//
// What replaces an existing regular file is written to a temporary file beside it (same directory, so
// the rename stays on one file system) and renamed over it by commit(); a write that fails half-way (a
// full disk, a file size limit, an interruption) leaves the old file byte for byte as it was, and the
// temporary file is removed. The new file keeps the old one's permission bits; a new name gets what the
// umask leaves of 0666. A link to a regular file replaces the file it names, the link stays.
//
// What is no regular file (a FIFO, a terminal, /dev/null) is written where it is, unless only regular
// files are wanted (what the simulator writes on a client's behalf: a FIFO would hold it up until
// someone reads): then it is refused, and nothing is opened that could block.
#pragma once

#include <string>

class ReplacingFile {
public:
    enum class NewName {
        Whole,   // a name that does not exist yet appears only whole, too
        Growing, // a new file is written in place, readable while it grows (a capture)
    };
    enum class Kind {
        Any,         // write into a FIFO or device as it stands
        RegularOnly, // refuse anything but a regular file (or a new name)
    };

    ReplacingFile() = default;
    // An uncommitted file is abandoned.
    ~ReplacingFile();
    ReplacingFile(const ReplacingFile&) = delete;
    ReplacingFile& operator=(const ReplacingFile&) = delete;

    // False with `error` set when nothing could be opened for `path`.
    bool open(const std::string& path, NewName newName, Kind kind, std::string* error);
    // Where to write; -1 when not open.
    int fd() const { return fd_; }
    // Written beside a file that it is to replace (abandoning leaves that file as it was).
    bool replacing() const { return !temp_.empty(); }
    // Writes all of `bytes`; false with `error` (the file is then still to be abandoned).
    bool write(const void* data, size_t bytes, std::string* error);
    // Makes what was written durable and puts it in place. False with `error`: the old file is as it was.
    bool commit(std::string* error);
    // Closes and removes what was written, when it was written beside the old file or under a new name.
    void abandon();

private:
    std::string path_;   // what the caller named
    std::string target_; // what the rename replaces (the file a link names)
    std::string temp_;   // the temporary file beside it; empty when written in place
    int fd_ = -1;
    bool created_ = false; // written in place under a name this object created
};

// The whole of `text` as `path`, through a ReplacingFile (a new name, too, appears only whole). False with `error`
// when anything failed; the old file is then as it was.
bool replace_file_text(const std::string& path, const std::string& text, std::string* error);
