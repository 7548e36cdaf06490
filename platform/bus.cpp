// The message bus on a PC: endpoints per processor, each delivering on a thread of its own.
//
// Locks, outermost first:
//   the bus lock     the list of all endpoints, refused words, the service endpoint, the change signal;
//   a route lock     the endpoints of one processor, which is all a sender needs to find (senders
//                    share it; only opening and closing an endpoint take it alone);
//   an endpoint lock that endpoint's subscriptions and delivery queue.
// A sender takes the route lock of the destination and the lock of each endpoint there; a delivery
// thread takes only its own endpoint's lock, and the bus lock only while somebody waits in waitIdle.
// Senders and delivery threads thus never queue behind each other on one lock for the whole bus.
// Callbacks always run with every lock released.
//
// A message is copied once, at send, into a block that carries the bus's bookkeeping in front of the
// message bytes. The last subscription to get a message is handed that block itself; only when several
// subscriptions of one endpoint match does the bus copy again. Which addresses the bus handed out and
// has not had back yet, and from which endpoint, is kept in a set under a lock of its own: instance
// answers from there alone, and release claims the address there before it reads the header in front
// of it, so a pointer the bus never delivered (or one already given back) is refused without touching
// the memory around it.
//
// An endpoint may be opened with a filter of what it is sent at all (simbus::Accepts): the sender asks
// it, under the route lock alone, before it copies anything for that endpoint, so a message the filter
// turns away costs that endpoint no copy, no queueing and no wake-up.
//
// A delivery thread is signalled only when it sleeps and no signal is on its way to it: the routes of
// one timeslot that send together cost it one wake-up, not one each.
//
// An endpoint opened for delivery on the sender (simbus::Delivery::OnSender) has a message that finds it
// idle (nothing queued, no callback running) handed over by the sender itself, once the route lock is
// released: no thread wakes at all. A sender does so for each such endpoint of the processor (up to a
// few), one after the other. While that callback runs, other senders queue their messages and
// the sender hands them over after its own (a few; the delivery thread, woken then, takes the rest). One
// endpoint still runs one callback at a time, in the order the messages were taken.

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <set>
#include <shared_mutex>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "sim_bus.h"

namespace {

// A slow receiver must never hold up a sender; beyond this many undelivered messages an endpoint drops.
constexpr size_t kDeliveryQueueLimit = 16384;

constexpr size_t kHeaderBytes = sizeof(DispatcherHdr);

// Messages a sender hands over for others that queued while it did so (Delivery::OnSender).
constexpr int kHandOverAtMost = 32;
// Endpoints of one message's processor a sender hands it over to itself (Delivery::OnSender): a tool's
// tap beside a client, say. Further ones have it queued for their delivery threads.
constexpr int kClaimsAtMost = 8;

size_t messageBytes(const DispatcherHdr* msg)
{
    // A header that claims less than itself still gets its header delivered, so that every receiver
    // may read the 16 bytes it always reads.
    return std::max(kHeaderBytes, size_t(uint16_t(msg->length)) * 4);
}

class Endpoint;

// What a delivered message keeps of the endpoint that delivered it, so that instance() can tell a live
// endpoint from a closed one. An owner is never freed: once neither its endpoint nor any held message
// refers to it, it is kept for a later endpoint. A look-up that races with a release (the caller's
// mistake) therefore still reads a valid owner, at worst another endpoint's.
struct Owner {
    std::atomic<Endpoint*> endpoint{nullptr}; // null once the endpoint is closed
    std::atomic<size_t> refs{0};              // the endpoint's own, and one per message held
    Owner* nextFree = nullptr;                // guarded by the pool's lock

