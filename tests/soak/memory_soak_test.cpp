// A long session stays flat: opening and closing routes, cycle after cycle, as a simulator running for
// hours does, must not grow the process. The resident size after a warm-up is compared with the one at
// the end; anything kept per cycle (a record of every request, say) shows as growth in proportion to
// the cycles.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "live_matrix.h"
#include "soak_support.h"

namespace {

// VmRSS of this process in kB; -1 when it cannot be read.
long residentKb()
{
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.compare(0, 6, "VmRSS:") == 0)
            return std::strtol(line.c_str() + 6, nullptr, 10);
    return -1;
}

class MemorySoak : public ServiceTest {
protected:
    // One route of timeslot 4 opened, registered with the driver, and closed again.
    void cycle(uint8_t chan)
    {
        FpgaDriver& driver = instrument->driver;
        const uint32_t group = driver.groupForSlot(4);
        send(AUD_OUTPUT_ROUTE, soak::outputRoute(4, chan, 48, 1, 1, kClientCpu));
        ASSERT_TRUE(driver.waitForMembers(FpgaDriver::kRegistrationProtocol, group, 1, soak::kWaitMs));
        send(AUD_OUTPUT_ROUTE, soak::outputRoute(4, chan, 48, 1, 0));
        ASSERT_TRUE(driver.waitForNoMembers(FpgaDriver::kRegistrationProtocol, group, soak::kWaitMs));
    }
};

TEST_F(MemorySoak, RouteChurnKeepsTheResidentSizeFlat)
{
    // A sanitizer's bookkeeping, and the emulator's cache of translated code, grow the process
    // whatever the code does.
    if (soak::way() != soak::Way::Native)
        GTEST_SKIP() << "the resident size means something only in a native build";
    const int cycles = soak::count(20000, 1, 1, 1);
    // The simulator's set-up: the live matrix drives the driver, streaming to every route.
    LiveMatrix live(instrument->bank, &instrument->driver);
    live.start();
    for (int k = 0; k < 500 && !HasFatalFailure(); ++k)
        cycle(uint8_t(k % 8));
    const long before = residentKb();
    ASSERT_GT(before, 0) << "no resident size to compare";
    for (int k = 0; k < cycles; ++k) {
        cycle(uint8_t(k % 8));
        if (HasFatalFailure())
            return;
    }
    ASSERT_TRUE(instrument->driver.channels().empty());
    const long after = residentKb();
    // 200 bytes a cycle (two requests recorded) over 20 000 cycles is 4 MB; the allowance is what
    // allocators and page granularity may add, and a few bytes a cycle.
    const long allowedKb = 512 + long(cycles) * 16 / 1024;
    EXPECT_LE(after - before, allowedKb) << before << " kB after the warm-up, " << after << " kB after " << cycles
                                         << " more cycles";
    std::printf("resident size: %ld kB after the warm-up, %ld kB after %d cycles\n", before, after, cycles);
}

} // namespace
