/*
 * Connects a text box to its annotation with a dashed line. The start is chosen first, then the
 * box side nearest to that start, and drawLine does the drawing.
 */
#include "render/tools/drawing/draw_line.h"
#include "render/tools/drawing/draw_text_box.h"

namespace render::tools::drawing {

namespace {

double squaredDistance(const QPointF& a, const QPointF& b)
{
    const QPointF d = a - b;
    // The square root is left out because the values are only compared with each other.
    return d.x() * d.x() + d.y() * d.y();
}

// The first of equally near points wins.
QPointF nearest(const QList<QPointF>& points, const QPointF& to)
{
    // Needs a non-empty list; drawLink checks the anchors first, and its list of sides has four
    // entries.
    QPointF best = points.first();
    double bestDistance = squaredDistance(best, to);
    for (qsizetype i = 1; i < points.size(); ++i) {
        const double distance = squaredDistance(points.at(i), to);
        if (distance < bestDistance) {
            best = points.at(i);
            bestDistance = distance;
        }
    }
    return best;
}

} // namespace

void drawLink(Viewport* viewport, const QString& annotationUID, const QString& textBoxUID,
              const QList<QPointF>& anchorPoints, const QPointF& referencePoint,
              const utilities::drawing::TextBoxRect& rect, const DrawLineOptions& options)
{
    const QPointF start = anchorPoints.isEmpty() ? referencePoint : nearest(anchorPoints, referencePoint);
    // Side middles in the order top, left, bottom, right, which settles ties: a start at the box's
    // exact centre in a square box links to the top.
    const QList<QPointF> sides{{rect.x + rect.width / 2.0, rect.y},
                               {rect.x, rect.y + rect.height / 2.0},
                               {rect.x + rect.width / 2.0, rect.y + rect.height},
                               {rect.x + rect.width, rect.y + rect.height / 2.0}};
    const QPointF end = nearest(sides, start);
    DrawLineOptions lineOptions = options;
    // A dash pattern set by the caller is kept.
    if (!isDashed(lineOptions.lineDash))
        lineOptions.lineDash = QStringLiteral("2,3");
    drawLine(viewport, annotationUID, QStringLiteral("link-%1").arg(textBoxUID), start, end, lineOptions,
             QStringLiteral("%1-link-%2").arg(annotationUID, textBoxUID));
}

} // namespace render::tools::drawing
