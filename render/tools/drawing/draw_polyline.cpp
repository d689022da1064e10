/*
 * Resolves loose polyline options into a style and upserts one item; the circle, ellipse and
 * rectangle functions end here.
 */
#include "render/tools/drawing/draw_polyline.h"

#include "render/core/viewport.h"

namespace render::tools::drawing {

void drawPolyline(Viewport* viewport, const QString& annotationUID, const QString& polylineUID,
                  const QList<QPointF>& points, const DrawPolylineOptions& options, const QString& itemId)
{
    // Those callers don't check the viewport or annotation UID themselves and rely on this test.
    if (!viewport || annotationUID.isEmpty() || points.size() < 2)
        return;
    const QString id = itemId.isEmpty() ? QStringLiteral("%1-polyline-%2").arg(annotationUID, polylineUID) : itemId;
    Viewport::AnnotationPolylineActorStyle style;
    style.color = toRgbArray(options.color, {1.0, 1.0, 0.0});
    style.lineWidth = lineWidthOf(options.lineWidth, options.width, 1.0);
    style.opacity = positiveNumberOr(options.opacity, 1.0);
    // Closing is left to the style, so callers needn't repeat the first point.
    style.closed = options.closePath;
    style.dashed = isDashed(options.lineDash);
    viewport->upsertPolylineAnnotationActor(id, points, style);
}

} // namespace render::tools::drawing
