/*
 * Keeps a set of simulated registers as files below ROOT/proc: single values as hexadecimal text,
 * filter coefficients as raw 32-bit words. The constructor builds the folders and resets each
 * named register to its power-on value. After that each read or write walks the path anew through
 * openFolder() and openFile(), which hand over a descriptor that the caller closes. No value is
 * cached, so what another program writes to a file is seen by the next read. Failed reads are
 * reported by result, failed writes by exception.
 */
#include "register_bank.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <stdexcept>

#include "file_kind.h"
#include "write_all.h"

namespace {

// The table serves twice: its names are the codec registers that build_names() lists, and its
// values are what powerOnValue() returns for them.
struct PowerOn {
    const char* name;
    uint32_t value;
};

// AC'97 reset defaults where the codec has them: outputs muted, gains at their 0 dB points.
const PowerOn codec_power_on[] = {
    {"kavoac97/reset", 0x0000},    {"kavoac97/mstr_vol", 0x8000}, {"kavoac97/lno_vol", 0x8000},
    {"kavoac97/mic_vol", 0x8008},  {"kavoac97/lni_vol", 0x8808},  {"kavoac97/pcm_vol", 0x8808},
    {"kavoac97/rec_sel", 0x0000},  {"kavoac97/rec_gain", 0x8000}, {"kavoac97/gp", 0x0000},
    {"kavoac97/pwr_ctrl", 0x000F}, {"kavoac97/out_slot1", 63},    {"kavoac97/out_slot2", 63},
};

// Parents are created before their children. EEXIST is accepted, so a tree left by an earlier run
// is used again.
void make_dirs(const std::string& path)
{
    for (size_t pos = 1; pos != std::string::npos; pos = path.find('/', pos + 1)) {
        std::string part = path.substr(0, pos);
        if (!part.empty() && mkdir(part.c_str(), 0755) != 0 && errno != EEXIST)
            throw std::runtime_error("cannot create " + part);
    }
    // The loop ends at the last slash, which leaves the final component to be made here.
    if (mkdir(path.c_str(), 0755) != 0 && errno != EEXIST)
        throw std::runtime_error("cannot create " + path);
}

// Codec registers, 12 membership registers, 4 gains, 12 filter slots and 12 coefficient files: 52
// names in all. The constructor writes them in this order.
std::vector<std::string> build_names()
{
    std::vector<std::string> names;
    for (const PowerOn& r : codec_power_on)
        names.push_back(r.name);
    for (int s = 0; s < 4; ++s)
        for (int r = 0; r < 3; ++r)
            names.push_back(RegisterBank::sumReg(s, r));
    for (int s = 0; s < 4; ++s)
        names.push_back(RegisterBank::sumGain(s));
    for (int f = 0; f < 12; ++f)
        names.push_back(RegisterBank::filterSlot(f));
    for (int f = 0; f < 12; ++f)
        names.push_back(RegisterBank::filterCoef(f));
    return names;
}

// Why opening `what` failed, as a person reads it.
std::string openError(const std::string& what, int err)
{
    // ELOOP is what open() with O_NOFOLLOW reports when the last component is a link.
    if (err == ELOOP)
        return what + " is a symbolic link: not following it";
    // A non-blocking open for writing gives ENXIO on a FIFO that nobody reads, where a blocking
    // one would wait.
    if (err == ENXIO)
        return what + " is a FIFO or socket without a reader: not a register file";
    return what + ": " + std::strerror(err);
}

void closeQuietly(int fd)
{
    // close() may change errno, so it is put back for whoever looks at it afterwards.
    const int saved = errno;
    ::close(fd);
    errno = saved;
}

// Reads up to `bytes` from the start of the file; what is read.
size_t readSome(int fd, void* buf, size_t bytes)
{
    size_t got = 0;
    while (got < bytes) {
        const ssize_t n = ::read(fd, static_cast<char*>(buf) + got, bytes - got);
        // A signal that interrupts the read before any data came is no failure; the same read is
        // tried again.
        if (n < 0 && errno == EINTR)
            continue;
        // End of file and a read error both stop here, so the caller sees only a shorter count.
        if (n <= 0)
            break;
        got += size_t(n);
    }
    return got;
}

} // namespace

