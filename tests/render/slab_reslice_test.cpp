/*
 * Checks SlabResliceToColors against VTK's own vtkImageResliceToColors on synthetic volumes. A
 * generated volume and a list of planes go through one shared filter setup for both classes, and
 * the two output images are then compared pixel by pixel. A run counter on the filter shows
 * whether its own sampler or VTK's path made the image, so a silent fallback can't pass as
 * agreement. Further tests compare the vector path with the scalar path bit for bit, and check the
 * settings for which the filter must leave the work to VTK.
 */
#include "render/core/slab_reslice.h"

#include <gtest/gtest.h>

#include <vtkImageData.h>
#include <vtkImageResliceToColors.h>
#include <vtkMatrix4x4.h>
#include <vtkPointData.h>
#include <vtkSmartPointer.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

using render::core::slab::SlabResliceToColors;

namespace {

// An odd-sized volume of noisy values with structure (a ramp and a bright blob), so every
// sample position and every combination shows in the result.
template <class T>
vtkSmartPointer<vtkImageData> makeVolume(int scalarType, std::array<int, 3> dims, double lo, double hi)
{
    // T must be the C++ type that scalarType names, because the voxels are written through a raw T
    // pointer.
    auto image = vtkSmartPointer<vtkImageData>::New();
    image->SetDimensions(dims.data());
    // Three different spacings and a nonzero origin, so that swapped axes or a dropped origin
    // would change the result.
    image->SetSpacing(0.7, 0.9, 1.3);
    image->SetOrigin(-3.0, 2.0, 5.0);
    image->AllocateScalars(scalarType, 1);
    auto* voxels = static_cast<T*>(image->GetScalarPointer());
    // A fixed seed gives the same volume on each run; the unsigned arithmetic below wraps modulo
    // 2^32 by definition.
    std::uint32_t state = 12345u;
    const double span = hi - lo;
    for (int k = 0; k < dims[2]; ++k)
        for (int j = 0; j < dims[1]; ++j)
            for (int i = 0; i < dims[0]; ++i) {
                state = state * 1664525u + 1013904223u;
                // The upper 24 bits divided by 2^24 give a value from 0 up to but not including 1.
                const double noise = double(state >> 8) / double(1u << 24);
                const double di = i - dims[0] / 2.0, dj = j - dims[1] / 2.0, dk = k - dims[2] / 3.0;
                const double blob = std::exp(-(di * di + dj * dj + dk * dk) / 30.0);
                // The weights 0.15, 0.35 and 0.5 add up to 1 and each term lies between 0 and 1,
                // so the value stays between lo and hi and the cast to T can't overflow. The
                // ramp's largest fraction for 37 x 29 x 23 voxels is (36 + 2 * 22) / (37 + 2 * 23)
                // = 80 / 83.
                const double value = lo + span * (0.15 * noise + 0.35 * double(i + 2 * k) / (dims[0] + 2 * dims[2])
                                                  + 0.5 * blob);
                // VTK stores x fastest, then y, then z; the index is widened to 64 bits before it
                // is multiplied.
                voxels[(std::int64_t(k) * dims[1] + j) * dims[0] + i] = T(value);
            }
    return image;
}

// Reslice axes: the columns are the slice's x, y and normal directions, and its centre.
vtkSmartPointer<vtkMatrix4x4> axes(const std::array<double, 3>& x, const std::array<double, 3>& y,
                                   const std::array<double, 3>& centre)
{
    // The normal is the cross product of x and y: the coronal plane's (1, 0, 0) and (0, 0, 1) give
    // (0, -1, 0). Where x and y aren't exactly perpendicular, as in "oblique", it comes out
    // slightly shorter than 1; both filters get the same matrix, so they stay comparable.
    const std::array<double, 3> z{x[1] * y[2] - x[2] * y[1], x[2] * y[0] - x[0] * y[2], x[0] * y[1] - x[1] * y[0]};
    auto matrix = vtkSmartPointer<vtkMatrix4x4>::New();
    for (int r = 0; r < 3; ++r) {
        matrix->SetElement(r, 0, x[size_t(r)]);
        matrix->SetElement(r, 1, y[size_t(r)]);
        matrix->SetElement(r, 2, z[size_t(r)]);
        matrix->SetElement(r, 3, centre[size_t(r)]);
    }
    return matrix;
}

// The vector must not be zero, since 0 / 0 would put NaN into the axes.
std::array<double, 3> normalised(std::array<double, 3> v)
{
    const double length = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
    return {v[0] / length, v[1] / length, v[2] / length};
}

// One output image's geometry. Pixel i of a row lies at corner[0] + i * pixel, so 41 pixels of
// 0.61 starting at -12.3 end at -12.3 + 40 * 0.61 = 12.1.
struct Plane {
    std::string name;
    vtkSmartPointer<vtkMatrix4x4> axes;
    std::array<int, 2> size;    // output pixels
    double pixel;               // output spacing in plane
    std::array<double, 2> corner; // first pixel's centre, in slice coordinates
    double sliceSpacing;        // between slab samples
    bool partlyOutside;         // some pixels fall outside the volume altogether
};

// Declared here for the comparison templates; the definition is in the same unnamed namespace,
// reopened further down.
std::vector<Plane> testPlanes();

// The reslice filter as the reslice mapper sets it up for a slab of float values.
template <class Reslice>
vtkSmartPointer<Reslice> configure(vtkImageData* input, const Plane& plane, int samples, int slabMode, bool linear,
                                   bool trapezoid)
{
    // One template sets up both filter classes, so a difference between their images comes from
    // the sampling and not from the settings.
    auto reslice = vtkSmartPointer<Reslice>::New();
    reslice->SetInputData(input);
    reslice->SetResliceAxes(plane.axes);
    // Extents are inclusive: 41 pixels are 0 to 40.
    reslice->SetOutputExtent(0, plane.size[0] - 1, 0, plane.size[1] - 1, 0, 0);
    // The third spacing has no effect on the single output slice's position; it is the distance
    // between slab samples.
    reslice->SetOutputSpacing(plane.pixel, plane.pixel, plane.sliceSpacing);
    reslice->SetOutputOrigin(plane.corner[0], plane.corner[1], 0.0);
    // Bypassing the colour mapping makes the output the resliced values as floats, which compare()
    // relies on.
    reslice->SetBypass(1);
    reslice->OptimizationOff();
    reslice->SetInterpolationMode(linear ? VTK_RESLICE_LINEAR : VTK_RESLICE_NEAREST);
    reslice->SetSlabMode(slabMode);
    reslice->SetSlabNumberOfSlices(samples);
    reslice->SetSlabTrapezoidIntegration(trapezoid);
    // Marks pixels outside the volume. It is far below the lowest voxel value used here, -1024,
    // and exactly representable as a float, so compare() can test for it with ==. Change it in
    // both places together.
    reslice->SetBackgroundColor(-9999.5, 0.0, 0.0, 0.0);
    reslice->Update();
    return reslice;
}

struct Difference {
    double maximum = 0.0;
    long mismatchedBackground = 0;
    long background = 0;
    long inside = 0;
};

// Sorts pixels into background and inside by the VTK image alone, so the two counts add up to the
// number of points. A pixel that is background in just one image raises the mismatch count and
// also the maximum, by roughly the size of the background value.
Difference compare(vtkImageData* vtk, vtkImageData* own)
{
    Difference d;
    const vtkIdType n = vtk->GetNumberOfPoints();
    EXPECT_EQ(own->GetNumberOfPoints(), n);
    EXPECT_EQ(own->GetScalarType(), VTK_FLOAT);
    EXPECT_EQ(vtk->GetScalarType(), VTK_FLOAT);
    const auto* a = static_cast<const float*>(vtk->GetScalarPointer());
    const auto* b = static_cast<const float*>(own->GetScalarPointer());
    for (vtkIdType i = 0; i < n; ++i) {
        const bool aBackground = a[i] == -9999.5f;
        if (aBackground != (b[i] == -9999.5f))
            ++d.mismatchedBackground;
        (aBackground ? d.background : d.inside) += 1;
        d.maximum = std::max(d.maximum, double(std::fabs(a[i] - b[i])));
    }
    return d;
}

const char* modeName(int mode)
{
    return mode == VTK_IMAGE_SLAB_MIN ? "min" : mode == VTK_IMAGE_SLAB_MAX ? "max" : "mean";
}

// Runs 24 combinations on each plane: 3 sample counts, 2 interpolations, and 4 mode settings (min,
// max, and mean with and without trapezoid weighting). With 10 planes that makes 240 image pairs
// per volume.
template <class T>
void expectSameAsVtk(int scalarType, double lo, double hi)
{
    const std::array<int, 3> dims{37, 29, 23};
    auto volume = makeVolume<T>(scalarType, dims, lo, hi);
    for (const Plane& plane : testPlanes())
        for (const int samples : {2, 3, 8})
            for (const int mode : {VTK_IMAGE_SLAB_MIN, VTK_IMAGE_SLAB_MAX, VTK_IMAGE_SLAB_MEAN})
                for (const bool linear : {true, false})
                    for (const bool trapezoid : {true, false}) {
                        // Trapezoid weighting halves the first and last sample of a sum or mean
                        // and means nothing for min and max, so those modes run once.
                        if (mode != VTK_IMAGE_SLAB_MEAN && !trapezoid)
                            continue;
                        SCOPED_TRACE(testing::Message() << plane.name << ", " << samples << " samples, "
                                                        << modeName(mode) << (linear ? ", linear" : ", nearest")
                                                        << (trapezoid ? ", trapezoid" : ""));
                        auto vtk = configure<vtkImageResliceToColors>(volume, plane, samples, mode, linear, trapezoid);
                        auto own = configure<SlabResliceToColors>(volume, plane, samples, mode, linear, trapezoid);
                        // Without this the filter could hand the work to VTK and the comparison
                        // would hold trivially. A failure ends the function, skipping the
                        // remaining combinations.
                        ASSERT_EQ(own->ownSamplerRuns(), 1) << "the own sampler made this image";
                        const Difference d = compare(vtk->GetOutput(), own->GetOutput());
                        EXPECT_EQ(d.mismatchedBackground, 0);
                        // Both sum the same samples in the same order; only float rounding may differ.
                        EXPECT_LE(d.maximum, 1e-4 * std::max(std::fabs(lo), std::fabs(hi)));
                        // Guards against a plane that misses the volume, where two images of pure
                        // background would agree.
                        EXPECT_GT(d.inside, 100);
                        // A new plane must carry the right partlyOutside flag, as both branches
                        // check it.
                        if (plane.partlyOutside)
                            EXPECT_GT(d.background, 50);
                        else
                            EXPECT_EQ(d.background, 0);
                    }
}

// The vector path (four pixels at a time) gives the scalar path's bits, for the voxel types it
// gathers, on every oblique plane.
template <class T>
void expectVectorSameAsScalar(int scalarType, double lo, double hi)
{
    // Linear interpolation with 7 samples throughout; nearest is not part of this comparison.
    auto volume = makeVolume<T>(scalarType, {37, 29, 23}, lo, hi);
    for (const Plane& plane : testPlanes())
        for (const int mode : {VTK_IMAGE_SLAB_MIN, VTK_IMAGE_SLAB_MAX, VTK_IMAGE_SLAB_MEAN})
            for (const bool trapezoid : {true, false}) {
                SCOPED_TRACE(testing::Message() << plane.name << ", " << modeName(mode) << (trapezoid ? ", trapezoid" : ""));
                // The switch is static and so shared by all instances. configure() runs the filter
                // before it returns, so the scalar image is finished when the path is switched
                // back on, and the path is on again before an assertion can leave the function.
                SlabResliceToColors::setVectorPathEnabled(false);
                auto scalar = configure<SlabResliceToColors>(volume, plane, 7, mode, true, trapezoid);
                SlabResliceToColors::setVectorPathEnabled(true);
                auto vector = configure<SlabResliceToColors>(volume, plane, 7, mode, true, trapezoid);
                ASSERT_EQ(scalar->ownSamplerRuns(), 1);
                ASSERT_EQ(vector->ownSamplerRuns(), 1);
                vtkImageData* a = scalar->GetOutput();
                vtkImageData* b = vector->GetOutput();
                ASSERT_EQ(a->GetNumberOfPoints(), b->GetNumberOfPoints());
                // Comparing bytes is stricter than comparing floats: 0.0 and -0.0 would count as
                // different.
                EXPECT_EQ(std::memcmp(a->GetScalarPointer(), b->GetScalarPointer(),
                                      size_t(a->GetNumberOfPoints()) * sizeof(float)),
                          0);
            }
}

} // namespace

