/*
 * Turns flat point and polygon lists into VTK poly data for drawing. buildSurfaceMesh copies the
 * points and adds the triangles that surfaceTriangles accepts, surfaceWithNormals computes normals
 * for the result, and drawnSurfaceMesh chains the two. Each call builds new objects and shares no
 * state.
 */
#include "render/core/volume_viewport_3d_surface_mesh.h"

#include <vtkCellArray.h>
#include <vtkPoints.h>
#include <vtkPolyData.h>
#include <vtkPolyDataNormals.h>

#include <algorithm>

namespace render::core {

std::vector<std::array<vtkIdType, 3>> surfaceTriangles(const QList<int>& polys, vtkIdType pointCount)
{
    std::vector<std::array<vtkIdType, 3>> triangles;
    const auto inRange = [pointCount](int index) { return index >= 0 && vtkIdType(index) < pointCount; };
    const qsizetype size = polys.size();
    qsizetype p = 0;
    // A triangle needs its count and three indices, so with fewer than four entries left none can
    // follow.
    while (p + 3 < size) {
        const int count = polys[p];
        if (count == 3) {
            const int a = polys[p + 1];
            const int b = polys[p + 2];
            const int c = polys[p + 3];
            if (inRange(a) && inRange(b) && inRange(c))
                triangles.push_back({vtkIdType(a), vtkIdType(b), vtkIdType(c)});
            p += 4;
        } else {
            // A count of 4 moves on by 5, zero or less by 1; p grows in every case, so the walk
            // ends.
            p += 1 + qsizetype(std::max(count, 0));
        }
    }
    return triangles;
}

vtkSmartPointer<vtkPolyData> buildSurfaceMesh(const QList<float>& points, const QList<int>& polys)
{
    const vtkIdType pointCount = vtkIdType(points.size() / 3);
    auto vtkPointSet = vtkSmartPointer<vtkPoints>::New();
    vtkPointSet->SetDataTypeToDouble();
    vtkPointSet->SetNumberOfPoints(pointCount);
    for (vtkIdType i = 0; i < pointCount; ++i)
        vtkPointSet->SetPoint(i, double(points[3 * i]), double(points[3 * i + 1]), double(points[3 * i + 2]));

    auto cells = vtkSmartPointer<vtkCellArray>::New();
    for (const auto& triangle : surfaceTriangles(polys, pointCount))
        cells->InsertNextCell(3, triangle.data());

    auto mesh = vtkSmartPointer<vtkPolyData>::New();
    mesh->SetPoints(vtkPointSet);
    mesh->SetPolys(cells);
    return mesh;
}

vtkSmartPointer<vtkPolyData> surfaceWithNormals(vtkPolyData* mesh)
{
    auto drawn = vtkSmartPointer<vtkPolyData>::New();
    if (!mesh || mesh->GetNumberOfPoints() < 1 || mesh->GetNumberOfPolys() < 1)
        return drawn;
    auto normals = vtkSmartPointer<vtkPolyDataNormals>::New();
    normals->SetInputData(mesh);
    normals->ConsistencyOn();
    // Splitting would duplicate points along sharp edges; without it the points keep their number.
    normals->SplittingOff();
    normals->Update();
    // Shares the filter's output arrays by reference count, so they remain after the filter is
    // gone.
    drawn->ShallowCopy(normals->GetOutput());
    return drawn;
}

vtkSmartPointer<vtkPolyData> drawnSurfaceMesh(const QList<float>& points, const QList<int>& polys)
{
    return surfaceWithNormals(buildSurfaceMesh(points, polys));
}

} // namespace render::core