// Every component below ROOT/proc is opened without following a symbolic link, and the file itself must
// be a regular file: a link planted in the tree would have a register write clobber a file elsewhere,
// and a FIFO would block its reader (or writer) for good. O_NONBLOCK makes even that open return at
// once; a regular file ignores it.
int RegisterBank::openFolder(const std::string& name, std::string* leaf, std::string* opened, std::string* error) const
{
    // On success the caller owns the returned folder descriptor and opens *leaf relative to it.
    // For "kavoaud/sum_s2/gain" the walk opens proc, kavoaud and sum_s2 in turn and leaves "gain"
    // as the leaf. On failure *opened ends at the component that could not be opened, which is
    // what the message names.
    const std::string rel = "proc/" + name;
    *opened = root_;
    // The root itself may be reached through a link; only the components below it are opened with
    // O_NOFOLLOW.
    int dir = ::open(opened->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) {
        *error = openError(*opened, errno);
        return -1;
    }
    size_t from = 0;
    for (size_t slash = rel.find('/'); slash != std::string::npos; slash = rel.find('/', from)) {
        const std::string part = rel.substr(from, slash - from);
        *opened += "/" + part;
        const int next = ::openat(dir, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        // Saved at once, because fstatat() and close() below can replace it.
        const int err = errno;
        if (next < 0) {
            struct stat st;
            // With O_DIRECTORY and O_NOFOLLOW together, a link may be reported as ENOTDIR. Asking
            // for the type separately lets the message say that it is a link.
            const bool link = ::fstatat(dir, part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
            ::close(dir);
            *error = link        ? openError(*opened, ELOOP)
                : err == ENOTDIR ? *opened + " is not a directory"
                                 : openError(*opened, err);
            return -1;
        }
        ::close(dir);
        // The parent is closed only after the child has been opened relative to it, so a single
        // folder stays open between rounds.
        dir = next;
        from = slash + 1;
    }
    *leaf = rel.substr(from);
    *opened += "/" + *leaf;
    return dir;
}

// Describes the entry without opening it, so a link or FIFO is reported as what it is. error must
// not be null here, unlike in read().
bool RegisterBank::status(const std::string& name, struct stat* st, std::string* error) const
{
    std::string leaf, opened;
    const int dir = openFolder(name, &leaf, &opened, error);
    if (dir < 0)
        return false;
    const bool known = ::fstatat(dir, leaf.c_str(), st, AT_SYMLINK_NOFOLLOW) == 0;
    if (!known)
        *error = openError(opened, errno);
    ::close(dir);
    return known;
}

// Returns a descriptor that the caller must close, or -1 with *error filled in; error must not be
// null. Opening for writing creates a missing file but not a missing folder.
int RegisterBank::openFile(const std::string& name, bool forWriting, std::string* error) const
{
    std::string leaf, opened;
    const int dir = openFolder(name, &leaf, &opened, error);
    if (dir < 0)
        return -1;
    // O_TRUNC is left out on purpose: emptying has to wait until the type check below has passed.
    const int flags = (forWriting ? O_WRONLY | O_CREAT : O_RDONLY) | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    const int fd = ::openat(dir, leaf.c_str(), flags, 0644);
    const int err = errno;
    ::close(dir);
    if (fd < 0) {
        *error = openError(opened, err);
        return -1;
    }
    struct stat st;
    // Checks the descriptor and not the path, so the file examined is the very one that will be
    // read or written, even if the name is replaced meanwhile.
    const bool known = ::fstat(fd, &st) == 0;
    if (!known || !S_ISREG(st.st_mode)) {
        *error = known ? opened + " is " + file_kind(st.st_mode) + ", not a register file"
                       : opened + ": " + std::strerror(errno);
        closeQuietly(fd);
        return -1;
    }
    // Only now that it is known to be a regular file of ours is it emptied.
    if (forWriting && ::ftruncate(fd, 0) != 0) {
        *error = opened + ": " + std::strerror(errno);
        closeQuietly(fd);
        return -1;
    }
    return fd;
}

std::string RegisterBank::sumReg(int block, int reg)
{
    return "kavoaud/sum_s" + std::to_string(block) + "/reg" + std::to_string(reg);
}
std::string RegisterBank::sumGain(int block) { return "kavoaud/sum_s" + std::to_string(block) + "/gain"; }
std::string RegisterBank::filterSlot(int filter) { return "kavoaud/filters/f" + std::to_string(filter) + "_slot"; }
std::string RegisterBank::filterCoef(int filter) { return "kavoaud/filters/f" + std::to_string(filter) + "_coef"; }

// Built on the first call and then shared, so the returned reference stays valid for the rest of
// the run.
const std::vector<std::string>& RegisterBank::names()
{
    static const std::vector<std::string> all = build_names();
    return all;
}

bool RegisterBank::isCoefficientFile(const std::string& name)
{
    // The length test comes first so that size() - 5 cannot wrap below zero for a short name.
    return name.size() > 5 && name.compare(name.size() - 5, 5, "_coef") == 0;
}

int RegisterBank::filterIndex(const std::string& name)
{
    static const std::string prefix = "kavoaud/filters/f";
    if (name.compare(0, prefix.size(), prefix) != 0)
        return -1;
    // atoi() stops at the underscore: "kavoaud/filters/f11_coef" gives 11. Names without the
    // prefix have already returned -1.
    return std::atoi(name.c_str() + prefix.size());
}

// The table is searched first. Of the remaining names, those with "_slot" are filter sources;
// membership registers and gains start at 0, meaning no members and unity gain.
uint32_t RegisterBank::powerOnValue(const std::string& name)
{
    for (const PowerOn& r : codec_power_on)
        if (name == r.name)
            return r.value;
    if (name.find("_slot") != std::string::npos)
        return 63; // a filter without a source
    return 0;
}

// Folders come first because set() and setCoefficients() create only the file itself. Values left
// in an existing tree are overwritten, and any failure leaves the constructor by exception.
RegisterBank::RegisterBank(std::string root) : root_(std::move(root))
{
    make_dirs(root_ + "/proc/kavoac97");
    for (int s = 0; s < 4; ++s)
        make_dirs(root_ + "/proc/kavoaud/sum_s" + std::to_string(s));
    make_dirs(root_ + "/proc/kavoaud/filters");
    for (const std::string& name : names()) {
        // Coefficient files are binary and need their own writer; set() would put a line of text
        // in them.
        if (isCoefficientFile(name))
            setCoefficients(filterIndex(name), Coefficients{});
        else
            set(name, powerOnValue(name));
    }
}

std::string RegisterBank::path(const std::string& name) const { return root_ + "/proc/" + name; }

bool RegisterBank::read(const std::string& name, uint32_t* value, std::string* error) const
{
    // openFile() needs somewhere to put its message, while error may be null here. *value is left
    // alone when the open fails.
    std::string why;
    const int fd = openFile(name, false, &why);
    if (fd < 0) {
        if (error)
            *error = why;
        return false;
    }
    char text[64];
    // One byte is held back for the terminator that strtoul() needs.
    const size_t n = readSome(fd, text, sizeof(text) - 1);
    ::close(fd);
    text[n] = '\0';
    *value = uint32_t(std::strtoul(text, nullptr, 0));
    return true;
}

// An unreadable register and one that holds 0 both return 0; read() tells them apart.
uint32_t RegisterBank::get(const std::string& name) const
{
    uint32_t value = 0;
    return read(name, &value, nullptr) ? value : 0;
}

// const because only the file changes, not the object. Throws if the file cannot be opened or
// written.
void RegisterBank::set(const std::string& name, uint32_t value) const
{
    std::string why;
    const int fd = openFile(name, true, &why);
    if (fd < 0)
        throw std::runtime_error("cannot write " + why);
    char text[16];
    // 63 is written as "0x3f" and a newline. The longest value takes 11 characters and a
    // terminator, which fits the 16 bytes.
    const int n = std::snprintf(text, sizeof text, "0x%x\n", value);
    const int err = write_all(fd, text, size_t(n));
    ::close(fd);
    if (err != 0)
        throw std::runtime_error("cannot write " + path(name) + ": " + std::strerror(err));
}

// Returns false only when the file cannot be opened, and *words is then unchanged.
bool RegisterBank::readCoefficients(int filter, Coefficients* words, std::string* error) const
{
    std::string why;
    const int fd = openFile(filterCoef(filter), false, &why);
    if (fd < 0) {
        if (error)
            *error = why;
        return false;
    }
    *words = Coefficients{};
    readSome(fd, words->data(), words->size() * sizeof(uint32_t)); // a short file reads as zeros past its end
    ::close(fd);
    return true;
}

RegisterBank::Coefficients RegisterBank::coefficients(int filter) const
{
    // Zeroed up front, so a failed read returns all zeros, the same as a filter at power-on.
    Coefficients words{};
    readCoefficients(filter, &words, nullptr);
    return words;
}

void RegisterBank::setCoefficients(int filter, const Coefficients& words) const
{
    std::string why;
    const int fd = openFile(filterCoef(filter), true, &why);
    if (fd < 0)
        throw std::runtime_error("cannot write " + why);
    // The words go out as they lie in memory, in the machine's own byte order, and
    // readCoefficients() takes them back the same way.
    const int err = write_all(fd, words.data(), words.size() * sizeof(uint32_t));
    ::close(fd);
    if (err != 0)
        throw std::runtime_error("cannot write " + path(filterCoef(filter)) + ": " + std::strerror(err));
}
