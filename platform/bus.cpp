// The message bus on a PC: endpoints per processor, each delivering on a thread of its own.
//
// One mutex guards the whole bus (endpoints, subscriptions, delivery queues). Messages arrive at a few
// thousand per second at most, and a single lock makes the questions tests ask ("is everything
// delivered?", "is this callback still running?") answerable without races between endpoints.
// Callbacks always run with the lock released.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>
#include <vector>

#include "sim_bus.h"

namespace {

// A slow receiver must never hold up a sender; beyond this many undelivered messages an endpoint drops.
constexpr size_t kDeliveryQueueLimit = 16384;

constexpr size_t kHeaderBytes = sizeof(DispatcherHdr);

size_t messageBytes(const DispatcherHdr* msg)
{
    // A header that claims less than itself still gets its header delivered, so that every receiver
    // may read the 16 bytes it always reads.
    return std::max(kHeaderBytes, size_t(uint16_t(msg->length)) * 4);
}

struct Subscription : DispatcherHandle {
    uint64_t serial; // increases with every subscription; 0 is never used
    uint32_t command;
    uint32_t mask;

    bool matches(uint32_t word) const { return ((word ^ command) & mask) == 0; }
};

// One sent message waiting in an endpoint's delivery queue; endpoints of one processor share the bytes.
struct Delivery {
    std::shared_ptr<const std::vector<unsigned char>> bytes;
    uint32_t word;
};

class Endpoint;

struct Bus {
    std::mutex m;
    // Signalled whenever a callback ends, an endpoint becomes idle or goes, or a subscription is made.
    std::condition_variable changed;
    std::vector<Endpoint*> endpoints;
    Endpoint* service = nullptr;
    uint8_t serviceCpu = HOST;
    std::set<uint32_t> refused;
    uint64_t nextSerial = 1;
    uint64_t dropped = 0;

    // Messages handed to callbacks and not yet released, with the endpoint that delivered each (null
    // once that endpoint is closed). Only bytes listed here are ever freed by release.
    std::mutex heldMutex;
    std::unordered_map<const void*, Endpoint*> held;
};

// Never destroyed: delivery threads and service threads may still be running while the process exits,
// and whatever is left stays reachable from here.
Bus& bus()
{
    static Bus* const instance = new Bus;
    return *instance;
}

class Endpoint final : public Dispatcher {
public:
    // Call with the bus lock held; the delivery thread starts waiting for that lock.
    explicit Endpoint(uint8_t cpu) : cpu_(cpu)
    {
        thread_ = std::thread(&Endpoint::run, this);
        st_.deliverer = thread_.get_id();
    }

    int release(const DispatcherHdr* msg) override;
    int send(const DispatcherHdr* msg, int flags) override;
    DispatcherHandle* subscribe(DispatcherCmd command, DispatcherCmd mask, DispatcherCallback* cb) const override;
    int unsubscribe(DispatcherHandle* handle) const override;

    uint8_t cpu() const { return cpu_; }

    // Everything below is guarded by the bus lock.
    bool idle() const { return st_.pending.empty() && !st_.busy; }
    bool wouldReceive(uint32_t word) const
    {
        return std::any_of(st_.subs.begin(), st_.subs.end(), [&](const Subscription* s) { return s->matches(word); });
    }
    bool enqueue(const Delivery& d)
    {
        if (st_.pending.size() >= kDeliveryQueueLimit)
            return false;
        st_.pending.push_back(d);
        st_.wake.notify_one();
        return true;
    }
    // Takes `handle` out of this endpoint; false if it is not one of its subscriptions.
    bool remove(DispatcherHandle* handle, std::unique_lock<std::mutex>& lock) const;
    // Ends subscriptions and delivery. Returns with the lock released; the endpoint is freed unless it
    // is being closed from its own delivery thread, which then frees it when its callback returns.
    void close(std::unique_lock<std::mutex>& lock);

private:
    void run();
    void deliver(DispatcherCallback* cb, const std::vector<unsigned char>& bytes);
    Subscription* nextMatch(uint32_t word, uint64_t after) const;

    const uint8_t cpu_;
    std::thread thread_;

