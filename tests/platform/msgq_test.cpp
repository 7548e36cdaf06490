// The PC message-queue service: order, bounds, time-outs, cancellation of blocked callers, idleness.

#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "msgQLib.h"
#include "msgq_observe.h"

namespace {

// Passed to msgQWaitIdle where the queue is expected to go idle, so the 20 s are spent only on a
// failure. kShort is the reverse: a passing test waits it out in full.
constexpr int kLong = 20000; // ms; a safety net only
constexpr int kShort = 50;   // ms; for waits that are expected to fail

// A POSIX thread, since only those can be cancelled. Joined on destruction if the test did not.
class Thread {
public:
    // The thread starts in the constructor's body, after body_ has been initialised, because run
    // may call body_ at once. It receives this, so the object must stay at its address until the
    // thread is joined.
    explicit Thread(std::function<void()> body) : body_(std::move(body))
    {
        started_ = pthread_create(&thread_, nullptr, &Thread::run, this) == 0;
    }
    ~Thread()
    {
        // joinCancelled clears started_, so a thread it has joined is not joined here again;
        // joining a pthread twice is undefined.
        if (started_)
            pthread_join(thread_, nullptr);
    }
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;

    bool started() const { return started_; }
    // Only requests cancellation. With pthread's default deferred mode the thread ends at its next
    // cancellation point, so the caller still has to join.
    void cancel() { pthread_cancel(thread_); }
    // True if the thread ended by cancellation.
    bool joinCancelled()
    {
        void* result = nullptr;
        started_ = false;
        // run returns nullptr when the body finishes normally, so PTHREAD_CANCELED tells a
        // cancelled wait from one that came back.
        return pthread_join(thread_, &result) == 0 && result == PTHREAD_CANCELED;
    }

private:
    static void* run(void* self)
    {
        static_cast<Thread*>(self)->body_();
        return nullptr;
    }
    std::function<void()> body_;
    pthread_t thread_;
    bool started_;
};

class QueueTest : public ::testing::Test {
protected:
    // Runs after the test body has returned, when its local Thread objects have been joined, so no
    // test thread is still using a queue deleted here.
    void TearDown() override
    {
        for (MSG_Q_ID q : queues_)
            msgQDelete(q);
    }
    MSG_Q_ID make(int maxMsgs, int maxMsgLength)
    {
        MSG_Q_ID q = msgQCreate_named("msgq_test", maxMsgs, maxMsgLength);
        EXPECT_NE(q, 0u);
        queues_.push_back(q);
        return q;
    }
    // Sends the characters without a terminating zero, so "" is an element of length 0 rather than
    // one byte.
    static STATUS put(MSG_Q_ID q, const std::string& s, int timeout = NO_WAIT)
    {
        return msgQSend(q, s.data(), unsigned(s.size()), timeout);
    }
    // The element taken, or "<error>".
    static std::string take(MSG_Q_ID q, int timeout = NO_WAIT, unsigned room = 64)
    {
        std::vector<char> buf(room);
        int n = msgQReceive(q, buf.data(), room, timeout);
        // The length comes from msgQReceive, not from a terminator. An empty element therefore
        // gives "" and stays distinct from a failed receive.
        return n < 0 ? "<error>" : std::string(buf.data(), size_t(n));
    }

