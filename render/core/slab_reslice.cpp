#include "render/core/slab_reslice.h"

#include <vtkDataArray.h>
#include <vtkImageData.h>
#include <vtkImageInterpolator.h>
#include <vtkInformation.h>
#include <vtkInformationVector.h>
#include <vtkMatrix4x4.h>
#include <vtkObjectFactory.h>
#include <vtkPointData.h>
#include <vtkStreamingDemandDrivenPipeline.h>
#include <vtkTemplateAliasMacro.h>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <utility>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <type_traits>
#include <vector>

namespace render::core::slab {

namespace {

// Floor and round as VTK's interpolators do them: a bias that leaves 16 bits after the radix
// point and a small tolerance for values just under an integer. Sampling where VTK samples
// needs the same quantised fractions, not std::floor's.
constexpr double kBias = 103079215104.0;
constexpr long long kIntegerBias = 103079215104LL;
constexpr double kFloorTolerance = 7.62939453125e-06;

// Off makes the oblique path scalar; tests compare the two.
std::atomic<bool> vectorPathEnabled{true};

inline int floorWithFraction(double x, double& fraction)
{
    x += kBias + kFloorTolerance;
    const auto i = static_cast<long long>(x);
    fraction = x - double(i);
    return int(i - kIntegerBias);
}

inline int roundToIndex(double x)
{
    x += kBias + 0.5 + kFloorTolerance;
    return int(static_cast<long long>(x) - kIntegerBias);
}

// Workers that split one job's rows among themselves and the calling thread. Kept for the
// program's life: a slab renders on every scroll step, and starting threads each time costs
// more than a small slab. (vtkSMPTools would do, but its header does not build as C++20.)
class RowPool {
public:
    static RowPool& instance()
    {
        static RowPool pool;
        return pool;
    }

    // Runs body over [0, count) in chunks of `grain`; returns when every chunk is done.
    void run(vtkIdType count, vtkIdType grain, const std::function<void(vtkIdType, vtkIdType)>& body)
    {
        if (count <= grain || workers.empty()) {
            body(0, count);
            return;
        }
        std::lock_guard<std::mutex> oneJob(jobMutex);
        {
            std::lock_guard<std::mutex> lock(mutex);
            job = &body;
            jobCount = count;
            jobGrain = grain;
            next.store(0);
            busy = int(workers.size());
            ++generation;
        }
        wake.notify_all();
        work(body, count, grain);
        std::unique_lock<std::mutex> lock(mutex);
        done.wait(lock, [this] { return busy == 0; });
        job = nullptr;
    }

private:
    RowPool()
    {
        const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
        for (unsigned i = 1; i < cores; ++i)
            workers.emplace_back([this] { loop(); });
    }

    ~RowPool()
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            stopping = true;
        }
        wake.notify_all();
        for (std::thread& worker : workers)
            worker.join();
    }

    void work(const std::function<void(vtkIdType, vtkIdType)>& body, vtkIdType count, vtkIdType grain)
    {
        for (;;) {
            const vtkIdType begin = next.fetch_add(grain);
            if (begin >= count)
                return;
            body(begin, std::min(begin + grain, count));
        }
    }

    void loop()
    {
        std::uint64_t seen = 0;
        for (;;) {
            const std::function<void(vtkIdType, vtkIdType)>* body = nullptr;
            vtkIdType count = 0;
            vtkIdType grain = 1;
            {
                std::unique_lock<std::mutex> lock(mutex);
                wake.wait(lock, [&] { return stopping || generation != seen; });
                if (stopping)
                    return;
                seen = generation;
                body = job;
                count = jobCount;
                grain = jobGrain;
            }
            work(*body, count, grain);
            std::lock_guard<std::mutex> lock(mutex);
            if (--busy == 0)
                done.notify_one();
        }
    }

    std::vector<std::thread> workers;
    std::mutex jobMutex;
    std::mutex mutex;
    std::condition_variable wake;
    std::condition_variable done;
    const std::function<void(vtkIdType, vtkIdType)>* job = nullptr;
    vtkIdType jobCount = 0;
    vtkIdType jobGrain = 1;
    std::atomic<vtkIdType> next{0};
    int busy = 0;
    std::uint64_t generation = 0;
    bool stopping = false;
};

inline int clampIndex(int a, int lo, int hi)
{
    a = a > lo ? a : lo;
    return a < hi ? a : hi;
}

// The input grid: voxels addressed from its extent's first index.
template <class T>
struct Grid {
    const T* voxels = nullptr;
    int extent[6] = {};
    vtkIdType increment[3] = {};
    double bounds[6] = {};
};

// The eight corners' trilinear sum: a and b are the lower and upper voxel along x, the offsets
// lead to the (y, z) corners. Summed in the order VTK sums, so equal inputs give equal bits.
template <class T>
inline double blendCorners(const T* a, const T* b, vtkIdType o00, vtkIdType o01, vtkIdType o10, vtkIdType o11,
                           double fx, double fy, double fz)
{
    const double rx = 1 - fx;
    const double ry = 1 - fy;
    const double rz = 1 - fz;
    const double ryrz = ry * rz;
    const double fyrz = fy * rz;
    const double ryfz = ry * fz;
    const double fyfz = fy * fz;
    return rx * (ryrz * a[o00] + ryfz * a[o01] + fyrz * a[o10] + fyfz * a[o11])
           + fx * (ryrz * b[o00] + ryfz * b[o01] + fyrz * b[o10] + fyfz * b[o11]);
}

