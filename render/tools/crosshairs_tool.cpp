/*
 * Draws, in each linked volume viewport, the lines where the other viewports' planes cut it, and
 * lets the user move, turn and thicken those planes by dragging the lines and their handles. All
 * of it hangs on one shared world point, the tool centre, which is fitted to the current cameras
 * before each draw or hit test. Drawing computes canvas geometry and caches it per viewport;
 * hovering and pressing test against that cache and yield an operation with its target viewport. A
 * press stores that as the active interaction, the drag steps change the target's camera or slab
 * thickness, and release clears it. No annotation object is created: the state lives in this tool.
 */
#include "render/tools/crosshairs_tool.h"

#include "render/core/rendering_engine.h"
#include "render/core/vec3.h"
#include "render/core/volume_viewport.h"
#include "render/tools/cursors/element_cursor.h"
#include "render/tools/drawing/draw_handles.h"
#include "render/tools/drawing/draw_line.h"
#include "render/tools/drawing/draw_options.h"
#include "render/tools/drawing/draw_text_box.h"
#include "render/tools/state.h"
#include "render/tools/stateManagement/annotation_rendering_engine.h"
#include "render/tools/tool_group.h"
#include "render/tools/tool_group_manager.h"

#include <QDebug>
#include <QElapsedTimer>

#include <algorithm>
#include <cmath>

