/*
 * Translates VTK images into the geometry records that viewports hand out, once as a snapshot and
 * once as functions that read the current image on every call. Both go through the same small
 * helpers, so they answer alike, including the defaults given when there is no image. VTK indices
 * begin at the extent's start while record indices begin at 0, so conversions add or subtract that
 * start.
 */
#include "render/core/image_data_vtk.h"

#include "render/cache/iimage.h"

#include <vtkDataArray.h>
#include <vtkImageData.h>
#include <vtkMatrix3x3.h>
#include <vtkPointData.h>

#include <memory>

namespace render::core {

namespace {

using Vec3 = std::array<double, 3>;

// Flattens the matrix axis by axis: element (row 2, column 1), the z component of the j axis,
// lands at 3 * 1 + 2 = 5. No image or no matrix gives the identity.
std::array<double, 9> directionOf(vtkImageData* image)
{
    std::array<double, 9> direction{1.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 1.0};
    vtkMatrix3x3* matrix = image ? image->GetDirectionMatrix() : nullptr;
    if (!matrix)
        return direction;
    // VTK keeps the axes as matrix columns.
    for (int axis = 0; axis < 3; ++axis)
        for (int row = 0; row < 3; ++row)
            direction[3 * axis + row] = matrix->GetElement(row, axis);
    return direction;
}

Vec3 spacingOf(vtkImageData* image)
{
    if (!image)
        return {1.0, 1.0, 1.0};
    const double* s = image->GetSpacing();
    return {s[0], s[1], s[2]};
}

std::array<int, 3> dimensionsOf(vtkImageData* image)
{
    if (!image)
        return {0, 0, 0};
    int dims[3];
    image->GetDimensions(dims);
    return {dims[0], dims[1], dims[2]};
}

// Indices count from the first voxel, whatever the extent's start.
std::array<int, 3> extentStart(vtkImageData* image)
{
    const int* extent = image->GetExtent();
    return {extent[0], extent[2], extent[4]};
}

// With an extent starting at 5 along i, record index 0 becomes VTK index 5. The index may be
// fractional; the image must not be null.
Vec3 indexToWorldOf(vtkImageData* image, const Vec3& index)
{
    const auto start = extentStart(image);
    const double ijk[3] = {index[0] + start[0], index[1] + start[1], index[2] + start[2]};
    double xyz[3];
    image->TransformContinuousIndexToPhysicalPoint(ijk, xyz);
    return {xyz[0], xyz[1], xyz[2]};
}

} // namespace

void fillImageDataGeometry(IImageData& record, vtkImageData* image)
{
    if (!image) {
        record.dimensions = {0, 0, 0};
        record.direction = directionOf(nullptr);
        record.spacing = {1.0, 1.0, 1.0};
        record.origin = {0.0, 0.0, 0.0};
        return;
    }
    record.dimensions = dimensionsOf(image);
    record.direction = directionOf(image);
    record.spacing = spacingOf(image);
    // The world position of the first voxel, which differs from VTK's own origin when the extent
    // does not start at 0.
    record.origin = indexToWorldOf(image, {0.0, 0.0, 0.0});
}

void bindImageDataAccessors(IImageData& record, ImageDataSource source)
{
    // Shared by the six accessors; copies of the record share it too.
    const auto live = std::make_shared<ImageDataSource>(std::move(source));
    // Asks the source anew on each call, so a viewport that switches images needs no rebinding. An
    // empty source counts as no image.
    auto current = [live]() -> vtkImageData* { return *live ? (*live)() : nullptr; };

    record.worldToIndex = [current](const Vec3& world) -> std::optional<Vec3> {
        vtkImageData* image = current();
        if (!image)
            return std::nullopt;
        double ijk[3];
        const double xyz[3] = {world[0], world[1], world[2]};
        image->TransformPhysicalPointToContinuousIndex(xyz, ijk);
        // The inverse of the shift in indexToWorldOf; leaving it out would break the round trip
        // for extents that do not start at 0.
        const auto start = extentStart(image);
        return Vec3{ijk[0] - start[0], ijk[1] - start[1], ijk[2] - start[2]};
    };
    record.indexToWorld = [current](const Vec3& index) -> std::optional<Vec3> {
        vtkImageData* image = current();
        if (!image)
            return std::nullopt;
        return indexToWorldOf(image, index);
    };
    record.getSpacing = [current] { return spacingOf(current()); };
    record.getDirection = [current] { return directionOf(current()); };
    record.getDimensions = [current] { return dimensionsOf(current()); };
    record.getScalarValue = [current](int i, int j, int k) -> std::optional<double> {
        vtkImageData* image = current();
        if (!image || !image->GetPointData() || !image->GetPointData()->GetScalars())
            return std::nullopt;
        const auto dims = dimensionsOf(image);
        // Checked in record indices, before the extent start is added: with 3 columns, i = 2 is
        // the last one accepted.
        if (i < 0 || j < 0 || k < 0 || i >= dims[0] || j >= dims[1] || k >= dims[2])
            return std::nullopt;
        const auto start = extentStart(image);
        return image->GetScalarComponentAsDouble(start[0] + i, start[1] + j, start[2] + k, 0);
    };
}

ImageScaling imageScalingOf(const render::cache::IImagePrescale& prescale)
{
    ImageScaling scaling;
    scaling.requested = prescale.requested;
    scaling.applied = prescale.applied;
    if (prescale.parameters) {
        const render::cache::IImagePrescaleParameters& from = *prescale.parameters;
        // Filled by position, so the order must match the fields of ImageScalingParameters. Slope
        // and intercept are both doubles, and swapping them would still compile.
        scaling.parameters = ImageScalingParameters{from.modality, from.rescaleSlope, from.rescaleIntercept,
                                                    from.suvFactor, from.units};
    }
    return scaling;
}

} // namespace render::core
