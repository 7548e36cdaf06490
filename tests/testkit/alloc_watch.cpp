// The counting allocator behind alloc_watch.h.

#include "alloc_watch.h"

#include <dlfcn.h>
#include <execinfo.h>
#include <link.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ALLOC_WATCH_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define ALLOC_WATCH_SANITIZED 1
#endif
#endif

extern "C" {
// glibc's own entry points. The replacements below must call these, since calling malloc from
// inside the replaced malloc would recurse without end.
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
void* __libc_valloc(size_t);
void* __libc_pvalloc(size_t);
void __libc_free(void*);
}

namespace allocwatch {
namespace {

constexpr int kMaxThreads = 64;
// Stack depth that classify() looks at; a caller of interest further out than this is not seen,
// and the allocation counts as kOther.
constexpr int kFrames = 24;

// Half-open address range. The default 0..0 holds nothing, so an object that was not found never
// matches.
struct Range {
    uintptr_t lo = 0;
    uintptr_t hi = 0;
    bool holds(uintptr_t a) const { return a >= lo && a < hi; }
};

std::atomic<bool> g_armed{false};
std::atomic<bool> g_everyThread{false};
std::atomic<int> g_threadCount{0};
std::atomic<pid_t> g_threads[kMaxThreads];
// Word-sized counters: lock-free on every target (no 64-bit atomics on 32-bit PowerPC), as they must
// be inside malloc.
std::atomic<unsigned long> g_total{0};
std::atomic<unsigned long> g_by[kOrigins];
// Kept up whether or not counting is armed, and not reset by start(), so a change between two
// readings is what tells something.
std::atomic<long> g_liveBlocks{0};
Range g_service;
Range g_standIn;
thread_local pid_t t_tid = 0;
// Set while note() works on this thread: backtrace() may itself allocate, and that nested call
// must be neither counted nor traced again.
thread_local bool t_inside = false;

bool watched()
{
    if (t_tid == 0)
        t_tid = pid_t(syscall(SYS_gettid));
    if (g_everyThread.load(std::memory_order_relaxed))
        return true;
    // Pairs with the release store in start(): whoever sees the count n also sees the first n
    // thread ids.
    const int n = g_threadCount.load(std::memory_order_acquire);
    for (int i = 0; i < n; ++i)
        if (g_threads[i].load(std::memory_order_relaxed) == t_tid)
            return true;
    return false;
}

Origin classify()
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

// Runs before the allocation is tried, so a request that then fails is counted too.
void note()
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

int findObjects(dl_phdr_info* info, size_t, void*)
{
    const char* path = info->dlpi_name ? info->dlpi_name : "";
    const char* slash = std::strrchr(path, '/');
    const char* name = slash ? slash + 1 : path;
    Range* into = nullptr;
    if (std::strncmp(name, "libaudio.so", 11) == 0)
        into = &g_service;
    else if (std::strncmp(name, "libaudio_platform.so", 20) == 0)
        into = &g_standIn;
    // Returning 0 lets dl_iterate_phdr go on to the next object.
    if (!into)
        return 0;
    // Starts as an empty range; without an executable segment it stays empty and holds no address.
    uintptr_t lo = UINTPTR_MAX, hi = 0;
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& ph = info->dlpi_phdr[i];
        if (ph.p_type != PT_LOAD || !(ph.p_flags & PF_X))
            continue;
        // Segment addresses are relative to the load base: base 0x70000000, p_vaddr 0x1000 and
        // p_memsz 0x5000 give 0x70001000 up to, not including, 0x70006000.
        const uintptr_t start = info->dlpi_addr + ph.p_vaddr;
        lo = std::min(lo, start);
        hi = std::max(hi, uintptr_t(start + ph.p_memsz));
    }
    into->lo = lo;
    into->hi = hi;
    return 0;
}

#if !defined(ALLOC_WATCH_SANITIZED)
void* counted(void* p)
{
    if (p)
        g_liveBlocks.fetch_add(1, std::memory_order_relaxed);
    return p;
}
#endif

// What operator new hands on to.
void* raw(size_t n)
{
    note();
#if defined(ALLOC_WATCH_SANITIZED)
    // operator new must return a non-null pointer even for size 0, while malloc(0) may return
    // null, which would look like exhausted memory here.
    return std::malloc(n ? n : 1);
#else
    // Calls glibc directly: going through the malloc below would count the same request twice.
    return counted(__libc_malloc(n ? n : 1));
#endif
}

} // namespace