    void hold() { refs.fetch_add(1, std::memory_order_relaxed); }
    void drop();
};

class OwnerPool {
public:
    Owner* take(Endpoint* e)
    {
        Owner* o;
        {
            std::lock_guard<std::mutex> lock(m_);
            o = free_;
            if (o)
                free_ = o->nextFree;
        }
        if (!o)
            o = new Owner;
        o->refs.store(1, std::memory_order_relaxed);
        o->endpoint.store(e, std::memory_order_release);
        return o;
    }
    void put(Owner* o)
    {
        std::lock_guard<std::mutex> lock(m_);
        o->nextFree = free_;
        free_ = o;
    }

private:
    std::mutex m_;
    Owner* free_ = nullptr;
};

OwnerPool& owners()
{
    static OwnerPool* const pool = new OwnerPool;
    return *pool;
}

void Owner::drop()
{
    if (refs.fetch_sub(1, std::memory_order_acq_rel) == 1)
        owners().put(this);
}

// A message copy: this header, then the message bytes.
struct Block {
    Owner* owner;   // set when the block is handed to a receiver
    uint32_t word;  // the message's command word
    uint32_t bytes; // message bytes that follow

    // The message starts this far in, so that it is as aligned as malloc's memory is (up to 16).
    static constexpr size_t kHeaderBytes = 16;

    unsigned char* message() { return reinterpret_cast<unsigned char*>(this) + kHeaderBytes; }
    static Block* of(const void* message)
    {
        return reinterpret_cast<Block*>(static_cast<unsigned char*>(const_cast<void*>(message)) - kHeaderBytes);
    }
};
static_assert(sizeof(Block) <= Block::kHeaderBytes, "the block header fits in front of the message");

Block* makeBlock(const void* bytes, uint32_t size, uint32_t word)
{
    void* raw = std::malloc(Block::kHeaderBytes + size);
    if (!raw)
        return nullptr;
    Block* b = new (raw) Block{nullptr, word, size};
    std::memcpy(b->message(), bytes, size);
    return b;
}

Block* copyBlock(Block* from) { return makeBlock(from->message(), from->bytes, from->word); }

// The delivered messages not yet released, with the owner of each. Looked up by address alone, so a
// pointer the bus never delivered (or one already given back) is refused without reading the memory
// around it. Every delivery and every release passes here, from every sender at once: the set is cut
// into shards by address, each with its own lock, so that senders to different endpoints seldom wait
// for one another.
class HeldSet {
public:
    void insert(const void* msg, Owner* owner)
    {
        Shard& s = shardOf(msg);
        std::lock_guard<std::mutex> lock(s.m);
        if (s.spare.empty()) {
            s.held[msg] = owner;
            return;
        }
        // A node of an earlier message, so that a delivery in steady state allocates nothing here.
        Map::node_type node = std::move(s.spare.back());
        s.spare.pop_back();
        node.key() = msg;
        node.mapped() = owner;
        s.held.insert(std::move(node));
    }

    // The owner of a held message; null if `msg` is none.
    Owner* find(const void* msg)
    {
        Shard& s = shardOf(msg);
        std::lock_guard<std::mutex> lock(s.m);
        auto it = s.held.find(msg);
        return it == s.held.end() ? nullptr : it->second;
    }

    // True for exactly one of any number of concurrent removals of a held message.
    bool remove(const void* msg)
    {
        Shard& s = shardOf(msg);
        std::lock_guard<std::mutex> lock(s.m);
        auto it = s.held.find(msg);
        if (it == s.held.end())
            return false;
        if (s.spare.size() < kSpareNodes)
            s.spare.push_back(s.held.extract(it));
        else
            s.held.erase(it);
        return true;
    }

private:
    using Map = std::unordered_map<const void*, Owner*>;
    static constexpr size_t kShards = 16;
    static constexpr size_t kSpareNodes = 16; // per shard
    struct Shard {
        std::mutex m;
        Map held;
        std::vector<Map::node_type> spare;
    };
    Shard& shardOf(const void* msg)
    {
        // Blocks come from malloc, aligned to 16 bytes and some 1.6 kB apart: the bits above the
        // alignment, mixed, spread them.
        const uint64_t a = uint64_t(reinterpret_cast<uintptr_t>(msg)) >> 4;
        return shards_[size_t((a * 0x9E3779B97F4A7C15ull) >> 60) % kShards];
    }
    Shard shards_[kShards];
};

struct Subscription : DispatcherHandle {
    uint64_t serial; // increases with every subscription of its endpoint; 0 is never used
    uint32_t command;
    uint32_t mask;

