// SPDX-License-Identifier: Apache-2.0
// main() for the benchmark programs: the agent and the gateway tune the allocator at start,
// so the benchmarks measure with the same setting.
#pragma once

#include <benchmark/benchmark.h>

#include "util/memory.hpp"

#define TOLVEX_BENCHMARK_MAIN()                                          \
  int main(int argc, char** argv) {                                      \
    tolvex::TuneAllocator();                                             \
    benchmark::Initialize(&argc, argv);                                  \
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;    \
    benchmark::RunSpecifiedBenchmarks();                                 \
    benchmark::Shutdown();                                               \
    return 0;                                                            \
  }
