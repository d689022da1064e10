// The resampler's voxels against a plain trilinear reference computed here in double precision:
// small images of every common sample type, shifted by fractions of a pixel and spaced unevenly,
// so the fast row loops, their edges and the rounding are all checked value by value.

#include "render/cache/volume_resample.h"

#include <gtest/gtest.h>

#include <vtkDataArray.h>
#include <vtkImageData.h>
#include <vtkPointData.h>
#include <vtkSmartPointer.h>
#include <vtkType.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

using render::cache::StackLayout;

namespace {

constexpr int kColumns = 13;
constexpr int kRows = 9;

vtkSmartPointer<vtkImageData> makeImage(int scalarType, int components, int columns, int rows, std::mt19937& random,
                                        double low, double high)
{
    auto image = vtkSmartPointer<vtkImageData>::New();
    image->SetDimensions(columns, rows, 1);
    image->AllocateScalars(scalarType, components);
    std::uniform_real_distribution<double> value(low, high);
    for (int j = 0; j < rows; ++j)
        for (int i = 0; i < columns; ++i)
            for (int c = 0; c < components; ++c)
                image->SetScalarComponentFromDouble(i, j, 0, c, std::round(value(random)));
    return image;
}

// What the grid should hold at (i, j, slice): linear between the images around the slice, each
// sampled bilinearly, the background outside an image; across a gap wider than three slices the
// image within half a slice, else the background.
double expected(const StackLayout& layout, const std::vector<vtkImageData*>& images, double background, int i, int j,
                int slice, int c)
{
    const auto sample = [&](size_t k, int x, int y) {
        return x < 0 || y < 0 || x >= kColumns || y >= kRows ? background
                                                             : images[k]->GetScalarComponentAsDouble(x, y, 0, c);
    };
    const auto bilinear = [&](size_t k) {
        const double x = i - layout.sourceIndex[k][0];
        const double y = j - layout.sourceIndex[k][1];
        const int x0 = int(std::floor(x));
        const int y0 = int(std::floor(y));
        const double fx = x - x0;
        const double fy = y - y0;
        return (1 - fy) * ((1 - fx) * sample(k, x0, y0) + fx * sample(k, x0 + 1, y0))
               + fy * ((1 - fx) * sample(k, x0, y0 + 1) + fx * sample(k, x0 + 1, y0 + 1));
    };
    size_t k = 0;
    while (k + 1 < layout.sourceIndex.size() && layout.sourceIndex[k + 1][2] <= slice)
        ++k;
    if (k + 1 == layout.sourceIndex.size() || layout.sourceIndex[k][2] >= slice)
        return bilinear(k);
    const double gap = layout.sourceIndex[k + 1][2] - layout.sourceIndex[k][2];
    if (gap > 3.05) {
        if (slice - layout.sourceIndex[k][2] <= 0.5)
            return bilinear(k);
        return layout.sourceIndex[k + 1][2] - slice <= 0.5 ? bilinear(k + 1) : background;
    }
    const double t = (slice - layout.sourceIndex[k][2]) / gap;
    return (1 - t) * bilinear(k) + t * bilinear(k + 1);
}

struct ResampleCase {
    std::string name;
    int scalarType;
    int components;
    double low;
    double high;
    int extraColumns;
    int extraRows;
    int slices;
    std::vector<std::array<double, 3>> sourceIndex;
};

} // namespace

