#pragma once

#include "render/tools/segmentation/labelmap_base_tool.h"

#include <QList>
#include <QPointF>
#include <QString>

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>

namespace render::tools {

// Paints (strategies 0 and 2) and erases (1 and 3) label-map voxels of the viewport's visible
// active segmentation with a disc in the viewed plane (0, 1) or a ball (2, 3). A stroke runs
// from the press through the drags to the release and ends with at most one
// SegmentationEditCompletedEvent; a press with nothing to edit sends
// SegmentationToolActionRejectedEvent. GUI thread only.
class BrushTool : public LabelmapBaseTool {
public:
    // Milliseconds on a monotonic clock; replaceable so that the drag delay can be tested
    // without waiting.
    using Clock = std::function<std::int64_t()>;

    explicit BrushTool(ToolProps props);
    ~BrushTool() override;

    static QString toolName() { return QStringLiteral("Brush"); }

    bool preMouseDownCallback(const ToolEvent& event) override;
    void mouseDragCallback(const ToolEvent& event) override;
    void mouseMoveCallback(const ToolEvent& event) override;
    void mouseUpCallback(const ToolEvent& event) override;

    // Millimetres: the configuration's brush size when above 0, else the tool group's.
    double brushRadius() const;
    bool shouldDelayDragPaint(const ToolEvent& event) const;
    void updateCursor(const ToolEvent& event) const;
    // points is empty or holds the previous world point first.
    bool applyActiveStrategy(const ToolEvent& event, const QList<std::array<double, 3>>& points);
    bool applyCircleStrategy(const ToolEvent& event, const LabelmapEditData& context,
                             const QList<std::array<double, 3>>& points, std::int32_t value) const;
    bool applySphereStrategy(const ToolEvent& event, const LabelmapEditData& context,
                             const QList<std::array<double, 3>>& points, std::int32_t value) const;
    void triggerEditCompletedIfNeeded(const ToolEvent& event);

    void setClock(Clock clock);

    // Ends the open stroke of any brush instance drawn in the viewport as it stands: announced
    // when it changed voxels, nothing painted where the pointer is. For a viewport that is hidden
    // or removed, whose release may never come or come to another viewport's brush.
    static void endOpenStrokeIn(const QString& viewportId);
    // The view of the open stroke's viewport changes (its slice, its camera): the stroke's next
    // band starts in the new view.
    static void restartBandIn(const QString& viewportId);

private:
    std::int64_t now() const;
    void endStroke();
    void resetStroke();

    std::optional<LabelmapEditData> editData;
    bool strokeModified = false;
    bool dragPainted = false;
    std::optional<std::int64_t> strokeTimerStart; // unset until the first press
    std::optional<QPointF> pressPoint;
    std::optional<std::pair<QPointF, std::array<double, 3>>> lastPaintPoint;
    // Set when an apply of the running stroke found its segmentation no longer shown or its
    // segment gone: the outline shows that the stroke paints no more.
    bool strokeRefused = false;
    Clock clock;
};

class ToolGroup;

// Adds the four brush instances ("Brush", "SphereBrush", "Eraser", "SphereEraser" with
// strategies 0, 2, 1 and 3, brush size 0 so they use the group's) to the group, in that order;
// they start disabled. Needs the "Brush" class registered. Returns their names in that order.
QList<QString> addBrushToolInstancesToToolGroup(ToolGroup& group);

// The four instances in the "default" and "mpr" groups (created when missing) and brush size 25
// for both groups; registers the "Brush" class first.
void addBrushToolInstancesToToolGroups();

} // namespace render::tools