template <class T>
inline double trilinear(const Grid<T>& g, const double p[3])
{
    double fx, fy, fz;
    int x0 = floorWithFraction(p[0], fx);
    int y0 = floorWithFraction(p[1], fy);
    int z0 = floorWithFraction(p[2], fz);
    int x1 = x0 + (fx != 0);
    int y1 = y0 + (fy != 0);
    int z1 = z0 + (fz != 0);
    x0 = clampIndex(x0, g.extent[0], g.extent[1]) - g.extent[0];
    x1 = clampIndex(x1, g.extent[0], g.extent[1]) - g.extent[0];
    y0 = clampIndex(y0, g.extent[2], g.extent[3]) - g.extent[2];
    y1 = clampIndex(y1, g.extent[2], g.extent[3]) - g.extent[2];
    z0 = clampIndex(z0, g.extent[4], g.extent[5]) - g.extent[4];
    z1 = clampIndex(z1, g.extent[4], g.extent[5]) - g.extent[4];

    const vtkIdType i00 = y0 * g.increment[1] + z0 * g.increment[2];
    const vtkIdType i01 = y0 * g.increment[1] + z1 * g.increment[2];
    const vtkIdType i10 = y1 * g.increment[1] + z0 * g.increment[2];
    const vtkIdType i11 = y1 * g.increment[1] + z1 * g.increment[2];
    return blendCorners(g.voxels + x0 * g.increment[0], g.voxels + x1 * g.increment[0], i00, i01, i10, i11, fx, fy, fz);
}

template <class T>
inline double nearest(const Grid<T>& g, const double p[3])
{
    const int x = clampIndex(roundToIndex(p[0]), g.extent[0], g.extent[1]) - g.extent[0];
    const int y = clampIndex(roundToIndex(p[1]), g.extent[2], g.extent[3]) - g.extent[2];
    const int z = clampIndex(roundToIndex(p[2]), g.extent[4], g.extent[5]) - g.extent[4];
    return double(g.voxels[x * g.increment[0] + y * g.increment[1] + z * g.increment[2]]);
}

// Per output pixel of a row: the in-grid samples combined in sample order, as VTK combines them.
template <SlabBlend Mode, bool Trapezoid>
class RowAccumulator {
public:
    explicit RowAccumulator(int width)
        : accumulated(size_t(width), 0.0), pending(Trapezoid ? size_t(width) : 0, 0.0), counts(size_t(width), 0)
    {
    }

    void reset() { std::fill(counts.begin(), counts.end(), 0); }

    // For the vector path, which combines four pixels at a time the same way.
    double* values() { return accumulated.data(); }
    double* waiting() { return pending.data(); }
    int* sampleCounts() { return counts.data(); }

    void add(int i, double v)
    {
        int& count = counts[size_t(i)];
        double& acc = accumulated[size_t(i)];
        if (count == 0) {
            acc = v;
        } else if constexpr (Mode == SlabBlend::Maximum) {
            acc = acc > v ? acc : v;
        } else if constexpr (Mode == SlabBlend::Minimum) {
            acc = acc < v ? acc : v;
        } else if constexpr (Trapezoid) {
            // The first sample counts half; the latest waits, as it may be the last.
            if (count == 1)
                acc = acc * 0.5;
            else
                acc += pending[size_t(i)];
            pending[size_t(i)] = v;
        } else {
            acc += v;
        }
        ++count;
    }

    void write(float* out, float background) const
    {
        const int width = int(counts.size());
        for (int i = 0; i < width; ++i) {
            const int count = counts[size_t(i)];
            double value = accumulated[size_t(i)];
            if (count == 0) {
                out[i] = background;
                continue;
            }
            if constexpr (Mode == SlabBlend::Mean) {
                if (count > 1) {
                    if constexpr (Trapezoid) {
                        const double f = 1.0 / (count - 1);
                        value = (value + pending[size_t(i)] * 0.5) * f;
                    } else {
                        const double f = 1.0 / count;
                        value = value * f;
                    }
                }
            }
            out[i] = float(value);
        }
    }

private:
    std::vector<double> accumulated;
    std::vector<double> pending;
    std::vector<int> counts;
};

std::vector<double> sampleOffsets(const SlabSampling& s)
{
    std::vector<double> offsets(static_cast<size_t>(s.sampleCount), 0.0);
    for (int sample = 0; sample < s.sampleCount; ++sample) {
        double along = sample - 0.5 * (s.sampleCount - 1);
        along *= s.sampleSpacing;
        offsets[size_t(sample)] = along;
    }
    return offsets;
}

// Any plane: one pass per slab sample along a whole output row, so consecutive reads walk the
// input along the row's direction. Sample positions are computed as VTK computes them.
template <class T, bool Linear, SlabBlend Mode, bool Trapezoid>
void sampleRows(const Grid<T>& g, const SlabSampling& s, float* output, vtkIdType rowBegin, vtkIdType rowEnd)
{
    const int* ext = s.outputExtent.data();
    const int width = ext[1] - ext[0] + 1;
    const int height = ext[3] - ext[2] + 1;
    RowAccumulator<Mode, Trapezoid> row(width);
    const std::vector<double> offsets = sampleOffsets(s);
    const double* bounds = g.bounds;

    for (vtkIdType r = rowBegin; r < rowEnd; ++r) {
        const int idZ = ext[4] + int(r / height);
        const int idY = ext[2] + int(r % height);
        double p1[3];
        for (int a = 0; a < 3; ++a) {
            const double p0 = s.origin[size_t(a)] + idZ * s.zAxis[size_t(a)];
            p1[a] = p0 + idY * s.yAxis[size_t(a)];
        }
        row.reset();
        for (const double along : offsets) {
            const double shift[3] = {along * s.zAxis[0], along * s.zAxis[1], along * s.zAxis[2]};
            for (int i = 0; i < width; ++i) {
                const int idX = ext[0] + i;
                double p[3];
                for (int a = 0; a < 3; ++a) {
                    const double p2 = p1[a] + idX * s.xAxis[size_t(a)];
                    p[a] = p2 + shift[a];
                }
                if (p[0] < bounds[0] || p[0] > bounds[1] || p[1] < bounds[2] || p[1] > bounds[3] || p[2] < bounds[4]
                    || p[2] > bounds[5])
                    continue;
                row.add(i, Linear ? trilinear(g, p) : nearest(g, p));
            }
        }
        row.write(output + r * width, s.background);
    }
}

