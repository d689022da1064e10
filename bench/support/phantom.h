#pragma once

#include <QtGlobal>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

namespace velmora::bench {

// Slice count of a benchmark series: VELMORA_BENCH_SLICES when set, else the benchmark's own.
inline int sliceCount(int fallback)
{
    const int fromEnvironment = qEnvironmentVariableIntValue("VELMORA_BENCH_SLICES");
    return fromEnvironment > 0 ? fromEnvironment : fallback;
}

// A body-like CT phantom in stored values (HU + 1024, intercept -1024): air, a noisy soft-tissue
// ellipse and a bone ring, changing slowly along the series so compression behaves as on real CT.
inline std::vector<int32_t> phantomSlice(int size, int slice, std::mt19937& random)
{
    std::normal_distribution<double> noise(0.0, 12.0);
    std::vector<int32_t> values(size_t(size) * size);
    const double center = size / 2.0;
    const double a = size * (0.40 + 0.02 * std::sin(slice * 0.05));
    const double b = size * 0.30;
    for (int r = 0; r < size; ++r) {
        for (int c = 0; c < size; ++c) {
            const double x = (c - center) / a;
            const double y = (r - center) / b;
            const double d = std::sqrt(x * x + y * y);
            double hu = -1000.0;
            if (d < 1.0)
                hu = 40.0 + 20.0 * std::sin(r * 0.03 + slice * 0.1) + noise(random);
            if (d > 0.85 && d < 0.93)
                hu = 700.0 + noise(random) * 4.0;
            values[size_t(r) * size + c] = std::clamp(int32_t(std::lround(hu)) + 1024, 0, 4095);
        }
    }
    return values;
}

} // namespace velmora::bench
