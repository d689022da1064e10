/*
 * Offers the contour fill as two calls: create the input first and, only if the optional holds a
 * value, hand it to the async call, whose future delivers the label map.
 */
#pragma once

#include "render/polymorphicSegmentation/labelmap/convert_contour_to_labelmap.h"

// The segmentation service's entry to the contour rasterisation.
namespace render::polymorphicSegmentation::labelmap {

struct ComputeLabelmapDataOptions {
    bool clearLabelmap = false;
};

std::optional<ConvertContourToLabelmapInput> createComputeLabelmapDataInput(const QString& segmentationId,
                                                                            const ComputeLabelmapDataOptions& options);
QFuture<ConvertContourToLabelmapResult> computeLabelmapDataAsync(const ConvertContourToLabelmapInput& input);

} // namespace render::polymorphicSegmentation::labelmap