#if defined(__x86_64__) && defined(__GNUC__)
#define VELMORA_SLAB_AVX2 1

// Four pixels at a time with AVX2 where the processor has it: the same operations in the same
// order as the scalar loop, lane by lane, without fused multiply-adds, so the bits are the same.
namespace avx2 {

bool available()
{
    static const bool has = __builtin_cpu_supports("avx2");
    return has;
}

// Voxel types whose two neighbours along the input's rows come in one gather.
template <class T>
constexpr bool kGathers = std::is_same_v<T, std::int16_t> || std::is_same_v<T, std::uint16_t>
                          || std::is_same_v<T, float>;

// Each lane's voxel at its index and the voxel after it, as doubles.
template <class T>
__attribute__((target("avx2"))) inline void gatherPairs(const T* base, __m128i index, __m256d& first,
                                                          __m256d& second)
{
    if constexpr (std::is_same_v<T, float>) {
        const __m256i both = _mm256_i32gather_epi64(reinterpret_cast<const long long*>(base), index, 4);
        const __m256 split = _mm256_permutevar8x32_ps(_mm256_castsi256_ps(both), _mm256_setr_epi32(0, 2, 4, 6, 1, 3, 5, 7));
        first = _mm256_cvtps_pd(_mm256_castps256_ps128(split));
        second = _mm256_cvtps_pd(_mm256_extractf128_ps(split, 1));
    } else {
        const __m128i both = _mm_i32gather_epi32(reinterpret_cast<const int*>(base), index, 2);
        if constexpr (std::is_signed_v<T>) {
            first = _mm256_cvtepi32_pd(_mm_srai_epi32(_mm_slli_epi32(both, 16), 16));
            second = _mm256_cvtepi32_pd(_mm_srai_epi32(both, 16));
        } else {
            first = _mm256_cvtepi32_pd(_mm_and_si128(both, _mm_set1_epi32(0xFFFF)));
            second = _mm256_cvtepi32_pd(_mm_srli_epi32(both, 16));
        }
    }
}

template <SlabBlend Mode, bool Trapezoid>
__attribute__((target("avx2"))) inline void accumulate(double* values, double* waiting, int* counts, int i, __m256d v)
{
    const __m128i count = _mm_loadu_si128(reinterpret_cast<const __m128i*>(counts + i));
    const __m256d none = _mm256_castsi256_pd(_mm256_cvtepi32_epi64(_mm_cmpeq_epi32(count, _mm_setzero_si128())));
    const __m256d acc = _mm256_loadu_pd(values + i);
    __m256d next;
    if constexpr (Mode == SlabBlend::Maximum) {
        next = _mm256_max_pd(acc, v); // acc > v ? acc : v
    } else if constexpr (Mode == SlabBlend::Minimum) {
        next = _mm256_min_pd(acc, v); // acc < v ? acc : v
    } else if constexpr (Trapezoid) {
        const __m256d one = _mm256_castsi256_pd(_mm256_cvtepi32_epi64(_mm_cmpeq_epi32(count, _mm_set1_epi32(1))));
        next = _mm256_blendv_pd(_mm256_add_pd(acc, _mm256_loadu_pd(waiting + i)),
                                _mm256_mul_pd(acc, _mm256_set1_pd(0.5)), one);
        _mm256_storeu_pd(waiting + i, v);
    } else {
        next = _mm256_add_pd(acc, v);
    }
    _mm256_storeu_pd(values + i, _mm256_blendv_pd(next, v, none));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(counts + i), _mm_add_epi32(count, _mm_set1_epi32(1)));
}

struct Axis {
    __m256d start, step, shift;
    __m128i low; // the grid extent's first index
};

// floorWithFraction on four lanes; the index relative to the grid's first voxel.
__attribute__((target("avx2"))) inline __m128i floorLanes(__m256d x, __m128i low, __m256d& fraction)
{
    const __m256d biased = _mm256_add_pd(x, _mm256_set1_pd(kBias + kFloorTolerance));
    const __m256d whole = _mm256_floor_pd(biased);
    fraction = _mm256_sub_pd(biased, whole);
    return _mm_sub_epi32(_mm256_cvttpd_epi32(_mm256_sub_pd(whole, _mm256_set1_pd(kBias))), low);
}

