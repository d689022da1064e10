#pragma once

#include "render/tools/annotation_tool.h"

namespace render::tools {

// "EllipticalROI": an ellipse drawn with its axes along the canvas x and y directions; handles 0
// and 1 end the vertical axis (top, bottom), 2 and 3 the horizontal one (left, right). Read back
// from the axes between the handles, so it keeps its shape in a view turned or mirrored since.
class EllipticalROITool : public AnnotationTool {
public:
    explicit EllipticalROITool(ToolProps props);
    static QString toolName() { return QStringLiteral("EllipticalROI"); }

    bool isPointNearTool(const ToolEvent& event, const std::shared_ptr<Annotation>& annotation,
                         double proximity) const override;
    std::optional<int> getHandleNearImagePoint(const ToolEvent& event, const std::shared_ptr<Annotation>& annotation,
                                               double proximity) const override;
    void handleSelectedCallback(const ToolEvent& event, const std::shared_ptr<Annotation>& annotation,
                                int handleIndex) override;
    QList<std::array<double, 3>> initialPoints(const ToolEvent& event) const override;
    int initialHandleIndex() const override { return 3; }
    void renderShape(Viewport* viewport, const QString& viewportId, const std::shared_ptr<Annotation>& annotation,
                     const QList<QPointF>& canvasPoints, const QVariant& color, const QVariant& lineWidth,
                     const QVariant& lineDash, const QVariant& shadow) override;
    QList<QString> textLines(const std::shared_ptr<Annotation>& annotation, Viewport* viewport) const override;
    int minimumPointCount() const override { return 4; }
    bool renderOnlyActiveHandle() const override { return true; }
    bool renderActiveHandle() const override { return false; }
    bool supportsVolumeViewport() const override { return true; }
    bool isPointNearShape(const QList<QPointF>& canvasPoints, const QPointF& point, double proximity) const override;
    // Either half axis within the slack: the pointer on the centre's row or column.
    bool isCollapsedOnCanvas(const QList<QPointF>& canvasPoints) const override;
    void updateHandleDrag(const ToolEvent& event, std::shared_ptr<Annotation> annotation, int handleIndex) override;
    void afterEndCallback(const ToolEvent& event) override;

private:
    void clearDragState();

    std::optional<QPointF> dragCentre;   // canvas, fixed during one creation or handle drag
    std::optional<QPointF> handleStart;  // canvas position of the dragged handle at the press
    double axisWidth = 0.0;
    double axisHeight = 0.0;
    QPointF dragAcross{1.0, 0.0}; // canvas unit vectors of the axes during one drag
    QPointF dragDown{0.0, 1.0};
};

} // namespace render::tools
