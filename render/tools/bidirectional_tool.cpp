/*
 * Draws, edits and measures two crossing segments, with handles 0 and 1 as one axis and 2 and 3 as
 * the other. While a new shape is drawn, the second axis is derived from the first. Later drags go
 * to dragModifyHandle, which works in canvas coordinates, refuses positions where the axes would
 * stop crossing, and writes world points back. When a handle drag ends, the pairs are swapped if
 * needed so that handles 0 and 1 hold the longer axis. Producing the text also caches the
 * measurements in the annotation.
 */
#include "render/tools/bidirectional_tool.h"

#include "render/core/rendering_engine.h"
#include "render/core/viewport.h"
#include "render/tools/drawing/draw_line.h"

#include <QVariantMap>

#include <cmath>

namespace render::tools {

namespace {

constexpr double kTiny = 1e-6;

double lengthOf(const QPointF& p) { return std::hypot(p.x(), p.y()); }
double crossOf(const QPointF& p, const QPointF& q) { return p.x() * q.y() - p.y() * q.x(); }
double dotOf(const QPointF& p, const QPointF& q) { return p.x() * q.x() + p.y() * q.y(); }

// The sign tells which side of the line through l the point is on, and the size is the distance
// times the length of l. For l from (0,0) to (10,0), the point (5,3) gives -30.
double side(const QPointF& p, const QLineF& l)
{
    return (l.p2().y() - l.p1().y()) * p.x() + (l.p1().x() - l.p2().x()) * p.y() +
           (l.p2().x() * l.p1().y() - l.p1().x() * l.p2().y());
}

// A point within kTiny of zero is on neither side, so axes that just touch count as crossing.
bool sameStrictSide(double a, double b) { return std::abs(a) > kTiny && std::abs(b) > kTiny && (a > 0) == (b > 0); }

QVariantMap linearItem(const QString& name, double value, const QString& unit)
{
    QVariantMap item;
    item.insert(QStringLiteral("name"), name);
    item.insert(QStringLiteral("value"), value);
    item.insert(QStringLiteral("unit"), unit);
    item.insert(QStringLiteral("type"), QStringLiteral("Linear"));
    return item;
}

std::optional<QList<QPointF>> canvasOf(const Viewport* viewport, const QList<std::array<double, 3>>& points)
{
    QList<QPointF> canvas;
    for (const auto& world : points) {
        const auto c = viewport->worldToCanvas(world);
        if (!c || !std::isfinite(c->x()) || !std::isfinite(c->y()))
            return std::nullopt;
        canvas.append(*c);
    }
    return canvas;
}

} // namespace

// Returns true when the moved segment does not cross the fixed one, lengthened by extension at
// both ends; callers then drop the drag. With the fixed axis from (0,0) to (10,0), a moved one
// from (11,-5) to (11,5) gives false at extension 2 and true at extension 0. A fixed axis of no
// length also gives true.
bool movingLongAxisWouldPutItThroughShortAxis(const QLineF& moved, const QLineF& fixed, double extension)
{
    const QPointF b = fixed.p2() - fixed.p1();
    const double length = lengthOf(b);
    if (length <= kTiny)
        return true;
    const QPointF unit = b / length;
    const QLineF extended(fixed.p1() - extension * unit, fixed.p2() + extension * unit);
    if (sameStrictSide(side(moved.p1(), extended), side(moved.p2(), extended)))
        return true;
    if (sameStrictSide(side(extended.p1(), moved), side(extended.p2(), moved)))
        return true;
    // Collinear points give side values near zero and get past both tests above, so parallel axes
    // are caught here.
    return std::abs(crossOf(moved.p1() - moved.p2(), extended.p2() - extended.p1())) <= kTiny;
}

// The label comes first and is returned alone whenever a measurement cannot be made; then neither
// cachedStats nor the invalidated flag changes.
QList<QString> getBidirectionalTextLines(const std::shared_ptr<stateManagement::Annotation>& annotation,
                                         const Viewport* viewport)
{
    QList<QString> lines;
    if (!annotation)
        return lines;
    if (!annotation->label.isEmpty())
        lines.append(annotation->label);
    if (!viewport || annotation->handlePoints.size() <= 3)
        return lines;
    const auto image = viewport->getImageData();
    if (!image || !image->worldToIndex)
        return lines;
    QList<std::array<double, 3>> index;
    for (const auto& world : annotation->handlePoints) {
        const auto i = image->worldToIndex(world);
        if (!i)
            return lines;
        index.append(*i);
    }
    const auto scale = utilities::getCalibratedLengthUnitsAndScale(*image, index);
    const double first = calibratedIndexLength(scale, {index.at(0), index.at(1)});
    const double second = calibratedIndexLength(scale, {index.at(2), index.at(3)});
    if (std::isnan(first) || std::isnan(second))
        return lines;
    const QString id = viewport->getViewReferenceId();
    if (id.isEmpty())
        return lines;
    // The longer axis is reported as the length whichever handles hold it, since the pairs are
    // reordered only when a drag ends.
    const double length = std::max(first, second);
    const double width = std::min(first, second);
    QVariantMap stats;
    stats.insert(QStringLiteral("length"), length);
    stats.insert(QStringLiteral("width"), width);
    stats.insert(QStringLiteral("unit"), scale.units);
    stats.insert(QStringLiteral("widthUnit"), scale.units);
    stats.insert(QStringLiteral("statsArray"),
                 QList<QVariant>{linearItem(QStringLiteral("height"), length, scale.units),
                                 linearItem(QStringLiteral("width"), width, scale.units)});
    annotation->cachedStats.insert(id, stats);
    annotation->invalidated = false;
    lines.append(QStringLiteral("L: %1 %2").arg(QString::number(length, 'f', 2), scale.units));
    lines.append(QStringLiteral("W: %1 %2").arg(QString::number(width, 'f', 2), scale.units));
    return lines;
}

BidirectionalTool::BidirectionalTool(ToolProps props)
    : AnnotationTool(std::move(props))
{
}

QList<std::array<double, 3>> BidirectionalTool::initialPoints(const ToolEvent& event) const
{
    if (!event.currentPoints.world)
        return {};
    const auto p = *event.currentPoints.world;
    // All four handles start at one point; updateHandleDrag then spreads handles 2 and 3 as the
    // dragged one moves.
    return {p, p, p, p};
}

bool BidirectionalTool::isPointNearShape(const QList<QPointF>& canvasPoints, const QPointF& point,
                                         double proximity) const
{
    if (canvasPoints.size() < 4)
        return false;
    return distanceToSegment(point, canvasPoints.at(0), canvasPoints.at(1)) <= proximity ||
           distanceToSegment(point, canvasPoints.at(2), canvasPoints.at(3)) <= proximity;
}

bool BidirectionalTool::isPointNearTool(const ToolEvent& event, const std::shared_ptr<Annotation>& annotation,
                                        double proximity) const
{
    if (!annotation || annotation->handlePoints.size() <= 3)
        return false;
    const Viewport* viewport = RenderingEngine::instance()->getViewport(event.viewportId);
    if (!viewport)
        return false;
    const auto canvas = canvasOf(viewport, annotation->handlePoints);
    return canvas && isPointNearShape(*canvas, event.currentPoints.canvas, proximity);
}

void BidirectionalTool::updateHandleDrag(const ToolEvent& event, std::shared_ptr<Annotation> annotation,
                                         int handleIndex)
{
    const auto& data = editData();
    if (!annotation || !event.currentPoints.world || annotation->handlePoints.size() <= 3)
        return;
    const Viewport* viewport = RenderingEngine::instance()->getViewport(event.viewportId);
    if (!viewport)
        return;
    // For a finished annotation the handle is taken from editData; handleIndex is used just while
    // a new one is drawn.
    if (!data || !data->isNewAnnotation) {
        dragModifyHandle(event);
        return;
    }
    if (handleIndex < 0 || handleIndex >= annotation->handlePoints.size())
        return;
    // Written before the checks below, so the dragged handle follows the pointer even when the
    // short axis cannot be rebuilt, as with a long axis that has no length yet.
    annotation->handlePoints[handleIndex] = *event.currentPoints.world;
    // The short axis: centred on the long axis, perpendicular to it, two thirds of its length.
    const auto c0 = viewport->worldToCanvas(annotation->handlePoints.at(0));
    const auto c1 = viewport->worldToCanvas(annotation->handlePoints.at(1));
    if (!c0 || !c1)
        return;
    const QPointF d = *c0 - *c1;
    const double length = lengthOf(d);
    if (length <= kTiny)
        return;
    const QPointF m = (*c0 + *c1) / 2.0;
    const double k = (length / 3.0) / length;
    // This is d turned by a right angle and scaled by k, which is one third. For ends (0,0) and
    // (30,0) the middle is (15,0) and the new handles are (15,10) and (15,-10), 20 apart.
    const auto p2 = viewport->canvasToWorld(QPointF(m.x() + d.y() * k, m.y() - d.x() * k));
    const auto p3 = viewport->canvasToWorld(QPointF(m.x() - d.y() * k, m.y() + d.x() * k));
    if (!p2 || !p3)
        return;
    annotation->handlePoints[2] = *p2;
    annotation->handlePoints[3] = *p3;
}

// Handles are written only after the conversions and crossing tests have succeeded, so a refused
// drag leaves the shape as it was.
void BidirectionalTool::dragModifyHandle(const ToolEvent& event)
{
    const auto& data = editData();
    if (!data || !data->annotation || !data->editedHandleIndex || !event.currentPoints.world)
        return;
    const Viewport* viewport = RenderingEngine::instance()->getViewport(event.viewportId);
    auto& points = data->annotation->handlePoints;
    if (!viewport || points.size() < 4)
        return;
    const auto canvas = canvasOf(viewport, points.mid(0, 4));
    const int i = *data->editedHandleIndex;
    if (!canvas || i < 0 || i >= points.size())
        return;
    const auto pointer = viewport->worldToCanvas(*event.currentPoints.world);
    if (!pointer)
        return;
    const QList<QPointF>& c = *canvas;
    const QPointF pc = *pointer;
    if (i == 0 || i == 1) {
        // Toggling the low bit gives the other end of the long axis, which is the pivot and stays
        // put.
        const QPointF f = c.at(i ^ 1);
        const QPointF v = pc - f;
        const QPointF w = c.at(i) - f;
        if (lengthOf(v) <= kTiny || lengthOf(w) <= kTiny)
            return;
        if (movingLongAxisWouldPutItThroughShortAxis(QLineF(f, pc), QLineF(c.at(2), c.at(3))))
            return;
        const QPointF vu = v / lengthOf(v);
        const QPointF wu = w / lengthOf(w);
        // Signed angle from the old axis to the new one. Turning the short axis by it about the
        // pivot keeps its length and its angle to the long axis. With the pivot at (0,0), the old
        // end at (10,0) and the pointer at (8,6), handle (5,4) goes to (1.6,6.2) and (5,-4) to
        // (6.4,-0.2).
        const double a = std::atan2(crossOf(wu, vu), dotOf(wu, vu));
        auto rotated = [&](const QPointF& p) {
            const QPointF d = p - f;
            return f + QPointF(d.x() * std::cos(a) - d.y() * std::sin(a), d.x() * std::sin(a) + d.y() * std::cos(a));
        };
        const auto p2 = viewport->canvasToWorld(rotated(c.at(2)));
        const auto p3 = viewport->canvasToWorld(rotated(c.at(3)));
        if (!p2 || !p3)
            return;
        points[i] = *event.currentPoints.world;
        points[2] = *p2;
        points[3] = *p3;
        return;
    }
    if (i != 2 && i != 3)
        return;
    // Handles 2 and 3 are partners: 5 - 2 = 3 and 5 - 3 = 2.
    const int o = 5 - i;
    const QPointF axis = c.at(1) - c.at(0);
    const QPointF mv = pc - c.at(i);
    if (lengthOf(axis) <= kTiny || lengthOf(mv) <= kTiny)
        return;
    const QPointF u = axis / lengthOf(axis);
    const QPointF mvu = mv / lengthOf(mv);
    const double a = std::atan2(crossOf(u, mvu), dotOf(u, mvu));
    // The part of the movement that runs along the long axis; the opposite handle slides by the
    // same amount, which keeps the short axis at its angle. For a long axis from (0,0) to (30,0),
    // dragging (15,10) to (18,14) gives s = 3 and moves (15,-10) to (18,-10).
    const double s = lengthOf(mv) * std::cos(a);
    const QPointF q = c.at(o) + s * u;
    const QLineF longAxis(c.at(0), c.at(1));
    // The second call, with no extension, requires a crossing within the long axis itself, so the
    // short axis cannot slide off its end.
    if (movingLongAxisWouldPutItThroughShortAxis(QLineF(pc, q), longAxis) ||
        movingLongAxisWouldPutItThroughShortAxis(QLineF(pc, q), longAxis, 0.0))
        return;
    const auto opposite = viewport->canvasToWorld(q);
    if (!opposite)
        return;
    points[o] = *opposite;
    points[i] = *event.currentPoints.world;
}

void BidirectionalTool::afterEndCallback(const ToolEvent&)
{
    // Handles 0 and 1 become the longer axis after a handle drag; moves keep the order.
    const auto& data = editData();
    if (!data || !data->annotation || !data->editedHandleIndex || data->annotation->handlePoints.size() < 4)
        return;
    auto& h = data->annotation->handlePoints;
    auto worldLength = [](const std::array<double, 3>& a, const std::array<double, 3>& b) {
        return std::sqrt((b[0] - a[0]) * (b[0] - a[0]) + (b[1] - a[1]) * (b[1] - a[1]) + (b[2] - a[2]) * (b[2] - a[2]));
    };
    // Compared in world units, unlike the canvas lengths used during drags; equal lengths keep the
    // order.
    if (worldLength(h[2], h[3]) <= worldLength(h[0], h[1]))
        return;
    // The old long axis becomes the short one and is reversed when the x-y cross product of the
    // old short and long vectors is negative, so the new pair turns the same way in either case.
    // With handles (0,0), (10,0), (5,8) and (5,-8) the product is 160 and nothing is reversed.
    const bool flip = (h[3][0] - h[2][0]) * (h[1][1] - h[0][1]) - (h[1][0] - h[0][0]) * (h[3][1] - h[2][1]) < 0.0;
    h = flip ? QList<std::array<double, 3>>{h[2], h[3], h[1], h[0]} : QList<std::array<double, 3>>{h[2], h[3], h[0], h[1]};
}

void BidirectionalTool::renderShape(Viewport* viewport, const QString&, const std::shared_ptr<Annotation>& annotation,
                                    const QList<QPointF>& canvasPoints, const QVariant& color,
                                    const QVariant& lineWidth, const QVariant& lineDash, const QVariant& shadow)
{
    if (canvasPoints.size() < 4)
        return;
    const drawing::DrawLineOptions options{color, lineWidth, lineWidth, lineDash, shadow, 1.0};
    const QString& uid = annotation->annotationUID;
    drawing::drawLine(viewport, uid, QStringLiteral("0"), canvasPoints.at(0), canvasPoints.at(1), options,
                      QStringLiteral("%1-line-1").arg(uid));
    drawing::drawLine(viewport, uid, QStringLiteral("1"), canvasPoints.at(2), canvasPoints.at(3), options,
                      QStringLiteral("%1-line-2").arg(uid));
}

QList<QString> BidirectionalTool::textLines(const std::shared_ptr<Annotation>& annotation, Viewport* viewport) const
{
    return getBidirectionalTextLines(annotation, viewport);
}

} // namespace render::tools
