// Replies to an output route's release: each input is a run of datagrams (2-byte length, then the
// bytes) that reach a streaming route's socket once it has asked the driver to release its channel,
// as frames still under way and replies of any length and contents would. Then the driver's own
// acceptance follows, so that a run never waits out the release's time limit.
//
// The route is deleted on a thread of its own, as the command task would delete it; the deletion must
// come to an end whatever arrived.

#include <cstdint>
#include <cstring>
#include <thread>

#include "fuzz_instrument.h"

namespace {

constexpr int kDatagramsPerInput = 8;
constexpr size_t kLongestDatagram = 2 * NL_FRAME_BYTES;
constexpr uint8_t kSlot = 9;
constexpr int kProto = NL_REG_PROTOCOL;

OUTPUT_ROUTE request()
{
    OUTPUT_ROUTE r;
    std::memset(&r, 0, sizeof r);
    r.cpuID = PARAM_DSP; // nobody listens there: packets made from stray frames go nowhere
    r.decimation = 1;
    r.enable = 1;
    r.channel = 3;
    r.length = 100;
    r.timeslot = kSlot;
    return r;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzzkit::instrument();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FpgaDriver& driver = *fuzzkit::instrument().driver;
    const uint32_t group = driver.groupForSlot(kSlot);
    OUTPUT_ROUTE parms = request();
    OutputRoute* route = new OutputRoute(&parms);
    if (!driver.waitForMembers(kProto, group, 1, fuzzkit::kWaitMs))
        fuzzkit::fail("the route never joined its slot's group");

    driver.pushAnswer(NL_DEREG_REQUEST, FpgaDriver::Answer::accept().late());
    const size_t asked = driver.requestCount();
    std::thread deleter([route] { delete route; });
    if (!driver.waitForHeld(1, fuzzkit::kWaitMs))
        fuzzkit::fail("the route never asked for its release");
    size_t index = asked;
    while (index < driver.requestCount() && driver.request(index).type != NL_DEREG_REQUEST)
        ++index;
    if (index == driver.requestCount())
        fuzzkit::fail("the held request is no release");
    const uint32_t port = driver.request(index).port;

    auto send = [&](const uint8_t* bytes, size_t len) { driver.sendRawToPort(kProto, port, bytes, len); };
    fuzzkit::for_each_datagram(data, size, kDatagramsPerInput, kLongestDatagram, send);
    driver.releaseHeld(index);
    deleter.join();
    if (!driver.waitForNoMembers(kProto, group, fuzzkit::kWaitMs))
        fuzzkit::fail("the route's socket outlived the route");
    return 0;
}
