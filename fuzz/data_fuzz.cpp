// AUD_DATA blocks from the bus: each input is a run of messages back to back, each as long as its
// header claims, handed to the data callback as the bus delivers them. Any header, length, `Len` and
// channel.
//
// Beyond what the sanitizers see, the target checks what reaches the simulated driver: for every
// block, each input route on its channel sends exactly the samples the message carries (no more than
// `Len`, at most 8192), byte for byte, and nothing else is sent.

#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz_instrument.h"

namespace {

constexpr int kBlocksPerInput = 8;
constexpr int kRoutes = 4;
// Channels of the four input routes: channel 1 on two of them, one route on the highest channel.
constexpr uint8_t kChannels[kRoutes] = {1, 2, 1, 255};

void route(AudioBase& base, int ts, uint8_t chan)
{
    uint8_t bytes[20] = {};
    bytes[1] = uint8_t(HOST);
    bytes[3] = 5;
    bytes[12] = uint8_t(AUDIO_SYSTEM);
    bytes[13] = uint8_t(AUD_INPUT_ROUTE >> 16);
    bytes[14] = uint8_t(AUD_INPUT_ROUTE >> 8);
    bytes[15] = uint8_t(AUD_INPUT_ROUTE);
    bytes[17] = uint8_t(ts);
    bytes[18] = 1; // enable
    bytes[19] = chan;
    fuzzkit::BusMessage msg(bytes, sizeof bytes);
    static_cast<DispatcherCallback*>(base.Callbck)->callback(msg.hdr());
}

// The datagram a route must send for `msg`, if it is a block on `chan`; false if it sends none.
bool expected(const fuzzkit::BusMessage& msg, uint8_t chan, std::vector<uint8_t>& out)
{
    const uint8_t* b = msg.bytes();
    const uint32_t cmd = uint32_t(b[13]) << 16 | uint32_t(b[14]) << 8 | b[15];
    const size_t words = size_t(b[2]) << 8 | b[3];
    if (cmd != AUD_DATA || words < size_t(AUDIO_DATA_HDR_WORDS) || b[20] != chan)
        return false;
    size_t n = size_t(b[22]) << 8 | b[23];
    if (n > words - AUDIO_DATA_HDR_WORDS)
        n = words - AUDIO_DATA_HDR_WORDS;
    if (n > size_t(INROUTE_MAX_SAMPLES))
        n = INROUTE_MAX_SAMPLES;
    out.assign(b + 36, b + 36 + 4 * n);
    return true;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    AudioBase& base = fuzzkit::service();
    for (int ts = 0; ts < kRoutes; ++ts)
        route(base, ts, kChannels[ts]);
    fuzzkit::drain(base);
    for (int ts = 0; ts < kRoutes; ++ts)
        if (!base.InRoute[ts] || base.InRoute[ts]->ChannelNo.load() != kChannels[ts])
            fuzzkit::fail("the input routes did not take their channels");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    AudioBase& base = fuzzkit::service();
    FpgaDriver& driver = *fuzzkit::instrument().driver;
    DispatcherCallback* blocks = base.Callbck2;

    std::vector<std::vector<uint8_t>> want[kRoutes];
    fuzzkit::for_each_message(data, size, kBlocksPerInput, [&](const fuzzkit::BusMessage& msg) {
        std::vector<uint8_t> bytes;
        for (int ts = 0; ts < kRoutes; ++ts)
            if (expected(msg, kChannels[ts], bytes))
                want[ts].push_back(bytes);
        blocks->callback(msg.hdr());
    });

    for (int ts = 0; ts < kRoutes; ++ts) {
        const int protocol = int(NETLINK_PORT[ts]);
        if (!driver.waitForDatagrams(protocol, want[ts].size(), fuzzkit::kWaitMs))
            fuzzkit::fail("a route sent fewer datagrams than the blocks on its channel");
        std::vector<FpgaDriver::Datagram> got = driver.datagrams(protocol);
        if (got.size() != want[ts].size())
            fuzzkit::fail("a route sent a datagram for a block not on its channel");
        for (size_t i = 0; i < got.size(); ++i)
            if (got[i].length != want[ts][i].size() || got[i].bytes != want[ts][i])
                fuzzkit::fail("a datagram differs from the samples its block carried");
        driver.clearDatagrams(protocol);
    }
    return 0;
}
