#pragma once

#include <vtkImageResliceToColors.h>

#include <array>
#include <atomic>

class vtkImageData;

namespace render::core::slab {

// How the samples across a slab are combined; the numbers are VTK's slab modes.
enum class SlabBlend : int { Minimum = 0, Maximum = 1, Mean = 2 };

// Everything the slab sampler needs, in input index space: output voxel (i, j, k) lies at
// input continuous index origin + i * xAxis + j * yAxis + k * zAxis, and its samples at
// that point plus (s - (sampleCount - 1) / 2) * sampleSpacing * zAxis for s = 0 .. sampleCount - 1.
struct SlabSampling {
    std::array<double, 3> xAxis{};
    std::array<double, 3> yAxis{};
    std::array<double, 3> zAxis{};
    std::array<double, 3> origin{};
    std::array<int, 6> outputExtent{};
    int sampleCount = 2;
    double sampleSpacing = 1.0;
    SlabBlend mode = SlabBlend::Mean;
    bool trapezoid = true;   // mean: the two end samples count half
    bool linear = true;      // trilinear; nearest voxel otherwise
    double tolerance = 7.62939453125e-06; // how far outside the voxel grid a sample still counts
    float background = 0.0f; // where no sample falls inside
};

// Samples a one-component image into `output` (float, one component, the sampling's output
// extent, allocated by the caller), rows spread over threads. Out-of-grid samples are left out
// of a pixel's combination as VTK's reslice leaves them out. False, and nothing written, for
// a scalar type VTK does not name or a malformed image.
bool sampleSlab(vtkImageData* input, const SlabSampling& sampling, vtkImageData* output);

// vtkImageResliceToColors whose thick slabs of float output (the reslice mapper's separate
// window/level mode) go through sampleSlab instead of VTK's per-sample generic path; the
// results agree to rounding. Everything else (thin slices, colour output, transforms,
// stencils, cubic interpolation, summed slabs) stays VTK's.
class SlabResliceToColors : public vtkImageResliceToColors {
public:
    static SlabResliceToColors* New();
    vtkTypeMacro(SlabResliceToColors, vtkImageResliceToColors);

    // Executions that took the own sampler, by this filter and by all in the process; for tests.
    long ownSamplerRuns() const { return ownRuns.load(); }
    static long ownSamplerRunsInProcess();
    // On by default; off sends every slab through VTK's path, for side-by-side benchmarks.
    static void setOwnSamplerEnabled(bool enabled);
    // Whether oblique slabs take four pixels at a time (AVX2 processors), and a switch that keeps
    // them scalar; the two give the same bits, which tests check.
    static bool vectorPathAvailable();
    static void setVectorPathEnabled(bool enabled);

protected:
    SlabResliceToColors() = default;
    ~SlabResliceToColors() override = default;

    int RequestData(vtkInformation* request, vtkInformationVector** inputVector,
                    vtkInformationVector* outputVector) override;

private:
    SlabResliceToColors(const SlabResliceToColors&) = delete;
    void operator=(const SlabResliceToColors&) = delete;

    std::atomic<long> ownRuns{0};
};

} // namespace render::core::slab
