/*
 * Declares the rectangle annotation tool, which supplies shape, hit tests, dragging and text to
 * AnnotationTool; its methods depend on the corner numbering given below.
 */
#pragma once

#include "render/tools/annotation_tool.h"

namespace render::tools {

// "RectangleROI": four corners axis-aligned on the canvas; 0 and 3 are one diagonal, 1 and 2
// the other, outlined 0 → 1 → 3 → 2.
class RectangleROITool : public AnnotationTool {
public:
    explicit RectangleROITool(ToolProps props);
    static QString toolName() { return QStringLiteral("RectangleROI"); }

    // True near the outline and anywhere inside it.
    bool isPointNearTool(const ToolEvent& event, const std::shared_ptr<Annotation>& annotation,
                         double proximity) const override;
    QList<std::array<double, 3>> initialPoints(const ToolEvent& event) const override;
    // The corner diagonal to 0, so the first drag sets width and height together.
    int initialHandleIndex() const override { return 3; }
    void renderShape(Viewport* viewport, const QString& viewportId, const std::shared_ptr<Annotation>& annotation,
                     const QList<QPointF>& canvasPoints, const QVariant& color, const QVariant& lineWidth,
                     const QVariant& lineDash, const QVariant& shadow) override;
    // Also stores the computed statistics in the annotation, despite being const.
    QList<QString> textLines(const std::shared_ptr<Annotation>& annotation, Viewport* viewport) const override;
    int minimumPointCount() const override { return 4; }
    bool renderOnlyActiveHandle() const override { return true; }
    bool supportsVolumeViewport() const override { return true; }
    // Tests the four sides only, not the interior.
    bool isPointNearShape(const QList<QPointF>& canvasPoints, const QPointF& point, double proximity) const override;
    // Its width or height within the slack.
    bool isCollapsedOnCanvas(const QList<QPointF>& canvasPoints) const override;
    // Keeps the corner diagonal to the dragged one and recomputes the other two.
    void updateHandleDrag(const ToolEvent& event, std::shared_ptr<Annotation> annotation, int handleIndex) override;
};

} // namespace render::tools
