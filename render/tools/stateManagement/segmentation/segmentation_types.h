#pragma once

#include <QHash>
#include <QList>
#include <QString>
#include <QVariant>

#include <array>
#include <optional>

namespace render::tools::stateManagement::segmentation {

// One segment; its index is also the voxel value that marks it (0 is background).
struct Segment {
    int segmentIndex = 0;
    QString label;
    bool locked = false;
    bool active = false;
    QHash<QString, QVariant> cachedStats;
};

// One label-map image per referenced image; voxel (x, y) is at x + columns * y.
struct LabelmapSegmentationDataStack {
    QList<QString> imageIds;
    int columns = 0;
    int rows = 0;
    QHash<QString, QList<int>> scalarData;
};

// One buffer for a whole volume; voxel (x, y, z) is at x + X * (y + Y * z).
struct LabelmapSegmentationDataVolume {
    QString volumeId;
    QString referencedVolumeId;
    std::array<int, 3> dimensions{0, 0, 0};
    QList<int> scalarData;
};

struct LabelmapSegmentationData {
    std::optional<LabelmapSegmentationDataStack> stack;
    std::optional<LabelmapSegmentationDataVolume> volume;
};

struct ContourSegmentationData {
    QHash<int, QList<QString>> annotationUIDsPerSegment;
};

// Plain value: copies share container storage until one side writes (copy on write), so
// a copy taken for background work keeps the voxels it saw.
struct Segmentation {
    QString segmentationId;
    QString label;
    QString description;
    QHash<int, Segment> segments;
    std::optional<LabelmapSegmentationData> labelmap;
    std::optional<ContourSegmentationData> contour;
    QHash<QString, QVariant> cachedStats;
};

enum class SegmentationRepresentationType : int { Labelmap = 0, Contour = 1 };

struct SegmentRepresentationState {
    bool visible = true;
};

// One segmentation shown in one viewport; the viewport id is the key it is filed under.
struct SegmentationRepresentation {
    QString segmentationId;
    SegmentationRepresentationType type = SegmentationRepresentationType::Labelmap;
    bool visible = true;
    bool active = true;
    int colorLUTIndex = 0;
    QHash<int, SegmentRepresentationState> segmentStates;
};

} // namespace render::tools::stateManagement::segmentation
