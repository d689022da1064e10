/*
 * Forwards both steps of the contour fill, the snapshot and the pooled conversion, to the
 * functions of convert_contour_to_labelmap; only the options type is translated on the way.
 */
#include "render/polymorphicSegmentation/labelmap/compute_labelmap_data.h"

namespace render::polymorphicSegmentation::labelmap {

std::optional<ConvertContourToLabelmapInput> createComputeLabelmapDataInput(const QString& segmentationId,
                                                                            const ComputeLabelmapDataOptions& options)
{
    // Options are copied field by field, so a field added to both structs has no effect until it
    // is copied here too.
    ConvertContourToLabelmapOptions convertOptions;
    convertOptions.clearLabelmap = options.clearLabelmap;
    return createConvertContourToLabelmapInput(segmentationId, convertOptions);
}

QFuture<ConvertContourToLabelmapResult> computeLabelmapDataAsync(const ConvertContourToLabelmapInput& input)
{
    return convertContourToLabelmapAsync(input);
}

} // namespace render::polymorphicSegmentation::labelmap
