// Counting heap allocations: the blocks in use in the whole process, and the allocations made on
// chosen threads, each put down to whose code asked for it.
//
// A program that counts links the object library audio_alloc_watch (in no other way: it replaces the
// program's allocator). That replaces malloc and its relatives, free, and operator new and delete with
// versions that count and hand on to glibc's own. A sanitizer owns malloc: in a sanitizer build only
// operator new and delete are replaced, so allocations made with new are counted but blocks in use are
// not (blocksCounted() is false).
//
// Each counted allocation is put down to the innermost frame of its call stack that lies in the service
// (libaudio.so) or in the stand-ins (libaudio_platform.so: bus, queue, transport); anything else (the
// simulated driver, the test or benchmark, the C++ runtime on its own) is "other".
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

// Finds the libraries' code and warms the unwinder; call once before start(). False if libaudio.so is
// not loaded.
bool prepare();
// Counts allocations made on the threads `tids` from now on (at most 64), or on every thread when
// `tids` is empty. Clears the counts.
void start(const std::vector<pid_t>& tids);
void stop();
Counts counts();

// Whether this build counts the blocks in use (it does without a sanitizer).
bool blocksCounted();
// Heap blocks allocated and not yet freed, by anyone in the process.
long liveBlocks();

} // namespace allocwatch