    bool matches(uint32_t word) const { return ((word ^ command) & mask) == 0; }
};

// The endpoints of one processor. Senders only read the list, and share the lock: the routes of one
// timeslot, woken by one frame, send at once to the same processor without queueing here.
struct Route {
    std::shared_mutex m;
    std::vector<Endpoint*> endpoints;
    simbus::EndpointTraffic closed; // of the endpoints closed so far; written with `m` held alone
};

struct Bus {
    std::mutex m;
    // Signalled when a subscription is made, and when the last busy endpoint becomes idle while
    // somebody waits for that.
    std::condition_variable changed;
    std::vector<Endpoint*> endpoints;
    Endpoint* service = nullptr;
    std::atomic<Endpoint*> serviceShortcut{nullptr}; // `service` for readers without the lock
    uint8_t serviceCpu = HOST;
    std::set<uint32_t> refused;
    // Command words whose subscribe() gets no answer for now (it waits), and the signal that one is
    // answered again; `waitingSubscribes` counts the calls waiting.
    std::set<uint32_t> unanswered;
    std::condition_variable answered;
    int waitingSubscribes = 0;

    Route routes[256];
    HeldSet held;
    // Only a full delivery queue touches this, so a lock costs nothing; it also spares a 32-bit
    // target a 64-bit atomic.
    std::mutex droppedMutex;
    uint64_t dropped = 0;

    // Endpoints with messages queued or a message being handed out. An endpoint becomes busy before a
    // message sent from one of its callbacks could let the sending endpoint become idle, so this is
    // never 0 while a message is still on its way.
    std::atomic<int> busyEndpoints{0};
    std::atomic<int> idleWatchers{0}; // threads in waitIdle

    // Called once an endpoint has become idle, with no endpoint lock held.
    void endpointIdle()
    {
        if (busyEndpoints.fetch_sub(1) == 1 && idleWatchers.load() > 0) {
            std::lock_guard<std::mutex> lock(m);
            changed.notify_all();
        }
    }
};

// Never destroyed: delivery threads and service threads may still be running while the process exits,
// and whatever is left stays reachable from here.
Bus& bus()
{
    static Bus* const instance = new Bus();
    return *instance;
}

int releaseMessage(const DispatcherHdr* msg)
{
    if (!msg || !bus().held.remove(msg))
        return -1; // not a delivery of this bus, or released already
    Block* b = Block::of(msg);
    Owner* owner = b->owner;
    std::free(b);
    owner->drop();
    return 0;
}

// A message an endpoint took for its sender to hand over (Delivery::OnSender). Left uninitialised on
// purpose: a send keeps a few, and sets `endpoint` of each before it offers the message.
struct Claim {
    Endpoint* endpoint;
    Block* block;
    DispatcherCallback* callback;
    uint64_t serial;
};

class Endpoint final : public Dispatcher {
public:
    Endpoint(uint8_t cpu, simbus::Delivery delivery, simbus::Accepts accepts, size_t queueBytesLimit,
             simbus::Dropped dropped)
        : cpu_(cpu), delivery_(delivery), accepts_(std::move(accepts)), dropped_(std::move(dropped)),
          queueBytesLimit_(queueBytesLimit), owner_(owners().take(this))
    {
        thread_ = std::thread(&Endpoint::run, this);
    }
    ~Endpoint() override { owner_->drop(); }

    int release(const DispatcherHdr* msg) override { return releaseMessage(msg); }
    int send(const DispatcherHdr* msg, int flags) override;
    DispatcherHandle* subscribe(DispatcherCmd command, DispatcherCmd mask, DispatcherCallback* cb) const override;
    int unsubscribe(DispatcherHandle* handle) const override;

    uint8_t cpu() const { return cpu_; }

    // Whether this endpoint is sent `msg` at all (simbus::Accepts); asked with the route lock held.
    bool accepts(const DispatcherHdr* msg) const { return !accepts_ || accepts_(msg); }
    // A message its full queue turned away; told with the route lock held.
    void dropped(const DispatcherHdr* msg) const
    {
        if (dropped_)
            dropped_(msg);
    }

    simbus::EndpointTraffic traffic() const
    {
        std::lock_guard<std::mutex> lock(st_.m);
        return st_.traffic;
    }

