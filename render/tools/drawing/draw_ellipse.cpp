/*
 * Turns the four axis ends into an ellipse through ellipseAxes, samples its outline and has
 * drawPolyline draw it closed.
 */
#include "render/tools/drawing/draw_ellipse.h"

#include "render/tools/drawing/draw_polyline.h"
#include "render/tools/drawing/ellipse_axes.h"

#include <numbers>

namespace render::tools::drawing {

void drawEllipse(Viewport* viewport, const QString& annotationUID, const QString& ellipseUID,
                 const QList<QPointF>& points, const DrawPolylineOptions& options, const QString& itemId)
{
    const std::optional<EllipseAxes> ellipse = ellipseAxes(points);
    // Two separate cases: too few points give no ellipse, while a zero-length axis still gives
    // one, which flat() has to reject.
    if (!ellipse || ellipse->flat())
        return;
    constexpr int kSamples = 96;
    QList<QPointF> outline;
    outline.reserve(kSamples);
    for (int k = 0; k < kSamples; ++k)
        outline.append(ellipse->at(k * 2.0 * std::numbers::pi / kSamples));
    DrawPolylineOptions closed = options;
    closed.closePath = true;
    drawPolyline(viewport, annotationUID, ellipseUID, outline, closed, itemId);
}

} // namespace render::tools::drawing
