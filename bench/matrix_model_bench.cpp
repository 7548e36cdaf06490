// What the matrix model costs: frames per second against the 125 frames per second (one frame of
// 384 samples of every timeslot every 8 ms) that real time needs.
//
//   matrix_model_bench --benchmark_counters_tabular=true
//
// Counters: frames_per_s (one frame = all 64 slots and both codec outputs), realtime_x (how many
// times faster than real time), core_pct (share of one core that real time takes).

#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "live_matrix.h"
#include "matrix_model.h"
#include "register_bank.h"

namespace {

constexpr double kRealTimeFrames = double(MatrixModel::kSampleRateHz) / MatrixModel::kFrameSamples; // 125

// Measured around the whole loop, on the wall clock: what real time sees.
class Timing {
public:
    Timing() : start_(std::chrono::steady_clock::now()) {}
    void report(benchmark::State& state) const
    {
        double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
        double fps = seconds > 0 ? double(state.iterations()) / seconds : 0.0;
        state.counters["frames_per_s"] = fps;
        state.counters["realtime_x"] = fps / kRealTimeFrames;
        state.counters["core_pct"] = fps > 0 ? 100.0 * kRealTimeFrames / fps : 0.0;
    }

private:
    std::chrono::steady_clock::time_point start_;
};

// Everything that costs switched on: twelve filters with dense coefficients, four summing blocks of all
// 36 members, every tone, both record channels with gain, both outputs attenuated, four input routes
// fed at real-time pace.
void busiest(MatrixModel& m)
{
    MatrixRegisters r = MatrixRegisters::serviceDefaults();
    for (int f = 0; f < MatrixModel::kFilters; ++f) {
        r.filt_src[f] = uint32_t(f % 2 ? 4 + f / 2 : f / 4); // tones and input routes
        for (int k = 0; k < MatrixModel::kTaps; ++k)
            r.coef[f][k] = int32_t(0x01000000 * (k - 17) + f);
    }
    for (int b = 0; b < MatrixModel::kSumBlocks; ++b) {
        r.sum_reg[b][0] = 0xFFFF;
        r.sum_reg[b][1] = 0xFFFF;
        r.sum_reg[b][2] = 0x000F;
        r.sum_gain[b] = 3;
    }
    r.rec_sel = 0x0307;
    r.rec_gain = 0x0505;
    r.mstr_vol = 0x0300;
    r.lno_vol = 0x0004;
    r.out_slot1 = 36;
    r.out_slot2 = 20;
    m.setRegisters(r);
    m.setJitterSamples(0);
}

std::vector<uint8_t> routeFrame()
{
    std::vector<uint8_t> b(4 * MatrixModel::kFrameSamples);
    for (size_t i = 0; i < b.size(); ++i)
        b[i] = uint8_t(i * 37);
    return b;
}

void BM_StepBusiest(benchmark::State& state)
{
    MatrixModel m;
    busiest(m);
    std::vector<uint8_t> data = routeFrame();
    Timing t;
    for (auto _ : state) {
        for (int r = 0; r < MatrixModel::kRoutes; ++r)
            m.pushRoute(r, data.data(), data.size());
        m.step();
        benchmark::DoNotOptimize(m.speaker()[0]);
    }
    t.report(state);
}
BENCHMARK(BM_StepBusiest);

void BM_StepPowerOn(benchmark::State& state)
{
    MatrixModel m;
    Timing t;
    for (auto _ : state) {
        m.step();
        benchmark::DoNotOptimize(m.slot(4)[0]);
    }
    t.report(state);
}
BENCHMARK(BM_StepPowerOn);

// One filter alone, to see where the time goes.
void BM_OneFilter(benchmark::State& state)
{
    MatrixModel m;
    MatrixRegisters r;
    r.filt_src[0] = 4;
    for (int k = 0; k < MatrixModel::kTaps; ++k)
        r.coef[0][k] = 0x02000000 * (k + 1);
    m.setRegisters(r);
    Timing t;
    for (auto _ : state) {
        m.step();
        benchmark::DoNotOptimize(m.slot(15)[0]);
    }
    t.report(state);
}
BENCHMARK(BM_OneFilter);

// The live run's share on top of the model: following the register files, keeping the frame for the
// driver's streaming. Each call serves a new frame of one slot, which computes it.
void BM_LiveFrameBusiest(benchmark::State& state)
{
    char dir[] = "/tmp/matrix-bench-XXXXXX";
    if (!mkdtemp(dir)) {
        state.SkipWithError("no temporary directory");
        return;
    }
    {
        RegisterBank bank(dir);
        MatrixModel shape;
        busiest(shape);
        const MatrixRegisters& r = shape.registers();
        for (int f = 0; f < MatrixModel::kFilters; ++f) {
            bank.set(RegisterBank::filterSlot(f), r.filt_src[f]);
            RegisterBank::Coefficients c{};
            for (int k = 0; k < MatrixModel::kTaps; ++k)
                c[size_t(k)] = uint32_t(r.coef[f][k]);
            bank.setCoefficients(f, c);
        }
        for (int b = 0; b < MatrixModel::kSumBlocks; ++b) {
            for (int g = 0; g < 3; ++g)
                bank.set(RegisterBank::sumReg(b, g), r.sum_reg[b][g]);
            bank.set(RegisterBank::sumGain(b), r.sum_gain[b]);
        }
        bank.set("kavoac97/out_slot1", 36);
        bank.set("kavoac97/mstr_vol", 0x0300);
        bank.set("kavoac97/pcm_vol", 0x0808);
        LiveMatrix live(bank, nullptr);
        std::vector<uint8_t> data = routeFrame();
        std::vector<uint32_t> out(MatrixModel::kFrameSamples);
        uint64_t first = 0;
        Timing t;
        for (auto _ : state) {
            for (int p = 26; p <= 29; ++p)
                live.take(p, data.data(), data.size());
            live.serve(36, first, out.data(), out.size());
            first += MatrixModel::kFrameSamples;
            benchmark::DoNotOptimize(out[0]);
        }
        state.SetLabel(live.registerWatch());
        t.report(state);
    }
    std::string cmd = std::string("rm -rf '") + dir + "'";
    if (system(cmd.c_str()) != 0)
        state.SkipWithError("could not remove the temporary directory");
}
BENCHMARK(BM_LiveFrameBusiest);

} // namespace