TEST(SlabReslice, ShortVolumeMatchesVtkSlabs)
{
    expectSameAsVtk<std::int16_t>(VTK_SHORT, -1024.0, 2000.0);
}

TEST(SlabReslice, FloatAndByteVolumesMatchVtkSlabs)
{
    expectSameAsVtk<float>(VTK_FLOAT, -3.5, 12.25);
    expectSameAsVtk<std::uint8_t>(VTK_UNSIGNED_CHAR, 0.0, 255.0);
}

TEST(SlabReslice, VectorPathGivesTheScalarPathsBits)
{
    // Without the vector path there is nothing to compare the scalar path with, so the test is
    // skipped instead of passing emptily.
    if (!SlabResliceToColors::vectorPathAvailable())
        GTEST_SKIP() << "no AVX2 on this processor";
    expectVectorSameAsScalar<std::int16_t>(VTK_SHORT, -1024.0, 3000.0);
    // Voxels near the blob's centre exceed 41000, beyond the signed 16-bit limit of 32767, so
    // reading them as signed would turn them negative and show up.
    expectVectorSameAsScalar<std::uint16_t>(VTK_UNSIGNED_SHORT, 0.0, 65535.0);
    expectVectorSameAsScalar<float>(VTK_FLOAT, -1024.0, 3071.0);
}

