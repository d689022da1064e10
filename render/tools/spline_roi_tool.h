#pragma once

#include "render/tools/contour_segmentation_base_tool.h"

#include <QPointF>

#include <optional>

namespace render::tools {

// "SplineROI": a closed uniform Catmull-Rom spline through control points clicked one after
// another. While drawing, a dashed preview shows the next segment; a click within 10 px of the
// first of three or more points closes the spline, which then shows its area. On a closed
// spline Ctrl and a primary click near the outline inserts a control point, Alt and a primary
// click on one deletes it. The tool holds the multi-part flag of State from the first click
// until the spline is closed, or until the tool leaves Active mode, which closes a spline of
// three or more points and discards a shorter one.
class SplineROITool : public ContourSegmentationBaseTool {
public:
    explicit SplineROITool(ToolProps props);
    ~SplineROITool() override;
    static QString toolName() { return QStringLiteral("SplineROI"); }

    bool preMouseDownCallback(const ToolEvent& event) override;
    bool mouseDownAnnotationAction(const ToolEvent& event) override;
    bool mouseDownCallback(const ToolEvent& event) override;
    void mouseDragCallback(const ToolEvent& event) override;
    void mouseMoveCallback(const ToolEvent& event) override;
    void mouseUpCallback(const ToolEvent& event) override;
    void onSetToolEnabled() override;
    void onSetToolPassive() override;
    void onSetToolDisabled() override;

    std::shared_ptr<Annotation> addNewAnnotation(const ToolEvent& event, InteractionType type) override;
    QList<std::array<double, 3>> initialPoints(const ToolEvent& event) const override;
    int initialHandleIndex() const override { return 0; }
    void renderShape(Viewport* viewport, const QString& viewportId, const std::shared_ptr<Annotation>& annotation,
                     const QList<QPointF>& canvasPoints, const QVariant& color, const QVariant& lineWidth,
                     const QVariant& lineDash, const QVariant& shadow) override;
    QList<QString> textLines(const std::shared_ptr<Annotation>& annotation, Viewport* viewport) const override;
    int minimumPointCount() const override { return 1; }
    bool renderOnlyActiveHandle() const override { return false; }
    bool renderHandlesOnHighlight() const override { return true; }
    QVariant handleRadiusForAnnotation(const std::shared_ptr<Annotation>& annotation,
                                       const QVariant& styleRadius) const override;
    bool supportsVolumeViewport() const override { return true; }
    bool isPointNearShape(const QList<QPointF>& canvasPoints, const QPointF& point, double proximity) const override;
    // Its points are never placed on the last one (see mouseDownCallback).
    bool isCollapsedOnCanvas(const QList<QPointF>&) const override { return false; }
    void afterEndCallback(const ToolEvent& event) override;
    // A spline being drawn ends as on a change of the tool's mode.
    void endEditOnViewChange() override;
    bool isContourSegmentationTool() const override { return false; }

    // The closed, visible, unlocked spline of this tool within 6 px of the press, or null.
    std::shared_ptr<Annotation> actionTargetAnnotation(const ToolEvent& event) const;
    bool addControlPointAction(const ToolEvent& event, const std::shared_ptr<Annotation>& annotation) const;
    bool deleteControlPointAction(const ToolEvent& event, const std::shared_ptr<Annotation>& annotation);

    std::optional<QPointF> previewCanvasPoint() const { return previewPoint; }
    // A spline is being drawn with this tool.
    bool isDrawingSpline() const;

private:
    // Closes the spline being drawn (event in its own viewport) and ends the interaction.
    void closeSpline(const ToolEvent& event, const std::shared_ptr<Annotation>& annotation);
    // Closes a spline in progress of three or more points, cancels a shorter one.
    void endDrawingOnModeChange();

    std::optional<QPointF> previewPoint;
};

} // namespace render::tools