namespace render::tools {

namespace {

namespace vec3 = render::core::vec3;
using Vec3 = vec3::Vec3;

// One threshold serves canvas pixels, world distances, thicknesses and radians alike, so changing
// it affects all of these tests.
constexpr double kTolerance = 1e-6;
// The floor for a dragged thickness, and also the value that setSlabThicknessForViewport
// recognises as a thin slice.
constexpr double kMinimumSlab = 0.05;
constexpr double kRotationStep = 0.01;

bool crosshairsSlabTraceEnabled()
{
    // The environment is read once, on the first call, so setting the variable later in the run
    // has no effect.
    static const bool enabled = qEnvironmentVariableIsSet("DICOM_CROSSHAIRS_SLAB_TRACE");
    return enabled;
}

double canvasLength(const QPointF& p)
{
    return std::hypot(p.x(), p.y());
}

// Finds the stretch of the line point + t × direction that lies inside the viewport, as the
// smallest and largest t. With a unit direction, t is in canvas pixels. In a 400 by 300 viewport,
// the point (200, 150) with direction (1, 0) gives -200 and 200.
std::optional<std::pair<double, double>> clippedLineParameterRange(const QPointF& point, const QPointF& direction,
                                                                   double width, double height)
{
    QList<double> candidates;
    // A direction with almost no x part never meets the left or right edge at a usable t, and the
    // test also prevents a division by zero. The y test below does the same for the top and
    // bottom.
    if (std::abs(direction.x()) > kTolerance) {
        candidates.append((0.0 - point.x()) / direction.x());
        candidates.append((width - point.x()) / direction.x());
    }
    if (std::abs(direction.y()) > kTolerance) {
        candidates.append((0.0 - point.y()) / direction.y());
        candidates.append((height - point.y()) / direction.y());
    }
    QList<double> kept;
    for (const double t : candidates) {
        const QPointF p = point + t * direction;
        // A crossing may lie on an edge's extension outside the rectangle, and those are dropped.
        // The tolerance keeps crossings that rounding pushes just past a corner. A line through a
        // corner can yield the same t twice, which does no harm once the first and last are taken.
        if (p.x() >= -kTolerance && p.x() <= width + kTolerance && p.y() >= -kTolerance && p.y() <= height + kTolerance)
            kept.append(t);
    }
    if (kept.size() < 2)
        return std::nullopt;
    std::sort(kept.begin(), kept.end());
    return std::make_pair(kept.first(), kept.last());
}

// Right-hand rotation of point about the axis through origin.
Vec3 rotateAroundAxis(const Vec3& point, const Vec3& origin, const Vec3& axis, double angle)
{
    // The formula below holds for a unit axis only, hence the normalisation; a zero axis falls
    // back to z.
    const Vec3 k = vec3::normalisedOr(axis, {0.0, 0.0, 1.0});
    const Vec3 v = vec3::subtract(point, origin);
    const double c = std::cos(angle);
    const double s = std::sin(angle);
    // Rodrigues' formula: the part of v across the axis turns, and the part along it is restored
    // by the next step. With the axis on z and a quarter turn, (1, 0, 0) becomes (0, 1, 0).
    Vec3 rotated = vec3::add(vec3::scaled(v, c), vec3::scaled(vec3::cross(k, v), s));
    rotated = vec3::add(rotated, vec3::scaled(k, vec3::dot(k, v) * (1.0 - c)));
    return vec3::add(origin, rotated);
}

// Viewports are looked up by id at each use and not held between events, so callers must test for
// null.
VolumeViewport* volumeViewportOf(const QString& viewportId)
{
    auto* engine = RenderingEngine::instance();
    return engine ? engine->getVolumeViewport(viewportId) : nullptr;
}

CrosshairsTool::HoverCandidate noCandidate()
{
    return {};
}

} // namespace

CrosshairsTool::CrosshairsTool(ToolProps props)
    : AnnotationTool(std::move(props))
{
}

CrosshairsTool::~CrosshairsTool() = default;

QString CrosshairsTool::slabThicknessText(double millimetres)
{
    return QStringLiteral("Slab: %1 mm").arg(millimetres, 0, 'f', 1);
}

QString CrosshairsTool::operationName(Operation operation) const
{
    switch (operation) {
    case Operation::Drag:
        return QStringLiteral("Drag");
    case Operation::DragAll:
        return QStringLiteral("DragAll");
    case Operation::Rotate:
        return QStringLiteral("Rotate");
    case Operation::Slab:
        return QStringLiteral("Slab");
    default:
        return QStringLiteral("None");
    }
}

// The colour follows the orientation of the plane the line stands for, not of the viewport it is
// drawn in, so a plane has the same colour in each view that shows it.
QString CrosshairsTool::referenceLineColor(const VolumeViewport& other) const
{
    switch (other.orientation()) {
    case render::cache::VolumeOrientation::Coronal:
        return QStringLiteral("rgb(244, 169, 80)");
    case render::cache::VolumeOrientation::Sagittal:
        return QStringLiteral("rgb(99, 102, 241)");
    default:
        return QStringLiteral("rgb(20, 184, 166)");
    }
}

// The group's order is kept and matters: the first viewport with a camera supplies the initial
// centre, and followPlanes meets the planes in this order.
QList<VolumeViewport*> CrosshairsTool::linkedVolumeViewports() const
{
    QList<VolumeViewport*> viewports;
    const ToolGroup* group = ToolGroupManager::instance().getToolGroup(toolGroupId());
    if (!group)
        return viewports;
    for (const QString& id : group->viewportIds()) {
        if (VolumeViewport* viewport = volumeViewportOf(id))
            viewports.append(viewport);
    }
    return viewports;
}

QList<QString> CrosshairsTool::linkedVolumeViewportIds() const
{
    QList<QString> ids;
    for (const VolumeViewport* viewport : linkedVolumeViewports())
        ids.append(viewport->id());
    return ids;
}

// Takes the first centre from a camera's focal point and then refits it on each call, so callers
// get a centre that matches the planes as they are now. It returns false when no linked viewport
// has a camera to start from.
bool CrosshairsTool::ensureToolCenter()
{
    if (!toolCenter) {
        for (const VolumeViewport* viewport : linkedVolumeViewports()) {
            if (const auto camera = viewport->getCamera()) {
                toolCenter = camera->focalPoint;
                break;
            }
        }
    }
    if (!toolCenter)
        return false;
    followPlanes();
    return true;
}

// Reads toolCenter without a test, so it must be set before the call, as ensureToolCenter sees to.
void CrosshairsTool::followPlanes()
{
    // Scrolling, cine, slice jumps, resets and a new volume move a plane without this tool:
    // the centre goes to the nearest point that lies on every shown plane again, so each line
    // is drawn where its plane now is. Moving along each normal in turn, with the later normals
    // made orthogonal to the earlier ones, keeps the planes already met and moves the least.
    Vec3 center = *toolCenter;
    // Holds unit vectors at right angles to one another, one for each independent plane met so
    // far. A step along a direction perpendicular to all of them cannot leave those planes.
    QList<Vec3> basis;
    for (const VolumeViewport* viewport : linkedVolumeViewports()) {
        const auto camera = viewport->getCamera();
        if (!camera || !viewport->getImageSlice())
            continue; // no plane shown yet
        // A zero normal stays zero here and is then skipped by the length test below.
        const Vec3 n = vec3::normalisedOr(camera->viewPlaneNormal, {0.0, 0.0, 0.0});
        Vec3 e = n;
        for (const Vec3& b : basis)
            e = vec3::subtract(e, vec3::scaled(b, vec3::dot(e, b)));
        if (vec3::length(e) <= 1e-3)
            continue; // parallel to a plane already met
        e = vec3::scaled(e, 1.0 / vec3::length(e));
        // Dividing the distance along n by n·e gives the step along e that closes it. From (0, 0,
        // 5) on the plane z = 5, a second plane with normal (0, 0.6, 0.8) through (0, 10, 5) gives
        // e = (0, 1, 0), a miss of 6 and a step of 10, so the centre lands on (0, 10, 5) with z
        // kept. The divisor equals the length of e before scaling, which the test above keeps over
        // 0.001.
        const double miss = vec3::dot(vec3::subtract(camera->focalPoint, center), n);
        center = vec3::add(center, vec3::scaled(e, miss / vec3::dot(n, e)));
        basis.append(e);
    }
    // This exit also ends a cycle: drawing calls this method and this method asks for a redraw, so
    // without it each draw would request another.
    if (vec3::length(vec3::subtract(center, *toolCenter)) <= kTolerance)
        return;
    toolCenter = center;
    // The other viewports' lines cross at the centre too: they are drawn again.
    triggerAnnotationRenderForViewportIds(linkedVolumeViewportIds());
}

void CrosshairsTool::setToolCenter(const std::array<double, 3>& center)
{
    toolCenter = center;
    QList<QString> ids;
    for (VolumeViewport* viewport : linkedVolumeViewports()) {
        std::optional<render::core::Camera> camera = viewport->getCamera();
        if (!camera)
            continue;
        ids.append(viewport->id());
        // The distance from the camera's plane to the new centre. For a focal point (0, 0, 10),
        // normal (0, 0, 1) and centre (40, 30, 12) it is 2, so the plane moves to z = 12 and the
        // view is not panned by 40 and 30.
        const double d = vec3::dot(vec3::subtract(center, camera->focalPoint), camera->viewPlaneNormal);
        if (std::abs(d) > kTolerance) {
            // Position and focal point take the same shift, which leaves the viewing direction and
            // the distance between them as they were.
            const Vec3 shift = vec3::scaled(camera->viewPlaneNormal, d);
            camera->focalPoint = vec3::add(camera->focalPoint, shift);
            camera->position = vec3::add(camera->position, shift);
            viewport->setCamera(*camera);
        }
    }
    // Viewports whose plane did not move are included, because their lines cross at the new centre
    // as well.
    RenderingEngine::instance()->renderViewports(ids);
    triggerAnnotationRenderForViewportIds(ids);
}

QList<std::pair<QPointF, QPointF>> CrosshairsTool::clippedLineSegments(const QPointF& center,
                                                                      const QPointF& direction, double width,
                                                                      double height) const
{
    QList<std::pair<QPointF, QPointF>> segments;
    const auto range = clippedLineParameterRange(center, direction, width, height);
    if (!range)
        return segments;
    // The line is left open around the centre. With a range of -200 to 200 and a gap of 10, the
    // pieces run from -200 to -10 and from 10 to 200. A side that ends within the gap gets no
    // piece, so the result may hold fewer than two.
    const double gap = std::max(centerGap, 0.0);
    if (range->first < -gap)
        segments.append({center + range->first * direction, center - gap * direction});
    if (range->second > gap)
        segments.append({center + gap * direction, center + range->second * direction});
    return segments;
}

QList<CrosshairsTool::ReferenceLineGeometry> CrosshairsTool::referenceLineGeometries(VolumeViewport& viewport)
{
    QList<ReferenceLineGeometry> geometries;
    const QList<VolumeViewport*> linked = linkedVolumeViewports();
    if (linked.size() < 2 || !toolCenter)
        return geometries;
    const auto camera = viewport.getCamera();
    if (!camera)
        return geometries;
    const Vec3 normalA = camera->viewPlaneNormal;
    const auto centerCanvas = viewport.worldToCanvas(*toolCenter);
    if (!centerCanvas)
        return geometries;
    const QPointF c = *centerCanvas;
    const double width = viewport.width();
    const double height = viewport.height();
    // Slab handles sit a fifth of the shorter side from the centre, but at least 20 pixels: 60 in
    // a 400 by 300 viewport, and 20 rather than 16 in an 80 by 80 one.
    const double handleDistance = std::max(0.2 * std::min(width, height), 20.0);
    const QString frameOfReference = viewport.getFrameOfReferenceUID();

    for (VolumeViewport* other : linked) {
        if (!other || other == &viewport)
            continue;
        const QString otherFrame = other->getFrameOfReferenceUID();
        // Planes are compared only within one frame of reference. An empty id on either side does
        // not rule the other viewport out.
        if (!frameOfReference.isEmpty() && !otherFrame.isEmpty() && frameOfReference != otherFrame)
            continue;
        const auto otherCamera = other->getCamera();
        if (!otherCamera)
            continue;
        // The cross product of the two normals runs along the line where the planes meet. Parallel
        // planes give a zero vector and so have no line to draw.
        const Vec3 dir = vec3::cross(normalA, otherCamera->viewPlaneNormal);
        if (vec3::length(dir) <= kTolerance)
            continue;
        // Projecting a second point of the line turns the world direction into a canvas direction,
        // whatever the camera's turn and zoom.
        const auto q = viewport.worldToCanvas(vec3::add(*toolCenter, dir));
        if (!q)
            continue;
        const QPointF k = *q - c;
        if (canvasLength(k) <= kTolerance)
            continue;

        ReferenceLineGeometry geometry;
        geometry.viewportId = other->id();
        geometry.color = referenceLineColor(*other);
        geometry.direction = k / canvasLength(k);
        geometry.normal = QPointF(-geometry.direction.y(), geometry.direction.x());
        geometry.center = c;
        geometry.segments = clippedLineSegments(c, geometry.direction, width, height);
        // Each piece gets one handle at its middle: pieces from -200 to -10 and from 10 to 200 put
        // them at -105 and 105, one on each side of the centre.
        for (const auto& [start, end] : geometry.segments)
            geometry.rotationHandles.append((start + end) / 2.0);

        const Vec3 u = vec3::normalisedOr(dir, {0.0, 0.0, 1.0});
        // A unit vector in this view's plane, at right angles to the line: the direction in which
        // the slab's faces are set off from it.
        const Vec3 s = vec3::normalisedOr(vec3::cross(normalA, u), {0.0, 1.0, 0.0});
        // The slab is centred on the other plane: its faces lie half the thickness to each side.
        const double halfSlab = other->getSlabThickness() / 2.0;
        const auto slabPoint = viewport.worldToCanvas(vec3::add(*toolCenter, vec3::scaled(s, halfSlab)));
        if (slabPoint) {
            const QPointF o = *slabPoint - c;
            const QPointF along = handleDistance * geometry.direction;
            // The order is relied on by symmetricHandlePair: 0 and 1 lie on one face, 2 and 3 on
            // the other, and handles two apart face each other across the line.
            geometry.slabHandles = {c - along - o, c + along - o, c - along + o, c + along + o};
            for (const QPointF& base : {c - o, c + o}) {
                // Each face is clipped on its own, so a face outside the viewport adds no line and
                // slabLines may hold none, one or two.
                if (const auto range = clippedLineParameterRange(base, geometry.direction, width, height))
                    geometry.slabLines.append(
                        {base + range->first * geometry.direction, base + range->second * geometry.direction});
            }
        }
        geometries.append(geometry);
    }
    return geometries;
}

// Returns the handle at index together with its counterpart. Four handles are the slab layout,
// where 1 pairs with 3; otherwise neighbours pair, 0 with 1. A lone rotation handle comes back
// alone, and an index of -1 gives an empty list.
QList<QPointF> CrosshairsTool::symmetricHandlePair(const QList<QPointF>& handles, int index) const
{
    if (index < 0 || index >= handles.size())
        return {};
    QList<QPointF> pair{handles[index]};
    int partner;
    if (handles.size() == 4)
        partner = index < 2 ? index + 2 : index - 2;
    else
        partner = index % 2 == 0 ? index + 1 : index - 1;
    if (partner >= 0 && partner < handles.size())
        pair.append(handles[partner]);
    return pair;
}

bool CrosshairsTool::renderAnnotation(const QString& viewportId)
{
    VolumeViewport* viewport = volumeViewportOf(viewportId);
    if (!viewport || !ensureToolCenter())
        return false;
    const QList<ReferenceLineGeometry> geometries = referenceLineGeometries(*viewport);
    // Cached even when empty, so that hit tests see what was last drawn and no lines from an
    // earlier state remain.
    geometryCache.insert(viewportId, geometries);
    if (geometries.isEmpty())
        return false;

    const QString uid = QStringLiteral("crosshairs-%1").arg(viewportId);
    const bool activeHere = activeInteraction.viewportId == viewportId;
    const bool hoverHere = hoverState.viewportId == viewportId;
    bool anyVisible = false;
    for (const ReferenceLineGeometry& g : geometries) {
        // With perLine set, only the line of the targeted viewport reacts. DragAll passes false
        // because its target id is empty and it concerns all the lines.
        const auto activeIs = [&](Operation op, bool perLine) {
            return activeHere && activeInteraction.operation == op &&
                   (!perLine || activeInteraction.targetViewportId == g.viewportId);
        };
        const auto hoverIs = [&](Operation op, bool perLine) {
            return hoverHere && hoverState.operation == op && (!perLine || hoverState.targetViewportId == g.viewportId);
        };
        const bool lineDrag = activeIs(Operation::Drag, true) || hoverIs(Operation::Drag, true);
        const bool dragAll = activeIs(Operation::DragAll, false) || hoverIs(Operation::DragAll, false);
        const bool activeDragAll = activeIs(Operation::DragAll, false);
        const bool activeRotate = activeIs(Operation::Rotate, true);
        const bool hoverRotate = hoverIs(Operation::Rotate, true);
        const bool activeSlab = activeIs(Operation::Slab, true);
        const bool hoverSlab = hoverIs(Operation::Slab, true);
        // Hovering over a handle keeps its line thin, so that the emphasis falls on the handle.
        const bool thick = (lineDrag || dragAll) && !(hoverRotate || hoverSlab);

        drawing::DrawLineOptions lineOptions;
        lineOptions.color = g.color;
        lineOptions.width = QStringLiteral("1");
        lineOptions.lineWidth = thick ? QStringLiteral("2.5") : QStringLiteral("1");
        lineOptions.shadow = false;
        lineOptions.opacity = 1.0;
        for (int i = 0; i < g.segments.size(); ++i) {
            drawing::drawLine(viewport, uid, QStringLiteral("%1-line-%2").arg(g.viewportId).arg(i),
                              g.segments[i].first, g.segments[i].second, lineOptions);
        }
        anyVisible = anyVisible || !g.segments.isEmpty();

        const auto drawHandleGroup = [&](const QList<QPointF>& all, bool activeOne, bool hoverOne,
                                         const QString& group, const char* type) {
            QList<QPointF> points = all;
            bool pairSelected = false;
            // A handle being dragged takes precedence over a hovered one. In both cases the pair
            // alone is drawn, filled, and the remaining handles are hidden.
            if (activeOne) {
                points = symmetricHandlePair(all, activeInteraction.handleIndex);
                pairSelected = true;
            } else if (hoverOne) {
                points = symmetricHandlePair(all, hoverState.handleIndex);
                pairSelected = true;
            }
            if (points.isEmpty())
                return;
            drawing::DrawHandleOptions options;
            options.color = g.color;
            options.handleRadius = QString::number(handleRadius, 'g', 6);
            options.width = QStringLiteral("2");
            options.lineWidth = QStringLiteral("1");
            options.fill = pairSelected ? g.color : QStringLiteral("transparent");
            options.type = QString::fromLatin1(type);
            options.opacity = 1.0;
            drawing::drawHandles(viewport, uid, group, points, options);
        };
        // Rotation handles appear for the line being hovered or dragged, during a drag of the
        // centre, and while they are themselves in use. The slab handles below follow the same
        // pattern.
        if (lineDrag || activeDragAll || activeRotate || hoverRotate)
            drawHandleGroup(g.rotationHandles, activeRotate, hoverRotate,
                            QStringLiteral("%1-rotation").arg(g.viewportId), "circle");
        if (lineDrag || activeDragAll || activeSlab || hoverSlab)
            drawHandleGroup(g.slabHandles, activeSlab, hoverSlab, QStringLiteral("%1-slab").arg(g.viewportId), "rect");

        const VolumeViewport* other = volumeViewportOf(g.viewportId);
        // The geometry is rebuilt on each pass and has no slab handles when the face does not
        // project, so the index kept since the press is checked again.
        if (other && activeSlab && activeInteraction.handleIndex >= 0 &&
            activeInteraction.handleIndex < g.slabHandles.size()) {
            // The thickness beside the grabbed handle while it is dragged.
            drawing::DrawTextBoxOptions textOptions;
            textOptions.fontSize = QStringLiteral("13px");
            textOptions.color = g.color;
            textOptions.background = QStringLiteral("rgb(0, 0, 0)");
            textOptions.offset = 12;
            drawing::drawTextBox(viewport, uid, QStringLiteral("%1-slab-thickness").arg(g.viewportId),
                                 {CrosshairsTool::slabThicknessText(other->getSlabThickness())},
                                 g.slabHandles[activeInteraction.handleIndex], textOptions);
        }
        // A slab of 0.5 mm or less shows no dashed faces, as they would lie almost on the line
        // itself.
        if (other && other->getSlabThickness() > 0.5) {
            drawing::DrawLineOptions slabOptions = lineOptions;
            slabOptions.lineWidth = QStringLiteral("1");
            slabOptions.lineDash = QStringLiteral("2,3");
            for (int i = 0; i < g.slabLines.size(); ++i) {
                drawing::drawLine(viewport, uid, QStringLiteral("%1-slab-line-%2").arg(g.viewportId).arg(i),
                                  g.slabLines[i].first, g.slabLines[i].second, slabOptions);
            }
        }
    }
    return anyVisible;
}

// Projects the point onto the segment and clamps to its ends, so points beyond an end are measured
// to that end. For (0, 0) to (100, 0) and the point (130, 40), t is 1.3, clamped to 1, and the
// distance is 50. A segment of almost no length is treated as its start point, which avoids
// dividing by zero.
bool CrosshairsTool::isPointNearSegment(const QPointF& point, const QPointF& start, const QPointF& end,
                                        double tolerance) const
{
    const QPointF d = end - start;
    const double squared = d.x() * d.x() + d.y() * d.y();
    double distance;
    if (squared <= kTolerance) {
        distance = canvasLength(point - start);
    } else {
        const QPointF v = point - start;
        const double t = std::clamp((v.x() * d.x() + v.y() * d.y()) / squared, 0.0, 1.0);
        distance = canvasLength(point - (start + t * d));
    }
    return distance <= tolerance;
}

bool CrosshairsTool::isPointNearReferenceLine(const QPointF& point, const QString& targetViewportId,
                                              double tolerance) const
{
    // Looks in the geometry of the viewport where the drag began, so it answers false outside an
    // interaction. The point must be in that viewport's canvas coordinates.
    const auto found = geometryCache.constFind(activeInteraction.viewportId);
    if (found == geometryCache.constEnd())
        return false;
    for (const ReferenceLineGeometry& g : found.value()) {
        if (g.viewportId != targetViewportId)
            continue;
        for (const auto& [start, end] : g.segments) {
            if (isPointNearSegment(point, start, end, tolerance))
                return true;
        }
    }
    return false;
}

// Tests run in order of priority: centre, rotation handles, slab handles, lines. Rotation handles
// lie on the lines, so testing lines first would make them impossible to grab. The tolerance is
// added to each target's own margin.
CrosshairsTool::HoverCandidate CrosshairsTool::hoverCandidateFromGeometry(const ToolEvent& event, double tolerance)
{
    if (!ensureToolCenter())
        return noCandidate();
    VolumeViewport* viewport = volumeViewportOf(event.viewportId);
    if (!viewport)
        return noCandidate();
    auto found = geometryCache.find(event.viewportId);
    // A viewport with nothing cached, such as one not drawn since the cache was cleared, has its
    // geometry computed here.
    if (found == geometryCache.end() || found->isEmpty())
        found = geometryCache.insert(event.viewportId, referenceLineGeometries(*viewport));
    const QList<ReferenceLineGeometry>& geometries = found.value();
    const QPointF p = event.currentPoints.canvas;

    for (const ReferenceLineGeometry& g : geometries) {
        if (canvasLength(p - g.center) <= tolerance + centerHitTolerance)
            return {Operation::DragAll, event.viewportId, QString(), -1};
    }
    for (const ReferenceLineGeometry& g : geometries) {
        for (int i = 0; i < g.rotationHandles.size(); ++i) {
            if (canvasLength(p - g.rotationHandles[i]) <= tolerance + handleHitTolerance)
                return {Operation::Rotate, event.viewportId, g.viewportId, i};
        }
    }
    for (const ReferenceLineGeometry& g : geometries) {
        for (int i = 0; i < g.slabHandles.size(); ++i) {
            if (canvasLength(p - g.slabHandles[i]) <= tolerance + handleHitTolerance)
                return {Operation::Slab, event.viewportId, g.viewportId, i};
        }
    }
    for (const ReferenceLineGeometry& g : geometries) {
        for (const auto& [start, end] : g.segments) {
            if (isPointNearSegment(p, start, end, tolerance + lineHitTolerance))
                return {Operation::Drag, event.viewportId, g.viewportId, -1};
        }
    }
    return noCandidate();
}

// Returns true when the hover target changed. During an interaction, with a modifier held or with
// the tool disabled, it drops the hover instead, requests the redraw itself if there was one to
// erase, and returns false.
bool CrosshairsTool::handleDerivedHover(const ToolEvent& event)
{
    if (mode() == ToolMode::Disabled || State::instance().isInteractingWithTool() ||
        event.modifierKey != ModifierKey::None) {
        const bool had = hoverState.operation != Operation::None;
        hoverState = noCandidate();
        if (had)
            triggerAnnotationRenderForViewportIds({event.viewportId});
        return false;
    }
    const HoverCandidate candidate = hoverCandidateFromGeometry(event, 0.0);
    if (candidate == hoverState)
        return false;
    hoverState = candidate;
    return true;
}

bool CrosshairsTool::isHoveringDerivedGeometry(const QString& viewportId) const
{
    return hoverState.operation != Operation::None && hoverState.viewportId == viewportId;
}

QString CrosshairsTool::hoverOperationName(const QString& viewportId) const
{
    return hoverState.viewportId == viewportId ? operationName(hoverState.operation) : QStringLiteral("None");
}

QString CrosshairsTool::hoverCursorOperationName(const ToolEvent& event)
{
    if (mode() == ToolMode::Disabled || State::instance().isInteractingWithTool() ||
        event.modifierKey != ModifierKey::None)
        return QStringLiteral("None");
    // Four pixels farther out than the emphasis, so the cursor changes first.
    return operationName(hoverCandidateFromGeometry(event, 4.0).operation);
}

bool CrosshairsTool::preMouseDownCallback(const ToolEvent& event)
{
    // Other buttons and modified presses are declined before any hit test, so they do not start a
    // crosshairs drag.
    if (event.mouseButton != MouseButton::Primary || mode() == ToolMode::Disabled ||
        event.modifierKey != ModifierKey::None)
        return false;
    return startInteractionIfNearGeometry(event);
}

bool CrosshairsTool::startInteractionIfNearGeometry(const ToolEvent& event)
{
    // Uses the same zero tolerance as handleDerivedHover, so a press grabs what the hover emphasis
    // shows.
    HoverCandidate candidate = hoverCandidateFromGeometry(event, 0.0);
    if (candidate.operation == Operation::None)
        return false;
    candidate.viewportId = event.viewportId;
    activeInteraction = candidate;
    double startSlab = kMinimumSlab;
    if (candidate.operation == Operation::Slab) {
        // Only a slab drag needs the target's present thickness, as its changes are added to it;
        // the other operations leave this start value unused.
        if (const VolumeViewport* target = volumeViewportOf(candidate.targetViewportId))
            startSlab = target->getSlabThickness();
    }
    DragStart start;
    // A pointer without a world position starts the drag from the tool centre instead.
    start.startWorldPoint = event.currentPoints.world.value_or(toolCenter.value_or(Vec3{0.0, 0.0, 0.0}));
    start.startCenter = toolCenter.value_or(Vec3{0.0, 0.0, 0.0});
    start.startSlabThickness = startSlab;
    start.requestedSlabThickness = startSlab;
    beginInteraction(event, start);
    return true;
}

void CrosshairsTool::beginInteraction(const ToolEvent& event, const DragStart& start)
{
    // Hover is cleared so that the emphasis comes from the active interaction alone. The global
    // flag set below also keeps handleDerivedHover from setting a new hover until endInteraction
    // lowers it.
    dragStart = start;
    hoverState = noCandidate();
    State::instance().setInteractingWithTool(true);
    State::instance().setInteractingToolName(name());
    if (Viewport* viewport = RenderingEngine::instance()->getViewport(event.viewportId))
        cursors::hideElementCursor(viewport);
}

// Moves the centre to the pointer and starts dragging all planes at once. The result is null on
// success too, since the drag is kept in activeInteraction and no annotation is made.
std::shared_ptr<CrosshairsTool::Annotation> CrosshairsTool::addNewAnnotation(const ToolEvent& event, InteractionType)
{
    if (!event.currentPoints.world)
        return nullptr;
    const Vec3 world = *event.currentPoints.world;
    setToolCenter(world);
    activeInteraction = {Operation::DragAll, event.viewportId, QString(), -1};
    DragStart start;
    start.startWorldPoint = world;
    start.startCenter = world;
    beginInteraction(event, start);
    return nullptr;
}

void CrosshairsTool::mouseDragCallback(const ToolEvent& event)
{
    switch (activeInteraction.operation) {
    case Operation::None:
        return;
    // Handled ahead of the target lookup below, because DragAll has no target viewport and would
    // be turned away there.
    case Operation::DragAll:
        if (event.currentPoints.world)
            setToolCenter(*event.currentPoints.world);
        return;
    default:
        break;
    }
    VolumeViewport* source = volumeViewportOf(activeInteraction.viewportId);
    VolumeViewport* target = volumeViewportOf(activeInteraction.targetViewportId);
    // A viewport that can no longer be found during the drag makes the move a no-op.
    if (!source || !target)
        return;
    if (activeInteraction.operation == Operation::Drag)
        translateTargetViewportByDelta(event, *target);
    else if (activeInteraction.operation == Operation::Rotate)
        rotateTargetViewport(event, *source, *target);
    else if (activeInteraction.operation == Operation::Slab)
        updateTargetSlabThickness(event, *source, *target);
}

void CrosshairsTool::translateTargetViewportByDelta(const ToolEvent& event, VolumeViewport& target)
{
    if (!event.deltaPoints.world)
        return;
    std::optional<render::core::Camera> camera = target.getCamera();
    if (!camera)
        return;
    const Vec3 n = camera->viewPlaneNormal;
    // Only the motion across the target plane counts. A delta of (3, 4, 0) against the normal (0,
    // 1, 0) moves the plane by 4, and a pointer sliding along the line moves nothing.
    const double d = vec3::dot(*event.deltaPoints.world, n);
    if (std::abs(d) <= kTolerance)
        return;
    const Vec3 shift = vec3::scaled(n, d);
    camera->focalPoint = vec3::add(camera->focalPoint, shift);
    camera->position = vec3::add(camera->position, shift);
    target.setCamera(*camera);
    // The centre moves with the plane and so stays at the same place within it. Where the other
    // planes are not perpendicular to it, followPlanes settles the centre on them at the next
    // draw.
    if (toolCenter)
        toolCenter = vec3::add(*toolCenter, shift);
    const QList<QString> ids = linkedVolumeViewportIds();
    RenderingEngine::instance()->renderViewports(ids);
    triggerAnnotationRenderForViewportIds(ids);
}

void CrosshairsTool::rotateTargetViewport(const ToolEvent& event, VolumeViewport& source, VolumeViewport& target)
{
    if (!toolCenter)
        return;
    const auto sourceCamera = source.getCamera();
    std::optional<render::core::Camera> camera = target.getCamera();
    const auto centerCanvas = source.worldToCanvas(*toolCenter);
    if (!sourceCamera || !camera || !centerCanvas)
        return;
    const QPointF a = event.lastPoints.canvas - *centerCanvas;
    const QPointF b = event.currentPoints.canvas - *centerCanvas;
    // Too close to the centre, the pointer has no usable direction and the turn would jump.
    if (canvasLength(a) <= kTolerance || canvasLength(b) <= kTolerance)
        return;
    // The signed turn since the last event, from the cross and dot products of the two pointer
    // arms. From (100, 0) to (100, 10) it is about 0.0997 rad. Canvas y runs downwards while the
    // rotation is right-handed about the normal facing the viewer, which is why the angle is
    // negated below.
    const double angle = std::atan2(a.x() * b.y() - a.y() * b.x(), a.x() * b.x() + a.y() * b.y());
    if (std::abs(angle) <= kTolerance)
        return;
    // Turns go in steps of 0.01 rad; what a step leaves is carried to the next one, so a slow
    // turn made of many small moves still rotates.
    const double wanted = -angle + (dragStart ? dragStart->rotationRemainder : 0.0);
    // A wanted turn of 0.004 rounds to 0 and leaves 0.004; another 0.004 makes 0.008, which turns
    // by 0.01 and leaves -0.002.
    const double theta = std::round(wanted / kRotationStep) * kRotationStep;
    if (dragStart)
        dragStart->rotationRemainder = wanted - theta;

    const Vec3 axis = sourceCamera->viewPlaneNormal;
    const Vec3 focal = rotateAroundAxis(camera->focalPoint, *toolCenter, axis, theta);
    const Vec3 position = rotateAroundAxis(camera->position, *toolCenter, axis, theta);
    // The up vector is turned as a point offset from the camera position and recovered by
    // subtracting the turned position, as rotateAroundAxis works on points. The normal is likewise
    // rebuilt from position minus focal point, so both stay consistent with the turned camera and
    // of unit length.
    const Vec3 upPoint = rotateAroundAxis(vec3::add(camera->position, camera->viewUp), *toolCenter, axis, theta);
    camera->viewUp = vec3::normalisedOr(vec3::subtract(upPoint, position), camera->viewUp);
    camera->viewPlaneNormal = vec3::normalisedOr(vec3::subtract(position, focal), camera->viewPlaneNormal);
    camera->focalPoint = focal;
    camera->position = position;
    target.setCamera(*camera);
    const QList<QString> ids = linkedVolumeViewportIds();
    RenderingEngine::instance()->renderViewports(ids);
    triggerAnnotationRenderForViewportIds(ids);
}

void CrosshairsTool::updateTargetSlabThickness(const ToolEvent& event, VolumeViewport&, VolumeViewport& target)
{
    QElapsedTimer timer;
    if (crosshairsSlabTraceEnabled())
        timer.start();
    if (!event.deltaPoints.world || !event.lastPoints.world)
        return;
    const auto camera = target.getCamera();
    if (!camera)
        return;
    const Vec3 n = camera->viewPlaneNormal;
    const double d = vec3::dot(*event.deltaPoints.world, n);
    // Motion along the line, or too slight across it, does not change the thickness.
    if (std::abs(d) <= 0.001)
        return;
    const Vec3 center = toolCenter ? *toolCenter : (dragStart ? dragStart->startCenter : camera->focalPoint);
    // The sign tells on which side of the centre plane the pointer was, and comparing it with d
    // tells whether it is moving away or closing in. At 5 with a motion of -1 the slab shrinks by
    // 2; at -5 the same motion makes it grow by 2.
    const double s = vec3::dot(vec3::subtract(*event.lastPoints.world, center), n);
    // The thickness asked for so far in this drag, not the one the viewport rounded it to.
    const double current = dragStart ? dragStart->requestedSlabThickness : target.getSlabThickness();
    // The grabbed face sits half the thickness from the centre plane: the thickness changes by
    // twice the pointer's motion, so the face stays under the pointer.
    double step = 2.0 * std::abs(d);
    if (std::abs(s) > kTolerance && s * d < 0.0)
        step = -step;
    // Bringing the pointer onto the reference line collapses the slab to the minimum at once.
    // Elsewhere the absolute value keeps a move past the centre plane positive: a thickness of 1
    // with a step of -3 becomes 2.
    const double requested = isPointNearReferenceLine(event.currentPoints.canvas, target.id(), lineHitTolerance)
                                 ? kMinimumSlab
                                 : std::max(std::abs(current + step), kMinimumSlab);
    if (std::abs(requested - current) <= kTolerance)
        return;
    // Kept unrounded for the next move, so that small steps add up even when the viewport stores a
    // coarser value.
    if (dragStart)
        dragStart->requestedSlabThickness = requested;
    const double old = target.getSlabThickness();
    setSlabThicknessForViewport(target, requested);
    const QList<QString> ids = linkedVolumeViewportIds();
    RenderingEngine::instance()->renderViewports(ids);
    triggerAnnotationRenderForViewportIds(ids);
    if (crosshairsSlabTraceEnabled()) {
        qDebug().noquote() << QStringLiteral("CROSSHAIRS_SLAB_TRACE 厚层更新 目标视口=%1 原厚层=%2 新厚层=%3 更新耗时ms=%4")
                                  .arg(target.id())
                                  .arg(old, 0, 'f', 3)
                                  .arg(requested, 0, 'f', 3)
                                  .arg(double(timer.nsecsElapsed()) / 1e6, 0, 'f', 2);
    }
}

void CrosshairsTool::setSlabThicknessForViewport(VolumeViewport& viewport, double thickness) const
{
    // The viewport stores thicknesses below 0.1 as the thin slice: the blend mode follows what
    // it stores, so a thin slice never shows as a maximum projection.
    viewport.setSlabThickness(thickness);
    viewport.setBlendMode(std::abs(viewport.getSlabThickness() - kMinimumSlab) > kTolerance
                              ? VolumeBlendMode::MaximumIntensity
                              : VolumeBlendMode::Average);
}

void CrosshairsTool::mouseUpCallback(const ToolEvent&)
{
    endInteraction();
}

void CrosshairsTool::endInteraction()
{
    // Copied before the interaction is cleared, as the cursor has to be restored in the viewport
    // where the drag began.
    const QString sourceId = activeInteraction.viewportId;
    activeInteraction = noCandidate();
    // Drops the rotation remainder and the requested thickness, so nothing carries over into the
    // next drag.
    dragStart.reset();
    State::instance().setInteractingWithTool(false);
    if (Viewport* viewport = RenderingEngine::instance()->getViewport(sourceId))
        cursors::resetElementCursor(viewport);
    triggerAnnotationRenderForViewportIds(linkedVolumeViewportIds());
}

void CrosshairsTool::onSetToolDisabled()
{
    activeInteraction = noCandidate();
    hoverState = noCandidate();
    dragStart.reset();
    // Forgetting the centre makes the next use start again from a camera's focal point, and
    // clearing the cache makes hit tests recompute their geometry.
    toolCenter.reset();
    geometryCache.clear();
    // The interaction state is shared by all tools, so it is cleared only when this tool's name is
    // on it. Otherwise disabling the crosshairs would end another tool's drag.
    if (State::instance().interactingToolName() == name()) {
        State::instance().setInteractingWithTool(false);
        State::instance().setInteractingToolName(QString());
    }
    triggerAnnotationRenderForViewportIds(linkedVolumeViewportIds());
}

} // namespace render::tools
