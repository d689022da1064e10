#pragma once

#include "render/tools/base_tool.h"

#include <QList>
#include <QString>

#include <array>
#include <cstdint>
#include <optional>
#include <utility>

namespace render::tools {

// Base of the tools that write label-map voxels: the edit context of a viewport (which
// segmentation, segment and buffer a stroke writes), pointer-to-index conversions and the
// voxel-change notification. GUI thread only.
class LabelmapBaseTool : public BaseTool {
public:
    // The edit context of one viewport. scalarData points into the segmentation state and is
    // valid only until the state's next change: writers fetch it again (currentScalarData)
    // before they write.
    struct LabelmapEditData {
        std::int32_t viewportType = 0; // 0 stack, 1 volume (MPR)
        QString viewportId;
        QString segmentationId;
        std::int32_t segmentIndex = 0;
        QString referencedId; // stack: shown image id; volume: referenced volume id
        QString labelmapId;   // stack: label-map image id, or the volume label map's id; volume: its id
        std::int32_t rows = 0;
        std::int32_t columns = 0;
        QList<int>* scalarData = nullptr;
    };

    explicit LabelmapBaseTool(ToolProps props);
    ~LabelmapBaseTool() override;

    std::optional<LabelmapEditData> createEditData(const QString& viewportId) const;
    std::optional<LabelmapEditData> createStackEditData(const QString& viewportId) const;
    std::optional<LabelmapEditData> createVolumeEditData(const QString& viewportId) const;
    // Pixel (column, row) under the pointer on a stack viewport, rounded half away from zero.
    std::optional<std::pair<std::int32_t, std::int32_t>> currentPointToImageIndex(const ToolEvent& event) const;
    // Continuous voxel index under the pointer in a volume viewport's image data.
    std::optional<std::array<double, 3>> currentPointToVolumeIndex(const ToolEvent& event) const;
    bool hasVolumeLabelmapData(const QString& segmentationId) const;
    void triggerLabelmapModified(const QString& segmentationId, const QList<int>& modifiedSlices,
                                 std::optional<int> segmentIndex) const;
    // The writable buffer of the context's label map as the state holds it now; null when the
    // label map is gone or has been replaced by one that no longer fits the context.
    QList<int>* currentScalarData(const LabelmapEditData& context) const;
};

} // namespace render::tools
