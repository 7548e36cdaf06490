/*
 * Blocks the three stop signals and opens them again in the one thread that is to run the handler.
 */
#include "stop_signals.h"

#include <pthread.h>

#include <initializer_list>

sigset_t stop_signals()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    return set;
}

void catch_stop_signals(void (*handler)(int signal))
{
    struct sigaction sa = {};
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    for (int sig : {SIGINT, SIGTERM, SIGHUP})
        sigaction(sig, &sa, nullptr);
    sigset_t set = stop_signals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void take_stop_signals_here()
{
    sigset_t set = stop_signals();
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

void wait_for_stop_signal(bool (*stopped)())
{
    sigset_t set = stop_signals();
    sigset_t before;
    pthread_sigmask(SIG_BLOCK, &set, &before);
    // sigsuspend puts the entry mask back and sleeps in one step, so a signal arriving after
    // stopped() was asked stays pending instead of being missed; that mask must leave the signals
    // unblocked.
    while (!stopped())
        sigsuspend(&before);
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
}