// The well-inside pixels [from, to) of one row and slab sample, four at a time; returns where
// the scalar loop takes over. Every index fits 32 bits (the caller checks the grid's size).
template <class T, SlabBlend Mode, bool Trapezoid>
__attribute__((target("avx2"))) int sampleInside(const T* voxels, const int gridLow[3], int incY, int incZ,
                                                 const double p1[3], const double step[3], const double shift[3],
                                                 int firstColumn, int from, int to, double* values, double* waiting,
                                                 int* counts)
{
    Axis axes[3];
    for (int a = 0; a < 3; ++a)
        axes[a] = {_mm256_set1_pd(p1[a]), _mm256_set1_pd(step[a]), _mm256_set1_pd(shift[a]), _mm_set1_epi32(gridLow[a])};
    const __m256d lanes = _mm256_setr_pd(0.0, 1.0, 2.0, 3.0);
    const __m256d one = _mm256_set1_pd(1.0);
    const __m128i rowStep = _mm_set1_epi32(incY);
    const __m128i sliceStep = _mm_set1_epi32(incZ);
    int i = from;
    for (; i + 4 <= to; i += 4) {
        const __m256d column = _mm256_add_pd(_mm256_set1_pd(double(firstColumn + i)), lanes);
        __m256d f[3];
        __m128i index[3];
        for (int a = 0; a < 3; ++a) {
            const __m256d at = _mm256_add_pd(_mm256_add_pd(axes[a].start, _mm256_mul_pd(column, axes[a].step)), axes[a].shift);
            index[a] = floorLanes(at, axes[a].low, f[a]);
        }
        const __m128i i000 =
            _mm_add_epi32(index[0], _mm_add_epi32(_mm_mullo_epi32(index[1], rowStep), _mm_mullo_epi32(index[2], sliceStep)));
        __m256d a00, b00, a01, b01, a10, b10, a11, b11; // a: lower x, b: upper x; digits: y, z
        gatherPairs(voxels, i000, a00, b00);
        gatherPairs(voxels, _mm_add_epi32(i000, sliceStep), a01, b01);
        gatherPairs(voxels, _mm_add_epi32(i000, rowStep), a10, b10);
        gatherPairs(voxels, _mm_add_epi32(i000, _mm_add_epi32(rowStep, sliceStep)), a11, b11);
        const __m256d rx = _mm256_sub_pd(one, f[0]);
        const __m256d ry = _mm256_sub_pd(one, f[1]);
        const __m256d rz = _mm256_sub_pd(one, f[2]);
        const __m256d ryrz = _mm256_mul_pd(ry, rz);
        const __m256d fyrz = _mm256_mul_pd(f[1], rz);
        const __m256d ryfz = _mm256_mul_pd(ry, f[2]);
        const __m256d fyfz = _mm256_mul_pd(f[1], f[2]);
        // ryrz * v00 + ryfz * v01 + fyrz * v10 + fyfz * v11, summed left to right.
        __m256d lower = _mm256_add_pd(_mm256_mul_pd(ryrz, a00), _mm256_mul_pd(ryfz, a01));
        lower = _mm256_add_pd(_mm256_add_pd(lower, _mm256_mul_pd(fyrz, a10)), _mm256_mul_pd(fyfz, a11));
        __m256d upper = _mm256_add_pd(_mm256_mul_pd(ryrz, b00), _mm256_mul_pd(ryfz, b01));
        upper = _mm256_add_pd(_mm256_add_pd(upper, _mm256_mul_pd(fyrz, b10)), _mm256_mul_pd(fyfz, b11));
        const __m256d value = _mm256_add_pd(_mm256_mul_pd(rx, lower), _mm256_mul_pd(f[0], upper));
        accumulate<Mode, Trapezoid>(values, waiting, counts, i, value);
    }
    return i;
}

} // namespace avx2
#endif

// The pixels [first, last) of a row whose positions start + i * step lie within [lo, hi] on one
// axis, narrowed to what the row had. `widen` pixels more at each end (negative: fewer) absorb
// the rounding of the division; callers that need exactness test the edge pixels themselves.
inline void clipSpan(double start, double step, double lo, double hi, int widen, int& first, int& last)
{
    if (first >= last)
        return;
    if (step == 0.0) {
        if (start < lo || start > hi)
            last = first;
        return;
    }
    double from = (lo - start) / step;
    double to = (hi - start) / step;
    if (step < 0.0)
        std::swap(from, to);
    // Clamped as doubles first: a nearly parallel row gives quotients beyond int's range.
    const double limit = double(last) + 2.0;
    from = std::clamp(std::ceil(from), -2.0, limit) - widen;
    to = std::clamp(std::floor(to), -2.0, limit) + widen + 1;
    first = std::max(first, int(from));
    last = std::min(last, int(to));
    if (last < first)
        last = first;
}