    // subscribe and unsubscribe are const in the bus's interface; what they change lives here.
    struct State {
        std::vector<Subscription*> subs; // by increasing serial
        std::deque<Delivery> pending;
        std::condition_variable wake;
        bool busy = false;    // a message has been taken from `pending` and is being handed out
        uint64_t running = 0; // serial of the subscription whose callback runs now
        int unsubscribers = 0; // threads in unsubscribe waiting on this endpoint's callback
        bool closing = false;
        bool freeOnExit = false;
        std::thread::id deliverer;
    };
    mutable State st_;
};

Subscription* Endpoint::nextMatch(uint32_t word, uint64_t after) const
{
    for (Subscription* s : st_.subs)
        if (s->serial > after && s->matches(word))
            return s;
    return nullptr;
}

void Endpoint::run()
{
    Bus& b = bus();
    std::unique_lock<std::mutex> lock(b.m);
    for (;;) {
        st_.wake.wait(lock, [&] { return st_.closing || !st_.pending.empty(); });
        if (st_.closing)
            break;
        Delivery d = std::move(st_.pending.front());
        st_.pending.pop_front();
        st_.busy = true;
        // Subscriptions are looked up one at a time by serial, never kept across a callback: any of
        // them may be ended (and freed) while a callback runs.
        uint64_t last = 0;
        while (!st_.closing) {
            Subscription* s = nextMatch(d.word, last);
            if (!s)
                break;
            last = s->serial;
            st_.running = s->serial;
            DispatcherCallback* cb = s->HCallback;
            lock.unlock();
            deliver(cb, *d.bytes);
            lock.lock();
            st_.running = 0;
            b.changed.notify_all();
        }
        st_.busy = false;
        b.changed.notify_all();
    }
    bool selfFree = st_.freeOnExit;
    if (selfFree)
        b.changed.wait(lock, [&] { return st_.unsubscribers == 0; });
    lock.unlock();
    if (selfFree)
        delete this;
}

void Endpoint::deliver(DispatcherCallback* cb, const std::vector<unsigned char>& bytes)
{
    void* copy = std::malloc(bytes.size());
    if (!copy)
        return;
    std::memcpy(copy, bytes.data(), bytes.size());
    Bus& b = bus();
    {
        std::lock_guard<std::mutex> lock(b.heldMutex);
        b.held[copy] = this;
    }
    cb->callback(static_cast<const DispatcherHdr*>(copy));
}

int Endpoint::release(const DispatcherHdr* msg)
{
    Bus& b = bus();
    {
        std::lock_guard<std::mutex> lock(b.heldMutex);
        auto it = b.held.find(msg);
        if (it == b.held.end())
            return -1; // not a delivery of this bus, or released already
        b.held.erase(it);
    }
    std::free(const_cast<DispatcherHdr*>(msg));
    return 0;
}

int Endpoint::send(const DispatcherHdr* msg, int /*flags*/)
{
    if (!msg)
        return -1;
    const unsigned char* raw = reinterpret_cast<const unsigned char*>(msg);
    Delivery d{std::make_shared<const std::vector<unsigned char>>(raw, raw + messageBytes(msg)), msg->cmd.word()};
    const uint8_t dst = msg->dst;

    Bus& b = bus();
    std::lock_guard<std::mutex> lock(b.m);
    int result = 0;
    for (Endpoint* e : b.endpoints) {
        if (e->cpu() != dst || !e->wouldReceive(d.word))
            continue;
        if (!e->enqueue(d)) {
            ++b.dropped;
            result = -1;
        }
    }
    return result;
}

DispatcherHandle* Endpoint::subscribe(DispatcherCmd command, DispatcherCmd mask, DispatcherCallback* cb) const
{
    if (!cb)
        return nullptr;
    Bus& b = bus();
    std::lock_guard<std::mutex> lock(b.m);
    if (st_.closing || b.refused.count(command.word()))
        return nullptr;
    auto* s = new Subscription;
    s->HCallback = cb;
    s->serial = b.nextSerial++;
    s->command = command.word();
    s->mask = mask.word();
    st_.subs.push_back(s);
    b.changed.notify_all();
    return s;
}

bool Endpoint::remove(DispatcherHandle* handle, std::unique_lock<std::mutex>& lock) const
{
    auto it = std::find(st_.subs.begin(), st_.subs.end(), handle);
    if (it == st_.subs.end())
        return false;
    const uint64_t serial = (*it)->serial;
    delete *it;
    st_.subs.erase(it);
    // From its own callback the subscription's call is the caller's own frame: waiting would never end.
    if (st_.deliverer != std::this_thread::get_id() && st_.running == serial) {
        ++st_.unsubscribers;
        bus().changed.wait(lock, [&] { return st_.running != serial; });
        --st_.unsubscribers;
        bus().changed.notify_all();
    }
    return true;
}

int Endpoint::unsubscribe(DispatcherHandle* handle) const
{
    Bus& b = bus();
    std::unique_lock<std::mutex> lock(b.m);
    // A handle may be handed to any endpoint object; it is found wherever it was made.
    for (Endpoint* e : b.endpoints)
        if (e->remove(handle, lock))
            return 0;
    return -1;
}

void Endpoint::close(std::unique_lock<std::mutex>& lock)
{
    Bus& b = bus();
    for (Subscription* s : st_.subs)
        delete s;
    st_.subs.clear();
    st_.pending.clear();
    st_.closing = true;
    st_.wake.notify_one();
    b.changed.notify_all();

    const bool fromOwnCallback = st_.deliverer == std::this_thread::get_id();
    if (fromOwnCallback) {
        st_.freeOnExit = true;
        thread_.detach();
    }
    lock.unlock();
    {
        // Messages still held by receivers stay releasable through any endpoint.
        std::lock_guard<std::mutex> held(b.heldMutex);
        for (auto& entry : b.held)
            if (entry.second == this)
                entry.second = nullptr;
    }
    if (fromOwnCallback)
        return;
    thread_.join();
    lock.lock();
    b.changed.wait(lock, [&] { return st_.unsubscribers == 0; });
    lock.unlock();
    delete this;
}

Endpoint* startEndpoint(Bus& b, uint8_t cpu)
{
    auto* e = new Endpoint(cpu);
    b.endpoints.push_back(e);
    b.changed.notify_all();
    return e;
}

// Waits on the bus's change signal; a negative timeout waits for as long as it takes.
template <typename Pred>
bool waitChanged(Bus& b, std::unique_lock<std::mutex>& lock, int timeout_ms, Pred pred)
{
    if (timeout_ms < 0) {
        b.changed.wait(lock, pred);
        return true;
    }
    return b.changed.wait_for(lock, std::chrono::milliseconds(timeout_ms), pred);
}

} // namespace

