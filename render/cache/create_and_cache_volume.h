#pragma once

#include "render/cache/iimage_volume.h"

#include <QFuture>
#include <QList>
#include <QString>

namespace render::cache {

// Builds the volume of one series: loads every slice through the decode queue with
// the prefetch intent, orders the slices along their normal, copies them into one
// vtkImageData, caches the volume and hands it out. A cached volume is answered at
// once; a build already running for the id is shared. Failures (an empty id or list,
// a slice that failed to load, a failed sort, slices of different size or type) arrive
// inside the future as std::runtime_error; the next request starts a new build.
//
// Call from the GUI thread: the slices complete through its event loop.
QFuture<IImageVolume> createAndCacheVolume(const QString& volumeId, const QList<QString>& imageIds);

// The failure text of a build whose slices differ in size or sample type: callers that tell the
// user why a volume cannot be shown compare against it.
inline constexpr char kSliceLayoutMismatch[] = "buildVolumeFromImages: 切片尺寸或标量类型不一致";
// The failure text of a series whose images, all of one size, are of several orientations or
// pixel spacings, none of them holding most of the images: no stack among them is the series'.
inline constexpr char kSliceLayoutNoMajority[] = "layoutStack: 图像方向或像素间距不一且无多数";
// The failure text of a series none of whose images says where it lies: no usable position,
// orientation or pixel spacing.
inline constexpr char kSliceLayoutNoPlace[] = "layoutStack: 图像未给出可用的位置、方向或像素间距";
// The failure text of a series whose images all lie at one position (a cine, a single slice
// repeated) without a spacing between its frames: nothing says how they would stack.
inline constexpr char kSliceLayoutOnePosition[] = "layoutStack: 所有图像位于同一位置";

} // namespace render::cache