namespace {

// The planes the comparisons run on; slice coordinates are the input's physical coordinates.
std::vector<Plane> testPlanes()
{
    // The centre of voxel (18, 14, 11), the middle of the 37 x 29 x 23 volume: (9.6, 14.6, 19.3).
    // A change to the volume's size, spacing or origin has to be carried over here.
    const std::array<double, 3> centre{-3.0 + 0.7 * 18, 2.0 + 0.9 * 14, 5.0 + 1.3 * 11};
    // Initialisers follow the field order of Plane. The axial rows run from 9.6 - 12.3 = -2.7 to
    // 9.6 + 12.1 = 21.7, within the volume's x range of -3 to 22.2. In the last entry the centre
    // moves 14 to the right, so its rows run from 13.9 to about 35 and leave the volume.
    return {
        {"axial", axes({1, 0, 0}, {0, 1, 0}, centre), {41, 33}, 0.61, {-12.3, -11.7}, 1.3, false},
        {"coronal", axes({1, 0, 0}, {0, 0, 1}, centre), {23, 19}, 1.07, {-12.5, -9.6}, 0.9, false},
        {"sagittal", axes({0, 1, 0}, {0, 0, 1}, centre), {29, 35}, 0.83, {-12.0, -14.1}, 0.7, false},
        {"oblique", axes(normalised({1, 0.3, -0.2}), normalised({-0.25, 1, 0.35}), centre), {41, 35}, 0.5,
         {-10.0, -8.5}, 0.95, false},
        // Shifted half out of the volume in plane, and tilted so the slab leaves it at one side.
        {"oblique partly outside",
         axes(normalised({0.9, -0.4, 0.3}), normalised({0.4, 0.9, 0.05}), {centre[0] + 9.0, centre[1], 5.0 + 1.3 * 2}),
         {43, 37}, 0.77, {-8.1, -16.4}, 1.1, true},
        // Rows along the input's x axis, the plane tilted about them; and tilted about its columns.
        {"tilted about the rows", axes({1, 0, 0}, normalised({0, 1, 0.45}), centre), {39, 31}, 0.55, {-11.0, -9.0}, 1.05,
         false},
        {"tilted about the rows, partly outside", axes({0, 1, 0}, normalised({-0.5, 0, 1}), {centre[0] + 9.0, centre[1] - 4.0, centre[2]}),
         {37, 41}, 0.71, {-13.2, -15.5}, 0.85, true},
        {"tilted about the columns", axes(normalised({1, 0, -0.6}), {0, 1, 0}, centre), {35, 29}, 0.6, {-9.5, -8.0},
         1.15, false},
        {"tilted about the columns, partly outside",
         axes(normalised({0, 1, 0.7}), {1, 0, 0}, {centre[0] - 8.0, centre[1] + 7.0, centre[2]}), {33, 39}, 0.74,
         {-12.5, -14.0}, 0.9, true},
        {"axial at the last slice, off to one side", axes({1, 0, 0}, {0, 1, 0}, {centre[0] + 14.0, centre[1], 5.0 + 1.3 * 21}),
         {33, 25}, 0.66, {-9.7, -8.2}, 1.3, true},
    };
}

} // namespace