    std::vector<MSG_Q_ID> queues_;
};

TEST_F(QueueTest, ElementsLeaveInTheOrderTheyCameUpToItsBound)
{
    MSG_Q_ID q = make(3, 8);
    // Several rounds, so that the elements wrap around the queue's storage.
    for (int round = 0; round < 4; ++round) {
        // Four elements pass through a queue of three in each round, so in a ring of three slots
        // the starting slot moves on by one each time.
        SCOPED_TRACE(round);
        EXPECT_EQ(put(q, "a"), OK);
        EXPECT_EQ(put(q, "bb"), OK);
        EXPECT_EQ(take(q), "a");
        EXPECT_EQ(put(q, "cccccccc"), OK);
        EXPECT_EQ(put(q, ""), OK);
        // "full" has 4 bytes and would fit the 8-byte element size, so the refusal comes from the
        // count: "bb", "cccccccc" and the empty element already fill the three places.
        EXPECT_EQ(put(q, "full"), ERROR);
        EXPECT_EQ(msgQNumMsgs(q), 3);
        EXPECT_EQ(take(q), "bb");
        EXPECT_EQ(take(q), "cccccccc");
        EXPECT_EQ(take(q), "");
        EXPECT_EQ(take(q), "<error>");
        EXPECT_EQ(msgQNumMsgs(q), 0);
    }
}

TEST_F(QueueTest, CarriesPointerSizedElements)
{
    // The service queues the address of each message copy: 8 bytes here, 4 on the instrument.
    struct Packet {
        const int* msg;
    };
    MSG_Q_ID q = make(40, int(sizeof(Packet)));
    int values[40];
    for (int i = 0; i < 40; ++i) {
        values[i] = i;
        Packet p{&values[i]};
        // The bytes of the struct are sent, so what travels is the address, not the int. The 40
        // sends exactly fill the queue, which is why NO_WAIT is enough.
        ASSERT_EQ(msgQSend(q, reinterpret_cast<const char*>(&p), sizeof p, NO_WAIT), OK);
    }
    for (int i = 0; i < 40; ++i) {
        Packet p{nullptr};
        ASSERT_EQ(msgQReceive(q, reinterpret_cast<char*>(&p), sizeof p, NO_WAIT), int(sizeof p));
        EXPECT_EQ(p.msg, &values[i]);
    }
}

TEST_F(QueueTest, RefusesElementsLargerThanItsElementSize)
{
    MSG_Q_ID q = make(4, 4);
    // The queue is empty here, so only the length, 5 against 4, can be the cause of the refusal.
    EXPECT_EQ(put(q, "12345"), ERROR);
    EXPECT_EQ(msgQNumMsgs(q), 0);
    EXPECT_EQ(msgQSend(q, nullptr, 4, NO_WAIT), ERROR);
    EXPECT_EQ(put(q, "1234"), OK);
    // A buffer too small for the element gets its first bytes; the element is gone.
    EXPECT_EQ(take(q, NO_WAIT, 2), "12");
    EXPECT_EQ(msgQNumMsgs(q), 0);
}

TEST_F(QueueTest, UnknownHandlesAndBadSizesAreErrors)
{
    MSG_Q_ID deleted = msgQCreate_named("gone", 2, 4);
    ASSERT_NE(deleted, 0u);
    ASSERT_EQ(msgQDelete(deleted), OK);
    MSG_Q_ID live = make(2, 4);
    // A new queue must not get the handle just deleted, or a stale handle would reach somebody
    // else's queue.
    EXPECT_NE(live, deleted);
    // Three kinds of unknown handle: zero, one that was valid and is deleted, and one beyond the
    // live handle.
    for (MSG_Q_ID q : {MSG_Q_ID(0), deleted, MSG_Q_ID(live + 1000)}) {
        SCOPED_TRACE(q);
        char buf[4] = {};
        EXPECT_EQ(msgQSend(q, buf, 4, NO_WAIT), ERROR);
        EXPECT_EQ(msgQReceive(q, buf, 4, NO_WAIT), ERROR);
        EXPECT_EQ(msgQNumMsgs(q), -1);
        EXPECT_FALSE(msgQWaitIdle(q, 0));
        EXPECT_EQ(msgQDelete(q), ERROR);
    }
    struct Size {
        int maxMsgs, maxMsgLength;
    };
    // No places, a negative count, a negative length, and a product of 2^40 bytes, which would
    // overflow 32-bit arithmetic.
    for (Size s : {Size{0, 4}, Size{-1, 4}, Size{4, -1}, Size{1 << 20, 1 << 20}}) {
        SCOPED_TRACE(::testing::Message() << s.maxMsgs << " x " << s.maxMsgLength);
        EXPECT_EQ(msgQCreate_named("bad", s.maxMsgs, s.maxMsgLength), 0u);
    }
}

TEST_F(QueueTest, PositiveTimeoutGivesUpAfterItsTime)
{
    MSG_Q_ID q = make(1, 4);
    // duration_cast drops the fraction, so a wait of 29.9 ms counts as 29 and fails. Only the
    // lower bound is tested, since scheduling can delay the return.
    auto elapsedMs = [](auto since) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count();
    };
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(take(q, 30), "<error>");
    EXPECT_GE(elapsedMs(start), 30);

    ASSERT_EQ(put(q, "x"), OK);
    start = std::chrono::steady_clock::now();
    EXPECT_EQ(put(q, "y", 30), ERROR);
    EXPECT_GE(elapsedMs(start), 30);
    // Shows that "x" survived and that the timed-out "y" did not displace it.
    EXPECT_EQ(take(q), "x");
}

