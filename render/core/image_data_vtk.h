#pragma once

#include "render/core/image_data.h"

#include <functional>

class vtkImageData;

namespace render::cache {
struct IImagePrescale;
}

namespace render::core {

// The scaling record of what a viewport shows, from the decoded image's or volume's.
ImageScaling imageScalingOf(const render::cache::IImagePrescale& prescale);

// The image a viewport shows at the time of the call; null when it shows none.
using ImageDataSource = std::function<vtkImageData*()>;

// Sets the snapshot fields (dimensions, direction, spacing, origin) from an image; with no
// image they keep the values of a viewport without image data.
void fillImageDataGeometry(IImageData& record, vtkImageData* image);

// Binds the six accessor functions to a live source, so they read whatever image the source
// returns when they are called. The source must stay callable as long as the record is used.
void bindImageDataAccessors(IImageData& record, ImageDataSource source);

} // namespace render::core