TEST(VolumeResample, GridVoxelsMatchTrilinearSamplingOfTheImages)
{
    const std::vector<ResampleCase> cases = {
        // A gantry tilt: every image shifted down by a growing fraction of a row.
        {"tilt rows, int16", VTK_SHORT, 1, -1024, 3000, 0, 3, 4, {{0, 0, 0}, {0, 0.7, 1}, {0, 1.4, 2}, {0, 2.1, 3}}},
        // Shifts along both axes, the grid reaching past every image's left and right edges.
        {"shift both, uint16", VTK_UNSIGNED_SHORT, 1, 0, 4095, 3, 2, 4,
         {{2.6, 0, 0}, {1.3, 0.4, 1}, {0, 1.8, 2}, {0.5, 1.2, 3}}},
        // Uneven spacing: a gap of two and a half steps, slices blended between images.
        {"gap, float", VTK_FLOAT, 1, -500, 500, 0, 0, 7, {{0, 0, 0}, {0, 0, 1}, {0, 0, 3.5}, {0, 0, 4.5}, {0, 0, 6}}},
        {"gap and shift, uint8 RGB", VTK_UNSIGNED_CHAR, 3, 0, 255, 1, 1, 5,
         {{0.25, 0.75, 0}, {0, 0, 1.6}, {0.5, 0.5, 4}}},
        {"gap and shift, int32", VTK_INT, 1, -70000, 70000, 1, 0, 4, {{0.3, 0, 0}, {0, 0, 2.5}, {0.6, 0, 3}}},
        {"whole-pixel shift, int8", VTK_SIGNED_CHAR, 1, -128, 127, 2, 1, 3, {{2, 0, 0}, {0, 1, 1}, {1, 0, 2}}},
        // Gaps too wide to bridge (two stations; one image far off): empty slices between, the
        // slices within half a step of an image taking it, shifted and off the grid.
        {"wide gaps, int16", VTK_SHORT, 1, -1024, 3000, 1, 0, 16,
         {{0, 0, 0}, {0, 0, 1}, {0.4, 0, 5.3}, {0, 0, 6}, {0, 0, 9}, {0, 0, 15}}},
        {"wide gap, uint8 RGB", VTK_UNSIGNED_CHAR, 3, 0, 255, 0, 0, 8, {{0, 0, 0}, {0, 0, 3.5}, {0, 0, 7.6}}},
    };
    for (const ResampleCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::mt19937 random(7);
        std::vector<vtkSmartPointer<vtkImageData>> owned;
        std::vector<vtkImageData*> images;
        for (size_t k = 0; k < c.sourceIndex.size(); ++k) {
            owned.push_back(makeImage(c.scalarType, c.components, kColumns, kRows, random, c.low, c.high));
            images.push_back(owned.back());
        }
        StackLayout layout;
        layout.resampled = true;
        layout.extraColumns = c.extraColumns;
        layout.extraRows = c.extraRows;
        layout.columns = kColumns + c.extraColumns;
        layout.rows = kRows + c.extraRows;
        layout.slices = c.slices;
        layout.sourceIndex = c.sourceIndex;
        auto volume = vtkSmartPointer<vtkImageData>::New();
        volume->SetDimensions(layout.columns, layout.rows, layout.slices);
        volume->AllocateScalars(c.scalarType, c.components);
        render::cache::resampleStack(layout, images, volume, 3);

        double background = 0.0;
        if (c.components == 1) {
            background = images[0]->GetScalarComponentAsDouble(0, 0, 0, 0);
            for (int j = 0; j < kRows; ++j)
                for (int i = 0; i < kColumns; ++i)
                    background = std::min(background, images[0]->GetScalarComponentAsDouble(i, j, 0, 0));
        }
        const bool integral = c.scalarType != VTK_FLOAT;
        for (int s = 0; s < layout.slices; ++s)
            for (int j = 0; j < layout.rows; ++j)
                for (int i = 0; i < layout.columns; ++i)
                    for (int comp = 0; comp < c.components; ++comp) {
                        const double want = expected(layout, images, background, i, j, s, comp);
                        const double got = volume->GetScalarComponentAsDouble(i, j, s, comp);
                        // Integers round to the nearest value; single precision carries the sums.
                        ASSERT_NEAR(got, integral ? std::round(want) : want, integral ? 1.0 : 1e-3)
                            << "voxel " << i << ", " << j << ", " << s << " component " << comp;
                        if (integral && std::abs(want - std::round(want)) < 0.45)
                            ASSERT_EQ(got, std::round(want)) << "voxel " << i << ", " << j << ", " << s;
                    }
    }
}

TEST(VolumeResample, ImagesOnGridSlicesAreDecodedInPlaceAndKept)
{
    // Images at grid slices 0, 1, 3 and 4: slice 2 lies between two of them.
    StackLayout layout;
    layout.resampled = true;
    layout.columns = kColumns;
    layout.rows = kRows;
    layout.slices = 5;
    layout.sourceIndex = {{0, 0, 0}, {0, 0, 1}, {0, 0, 3.0004}, {0, 0, 4}};
    EXPECT_EQ(render::cache::slicesTakenWhole(layout), (std::vector<int>{0, 1, 3, 4}));

    // Not whole slices: a shifted image, a grid wider than the images, an image between slices.
    StackLayout shifted = layout;
    shifted.sourceIndex[1] = {0, 0.5, 1};
    EXPECT_EQ(render::cache::slicesTakenWhole(shifted), (std::vector<int>{0, -1, 3, 4}));
    StackLayout wider = layout;
    wider.extraColumns = 1;
    wider.columns = kColumns + 1;
    EXPECT_EQ(render::cache::slicesTakenWhole(wider), (std::vector<int>(4, -1)));
    StackLayout between = layout;
    between.sourceIndex[2] = {0, 0, 2.5};
    EXPECT_EQ(render::cache::slicesTakenWhole(between), (std::vector<int>{0, 1, -1, 4}));

    // An image whose pixels already are its grid slice stays untouched (its own voxels); the
    // slice between is blended from the two around it.
    auto volume = vtkSmartPointer<vtkImageData>::New();
    volume->SetDimensions(kColumns, kRows, layout.slices);
    volume->AllocateScalars(VTK_SHORT, 1);
    std::mt19937 random(3);
    std::vector<vtkSmartPointer<vtkImageData>> owned;
    std::vector<vtkImageData*> images;
    const std::vector<int> slices = render::cache::slicesTakenWhole(layout);
    for (size_t k = 0; k < slices.size(); ++k) {
        owned.push_back(makeImage(VTK_SHORT, 1, kColumns, kRows, random, 0, 2000));
        // The image viewing its slot of the block, as a decode into the block leaves it.
        auto* slot = static_cast<short*>(volume->GetScalarPointer(0, 0, slices[k]));
        std::copy_n(static_cast<const short*>(owned.back()->GetScalarPointer()), kColumns * kRows, slot);
        auto view = vtkSmartPointer<vtkImageData>::New();
        view->SetDimensions(kColumns, kRows, 1);
        view->AllocateScalars(VTK_SHORT, 1);
        view->GetPointData()->GetScalars()->SetVoidArray(slot, kColumns * kRows, 1);
        owned.push_back(view);
        images.push_back(view);
    }
    render::cache::resampleStack(layout, images, volume, 2);
    for (int j = 0; j < kRows; ++j)
        for (int i = 0; i < kColumns; ++i) {
            const double a = images[1]->GetScalarComponentAsDouble(i, j, 0, 0);
            const double b = images[2]->GetScalarComponentAsDouble(i, j, 0, 0);
            ASSERT_NEAR(volume->GetScalarComponentAsDouble(i, j, 2, 0), std::round(a + (b - a) * (1.0 / 2.0004)), 1.0)
                << i << ", " << j;
            for (size_t k = 0; k < slices.size(); ++k)
                ASSERT_EQ(volume->GetScalarComponentAsDouble(i, j, slices[k], 0),
                          owned[2 * k]->GetScalarComponentAsDouble(i, j, 0, 0));
        }
}

