/*
 * Keeps lines, polylines, circles and text blocks in one map per kind, keyed by id, and paints
 * them as a see-through layer over other widgets. An upsert normalises its input, stores the item,
 * and then marks the id as drawn while a render pass is open, or asks for a repaint otherwise. A
 * caller redrawing a whole scene puts its upserts between beginRenderPass and endRenderPass, which
 * drops the annotation items left unmarked and repaints once. Brush cursors have a map of their
 * own and take no part in passes. paintEvent only reads the maps.
 */
#include "render/core/annotation_overlay.h"

#include <QFont>
#include <QFontMetricsF>
#include <QPainter>
#include <QPainterPath>
#include <QRectF>

#include <algorithm>
#include <cmath>

namespace {

// Inputs are normalised, not refused. NaN counts as below every lower bound.
double atLeast(double value, double minimum)
{
    return value >= minimum ? value : minimum;
}

double unitClamped(double value)
{
    // The negated test catches NaN as well as negatives. Written as value < 0.0 it would let NaN
    // through, and std::min would then return NaN.
    if (!(value >= 0.0))
        return 0.0;
    return std::min(value, 1.0);
}

AnnotationOverlay::PointItem makePointItem(const QPointF& center, const QColor& color, double radius,
                                           double lineWidth, double opacity)
{
    AnnotationOverlay::PointItem item;
    item.center = center;
    item.color = color;
    item.radius = atLeast(radius, 1.0);
    item.lineWidth = atLeast(lineWidth, 1.0);
    item.opacity = unitClamped(opacity);
    return item;
}

bool finite(const QPointF& point)
{
    return std::isfinite(point.x()) && std::isfinite(point.y());
}

// The radius reaches the middle of the stroke: centre (10, 20) with radius 3 gives a 6 by 6 box
// from (7, 17), and half the line width falls outside it.
void paintCircle(QPainter& painter, const AnnotationOverlay::PointItem& item)
{
    painter.setPen(AnnotationOverlay::buildPen(item.color, item.lineWidth, item.opacity, false));
    painter.setBrush(Qt::NoBrush);
    painter.drawEllipse(QRectF(item.center.x() - item.radius, item.center.y() - item.radius, 2.0 * item.radius,
                               2.0 * item.radius));
}

} // namespace

AnnotationOverlay::AnnotationOverlay(QWidget* parent)
    : QWidget(parent)
{
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAttribute(Qt::WA_TranslucentBackground);
    setAttribute(Qt::WA_NoSystemBackground);
    setAutoFillBackground(false);
}

AnnotationOverlay::~AnnotationOverlay() = default;

void AnnotationOverlay::upsertLine(const QString& id, const QPointF& start, const QPointF& end, const QColor& color,
                                   double lineWidth, double opacity, bool dashed)
{
    if (id.isEmpty())
        return;
    if (!finite(start) || !finite(end)) {
        dropAnnotationItem(id);
        return;
    }
    // An id lives in at most one of the four annotation maps. Without this, an id that was a
    // polyline before would be painted as both shapes.
    removeAnnotationItemFromOtherMaps(id, LineKind);
    lineItems.insert(id, LineItem{start, end, color, atLeast(lineWidth, 1.0), unitClamped(opacity), dashed});
    annotationItemWritten(id);
}

void AnnotationOverlay::upsertPolyline(const QString& id, const QList<QPointF>& points, const QColor& color,
                                       double lineWidth, double opacity, bool closed, bool dashed)
{
    // Too few points leave an earlier item of this id in place, but do not mark it, so an open
    // pass removes it at its end unless it is marked in another way.
    if (id.isEmpty() || points.size() < 2)
        return;
    if (!std::all_of(points.cbegin(), points.cend(), [](const QPointF& point) { return finite(point); })) {
        dropAnnotationItem(id);
        return;
    }
    removeAnnotationItemFromOtherMaps(id, PolylineKind);
    polylineItems.insert(id,
                         PolylineItem{points, color, atLeast(lineWidth, 1.0), unitClamped(opacity), closed, dashed});
    annotationItemWritten(id);
}

void AnnotationOverlay::upsertPoint(const QString& id, const QPointF& center, const QColor& color, double radius,
                                    double lineWidth, double opacity)
{
    if (id.isEmpty())
        return;
    // A NaN radius is let through because makePointItem raises it to 1.0. Positive infinity would
    // pass that lower bound unchanged, so it is refused here.
    if (!finite(center) || std::isinf(radius)) {
        dropAnnotationItem(id);
        return;
    }
    removeAnnotationItemFromOtherMaps(id, PointKind);
    pointItems.insert(id, makePointItem(center, color, radius, lineWidth, opacity));
    annotationItemWritten(id);
}

