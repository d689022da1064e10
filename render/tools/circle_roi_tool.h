#pragma once

#include "render/tools/annotation_tool.h"

namespace render::tools {

// "CircleROI": handle 0 is the centre, handle 1 a point on the outline. Every render pass
// measures radius, area and circumference and the pixel statistics inside the circle, stored
// under the viewport's view reference id.
class CircleROITool : public AnnotationTool {
public:
    explicit CircleROITool(ToolProps props);
    static QString toolName() { return QStringLiteral("CircleROI"); }

    bool isPointNearTool(const ToolEvent& event, const std::shared_ptr<Annotation>& annotation,
                         double proximity) const override;
    std::optional<int> getHandleNearImagePoint(const ToolEvent& event, const std::shared_ptr<Annotation>& annotation,
                                               double proximity) const override;
    QList<std::array<double, 3>> initialPoints(const ToolEvent& event) const override;
    int initialHandleIndex() const override { return 1; }
    void renderShape(Viewport* viewport, const QString& viewportId, const std::shared_ptr<Annotation>& annotation,
                     const QList<QPointF>& canvasPoints, const QVariant& color, const QVariant& lineWidth,
                     const QVariant& lineDash, const QVariant& shadow) override;
    QList<QString> textLines(const std::shared_ptr<Annotation>& annotation, Viewport* viewport) const override;
    int minimumPointCount() const override { return 2; }
    bool renderOnlyActiveHandle() const override { return true; }
    bool renderActiveHandle() const override { return false; }
    bool supportsVolumeViewport() const override { return true; }
    bool isPointNearShape(const QList<QPointF>& canvasPoints, const QPointF& point, double proximity) const override;
    void updateHandleDrag(const ToolEvent& event, std::shared_ptr<Annotation> annotation, int handleIndex) override;
};

} // namespace render::tools
