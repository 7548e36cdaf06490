// Input-route forwarding: AUD_DATA blocks per second from the bus's delivery of the message (the data
// callback, called as the bus's delivery thread calls it) to the simulated driver having the datagram,
// beside a raw loop of nl_sendto calls of the same datagrams over the same transport, in the same run.
//
//   InRoute/<samples>   blocks of <samples> samples, the two taking turns a batch at a time:
//                         service  auddata_callback -> input route 0 -> protocol 26 -> driver
//                         raw      nl_sendto of the block's samples on protocol 26 -> driver
//                       Counters: service_per_s, raw_per_s (blocks), ratio.
//
// A turn forwards a batch and waits until the driver has counted every datagram of it. The driver
// only counts (it keeps no copies), so the figures are the forwarding's, not a recorder's.

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <exception>
#include <stdexcept>

#include "bench_rig.h"
#include "nlsock.h"
#include "rig_main.h"

namespace {

constexpr int kBatch = 256;
constexpr uint8_t kChannel = 7;
constexpr int kProtocol = 26; // input route 0
constexpr int kSizes[] = {48, 384, 4096, 8192};

rig::Service& forwardingService()
{
    static bool routed = false;
    rig::Service& s = rig::service();
    if (!routed) {
        s.send(rig::inputRoute(0, kChannel, true));
        s.waitApplied();
        rig::require(s.base->InRoute[0] && s.base->InRoute[0]->ChannelNo.load() == kChannel,
                     "input route 0 did not take the channel");
        s.instrument.driver.setRecording(false);
        routed = true;
    }
    return s;
}

// A socket of the raw loop, on the same protocol as input route 0 and beside it.
class RawSocket {
public:
    RawSocket() : fd_(nl_socket(AF_NETLINK, SOCK_DGRAM, kProtocol))
    {
        rig::require(fd_ >= 0, "no socket for the raw loop");
        sockaddr_nl local;
        std::memset(&local, 0, sizeof local);
        local.nl_family = AF_NETLINK;
        local.nl_pid = uint32_t(getpid()) ^ 0x40000000u; // the service's route has the pid
        if (nl_bind(fd_, &local) != 0) {
            nl_close(fd_);
            throw std::runtime_error("the raw loop's socket did not bind");
        }
        std::memset(&to_, 0, sizeof to_);
        to_.nl_family = AF_NETLINK;
    }
    ~RawSocket() { nl_close(fd_); }
    RawSocket(const RawSocket&) = delete;
    RawSocket& operator=(const RawSocket&) = delete;

    bool send(const void* data, size_t bytes) { return nl_sendto(fd_, data, bytes, MSG_DONTWAIT, &to_) >= 0; }

private:
    int fd_;
    sockaddr_nl to_;
};

// The service and the raw loop take turns, a batch each per iteration, the first one alternating.
void BM_Forwarding(benchmark::State& state)
{
    try {
        rig::Service& s = forwardingService();
        FpgaDriver& driver = s.instrument.driver;
        const size_t samples = size_t(state.range(0));
        rig::Message block = rig::dataBlock(kChannel, samples);
        const uint8_t* payload = reinterpret_cast<const uint8_t*>(block.hdr()) + 4 * AUDIO_DATA_HDR_WORDS;
        // The bus hands the callback a message it owns; the callback's release of one that is not the
        // bus's does nothing, so the same block can be handed over again and again.
        DispatcherCallback* callback = s.base->Callbck2;
        RawSocket raw;

        size_t expected = driver.datagramCount(kProtocol);
        rig::Side service, baseline;
        auto untilDriverHasAll = [&](rig::Side& side, int64_t t0) {
            expected += kBatch;
            rig::require(driver.waitForDatagrams(kProtocol, expected, rig::kWaitMs),
                         "the driver never got every block (a failed send closes the route)");
            side.ns += rig::monotonicNs() - t0;
            side.work += kBatch;
        };
        auto serviceTurn = [&] {
            const int64_t t0 = rig::monotonicNs();
            for (int i = 0; i < kBatch; ++i)
                callback->callback(block.hdr());
            untilDriverHasAll(service, t0);
        };
        auto rawTurn = [&] {
            const int64_t t0 = rig::monotonicNs();
            bool sent = true;
            for (int i = 0; i < kBatch; ++i)
                sent &= raw.send(payload, samples * 4);
            rig::require(sent, "a raw send failed");
            untilDriverHasAll(baseline, t0);
        };
        bool serviceFirst = true;
        for (auto _ : state) {
            if (serviceFirst) {
                serviceTurn();
                rawTurn();
            } else {
                rawTurn();
                serviceTurn();
            }
            serviceFirst = !serviceFirst;
        }
        state.counters["service_per_s"] = service.perSecond();
        state.counters["raw_per_s"] = baseline.perSecond();
        state.counters["ratio"] = service.perSecond() / baseline.perSecond();
        state.counters["samples"] = double(samples);
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
    }
}

void sizes(benchmark::internal::Benchmark* b)
{
    for (int n : kSizes)
        b->Arg(n);
}

BENCHMARK(BM_Forwarding)->Name("InRoute")->Apply(sizes)->UseRealTime();

} // namespace

// The benchmarks, then the service taken down in order.
RIG_BENCHMARK_MAIN()
