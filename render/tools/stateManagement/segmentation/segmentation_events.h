#pragma once

#include "render/tools/stateManagement/segmentation/segmentation_types.h"

#include <QList>
#include <QString>

#include <optional>

// Dispatched synchronously on the rendering engine's event target, after the change that
// they report is complete.
namespace render::tools::stateManagement::segmentation {

struct SegmentationAddedEvent {
    QString segmentationId;
};

struct SegmentationModifiedEvent {
    QString segmentationId;
};

// modifiedSlices may be empty; segmentIndex is set when the writer knows the segment.
struct SegmentationDataModifiedEvent {
    QString segmentationId;
    QList<int> modifiedSlices;
    std::optional<int> segmentIndex;
};

struct SegmentationRepresentationModifiedEvent {
    QString viewportId;
    QString segmentationId;
    SegmentationRepresentationType type = SegmentationRepresentationType::Labelmap;
};

struct SegmentationRemovedEvent {
    QString segmentationId;
};

struct SegmentationRenderedEvent {
    QString viewportId;
    QString segmentationId;
    SegmentationRepresentationType type = SegmentationRepresentationType::Labelmap;
};

struct SegmentationEditCompletedEvent {
    QString segmentationId;
    QString viewportId;
    QString toolName;
    std::optional<int> segmentIndex;
};

// reason 0: no visible active segmentation, segment or voxel buffer to edit; reason 1: a new
// segmentation is being made for the viewport.
struct SegmentationToolActionRejectedEvent {
    QString viewportId;
    QString toolName;
    int reason = 0;
};

} // namespace render::tools::stateManagement::segmentation
