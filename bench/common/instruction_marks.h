// Marks for instruction counts: under callgrind (valgrind --tool=callgrind --instr-atstart=no) on this
// machine, and under qemu-ppc with our counting plugin (bench/qemu/) for the instrument's processor. Each
// mark speaks to both; outside either it does nothing (a getppid call).
//
// Counting is switched on for the hot loop only. A thread that only drives the loop (waits for the
// service, plays the driver) switches its own counting off meanwhile, so the counts are those of the
// path's own threads and calls.
#pragma once

#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>

#include "count_marks.h"

#if defined(AUDIO_HAVE_CALLGRIND)
#include <valgrind/callgrind.h>
#else
#define CALLGRIND_START_INSTRUMENTATION
#define CALLGRIND_STOP_INSTRUMENTATION
#define CALLGRIND_TOGGLE_COLLECT
#define RUNNING_ON_VALGRIND 0
#endif

namespace rig {

inline void countMark(uint32_t op, uintptr_t a = 0, uintptr_t b = 0, uintptr_t c = 0)
{
    syscall(SYS_getppid, long(countmark::kMagic), long(op), long(a), long(b), long(c));
}

// Instructions of the calling thread are not counted while one of these lives.
class Uncounted {
public:
    Uncounted()
    {
        CALLGRIND_TOGGLE_COLLECT;
        countMark(countmark::kToggle);
    }
    ~Uncounted()
    {
        countMark(countmark::kToggle);
        CALLGRIND_TOGGLE_COLLECT;
    }
    Uncounted(const Uncounted&) = delete;
    Uncounted& operator=(const Uncounted&) = delete;
};

// Counting for the lifetime of the object.
class Instrumented {
public:
    Instrumented()
    {
        CALLGRIND_START_INSTRUMENTATION;
        countMark(countmark::kStart);
    }
    ~Instrumented()
    {
        countMark(countmark::kStop);
        CALLGRIND_STOP_INSTRUMENTATION;
    }
    Instrumented(const Instrumented&) = delete;
    Instrumented& operator=(const Instrumented&) = delete;
};

inline bool underValgrind() { return RUNNING_ON_VALGRIND != 0; }

} // namespace rig