    bool wouldReceive(uint32_t word) const
    {
        std::lock_guard<std::mutex> lock(st_.m);
        return matchesAny(word);
    }

    enum class Offer { Taken, NotForUs, Full };
    // Queues `b` if some subscription here wants it. The caller holds this endpoint's route lock. Given
    // `claim`, an endpoint that delivers on the sender and is idle takes `b` into it instead, marked
    // running so that the endpoint outlives the route lock until handOver().
    Offer offer(Block* b, Claim* claim);
    // Runs the callback of a claim on the calling thread; called without any bus lock.
    void handOver(const Claim& claim);

    pid_t deliveryThread() const { return tid_.load(std::memory_order_acquire); }

    // Takes `handle` out of this endpoint; false if it is not one of its subscriptions. When the
    // subscription's callback is running on another thread, releases `busLock` and waits for it.
    bool remove(DispatcherHandle* handle, std::unique_lock<std::mutex>& busLock) const;
    // Ends subscriptions and delivery. Called with the bus lock held and the endpoint already out of
    // every list; returns with the bus lock released. The endpoint is freed unless it is being closed
    // from its own delivery thread, which then frees it when its callback returns.
    void close(std::unique_lock<std::mutex>& busLock);

private:
    void run();
    void deliver(Block* b, std::unique_lock<std::mutex>& lock);
    void give(Block* b, DispatcherCallback* cb);
    bool hasSerial(uint64_t serial) const
    {
        return std::any_of(st_.subs.begin(), st_.subs.end(),
                           [&](const Subscription* s) { return s->serial == serial; });
    }
    Subscription* nextMatch(uint32_t word, uint64_t after, uint64_t upTo) const;
    bool matchesAny(uint32_t word) const
    {
        return std::any_of(st_.subs.begin(), st_.subs.end(), [&](const Subscription* s) { return s->matches(word); });
    }

    const uint8_t cpu_;
    const simbus::Delivery delivery_;
    const simbus::Accepts accepts_;
    const simbus::Dropped dropped_;
    const size_t queueBytesLimit_; // 0: no limit beyond kDeliveryQueueLimit
    Owner* const owner_;
    std::thread thread_;
    std::atomic<pid_t> tid_{0};

