// The service brought up and down many times over, with input and output routes open, on one
// instrument: every cycle must give back all it took. Threads and descriptors are counted in every
// build. Heap blocks are counted natively (this program stands in for malloc); in the
// address-sanitizer build LeakSanitizer looks for leaks instead.

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstddef>

#include "soak_support.h"

#if !defined(SOAK_ASAN) && !defined(SOAK_TSAN)
#define SOAK_COUNT_BLOCKS 1

namespace {
std::atomic<long> g_liveBlocks{0};
inline void* counted(void* p)
{
    if (p)
        g_liveBlocks.fetch_add(1, std::memory_order_relaxed);
    return p;
}
} // namespace

// glibc lets a program replace its allocator; these hand every call on to glibc's own and count the
// blocks in use.
extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
void* __libc_valloc(size_t);
void* __libc_pvalloc(size_t);
void __libc_free(void*);

void* malloc(size_t n) { return counted(__libc_malloc(n)); }
void* calloc(size_t n, size_t size) { return counted(__libc_calloc(n, size)); }
void* memalign(size_t align, size_t n) { return counted(__libc_memalign(align, n)); }
void* aligned_alloc(size_t align, size_t n) { return counted(__libc_memalign(align, n)); }
void* valloc(size_t n) { return counted(__libc_valloc(n)); }
void* pvalloc(size_t n) { return counted(__libc_pvalloc(n)); }
int posix_memalign(void** out, size_t align, size_t n)
{
    if (align < sizeof(void*) || (align & (align - 1)) != 0)
        return EINVAL;
    void* p = counted(__libc_memalign(align, n));
    if (!p)
        return ENOMEM;
    *out = p;
    return 0;
}
void* realloc(void* p, size_t n)
{
    void* q = __libc_realloc(p, n);
    if (!p)
        return counted(q);
    if (n == 0 && !q) // glibc frees the block
        g_liveBlocks.fetch_sub(1, std::memory_order_relaxed);
    return q;
}
void free(void* p)
{
    if (p)
        g_liveBlocks.fetch_sub(1, std::memory_order_relaxed);
    __libc_free(p);
}
}
#endif

namespace {

class Lifecycle : public ServiceTest {
protected:
    void SetUp() override { prepare(); }

    // One cycle: up, an input route set, an output route opened (and on every other cycle streaming
    // before the service goes down), down.
    void cycle(int n)
    {
        startService();
        if (HasFatalFailure())
            return;
        const uint8_t slot = uint8_t(n % OUTROUTE_TIMESLOTS);
        Message in(simbus::serviceCpu(), soak::word(AUD_INPUT_ROUTE), soak::inputRoute(uint8_t(n % 4), 1, 9));
        client->send(in.hdr(), 0);
        send(AUD_OUTPUT_ROUTE, soak::outputRoute(slot, uint8_t(n), 48));
        if (n % 2 == 0) {
            ASSERT_TRUE(instrument->driver.waitForMembers(24, instrument->driver.groupForSlot(slot), 1, soak::kWaitMs))
                << "cycle " << n << ": the route never joined its group";
        }
        stopService();
    }
};

TEST_F(Lifecycle, CreateDestroyCyclesLeaveNoThreadDescriptorOrMemoryBehind)
{
    const int cycles = soak::count(10000, 4000, 1500, 400);
    FpgaDriver& driver = instrument->driver;

    // The first cycles make what lives as long as the process (the service's bus endpoint, the
    // transport's tables, stdio buffers).
    for (int n = 0; n < 3; ++n)
        ASSERT_NO_FATAL_FAILURE(cycle(n));
    ASSERT_TRUE(simbus::waitIdle(soak::kWaitMs));
    const size_t threads = soak::threads();
    const size_t fds = soak::openFds();
    const size_t requests = driver.requestCount();
#if defined(SOAK_COUNT_BLOCKS)
    const long blocks = g_liveBlocks.load();
#endif

    for (int n = 3; n < cycles + 3; ++n)
        ASSERT_NO_FATAL_FAILURE(cycle(n)) << "cycle " << n;

    ASSERT_TRUE(simbus::waitIdle(soak::kWaitMs));
    EXPECT_TRUE(soak::waitForThreads(threads)) << soak::threads() << " threads, " << threads << " before";
    EXPECT_EQ(soak::openFds(), fds) << "descriptors left open after " << cycles << " cycles";
    const size_t newRequests = driver.requestCount() - requests;
#if defined(SOAK_COUNT_BLOCKS)
    // The simulated driver keeps one block per request it logs; beyond those, a leak of one block
    // per cycle would exceed the slack ten times over.
    const long grown = g_liveBlocks.load() - blocks - long(newRequests);
    EXPECT_LT(grown, 50 + cycles / 10) << grown << " more heap blocks in use after " << cycles << " cycles";
#endif

    // Every route registered once and released once, and nothing is left in any group.
    size_t registrations = 0, releases = 0;
    for (size_t i = requests; i < requests + newRequests; ++i) {
        const FpgaDriver::Request r = driver.request(i);
        registrations += r.type == NL_REG_REQUEST;
        releases += r.type == NL_DEREG_REQUEST;
    }
    EXPECT_EQ(registrations, size_t(cycles));
    EXPECT_EQ(releases, size_t(cycles));
    EXPECT_TRUE(driver.members(24, 0xFFFFFFFFu).empty());
    EXPECT_TRUE(driver.waitForChannels(0, soak::kWaitMs));
    RecordProperty("cycles", cycles);
}

} // namespace
