/*
 * Resolves loose line options into a concrete style and upserts one line item in the viewport.
 */
#include "render/tools/drawing/draw_line.h"

#include "render/core/viewport.h"

namespace render::tools::drawing {

void drawLine(Viewport* viewport, const QString& annotationUID, const QString& lineUID, const QPointF& start,
              const QPointF& end, const DrawLineOptions& options, const QString& itemId)
{
    if (!viewport || annotationUID.isEmpty())
        return;
    // A given id is used whole, without the annotation UID in front, so the caller must make it
    // unique itself, as drawLink does.
    const QString id = itemId.isEmpty() ? QStringLiteral("%1-line-%2").arg(annotationUID, lineUID) : itemId;
    Viewport::AnnotationLineActorStyle style;
    style.color = toRgbArray(options.color, {1.0, 1.0, 0.0});
    style.lineWidth = lineWidthOf(options.lineWidth, options.width, 1.0);
    style.opacity = positiveNumberOr(options.opacity, 1.0);
    style.dashed = isDashed(options.lineDash);
    viewport->upsertLineAnnotationActor(id, start, end, style);
}

} // namespace render::tools::drawing
