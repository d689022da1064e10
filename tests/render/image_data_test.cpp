/*
 * Checks an image record that joins two views of one image: fields copied when the record is made,
 * and accessors that ask a callback for the current image on each call. A fake viewport fills the
 * fields, binds the accessors to itself and lets tests swap or clear its image, which shows the
 * two views drifting apart. Expected positions follow from world = origin + direction * (spacing *
 * index), with numbers small enough to work out by hand. Missing images, missing scalars and
 * indices outside the image must give empty results or neutral defaults.
 */
#include "render/core/image_data_vtk.h"

#include <gtest/gtest.h>

#include <vtkImageData.h>
#include <vtkMatrix3x3.h>
#include <vtkNew.h>
#include <vtkSmartPointer.h>

#include <cmath>
#include <string>

using render::core::IImageData;

namespace {

using Vec3 = std::array<double, 3>;

// A 4 x 3 x 2 image of shorts whose value encodes its index: 100 i + 10 j + k.
vtkSmartPointer<vtkImageData> makeImage(bool rotated)
{
    auto image = vtkSmartPointer<vtkImageData>::New();
    image->SetDimensions(4, 3, 2);
    image->SetSpacing(0.5, 0.8, 2.0);
    image->SetOrigin(-10.0, 20.0, 5.0);
    if (rotated) {
        // i along world y, j along world -x, k along z.
        const double direction[9] = {0, -1, 0, 1, 0, 0, 0, 0, 1};
        // VTK takes the nine values row by row, and each column is the world direction of one
        // index axis: the first column is (0, 1, 0), the second (-1, 0, 0).
        image->SetDirectionMatrix(direction);
    }
    // Allocation sizes the block from the dimensions, so it has to follow SetDimensions and
    // precede the writes below.
    image->AllocateScalars(VTK_SHORT, 1);
    // The weights keep every voxel distinct, so swapped indices show up as a wrong value: (2, 1,
    // 0) holds 210, while (1, 2, 0) holds 120.
    for (int k = 0; k < 2; ++k)
        for (int j = 0; j < 3; ++j)
            for (int i = 0; i < 4; ++i)
                image->SetScalarComponentFromDouble(i, j, k, 0, 100 * i + 10 * j + k);
    return image;
}

// Allows a small tolerance because spacings such as 0.8 have no exact binary form and conversions
// add rounding.
void expectNear(const Vec3& actual, const Vec3& expected)
{
    for (int a = 0; a < 3; ++a)
        EXPECT_NEAR(actual[a], expected[a], 1e-9) << "axis " << a;
}

// A stand-in for a viewport: the record's accessors read whatever it shows now.
struct FakeViewport {
    vtkSmartPointer<vtkImageData> shown;

