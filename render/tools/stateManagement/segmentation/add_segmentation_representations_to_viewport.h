#pragma once

#include "render/tools/stateManagement/segmentation/segmentation_types.h"

#include <QList>
#include <QString>

namespace render::tools::stateManagement::segmentation {

// Adds one representation per element (its segmentation id, type and colour-table index
// only); no default colour table is ensured.
void addSegmentationRepresentations(const QString& viewportId,
                                    const QList<SegmentationRepresentation>& representations, bool suppressEvents);

// A negative colour-table index means the default table; table 0 is ensured before any
// representation refers to it.
bool addLabelmapRepresentationToViewport(const QString& viewportId, const QString& segmentationId,
                                         int colorLUTIndex, bool suppressEvents);
// Also gives the segmentation empty contour data (without an event) when it has none.
bool addContourRepresentationToViewport(const QString& viewportId, const QString& segmentationId,
                                        int colorLUTIndex, bool suppressEvents);

} // namespace render::tools::stateManagement::segmentation