// Any plane, trilinear. Per row and slab sample the row's pixels fall into an analytic span
// whose samples lie so far inside the grid that neither bounds tests nor clamping are needed,
// and at most a few pixels at its ends near the grid's faces that take the checked path.
// Sample positions and sums are the checked path's (and VTK's), so the results are the same.
// A few neighbouring rows go through the slab together, sample by sample: each slab sample's
// voxels then serve all of them, and the next sample's (one voxel further) while still cached.
template <class T, SlabBlend Mode, bool Trapezoid>
void sampleRowsOblique(const Grid<T>& g, const SlabSampling& s, float* output, vtkIdType rowBegin, vtkIdType rowEnd)
{
    const int* ext = s.outputExtent.data();
    const int width = ext[1] - ext[0] + 1;
    const int height = ext[3] - ext[2] + 1;
    constexpr vtkIdType kBlockRows = 8;
    std::vector<RowAccumulator<Mode, Trapezoid>> rows(size_t(std::min(kBlockRows, rowEnd - rowBegin)),
                                                      RowAccumulator<Mode, Trapezoid>(width));
    const std::vector<double> offsets = sampleOffsets(s);
    const double* bounds = g.bounds;
    const double x[3] = {s.xAxis[0], s.xAxis[1], s.xAxis[2]};
    const vtkIdType incY = g.increment[1];
    const vtkIdType incZ = g.increment[2];
    // Inside these limits a sample's lower voxel is within the grid and its upper one too: the
    // floor's tolerance and its 16-bit rounding stay far below the 1e-3 kept from the last face.
    double inner[6];
    for (int a = 0; a < 3; ++a) {
        inner[2 * a] = g.extent[2 * a];
        inner[2 * a + 1] = g.extent[2 * a + 1] - 1e-3;
    }
    const bool hasInner = g.extent[1] > g.extent[0] && g.extent[3] > g.extent[2] && g.extent[5] > g.extent[4];
#ifdef VELMORA_SLAB_AVX2
    // The vector path's gathers take 32-bit voxel indices.
    const bool vectorised = avx2::available() && vectorPathEnabled.load(std::memory_order_relaxed)
                            && incZ * (g.extent[5] - g.extent[4] + 1) < (vtkIdType(1) << 31);
    const int gridLow[3] = {g.extent[0], g.extent[2], g.extent[4]};
#endif

    for (vtkIdType blockBegin = rowBegin; blockBegin < rowEnd; blockBegin += kBlockRows) {
        const vtkIdType blockEnd = std::min(blockBegin + kBlockRows, rowEnd);
        double rowStart[kBlockRows][3];
        for (vtkIdType r = blockBegin; r < blockEnd; ++r) {
            const int idZ = ext[4] + int(r / height);
            const int idY = ext[2] + int(r % height);
            for (int a = 0; a < 3; ++a) {
                const double p0 = s.origin[size_t(a)] + idZ * s.zAxis[size_t(a)];
                rowStart[r - blockBegin][a] = p0 + idY * s.yAxis[size_t(a)];
            }
            rows[size_t(r - blockBegin)].reset();
        }
        for (const double along : offsets) {
            for (vtkIdType r = blockBegin; r < blockEnd; ++r) {
                const double* p1 = rowStart[r - blockBegin];
                RowAccumulator<Mode, Trapezoid>& row = rows[size_t(r - blockBegin)];
                const double shift[3] = {along * s.zAxis[0], along * s.zAxis[1], along * s.zAxis[2]};
                auto at = [&](int i, int a) { return (p1[a] + (ext[0] + i) * x[a]) + shift[a]; };
                // Pixels that may be within the bounds, and those surely well inside.
                int outerFirst = 0, outerLast = width;
                int innerFirst = 0, innerLast = hasInner ? width : 0;
                for (int a = 0; a < 3; ++a) {
                    const double start = at(0, a);
                    clipSpan(start, x[a], bounds[2 * a], bounds[2 * a + 1], 1, outerFirst, outerLast);
                    clipSpan(start, x[a], inner[2 * a], inner[2 * a + 1], -1, innerFirst, innerLast);
                }
                if (innerFirst >= innerLast || innerFirst < outerFirst || innerLast > outerLast)
                    innerFirst = innerLast = outerLast;
                auto checked = [&](int from, int to) {
                    for (int i = from; i < to; ++i) {
                        const double p[3] = {at(i, 0), at(i, 1), at(i, 2)};
                        if (p[0] < bounds[0] || p[0] > bounds[1] || p[1] < bounds[2] || p[1] > bounds[3]
                            || p[2] < bounds[4] || p[2] > bounds[5])
                            continue;
                        row.add(i, trilinear(g, p));
                    }
                };
                checked(outerFirst, innerFirst);
                int i = innerFirst;
#ifdef VELMORA_SLAB_AVX2
                if constexpr (avx2::kGathers<T>)
                    if (vectorised)
                        i = avx2::sampleInside<T, Mode, Trapezoid>(g.voxels, gridLow, int(incY), int(incZ), p1, x, shift,
                                                                   ext[0], i, innerLast, row.values(), row.waiting(),
                                                                   row.sampleCounts());
#endif
                for (; i < innerLast; ++i) {
                    double fx, fy, fz;
                    const int x0 = floorWithFraction(at(i, 0), fx) - g.extent[0];
                    const int y0 = floorWithFraction(at(i, 1), fy) - g.extent[2];
                    const int z0 = floorWithFraction(at(i, 2), fz) - g.extent[4];
                    // The upper voxel on each axis exists; with a zero weight it adds nothing, as the
                    // checked path's repeated lower voxel adds nothing.
                    const T* a = g.voxels + (x0 + y0 * incY + z0 * incZ);
                    row.add(i, blendCorners(a, a + 1, 0, incZ, incY, incY + incZ, fx, fy, fz));
                }
                checked(innerLast, outerLast);
            }
        }
        for (vtkIdType r = blockBegin; r < blockEnd; ++r)
            rows[size_t(r - blockBegin)].write(output + r * width, s.background);
    }
}

// Planes whose rows run along one input axis (the planes parallel to the voxel grid, and those
// tilted about the rows' direction only): along a row only that axis changes.
struct AxisPlan {
    int column = 0; // the input axis along an output row
};

// The input axis a direction runs along, if it has (up to rounding) one non-zero component.
int soleAxis(const std::array<double, 3>& v)
{
    int axis = -1;
    double largest = 0.0;
    for (int a = 0; a < 3; ++a)
        if (std::fabs(v[size_t(a)]) > largest) {
            largest = std::fabs(v[size_t(a)]);
            axis = a;
        }
    if (axis < 0)
        return -1;
    for (int a = 0; a < 3; ++a)
        if (a != axis && std::fabs(v[size_t(a)]) > 1e-12 * largest)
            return -1;
    return axis;
}

std::optional<AxisPlan> axisAlignedPlan(const SlabSampling& s)
{
    const int column = soleAxis(s.xAxis);
    if (column < 0)
        return std::nullopt;
    return AxisPlan{column};
}

