#pragma once

#include "render/tools/annotation_tool.h"

namespace render::tools {

// "Length": a line between two points; every render pass measures it in calibrated units on
// each viewport and stores {"length", "unit"} under the viewport's view reference id.
class LengthTool : public AnnotationTool {
public:
    explicit LengthTool(ToolProps props);
    static QString toolName() { return QStringLiteral("Length"); }

    QList<std::array<double, 3>> initialPoints(const ToolEvent& event) const override;
    int initialHandleIndex() const override { return 1; }
    void renderShape(Viewport* viewport, const QString& viewportId, const std::shared_ptr<Annotation>& annotation,
                     const QList<QPointF>& canvasPoints, const QVariant& color, const QVariant& lineWidth,
                     const QVariant& lineDash, const QVariant& shadow) override;
    QList<QString> textLines(const std::shared_ptr<Annotation>& annotation, Viewport* viewport) const override;
    int minimumPointCount() const override { return 2; }
    bool supportsVolumeViewport() const override { return true; }
    bool isPointNearShape(const QList<QPointF>& canvasPoints, const QPointF& point, double proximity) const override;
};

// Measures the line on the viewport, stores the statistics and returns the text; no lines
// (and nothing stored) when it cannot be measured there.
QList<QString> getLengthTextLines(const std::shared_ptr<stateManagement::Annotation>& annotation,
                                  const Viewport* viewport);

} // namespace render::tools
