/*
 * Turns each bus message into counts and, if wanted, a copy, and lets threads wait for them. The
 * bus enters through callback(), which observes, keeps, counts, wakes and releases in that order.
 * The waiting methods share wait(), which lowers wakeAt_ so that the callback wakes them only when
 * the total has got that far. The kept packets are guarded by m_, while the counters are atomics
 * read without it.
 */
#include "packet_receiver.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>

#include "sim_bus.h"

namespace testkit {

namespace {

constexpr size_t kHeaderBytes = sizeof(DispatcherHdr);
constexpr size_t kBlockBytes = size_t(AUDIO_DATA_HDR_WORDS) * 4; // header and audio block
static_assert(kBlockBytes == offsetof(PPC_AUDIO_DATA_MSG, Payload), "samples follow the audio block");
constexpr size_t kChanEnd = offsetof(PPC_AUDIO_DATA_MSG, Audio) + offsetof(AUDIO_DATA, Chan) + 1;
constexpr size_t kLenEnd = offsetof(PPC_AUDIO_DATA_MSG, Audio) + offsetof(AUDIO_DATA, Len) + 2;

// The length counts words: 6 give 24 bytes, while 2 would give 8 and are raised to the header's
// 16.
size_t messageBytes(const DispatcherHdr* msg) { return std::max(size_t(uint16_t(msg->length)) * 4, kHeaderBytes); }

} // namespace

Packet::Packet(const DispatcherHdr* msg)
{
    const uint8_t* b = reinterpret_cast<const uint8_t*>(msg);
    raw.assign(b, b + messageBytes(msg));
    // `raw` keeps its received size, from which word() and sampleCount() tell where the message
    // ended; only the image is padded for msg().
    image_ = raw;
    if (image_.size() < kBlockBytes)
        image_.resize(kBlockBytes, 0);
}

uint32_t Packet::word(size_t k) const
{
    if (4 * k + 4 > raw.size())
        return 0;
    return uint32_t(raw[4 * k]) << 24 | uint32_t(raw[4 * k + 1]) << 16 | uint32_t(raw[4 * k + 2]) << 8 | raw[4 * k + 3];
}

// A message of 10 words has 40 bytes, 36 of them header and audio block, which leaves one sample
// even if Len says 100.
size_t Packet::sampleCount() const { return raw.size() > kBlockBytes ? (raw.size() - kBlockBytes) / 4 : 0; }

std::vector<uint32_t> Packet::samples() const
{
    std::vector<uint32_t> s(sampleCount());
    for (size_t k = 0; k < s.size(); ++k)
        s[k] = msg().Payload[k];
    return s;
}

// -------------------------------------------------------------------------------------------------

PacketReceiver::PacketReceiver(Keep keep) : keep_(keep) {}

// Its callback only counts and copies, so a route task may hand it a packet within its send rather
// than wake a delivery thread for each.
PacketReceiver::PacketReceiver(uint8_t cpu, Keep keep)
    : keep_(keep), own_(simbus::openEndpoint(cpu, simbus::Delivery::OnSender))
{
    // The destructor does not run when a constructor throws, so the endpoint has to be closed
    // here.
    if (!subscribe(own_)) {
        simbus::closeEndpoint(own_);
        throw std::runtime_error("PacketReceiver: the bus refused the subscription");
    }
}

PacketReceiver::~PacketReceiver()
{
    if (own_)
        simbus::closeEndpoint(own_);
}

DispatcherHandle* PacketReceiver::subscribe(Dispatcher* endpoint)
{
    return endpoint->subscribe(DispatcherCmd(AUDIO_SYSTEM, AUD_DATA),
                               DispatcherCmd(SYSTEM_EXACT_MATCH, EXACT_MATCH_ON_CMD), this);
}

void PacketReceiver::observe(std::function<void(const Packet&)> observer) { observer_ = std::move(observer); }

pid_t PacketReceiver::deliveryThread() const { return own_ ? simbus::deliveryThread(own_) : 0; }

int PacketReceiver::callback(const DispatcherHdr* msg)
{
    // A field the message is too short to hold reads as zero, as in a Packet.
    const size_t bytes = messageBytes(msg);
    const auto* data = reinterpret_cast<const PPC_AUDIO_DATA_MSG*>(msg);
    const uint8_t chan = bytes >= kChanEnd ? uint8_t(data->Audio.Chan) : 0;
    const size_t len = bytes >= kLenEnd ? size_t(uint16_t(data->Audio.Len)) : 0;

    if (keep_ == Keep::Packets || observer_) {
        Packet p(msg);
        // The observer goes first because the move below empties `p`, and it runs without m_, so
        // it may call packets().
        if (observer_)
            observer_(p);
        if (keep_ == Keep::Packets) {
            std::lock_guard<std::mutex> lock(m_);
            kept_.push_back(std::move(p));
        }
    }
    // Relaxed order is enough, as the increment of total_ that follows publishes both sums, and
    // the kept packet, to whoever reads the new total.
    samples_.fetch_add(len, std::memory_order_relaxed);
    perChannel_[chan].fetch_add(1, std::memory_order_relaxed);
    // Sequentially consistent with a waiter's wakeAt_ and test: one of the two sees the other.
    const size_t n = total_.fetch_add(1) + 1;
    if (n >= wakeAt_.load()) {
        // With the lock taken, the notification cannot fall between a waiter's test of its
        // condition and its going to sleep.
        std::lock_guard<std::mutex> lock(m_);
        cv_.notify_all();
    }
    if (Dispatcher* bus = Dispatcher::instance(msg))
        bus->release(msg);
    return 1;
}

size_t PacketReceiver::count(int chan) const
{
    if (chan < 0)
        return total_.load();
    return chan < 256 ? perChannel_[chan].load() : 0;
}

size_t PacketReceiver::samples() const { return samples_.load(); }

std::vector<Packet> PacketReceiver::packets(int chan) const
{
    std::lock_guard<std::mutex> lock(m_);
    if (chan < 0)
        return kept_;
    std::vector<Packet> out;
    for (const Packet& p : kept_)
        if (p.chan() == chan)
            out.push_back(p);
    return out;
}

template <typename Pred>
bool PacketReceiver::wait(size_t wakeAt, int timeout_ms, Pred pred) const
{
    std::unique_lock<std::mutex> lock(m_);
    ++waiters_;
    size_t at = wakeAt_.load();
    // Only ever lowers the mark: with waiters for 10 and 4 packets it stays at 4, and the first of
    // them just tests again and sleeps on from the 4th packet.
    while (wakeAt < at && !wakeAt_.compare_exchange_weak(at, wakeAt)) {
    }
    const bool ok = cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), pred);
    // The mark is reset by the last waiter only; until then it may be lower than needed, which
    // costs extra wake-ups but loses none.
    if (--waiters_ == 0)
        wakeAt_.store(SIZE_MAX);
    return ok;
}

bool PacketReceiver::waitFor(size_t n, int chan, int timeout_ms) const
{
    // A wait for one channel looks again at every packet; a wait for the total only at the n-th.
    return wait(chan < 0 ? n : 0, timeout_ms, [&] { return count(chan) >= n; });
}

bool PacketReceiver::waitForPacket(const std::function<bool(const Packet&)>& pred, int timeout_ms) const
{
    size_t next = 0; // packets already looked at stay looked at
    return wait(0, timeout_ms, [&] {
        // `pred` runs with m_ held, so it must not call packets(), which takes the same lock.
        for (; next < kept_.size(); ++next)
            if (pred(kept_[next]))
                return true;
        return false;
    });
}

bool PacketReceiver::waitUntil(const std::function<bool()>& done, int timeout_ms) const
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        // Read before `done` is tested, so a packet that arrives during the test changes the total
        // and the wait below ends at once.
        const size_t seen = total_.load();
        if (done())
            return true;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        // After a time-out `done` gets one last look, since it may have come true without a
        // packet.
        if (!wait(seen + 1, int(left.count()), [&] { return total_.load() != seen; }))
            return done();
    }
}

} // namespace testkit
