/*
 * Registers segmentations for display in a viewport through the state manager. The label-map and
 * contour functions settle the colour table first and then add one representation, while the list
 * function passes each index on as given.
 */
#include "render/tools/stateManagement/segmentation/add_segmentation_representations_to_viewport.h"

#include "render/tools/stateManagement/segmentation/config/segmentation_color.h"
#include "render/tools/stateManagement/segmentation/segmentation_state_manager.h"

namespace render::tools::stateManagement::segmentation {

namespace {

// A negative index becomes 0, and 0 makes sure that the default table exists. An index such as 3
// passes through unchecked and creates nothing. For -1 the second call finds the table already
// there.
int resolveColorLUTIndex(int colorLUTIndex)
{
    if (colorLUTIndex < 0)
        colorLUTIndex = config::ensureDefaultColorLUT();
    if (colorLUTIndex == 0)
        config::ensureDefaultColorLUT();
    return colorLUTIndex;
}

} // namespace

void addSegmentationRepresentations(const QString& viewportId,
                                    const QList<SegmentationRepresentation>& representations, bool suppressEvents)
{
    auto& manager = SegmentationStateManager::instance();
    for (const SegmentationRepresentation& representation : representations) {
        // The result is not looked at, so one refused element does not hold back the rest.
        manager.addSegmentationRepresentation(viewportId, representation.segmentationId, representation.type,
                                              representation.colorLUTIndex, suppressEvents);
    }
}

bool addLabelmapRepresentationToViewport(const QString& viewportId, const QString& segmentationId,
                                         int colorLUTIndex, bool suppressEvents)
{
    const int index = resolveColorLUTIndex(colorLUTIndex);
    return SegmentationStateManager::instance().addSegmentationRepresentation(
        viewportId, segmentationId, SegmentationRepresentationType::Labelmap, index, suppressEvents);
}

bool addContourRepresentationToViewport(const QString& viewportId, const QString& segmentationId,
                                        int colorLUTIndex, bool suppressEvents)
{
    const int index = resolveColorLUTIndex(colorLUTIndex);
    auto& manager = SegmentationStateManager::instance();
    // Contour data has to be there before the representation that shows it. On failure no
    // representation is added, though the colour table may already have been created.
    if (!manager.ensureContourData(segmentationId, true))
        return false;
    return manager.addSegmentationRepresentation(viewportId, segmentationId, SegmentationRepresentationType::Contour,
                                                 index, suppressEvents);
}

} // namespace render::tools::stateManagement::segmentation
