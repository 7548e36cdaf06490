// The counting allocator behind alloc_watch.h. Include in exactly one source file of a benchmark
// binary, and only in a build without sanitizers (they own malloc there).
#pragma once

#include <dlfcn.h>
#include <execinfo.h>
#include <link.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include "alloc_watch.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#error "the counting allocator cannot be used with a sanitizer"
#endif

extern "C" {
// The C library's own heap entry points. The replacements below forward to these because calling
// malloc from inside malloc would recurse, and the blocks they return can go to the library's
// free, which is not replaced here.
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void __libc_free(void*);
}

namespace allocwatch {
namespace detail {

constexpr int kMaxThreads = 64;
constexpr int kFrames = 24;

// A half-open address range. The default is empty, so a library that was not found matches no
// frame.
struct Range {
    uintptr_t lo = 0;
    uintptr_t hi = 0;
    bool holds(uintptr_t a) const { return a >= lo && a < hi; }
};

std::atomic<bool> g_armed{false};
std::atomic<bool> g_everyThread{false};
std::atomic<int> g_threadCount{0};
// Entries below g_threadCount are the valid ones; ids from an earlier, longer list may remain
// above it.
std::atomic<pid_t> g_threads[kMaxThreads];
std::atomic<uint64_t> g_total{0};
std::atomic<uint64_t> g_by[kOrigins];
Range g_service;
Range g_standIn;
thread_local pid_t t_tid = 0;
// Set while this thread is inside note(), so that an allocation made by the stack walk is neither
// counted nor walked in turn.
thread_local bool t_inside = false;

inline bool watched()
{
    // The id is fetched once per thread and kept, which spares later allocations the system call.
    if (t_tid == 0)
        t_tid = pid_t(syscall(SYS_gettid));
    if (g_everyThread.load(std::memory_order_relaxed))
        return true;
    // Pairs with the release store in start(): a thread that sees the count also sees the ids
    // stored before it.
    const int n = g_threadCount.load(std::memory_order_acquire);
    for (int i = 0; i < n; ++i)
        if (g_threads[i].load(std::memory_order_relaxed) == t_tid)
            return true;
    return false;
}

inline Origin classify()
{
    void* frames[kFrames];
    const int n = backtrace(frames, kFrames);
    // Frame 0 is this allocator; the first frame of ours or the stand-ins' decides.
    for (int i = 1; i < n; ++i) {
        const uintptr_t a = reinterpret_cast<uintptr_t>(frames[i]);
        if (g_service.holds(a))
            return kService;
        if (g_standIn.holds(a))
            return kStandIn;
    }
    return kOther;
}

inline void note()
{
    if (!g_armed.load(std::memory_order_relaxed) || t_inside)
        return;
    t_inside = true;
    if (watched()) {
        g_total.fetch_add(1, std::memory_order_relaxed);
        g_by[classify()].fetch_add(1, std::memory_order_relaxed);
    }
    t_inside = false;
}

// Called once for each loaded object. Returning 0 keeps the iteration going, so both libraries can
// be found in one pass. The prefix comparison also accepts a versioned file name such as
// libaudio.so.1.
inline int findObjects(dl_phdr_info* info, size_t, void*)
{
    const char* path = info->dlpi_name ? info->dlpi_name : "";
    const char* slash = std::strrchr(path, '/');
    const char* name = slash ? slash + 1 : path;
    Range* into = nullptr;
    if (std::strncmp(name, "libaudio.so", 11) == 0)
        into = &g_service;
    else if (std::strncmp(name, "libaudio_platform.so", 20) == 0)
        into = &g_standIn;
    if (!into)
        return 0;
    // Starts inverted so that the first executable segment sets both ends. A load address of
    // 0x10000 with a segment at 0x1000 of size 0x500 gives 0x11000 to 0x11500.
    uintptr_t lo = UINTPTR_MAX, hi = 0;
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& ph = info->dlpi_phdr[i];
        if (ph.p_type != PT_LOAD || !(ph.p_flags & PF_X))
            continue;
        const uintptr_t start = info->dlpi_addr + ph.p_vaddr;
        lo = std::min(lo, start);
        hi = std::max(hi, uintptr_t(start + ph.p_memsz));
    }
    into->lo = lo;
    into->hi = hi;
    return 0;
}

// A successful operator new may not return null, so a request for zero bytes becomes one byte and
// null means failure alone.
inline void* raw(size_t n) { return __libc_malloc(n ? n : 1); }

} // namespace detail

void prepare()
{
    dl_iterate_phdr(detail::findObjects, nullptr);
    // The first backtrace loads the unwinder, which allocates: not while counting.
    void* frames[4];
    backtrace(frames, 4);
}

void start(const std::vector<pid_t>& tids)
{
    using namespace detail;
    // Counting is off while the counters and the thread list change, and goes on again as the last
    // step.
    g_armed.store(false);
    g_total.store(0);
    for (auto& c : g_by)
        c.store(0);
    // Ids past the first kMaxThreads are dropped: with 70 given, the first 64 are watched.
    const int n = int(std::min<size_t>(tids.size(), kMaxThreads));
    for (int i = 0; i < n; ++i)
        g_threads[i].store(tids[size_t(i)]);
    g_threadCount.store(n, std::memory_order_release);
    g_everyThread.store(tids.empty());
    g_armed.store(true);
}

void stop() { detail::g_armed.store(false); }

Counts counts()
{
    Counts c;
    // The values are loaded one by one, and note() adds to the total before the origin, so the
    // origins can lag the total while counted threads are still allocating.
    c.total = detail::g_total.load();
    for (int i = 0; i < kOrigins; ++i)
        c.by[i] = detail::g_by[i].load();
    return c;
}

} // namespace allocwatch

extern "C" {
void* malloc(size_t n)
{
    allocwatch::detail::note();
    return __libc_malloc(n);
}
void* calloc(size_t n, size_t size)
{
    allocwatch::detail::note();
    return __libc_calloc(n, size);
}
void* realloc(void* p, size_t n)
{
    allocwatch::detail::note();
    return __libc_realloc(p, n);
}
}

void* operator new(size_t n)
{
    // The operators use raw() rather than the malloc above, so one new expression is counted once.
    allocwatch::detail::note();
    if (void* p = allocwatch::detail::raw(n))
        return p;
    throw std::bad_alloc();
}
void* operator new[](size_t n)
{
    allocwatch::detail::note();
    if (void* p = allocwatch::detail::raw(n))
        return p;
    throw std::bad_alloc();
}
void* operator new(size_t n, const std::nothrow_t&) noexcept
{
    allocwatch::detail::note();
    return allocwatch::detail::raw(n);
}
void* operator new[](size_t n, const std::nothrow_t&) noexcept
{
    allocwatch::detail::note();
    return allocwatch::detail::raw(n);
}
void operator delete(void* p) noexcept { __libc_free(p); }
void operator delete[](void* p) noexcept { __libc_free(p); }
void operator delete(void* p, size_t) noexcept { __libc_free(p); }
void operator delete[](void* p, size_t) noexcept { __libc_free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { __libc_free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { __libc_free(p); }