TEST_F(QueueTest, WaitingReceiverTakesWhatIsSentLater)
{
    // Covers both the unlimited and the timed wait. 60000 ms is longer than kLong, so the reader's
    // time-out cannot expire before msgQWaitIdle has given up.
    for (int timeout : {WAIT_FOREVER, 60000}) {
        SCOPED_TRACE(timeout);
        MSG_Q_ID q = make(2, 8);
        std::string got;
        {
            // got is a plain string; the inner scope joins the reader before the test reads it.
            Thread reader([&] { got = take(q, timeout); });
            ASSERT_TRUE(reader.started());
            ASSERT_TRUE(msgQWaitIdle(q, kLong)); // the reader is waiting inside msgQReceive
            ASSERT_EQ(put(q, "late"), OK);
        }
        EXPECT_EQ(got, "late");
    }
}

TEST_F(QueueTest, WaitingSenderGoesOnWhenRoomIsMade)
{
    for (int timeout : {WAIT_FOREVER, 60000}) {
        SCOPED_TRACE(timeout);
        MSG_Q_ID q = make(2, 8);
        ASSERT_EQ(put(q, "1"), OK);
        ASSERT_EQ(put(q, "2"), OK);
        // Starts at a value other than OK, so a writer that stored no result cannot pass.
        std::atomic<int> sent{1};
        {
            Thread writer([&] { sent = put(q, "3", timeout); });
            ASSERT_TRUE(writer.started());
            // The test need not know whether the writer is blocked yet. "3" cannot enter before
            // "1" has left, and the last take waits for it, so either interleaving gives the same
            // order.
            EXPECT_EQ(take(q, WAIT_FOREVER), "1");
            EXPECT_EQ(take(q, WAIT_FOREVER), "2");
            EXPECT_EQ(take(q, WAIT_FOREVER), "3");
        }
        EXPECT_EQ(sent.load(), OK);
    }
}

TEST_F(QueueTest, ReceiverCancelledWhileWaitingLeavesTheQueueUsable)
{
    MSG_Q_ID q = make(2, 8);
    std::atomic<bool> returned{false};
    Thread reader([&] {
        take(q, WAIT_FOREVER);
        returned = true;
    });
    ASSERT_TRUE(reader.started());
    // Makes sure the reader is blocked inside msgQReceive, so the cancellation strikes the wait
    // itself.
    ASSERT_TRUE(msgQWaitIdle(q, kLong));
    reader.cancel();
    EXPECT_TRUE(reader.joinCancelled());
    EXPECT_FALSE(returned.load());

    // The lock was given back and the cancelled reader no longer counts as waiting.
    EXPECT_FALSE(msgQWaitIdle(q, 0));
    EXPECT_EQ(put(q, "after"), OK);
    EXPECT_EQ(take(q), "after");
    std::string got;
    {
        Thread next([&] { got = take(q, WAIT_FOREVER); });
        ASSERT_TRUE(msgQWaitIdle(q, kLong));
        EXPECT_EQ(put(q, "next"), OK);
    }
    EXPECT_EQ(got, "next");
}

TEST_F(QueueTest, SenderCancelledWhileWaitingLeavesTheQueueUsable)
{
    MSG_Q_ID q = make(2, 8);
    ASSERT_EQ(put(q, "1"), OK);
    ASSERT_EQ(put(q, "2"), OK);
    std::atomic<bool> returned{false};
    Thread writer([&] {
        put(q, "3", WAIT_FOREVER);
        returned = true;
    });
    ASSERT_TRUE(writer.started());
    // A cancellation that arrives before the wait begins takes effect in it: the wait is the first
    // cancellation point the writer reaches.
    writer.cancel();
    EXPECT_TRUE(writer.joinCancelled());
    EXPECT_FALSE(returned.load());

    // The cancelled sender must leave no trace: "3" is not stored, and the place freed by taking
    // "1" is available to "4".
    EXPECT_EQ(msgQNumMsgs(q), 2);
    EXPECT_EQ(take(q), "1");
    EXPECT_EQ(put(q, "4"), OK);
    EXPECT_EQ(take(q), "2");
    EXPECT_EQ(take(q), "4");
    EXPECT_EQ(take(q), "<error>");
}

TEST_F(QueueTest, WaitIdleMeansEverythingSentHasBeenTakenAndHandled)
{
    MSG_Q_ID q = make(4, 4);
    EXPECT_FALSE(msgQWaitIdle(q, kShort)); // empty, but nobody is reading
    // A reader like the command task: takes, handles, comes back.
    int handled = 0;
    Thread reader([&] {
        for (;;) {
            char c = 0;
            if (msgQReceive(q, &c, 1, WAIT_FOREVER) != 1 || c == 'q')
                return;
            ++handled; // only the reader touches it until msgQWaitIdle says it waits again
        }
    });
    ASSERT_TRUE(reader.started());
    for (int round = 1; round <= 3; ++round) {
        // Fifty elements go through four places, so the sends wait for the reader along the way.
        for (int i = 0; i < 50; ++i)
            ASSERT_EQ(put(q, "x", WAIT_FOREVER), OK);
        ASSERT_TRUE(msgQWaitIdle(q, kLong));
        // handled is never reset, so the expected totals are 50, 100 and 150.
        EXPECT_EQ(handled, 50 * round);
    }
    ASSERT_EQ(put(q, "q", WAIT_FOREVER), OK);
}

