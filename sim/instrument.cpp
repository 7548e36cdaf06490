/*
 * Builds a throwaway instrument directory, makes it the process's instrument root, and lays out
 * bus messages as big-endian words. Instrument relies on member order: the directory exists and is
 * the root before the bank and then the driver are built. Teardown runs in reverse, so the
 * directory goes last.
 */
#include "instrument.h"

#include <ftw.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "instrument_root.h"

namespace {

int remove_entry(const char* path, const struct stat*, int, struct FTW*) { return ::remove(path); }

std::string make_temp_dir(const char* prefix)
{
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/" + prefix + "-XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data()))
        throw std::runtime_error("mkdtemp failed");
    return buf.data();
}

const std::string& set_root(const std::string& root)
{
    instrument_set_root(root.c_str());
    return root;
}

} // namespace

TempDir::TempDir(const char* prefix) : path_(make_temp_dir(prefix)) {}

// Depth first, because a directory can be removed only once it is empty; FTW_PHYS keeps the walk
// from following symbolic links.
TempDir::~TempDir() { nftw(path_.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS); }

Instrument::Instrument(const char* prefix) : dir(prefix), bank(set_root(dir.path())), driver(dir.path()) {}

BusMessage::BusMessage(size_t words) : bytes_(4 * (words < 4 ? 4 : words), 0) {}

BusMessage::BusMessage(uint8_t dst, uint32_t commandWord, const std::vector<uint32_t>& payload)
    : bytes_(16 + 4 * payload.size(), 0)
{
    // For dst 0x3F and two payload words this is 0x003F0006, stored as 00 3F 00 06; words 1 and 2
    // stay zero.
    setWord(0, uint32_t(dst) << 16 | uint32_t(4 + payload.size()));
    setWord(3, commandWord);
    for (size_t k = 0; k < payload.size(); ++k)
        setWord(4 + k, payload[k]);
}

void BusMessage::setWord(size_t k, uint32_t value)
{
    if (4 * k + 4 > bytes_.size())
        throw std::out_of_range("message word");
    bytes_[4 * k] = uint8_t(value >> 24);
    bytes_[4 * k + 1] = uint8_t(value >> 16);
    bytes_[4 * k + 2] = uint8_t(value >> 8);
    bytes_[4 * k + 3] = uint8_t(value);
}
