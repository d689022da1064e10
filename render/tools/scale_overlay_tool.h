#pragma once

#include "render/tools/base_tool.h"

#include <QList>
#include <QPointF>
#include <QSizeF>
#include <QString>

#include <array>
#include <optional>

class Viewport;

namespace render::tools {

// Two calibrated scale bars, centred along the bottom and the right edge of a viewport, drawn
// afresh from the camera in every annotation render pass. Owns no annotations.
class ScaleOverlayTool : public AnnotationDisplayTool {
public:
    enum class ScaleLocation { Bottom = 0, Right = 1 };

    // World positions of the canvas corners (0, 0), (W, 0), (0, H) and (W, H).
    struct CanvasCorners {
        std::array<double, 3> topLeft{};
        std::array<double, 3> topRight{};
        std::array<double, 3> bottomLeft{};
        std::array<double, 3> bottomRight{};
    };

    explicit ScaleOverlayTool(ToolProps props);
    static QString toolName() { return QStringLiteral("ScaleOverlay"); }

    bool renderAnnotation(const QString& viewportId) override;

    std::optional<CanvasCorners> viewportCanvasCornersInWorld(Viewport* viewport) const;
    // The bar length (world units) for the extent along the bar's edge.
    std::optional<double> computeScaleSize(double bottomExtent, double rightExtent, ScaleLocation location) const;
    std::optional<QList<QPointF>> computeScaleCanvasCoordinates(Viewport* viewport, const CanvasCorners& corners,
                                                                double scaleSize, ScaleLocation location) const;
    // The bar as drawn: the projected length, centred on its canvas edge whatever the pan.
    QList<QPointF> computeAnchoredCanvasCoordinates(const QSizeF& canvasSize, const QList<QPointF>& projectedEnds,
                                                    ScaleLocation location) const;
    QString annotationUIDForLocation(const QString& viewportId, ScaleLocation location) const;
    QString scaleOverlayColor(Viewport* viewport) const;
    QList<QString> textLines(double scaleSize) const;
    QList<QList<QPointF>> drawEndTicks(Viewport* viewport, const QString& annotationUID, const QList<QPointF>& bar,
                                       const QString& color, ScaleLocation location) const;
    void drawInnerTicks(Viewport* viewport, const QString& annotationUID, double scaleSize,
                        const QList<QList<QPointF>>& endTicks, const QString& color, ScaleLocation location) const;
    bool renderScaleAtLocation(Viewport* viewport, const CanvasCorners& corners, ScaleLocation location) const;
};

} // namespace render::tools
