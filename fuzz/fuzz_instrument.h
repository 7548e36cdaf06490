// What the fuzz targets share: a simulated instrument of their own, the service brought up on it, and
// the bus's way of handing a message to a receiver.
//
// Everything here is made once per process and never taken down: libFuzzer ends the process when it
// is done, and the threads of the service and of the simulated driver run until then.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "audio.h"
#include "fpga_driver.h"
#include "packet_receiver.h"
#include "register_bank.h"

namespace fuzzkit {

// Stops the process with a message when a target finds the service broken in a way no sanitizer
// sees (a wrong datagram, a route that never answers). libFuzzer then keeps the input as a crash.
[[noreturn]] void fail(const char* what);

// A fresh simulated instrument under $TMPDIR, made the process's instrument root: register bank at
// power-on values and the simulated FPGA audio driver.
struct Instrument {
    std::string root;
    RegisterBank* bank;
    FpgaDriver* driver;
};
Instrument& instrument();

// The service on that instrument, once it has registered with the bus and finished its start-up.
AudioBase& service();

// Waits until the command task has applied everything handed to it so far.
void drain(AudioBase& base);

// A message as the bus delivers it: a heap block of exactly max(16, 4 * length) bytes, so that the
// address sanitizer sees any read past what the header claims.
class BusMessage {
public:
    BusMessage(const uint8_t* data, size_t size); // `size` may be short of the claim: zeros follow
    ~BusMessage() { std::free(bytes_); }
    BusMessage(const BusMessage&) = delete;
    BusMessage& operator=(const BusMessage&) = delete;

    const DispatcherHdr* hdr() const { return reinterpret_cast<const DispatcherHdr*>(bytes_); }
    const uint8_t* bytes() const { return bytes_; }
    size_t size() const { return size_; }

    // Bytes the bus delivers for a header beginning at `data` (of which `size` are there).
    static size_t claimed(const uint8_t* data, size_t size);

private:
    uint8_t* bytes_;
    size_t size_;
};

// Splits a fuzz input into back-to-back bus messages (each as long as its header claims, the last one
// padded with zeros) and calls `take` for each, at most `limit` of them.
template <typename Take>
void for_each_message(const uint8_t* data, size_t size, int limit, Take&& take)
{
    size_t at = 0;
    for (int n = 0; n < limit && at < size; ++n) {
        BusMessage msg(data + at, size - at);
        take(msg);
        at += msg.size();
    }
}

// Splits a fuzz input into datagrams, each a 2-byte big-endian length (taken modulo `maxLength` + 1)
// followed by that many bytes (fewer at the end of the input), and calls `take(bytes, length)` for
// each, at most `limit` of them.
template <typename Take>
void for_each_datagram(const uint8_t* data, size_t size, int limit, size_t maxLength, Take&& take)
{
    size_t at = 0;
    for (int n = 0; n < limit && at + 2 <= size; ++n) {
        size_t len = (size_t(data[at]) << 8 | data[at + 1]) % (maxLength + 1);
        at += 2;
        if (len > size - at)
            len = size - at;
        take(data + at, len);
        at += len;
    }
}

// A bus endpoint of processor `cpu` that counts the AUD_DATA messages it receives (the test kit's
// receiver, keeping counts only).
class PacketCounter : public testkit::PacketReceiver {
public:
    explicit PacketCounter(uint8_t cpu) : PacketReceiver(cpu, Keep::Counts) {}
    // Waits until more than `seen` messages have arrived; false after `timeout_ms`.
    bool waitBeyond(size_t seen, int timeout_ms) const { return waitFor(seen + 1, -1, timeout_ms); }
};

constexpr int kWaitMs = 20000; // only a safety net: a wait that runs out means the service hung

} // namespace fuzzkit