    IImageData imageData()
    {
        IImageData record;
        render::core::fillImageDataGeometry(record, shown);
        // The callback captures the viewport, not the image, so a later change of the shown image
        // is seen by records already made. In return the viewport must outlive each use of the
        // record and of its copies.
        render::core::bindImageDataAccessors(record, [this] { return shown.Get(); });
        return record;
    }
};

TEST(ImageData, SnapshotAndAccessorsOfAnAxisAlignedImage)
{
    FakeViewport viewport{makeImage(false)};
    const IImageData record = viewport.imageData();
    EXPECT_EQ(record.dimensions, (std::array<int, 3>{4, 3, 2}));
    expectNear(record.spacing, {0.5, 0.8, 2.0});
    expectNear(record.origin, {-10.0, 20.0, 5.0});
    EXPECT_EQ(record.direction, (std::array<double, 9>{1, 0, 0, 0, 1, 0, 0, 0, 1}));

    // Continuous indices, not rounded.
    expectNear(*record.indexToWorld({1.5, 2.0, 1.0}), {-10.0 + 0.75, 20.0 + 1.6, 7.0});
    expectNear(*record.worldToIndex({-10.0 + 0.75, 20.0 + 1.6, 7.0}), {1.5, 2.0, 1.0});
    // -0.2 mm from the origin divided by 0.5 gives -0.4: a point outside the image still gets its
    // index, neither clamped nor refused.
    expectNear(*record.worldToIndex({-10.2, 20.0, 5.0}), {-0.4, 0.0, 0.0});
}

TEST(ImageData, DirectionMatrixMapsEachAxis)
{
    FakeViewport viewport{makeImage(true)};
    const IImageData record = viewport.imageData();
    // The i axis first, then j, then k.
    EXPECT_EQ(record.direction, (std::array<double, 9>{0, 1, 0, -1, 0, 0, 0, 0, 1}));
    // The live getter has to use the same axis-by-axis order as the copied field, which is the
    // transpose of VTK's row order.
    EXPECT_EQ(record.getDirection(), record.direction);
    // One step along i moves 0.5 mm along world y; one along j moves 0.8 mm along -x.
    expectNear(*record.indexToWorld({1, 0, 0}), {-10.0, 20.5, 5.0});
    expectNear(*record.indexToWorld({0, 1, 0}), {-10.8, 20.0, 5.0});
    // Round trips for a fractional index, the last voxel and a point outside the image.
    // Transposing the matrix in only one of the two conversions would negate i and j here.
    for (const Vec3& index : {Vec3{0.25, 1.5, 0.5}, Vec3{3, 2, 1}, Vec3{-1, 7, 2.5}})
        expectNear(*record.worldToIndex(*record.indexToWorld(index)), index);
}

struct ScalarCase {
    std::string name;
    int i, j, k;
    // Empty where the index lies outside the image.
    std::optional<double> value;
};

TEST(ImageData, ScalarValueInsideTheImageOnly)
{
    // Each lower bound is 0 and each upper bound excludes the dimension itself, so (3, 2, 1) is
    // the last voxel of a 4 x 3 x 2 image.
    const ScalarCase cases[] = {{"First", 0, 0, 0, 0.0},
                                {"Last", 3, 2, 1, 321.0},
                                {"Inner", 2, 1, 0, 210.0},
                                {"NegativeI", -1, 0, 0, std::nullopt},
                                {"NegativeK", 0, 0, -1, std::nullopt},
                                {"IAtDimension", 4, 0, 0, std::nullopt},
                                {"JAtDimension", 0, 3, 0, std::nullopt},
                                {"KAtDimension", 0, 0, 2, std::nullopt}};
    FakeViewport viewport{makeImage(false)};
    const IImageData record = viewport.imageData();
    for (const ScalarCase& c : cases) {
        SCOPED_TRACE(c.name);
        // An empty optional equals only another empty one. As the first voxel really holds 0, a
        // plain 0 could not stand for "outside".
        EXPECT_EQ(record.getScalarValue(c.i, c.j, c.k), c.value);
    }
}

TEST(ImageData, IndicesCountFromTheFirstVoxelWhateverTheExtent)
{
    auto image = vtkSmartPointer<vtkImageData>::New();
    // 3 x 2 x 1 voxels whose own indices start at (10, 0, 4) instead of zero.
    image->SetExtent(10, 12, 0, 1, 4, 4);
    image->SetSpacing(2.0, 1.0, 1.0);
    image->SetOrigin(0.0, 0.0, 0.0);
    image->AllocateScalars(VTK_FLOAT, 1);
    // VTK addresses voxels by extent, so this writes the first voxel, which the record reads as
    // (0, 0, 0).
    image->SetScalarComponentFromDouble(10, 0, 4, 0, 7.5);
    FakeViewport viewport{image};
    const IImageData record = viewport.imageData();
    EXPECT_EQ(record.getScalarValue(0, 0, 0), 7.5);
    // The record's origin is the position of the first voxel, not VTK's origin: 10 * 2.0 = 20
    // along x and 4 * 1.0 = 4 along z.
    expectNear(record.origin, {20.0, 0.0, 4.0});
    expectNear(*record.indexToWorld({0, 0, 0}), record.origin);
    // (22 - 20) / 2.0 = 1 along i, counted from the first voxel.
    expectNear(*record.worldToIndex({22.0, 1.0, 4.0}), {1.0, 1.0, 0.0});
}

TEST(ImageData, AccessorsFollowTheViewportsCurrentImage)
{
    FakeViewport viewport{makeImage(false)};
    const IImageData record = viewport.imageData();
    const IImageData copy = record; // copies read the live image too

    // The viewport clears its image: the accessors answer as without image data, while the
    // snapshot fields keep what was shown when the record was made.
    viewport.shown = nullptr;
    for (const IImageData* r : {&record, &copy}) {
        EXPECT_FALSE(r->worldToIndex({0, 0, 0}).has_value());
        EXPECT_FALSE(r->indexToWorld({0, 0, 0}).has_value());
        // Without an image, spacing and direction fall back to neutral values and the dimensions
        // to zero, while conversions and voxel reads come back empty.
        EXPECT_EQ(r->getSpacing(), (Vec3{1, 1, 1}));
        EXPECT_EQ(r->getDirection(), (std::array<double, 9>{1, 0, 0, 0, 1, 0, 0, 0, 1}));
        EXPECT_EQ(r->getDimensions(), (std::array<int, 3>{0, 0, 0}));
        EXPECT_FALSE(r->getScalarValue(0, 0, 0).has_value());
        EXPECT_EQ(r->dimensions, (std::array<int, 3>{4, 3, 2}));
    }

    // A newer image is seen by the old record.
    auto next = vtkSmartPointer<vtkImageData>::New();
    next->SetDimensions(2, 2, 1);
    next->SetSpacing(3.0, 3.0, 1.0);
    next->AllocateScalars(VTK_UNSIGNED_CHAR, 1);
    next->SetScalarComponentFromDouble(1, 1, 0, 0, 200);
    viewport.shown = next;
    EXPECT_EQ(record.getDimensions(), (std::array<int, 3>{2, 2, 1}));
    EXPECT_EQ(record.getSpacing(), (Vec3{3, 3, 1}));
    EXPECT_EQ(record.getScalarValue(1, 1, 0), 200.0);
    // Valid in the first image and still within the copied dimensions, but the bounds check uses
    // the current 2 x 2 x 1 image.
    EXPECT_FALSE(record.getScalarValue(3, 2, 1).has_value());
}

TEST(ImageData, ImageWithoutScalarsHasNoValues)
{
    auto image = vtkSmartPointer<vtkImageData>::New();
    // Dimensions are set but no scalars are allocated, so (0, 0, 0) is within bounds and only the
    // missing array makes the read empty.
    image->SetDimensions(2, 2, 1);
    FakeViewport viewport{image};
    EXPECT_FALSE(viewport.imageData().getScalarValue(0, 0, 0).has_value());
}

TEST(ImageData, DefaultRecordAnswersAsAViewportWithoutImage)
{
    // Nothing has been bound to this record, yet its accessors must answer just as they do when a
    // bound viewport has no image.
    const IImageData record;
    EXPECT_FALSE(record.worldToIndex({1, 2, 3}).has_value());
    EXPECT_FALSE(record.indexToWorld({1, 2, 3}).has_value());
    EXPECT_EQ(record.getSpacing(), (Vec3{1, 1, 1}));
    EXPECT_EQ(record.getDimensions(), (std::array<int, 3>{0, 0, 0}));
    EXPECT_FALSE(record.getScalarValue(0, 0, 0).has_value());
    EXPECT_FALSE(record.calibration.has_value());
    EXPECT_FALSE(record.scaling.has_value());
}

} // namespace
