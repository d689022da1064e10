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

// The label image every MPR plane showing one label list draws from: the planes of a segmentation
// share one image rather than a copy of the whole label map each. Looked up by the overlay key and
// the list's buffer, since the image follows that list (each plane writes the list's edits into
// it). Kept only while a plane holds the image, or a HeldLabelImage. GUI thread only.
vtkImageData* sharedLabelImage(const QString& key, const std::array<std::int32_t, 3>& dims, const QList<int>& labels);
// Names the image as the one holding this list's labels for the key.
void shareLabelImage(const QString& key, vtkImageData* image, const QList<int>& labels);

// A plane's image for the key's labels, listed in its table: the image another plane shows the
// same list with (`copy` false), else one the labels must be copied into (`copy` true): the plane's
// own when no other plane shows another list with it, otherwise a new one.
struct PlaneLabelImage {
    vtkImageData* image = nullptr;
    bool copy = true;
};
PlaneLabelImage planeLabelImageFor(OverlayImageTable& images, const QString& key,
                                   const std::array<std::int32_t, 3>& dims, const QList<int>& labels);

// A zero label image of these dimensions, made where the caller runs (the pool: a CT label map is
// hundreds of megabytes). Null for a dimension below 1.
vtkSmartPointer<vtkImageData> makeZeroLabelImage(const std::array<std::int32_t, 3>& dims);

// Keeps an image made ahead shared for the key's list while it lives, so the planes that take the
// list meanwhile show it without a copy; afterwards only the planes keep it.
class HeldLabelImage {
public:
    HeldLabelImage(const QString& key, vtkSmartPointer<vtkImageData> image, const QList<int>& labels);
    ~HeldLabelImage();
    HeldLabelImage(const HeldLabelImage&) = delete;
    HeldLabelImage& operator=(const HeldLabelImage&) = delete;

private:
    QString key;
    vtkSmartPointer<vtkImageData> image;
};

// The record with a share of its labels of its own, for a call queued to another thread: the
// caller's list may be gone by the time the call runs.
Viewport::LabelmapOverlayImage withOwnedLabels(const Viewport::LabelmapOverlayImage& overlayImage);

} // namespace render::core::labelmap