// Rows along one input axis, trilinear: each slab sample first blends the four input lines
// around the row once per input voxel, then every pixel interpolates between two blended
// values. Where the column axis is the input's first axis the sums are VTK's own, in its order.
template <class T, SlabBlend Mode, bool Trapezoid>
void sampleRowsAlongAxes(const Grid<T>& g, const SlabSampling& s, const AxisPlan& plan, float* output,
                         vtkIdType rowBegin, vtkIdType rowEnd)
{
    const int* ext = s.outputExtent.data();
    const int width = ext[1] - ext[0] + 1;
    const int height = ext[3] - ext[2] + 1;
    const int c = plan.column;
    const int p = c == 0 ? 1 : 0; // the two fixed axes, in the input's order
    const int q = c == 2 ? 1 : 2;
    const double* bounds = g.bounds;
    const vtkIdType stride[3] = {g.increment[0], g.increment[1], g.increment[2]};

    // Per column: the two voxels along the column axis and the weight of the second.
    std::vector<int> lower(size_t(width), 0);
    std::vector<int> upper(size_t(width), 0);
    std::vector<double> weight(size_t(width), 0.0);
    std::vector<char> inside(size_t(width), 0);
    int first = std::numeric_limits<int>::max();
    int last = std::numeric_limits<int>::min();
    for (int i = 0; i < width; ++i) {
        const int idX = ext[0] + i;
        const double at = s.origin[size_t(c)] + idX * s.xAxis[size_t(c)];
        if (at < bounds[2 * c] || at > bounds[2 * c + 1])
            continue;
        double f;
        const int u0 = floorWithFraction(at, f);
        const int u1 = u0 + (f != 0);
        lower[size_t(i)] = clampIndex(u0, g.extent[2 * c], g.extent[2 * c + 1]) - g.extent[2 * c];
        upper[size_t(i)] = clampIndex(u1, g.extent[2 * c], g.extent[2 * c + 1]) - g.extent[2 * c];
        weight[size_t(i)] = f;
        inside[size_t(i)] = 1;
        first = std::min(first, std::min(lower[size_t(i)], upper[size_t(i)]));
        last = std::max(last, std::max(lower[size_t(i)], upper[size_t(i)]));
    }
    if (first > last) {
        for (vtkIdType r = rowBegin; r < rowEnd; ++r)
            std::fill(output + r * width, output + (r + 1) * width, s.background);
        return;
    }
    std::vector<double> blended(size_t(last - first + 1), 0.0);
    RowAccumulator<Mode, Trapezoid> row(width);
    const std::vector<double> offsets = sampleOffsets(s);

    for (vtkIdType r = rowBegin; r < rowEnd; ++r) {
        const int idZ = ext[4] + int(r / height);
        const int idY = ext[2] + int(r % height);
        row.reset();
        // Where the row lies on the two fixed axes, before the slab's shift.
        double rowAt[3] = {0.0, 0.0, 0.0};
        for (const int axis : {p, q})
            rowAt[axis] = s.origin[size_t(axis)] + idZ * s.zAxis[size_t(axis)] + idY * s.yAxis[size_t(axis)];
        for (const double along : offsets) {
            // Lower and upper voxel and the upper one's weight on the two fixed axes.
            int lo[3] = {0, 0, 0};
            int hi[3] = {0, 0, 0};
            double f[3] = {0.0, 0.0, 0.0};
            bool within = true;
            for (const int axis : {p, q}) {
                const double at = rowAt[axis] + along * s.zAxis[size_t(axis)];
                if (at < bounds[2 * axis] || at > bounds[2 * axis + 1]) {
                    within = false;
                    break;
                }
                const int a0 = floorWithFraction(at, f[axis]);
                const int a1 = a0 + (f[axis] != 0);
                lo[axis] = clampIndex(a0, g.extent[2 * axis], g.extent[2 * axis + 1]) - g.extent[2 * axis];
                hi[axis] = clampIndex(a1, g.extent[2 * axis], g.extent[2 * axis + 1]) - g.extent[2 * axis];
            }
            if (!within)
                continue;
            const double rp = 1 - f[p];
            const double rq = 1 - f[q];
            const double w00 = rp * rq;
            const double w10 = f[p] * rq;
            const double w01 = rp * f[q];
            const double w11 = f[p] * f[q];
            const vtkIdType o00 = lo[p] * stride[p] + lo[q] * stride[q];
            const vtkIdType o01 = lo[p] * stride[p] + hi[q] * stride[q];
            const vtkIdType o10 = hi[p] * stride[p] + lo[q] * stride[q];
            const vtkIdType o11 = hi[p] * stride[p] + hi[q] * stride[q];
            const T* line = g.voxels + vtkIdType(first) * stride[c];
            for (int u = first; u <= last; ++u, line += stride[c])
                blended[size_t(u - first)] = w00 * line[o00] + w01 * line[o01] + w10 * line[o10] + w11 * line[o11];
            for (int i = 0; i < width; ++i) {
                if (!inside[size_t(i)])
                    continue;
                const double fc = weight[size_t(i)];
                const double rc = 1 - fc;
                row.add(i, rc * blended[size_t(lower[size_t(i)] - first)] + fc * blended[size_t(upper[size_t(i)] - first)]);
            }
        }
        row.write(output + r * width, s.background);
    }
}

template <class T, bool Linear, SlabBlend Mode, bool Trapezoid>
void dispatchPlan(const Grid<T>& g, const SlabSampling& s, const std::optional<AxisPlan>& plan, float* output,
                  vtkIdType b, vtkIdType e)
{
    if (Linear && plan)
        sampleRowsAlongAxes<T, Mode, Trapezoid>(g, s, *plan, output, b, e);
    else if (Linear)
        sampleRowsOblique<T, Mode, Trapezoid>(g, s, output, b, e);
    else
        sampleRows<T, Linear, Mode, Trapezoid>(g, s, output, b, e);
}

