#pragma once

#include <QList>
#include <QString>

namespace render::tools::stateManagement::segmentation::segmentLocking {

bool setSegmentIndexLocked(const QString& segmentationId, int segmentIndex, bool locked, bool suppressEvents);
QList<int> getLockedSegmentIndices(const QString& segmentationId);
// False for a segmentation that is not stored.
bool isSegmentIndexLocked(const QString& segmentationId, int segmentIndex);

} // namespace render::tools::stateManagement::segmentation::segmentLocking