void AnnotationOverlay::upsertText(const QString& id, const QPointF& position, const QList<QString>& lines,
                                   const QColor& color, const QColor& backgroundColor, int fontSize,
                                   double lineHeight, double opacity, bool drawBackground, double backgroundOpacity,
                                   bool drawBorder)
{
    if (id.isEmpty() || lines.isEmpty())
        return;
    if (!finite(position)) {
        dropAnnotationItem(id);
        return;
    }
    removeAnnotationItemFromOtherMaps(id, TextKind);
    TextItem item;
    item.position = position;
    item.lines = lines;
    item.color = color;
    item.backgroundColor = backgroundColor;
    item.fontSize = std::max(fontSize, 1);
    // A factor of the font's height, not a length: 1.2 puts baselines 1.2 font heights apart.
    item.lineHeight = atLeast(lineHeight, 0.1);
    item.opacity = unitClamped(opacity);
    item.drawBackground = drawBackground;
    item.backgroundOpacity = unitClamped(backgroundOpacity);
    item.drawBorder = drawBorder;
    textItems.insert(id, item);
    annotationItemWritten(id);
}

// Cursors repaint at once even inside a pass, and endRenderPass never prunes them. With their
// separate map, a cursor may share its id with an annotation.
void AnnotationOverlay::upsertBrushCursor(const QString& id, const QPointF& center, const QColor& color,
                                          double radius, double lineWidth, double opacity)
{
    if (id.isEmpty())
        return;
    if (!finite(center) || std::isinf(radius)) {
        removeBrushCursor(id);
        return;
    }
    brushCursorItems.insert(id, makePointItem(center, color, radius, lineWidth, opacity));
    requestRender();
}

void AnnotationOverlay::removeBrushCursor(const QString& id)
{
    if (id.isEmpty())
        return;
    if (brushCursorItems.remove(id) > 0)
        requestRender();
}

// Also abandons an open pass, so a later endRenderPass returns without doing anything. Brush
// cursors stay.
void AnnotationOverlay::clearAnnotationItems()
{
    lineItems.clear();
    polylineItems.clear();
    pointItems.clear();
    textItems.clear();
    drawnItemIds.clear();
    renderPassActive = false;
    requestRender();
}

void AnnotationOverlay::clearBrushCursorItems()
{
    brushCursorItems.clear();
    requestRender();
}

// Earlier items stay in the maps until the pass ends, so a repaint in between still shows them.
// Beginning again before the end forgets the marks made so far.
void AnnotationOverlay::beginRenderPass()
{
    drawnItemIds.clear();
    renderPassActive = true;
}

void AnnotationOverlay::endRenderPass()
{
    // Outside a pass drawnItemIds is empty, so going on would remove every annotation.
    if (!renderPassActive)
        return;
    removeStaleItems(lineItems);
    removeStaleItems(polylineItems);
    removeStaleItems(pointItems);
    removeStaleItems(textItems);
    drawnItemIds.clear();
    renderPassActive = false;
    requestRender();
}

void AnnotationOverlay::requestRender()
{
    // The overlay is transparent: a repaint repaints every widget beneath it over its whole area,
    // on each image step. With nothing on screen and nothing to draw it is skipped.
    const bool hasItems = !(lineItems.isEmpty() && polylineItems.isEmpty() && pointItems.isEmpty()
                            && textItems.isEmpty() && brushCursorItems.isEmpty());
    if (!hasItems && !repaintShowsItems)
        return;
    // Remembers what the last requested repaint shows. When the last item goes, the flag is still
    // true, so one more repaint erases it; the flag then turns false and further empty requests
    // return above.
    repaintShowsItems = hasItems;
    update();
}

void AnnotationOverlay::markAnnotationItemDrawn(const QString& id)
{
    if (renderPassActive)
        drawnItemIds.insert(id);
}

// The kinds must all differ from 0, which dropAnnotationItem passes to keep none.
void AnnotationOverlay::removeAnnotationItemFromOtherMaps(const QString& id, int keptKind)
{
    if (keptKind != LineKind)
        lineItems.remove(id);
    if (keptKind != PolylineKind)
        polylineItems.remove(id);
    if (keptKind != PointKind)
        pointItems.remove(id);
    if (keptKind != TextKind)
        textItems.remove(id);
}

void AnnotationOverlay::dropAnnotationItem(const QString& id)
{
    // A position that is not a number (a degenerate camera or a broken record) is not drawn,
    // and the item's previous position is not left standing either.
    removeAnnotationItemFromOtherMaps(id, 0);
    // The id may have been written earlier in the same pass, so its mark goes with the item. The
    // repaint is then left to the pass's end.
    drawnItemIds.remove(id);
    if (!renderPassActive)
        requestRender();
}

// With maps holding a, b and c and only a and b marked, c is removed. One set of marks serves all
// four maps because they share no id.
template <typename Item>
void AnnotationOverlay::removeStaleItems(QHash<QString, Item>& items)
{
    // Over a copy of the keys, since the map shrinks while we go.
    const QList<QString> ids = items.keys();
    for (const QString& id : ids) {
        if (!drawnItemIds.contains(id))
            items.remove(id);
    }
}