template <class T, bool Linear, SlabBlend Mode>
void dispatchTrapezoid(const Grid<T>& g, const SlabSampling& s, const std::optional<AxisPlan>& plan, float* output,
                       vtkIdType b, vtkIdType e)
{
    if (Mode == SlabBlend::Mean && s.trapezoid)
        dispatchPlan<T, Linear, Mode, true>(g, s, plan, output, b, e);
    else
        dispatchPlan<T, Linear, Mode, false>(g, s, plan, output, b, e);
}

template <class T, bool Linear>
void dispatchMode(const Grid<T>& g, const SlabSampling& s, const std::optional<AxisPlan>& plan, float* output,
                  vtkIdType b, vtkIdType e)
{
    switch (s.mode) {
    case SlabBlend::Minimum:
        dispatchTrapezoid<T, Linear, SlabBlend::Minimum>(g, s, plan, output, b, e);
        break;
    case SlabBlend::Maximum:
        dispatchTrapezoid<T, Linear, SlabBlend::Maximum>(g, s, plan, output, b, e);
        break;
    case SlabBlend::Mean:
        dispatchTrapezoid<T, Linear, SlabBlend::Mean>(g, s, plan, output, b, e);
        break;
    }
}

template <class T>
void sampleTyped(vtkImageData* input, const SlabSampling& s, float* output, vtkIdType rows)
{
    Grid<T> g;
    g.voxels = static_cast<const T*>(input->GetScalarPointer());
    input->GetExtent(g.extent);
    g.increment[0] = 1;
    g.increment[1] = vtkIdType(g.extent[1] - g.extent[0] + 1);
    g.increment[2] = g.increment[1] * vtkIdType(g.extent[3] - g.extent[2] + 1);
    for (int a = 0; a < 3; ++a) {
        // An axis one voxel thick takes samples within half a voxel, as VTK's interpolator does.
        const double tolerance = g.extent[2 * a] == g.extent[2 * a + 1] ? std::max(0.5, s.tolerance) : s.tolerance;
        g.bounds[2 * a] = g.extent[2 * a] - tolerance;
        g.bounds[2 * a + 1] = g.extent[2 * a + 1] + tolerance;
    }
    const std::optional<AxisPlan> plan = axisAlignedPlan(s);
    // A plane whose columns (not rows) run along one input axis: sampled as its transpose, whose
    // rows do, then turned back. The positions then sum the in-plane steps in the other order,
    // which can change the last bit of a position and so a value by rounding, never more.
    if (!plan && s.linear && s.outputExtent[4] == s.outputExtent[5]) {
        SlabSampling turned = s;
        std::swap(turned.xAxis, turned.yAxis);
        turned.outputExtent = {s.outputExtent[2], s.outputExtent[3], s.outputExtent[0],
                               s.outputExtent[1], s.outputExtent[4], s.outputExtent[5]};
        if (const std::optional<AxisPlan> turnedPlan = axisAlignedPlan(turned)) {
            const int width = s.outputExtent[1] - s.outputExtent[0] + 1;
            const int height = s.outputExtent[3] - s.outputExtent[2] + 1;
            std::vector<float> transposed(size_t(width) * size_t(height));
            RowPool::instance().run(width, 4, [&](vtkIdType begin, vtkIdType end) {
                dispatchMode<T, true>(g, turned, turnedPlan, transposed.data(), begin, end);
            });
            constexpr int kTile = 32;
            for (int j0 = 0; j0 < height; j0 += kTile)
                for (int i0 = 0; i0 < width; i0 += kTile)
                    for (int j = j0; j < std::min(j0 + kTile, height); ++j)
                        for (int i = i0; i < std::min(i0 + kTile, width); ++i)
                            output[size_t(j) * size_t(width) + size_t(i)] =
                                transposed[size_t(i) * size_t(height) + size_t(j)];
            return;
        }
    }
    // A few rows per task: enough tasks to balance the threads, few enough to keep the
    // per-task row buffers cheap; oblique rows go through the slab in blocks of eight.
    RowPool::instance().run(rows, plan || !s.linear ? 4 : 8, [&](vtkIdType begin, vtkIdType end) {
        if (s.linear)
            dispatchMode<T, true>(g, s, plan, output, begin, end);
        else
            dispatchMode<T, false>(g, s, plan, output, begin, end);
    });
}

} // namespace

bool sampleSlab(vtkImageData* input, const SlabSampling& sampling, vtkImageData* output)
{
    if (!input || !output || sampling.sampleCount < 1)
        return false;
    vtkDataArray* scalars = input->GetPointData() ? input->GetPointData()->GetScalars() : nullptr;
    vtkDataArray* outScalars = output->GetPointData() ? output->GetPointData()->GetScalars() : nullptr;
    if (!scalars || !outScalars || scalars->GetNumberOfComponents() != 1 || outScalars->GetNumberOfComponents() != 1
        || outScalars->GetDataType() != VTK_FLOAT)
        return false;
    int inExtent[6];
    input->GetExtent(inExtent);
    if (inExtent[1] < inExtent[0] || inExtent[3] < inExtent[2] || inExtent[5] < inExtent[4])
        return false;
    const vtkIdType voxels = vtkIdType(inExtent[1] - inExtent[0] + 1) * (inExtent[3] - inExtent[2] + 1)
                             * (inExtent[5] - inExtent[4] + 1);
    if (scalars->GetNumberOfTuples() != voxels)
        return false;
    int outExtent[6];
    output->GetExtent(outExtent);
    const auto& e = sampling.outputExtent;
    if (!std::equal(e.begin(), e.end(), outExtent) || e[1] < e[0] || e[3] < e[2] || e[5] < e[4])
        return false;
    const vtkIdType rows = vtkIdType(e[3] - e[2] + 1) * (e[5] - e[4] + 1);
    if (outScalars->GetNumberOfTuples() != rows * (e[1] - e[0] + 1))
        return false;
    auto* out = static_cast<float*>(outScalars->GetVoidPointer(0));

    switch (scalars->GetDataType()) {
        vtkTemplateMacro(sampleTyped<VTK_TT>(input, sampling, out, rows));
    default:
        return false;
    }
    return true;
}

