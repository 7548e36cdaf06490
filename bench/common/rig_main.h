// The main of a Google Benchmark program that uses the rig: runs the benchmarks, then takes the service
// down in order.
#pragma once

#include <benchmark/benchmark.h>

#include "bench_rig.h"

// Expands to a whole main, so a benchmark program writes it once, at global scope. Initialize
// takes the library's own flags out of argv first; an argument left over after that ends the
// program with 1 before a benchmark runs, and on that path rig::shutdown() is not reached.
// Otherwise rig::shutdown() comes last but still inside main, so it finishes before static objects
// are destroyed.
#define RIG_BENCHMARK_MAIN()                                                                                           \
    int main(int argc, char** argv)                                                                                    \
    {                                                                                                                  \
        benchmark::Initialize(&argc, argv);                                                                            \
        if (benchmark::ReportUnrecognizedArguments(argc, argv))                                                        \
            return 1;                                                                                                  \
        benchmark::RunSpecifiedBenchmarks();                                                                           \
        benchmark::Shutdown();                                                                                         \
        rig::shutdown();                                                                                               \
        return 0;                                                                                                      \
    }