TEST_F(QueueTest, IdleNeedsAnEmptyQueue)
{
    MSG_Q_ID q = make(4, 4);
    std::string got;
    {
        Thread reader([&] { got = take(q, WAIT_FOREVER); });
        ASSERT_TRUE(msgQWaitIdle(q, kLong));
        ASSERT_EQ(put(q, "a"), OK);
    }
    ASSERT_EQ(got, "a");
    ASSERT_EQ(put(q, "b"), OK);
    EXPECT_FALSE(msgQWaitIdle(q, kShort)); // an element waits and nobody reads
}

TEST_F(QueueTest, DeletingWakesWhoeverStillWaits)
{
    // Created directly rather than through make, because the test deletes the queue itself and
    // TearDown should not do so again.
    MSG_Q_ID q = msgQCreate_named("deleted while read", 2, 4);
    ASSERT_NE(q, 0u);
    std::atomic<int> result{0};
    {
        Thread reader([&] {
            char buf[4];
            result = msgQReceive(q, buf, 4, WAIT_FOREVER);
        });
        // Without this the deletion could come before the receive, which would then fail for an
        // unknown handle instead of being woken.
        ASSERT_TRUE(msgQWaitIdle(q, kLong));
        EXPECT_EQ(msgQDelete(q), OK);
    }
    EXPECT_EQ(result.load(), ERROR);
    EXPECT_EQ(msgQNumMsgs(q), -1);
}

TEST_F(QueueTest, ManyWritersAndReadersLoseAndRepeatNothing)
{
    constexpr int kWriters = 4, kReaders = 3, kEach = 2000;
    MSG_Q_ID q = make(8, 4);
    // One vector per reader, so the readers need no lock among themselves; the test looks at them
    // only after joining.
    std::vector<std::vector<int>> seen(kReaders);
    std::vector<std::unique_ptr<Thread>> threads;
    for (int r = 0; r < kReaders; ++r)
        threads.push_back(std::make_unique<Thread>([&, r] {
            for (;;) {
                int v = 0;
                if (msgQReceive(q, reinterpret_cast<char*>(&v), 4, WAIT_FOREVER) != 4 || v < 0)
                    return;
                seen[size_t(r)].push_back(v);
            }
        }));
    std::vector<std::unique_ptr<Thread>> writers;
    for (int w = 0; w < kWriters; ++w)
        writers.push_back(std::make_unique<Thread>([&, w] {
            for (int i = 0; i < kEach; ++i) {
                // Gives each element a unique number from 0 to 7999 that also names its writer:
                // writer 2 with i = 5 sends 4005, and 4005 / 2000 is 2 again. Negative values stay
                // free for the stop mark.
                int v = w * kEach + i;
                msgQSend(q, reinterpret_cast<const char*>(&v), 4, WAIT_FOREVER);
            }
        }));
    // Destroying the Thread objects joins the writers, so the stop marks sent next are queued
    // behind all the values.
    writers.clear();
    // A reader returns on the first stop mark it takes, so one is needed for each.
    for (int r = 0; r < kReaders; ++r) {
        int stop = -1;
        ASSERT_EQ(msgQSend(q, reinterpret_cast<const char*>(&stop), 4, WAIT_FOREVER), OK);
    }
    threads.clear();

    std::vector<int> count(kWriters * kEach, 0);
    for (const auto& s : seen) {
        // Each reader sees each writer's elements in the order they were written.
        std::vector<int> last(kWriters, -1);
        for (int v : s) {
            ++count[size_t(v)];
            // Gaps are allowed, because other readers take the values in between; only going back
            // or repeating fails. Starting from -1 lets value 0 pass.
            EXPECT_GT(v, last[size_t(v / kEach)]);
            last[size_t(v / kEach)] = v;
        }
    }
    // A lost value would leave a 0 and a repeated one a 2 or more, so this single comparison finds
    // both.
    EXPECT_EQ(count, std::vector<int>(kWriters * kEach, 1));
}

} // namespace
