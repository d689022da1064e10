#pragma once

#include "render/core/viewport.h"

#include <QHash>
#include <QList>
#include <QString>

#include <vtkSmartPointer.h>

#include <array>
#include <cstdint>
#include <functional>

class vtkImageData;
class vtkImageSlice;
class vtkLookupTable;
class vtkProp;
class vtkRenderer;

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

// The overlay tables every viewport keeps: the slice and the label image of each overlay key.
using OverlayActorTable = QHash<QString, vtkSmartPointer<vtkProp>>;
using OverlayImageTable = QHash<QString, vtkSmartPointer<vtkImageData>>;

// The label image listed under the key when it has these dimensions; otherwise a new image with
// that extent and no scalars, listed in its place.
vtkImageData* labelImageFor(OverlayImageTable& images, const QString& key, const std::array<std::int32_t, 3>& dims);

// The image slice listed under the key, handed to `refresh` for reuse; when there is none, or the
// listed prop is no image slice (it leaves the renderer), a slice from `create` is listed and added.
vtkImageSlice* overlaySliceFor(vtkRenderer* renderer, OverlayActorTable& actors, const QString& key,
                               const std::function<void(vtkImageSlice*)>& refresh,
                               const std::function<vtkSmartPointer<vtkImageSlice>()>& create);

// Takes the key's slice out of the renderer and both tables.
void removeOverlay(vtkRenderer* renderer, OverlayActorTable& actors, OverlayImageTable& images, const QString& key);
// Every slice out of the renderer (when there is one); both tables emptied.
void clearOverlays(vtkRenderer* renderer, OverlayActorTable& actors, OverlayImageTable& images);
void addOverlaysTo(vtkRenderer* renderer, const OverlayActorTable& actors);

// Copies the labels into the image's own int scalars, allocated when the image has none of the
// right count. With slices given, only those z slices are copied (the rest must already be
// current); an empty list copies all. False when the labels' count differs from the image's.
bool copyLabelsIntoImage(vtkImageData* image, const QList<int>& labels, const QList<int>& slices = {});

// The record with a share of its labels of its own, for a call queued to another thread: the
// caller's list may be gone by the time the call runs.
Viewport::LabelmapOverlayImage withOwnedLabels(const Viewport::LabelmapOverlayImage& overlayImage);

} // namespace render::core::labelmap