vtkStandardNewMacro(SlabResliceToColors);

namespace {
std::atomic<long> runsInProcess{0};
std::atomic<bool> ownSamplerEnabled{true};
} // namespace

void SlabResliceToColors::setOwnSamplerEnabled(bool enabled)
{
    ownSamplerEnabled.store(enabled);
}

bool SlabResliceToColors::vectorPathAvailable()
{
#ifdef VELMORA_SLAB_AVX2
    return avx2::available();
#else
    return false;
#endif
}

void SlabResliceToColors::setVectorPathEnabled(bool enabled)
{
    vectorPathEnabled.store(enabled);
}

long SlabResliceToColors::ownSamplerRunsInProcess()
{
    return runsInProcess.load();
}

int SlabResliceToColors::RequestData(vtkInformation* request, vtkInformationVector** inputVector,
                                     vtkInformationVector* outputVector)
{
    vtkInformation* inInfo = inputVector[0]->GetInformationObject(0);
    vtkInformation* outInfo = outputVector->GetInformationObject(0);
    auto* input = inInfo ? vtkImageData::SafeDownCast(inInfo->Get(vtkDataObject::DATA_OBJECT())) : nullptr;
    auto* output = outInfo ? vtkImageData::SafeDownCast(outInfo->Get(vtkDataObject::DATA_OBJECT())) : nullptr;
    vtkAbstractImageInterpolator* interpolator = GetInterpolator();
    // Only the plain trilinear or nearest interpolator: another kind samples differently.
    auto* imageInterpolator = interpolator && std::strcmp(interpolator->GetClassName(), "vtkImageInterpolator") == 0
                                  ? static_cast<vtkImageInterpolator*>(interpolator)
                                  : nullptr;
    const int interpolation = imageInterpolator ? imageInterpolator->GetInterpolationMode() : -1;
    vtkMatrix4x4* m = IndexMatrix;
    // VTK's generic path for a thick slab of float values, and nothing else: the cases where
    // the own sampler is known to give VTK's result.
    const bool own = ownSamplerEnabled.load() && input && output && m && SlabNumberOfSlices > 1 && !HasConvertScalars
                     && OutputScalarType == VTK_FLOAT && !OptimizedTransform && !UsePermuteExecute
                     && HitInputExtent != 0 && !GetStencil() && !GenerateStencilOutput && ScalarShift == 0.0
                     && ScalarScale == 1.0 && !Wrap && !Mirror
                     && (interpolation == VTK_NEAREST_INTERPOLATION || interpolation == VTK_LINEAR_INTERPOLATION)
                     && imageInterpolator->GetBorderMode() == VTK_IMAGE_BORDER_CLAMP
                     && (SlabMode == VTK_IMAGE_SLAB_MIN || SlabMode == VTK_IMAGE_SLAB_MAX
                         || SlabMode == VTK_IMAGE_SLAB_MEAN)
                     && m->GetElement(3, 0) == 0.0 && m->GetElement(3, 1) == 0.0 && m->GetElement(3, 2) == 0.0
                     && m->GetElement(3, 3) == 1.0 && input->GetNumberOfScalarComponents() == 1;
    if (!own)
        return Superclass::RequestData(request, inputVector, outputVector);

    int updateExtent[6];
    outInfo->Get(vtkStreamingDemandDrivenPipeline::UPDATE_EXTENT(), updateExtent);
    AllocateOutputData(output, outInfo, updateExtent);

    SlabSampling sampling;
    for (int a = 0; a < 3; ++a) {
        sampling.xAxis[size_t(a)] = m->GetElement(a, 0);
        sampling.yAxis[size_t(a)] = m->GetElement(a, 1);
        sampling.zAxis[size_t(a)] = m->GetElement(a, 2);
        sampling.origin[size_t(a)] = m->GetElement(a, 3);
    }
    std::copy(updateExtent, updateExtent + 6, sampling.outputExtent.begin());
    sampling.sampleCount = SlabNumberOfSlices;
    sampling.sampleSpacing = SlabSliceSpacingFraction;
    sampling.mode = SlabMode == VTK_IMAGE_SLAB_MIN   ? SlabBlend::Minimum
                    : SlabMode == VTK_IMAGE_SLAB_MAX ? SlabBlend::Maximum
                                                     : SlabBlend::Mean;
    sampling.trapezoid = SlabTrapezoidIntegration != 0;
    sampling.linear = interpolation == VTK_LINEAR_INTERPOLATION;
    // Reslice sets the interpolator's tolerance from its border, as VTK's path reads it.
    sampling.tolerance = imageInterpolator->GetTolerance();
    sampling.background = float(BackgroundColor[0]);
    if (!sampleSlab(input, sampling, output))
        return Superclass::RequestData(request, inputVector, outputVector);
    ++ownRuns;
    ++runsInProcess;
    return 1;
}

} // namespace render::core::slab
