// How long the destruction of output routes waits for the driver's answers to their releases.
//
// A driver that never answers a release must not hold the command task (and, through the full queue,
// the bus's delivery thread and every AUD_DATA block) for ever: one release waits at most 2 s. One
// operation that destroys several routes (a clear, a tear-down, an AUD_OUTPUT_ROUTE that removes or
// evicts) holds a ReleaseBudget for its whole length, and its releases then share those 2 s.
//
// The shared time is for a driver that does not answer, not for one that answers slowly: only a wait
// that ends without an answer uses it up (an answered release, accepted or refused, leaves it to the
// next), and once it is spent each later release still looks for its answer for RELEASE_OWN_WAIT_MS of
// its own, so that an answer on its way is taken. A silent driver thus holds a 20-route operation about
// 2 s + 19 x 50 ms; 20 releases answered after 150 ms each are all accepted. Every route still sends
// its request, reports a missing answer and closes its socket.
#pragma once

constexpr long RELEASE_WAIT_MS = 2000;
constexpr long RELEASE_OWN_WAIT_MS = 50;

class ReleaseBudget {
public:
    // The outermost budget on a thread opens the 2 s; budgets opened inside it share them.
    ReleaseBudget();
    ~ReleaseBudget();
    ReleaseBudget(const ReleaseBudget&) = delete;
    ReleaseBudget& operator=(const ReleaseBudget&) = delete;

    // Milliseconds of the shared time left to the releases on this thread (the full time outside any
    // budget).
    static long Left();
    // Charges a wait that ended without an answer to the budget it ran under, if any.
    static void Spend(long ms);

private:
    bool outermost_;
};
