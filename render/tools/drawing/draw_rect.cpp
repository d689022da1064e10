/*
 * Outlines a rectangle from its four stored corners as a closed polyline.
 */
#include "render/tools/drawing/draw_rect.h"

#include "render/tools/drawing/draw_polyline.h"

namespace render::tools::drawing {

void drawRect(Viewport* viewport, const QString& annotationUID, const QString& rectUID, const QList<QPointF>& corners,
              const DrawPolylineOptions& options, const QString& itemId)
{
    if (corners.size() < 4)
        return;
    DrawPolylineOptions closed = options;
    closed.closePath = true;
    // Corner 3 comes before corner 2 because the stored order would make the outline cross itself.
    drawPolyline(viewport, annotationUID, rectUID, {corners[0], corners[1], corners[3], corners[2]}, closed, itemId);
}

} // namespace render::tools::drawing