// Out of line, so that the compiler does not pair the free with the operator new it came from.
__attribute__((noinline)) void rawFree(void* p) { std::free(p); }

bool prepare()
{
    dl_iterate_phdr(findObjects, nullptr);
    // The first backtrace loads the unwinder, which allocates: not while counting.
    void* frames[4];
    backtrace(frames, 4);
    return g_service.lo < g_service.hi;
}

// An empty list watches every thread; ids beyond the first kMaxThreads are ignored. Counting is
// off while the counters and the list change, and armed again last.
void start(const std::vector<pid_t>& tids)
{
    g_armed.store(false);
    g_total.store(0);
    for (auto& c : g_by)
        c.store(0);
    const int n = int(std::min<size_t>(tids.size(), kMaxThreads));
    for (int i = 0; i < n; ++i)
        g_threads[i].store(tids[size_t(i)]);
    g_threadCount.store(n, std::memory_order_release);
    g_everyThread.store(tids.empty());
    g_armed.store(true);
}

void stop() { g_armed.store(false); }

// The counters are read one by one, so the total and its parts are sure to agree only once
// counting has stopped and no note() is still running.
Counts counts()
{
    Counts c;
    c.total = g_total.load();
    for (int i = 0; i < kOrigins; ++i)
        c.by[i] = g_by[i].load();
    return c;
}

// Under a sanitizer malloc and free are not replaced, so liveBlocks() stays 0 and means nothing.
bool blocksCounted()
{
#if defined(ALLOC_WATCH_SANITIZED)
    return false;
#else
    return true;
#endif
}

long liveBlocks() { return g_liveBlocks.load(); }

} // namespace allocwatch

#if !defined(ALLOC_WATCH_SANITIZED)
// glibc lets a program replace its allocator; these hand every call on to glibc's own.
extern "C" {
void* malloc(size_t n)
{
    allocwatch::note();
    return allocwatch::counted(__libc_malloc(n));
}
void* calloc(size_t n, size_t size)
{
    allocwatch::note();
    return allocwatch::counted(__libc_calloc(n, size));
}
void* memalign(size_t align, size_t n)
{
    allocwatch::note();
    return allocwatch::counted(__libc_memalign(align, n));
}
void* aligned_alloc(size_t align, size_t n) { return memalign(align, n); }
void* valloc(size_t n)
{
    allocwatch::note();
    return allocwatch::counted(__libc_valloc(n));
}
void* pvalloc(size_t n)
{
    allocwatch::note();
    return allocwatch::counted(__libc_pvalloc(n));
}
int posix_memalign(void** out, size_t align, size_t n)
{
    // A power of two shares no bit with its predecessor: 32 & 31 is 0, but 24 & 23 is 16 and is
    // refused. Errors are returned as numbers, with *out left alone.
    if (align < sizeof(void*) || (align & (align - 1)) != 0)
        return EINVAL;
    void* p = memalign(align, n);
    if (!p)
        return ENOMEM;
    *out = p;
    return 0;
}
void* realloc(void* p, size_t n)
{
    allocwatch::note();
    void* q = __libc_realloc(p, n);
    // With a null p this is a plain allocation and adds a block. Otherwise one block replaces
    // another, or the old one survives a failure, and the number stays the same.
    if (!p)
        return allocwatch::counted(q);
    if (n == 0 && !q) // glibc frees the block
        allocwatch::g_liveBlocks.fetch_sub(1, std::memory_order_relaxed);
    return q;
}
void free(void* p)
{
    if (p)
        allocwatch::g_liveBlocks.fetch_sub(1, std::memory_order_relaxed);
    __libc_free(p);
}
}
#endif

void* operator new(size_t n)
{
    if (void* p = allocwatch::raw(n))
        return p;
    throw std::bad_alloc();
}
void* operator new[](size_t n)
{
    if (void* p = allocwatch::raw(n))
        return p;
    throw std::bad_alloc();
}
void* operator new(size_t n, const std::nothrow_t&) noexcept { return allocwatch::raw(n); }
void* operator new[](size_t n, const std::nothrow_t&) noexcept { return allocwatch::raw(n); }
// Each delete ends in free(), which takes back the block that raw() added to the live count.
void operator delete(void* p) noexcept { allocwatch::rawFree(p); }
void operator delete[](void* p) noexcept { allocwatch::rawFree(p); }
void operator delete(void* p, size_t) noexcept { allocwatch::rawFree(p); }
void operator delete[](void* p, size_t) noexcept { allocwatch::rawFree(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { allocwatch::rawFree(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { allocwatch::rawFree(p); }
