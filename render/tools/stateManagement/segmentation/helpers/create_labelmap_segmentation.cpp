/*
 * Fills a Segmentation value that has one segment ready for use, taking the id and label as given
 * without checking them.
 */
#include "render/tools/stateManagement/segmentation/helpers/create_labelmap_segmentation.h"

namespace render::tools::stateManagement::segmentation::helpers {

Segmentation createLabelmapSegmentation(const QString& segmentationId, const QString& label)
{
    Segmentation segmentation;
    segmentation.segmentationId = segmentationId;
    segmentation.label = label;
    // The label doubles as the description.
    segmentation.description = label;
    segmentation.labelmap = LabelmapSegmentationData{};
    segmentation.contour = ContourSegmentationData{};
    // The map key and the index inside the segment are the same number and must stay equal when
    // segments are added here.
    segmentation.segments.insert(0, Segment{0, QStringLiteral("Background"), true, false, {}});
    segmentation.segments.insert(1, Segment{1, QStringLiteral("Segment 1"), false, true, {}});
    return segmentation;
}

} // namespace render::tools::stateManagement::segmentation::helpers
