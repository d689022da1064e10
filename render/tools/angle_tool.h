#pragma once

#include "render/tools/annotation_tool.h"

namespace render::tools {

// "Angle": three points, the free end of the first arm, the vertex and the free end of the
// second arm. The first arm is drawn like a line; its release adds the third point, which
// follows the pointer until the next release. The tool holds the multi-part flag of State
// from the press that starts an angle until the angle is finished.
class AngleTool : public AnnotationTool {
public:
    explicit AngleTool(ToolProps props);
    static QString toolName() { return QStringLiteral("Angle"); }

    std::shared_ptr<Annotation> addNewAnnotation(const ToolEvent& event, InteractionType type) override;
    QList<std::array<double, 3>> initialPoints(const ToolEvent& event) const override;
    int initialHandleIndex() const override { return 1; }
    void renderShape(Viewport* viewport, const QString& viewportId, const std::shared_ptr<Annotation>& annotation,
                     const QList<QPointF>& canvasPoints, const QVariant& color, const QVariant& lineWidth,
                     const QVariant& lineDash, const QVariant& shadow) override;
    QList<QString> textLines(const std::shared_ptr<Annotation>& annotation, Viewport* viewport) const override;
    int minimumPointCount() const override { return 2; }
    QList<QPointF> textBoxAnchorPoints(const QList<QPointF>& canvasPoints) const override;
    bool supportsVolumeViewport() const override { return true; }
    bool isPointNearShape(const QList<QPointF>& canvasPoints, const QPointF& point, double proximity) const override;
    bool beforeEndCallback(const ToolEvent& event) override;
    void afterEndCallback(const ToolEvent& event) override;
    // While the angle is being drawn, only once its second arm has been drawn out.
    bool isDrawnEnough() const override;
    // Either arm within the slack of the vertex.
    bool isCollapsedOnCanvas(const QList<QPointF>& canvasPoints) const override;

    bool isMultiPartDrawing() const { return multiPartDrawing; }

private:
    void setMultiPart(bool value);

    bool multiPartDrawing = false;
};

} // namespace render::tools
