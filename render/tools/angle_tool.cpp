/*
 * Draws and measures an angle of three points on top of the edit cycle it inherits. A press
 * creates two points on one spot; the first release that ends a real arm passes through
 * beforeEndCallback, which adds a third point on the vertex and keeps the edit open, and a later
 * release closes it. multiPartDrawing, mirrored in State, covers that span and is cleared in
 * afterEndCallback. Rendering, text and hit tests read the points as arm end, vertex, arm end.
 */
#include "render/tools/angle_tool.h"

#include "render/core/vec3.h"
#include "render/core/viewport.h"
#include "render/tools/drawing/draw_line.h"
#include "render/tools/state.h"

#include <QVariantMap>

#include <cmath>

namespace render::tools {

namespace {

// In world units. An arm this short has no usable direction, and dividing by its length would give
// a meaningless cosine.
constexpr double degenerateArm = 1e-6;

std::array<double, 3> minus(const std::array<double, 3>& a, const std::array<double, 3>& b)
{
    return {a[0] - b[0], a[1] - b[1], a[2] - b[2]};
}

} // namespace

AngleTool::AngleTool(ToolProps props)
    : AnnotationTool(std::move(props))
{
}

void AngleTool::setMultiPart(bool value)
{
    multiPartDrawing = value;
    State::instance().setMultiPartToolActive(value);
}

std::shared_ptr<stateManagement::Annotation> AngleTool::addNewAnnotation(const ToolEvent& event, InteractionType type)
{
    // Raised before the base class opens the edit, so the flag already holds when that call
    // requests its render, and lowered again if no annotation came back, as for a press without a
    // world position.
    setMultiPart(true);
    auto annotation = AnnotationTool::addNewAnnotation(event, type);
    if (!annotation)
        setMultiPart(false);
    return annotation;
}

QList<std::array<double, 3>> AngleTool::initialPoints(const ToolEvent& event) const
{
    return twoPointsAtPointer(event);
}

bool AngleTool::beforeEndCallback(const ToolEvent&)
{
    auto& data = editData();
    if (!data || !data->annotation || !multiPartDrawing)
        return true;
    // A click on the vertex places no second arm: the angle waits for its end.
    if (data->annotation->handlePoints.size() == 3)
        return !drawnShapeCollapsed();
    if (data->annotation->handlePoints.size() != 2)
        return true;
    // Points A, B become A, B, B, and with handle 2 edited the next moves turn them into A, B, C.
    // Clearing moved makes isDrawnEnough wait for a move made after this release.
    data->annotation->handlePoints.append(data->annotation->handlePoints.at(1));
    data->editedHandleIndex = 2;
    data->isNewAnnotation = false;
    data->moved = false;
    return false;
}

bool AngleTool::isDrawnEnough() const
{
    // Outside a drawing the edit belongs to a finished angle, so the single-part rule of the base
    // class applies.
    if (!multiPartDrawing)
        return AnnotationTool::isDrawnEnough();
    const auto& data = editData();
    if (!data || !data->annotation || data->annotation->handlePoints.size() <= 2 || !data->moved)
        return false;
    // The move that follows every release leaves the second arm at the vertex: no angle yet.
    using render::core::vec3::length;
    // The world lengths are tested besides the canvas check because drawnShapeCollapsed answers
    // false when a point cannot be projected.
    const auto& points = data->annotation->handlePoints;
    return length(minus(points.at(0), points.at(1))) > degenerateArm &&
           length(minus(points.at(2), points.at(1))) > degenerateArm && !drawnShapeCollapsed();
}

bool AngleTool::isCollapsedOnCanvas(const QList<QPointF>& canvasPoints) const
{
    if (firstTwoOnSamePlace(canvasPoints))
        return true;
    return canvasPoints.size() > 2 && onSamePlace(canvasPoints.at(1), canvasPoints.at(2));
}

void AngleTool::afterEndCallback(const ToolEvent&)
{
    setMultiPart(false);
}

void AngleTool::renderShape(Viewport* viewport, const QString&, const std::shared_ptr<Annotation>& annotation,
                            const QList<QPointF>& canvasPoints, const QVariant& color, const QVariant& lineWidth,
                            const QVariant& lineDash, const QVariant& shadow)
{
    if (canvasPoints.size() < 2)
        return;
    const drawing::DrawLineOptions options{color, lineWidth, lineWidth, lineDash, shadow, 1.0};
    const QString uid = annotation->annotationUID;
    drawing::drawLine(viewport, uid, QStringLiteral("1"), canvasPoints.at(0), canvasPoints.at(1), options,
                      QStringLiteral("%1-angle-line-1").arg(uid));
    if (canvasPoints.size() > 2)
        drawing::drawLine(viewport, uid, QStringLiteral("2"), canvasPoints.at(1), canvasPoints.at(2), options,
                          QStringLiteral("%1-angle-line-2").arg(uid));
}

QList<QString> AngleTool::textLines(const std::shared_ptr<Annotation>& annotation, Viewport* viewport) const
{
    if (!annotation || !viewport || annotation->handlePoints.size() < 3)
        return {};
    using render::core::vec3::dot;
    using render::core::vec3::length;
    const auto& points = annotation->handlePoints;
    const auto a = minus(points.at(0), points.at(1));
    const auto b = minus(points.at(2), points.at(1));
    const double lengthA = length(a);
    const double lengthB = length(b);
    bool incomplete = lengthA <= degenerateArm || lengthB <= degenerateArm;
    double angle = 0.0;
    if (!incomplete) {
        // Rounding can push the cosine just outside -1 to 1, where acos gives NaN, so both ends
        // are clamped. Arms (1,0,0) and (0,2,0) give 0 / 2 = 0, hence 90 degrees.
        const double c = dot(a, b) / (lengthA * lengthB);
        angle = c < -1.0 ? 180.0 : std::acos(std::min(c, 1.0)) * 180.0 / 3.141592653589793;
    }
    const QString id = viewport->getViewReferenceId();
    if (id.isEmpty())
        return {};
    if (std::isnan(angle))
        incomplete = true;
    if (incomplete) {
        // The statistics are kept per view reference. An incomplete angle leaves invalidated as it
        // was; a measured one clears it.
        annotation->cachedStats.insert(id, QVariantMap{{QStringLiteral("angle"), QStringLiteral("Incomplete Angle")}});
        return {};
    }
    annotation->cachedStats.insert(id, QVariantMap{{QStringLiteral("angle"), angle}});
    annotation->invalidated = false;
    return {QStringLiteral("%1 °").arg(roundNumber(angle, 2))};
}

QList<QPointF> AngleTool::textBoxAnchorPoints(const QList<QPointF>& canvasPoints) const
{
    if (canvasPoints.size() < 2)
        return canvasPoints;
    // The vertex stands in for both anchors, so the text box is placed and linked by it and not by
    // an arm's free end.
    return {canvasPoints.at(1), canvasPoints.at(1)};
}

bool AngleTool::isPointNearShape(const QList<QPointF>& canvasPoints, const QPointF& point, double proximity) const
{
    if (isNearFirstSegment(canvasPoints, point, proximity))
        return true;
    if (canvasPoints.size() <= 2)
        return false;
    return distanceToSegment(point, canvasPoints.at(1), canvasPoints.at(2)) <= proximity;
}

} // namespace render::tools