// Thin slices, colour output and cubic interpolation are VTK's own path, unchanged.
TEST(SlabReslice, LeavesEverythingButFloatSlabsToVtk)
{
    auto volume = makeVolume<std::int16_t>(VTK_SHORT, {9, 8, 7}, 0.0, 100.0);
    // Rows start at x = -4, before the volume's first voxel at -3, so the images hold background
    // as well as volume pixels.
    const Plane plane{"axial", axes({1, 0, 0}, {0, 1, 0}, {0.0, 5.0, 9.0}), {11, 9}, 0.8, {-4.0, -3.0}, 1.3, false};
    struct Case {
        const char* name;
        int samples;
        bool bypass;
        int interpolation;
    };
    // Each case departs from a float slab in one respect: a single sample, colour mapping left on,
    // or cubic interpolation.
    for (const Case& c : {Case{"thin slice", 1, true, VTK_RESLICE_LINEAR}, Case{"colours", 4, false, VTK_RESLICE_LINEAR},
                          Case{"cubic", 4, true, VTK_RESLICE_CUBIC}}) {
        SCOPED_TRACE(c.name);
        auto own = vtkSmartPointer<SlabResliceToColors>::New();
        auto vtk = vtkSmartPointer<vtkImageResliceToColors>::New();
        // Both filters are set up through the base class pointer, so they receive the same calls
        // in the same order.
        for (vtkImageResliceToColors* reslice : {static_cast<vtkImageResliceToColors*>(own), vtk.Get()}) {
            reslice->SetInputData(volume);
            reslice->SetResliceAxes(plane.axes);
            reslice->SetOutputExtent(0, plane.size[0] - 1, 0, plane.size[1] - 1, 0, 0);
            reslice->SetOutputSpacing(plane.pixel, plane.pixel, plane.sliceSpacing);
            reslice->SetOutputOrigin(plane.corner[0], plane.corner[1], 0.0);
            reslice->SetBypass(c.bypass);
            reslice->OptimizationOff();
            reslice->SetInterpolationMode(c.interpolation);
            reslice->SetSlabNumberOfSlices(c.samples);
            reslice->Update();
        }
        // Zero runs show that VTK's path made the image, not that the own sampler happened to
        // match it.
        EXPECT_EQ(own->ownSamplerRuns(), 0);
        // Checked first, because the byte count below is taken from one image and applied to both.
        ASSERT_EQ(own->GetOutput()->GetScalarType(), vtk->GetOutput()->GetScalarType());
        // The scalar size is per component, so it is multiplied by the component count: the thin
        // slice has 11 * 9 = 99 points of one 4-byte float, 396 bytes.
        const vtkIdType bytes =
            own->GetOutput()->GetNumberOfPoints() * own->GetOutput()->GetScalarSize()
            * own->GetOutput()->GetNumberOfScalarComponents();
        EXPECT_EQ(std::memcmp(own->GetOutput()->GetScalarPointer(), vtk->GetOutput()->GetScalarPointer(), size_t(bytes)), 0);
    }
}
