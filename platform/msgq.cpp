// The message-queue service on a PC: bounded FIFO queues of small elements between threads.
//
// The blocking calls are where the service's command task is cancelled, so every wait is a
// pthread_cond_wait with a cleanup handler that gives the queue's lock back: a cancelled waiter leaves
// the queue as usable as it found it. (std::condition_variable cannot promise that on every toolchain
// the instrument uses.)
//
// Under the user-mode emulator a thread cancelled inside a system call takes the process down, so
// there (AUDIO_SLICED_WAITS) a wait is a series of short timed waits with cancellation disabled, and
// cancellation is tested between them with the lock released.

#include <pthread.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include "msgQLib.h"
#include "msgq_observe.h"

namespace {

// Refuses queues whose storage would be absurd for this service (it uses 40 elements of 4 bytes).
constexpr uint64_t kMaxStorageBytes = 64u << 20;

#ifdef AUDIO_SLICED_WAITS
constexpr long kSliceNanoseconds = 20L * 1000 * 1000;
#endif

struct Queue {
    pthread_mutex_t lock;
    pthread_cond_t changed; // an element came or went, a reader started waiting, or the queue was deleted
    const unsigned capacity;
    const unsigned slotBytes;
    std::vector<char> slots; // capacity * slotBytes
    std::vector<unsigned> sizes; // bytes of the element in each slot
    unsigned head = 0;
    unsigned count = 0;
    int readersWaiting = 0;
    bool deleted = false;
    const std::string name; // kept for a debugger's sake

    Queue(const char* queueName, unsigned maxMsgs, unsigned maxMsgLength)
        : capacity(maxMsgs), slotBytes(maxMsgLength), slots(size_t(maxMsgs) * maxMsgLength), sizes(maxMsgs),
          name(queueName ? queueName : "")
    {
        pthread_mutex_init(&lock, nullptr);
        pthread_condattr_t attr;
        pthread_condattr_init(&attr);
        pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
        pthread_cond_init(&changed, &attr);
        pthread_condattr_destroy(&attr);
    }
    ~Queue()
    {
        pthread_cond_destroy(&changed);
        pthread_mutex_destroy(&lock);
    }
    Queue(const Queue&) = delete;
    Queue& operator=(const Queue&) = delete;

    bool idle() const { return count == 0 && readersWaiting > 0; }
};

struct Registry {
    std::mutex m;
    std::unordered_map<MSG_Q_ID, std::shared_ptr<Queue>> queues;
    MSG_Q_ID next = 1;
};

// Never destroyed: a service thread may still be using its queue while the process exits.
Registry& registry()
{
    static Registry* const instance = new Registry;
    return *instance;
}

// The caller's reference keeps a deleted queue alive until the caller is out of it.
std::shared_ptr<Queue> find(MSG_Q_ID id)
{
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.m);
    auto it = r.queues.find(id);
    return it == r.queues.end() ? nullptr : it->second;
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
    bool reader; // counted in readersWaiting
};

void unwindWait(void* arg)
{
    auto* scope = static_cast<WaitScope*>(arg);
    if (!scope->locked)
        pthread_mutex_lock(&scope->q->lock);
    if (scope->reader) {
        --scope->q->readersWaiting;
        pthread_cond_broadcast(&scope->q->changed);
    }
    pthread_mutex_unlock(&scope->q->lock);
}

#ifdef AUDIO_SLICED_WAITS
bool before(const timespec& a, const timespec& b)
{
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

#endif

// One wait on the queue's condition, lock held on entry and on return; false once the deadline has
// passed. Cancellation (if enabled) may end the thread in here; the caller's cleanup handler then
// releases the lock.
bool waitOnce(WaitScope& scope, const Deadline& deadline)
{
    Queue* q = scope.q;
#ifdef AUDIO_SLICED_WAITS
    timespec slice = addNanoseconds(monotonicNow(), kSliceNanoseconds);
    if (deadline.bounded && before(deadline.at, slice))
        slice = deadline.at;
    int cancelState;
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &cancelState);
    pthread_cond_timedwait(&q->changed, &q->lock, &slice);
    pthread_setcancelstate(cancelState, nullptr);
    if (cancelState == PTHREAD_CANCEL_ENABLE) {
        scope.locked = false;
        pthread_mutex_unlock(&q->lock);
        pthread_testcancel();
        pthread_mutex_lock(&q->lock);
        scope.locked = true;
    }
    return !deadline.bounded || before(monotonicNow(), deadline.at);
#else
    if (!deadline.bounded) {
        pthread_cond_wait(&q->changed, &q->lock);
        return true;
    }
    return pthread_cond_timedwait(&q->changed, &q->lock, &deadline.at) != ETIMEDOUT;
#endif
}

} // namespace

