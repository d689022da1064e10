/*
 * Draws one annotation handle, as a closed square polyline or as a point item. Colour, width and
 * opacity are resolved once from the loose options, so both shapes share the same defaults.
 */
#include "render/tools/drawing/draw_handle.h"

#include "render/core/viewport.h"

namespace render::tools::drawing {

void drawHandle(Viewport* viewport, const QString& annotationUID, const QString& handleGroupUID,
                const QPointF& point, const DrawHandleOptions& options, int index)
{
    if (!viewport || annotationUID.isEmpty())
        return;
    const double r = positiveNumberOr(options.handleRadius, 6.0);
    // The three-argument arg() substitutes in a single pass, so a "%1" inside a UID isn't replaced
    // again.
    const QString id =
        QStringLiteral("%1-handle-hg-%2-index-%3").arg(annotationUID, handleGroupUID, QString::number(index));
    const std::array<double, 3> color = toRgbArray(options.color, {0.0, 1.0, 0.0});
    const double width = lineWidthOf(options.lineWidth, options.width, 2.0);
    const double opacity = positiveNumberOr(options.opacity, 1.0);
    // The match is case-sensitive: an unset type or "Rect" falls through to the circle.
    if (options.type.isValid() && options.type.toString() == QStringLiteral("rect")) {
        // Corners run round the square: point (10, 10) with r = 6 gives (4, 4), (16, 4), (16, 16),
        // (4, 16).
        const QList<QPointF> square{{point.x() - r, point.y() - r},
                                    {point.x() + r, point.y() - r},
                                    {point.x() + r, point.y() + r},
                                    {point.x() - r, point.y() + r}};
        Viewport::AnnotationPolylineActorStyle style;
        style.color = color;
        style.lineWidth = width;
        style.opacity = opacity;
        style.closed = true;
        style.dashed = false;
        viewport->upsertPolylineAnnotationActor(id, square, style);
        return;
    }
    Viewport::AnnotationPointActorStyle style;
    style.color = color;
    style.radius = r;
    style.lineWidth = width;
    style.opacity = opacity;
    viewport->upsertPointAnnotationActor(id, point, style);
}

} // namespace render::tools::drawing
