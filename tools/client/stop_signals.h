// How the programs stop: SIGINT, SIGTERM and SIGHUP (the terminal went) are taken by the main thread
// alone, which runs the program's handler and tears down as for any other stop.
#pragma once

#include <signal.h>

// The signals that stop a program.
sigset_t stop_signals();
// Installs `handler` for them (without SA_RESTART: a blocking read, at a prompt say, returns) and blocks
// them in this thread, so that the threads started from here on never take them.
void catch_stop_signals(void (*handler)(int signal));
// From now on this thread takes them.
void take_stop_signals_here();
// Waits, taking the signals here, until `stopped` (asked after each signal) says so.
void wait_for_stop_signal(bool (*stopped)());
