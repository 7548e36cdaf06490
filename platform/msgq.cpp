// The message-queue service on a PC: bounded FIFO queues of small elements between threads.
//
// The blocking calls are where the service's command task is cancelled, so every wait is a
// pthread_cond_wait with a cleanup handler that gives the queue's lock back: a cancelled waiter leaves
// the queue as usable as it found it. (std::condition_variable cannot promise that on every toolchain
// the instrument uses.)
//
// Under the user-mode emulator a thread cancelled inside a system call takes the process down, so
// there (AUDIO_SLICED_WAITS) a wait is a series of short timed waits in NoCancel scopes, and
// cancellation is tested between them with the lock released.
//
// The handles in service are a map under one lock, and no handle is ever given out twice. Queue objects
// are never freed: a deleted one, once nobody waits in it any more, is kept for a later
// msgQCreate_named. Whoever found a queue just before its deletion therefore still holds a valid
// object, and under its lock sees that it no longer serves that handle.

#include <pthread.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "cancel_scope.h"
#include "msgQLib.h"
#include "msgq_observe.h"

namespace {

// Refuses queues whose storage would be absurd for this service (it uses 40 elements of 4 bytes).
constexpr uint64_t kMaxStorageBytes = 64u << 20;

#ifdef AUDIO_SLICED_WAITS
constexpr long kSliceNanoseconds = 20L * 1000 * 1000;
#endif

struct Queue {
    // Everything below the condition variables is guarded by `lock`.
    pthread_mutex_t lock;
    pthread_cond_t hasElements; // readers wait here
    pthread_cond_t hasRoom;     // writers wait here
    pthread_cond_t idleChanged; // msgQWaitIdle waits here
    MSG_Q_ID id = 0;            // the handle this object serves
    bool deleted = true;
    unsigned capacity = 0;
    unsigned slotBytes = 0;
    std::vector<char> slots;     // capacity * slotBytes
    std::vector<unsigned> sizes; // bytes of the element in each slot
    unsigned head = 0;
    unsigned count = 0;
    int readersWaiting = 0;
    int writersWaiting = 0;
    int idleWaiters = 0;
    std::string name; // kept for a debugger's sake

    Queue* nextSpare = nullptr; // guarded by the registry's lock
    Queue* nextMade = nullptr;  // every queue object ever made, so that none looks leaked

    Queue()
    {
        pthread_mutex_init(&lock, nullptr);
        pthread_condattr_t attr;
        pthread_condattr_init(&attr);
        pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
        pthread_cond_init(&hasElements, &attr);
        pthread_cond_init(&hasRoom, &attr);
        pthread_cond_init(&idleChanged, &attr);
        pthread_condattr_destroy(&attr);
    }
    Queue(const Queue&) = delete;
    Queue& operator=(const Queue&) = delete;

    bool serves(MSG_Q_ID handle) const { return id == handle && !deleted; }
    bool idle() const { return count == 0 && readersWaiting > 0; }
    bool unattended() const { return readersWaiting == 0 && writersWaiting == 0 && idleWaiters == 0; }

    // After whoever waits has been woken or has left: a waiter may have taken a wake-up that another
    // one can use.
    void passOnWakeups()
    {
        if (count > 0 && readersWaiting > 0)
            pthread_cond_signal(&hasElements);
        if (count < capacity && writersWaiting > 0)
            pthread_cond_signal(&hasRoom);
    }
};

struct Registry {
    std::mutex m;                                // everything below
    std::unordered_map<MSG_Q_ID, Queue*> queues; // the handles in service
    MSG_Q_ID next = 1;
    Queue* spare = nullptr;
    Queue* made = nullptr;
};

// Never destroyed: a service thread may still be using its queue while the process exits.
Registry& registry()
{
    static Registry* const instance = new Registry();
    return *instance;
}

// The queue object last given handle `id`; it serves the handle only while its `serves` says so.
Queue* find(MSG_Q_ID id)
{
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.m);
    auto it = r.queues.find(id);
    return it == r.queues.end() ? nullptr : it->second;
}

// Keeps a deleted queue that nobody waits in any more for reuse.
void retire(Queue* q)
{
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.m);
    q->nextSpare = r.spare;
    r.spare = q;
}

struct Deadline {
    bool bounded;
    timespec at;
};

timespec monotonicNow()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now;
}

timespec addNanoseconds(timespec t, int64_t ns)
{
    t.tv_sec += time_t(ns / 1000000000);
    t.tv_nsec += long(ns % 1000000000);
    if (t.tv_nsec >= 1000000000L) {
        t.tv_sec += 1;
        t.tv_nsec -= 1000000000L;
    }
    return t;
}

// Any negative timeout waits without limit.
Deadline deadlineAfter(int timeout_ms)
{
    if (timeout_ms < 0)
        return Deadline{false, timespec{}};
    return Deadline{true, addNanoseconds(monotonicNow(), int64_t(timeout_ms) * 1000000)};
}