TEST(VolumeResample, ImagesHandedOverAsTheyComeFillTheSameGrid)
{
    // A tilted and gapped series whose images arrive in a shuffled order on several threads, as
    // decodes finish: the grid equals the one filled from all images at once.
    StackLayout layout;
    layout.resampled = true;
    layout.extraRows = 2;
    layout.columns = kColumns;
    layout.rows = kRows + 2;
    layout.slices = 9;
    layout.sourceIndex = {{0, 0, 0}, {0, 0.3, 1}, {0, 0.6, 2}, {0, 1.2, 4}, {0, 1.5, 5}, {0, 1.8, 6}, {0, 2, 8}};
    std::mt19937 random(11);
    std::vector<vtkSmartPointer<vtkImageData>> owned;
    std::vector<vtkImageData*> images;
    for (size_t k = 0; k < layout.sourceIndex.size(); ++k) {
        owned.push_back(makeImage(VTK_SHORT, 1, kColumns, kRows, random, -1024, 2000));
        images.push_back(owned.back());
    }
    const auto newVolume = [&] {
        auto volume = vtkSmartPointer<vtkImageData>::New();
        volume->SetDimensions(layout.columns, layout.rows, layout.slices);
        volume->AllocateScalars(VTK_SHORT, 1);
        return volume;
    };
    const vtkSmartPointer<vtkImageData> whole = newVolume();
    render::cache::resampleStack(layout, images, whole, 1);

    for (const bool firstLast : {false, true}) {
        SCOPED_TRACE(firstLast ? "the first image last" : "the first image early");
        const vtkSmartPointer<vtkImageData> streamed = newVolume();
        const std::shared_ptr<render::cache::GridFill> fill = render::cache::GridFill::create(
            layout, streamed->GetScalarPointer(), VTK_SHORT, 1, layout.columns, layout.rows, kColumns, kRows);
        ASSERT_TRUE(fill);
        // The last image is left for finish() to take.
        std::vector<size_t> order = {3, 1, 5, 2, 4};
        order.insert(order.begin() + (firstLast ? order.size() : 1), 0);
        std::vector<std::thread> threads;
        for (size_t t = 0; t < 3; ++t)
            threads.emplace_back([&, t] {
                for (size_t i = t; i < order.size(); i += 3)
                    fill->add(order[i], owned[order[i]]);
            });
        for (std::thread& thread : threads)
            thread.join();
        ASSERT_TRUE(fill->finish(images, 2));
        for (int s = 0; s < layout.slices; ++s)
            for (int j = 0; j < layout.rows; ++j)
                for (int i = 0; i < layout.columns; ++i)
                    ASSERT_EQ(streamed->GetScalarComponentAsDouble(i, j, s, 0),
                              whole->GetScalarComponentAsDouble(i, j, s, 0))
                        << i << ", " << j << ", " << s;
    }

    // An image of another size is not blended in, and the fill refuses to finish.
    const vtkSmartPointer<vtkImageData> streamed = newVolume();
    const std::shared_ptr<render::cache::GridFill> fill = render::cache::GridFill::create(
        layout, streamed->GetScalarPointer(), VTK_SHORT, 1, layout.columns, layout.rows, kColumns, kRows);
    fill->add(0, owned[0]);
    fill->add(1, makeImage(VTK_SHORT, 1, kColumns + 1, kRows, random, 0, 10));
    EXPECT_FALSE(fill->finish(images, 1));
}
