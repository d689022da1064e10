/*
 * Approximates a circle by evenly spaced points on its circumference and passes them to
 * drawPolyline as a closed outline.
 */
#include "render/tools/drawing/draw_circle.h"

#include "render/tools/drawing/draw_polyline.h"

#include <cmath>
#include <numbers>

namespace render::tools::drawing {

void drawCircle(Viewport* viewport, const QString& annotationUID, const QString& circleUID, const QPointF& center,
                double radius, const DrawPolylineOptions& options, const QString& itemId)
{
    // Negated so that a NaN radius returns here as well.
    if (!(radius > 0.0))
        return;
    constexpr int kSamples = 96;
    QList<QPointF> points;
    points.reserve(kSamples);
    for (int k = 0; k < kSamples; ++k) {
        // Steps of 3.75 degrees; k stops at 95, so the start point isn't repeated and closePath
        // supplies the last edge.
        const double theta = k * 2.0 * std::numbers::pi / kSamples;
        points.append({center.x() + radius * std::cos(theta), center.y() + radius * std::sin(theta)});
    }
    DrawPolylineOptions closed = options;
    closed.closePath = true;
    drawPolyline(viewport, annotationUID, circleUID, points, closed, itemId);
}

} // namespace render::tools::drawing