// What a cancelled waiter must undo; the cleanup handler reads it.
struct WaitScope {
    Queue* q;
    bool locked;
    int* waiting; // the count of waiters this thread is in, if any
};

// Leaves the count of waiters, with the lock held; true if the queue is to be retired (once unlocked).
bool stopWaiting(WaitScope& scope)
{
    Queue* q = scope.q;
    --*scope.waiting;
    scope.waiting = nullptr;
    return q->deleted && q->unattended();
}

void unwindWait(void* arg)
{
    auto* scope = static_cast<WaitScope*>(arg);
    Queue* q = scope->q;
    if (!scope->locked)
        pthread_mutex_lock(&q->lock);
    bool last = false;
    if (scope->waiting) {
        last = stopWaiting(*scope);
        q->passOnWakeups();
    }
    pthread_mutex_unlock(&q->lock);
    if (last)
        retire(q);
}

#ifdef AUDIO_SLICED_WAITS
bool before(const timespec& a, const timespec& b)
{
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

#endif

// One wait on `cv`, lock held on entry and on return; false once the deadline has passed. Cancellation
// (if enabled) may end the thread in here; the caller's cleanup handler then releases the lock.
bool waitOnce(WaitScope& scope, pthread_cond_t* cv, const Deadline& deadline)
{
    Queue* q = scope.q;
#ifdef AUDIO_SLICED_WAITS
    timespec slice = addNanoseconds(monotonicNow(), kSliceNanoseconds);
    if (deadline.bounded && before(deadline.at, slice))
        slice = deadline.at;
    {
        NoCancel sliceOnly;
        pthread_cond_timedwait(cv, &q->lock, &slice);
    }
    // Between slices, with the lock given back, the caller's own state decides (a caller that may be
    // cancelled here waits in cancellable_wait).
    scope.locked = false;
    pthread_mutex_unlock(&q->lock);
    pthread_testcancel();
    pthread_mutex_lock(&q->lock);
    scope.locked = true;
    return !deadline.bounded || before(monotonicNow(), deadline.at);
#else
    if (!deadline.bounded) {
        pthread_cond_wait(cv, &q->lock);
        return true;
    }
    return pthread_cond_timedwait(cv, &q->lock, &deadline.at) != ETIMEDOUT;
#endif
}

} // namespace

MSG_Q_ID msgQCreate_named(const char* name, int maxMsgs, int maxMsgLength)
{
    if (maxMsgs <= 0 || maxMsgLength < 0 || uint64_t(maxMsgs) * uint64_t(maxMsgLength) > kMaxStorageBytes)
        return 0;
    std::vector<char> slots;
    std::vector<unsigned> sizes;
    std::string label;
    try {
        slots.resize(size_t(maxMsgs) * size_t(maxMsgLength));
        sizes.resize(size_t(maxMsgs));
        label = name ? name : "";
    } catch (const std::bad_alloc&) {
        return 0;
    }

    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.m);
    if (r.next == 0) // every handle has been given out once
        return 0;
    const MSG_Q_ID id = r.next;
    Queue* q = r.spare;
    if (q) {
        r.spare = q->nextSpare;
        q->nextSpare = nullptr;
    } else {
        q = new (std::nothrow) Queue();
        if (!q)
            return 0;
        q->nextMade = r.made;
        r.made = q;
    }
    ++r.next;

    pthread_mutex_lock(&q->lock);
    q->id = id;
    q->deleted = false;
    q->capacity = unsigned(maxMsgs);
    q->slotBytes = unsigned(maxMsgLength);
    q->slots.swap(slots);
    q->sizes.swap(sizes);
    q->head = 0;
    q->count = 0;
    q->name.swap(label);
    pthread_mutex_unlock(&q->lock);
    try {
        r.queues.emplace(id, q);
    } catch (const std::bad_alloc&) {
        pthread_mutex_lock(&q->lock);
        q->deleted = true;
        pthread_mutex_unlock(&q->lock);
        q->nextSpare = r.spare;
        r.spare = q;
        return 0;
    }
    return id;
}

