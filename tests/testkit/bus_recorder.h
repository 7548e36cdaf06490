// A bus endpoint of one processor that keeps a copy of every message delivered to it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "bus_wire.h"
#include "dispatcher.h"
#include "sim_bus.h"

class Recorder final : public DispatcherCallback {
public:
    using Bytes = std::vector<uint8_t>;

    explicit Recorder(uint8_t cpu) : endpoint_(simbus::openEndpoint(cpu))
    {
        endpoint_->subscribe(DispatcherCmd(0, 0), DispatcherCmd(0, 0), this);
    }
    ~Recorder() override { simbus::closeEndpoint(endpoint_); }
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;

    int callback(const DispatcherHdr* msg) override
    {
        const uint8_t* raw = reinterpret_cast<const uint8_t*>(msg);
        Bytes copy(raw, raw + bussocket::messageBytes(msg->length));
        endpoint_->release(msg);
        {
            std::lock_guard<std::mutex> lock(m_);
            got_.push_back(std::move(copy));
        }
        changed_.notify_all();
        return 0;
    }

    // Waits until `n` messages have arrived (20 s at most, a safety net).
    bool waitFor(size_t n)
    {
        std::unique_lock<std::mutex> lock(m_);
        return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return got_.size() >= n; });
    }
    std::vector<Bytes> got()
    {
        std::lock_guard<std::mutex> lock(m_);
        return got_;
    }
    size_t count()
    {
        std::lock_guard<std::mutex> lock(m_);
        return got_.size();
    }
    // The messages whose command word (word 3) is `commandWord`.
    std::vector<Bytes> of(uint32_t commandWord)
    {
        std::lock_guard<std::mutex> lock(m_);
        std::vector<Bytes> out;
        for (const Bytes& m : got_)
            if (m.size() >= 16 &&
                (uint32_t(m[12]) << 24 | uint32_t(m[13]) << 16 | uint32_t(m[14]) << 8 | m[15]) == commandWord)
                out.push_back(m);
        return out;
    }
    // Sends from this endpoint: 0, or -1 when the bus had to drop it (a flood outran a receiver).
    int send(const Bytes& m) { return endpoint_->send(reinterpret_cast<const DispatcherHdr*>(m.data()), 0); }

private:
    Dispatcher* endpoint_;
    std::mutex m_;
    std::condition_variable changed_;
    std::vector<Bytes> got_;
};
