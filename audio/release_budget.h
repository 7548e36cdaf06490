// How long the destruction of output routes waits for the driver's answers to their releases.
//
// A driver that never answers a release must not hold the command task (and, through the full queue,
// the bus's delivery thread and every AUD_DATA block) for ever: one release waits at most 2 s. One
// operation that destroys several routes (a clear, a tear-down, an AUD_OUTPUT_ROUTE that removes or
// evicts) holds a ReleaseBudget for its whole length, and its releases then share those 2 s: a silent
// driver holds the operation about 2 s in all, however many routes it destroys. Every route still sends
// its request, reports the missing answer and closes its socket; only the waiting is shared.
#pragma once

constexpr long RELEASE_WAIT_MS = 2000;

class ReleaseBudget {
public:
    // The outermost budget on a thread opens the 2 s; budgets opened inside it share them.
    ReleaseBudget();
    ~ReleaseBudget();
    ReleaseBudget(const ReleaseBudget&) = delete;
    ReleaseBudget& operator=(const ReleaseBudget&) = delete;

    // Milliseconds a release on this thread may still wait for its answer.
    static long Left();
    // Charges the time a release on this thread waited to the budget it runs under, if any.
    static void Spend(long ms);

private:
    bool outermost_;
};
