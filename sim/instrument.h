// A simulated instrument in a fresh directory of its own, and bus messages built as big-endian words:
// what tests, benchmarks and fuzz targets all start from.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "dispatcher.h"
#include "fpga_driver.h"
#include "register_bank.h"

// A temporary directory, removed with everything in it.
class TempDir {
public:
    explicit TempDir(const char* prefix = "audio");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// The simulated instrument in a fresh root, made this process's instrument root, with its register
// bank at power-on values and its FPGA audio driver.
class Instrument {
public:
    explicit Instrument(const char* prefix = "audio-instrument");
    TempDir dir;
    RegisterBank bank;
    FpgaDriver driver;
};

// A bus message assembled word by word in big-endian order, ready for Dispatcher::send.
class BusMessage {
public:
    // A message of `words` words (at least the header), all zero.
    explicit BusMessage(size_t words);
    // Header for `dst` with `commandWord`, length 4 + the payload, then the payload words.
    BusMessage(uint8_t dst, uint32_t commandWord, const std::vector<uint32_t>& payload);
    void setWord(size_t k, uint32_t value); // word k of the message
    DispatcherHdr* hdr() { return reinterpret_cast<DispatcherHdr*>(bytes_.data()); }
    const DispatcherHdr* hdr() const { return reinterpret_cast<const DispatcherHdr*>(bytes_.data()); }
    uint8_t* data() { return bytes_.data(); }
    size_t size() const { return bytes_.size(); }

private:
    std::vector<uint8_t> bytes_;
};