MSG_Q_ID msgQCreate_named(const char* name, int maxMsgs, int maxMsgLength)
{
    if (maxMsgs <= 0 || maxMsgLength < 0 || uint64_t(maxMsgs) * uint64_t(maxMsgLength) > kMaxStorageBytes)
        return 0;
    std::shared_ptr<Queue> q;
    try {
        q = std::make_shared<Queue>(name, unsigned(maxMsgs), unsigned(maxMsgLength));
    } catch (const std::bad_alloc&) {
        return 0;
    }
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.m);
    MSG_Q_ID id;
    do
        id = r.next++;
    while (id == 0 || r.queues.count(id));
    r.queues.emplace(id, std::move(q));
    return id;
}

STATUS msgQSend(MSG_Q_ID queue, const char* buffer, unsigned int nBytes, int timeout)
{
    std::shared_ptr<Queue> q = find(queue);
    if (!q || nBytes > q->slotBytes || (!buffer && nBytes))
        return ERROR;
    const Deadline deadline = deadlineAfter(timeout);
    STATUS result = ERROR;
    WaitScope scope{q.get(), true, false};
    pthread_mutex_lock(&q->lock);
    pthread_cleanup_push(unwindWait, &scope);
    if (timeout != NO_WAIT) {
        while (q->count == q->capacity && !q->deleted) {
            if (!waitOnce(scope, deadline))
                break;
        }
    }
    if (!q->deleted && q->count < q->capacity) {
        unsigned slot = (q->head + q->count) % q->capacity;
        if (nBytes)
            std::memcpy(&q->slots[size_t(slot) * q->slotBytes], buffer, nBytes);
        q->sizes[slot] = nBytes;
        ++q->count;
        pthread_cond_broadcast(&q->changed);
        result = OK;
    }
    pthread_cleanup_pop(0);
    pthread_mutex_unlock(&q->lock);
    return result;
}

int msgQReceive(MSG_Q_ID queue, char* buffer, unsigned int maxNBytes, int timeout)
{
    std::shared_ptr<Queue> q = find(queue);
    if (!q || (!buffer && maxNBytes))
        return ERROR;
    const Deadline deadline = deadlineAfter(timeout);
    int result = ERROR;
    WaitScope scope{q.get(), true, false};
    pthread_mutex_lock(&q->lock);
    pthread_cleanup_push(unwindWait, &scope);
    if (q->count == 0 && timeout != NO_WAIT && !q->deleted) {
        ++q->readersWaiting;
        scope.reader = true;
        pthread_cond_broadcast(&q->changed); // msgQWaitIdle may be waiting for exactly this
        while (q->count == 0 && !q->deleted) {
            if (!waitOnce(scope, deadline))
                break;
        }
        --q->readersWaiting;
        scope.reader = false;
    }
    if (!q->deleted && q->count > 0) {
        const unsigned slot = q->head;
        // An element longer than the caller's buffer is cut to it; the rest is lost with the element.
        const unsigned n = q->sizes[slot] < maxNBytes ? q->sizes[slot] : maxNBytes;
        if (n)
            std::memcpy(buffer, &q->slots[size_t(slot) * q->slotBytes], n);
        q->head = (q->head + 1) % q->capacity;
        --q->count;
        pthread_cond_broadcast(&q->changed);
        result = int(n);
    }
    pthread_cleanup_pop(0);
    pthread_mutex_unlock(&q->lock);
    return result;
}

STATUS msgQDelete(MSG_Q_ID queue)
{
    std::shared_ptr<Queue> q;
    {
        Registry& r = registry();
        std::lock_guard<std::mutex> lock(r.m);
        auto it = r.queues.find(queue);
        if (it == r.queues.end())
            return ERROR;
        q = std::move(it->second);
        r.queues.erase(it);
    }
    // Nobody should be waiting; whoever is anyway gets ERROR instead of waiting on a queue that is gone.
    pthread_mutex_lock(&q->lock);
    q->deleted = true;
    pthread_cond_broadcast(&q->changed);
    pthread_mutex_unlock(&q->lock);
    return OK;
}

bool msgQWaitIdle(MSG_Q_ID queue, int timeout_ms)
{
    std::shared_ptr<Queue> q = find(queue);
    if (!q)
        return false;
    const Deadline deadline = deadlineAfter(timeout_ms);
    bool idle = false;
    WaitScope scope{q.get(), true, false};
    pthread_mutex_lock(&q->lock);
    pthread_cleanup_push(unwindWait, &scope);
    while (!q->idle() && !q->deleted) {
        if (!waitOnce(scope, deadline))
            break;
    }
    idle = !q->deleted && q->idle();
    pthread_cleanup_pop(0);
    pthread_mutex_unlock(&q->lock);
    return idle;
}

int msgQNumMsgs(MSG_Q_ID queue)
{
    std::shared_ptr<Queue> q = find(queue);
    if (!q)
        return -1;
    pthread_mutex_lock(&q->lock);
    const int n = int(q->count);
    pthread_mutex_unlock(&q->lock);
    return n;
}
