/*
 * Turns the world size of the visible canvas into two ruler bars, each with end ticks, inner ticks
 * and a label. renderAnnotation maps the four canvas corners to world points and hands them to
 * renderScaleAtLocation once per bar. There the edge's world extent selects a round length, that
 * length is projected to canvas pixels, and the pixel length alone is laid out at a fixed inset
 * from the edge. The methods keep no state between passes, so a zoom shows up through the corners.
 * Lengths are taken as millimetres when labels and ticks are made.
 */
#include "render/tools/scale_overlay_tool.h"

#include "render/core/rendering_engine.h"
#include "render/core/vec3.h"
#include "render/core/viewport.h"
#include "render/tools/drawing/draw_line.h"
#include "render/tools/drawing/draw_options.h"
#include "render/tools/drawing/draw_text_box.h"

#include <cmath>

namespace render::tools {

namespace {

namespace vec3 = render::core::vec3;
using Vec3 = vec3::Vec3;

// Bounds both world extents and canvas lengths; anything at or under it counts as no length at
// all.
constexpr double kTolerance = 1e-6;
constexpr double kEdgeInset = 12.0;
constexpr double kEndTickLength = 10.0;
constexpr double kMinorTickLength = 5.0;
// Must stay in descending order, because scaleLengthWithin returns the first entry that fits and
// so the longest one. Neighbours differ by a factor of at most 2.5, less than the ratio between
// the bounds of either edge (3 and 3.5), so no extent falls into a gap between two entries.
constexpr double kScaleLengths[] = {16000, 8000, 4000, 2000, 1000, 500, 250, 100, 50, 25, 10, 5, 2};

double distance(const Vec3& a, const Vec3& b)
{
    return vec3::length(vec3::subtract(a, b));
}

Vec3 midpoint(const Vec3& a, const Vec3& b)
{
    return vec3::scaled(vec3::add(a, b), 0.5);
}

double canvasDistance(const QPointF& a, const QPointF& b)
{
    return std::hypot(a.x() - b.x(), a.y() - b.y());
}

// Lower and upper bound (both exclusive) of the bar length for an edge's world extent.
std::pair<double, double> lengthBounds(double extent, ScaleOverlayTool::ScaleLocation location)
{
    // An extent of 300 gives the open range 60 to 180 here, which selects 100.
    if (location == ScaleOverlayTool::ScaleLocation::Bottom)
        return {0.2 * extent, 0.6 * extent};
    // The right bar is kept shorter in proportion: an extent of 300 gives 24 to 84, which selects
    // 50.
    return {0.08 * extent, 0.28 * extent};
}

std::optional<double> scaleLengthWithin(double extent, ScaleOverlayTool::ScaleLocation location)
{
    // Written as a negated comparison so that a NaN extent is refused too.
    if (!(extent > kTolerance))
        return std::nullopt;
    const auto [lo, hi] = lengthBounds(extent, location);
    for (const double length : kScaleLengths) {
        if (lo < length && length < hi)
            return length;
    }
    // Reached when the view is too small or too large for the table. For the bottom edge that
    // means an extent of about 3.3 or less, where even 2 is too long, or of 80000 or more, where
    // 16000 is too short.
    return std::nullopt;
}

drawing::DrawLineOptions lineOptions(const QString& color)
{
    drawing::DrawLineOptions options;
    options.color = color;
    options.width = QStringLiteral("1");
    options.shadow = false;
    options.opacity = 1.0;
    return options;
}

} // namespace

ScaleOverlayTool::ScaleOverlayTool(ToolProps props)
    : AnnotationDisplayTool(std::move(props))
{
}

// Returns true when at least one bar was drawn. The two bars are independent: one may find a
// fitting length while the other does not.
bool ScaleOverlayTool::renderAnnotation(const QString& viewportId)
{
    auto* engine = RenderingEngine::instance();
    Viewport* viewport = engine ? engine->getViewport(viewportId) : nullptr;
    if (!viewport || viewport->width() <= 0 || viewport->height() <= 0)
        return false;
    const std::optional<CanvasCorners> corners = viewportCanvasCornersInWorld(viewport);
    if (!corners)
        return false;
    // Both results are stored before they are combined; calling the second inside the || would
    // skip the right bar whenever the bottom one was drawn.
    const bool bottom = renderScaleAtLocation(viewport, *corners, ScaleLocation::Bottom);
    const bool right = renderScaleAtLocation(viewport, *corners, ScaleLocation::Right);
    return bottom || right;
}

// Gives corners only for a viewport with a positive canvas size and a non-empty image, and only
// when all four map to world points, so callers never see a partly filled set.
std::optional<ScaleOverlayTool::CanvasCorners> ScaleOverlayTool::viewportCanvasCornersInWorld(Viewport* viewport) const
{
    if (!viewport || viewport->width() <= 0 || viewport->height() <= 0)
        return std::nullopt;
    const auto imageData = viewport->getImageData();
    if (!imageData || imageData->dimensions[0] <= 0 || imageData->dimensions[1] <= 0 ||
        imageData->dimensions[2] <= 0)
        return std::nullopt;
    const double w = viewport->width();
    const double h = viewport->height();
    const auto topLeft = viewport->canvasToWorld(QPointF(0.0, 0.0));
    const auto topRight = viewport->canvasToWorld(QPointF(w, 0.0));
    const auto bottomLeft = viewport->canvasToWorld(QPointF(0.0, h));
    const auto bottomRight = viewport->canvasToWorld(QPointF(w, h));
    if (!topLeft || !topRight || !bottomLeft || !bottomRight)
        return std::nullopt;
    // The initialiser is positional and has to follow the member order of CanvasCorners.
    return CanvasCorners{*topLeft, *topRight, *bottomLeft, *bottomRight};
}

std::optional<double> ScaleOverlayTool::computeScaleSize(double bottomExtent, double rightExtent,
                                                        ScaleLocation location) const
{
    // Only the extent of the bar's own edge counts; the other one is ignored.
    return scaleLengthWithin(location == ScaleLocation::Bottom ? bottomExtent : rightExtent, location);
}

// Places a segment of scaleSize world units on the middle of the edge and projects its two ends.
// The distance between the results is what carries the current zoom into the drawn bar;
// computeAnchoredCanvasCoordinates discards their position.
std::optional<QList<QPointF>> ScaleOverlayTool::computeScaleCanvasCoordinates(Viewport* viewport,
                                                                             const CanvasCorners& corners,
                                                                             double scaleSize,
                                                                             ScaleLocation location) const
{
    // Both canvas directions must have a length whichever bar is asked for. With a collapsed edge
    // the normalisation below would fall back to a fixed world axis unrelated to the view.
    if (!viewport || distance(corners.topLeft, corners.bottomLeft) <= kTolerance ||
        distance(corners.topRight, corners.topLeft) <= kTolerance)
        return std::nullopt;
    Vec3 first;
    Vec3 second;
    if (location == ScaleLocation::Bottom) {
        const Vec3 centre = midpoint(corners.bottomLeft, corners.bottomRight);
        // The direction comes from the top edge and the centre from the bottom one. Half the size
        // on either side of the centre keeps the ends exactly scaleSize apart in the world.
        const Vec3 u = vec3::normalisedOr(vec3::subtract(corners.topRight, corners.topLeft), {1.0, 0.0, 0.0});
        first = vec3::add(centre, vec3::scaled(u, -scaleSize / 2.0));
        second = vec3::add(centre, vec3::scaled(u, scaleSize / 2.0));
    } else {
        const Vec3 centre = midpoint(corners.topRight, corners.bottomRight);
        // This direction points up the canvas, so adding it first makes the upper end the first
        // point, the same order as in the anchored bar.
        const Vec3 u = vec3::normalisedOr(vec3::subtract(corners.topLeft, corners.bottomLeft), {0.0, 1.0, 0.0});
        first = vec3::add(centre, vec3::scaled(u, scaleSize / 2.0));
        second = vec3::add(centre, vec3::scaled(u, -scaleSize / 2.0));
    }
    const auto firstCanvas = viewport->worldToCanvas(first);
    const auto secondCanvas = viewport->worldToCanvas(second);
    if (!firstCanvas || !secondCanvas)
        return std::nullopt;
    return QList<QPointF>{*firstCanvas, *secondCanvas};
}

QList<QPointF> ScaleOverlayTool::computeAnchoredCanvasCoordinates(const QSizeF& canvasSize,
                                                                  const QList<QPointF>& projectedEnds,
                                                                  ScaleLocation location) const
{
    if (projectedEnds.size() < 2)
        return {};
    // Only the length is taken from the projected ends. On an 800 by 600 canvas a length of 200
    // gives a bottom bar from (300, 588) to (500, 588) and a right bar from (788, 200) to (788,
    // 400).
    const double length = canvasDistance(projectedEnds[0], projectedEnds[1]);
    // An empty list tells renderScaleAtLocation to draw nothing; a NaN length ends here as well.
    if (!(length > kTolerance))
        return {};
    const double w = canvasSize.width();
    const double h = canvasSize.height();
    if (location == ScaleLocation::Bottom) {
        const double y = h - kEdgeInset;
        return {QPointF(w / 2.0 - length / 2.0, y), QPointF(w / 2.0 + length / 2.0, y)};
    }
    const double x = w - kEdgeInset;
    return {QPointF(x, h / 2.0 - length / 2.0), QPointF(x, h / 2.0 + length / 2.0)};
}

// The location is part of the identifier so that the two bars of one viewport do not share it, and
// the viewport id keeps viewports apart.
QString ScaleOverlayTool::annotationUIDForLocation(const QString& viewportId, ScaleLocation location) const
{
    QString where = QStringLiteral("unknown");
    if (location == ScaleLocation::Bottom)
        where = QStringLiteral("bottom");
    else if (location == ScaleLocation::Right)
        where = QStringLiteral("right");
    // The two-argument form of arg substitutes both places in one pass, so a percent sequence
    // inside the viewport id is not taken for a placeholder.
    return QStringLiteral("ScaleOverlay-%1-%2").arg(viewportId, where);
}

QString ScaleOverlayTool::scaleOverlayColor(Viewport* viewport) const
{
    // Dark bars on the light background of an inverted image.
    if (viewport && viewport->isInvertedDisplay())
        return QStringLiteral("rgba(18, 23, 30, 1)");
    // A null viewport gets this colour as well.
    return QStringLiteral("rgba(255, 255, 255, 1)");
}

QList<QString> ScaleOverlayTool::textLines(double scaleSize) const
{
    // The limit of 50 has to match the one in drawInnerTicks, so that a bar labelled in
    // centimetres is also divided in centimetres. 50 reads "5 cm", 250 reads "25 cm" and 25 reads
    // "25 mm".
    if (scaleSize >= 50.0)
        return {QStringLiteral("%1 cm").arg(QString::number(scaleSize / 10.0, 'g', 6))};
    return {QStringLiteral("%1 mm").arg(QString::number(scaleSize, 'g', 6))};
}

// The returned ticks start at the bar's ends, and drawInnerTicks reads the bar's position from
// those first points.
QList<QList<QPointF>> ScaleOverlayTool::drawEndTicks(Viewport* viewport, const QString& annotationUID,
                                                      const QList<QPointF>& bar, const QString& color,
                                                      ScaleLocation location) const
{
    if (bar.size() < 2)
        return {};
    // Canvas y grows downwards, so the negative offsets point into the image: up from the bottom
    // bar and left from the right one.
    const QPointF offset =
        location == ScaleLocation::Bottom ? QPointF(0.0, -kEndTickLength) : QPointF(-kEndTickLength, 0.0);
    const auto options = lineOptions(color);
    QList<QList<QPointF>> ticks;
    for (int j = 0; j < 2; ++j) {
        const QString lineUID = QStringLiteral("end-%1").arg(j);
        const QList<QPointF> tick{bar[j], bar[j] + offset};
        drawing::drawLine(viewport, annotationUID, lineUID, tick[0], tick[1], options,
                          QStringLiteral("%1-%2").arg(annotationUID, lineUID));
        ticks.append(tick);
    }
    return ticks;
}

void ScaleOverlayTool::drawInnerTicks(Viewport* viewport, const QString& annotationUID, double scaleSize,
                                      const QList<QList<QPointF>>& endTicks, const QString& color,
                                      ScaleLocation location) const
{
    if (endTicks.size() < 2 || endTicks[0].isEmpty() || endTicks[1].isEmpty())
        return;
    // One interval per millimetre on short bars, per centimetre on long ones.
    const long count = scaleSize < 50.0 ? std::lround(scaleSize) : std::lround(scaleSize / 10.0);
    // A single interval has no inner tick, and a count of zero would be a divisor just below.
    if (count <= 1)
        return;
    const QPointF p0 = endTicks[0][0];
    const QPointF p1 = endTicks[1][0];
    // The bar runs along one canvas axis, so one coordinate is enough to divide it.
    const double step = location == ScaleLocation::Bottom ? (p1.x() - p0.x()) / double(count)
                                                          : (p1.y() - p0.y()) / double(count);
    const auto options = lineOptions(color);
    // The ends are left out because drawEndTicks has drawn them. A size of 100 gives 10 intervals
    // and 9 inner ticks; 25 gives 25 intervals and 24 ticks.
    for (long k = 1; k < count; ++k) {
        const double length = k % 5 == 0 ? -kEndTickLength : kMinorTickLength;
        QPointF start;
        QPointF end;
        if (location == ScaleLocation::Bottom) {
            start = QPointF(p0.x() + double(k) * step, p0.y());
            end = QPointF(start.x(), p0.y() + length);
        } else {
            start = QPointF(p0.x(), p0.y() + double(k) * step);
            end = QPointF(p0.x() + length, start.y());
        }
        // Names count from zero while k starts at one, so the first inner tick is "tick-0".
        const QString lineUID = QStringLiteral("tick-%1").arg(k - 1);
        drawing::drawLine(viewport, annotationUID, lineUID, start, end, options,
                          QStringLiteral("%1-tick-%2").arg(annotationUID).arg(k - 1));
    }
}

// All checks come before the first drawing call, so false means that nothing of this bar was
// drawn.
bool ScaleOverlayTool::renderScaleAtLocation(Viewport* viewport, const CanvasCorners& corners,
                                             ScaleLocation location) const
{
    if (!viewport)
        return false;
    const double bottomExtent = distance(corners.bottomLeft, corners.bottomRight);
    // Measured on the left side of the canvas, the same side that gives the right bar its
    // direction.
    const double rightExtent = distance(corners.topLeft, corners.bottomLeft);
    const std::optional<double> scaleSize = computeScaleSize(bottomExtent, rightExtent, location);
    if (!scaleSize)
        return false;
    const auto projected = computeScaleCanvasCoordinates(viewport, corners, *scaleSize, location);
    if (!projected || projected->size() < 2)
        return false;
    const QList<QPointF> bar =
        computeAnchoredCanvasCoordinates(QSizeF(viewport->width(), viewport->height()), *projected, location);
    if (bar.size() < 2)
        return false;

    const QString uid = annotationUIDForLocation(viewport->id(), location);
    const QString color = scaleOverlayColor(viewport);
    drawing::drawLine(viewport, uid, QStringLiteral("scale"), bar[0], bar[1], lineOptions(color),
                      QStringLiteral("%1-line").arg(uid));
    const QList<QList<QPointF>> endTicks = drawEndTicks(viewport, uid, bar, color, location);
    drawInnerTicks(viewport, uid, *scaleSize, endTicks, color, location);

    // The label is placed from the bottom bar's right end or the right bar's upper end, moved
    // inwards in both cases.
    const QPointF position = location == ScaleLocation::Bottom ? bar.last() + QPointF(-10.0, -42.0)
                                                               : bar.first() + QPointF(-50.0, -20.0);
    drawing::DrawTextBoxOptions textOptions;
    textOptions.fontFamily = QStringLiteral("Helvetica Neue, Helvetica, Arial, sans-serif");
    textOptions.fontSize = QStringLiteral("14px");
    textOptions.color = color;
    textOptions.background = QString();
    textOptions.margin = 0;
    textOptions.borderRadius = 0;
    textOptions.lineHeight = 1.2;
    textOptions.offset = 0;
    drawing::drawTextBox(viewport, uid, QStringLiteral("text"), textLines(*scaleSize), position, textOptions);
    return true;
}

} // namespace render::tools
