// Counting heap allocations on chosen threads, and telling whose code asked for each.
//
// A benchmark that counts includes alloc_interposer.h in exactly one of its files: that replaces
// malloc, calloc, realloc and operator new in the binary with versions that count. Each counted
// allocation is put down to the innermost frame of its call stack that lies in the service
// (libaudio.so) or in the stand-ins (libaudio_platform.so: bus, queue, transport); anything else
// (the simulated driver, the benchmark, the C++ runtime on its own) is "other".
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <vector>

namespace allocwatch {

enum Origin { kService = 0, kStandIn = 1, kOther = 2, kOrigins = 3 };

struct Counts {
    uint64_t total = 0;
    uint64_t by[kOrigins] = {0, 0, 0};
};

// Finds the libraries' code and warms the unwinder; call once before start().
void prepare();
// Counts allocations made on the threads `tids` from now on (at most 64), or on every thread when
// `tids` is empty. Clears the counts.
void start(const std::vector<pid_t>& tids);
void stop();
Counts counts();

} // namespace allocwatch
