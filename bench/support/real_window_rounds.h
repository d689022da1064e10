#pragma once

// The one iteration of a benchmark that watches the real program's window over several rounds.

#include "bench/support/pass_figures.h"
#include "bench/support/real_window.h"

#include <benchmark/benchmark.h>

#include <exception>
#include <vector>

namespace velmora::bench {

// Runs `rounds` rounds of `oneRound(program, screen)`, handing each round's figures to `keep`, and
// times the iteration by the median of `pauses` (which `keep` fills); under a window manager
// (WindowManager). False, with the benchmark
// marked skipped, when the program is not built beside the benchmark or a round failed.
template <class OneRound, class Keep>
bool runRealWindowRounds(benchmark::State& state, int rounds, OneRound oneRound, Keep keep,
                         const std::vector<double>& pauses)
{
    const QString program = watchedProgram();
    if (program.isEmpty()) {
        state.SkipWithError("velmora is not built beside the benchmark");
        return false;
    }
    try {
        Screen screen;
        const WindowManager windowManager(screen);
        for (auto _ : state) {
            for (int n = 0; n < rounds; ++n)
                keep(oneRound(program, screen));
            state.SetIterationTime(median(pauses) / 1000.0);
        }
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
        return false;
    }
    return true;
}

} // namespace velmora::bench
