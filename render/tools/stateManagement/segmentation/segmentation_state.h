/*
 * Offers free functions for reading and changing the segmentation store, so callers need only the
 * segmentation types and not the manager class. Optional results are empty for unknown ids or
 * indices, bool results are false when the request was refused, and lists come back by value.
 */
#pragma once

#include "render/tools/stateManagement/segmentation/segmentation_types.h"

#include <QList>
#include <QString>

#include <array>
#include <optional>

// Thin forwards to SegmentationStateManager::instance(); no state of their own.
namespace render::tools::stateManagement::segmentation::state {

void destroy();
std::optional<Segmentation> getSegmentation(const QString& segmentationId);
QList<Segmentation> getSegmentations();
bool addSegmentation(const Segmentation& segmentation, bool suppressEvents);
bool removeSegmentation(const QString& segmentationId, bool suppressEvents);
int addColorLUT(const QList<std::array<double, 4>>& colorLUT);
std::optional<QList<std::array<double, 4>>> getColorLUT(int colorLUTIndex);
QList<SegmentationRepresentation> getViewportSegmentationRepresentations(const QString& viewportId);
QList<QString> getViewportIdsWithSegmentation(const QString& segmentationId);

} // namespace render::tools::stateManagement::segmentation::state
