/*
 * Draws an arrow as two open polylines in the same style: a shaft from start to tip, then a head
 * whose barbs meet at the tip. Their ids are built from the annotation and arrow UIDs; a given
 * itemId replaces the shaft's id alone.
 */
#include "render/tools/drawing/draw_arrow.h"

#include "render/tools/drawing/draw_polyline.h"

#include <cmath>

namespace render::tools::drawing {

namespace {

QPointF rotated(const QPointF& v, double angle)
{
    const double c = std::cos(angle);
    const double s = std::sin(angle);
    return {v.x() * c - v.y() * s, v.x() * s + v.y() * c};
}

} // namespace

void drawArrow(Viewport* viewport, const QString& annotationUID, const QString& arrowUID, const QPointF& start,
               const QPointF& tip, const DrawArrowOptions& options, const QString& itemId)
{
    DrawPolylineOptions lineOptions;
    lineOptions.color = options.color;
    lineOptions.width = options.width;
    lineOptions.lineWidth = options.lineWidth;
    lineOptions.opacity = options.opacity;
    lineOptions.lineDash = options.lineDash;
    lineOptions.closePath = false;

    const QString shaftId = itemId.isEmpty() ? QStringLiteral("%1-arrow-%2-line").arg(annotationUID, arrowUID) : itemId;
    drawPolyline(viewport, annotationUID, QStringLiteral("%1-line").arg(arrowUID), {start, tip}, lineOptions, shaftId);

    const QPointF d = start - tip;
    const double length = std::hypot(d.x(), d.y());
    // Coinciding ends give no direction and would divide by zero, so the head is left out.
    if (length <= 1e-6)
        return;
    const double headLength = positiveNumberOr(options.headLength, 14.0);
    const QPointF u = d / length;
    // u points from the tip back to the start, turned by 0.55 radians, about 31.5 degrees. With
    // start (-10, 0), tip (0, 0) and length 14, the barbs end near (-11.9, -7.3) and (-11.9, 7.3).
    const QPointF barbA = tip + headLength * rotated(u, 0.55);
    const QPointF barbB = tip + headLength * rotated(u, -0.55);
    drawPolyline(viewport, annotationUID, QStringLiteral("%1-head").arg(arrowUID), {barbA, tip, barbB}, lineOptions,
                 QStringLiteral("%1-arrow-%2-head").arg(annotationUID, arrowUID));
}

} // namespace render::tools::drawing
