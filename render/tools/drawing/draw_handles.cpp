/*
 * Draws a group of handles by calling drawHandle per point; the list position goes into the item
 * id, so reordering points reassigns the items.
 */
#include "render/tools/drawing/draw_handles.h"

#include "render/tools/drawing/draw_handle.h"

namespace render::tools::drawing {

void drawHandles(Viewport* viewport, const QString& annotationUID, const QString& handleGroupUID,
                 const QList<QPointF>& points, const DrawHandleOptions& options)
{
    for (qsizetype i = 0; i < points.size(); ++i)
        drawHandle(viewport, annotationUID, handleGroupUID, points.at(i), options, int(i));
}

} // namespace render::tools::drawing
