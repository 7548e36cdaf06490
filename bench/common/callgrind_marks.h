// Marks for instruction counts under callgrind (valgrind --tool=callgrind --instr-atstart=no). Outside
// valgrind the marks do nothing.
//
// Instrumentation is switched on for the hot loop only. Collection is a per-thread state in callgrind:
// a thread that only drives the loop (waits for the service, plays the driver) switches its own
// collection off meanwhile, so the counts are those of the path's own threads and calls.
#pragma once

#if defined(AUDIO_HAVE_CALLGRIND)
#include <valgrind/callgrind.h>
#else
#define CALLGRIND_START_INSTRUMENTATION
#define CALLGRIND_STOP_INSTRUMENTATION
#define CALLGRIND_TOGGLE_COLLECT
#define RUNNING_ON_VALGRIND 0
#endif

namespace rig {

// Instructions of the calling thread are not collected while one of these lives.
class Uncounted {
public:
    Uncounted() { CALLGRIND_TOGGLE_COLLECT; }
    ~Uncounted() { CALLGRIND_TOGGLE_COLLECT; }
    Uncounted(const Uncounted&) = delete;
    Uncounted& operator=(const Uncounted&) = delete;
};

// Instrumentation for the lifetime of the object.
class Instrumented {
public:
    Instrumented() { CALLGRIND_START_INSTRUMENTATION; }
    ~Instrumented() { CALLGRIND_STOP_INSTRUMENTATION; }
    Instrumented(const Instrumented&) = delete;
    Instrumented& operator=(const Instrumented&) = delete;
};

inline bool underValgrind() { return RUNNING_ON_VALGRIND != 0; }

} // namespace rig
