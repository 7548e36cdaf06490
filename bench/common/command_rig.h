// The command path's pieces that its benchmark and the instruction counts share: the commands sent, and
// the bare pipeline, the same two hand-offs as the service's command path (a delivery thread, then a
// consumer thread) with one malloc and one copy at each and nothing else.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <thread>

#include "bench_rig.h"

namespace rig {

// The scale entry whose value tells a sender that its batch has been applied.
constexpr uint32_t kMarkerSlot = OUTROUTE_TIMESLOTS - 1;

// AUD_TS_SCALE (applying it is one store) or AUD_SPKR_TS (a control file write).
enum class CommandKind { TsScale, SpkrTs };

// Command `i` of a run of `kind`. Scale commands go to timeslots other than the marker's.
Message commandOf(CommandKind kind, int i);

inline uint32_t wordAt(const uint8_t* msg, size_t k)
{
    const uint8_t* b = msg + 4 * k;
    return uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
}

class BarePipeline {
public:
    // With `callback`, the delivery thread hands each message to it instead of copying and queueing it
    // for the consumer, as the bus would: that callback's own queue and task are then the second hand-off.
    explicit BarePipeline(CommandKind kind, DispatcherCallback* callback = nullptr)
        : register_(kind == CommandKind::SpkrTs ? new ProcFile("/proc/kavoac97/out_slot1", "r+") : nullptr),
          callback_(callback)
    {
        for (auto& v : scale_)
            v.store(-1);
        pthread_mutex_init(&busLock_, nullptr);
        pthread_cond_init(&busWake_, nullptr);
        pthread_mutex_init(&qLock_, nullptr);
        pthread_cond_init(&qItems_, nullptr);
        pthread_cond_init(&qRoom_, nullptr);
        pthread_mutex_init(&doneLock_, nullptr);
        pthread_cond_init(&doneWake_, nullptr);
        delivery_ = std::thread([this] { deliveryLoop(); });
        if (!callback_)
            consumer_ = std::thread([this] { consumerLoop(); });
    }

    ~BarePipeline()
    {
        pthread_mutex_lock(&busLock_);
        bus_.push_back(nullptr);
        pthread_cond_signal(&busWake_);
        pthread_mutex_unlock(&busLock_);
        delivery_.join();
        if (consumer_.joinable())
            consumer_.join();
        pthread_cond_destroy(&busWake_);
        pthread_mutex_destroy(&busLock_);
        pthread_cond_destroy(&qItems_);
        pthread_cond_destroy(&qRoom_);
        pthread_mutex_destroy(&qLock_);
        pthread_cond_destroy(&doneWake_);
        pthread_mutex_destroy(&doneLock_);
    }

    // The bus's send: one copy of the message, queued for the delivery thread.
    void send(const Message& msg)
    {
        void* copy = std::malloc(msg.size());
        std::memcpy(copy, msg.hdr(), msg.size());
        pthread_mutex_lock(&busLock_);
        bus_.push_back(copy);
        pthread_cond_signal(&busWake_);
        pthread_mutex_unlock(&busLock_);
        ++sent_;
    }

    const std::atomic<int32_t>& scale(uint32_t slot) const { return scale_[slot]; }

    // Waits until the consumer has applied everything sent so far.
    void waitApplied()
    {
        pthread_mutex_lock(&doneLock_);
        // Sequentially consistent with the consumer's count and test: one of the two sees the other.
        target_.store(sent_);
        while (applied_.load() < sent_)
            pthread_cond_wait(&doneWake_, &doneLock_);
        target_.store(UINT64_MAX);
        pthread_mutex_unlock(&doneLock_);
    }

private:
    static constexpr unsigned kSlots = 40; // the service's queue holds 40 pointers

    void deliveryLoop()
    {
        for (;;) {
            pthread_mutex_lock(&busLock_);
            while (bus_.empty())
                pthread_cond_wait(&busWake_, &busLock_);
            void* msg = bus_.front();
            bus_.pop_front();
            pthread_mutex_unlock(&busLock_);
            if (!msg) {
                if (!callback_)
                    put(nullptr);
                return;
            }
            if (callback_) {
                // The callback releases what it was handed to the bus, which knows nothing of it.
                callback_->callback(static_cast<const DispatcherHdr*>(msg));
                std::free(msg);
                continue;
            }
            // The callback's copy, handed on as a pointer through a bounded queue.
            const size_t bytes = size_t(wordAt(static_cast<uint8_t*>(msg), 0) & 0xFFFF) * 4;
            void* copy = std::malloc(bytes);
            std::memcpy(copy, msg, bytes);
            std::free(msg);
            put(copy);
        }
    }

    void put(void* p)
    {
        pthread_mutex_lock(&qLock_);
        while (count_ == kSlots)
            pthread_cond_wait(&qRoom_, &qLock_);
        slots_[(head_ + count_) % kSlots] = p;
        ++count_;
        pthread_cond_signal(&qItems_);
        pthread_mutex_unlock(&qLock_);
    }

    void* take()
    {
        pthread_mutex_lock(&qLock_);
        while (count_ == 0)
            pthread_cond_wait(&qItems_, &qLock_);
        void* p = slots_[head_];
        head_ = (head_ + 1) % kSlots;
        --count_;
        pthread_cond_signal(&qRoom_);
        pthread_mutex_unlock(&qLock_);
        return p;
    }

    void consumerLoop()
    {
        for (;;) {
            void* p = take();
            if (!p)
                return;
            const auto* m = static_cast<const uint8_t*>(p);
            const uint32_t code = wordAt(m, 3) & 0xFFFFFF;
            if (code == AUD_TS_SCALE) {
                const uint32_t slot = wordAt(m, 4);
                if (slot < kSlots)
                    scale_[slot].store(int32_t(wordAt(m, 5)), std::memory_order_release);
            } else if (code == AUD_SPKR_TS && register_) {
                register_->write(wordAt(m, 4));
            }
            std::free(p);
            const uint64_t n = applied_.fetch_add(1) + 1;
            if (n >= target_.load()) {
                pthread_mutex_lock(&doneLock_);
                pthread_cond_signal(&doneWake_);
                pthread_mutex_unlock(&doneLock_);
            }
        }
    }

    std::unique_ptr<ProcFile> register_;
    DispatcherCallback* const callback_;
    std::atomic<int32_t> scale_[kSlots];

    pthread_mutex_t busLock_;
    pthread_cond_t busWake_;
    std::deque<void*> bus_;

    pthread_mutex_t qLock_;
    pthread_cond_t qItems_;
    pthread_cond_t qRoom_;
    void* slots_[kSlots] = {};
    unsigned head_ = 0;
    unsigned count_ = 0;

    pthread_mutex_t doneLock_;
    pthread_cond_t doneWake_;
    uint64_t sent_ = 0; // the sender's own count
    std::atomic<uint64_t> applied_{0};
    std::atomic<uint64_t> target_{UINT64_MAX};

    std::thread delivery_;
    std::thread consumer_;
};

} // namespace rig
