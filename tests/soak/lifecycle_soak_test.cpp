// The service brought up and down many times over, with input and output routes open, on one
// instrument: every cycle must give back all it took. Threads and descriptors are counted in every
// build. Heap blocks are counted where the counting allocator owns malloc (builds without a sanitizer);
// in the address-sanitizer build LeakSanitizer looks for leaks instead.

#include <gtest/gtest.h>

#include <cstddef>

#include "alloc_watch.h"
#include "soak_support.h"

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
    const long blocks = allocwatch::liveBlocks();

    for (int n = 3; n < cycles + 3; ++n)
        ASSERT_NO_FATAL_FAILURE(cycle(n)) << "cycle " << n;

    ASSERT_TRUE(simbus::waitIdle(soak::kWaitMs));
    EXPECT_TRUE(soak::waitForThreads(threads)) << soak::threads() << " threads, " << threads << " before";
    EXPECT_EQ(soak::openFds(), fds) << "descriptors left open after " << cycles << " cycles";
    const size_t newRequests = driver.requestCount() - requests;
    if (allocwatch::blocksCounted()) {
        // The simulated driver keeps one block per request it logs; beyond those, a leak of one block
        // per cycle would exceed the slack ten times over.
        const long grown = allocwatch::liveBlocks() - blocks - long(newRequests);
        EXPECT_LT(grown, 50 + cycles / 10) << grown << " more heap blocks in use after " << cycles << " cycles";
    }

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
