#include "render/tools/drawing/draw_ellipse.h"

#include "render/tools/drawing/draw_polyline.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace render::tools::drawing {

void drawEllipse(Viewport* viewport, const QString& annotationUID, const QString& ellipseUID,
                 const QList<QPointF>& points, const DrawPolylineOptions& options, const QString& itemId)
{
    if (points.size() < 4)
        return;
    const double minX = std::min(points[2].x(), points[3].x());
    const double maxX = std::max(points[2].x(), points[3].x());
    const double minY = std::min(points[0].y(), points[1].y());
    const double maxY = std::max(points[0].y(), points[1].y());
    const double rx = (maxX - minX) / 2.0;
    const double ry = (maxY - minY) / 2.0;
    if (!(rx > 0.0) || !(ry > 0.0))
        return;
    const double cx = (minX + maxX) / 2.0;
    const double cy = (minY + maxY) / 2.0;
    constexpr int kSamples = 96;
    QList<QPointF> outline;
    outline.reserve(kSamples);
    for (int k = 0; k < kSamples; ++k) {
        const double theta = k * 2.0 * std::numbers::pi / kSamples;
        outline.append({cx + rx * std::cos(theta), cy + ry * std::sin(theta)});
    }
    DrawPolylineOptions closed = options;
    closed.closePath = true;
    drawPolyline(viewport, annotationUID, ellipseUID, outline, closed, itemId);
}

} // namespace render::tools::drawing