    // subscribe and unsubscribe are const in the bus's interface; what they change lives here, guarded
    // by `m`.
    struct State {
        std::mutex m;
        std::condition_variable wake;    // the delivery thread waits here for messages
        std::condition_variable done;    // a callback ended, or an unsubscriber stopped waiting
        std::vector<Subscription*> subs; // by increasing serial
        std::deque<Block*> pending;
        size_t pendingBytes = 0; // of `pending`, with the blocks' headers
        uint64_t nextSerial = 1;
        uint64_t running = 0;   // serial of the subscription whose callback runs now
        std::thread::id runner; // the thread it runs on: the delivery thread or a sender
        int unsubscribers = 0;  // threads in unsubscribe waiting on this endpoint's callback
        bool sleeping = false;  // the delivery thread waits on `wake`
        bool handing = false;   // a sender hands messages over (Delivery::OnSender)
        bool woken = false;     // and a sender has signalled it since it went to sleep
        bool busy = false;      // counted in the bus's busy endpoints
        bool closing = false;
        bool freeOnExit = false;
        std::thread::id deliverer;
        simbus::EndpointTraffic traffic;
    };
    mutable State st_;
};

Subscription* Endpoint::nextMatch(uint32_t word, uint64_t after, uint64_t upTo) const
{
    for (Subscription* s : st_.subs) {
        if (s->serial > upTo)
            break;
        if (s->serial > after && s->matches(word))
            return s;
    }
    return nullptr;
}

Endpoint::Offer Endpoint::offer(Block* b, Claim* claim)
{
    std::unique_lock<std::mutex> lock(st_.m);
    if (st_.closing || !matchesAny(b->word))
        return Offer::NotForUs;
    const size_t bytes = Block::kHeaderBytes + b->bytes;
    if (st_.pending.size() >= kDeliveryQueueLimit ||
        (queueBytesLimit_ != 0 && st_.pendingBytes + bytes > queueBytesLimit_))
        return Offer::Full;
    if (!st_.busy) {
        st_.busy = true;
        bus().busyEndpoints.fetch_add(1);
    }
    ++st_.traffic.taken;
    if (claim && delivery_ == simbus::Delivery::OnSender && st_.pending.empty() && st_.running == 0) {
        // Only a message for exactly one subscription: more would need copies and an order among them,
        // which the delivery thread already keeps.
        const uint64_t upTo = st_.subs.back()->serial;
        Subscription* s = nextMatch(b->word, 0, upTo);
        if (!nextMatch(b->word, s->serial, upTo)) {
            st_.running = s->serial;
            st_.runner = std::this_thread::get_id();
            st_.handing = true;
            *claim = Claim{this, b, s->HCallback, s->serial};
            return Offer::Taken;
        }
    }
    st_.pending.push_back(b);
    st_.pendingBytes += bytes;
    // One wake-up per sleep: senders that find one on its way leave the message to the thread it wakes,
    // which looks at the whole queue before it sleeps again. A sender handing messages over takes what
    // is queued meanwhile too.
    const bool wake = st_.sleeping && !st_.woken && !st_.handing;
    st_.woken = st_.woken || wake;
    st_.traffic.wakeups += wake ? 1 : 0;
    lock.unlock();
    // The route lock the caller holds keeps the endpoint from being freed meanwhile.
    if (wake)
        st_.wake.notify_one();
    return Offer::Taken;
}

void Endpoint::run()
{
    Bus& b = bus();
    // By processor, for whoever looks at a program's threads (top -H, perf, bench/sim/sim_cpu.sh).
    const char name[] = {'b', 'u', 's', '-', 'c', 'p', 'u', char('0' + cpu_ % 10), '\0'};
    pthread_setname_np(pthread_self(), name);
    tid_.store(pid_t(syscall(SYS_gettid)), std::memory_order_release);
    std::unique_lock<std::mutex> lock(st_.m);
    st_.deliverer = std::this_thread::get_id();
    while (!st_.closing) {
        // A sender is handing a message over: what was queued meanwhile comes after it.
        if (st_.running != 0) {
            st_.done.wait(lock, [&] { return st_.running == 0 || st_.closing; });
            continue;
        }
        if (st_.pending.empty()) {
            if (st_.busy) {
                st_.busy = false;
                lock.unlock();
                b.endpointIdle();
                lock.lock();
                continue;
            }
            st_.sleeping = true;
            st_.wake.wait(lock, [&] { return st_.closing || !st_.pending.empty(); });
            st_.sleeping = false;
            st_.woken = false;
            continue;
        }
        Block* msg = st_.pending.front();
        st_.pending.pop_front();
        st_.pendingBytes -= Block::kHeaderBytes + msg->bytes;
        deliver(msg, lock);
    }
    // A callback still running on a sender's thread keeps the endpoint busy and alive until it ends.
    st_.done.wait(lock, [&] { return st_.running == 0; });
    const bool wasBusy = st_.busy;
    st_.busy = false;
    const bool selfFree = st_.freeOnExit;
    if (selfFree)
        st_.done.wait(lock, [&] { return st_.unsubscribers == 0; });
    lock.unlock();
    if (wasBusy)
        b.endpointIdle();
    if (selfFree)
        delete this;
}

// Hands the block to a callback: from here on it is the receiver's until it releases it.
void Endpoint::give(Block* given, DispatcherCallback* cb)
{
    given->owner = owner_;
    owner_->hold();
    bus().held.insert(given->message(), owner_);
    cb->callback(reinterpret_cast<const DispatcherHdr*>(given->message()));
}

// Hands `msg` to each matching subscription in turn; called and returns with the endpoint lock held.
void Endpoint::deliver(Block* msg, std::unique_lock<std::mutex>& lock)
{
    const uint32_t word = msg->word;
    // The message was sent before any subscription made from now on: those do not get it. That fixes
    // which subscription is the last to be served, and that one gets the send-time copy itself.
    const uint64_t upTo = st_.subs.empty() ? 0 : st_.subs.back()->serial;
    // Subscriptions are looked up by serial, never kept across a callback: any of them may be ended
    // (and freed) while a callback runs.
    Subscription* s = nextMatch(word, 0, upTo);
    while (s && !st_.closing) {
        const uint64_t serial = s->serial;
        const bool more = nextMatch(word, serial, upTo) != nullptr;
        DispatcherCallback* cb = s->HCallback;
        st_.running = serial;
        st_.runner = std::this_thread::get_id();
        lock.unlock();
        Block* given = more ? copyBlock(msg) : std::exchange(msg, nullptr);
        if (given)
            give(given, cb);
        lock.lock();
        st_.running = 0;
        if (st_.unsubscribers > 0)
            st_.done.notify_all();
        s = msg ? nextMatch(word, serial, upTo) : nullptr;
    }
    std::free(msg);
}

void Endpoint::handOver(const Claim& claim)
{
    std::unique_lock<std::mutex> lock(st_.m);
    // Closed or unsubscribed since the claim: the message goes the way of one still queued.
    const bool live = !st_.closing && hasSerial(claim.serial);
    lock.unlock();
    if (live)
        give(claim.block, claim.callback);
    else
        std::free(claim.block);
    lock.lock();
    // What other senders queued meanwhile, in their order; beyond a few the delivery thread takes over,
    // so that no sender is held up for long by the others.
    for (int taken = 0; taken < kHandOverAtMost && !st_.closing && !st_.pending.empty(); ++taken) {
        Block* msg = st_.pending.front();
        st_.pending.pop_front();
        st_.pendingBytes -= Block::kHeaderBytes + msg->bytes;
        deliver(msg, lock);
    }
    st_.running = 0;
    st_.handing = false;
    bool idle = false;
    if (st_.busy && !st_.closing && st_.pending.empty()) {
        st_.busy = false;
        idle = true;
    }
    if (!st_.pending.empty() && st_.sleeping && !st_.woken) {
        st_.woken = true;
        ++st_.traffic.wakeups;
        st_.wake.notify_one();
    }
    // Wakes the delivery thread waiting for its turn, an unsubscriber, or whoever is closing the
    // endpoint; once the lock is released the endpoint may be freed.
    st_.done.notify_all();
    lock.unlock();
    if (idle)
        bus().endpointIdle();
}

int Endpoint::send(const DispatcherHdr* msg, int /*flags*/)
{
    if (!msg)
        return -1;
    const uint32_t bytes = uint32_t(messageBytes(msg));
    const uint32_t word = msg->cmd.word();
    Route& r = bus().routes[msg->dst];
    // Made before the route lock is taken: nearly every message goes to exactly one endpoint.
    Block* copy = makeBlock(msg, bytes, word);
    int result = 0;
    // Each idle endpoint that delivers on the sender, up to a few (beyond them, their threads wake).
    Claim claims[kClaimsAtMost];
    int claimed = 0;
    {
        std::shared_lock<std::shared_mutex> lock(r.m);
        for (Endpoint* e : r.endpoints) {
            if (!e->accepts(msg))
                continue;
            if (!copy && !(copy = makeBlock(msg, bytes, word))) {
                result = -1;
                break;
            }
            Claim* claim = claimed < kClaimsAtMost ? &claims[claimed] : nullptr;
            if (claim)
                claim->endpoint = nullptr;
            switch (e->offer(copy, claim)) {
            case Offer::Taken:
                copy = nullptr;
                claimed += claim && claim->endpoint ? 1 : 0;
                break;
            case Offer::Full: {
                {
                    Bus& b = bus();
                    std::lock_guard<std::mutex> dropLock(b.droppedMutex);
                    ++b.dropped;
                }
                e->dropped(msg);
                result = -1;
                break;
            }
            case Offer::NotForUs:
                break;
            }
        }
    }
    std::free(copy);
    // With every lock released, so that the callbacks may use the bus as any other may; in the order
    // the endpoints were offered the message.
    for (int k = 0; k < claimed; ++k)
        claims[k].endpoint->handOver(claims[k]);
    return result;
}

DispatcherHandle* Endpoint::subscribe(DispatcherCmd command, DispatcherCmd mask, DispatcherCallback* cb) const
{
    if (!cb)
        return nullptr;
    Bus& b = bus();
    std::unique_lock<std::mutex> busLock(b.m);
    if (b.unanswered.count(command.word())) {
        ++b.waitingSubscribes;
        b.answered.notify_all();
        b.answered.wait(busLock, [&] { return !b.unanswered.count(command.word()); });
        --b.waitingSubscribes;
    }
    if (b.refused.count(command.word()))
        return nullptr;
    auto* s = new Subscription;
    s->HCallback = cb;
    s->command = command.word();
    s->mask = mask.word();
    {
        std::lock_guard<std::mutex> lock(st_.m);
        if (st_.closing) {
            delete s;
            return nullptr;
        }
        s->serial = st_.nextSerial++;
        st_.subs.push_back(s);
    }
    b.changed.notify_all();
    return s;
}

bool Endpoint::remove(DispatcherHandle* handle, std::unique_lock<std::mutex>& busLock) const
{
    std::unique_lock<std::mutex> lock(st_.m);
    auto it = std::find(st_.subs.begin(), st_.subs.end(), handle);
    if (it == st_.subs.end())
        return false;
    const uint64_t serial = (*it)->serial;
    delete *it;
    st_.subs.erase(it);
    // From its own callback the subscription's call is the caller's own frame: waiting would never end.
    if (st_.running == serial && st_.runner != std::this_thread::get_id()) {
        // The callback may need the bus lock to finish. close() waits for this thread before it frees
        // the endpoint.
        ++st_.unsubscribers;
        busLock.unlock();
        st_.done.wait(lock, [&] { return st_.running != serial; });
        --st_.unsubscribers;
        st_.done.notify_all();
    }
    return true;
}

int Endpoint::unsubscribe(DispatcherHandle* handle) const
{
    Bus& b = bus();
    std::unique_lock<std::mutex> busLock(b.m);
    // A handle may be handed to any endpoint object; it is found wherever it was made.
    for (Endpoint* e : b.endpoints)
        if (e->remove(handle, busLock)) {
            b.changed.notify_all(); // for waitForSubscriptionGone
            return 0;
        }
    return -1;
}

void Endpoint::close(std::unique_lock<std::mutex>& busLock)
{
    std::unique_lock<std::mutex> lock(st_.m);
    for (Subscription* s : st_.subs)
        delete s;
    st_.subs.clear();
    for (Block* b : st_.pending)
        std::free(b);
    st_.pending.clear();
    st_.pendingBytes = 0;
    st_.closing = true;
    // Messages still held by receivers stay releasable through any endpoint.
    owner_->endpoint.store(nullptr, std::memory_order_release);
    // From a callback of its own, on the delivery thread or on a sender handing a message over.
    const bool fromOwnCallback =
        st_.deliverer == std::this_thread::get_id() || (st_.running != 0 && st_.runner == std::this_thread::get_id());
    if (fromOwnCallback) {
        // The delivery thread frees the endpoint once that callback has returned.
        st_.freeOnExit = true;
        thread_.detach();
    }
    st_.wake.notify_one();
    lock.unlock();
    // The delivery thread's last callback may need the bus lock to finish.
    busLock.unlock();
    if (fromOwnCallback)
        return;
    thread_.join();
    lock.lock();
    st_.done.wait(lock, [&] { return st_.unsubscribers == 0; });
    lock.unlock();
    delete this;
}

// Call with the bus lock held.
Endpoint* startEndpoint(Bus& b, uint8_t cpu, simbus::Delivery delivery = simbus::Delivery::Thread,
                        simbus::Accepts accepts = simbus::Accepts(), size_t queueBytesLimit = 0,
                        simbus::Dropped dropped = simbus::Dropped())
{
    auto* e = new Endpoint(cpu, delivery, std::move(accepts), queueBytesLimit, std::move(dropped));
    b.endpoints.push_back(e);
    Route& r = b.routes[cpu];
    std::lock_guard<std::shared_mutex> lock(r.m);
    r.endpoints.push_back(e);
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
    if (Endpoint* service = b.serviceShortcut.load(std::memory_order_acquire))
        return service;
    std::lock_guard<std::mutex> lock(b.m);
    if (!b.service) {
        b.service = startEndpoint(b, b.serviceCpu);
        b.serviceShortcut.store(b.service, std::memory_order_release);
    }
    return b.service;
}

Dispatcher* Dispatcher::instance(const DispatcherHdr* msg)
{
    if (Owner* owner = bus().held.find(msg))
        if (Endpoint* e = owner->endpoint.load(std::memory_order_acquire))
            return e;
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

Dispatcher* openEndpoint(uint8_t cpu, Delivery delivery, Accepts accepts, size_t heldBytes, Dropped dropped)
{
    Bus& b = bus();
    std::lock_guard<std::mutex> lock(b.m);
    return startEndpoint(b, cpu, delivery, std::move(accepts), heldBytes, std::move(dropped));
}

pid_t deliveryThread(Dispatcher* endpoint)
{
    Bus& b = bus();
    std::lock_guard<std::mutex> lock(b.m);
    auto it = std::find(b.endpoints.begin(), b.endpoints.end(), endpoint);
    return it == b.endpoints.end() ? 0 : (*it)->deliveryThread();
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
    {
        Route& r = b.routes[e->cpu()];
        std::lock_guard<std::shared_mutex> routeLock(r.m);
        r.endpoints.erase(std::find(r.endpoints.begin(), r.endpoints.end(), e));
        // No sender reaches it any more: what it was given is final.
        const EndpointTraffic t = e->traffic();
        r.closed.taken += t.taken;
        r.closed.wakeups += t.wakeups;
    }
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

void leaveSubscriptionsUnanswered(uint32_t commandWord, bool unanswered)
{
    Bus& b = bus();
    {
        std::lock_guard<std::mutex> lock(b.m);
        if (unanswered)
            b.unanswered.insert(commandWord);
        else
            b.unanswered.erase(commandWord);
    }
    b.answered.notify_all();
}

bool waitForSubscriptionGone(uint8_t cpu, uint32_t commandWord, int timeout_ms)
{
    Bus& b = bus();
    std::unique_lock<std::mutex> lock(b.m);
    Route& r = b.routes[cpu];
    return waitChanged(b, lock, timeout_ms, [&] {
        std::shared_lock<std::shared_mutex> routeLock(r.m);
        return std::none_of(r.endpoints.begin(), r.endpoints.end(),
                            [&](const Endpoint* e) { return e->wouldReceive(commandWord); });
    });
}

bool waitForUnansweredSubscribe(int timeout_ms)
{
    Bus& b = bus();
    std::unique_lock<std::mutex> lock(b.m);
    return b.answered.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return b.waitingSubscribes > 0; });
}

bool waitForSubscription(uint8_t cpu, uint32_t commandWord, int timeout_ms)
{
    Bus& b = bus();
    std::unique_lock<std::mutex> lock(b.m);
    Route& r = b.routes[cpu];
    return waitChanged(b, lock, timeout_ms, [&] {
        std::shared_lock<std::shared_mutex> routeLock(r.m);
        return std::any_of(r.endpoints.begin(), r.endpoints.end(),
                           [&](const Endpoint* e) { return e->wouldReceive(commandWord); });
    });
}

bool waitIdle(int timeout_ms)
{
    Bus& b = bus();
    // Counted before the first look: an endpoint that becomes idle after it either sees this count
    // and signals, or became idle before the look saw it busy.
    b.idleWatchers.fetch_add(1);
    bool idle;
    {
        std::unique_lock<std::mutex> lock(b.m);
        idle = waitChanged(b, lock, timeout_ms, [&] { return b.busyEndpoints.load() == 0; });
    }
    b.idleWatchers.fetch_sub(1);
    return idle;
}

uint64_t droppedMessages()
{
    Bus& b = bus();
    std::lock_guard<std::mutex> lock(b.droppedMutex);
    return b.dropped;
}

EndpointTraffic endpointTraffic(uint8_t cpu)
{
    Route& r = bus().routes[cpu];
    std::shared_lock<std::shared_mutex> lock(r.m);
    EndpointTraffic sum = r.closed;
    for (const Endpoint* e : r.endpoints) {
        const EndpointTraffic t = e->traffic();
        sum.taken += t.taken;
        sum.wakeups += t.wakeups;
    }
    return sum;
}

} // namespace simbus