// Call it after the insert: requestRender looks at the maps, and on an overlay that was empty it
// would skip the repaint if the item were not there yet.
void AnnotationOverlay::annotationItemWritten(const QString& id)
{
    // Inside a pass the pass's end repaints once for all items.
    if (renderPassActive)
        markAnnotationItemDrawn(id);
    else
        requestRender();
}

// The opacity replaces the colour's own alpha instead of scaling it, so a half-transparent colour
// with opacity 1.0 is painted solid. An invalid colour becomes yellow.
QColor AnnotationOverlay::colorWithOpacity(const QColor& color, double opacity)
{
    QColor result = color.isValid() ? color : QColor(255, 255, 0);
    result.setAlphaF(static_cast<float>(unitClamped(opacity)));
    return result;
}

QPen AnnotationOverlay::buildPen(const QColor& color, double lineWidth, double opacity, bool dashed)
{
    QPen pen(colorWithOpacity(color, opacity));
    pen.setWidthF(atLeast(lineWidth, 1.0));
    pen.setCapStyle(Qt::RoundCap);
    pen.setJoinStyle(Qt::RoundJoin);
    // Dash lengths count in pen widths. At width 2 that is 4 on and 6 off, and the round caps add
    // 1 at each end, so it looks like 6 on and 4 off.
    if (dashed)
        pen.setDashPattern({2.0, 3.0});
    else
        pen.setStyle(Qt::SolidLine);
    return pen;
}

// The position is the top left of the first line, not its baseline. With position (100, 50), font
// height 20, ascent 16, factor 1.2 and three lines, the step is 24, the box starts at (96, 47) and
// is 78 high, and the baselines lie at 66, 90 and 114.
void AnnotationOverlay::paintTextItem(QPainter& painter, const TextItem& item)
{
    QFont font = painter.font();
    font.setPointSize(std::max(item.fontSize, 1));
    painter.setFont(font);
    // Metrics of the device actually painted, so the box fits the glyphs at its resolution.
    const QFontMetricsF metrics(painter.font(), painter.device());
    const double lineStep = atLeast(item.lineHeight, 0.1) * metrics.height();
    const double ascent = metrics.ascent();
    double textWidth = 0.0;
    for (const QString& line : item.lines)
        textWidth = std::max(textWidth, metrics.horizontalAdvance(line));

    const double x = item.position.x();
    const double y = item.position.y();
    const QRectF box(x - 4.0, y - 3.0, textWidth + 8.0, item.lines.size() * lineStep + 6.0);

    if (item.drawBackground) {
        painter.setPen(Qt::NoPen);
        // The background has its own opacity, independent of the text's.
        painter.setBrush(colorWithOpacity(item.backgroundColor, item.backgroundOpacity));
        painter.drawRect(box);
    }
    if (item.drawBorder) {
        painter.setPen(buildPen(item.color, 1.0, item.opacity, false));
        // Clears the background's brush, which would otherwise fill the box a second time.
        painter.setBrush(Qt::NoBrush);
        painter.drawRect(box);
    }
    painter.setPen(QPen(colorWithOpacity(item.color, item.opacity)));
    painter.setBrush(Qt::NoBrush);
    for (int i = 0; i < item.lines.size(); ++i)
        painter.drawText(QPointF(x, y + ascent + i * lineStep), item.lines.at(i));
}

// Later kinds cover earlier ones, with text on top. Within a kind the order is that of a QHash,
// which is unspecified, so overlapping items of one kind have no fixed stacking.
void AnnotationOverlay::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.setRenderHint(QPainter::TextAntialiasing, true);

    for (const LineItem& item : std::as_const(lineItems)) {
        painter.setPen(buildPen(item.color, item.lineWidth, item.opacity, item.dashed));
        painter.drawLine(item.start, item.end);
    }

    for (const PolylineItem& item : std::as_const(polylineItems)) {
        if (item.points.size() < 2)
            continue;
        QPainterPath path(item.points.first());
        for (qsizetype i = 1; i < item.points.size(); ++i)
            path.lineTo(item.points.at(i));
        // Closing the path joins last and first point with a proper corner, where a line drawn
        // back would leave two capped ends.
        if (item.closed)
            path.closeSubpath();
        painter.setPen(buildPen(item.color, item.lineWidth, item.opacity, item.dashed));
        painter.setBrush(Qt::NoBrush);
        painter.drawPath(path);
    }

    for (const PointItem& item : std::as_const(pointItems))
        paintCircle(painter, item);
    for (const PointItem& item : std::as_const(brushCursorItems))
        paintCircle(painter, item);

    for (const TextItem& item : std::as_const(textItems))
        paintTextItem(painter, item);
}
