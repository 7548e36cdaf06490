// Replies to an output route's channel registration: each input is a run of datagrams (2-byte length,
// then the bytes) that the simulated driver sends to a new route's port once the route has asked for
// its channel. The first is the route's answer, whatever its length and contents; the rest reach the
// route as it starts streaming.
//
// The target then sends the route one well-formed frame of its slot and waits for the packet it makes:
// whatever the reply, the route must come through to streaming, and must be a member of exactly the
// groups a reply other than a refusal granted. Then the route is deleted (its release is accepted).

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "fuzz_instrument.h"
#include "sim_bus.h"

namespace {

constexpr int kDatagramsPerInput = 6;
constexpr size_t kLongestDatagram = 2 * NL_FRAME_BYTES;
constexpr uint8_t kSlot = 5;
constexpr uint8_t kClientCpu = PARAM_DSP;
constexpr int kProto = NL_REG_PROTOCOL;

fuzzkit::PacketCounter& counter()
{
    static fuzzkit::PacketCounter* const made = new fuzzkit::PacketCounter(kClientCpu);
    return *made;
}

OUTPUT_ROUTE request()
{
    OUTPUT_ROUTE r;
    std::memset(&r, 0, sizeof r);
    r.cpuID = kClientCpu;
    r.decimation = 1;
    r.enable = 1;
    r.channel = 7;
    r.length = 48; // one frame of 48 makes a packet, whatever was staged before it
    r.timeslot = kSlot;
    return r;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    FpgaDriver& driver = *fuzzkit::instrument().driver;
    // The target answers in the driver's place.
    driver.setDefaultAnswer(NL_REG_REQUEST, FpgaDriver::Answer::never());
    driver.setDefaultAnswer(NL_DEREG_REQUEST, FpgaDriver::Answer::accept());
    counter();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FpgaDriver& driver = *fuzzkit::instrument().driver;
    // Packets of earlier inputs' routes still on their way would be taken for this route's.
    if (!simbus::waitIdle(fuzzkit::kWaitMs))
        fuzzkit::fail("the bus never became idle");
    const size_t asked = driver.requestCount();
    OUTPUT_ROUTE parms = request();
    std::unique_ptr<OutputRoute> route(new OutputRoute(&parms));
    // The release of the previous input's route may still arrive first: its answer can have been a
    // datagram of that input, taken before the driver saw the request.
    size_t index = asked;
    for (;; ++index) {
        if (!driver.waitForRequests(index + 1, fuzzkit::kWaitMs))
            fuzzkit::fail("the route never asked for its channel");
        if (driver.request(index).type == NL_REG_REQUEST)
            break;
    }
    const FpgaDriver::Request req = driver.request(index);
    if (req.chan != kSlot)
        fuzzkit::fail("the route asked for a channel not of its slot");

    // The route reads the answer into a cleared 16-byte record: what it holds decides the groups.
    reg_msg answer;
    std::memset(&answer, 0, sizeof answer);
    bool any = false;
    auto send = [&](const uint8_t* bytes, size_t len) {
        if (!any)
            std::memcpy(&answer, bytes, len < sizeof answer ? len : sizeof answer);
        any = true;
        driver.sendRawToPort(kProto, req.port, bytes, len);
    };
    fuzzkit::for_each_datagram(data, size, kDatagramsPerInput, kLongestDatagram, send);
    if (!any)
        driver.sendRawToPort(kProto, req.port, "", 0); // an empty datagram is an answer too

    const size_t seen = counter().count();
    std::vector<uint32_t> samples(48);
    for (size_t i = 0; i < samples.size(); ++i)
        samples[i] = uint32_t(i);
    const std::vector<uint8_t> frame = FpgaDriver::frameBytes(FpgaDriver::Frame::of(kSlot, 1, samples));
    driver.sendRawToPort(kProto, req.port, frame.data(), frame.size());
    if (!counter().waitBeyond(seen, fuzzkit::kWaitMs))
        fuzzkit::fail("the route never streamed after its registration was answered");

    const uint32_t granted = answer.type == NL_REG_REFUSED ? 0 : answer.group;
    for (int bit = 0; bit < 32; ++bit) {
        const uint32_t g = uint32_t(1) << bit;
        bool member = false;
        for (uint32_t port : driver.members(kProto, g))
            member = member || port == req.port;
        if (member != ((granted & g) != 0))
            fuzzkit::fail("the route's groups are not those its answer granted");
    }
    route.reset();
    return 0;
}
