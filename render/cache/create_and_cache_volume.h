#pragma once

#include "data/dicom/frame_records.h"
#include "render/cache/iimage_volume.h"

#include <QFuture>
#include <QList>
#include <QString>

#include <memory>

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

// Lays out the slots of a series' slices in a block shaped as its volume (its headers read on the
// work pool where no data set is registered yet), so that their decodes write each slice into its
// place and a volume of the series needs no second copy. No page of the block is written here: it
// holds only what is decoded into it. The block is taken from the kept volume blocks when one fits,
// never from a cached volume. The result holds the block until the caller has queued the slices'
// loads (their targets hold it then); null when the images do not stack plainly (a resampled grid,
// slices of several sizes) or cannot be read. The headers are read just above the intent's decodes.
// Call from the GUI thread.
QFuture<std::shared_ptr<const void>> layOutSeriesSlots(const QList<QString>& imageIds,
                                                        data::dicom::loaders::ImageRequestIntent intent);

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
