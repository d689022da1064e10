#pragma once

#include <QList>

#include <vtkSmartPointer.h>
#include <vtkType.h>

#include <array>
#include <vector>

class vtkPolyData;

namespace render::core {

// The triangles of a flat polygon list (count, then that many point indices, per polygon).
// Polygons of another size are skipped (a negative count counts as 0); one that does not fit
// before the end of the list ends the walk. A triangle naming a point outside 0..pointCount-1
// is dropped, so a damaged mesh cannot make VTK read past its points.
std::vector<std::array<vtkIdType, 3>> surfaceTriangles(const QList<int>& polys, vtkIdType pointCount);

// The mesh of a segment surface: the points (x y z per point; a trailing partial point is
// ignored) with the triangles above. Without points or triangles it stays as built.
vtkSmartPointer<vtkPolyData> buildSurfaceMesh(const QList<float>& points, const QList<int>& polys);

// What is drawn: the mesh with point normals (consistent ordering, no splitting), or an
// empty poly data when the mesh has no point or no triangle.
vtkSmartPointer<vtkPolyData> surfaceWithNormals(vtkPolyData* mesh);

// Both steps above: what a segment surface is drawn from. Reads only its arguments, so it may run
// on a worker thread; the result is handed to the GUI thread whole.
vtkSmartPointer<vtkPolyData> drawnSurfaceMesh(const QList<float>& points, const QList<int>& polys);

} // namespace render::core