Dispatcher* Dispatcher::create()
{
    Bus& b = bus();
    std::lock_guard<std::mutex> lock(b.m);
    if (!b.service)
        b.service = startEndpoint(b, b.serviceCpu);
    return b.service;
}

Dispatcher* Dispatcher::instance(const DispatcherHdr* msg)
{
    Bus& b = bus();
    {
        std::lock_guard<std::mutex> lock(b.heldMutex);
        auto it = b.held.find(msg);
        if (it != b.held.end() && it->second)
            return it->second;
    }
    // A message of a closed endpoint, or none of the bus's: the service endpoint answers for it (its
    // release frees only what the bus delivered).
    return create();
}

namespace simbus {

void setServiceCpu(uint8_t cpu)
{
    Bus& b = bus();
    std::lock_guard<std::mutex> lock(b.m);
    b.serviceCpu = cpu;
}

uint8_t serviceCpu()
{
    Bus& b = bus();
    std::lock_guard<std::mutex> lock(b.m);
    return b.serviceCpu;
}

Dispatcher* openEndpoint(uint8_t cpu)
{
    Bus& b = bus();
    std::lock_guard<std::mutex> lock(b.m);
    return startEndpoint(b, cpu);
}

void closeEndpoint(Dispatcher* endpoint)
{
    Bus& b = bus();
    std::unique_lock<std::mutex> lock(b.m);
    auto it = std::find(b.endpoints.begin(), b.endpoints.end(), endpoint);
    // The service endpoint is never released: the service holds on to it for its whole life.
    if (it == b.endpoints.end() || *it == b.service)
        return;
    Endpoint* e = *it;
    b.endpoints.erase(it);
    e->close(lock);
}

void refuseSubscriptions(uint32_t commandWord, bool refuse)
{
    Bus& b = bus();
    std::lock_guard<std::mutex> lock(b.m);
    if (refuse)
        b.refused.insert(commandWord);
    else
        b.refused.erase(commandWord);
}

bool waitForSubscription(uint8_t cpu, uint32_t commandWord, int timeout_ms)
{
    Bus& b = bus();
    std::unique_lock<std::mutex> lock(b.m);
    return waitChanged(b, lock, timeout_ms, [&] {
        return std::any_of(b.endpoints.begin(), b.endpoints.end(),
                           [&](const Endpoint* e) { return e->cpu() == cpu && e->wouldReceive(commandWord); });
    });
}

bool waitIdle(int timeout_ms)
{
    Bus& b = bus();
    std::unique_lock<std::mutex> lock(b.m);
    return waitChanged(b, lock, timeout_ms, [&] {
        return std::all_of(b.endpoints.begin(), b.endpoints.end(), [](const Endpoint* e) { return e->idle(); });
    });
}

uint64_t droppedMessages()
{
    Bus& b = bus();
    std::lock_guard<std::mutex> lock(b.m);
    return b.dropped;
}

} // namespace simbus
