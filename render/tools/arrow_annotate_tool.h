#pragma once

#include "render/tools/annotation_tool.h"

namespace render::tools {

// "ArrowAnnotate": an arrow whose head is where the draw started (handle 0) and whose tail
// follows the pointer (handle 1). Measures nothing; its text box shows the label, if any.
class ArrowAnnotateTool : public AnnotationTool {
public:
    explicit ArrowAnnotateTool(ToolProps props);
    static QString toolName() { return QStringLiteral("ArrowAnnotate"); }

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

} // namespace render::tools
