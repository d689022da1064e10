#pragma once

#include "render/tools/annotation_tool.h"

#include <QLineF>

namespace render::tools {

// "Bidirectional": two crossing diameters. Handles 0 and 1 end the long axis, 2 and 3 the
// short axis, which is laid across the middle of the long axis while it is drawn and kept
// perpendicular to it while either is dragged. Edits after which the axes would no longer
// cross are refused; the release makes handles 0 and 1 the longer axis. Runs on the base's
// draw and edit cycle, which it shapes through the handle drag and the end callback.
class BidirectionalTool : public AnnotationTool {
public:
    explicit BidirectionalTool(ToolProps props);
    static QString toolName() { return QStringLiteral("Bidirectional"); }

    bool isPointNearTool(const ToolEvent& event, const std::shared_ptr<Annotation>& annotation,
                         double proximity) const override;
    QList<std::array<double, 3>> initialPoints(const ToolEvent& event) const override;
    int initialHandleIndex() const override { return 1; }
    void renderShape(Viewport* viewport, const QString& viewportId, const std::shared_ptr<Annotation>& annotation,
                     const QList<QPointF>& canvasPoints, const QVariant& color, const QVariant& lineWidth,
                     const QVariant& lineDash, const QVariant& shadow) override;
    QList<QString> textLines(const std::shared_ptr<Annotation>& annotation, Viewport* viewport) const override;
    int minimumPointCount() const override { return 4; }
    bool renderOnlyActiveHandle() const override { return true; }
    bool supportsVolumeViewport() const override { return true; }
    bool isPointNearShape(const QList<QPointF>& canvasPoints, const QPointF& point, double proximity) const override;
    void updateHandleDrag(const ToolEvent& event, std::shared_ptr<Annotation> annotation, int handleIndex) override;
    void afterEndCallback(const ToolEvent& event) override;

    // The geometry of dragging one handle of an existing annotation.
    void dragModifyHandle(const ToolEvent& event);
};

// True when moving segment A would leave it no longer crossing segment B extended by
// `extension` canvas pixels at each end (or when B has no length): the edit is refused.
bool movingLongAxisWouldPutItThroughShortAxis(const QLineF& moved, const QLineF& fixed, double extension = 10.0);

// Measures both axes, stores {"length", "width", "unit", "widthUnit", "statsArray"} under the
// viewport's view reference id and returns the label (when set), "L: …" and "W: …".
QList<QString> getBidirectionalTextLines(const std::shared_ptr<stateManagement::Annotation>& annotation,
                                         const Viewport* viewport);

} // namespace render::tools
