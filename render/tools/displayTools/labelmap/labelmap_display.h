#pragma once

#include "render/tools/stateManagement/segmentation/segmentation_types.h"

#include <QList>
#include <QString>

class Viewport;

// Turns label-map representations into the viewports' own label-map overlays: the label
// slice of the shown image on stack viewports, the whole label volume on MPR viewports.
// GUI thread only; stateless.
namespace render::tools::displayTools::labelmap {

// Full render; true when the overlay was created or updated, false when it was removed.
bool render(Viewport& viewport, const stateManagement::segmentation::SegmentationRepresentation& representation);

// Sends the current voxels after an edit (never the colour table, never removes); true
// when the viewport got new data.
bool updateRepresentationData(Viewport& viewport,
                              const stateManagement::segmentation::SegmentationRepresentation& representation,
                              const QList<int>& modifiedSlices);

void removeRepresentation(Viewport& viewport, const QString& segmentationId);

} // namespace render::tools::displayTools::labelmap