STATUS msgQSend(MSG_Q_ID queue, const char* buffer, unsigned int nBytes, int timeout)
{
    Queue* q = find(queue);
    if (!q || (!buffer && nBytes))
        return ERROR;
    STATUS result = ERROR;
    bool last = false;
    WaitScope scope{q, true, nullptr};
    pthread_mutex_lock(&q->lock);
    pthread_cleanup_push(unwindWait, &scope);
    if (q->serves(queue) && nBytes <= q->slotBytes) {
        if (q->count == q->capacity && timeout != NO_WAIT) {
            const Deadline deadline = deadlineAfter(timeout);
            ++q->writersWaiting;
            scope.waiting = &q->writersWaiting;
            while (q->count == q->capacity && !q->deleted) {
                if (!waitOnce(scope, &q->hasRoom, deadline))
                    break;
            }
            last = stopWaiting(scope);
        }
        if (!q->deleted && q->count < q->capacity) {
            unsigned slot = (q->head + q->count) % q->capacity;
            if (nBytes)
                std::memcpy(&q->slots[size_t(slot) * q->slotBytes], buffer, nBytes);
            q->sizes[slot] = nBytes;
            ++q->count;
            if (q->readersWaiting > 0)
                pthread_cond_signal(&q->hasElements);
            result = OK;
        }
    }
    pthread_cleanup_pop(0);
    pthread_mutex_unlock(&q->lock);
    if (last)
        retire(q);
    return result;
}

int msgQReceive(MSG_Q_ID queue, char* buffer, unsigned int maxNBytes, int timeout)
{
    Queue* q = find(queue);
    if (!q || (!buffer && maxNBytes))
        return ERROR;
    int result = ERROR;
    bool last = false;
    WaitScope scope{q, true, nullptr};
    pthread_mutex_lock(&q->lock);
    pthread_cleanup_push(unwindWait, &scope);
    if (q->serves(queue)) {
        if (q->count == 0 && timeout != NO_WAIT) {
            const Deadline deadline = deadlineAfter(timeout);
            ++q->readersWaiting;
            scope.waiting = &q->readersWaiting;
            if (q->idleWaiters > 0)
                pthread_cond_broadcast(&q->idleChanged); // msgQWaitIdle may be waiting for exactly this
            while (q->count == 0 && !q->deleted) {
                if (!waitOnce(scope, &q->hasElements, deadline))
                    break;
            }
            last = stopWaiting(scope);
        }
        if (!q->deleted && q->count > 0) {
            const unsigned slot = q->head;
            // An element longer than the caller's buffer is cut to it; the rest is lost with the element.
            const unsigned n = q->sizes[slot] < maxNBytes ? q->sizes[slot] : maxNBytes;
            if (n)
                std::memcpy(buffer, &q->slots[size_t(slot) * q->slotBytes], n);
            q->head = (q->head + 1) % q->capacity;
            --q->count;
            if (q->writersWaiting > 0)
                pthread_cond_signal(&q->hasRoom);
            if (q->idleWaiters > 0 && q->idle())
                pthread_cond_broadcast(&q->idleChanged);
            result = int(n);
        }
    }
    pthread_cleanup_pop(0);
    pthread_mutex_unlock(&q->lock);
    if (last)
        retire(q);
    return result;
}

STATUS msgQDelete(MSG_Q_ID queue)
{
    Queue* q;
    {
        // Exactly one of several concurrent deletions takes the handle out of the table.
        Registry& r = registry();
        std::lock_guard<std::mutex> lock(r.m);
        auto it = r.queues.find(queue);
        if (it == r.queues.end())
            return ERROR;
        q = it->second;
        r.queues.erase(it);
    }
    pthread_mutex_lock(&q->lock);
    // Nobody should be waiting; whoever is anyway gets ERROR instead of waiting on a queue that is gone.
    q->deleted = true;
    std::vector<char>().swap(q->slots);
    std::vector<unsigned>().swap(q->sizes);
    q->count = 0;
    pthread_cond_broadcast(&q->hasElements);
    pthread_cond_broadcast(&q->hasRoom);
    pthread_cond_broadcast(&q->idleChanged);
    const bool unattended = q->unattended();
    pthread_mutex_unlock(&q->lock);
    // Otherwise the last waiter to leave retires it.
    if (unattended)
        retire(q);
    return OK;
}

bool msgQWaitIdle(MSG_Q_ID queue, int timeout_ms)
{
    Queue* q = find(queue);
    if (!q)
        return false;
    bool idle = false;
    bool last = false;
    WaitScope scope{q, true, nullptr};
    pthread_mutex_lock(&q->lock);
    pthread_cleanup_push(unwindWait, &scope);
    if (q->serves(queue)) {
        if (!q->idle()) {
            const Deadline deadline = deadlineAfter(timeout_ms);
            ++q->idleWaiters;
            scope.waiting = &q->idleWaiters;
            while (!q->idle() && !q->deleted) {
                if (!waitOnce(scope, &q->idleChanged, deadline))
                    break;
            }
            last = stopWaiting(scope);
        }
        idle = !q->deleted && q->idle();
    }
    pthread_cleanup_pop(0);
    pthread_mutex_unlock(&q->lock);
    if (last)
        retire(q);
    return idle;
}

int msgQNumMsgs(MSG_Q_ID queue)
{
    Queue* q = find(queue);
    if (!q)
        return -1;
    pthread_mutex_lock(&q->lock);
    const int n = q->serves(queue) ? int(q->count) : -1;
    pthread_mutex_unlock(&q->lock);
    return n;
}
