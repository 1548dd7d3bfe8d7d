#pragma once

// How the benchmarks are repeated and run.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <vector>

namespace parlune::bench {

// The largest of the repetitions' values: the statistic beside the median of a latency.
inline double worst(const std::vector<double>& values)
{
    return values.empty() ? 0 : *std::max_element(values.begin(), values.end());
}

// One timed run on 2, 4 and 8 threads, `repetitions` times over; only the aggregates are reported,
// so repetitions give the median and the worst of the runs.
inline benchmark::internal::Benchmark* repeatOverThreads(benchmark::internal::Benchmark* b, int repetitions)
{
    return b->ArgName("threads")
        ->Arg(2)
        ->Arg(4)
        ->Arg(8)
        ->Unit(benchmark::kSecond)
        ->UseRealTime()
        ->Iterations(1)
        ->Repetitions(repetitions)
        ->ComputeStatistics("worst", worst)
        ->ReportAggregatesOnly(true);
}

// The benchmarks registered so far, run as the command line selects; what main() returns.
inline int runBenchmarks(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

} // namespace parlune::bench
