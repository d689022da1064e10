/*
 * Builds a smoothed, closed triangle mesh for each requested label of a label map. One pass over
 * the voxels finds the bounding box of every wanted label; each label found is then cut out into a
 * small padded image, contoured and smoothed by VTK, and flattened into point and triangle lists.
 * Labels without voxels or without a mesh are left out, so the result can be shorter than the
 * request and must be matched by segmentIndex, not by position.
 */
#include "render/polymorphicSegmentation/surface/convert_labelmap_to_surface.h"

#include "common/utils/pool_tasks.h"

#include <QHash>
#include <QThreadPool>

#include <vtkCellArray.h>
#include <vtkDiscreteFlyingEdges3D.h>
#include <vtkImageData.h>
#include <vtkIntArray.h>
#include <vtkMatrix3x3.h>
#include <vtkNew.h>
#include <vtkPointData.h>
#include <vtkPoints.h>
#include <vtkPolyData.h>
#include <vtkSmartPointer.h>
#include <vtkWindowedSincPolyDataFilter.h>

#include <algorithm>
#include <climits>
#include <cstdint>

namespace render::polymorphicSegmentation::surface {

namespace {

// Inclusive voxel bounds. The limits start inverted so that the first voxel sets both ends through
// min and max; a box that no voxel touched keeps lo above hi and reads as empty.
struct Box {
    std::array<int, 3> lo{INT_MAX, INT_MAX, INT_MAX};
    std::array<int, 3> hi{INT_MIN, INT_MIN, INT_MIN};
    bool empty() const { return lo[0] > hi[0]; }
};

// The label's voxels with one background voxel on every side: the flying-edges filter makes no
// faces on the image border, so a segment touching the volume's faces would come out open. The
// image is the label's bounding box grown by one voxel, which gives the same mesh as the whole
// volume at a fraction of the cost; its origin is moved so world positions stay the same.
vtkSmartPointer<vtkImageData> paddedLabelImage(const ConvertLabelmapToSurfaceInput& input, const Box& box)
{
    const std::array<int, 3>& d = input.dimensions;
    std::array<int, 3> first{};
    std::array<int, 3> size{};
    for (int a = 0; a < 3; ++a) {
        first[a] = box.lo[a] - 1;
        // Three is one for the inclusive range plus two for the border: lo 10 and hi 12 give size
        // 5, starting at voxel 9. For a label on the volume's edge, first is -1, which only moves
        // the origin and is never read from the input.
        size[a] = box.hi[a] - box.lo[a] + 3;
    }
    auto image = vtkSmartPointer<vtkImageData>::New();
    image->SetExtent(0, size[0] - 1, 0, size[1] - 1, 0, size[2] - 1);
    image->SetSpacing(input.spacing.data());
    std::array<double, 3> origin = input.origin;
    for (int a = 0; a < 3; ++a) {
        // Each voxel axis a has its world direction in elements 3a to 3a + 2. With an identity
        // direction, spacing 0.5 and first 9, the origin moves by 4.5 along x.
        for (int r = 0; r < 3; ++r)
            origin[r] += input.direction[std::size_t(3 * a + r)] * input.spacing[a] * double(first[a]);
    }
    image->SetOrigin(origin.data());
    vtkNew<vtkMatrix3x3> direction;
    direction->Identity();
    for (int c = 0; c < 3; ++c) {
        // VTK wants the axis directions as matrix columns, so row and column are given explicitly
        // instead of copying the nine values in sequence.
        for (int r = 0; r < 3; ++r)
            direction->SetElement(r, c, input.direction[std::size_t(3 * c + r)]);
    }
    image->SetDirectionMatrix(direction);
    image->AllocateScalars(VTK_INT, 1);
    int* out = static_cast<int*>(image->GetScalarPointer());
    // AllocateScalars leaves the memory uninitialised, and the copy below never writes the border,
    // so the zeros must come from here.
    std::fill(out, out + std::int64_t(size[0]) * size[1] * size[2], 0);
    const int* in = input.scalarData.constData();
    for (int k = box.lo[2]; k <= box.hi[2]; ++k) {
        for (int j = box.lo[1]; j <= box.hi[1]; ++j) {
            const int* src = in + (std::int64_t(k) * d[1] + j) * d[0] + box.lo[0];
            // The trailing + 1 steps over the left border voxel; subtracting first does the same
            // for j and k. Other labels inside the box are copied too, which does no harm because
            // meshOf contours one value only.
            int* dst = out + (std::int64_t(k - first[2]) * size[1] + (j - first[1])) * size[0] + 1;
            std::copy(src, src + (box.hi[0] - box.lo[0] + 1), dst);
        }
    }
    image->Modified();
    return image;
}

// Contours the label, smooths the voxel steps and copies the mesh out of VTK. A surface without
// points means that there was nothing to mesh, and the caller drops it.
SurfaceData meshOf(vtkImageData* image, int label)
{
    vtkNew<vtkDiscreteFlyingEdges3D> edges;
    edges->SetInputData(image);
    edges->ComputeGradientsOff();
    edges->ComputeNormalsOff();
    edges->SetValue(0, label);
    edges->Update();

    vtkNew<vtkWindowedSincPolyDataFilter> smoother;
    smoother->SetInputConnection(edges->GetOutputPort());
    smoother->SetNumberOfIterations(20);
    // A lower pass band smooths more strongly; this value and the iteration count together decide
    // how much of the stair pattern remains.
    smoother->SetPassBand(0.001);
    smoother->BoundarySmoothingOff();
    smoother->FeatureEdgeSmoothingOff();
    smoother->NonManifoldSmoothingOn();
    smoother->NormalizeCoordinatesOn();
    smoother->Update();

    vtkNew<vtkPolyData> mesh;
    mesh->DeepCopy(smoother->GetOutput());
    // If smoothing yields nothing, the unsmoothed mesh is used rather than losing the segment.
    if (mesh->GetNumberOfPoints() == 0 || mesh->GetNumberOfCells() == 0)
        mesh->DeepCopy(edges->GetOutput());

    SurfaceData surface;
    surface.segmentIndex = label;
    const vtkIdType pointCount = mesh->GetNumberOfPoints();
    const vtkIdType cellCount = mesh->GetNumberOfCells();
    if (pointCount < 1 || cellCount < 1)
        return surface;
    surface.points.reserve(qsizetype(3 * pointCount));
    for (vtkIdType p = 0; p < pointCount; ++p) {
        double xyz[3];
        mesh->GetPoint(p, xyz);
        surface.points << float(xyz[0]) << float(xyz[1]) << float(xyz[2]);
    }
    surface.polys.reserve(qsizetype(4 * cellCount));
    vtkCellArray* polys = mesh->GetPolys();
    vtkNew<vtkIdList> ids;
    for (polys->InitTraversal(); polys->GetNextCell(ids);) {
        // The flat list stores each triangle as 3, a, b, c, where an id p refers to the floats
        // from 3p on in points. Cells that are not triangles are skipped.
        if (ids->GetNumberOfIds() != 3)
            continue;
        surface.polys << 3 << int(ids->GetId(0)) << int(ids->GetId(1)) << int(ids->GetId(2));
    }
    surface.visible = true;
    return surface;
}

} // namespace

// The size check comes before any voxel is read, since the scan indexes the raw array without
// bounds tests. Surfaces follow the order of segmentIndices.
QList<SurfaceData> convertLabelmapToSurface(const ConvertLabelmapToSurfaceInput& input)
{
    QList<SurfaceData> result;
    const std::array<int, 3>& d = input.dimensions;
    if (d[0] <= 0 || d[1] <= 0 || d[2] <= 0 || input.segmentIndices.isEmpty())
        return result;
    if (std::int64_t(d[0]) * d[1] * d[2] != input.scalarData.size())
        return result;

    // One scan for the bounding box of every wanted label.
    QHash<int, int> slotOfLabel;
    QList<Box> boxes;
    for (int label : input.segmentIndices) {
        // A repeated label shares one box, and labels below 1 get none because they count as
        // background.
        if (label >= 1 && !slotOfLabel.contains(label)) {
            slotOfLabel.insert(label, int(boxes.size()));
            boxes.append(Box{});
        }
    }
    const int* voxels = input.scalarData.constData();
    int lastLabel = 0;
    int lastSlot = -1;
    for (int k = 0; k < d[2]; ++k) {
        for (int j = 0; j < d[1]; ++j) {
            const int* row = voxels + (std::int64_t(k) * d[1] + j) * d[0];
            for (int i = 0; i < d[0]; ++i) {
                const int value = row[i];
                if (value < 1)
                    continue;
                // Neighbouring voxels mostly carry the same label, so the hash is asked only when
                // the value changes; -1 is remembered for unwanted labels too. The starting value
                // 0 can never match, as values below 1 have been skipped.
                if (value != lastLabel) {
                    lastLabel = value;
                    lastSlot = slotOfLabel.value(value, -1);
                }
                if (lastSlot < 0)
                    continue;
                Box& box = boxes[lastSlot];
                box.lo = {std::min(box.lo[0], i), std::min(box.lo[1], j), std::min(box.lo[2], k)};
                box.hi = {std::max(box.hi[0], i), std::max(box.hi[1], j), std::max(box.hi[2], k)};
            }
        }
    }

    result.reserve(input.segmentIndices.size());
    for (int label : input.segmentIndices) {
        if (label < 1)
            continue;
        // Every label from 1 up received a slot in the first loop, so this lookup cannot fall back
        // to the default slot 0 by mistake.
        const Box& box = boxes[slotOfLabel.value(label)];
        if (box.empty())
            continue;
        const vtkSmartPointer<vtkImageData> image = paddedLabelImage(input, box);
        SurfaceData surface = meshOf(image, label);
        if (!surface.points.isEmpty() && !surface.polys.isEmpty())
            result.append(std::move(surface));
    }
    return result;
}

QFuture<QList<SurfaceData>> convertLabelmapToSurfaceAsync(const ConvertLabelmapToSurfaceInput& input)
{
    // The task works on the argument handed to the pool, so the caller need not keep its input
    // alive.
    return common::utils::runOnPool([](const ConvertLabelmapToSurfaceInput& copy) { return convertLabelmapToSurface(copy); }, input);
}

} // namespace render::polymorphicSegmentation::surface
