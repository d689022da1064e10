#pragma once

#include "render/core/viewport.h"

#include <QList>

#include <vtkSmartPointer.h>

#include <array>
#include <cstdint>

class vtkImageSlice;
class vtkLookupTable;

// Pieces shared by the label-map overlays of the stack and MPR viewports.
namespace render::core::labelmap {

// One entry per colour (at least one), range [0, n - 1], channels clamped to [0, 1]; an empty
// list gives a single transparent entry.
vtkSmartPointer<vtkLookupTable> createLabelmapLookupTable(const QList<std::array<double, 4>>& colors);

// Opacity 1, the colour table as lookup table over its own range, nearest interpolation. Returns
// false when the slice has no image property.
bool applyLabelmapProperty(vtkImageSlice* slice, const QList<std::array<double, 4>>& colors);

// X * Y * Z, in 64 bits so that large volumes cannot wrap into a matching count; -1 when a
// dimension is not positive.
std::int64_t labelCount(const std::array<std::int32_t, 3>& dimensions);

// The record with a share of its labels of its own, for a call queued to another thread: the
// caller's list may be gone by the time the call runs.
Viewport::LabelmapOverlayImage withOwnedLabels(const Viewport::LabelmapOverlayImage& overlayImage);

} // namespace render::core::labelmap
