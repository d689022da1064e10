/*
 * Turns pointer presses, drags and releases into painted or erased voxels of a label map, and
 * draws the brush outline at the pointer. A press fetches the edit data and opens a stroke; drags
 * fill a band from the last painted point to the current one; a release adds a single dab if no
 * drag painted, then reports the finished edit. Each apply goes through applyActiveStrategy, which
 * fetches the buffer again, checks segment and lock, and hands over to the circle or sphere path.
 * One static pointer names the instance with the open stroke, so events reaching another instance
 * can end or ignore that stroke. View changes also reach it, ending the stroke or restarting its
 * band.
 */
#include "render/tools/segmentation/brush_tool.h"

#include "render/cache/iimage_volume_cache.h"
#include "render/core/events/render_events.h"
#include "render/core/rendering_engine.h"
#include "render/core/stack_viewport.h"
#include "render/core/viewport.h"
#include "render/core/volume_viewport.h"
#include "render/tools/segmentation/brush_fill.h"
#include "render/tools/state.h"
#include "render/tools/stateManagement/segmentation/segment_locking.h"
#include "render/tools/stateManagement/segmentation/segmentation_events.h"
#include "render/tools/stateManagement/segmentation/segmentation_state_manager.h"
#include "render/tools/tool_group.h"
#include "render/tools/tool_group_manager.h"
#include "render/tools/tool_registry.h"
#include "render/tools/utilities/segmentation/brush_size_for_tool_group.h"

#include <QDebug>

#include <chrono>
#include <cmath>
#include <vector>

namespace render::tools {

namespace {

namespace seg = stateManagement::segmentation;
using Vec3 = std::array<double, 3>;

// The environment is read once, on the first call, and the answer is kept for the life of the
// process. Only the variable's presence counts, not its value, so setting it to 0 still turns the
// trace on.
bool brushTraceEnabled()
{
    static const bool enabled = qEnvironmentVariableIsSet("DICOM_BRUSH_TRACE");
    return enabled;
}

// Writes one trace line per brush step. It returns at once when tracing is off, but callers have
// built their string arguments by then, so keep those cheap on the drag path.
void logBrushApplyResult(const QString& stage, const QString& viewportId, const QString& toolName,
                         const QString& segmentationId, std::int32_t segmentIndex, std::int64_t modifiedSlices,
                         std::int64_t elapsedMs, bool success, const QString& reason)
{
    if (!brushTraceEnabled())
        return;
    QMessageLogger().info() << "BRUSH_DIAG" << stage << "viewportId=" << viewportId << "toolName=" << toolName
                            << "segmentationId=" << segmentationId << "segmentIndex=" << segmentIndex
                            << "modifiedSlices=" << qint64(modifiedSlices) << "elapsedMs=" << qint64(elapsedMs)
                            << "success=" << (success ? "true" : "false") << "reason=" << reason;
}

// Steady time rather than wall time, so a change of the system clock during a stroke cannot
// stretch or shrink the press delay. Only differences between two readings mean anything.
std::int64_t steadyMilliseconds()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

Viewport* viewportOf(const QString& viewportId)
{
    RenderingEngine* engine = RenderingEngine::instance();
    return engine ? engine->getViewport(viewportId) : nullptr;
}

// Gives a unit vector, or exact zeros when the length is not finite or is too small to divide by;
// {0, 0, 2} becomes {0, 0, 1}. Callers test the result with isZero instead of checking for NaN.
Vec3 normalisedOrZero(const Vec3& v)
{
    const double length = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
    if (!std::isfinite(length) || length <= 1e-12)
        return {0.0, 0.0, 0.0};
    return {v[0] / length, v[1] / length, v[2] / length};
}

// Exact comparison is enough here, because normalisedOrZero returns literal zeros for a direction
// it cannot use.
bool isZero(const Vec3& v)
{
    return v[0] == 0.0 && v[1] == 0.0 && v[2] == 0.0;
}

// The outline radius in canvas pixels: the brush radius measured along the view's two screen
// axes at the pointer; empty when the viewport cannot map it.
std::optional<double> canvasRadius(const Viewport& viewport, const QPointF& canvas, double radius)
{
    if (!(radius > 0.0))
        return std::nullopt;
    const auto world = viewport.canvasToWorld(canvas);
    const auto camera = viewport.getCamera();
    if (!world || !camera)
        return std::nullopt;
    const Vec3 up = normalisedOrZero(camera->viewUp);
    const Vec3 normal = normalisedOrZero(camera->viewPlaneNormal);
    // The cross product of view up and view normal gives the screen's horizontal axis. It comes
    // out zero when the normal is unusable or parallel to up, so the check on right below also
    // covers the normal.
    const Vec3 right = normalisedOrZero({up[1] * normal[2] - up[2] * normal[1], up[2] * normal[0] - up[0] * normal[2],
                                         up[0] * normal[1] - up[1] * normal[0]});
    if (isZero(up) || isZero(right))
        return std::nullopt;
    const Vec3& w = *world;
    // Steps one radius from the pointer along an axis, in world units; with signs -1 and 1 the two
    // results lie a full diameter apart.
    auto along = [&](const Vec3& axis, double sign) {
        return Vec3{w[0] + sign * radius * axis[0], w[1] + sign * radius * axis[1], w[2] + sign * radius * axis[2]};
    };
    const auto a = viewport.worldToCanvas(along(up, -1.0));
    const auto b = viewport.worldToCanvas(along(up, 1.0));
    const auto c = viewport.worldToCanvas(along(right, -1.0));
    const auto d = viewport.worldToCanvas(along(right, 1.0));
    if (!a || !b || !c || !d)
        return std::nullopt;
    // Each pair of points spans a diameter on the canvas, so the smaller span is halved to get the
    // radius. With radius 5 at 2 pixels per world unit the ends are 20 pixels apart and the result
    // is 10. Taking the smaller span keeps the outline from exceeding the brush when the two axes
    // scale differently.
    const double half = std::min(std::hypot(b->x() - a->x(), b->y() - a->y()),
                                 std::hypot(d->x() - c->x(), d->y() - c->y()))
                        / 2.0;
    if (!std::isfinite(half) || !(half > 0.0))
        return std::nullopt;
    // Whole pixels, halves rounded up: 7.5 becomes 8.
    return std::round(half);
}

} // namespace

namespace {

// The one brush instance whose stroke is open. Each tool group holds instances of its own, and a
// release or drag dispatched to another viewport's group reaches an instance without the stroke.
BrushTool*& openStrokeOwner()
{
    // Shared by all brush instances and not owning. An instance must clear it when its stroke ends
    // and when it is destroyed, or later events would call into a dead object.
    static BrushTool* owner = nullptr;
    return owner;
}

// A stroke whose viewport is hidden (the grid left for MPR, its cell gone from the layout) or
// removed ends there: its release would come to whatever lies under the pointer, or never.
void watchViewsOfOpenStrokes()
{
    // The static initialiser runs once, on the first press that opens a stroke, so later presses
    // do not register the listeners a second time. The listeners hold no instance; they pass a
    // viewport id to static functions that look up the current owner.
    static const bool installed = [] {
        RenderingEngine* engine = RenderingEngine::instance();
        if (!engine)
            return false;
        using namespace render::events;
        // Kept for the program's life, as the engine is.
        auto* subscriptions = new std::vector<RenderEventTarget::Subscription>;
        subscriptions->push_back(
            engine->eventTarget().addEventListener<ViewChangingEvent>([](const ViewChangingEvent& event) {
                // Sent on every slice change too: only a viewport no longer shown ends the stroke.
                RenderingEngine* engine = RenderingEngine::instance();
                // Looked up afresh by id, since the viewport may be gone by the time the event
                // arrives; a missing viewport counts as hidden.
                Viewport* viewport = engine ? engine->getViewport(event.viewportId) : nullptr;
                if (!viewport || !viewport->isVisible())
                    BrushTool::endOpenStrokeIn(event.viewportId);
                else
                    BrushTool::restartBandIn(event.viewportId);
            }));
        subscriptions->push_back(engine->eventTarget().addEventListener<ViewportDisabledEvent>(
            [](const ViewportDisabledEvent& event) { BrushTool::endOpenStrokeIn(event.viewportId); }));
        return true;
    }();
    (void)installed;
}

// Brush and SphereBrush write the active segment's number; the erasers write 0.
bool paintsSegment(std::int32_t strategy)
{
    // Used to decide whether a deleted segment must stop the stroke. Erasing writes 0 and so
    // cannot bring a deleted number back, which is why strategies 1 and 3 are left out.
    return strategy == 0 || strategy == 2;
}

} // namespace

BrushTool::BrushTool(ToolProps props)
    : LabelmapBaseTool(std::move(props))
{
}

// Tool groups may drop an instance during its stroke; clearing the pointer here keeps the static
// listeners and the other instances from reaching it afterwards. No completion event is sent on
// this path.
BrushTool::~BrushTool()
{
    if (openStrokeOwner() == this)
        openStrokeOwner() = nullptr;
}

// Does nothing unless the open stroke was pressed in this very viewport, so hiding one cell leaves
// a stroke in another untouched.
void BrushTool::endOpenStrokeIn(const QString& viewportId)
{
    BrushTool* owner = openStrokeOwner();
    if (owner && owner->editData && owner->editData->viewportId == viewportId)
        owner->endStroke();
}

void BrushTool::restartBandIn(const QString& viewportId)
{
    // The last painted point lies in the view as it was (another slice, after a slice change):
    // a band from it would cross voxels the user never saw. The next drag starts its band from
    // the last pointer position in the view as it is then.
    BrushTool* owner = openStrokeOwner();
    // Only the band's start is dropped. The stroke stays open and pressPoint keeps the last canvas
    // position, which mouseDragCallback maps through the changed view to get a new start.
    if (owner && owner->editData && owner->editData->viewportId == viewportId)
        owner->lastPaintPoint.reset();
}

// Closes a stroke without a release event, painting nothing more. What was already written stays
// and is still reported as a finished edit.
void BrushTool::endStroke()
{
    if (editData) {
        // There is no pointer event here, so one is made up with the stroke's own viewport id; the
        // completion report reads nothing else from it. This must come before resetStroke, which
        // clears both the edit data and the modified flag.
        ToolEvent own;
        own.viewportId = editData->viewportId;
        triggerEditCompletedIfNeeded(own);
    }
    resetStroke();
    // The interaction flag is shared by all tools, so it is lowered only if it still carries this
    // tool's name; another tool may have taken over since.
    if (State::instance().isInteractingWithTool() && State::instance().interactingToolName() == name())
        State::instance().setInteractingWithTool(false);
}

// Returns the instance to its idle state and gives up ownership, but only its own: another
// instance may already hold the open stroke. Anything to be reported about the stroke must be sent
// before this call.
void BrushTool::resetStroke()
{
    pressPoint.reset();
    strokeModified = false;
    dragPainted = false;
    strokeRefused = false;
    editData.reset();
    lastPaintPoint.reset();
    if (openStrokeOwner() == this)
        openStrokeOwner() = nullptr;
}

void BrushTool::setClock(Clock value)
{
    clock = std::move(value);
}

// The one time source for the press delay and the trace timings. A clock set through setClock
// replaces the steady clock, so times can be controlled from outside.
std::int64_t BrushTool::now() const
{
    return clock ? clock() : steadyMilliseconds();
}

// A positive size in this instance's own configuration wins; zero or less falls back to the size
// shared by its tool group. It is read again at every fill and cursor update, so a size change
// takes effect in the middle of a stroke.
double BrushTool::brushRadius() const
{
    if (configuration().brushSize > 0)
        return double(configuration().brushSize);
    return double(utilities::segmentation::getBrushSizeForToolGroup(toolGroupId()));
}

// Opens the stroke and returns true, or refuses it and returns false. Nothing is painted yet: the
// first voxels come from a later drag or from the release.
bool BrushTool::preMouseDownCallback(const ToolEvent& event)
{
    // Another instance's stroke still open (its release went elsewhere) ends before this one.
    if (BrushTool* owner = openStrokeOwner(); owner && owner != this)
        owner->endStroke();
    strokeRefused = false;
    // While a new segmentation is made for this viewport the stroke would land in the one it
    // replaces, which is hidden when the new one arrives: refused, the panel shows the work.
    const bool pending = seg::SegmentationStateManager::instance().isSegmentationPending(event.viewportId);
    // Viewport, segmentation and segment are fixed here for the whole stroke; later applies copy
    // this context and refresh only its buffer pointer.
    editData = pending ? std::nullopt : createEditData(event.viewportId);
    if (!editData) {
        // The last field tells listeners the reason: 1 when a new segmentation is still being
        // made, 0 when no edit data could be created.
        if (RenderingEngine* engine = RenderingEngine::instance())
            engine->eventTarget().dispatchEvent(
                seg::SegmentationToolActionRejectedEvent{event.viewportId, name(), pending ? 1 : 0});
        logBrushApplyResult(QStringLiteral("preMouseDown 创建编辑上下文失败"), event.viewportId, name(), QString(), 0,
                            0, 0, false, QStringLiteral("createEditData 返回空"));
        return false;
    }
    logBrushApplyResult(QStringLiteral("preMouseDown 创建编辑上下文成功"), event.viewportId, name(),
                        editData->segmentationId, editData->segmentIndex, 0, 0, true, QString());
    // Claimed only once edit data exists, because endOpenStrokeIn and restartBandIn compare its
    // viewport id to find out whether an event concerns this stroke.
    openStrokeOwner() = this;
    watchViewsOfOpenStrokes();
    updateCursor(event);
    strokeModified = false;
    dragPainted = false;
    strokeTimerStart = now();
    pressPoint = event.currentPoints.canvas;
    // Canvas and world position are kept together as the start of the first band. If the press has
    // no world position the start stays empty, and the first painting drag tries to map pressPoint
    // instead.
    if (event.currentPoints.world)
        lastPaintPoint = std::pair{event.currentPoints.canvas, *event.currentPoints.world};
    else
        lastPaintPoint.reset();
    State::instance().setInteractingWithTool(true);
    State::instance().setInteractingToolName(name());
    return true;
}

void BrushTool::mouseMoveCallback(const ToolEvent& event)
{
    if (isPrimary() && mode() == ToolMode::Active)
        updateCursor(event);
}

// Holds back paint while the hand settles after a press. It applies only until the first painting
// drag, and ends once more than 499 ms have passed or the pointer is 4 pixels from the press. At
// 200 ms a move of (3, 2) is about 3.6 pixels and waits; (3, 3) is about 4.2 and paints. If every
// drag is held back, the release still places its dab.
bool BrushTool::shouldDelayDragPaint(const ToolEvent& event) const
{
    if (dragPainted || !pressPoint || !strokeTimerStart)
        return false;
    if (now() - *strokeTimerStart > 499)
        return false;
    const QPointF moved = event.currentPoints.canvas - *pressPoint;
    return std::hypot(moved.x(), moved.y()) < 4.0;
}

// The outline follows the pointer even while paint is held back. A drag that does paint extends
// the stroke from the last painted point, so quick movements leave no gaps between events.
void BrushTool::mouseDragCallback(const ToolEvent& event)
{
    // A stroke paints only in the viewport it was pressed in.
    if (BrushTool* owner = openStrokeOwner();
        (owner && owner != this) || (editData && event.viewportId != editData->viewportId))
        return;
    updateCursor(event);
    if (shouldDelayDragPaint(event))
        return;
    // Reached after a view change cleared the band start, or when the press had no world position.
    // Mapping the canvas point now, not at the time it was recorded, puts the start in the slice
    // currently shown.
    if (!lastPaintPoint && pressPoint) {
        if (Viewport* viewport = viewportOf(event.viewportId)) {
            if (const auto world = viewport->canvasToWorld(*pressPoint))
                lastPaintPoint = std::pair{*pressPoint, *world};
        }
    }
    // Either empty or exactly start and end. The strategies read only the first entry, as the
    // previous point, and take the current one from the event; an empty list therefore gives a
    // single disc or ball.
    QList<Vec3> points;
    if (lastPaintPoint && event.currentPoints.world)
        points = {lastPaintPoint->second, *event.currentPoints.world};
    // Set before the fill and whatever its outcome, so the release adds no dab even if this drag
    // changed no voxel.
    dragPainted = true;
    const bool wasRefused = strokeRefused;
    applyActiveStrategy(event, points);
    // The outline was drawn before the apply, so it is drawn again when the apply has just found
    // the segmentation or segment gone; otherwise it would keep its normal colour until the next
    // event.
    if (strokeRefused != wasRefused)
        updateCursor(event);
    strokeTimerStart = now();
    // From here on this is the latest pointer position rather than the press, ready as a fallback
    // start after a view change.
    pressPoint = event.currentPoints.canvas;
    // A drag outside the mappable area leaves the old start in place, so the next band runs from
    // the last point that had a world position.
    if (event.currentPoints.world)
        lastPaintPoint = std::pair{event.currentPoints.canvas, *event.currentPoints.world};
}

void BrushTool::mouseUpCallback(const ToolEvent& event)
{
    // A release over another viewport than the stroke's ends the stroke as it stands: no dab
    // lands where the pointer came up.
    if (BrushTool* owner = openStrokeOwner();
        (owner && owner != this) || (editData && event.viewportId != editData->viewportId)) {
        (owner ? owner : this)->endStroke();
        // endStroke lowers the flag only when it still carries that instance's name; the button is
        // up now, so it is lowered regardless.
        State::instance().setInteractingWithTool(false);
        return;
    }
    // A click, or a drag too short and quick to paint, ends here as one dab at the release
    // position. After a painting drag the band already reaches the pointer's last drag position.
    if (!dragPainted)
        applyActiveStrategy(event, {});
    updateCursor(event);
    // Must precede resetStroke, which clears the flag and the edit data this report depends on.
    triggerEditCompletedIfNeeded(event);
    resetStroke();
    State::instance().setInteractingWithTool(false);
}

// Shared by drags and releases; returns true only if voxels changed. The checks run in order: a
// context must exist, its buffer must still be there, the segment must still exist when painting,
// and it must not be locked. Only then is the strategy run.
bool BrushTool::applyActiveStrategy(const ToolEvent& event, const QList<Vec3>& points)
{
    const std::int64_t started = now();
    // A copy, so clearing its buffer pointer below affects this apply alone. Without an open
    // stroke a temporary context is created from the event's viewport.
    std::optional<LabelmapEditData> context = editData ? editData : createEditData(event.viewportId);
    // The pointer taken at the press may be stale: any state change since may have moved or
    // dropped the buffer, so it is fetched again for this apply.
    if (context)
        context->scalarData = currentScalarData(*context);
    if (editData && context->scalarData && paintsSegment(configuration().brushStrategy)
        && !seg::SegmentationStateManager::instance().hasSegment(context->segmentationId, context->segmentIndex)) {
        // The segment was deleted during the stroke: its number would come back with the next
        // label added, and with it what the rest of the stroke painted.
        context->scalarData = nullptr;
    }
    // Only an open stroke is marked as refused, which turns the outline grey. The mark stays until
    // the stroke is reset or a new press begins.
    if (editData && (!context || !context->scalarData))
        strokeRefused = true;
    if (!context || !context->scalarData) {
        logBrushApplyResult(QStringLiteral("applyActiveStrategy 跳过"), event.viewportId, name(),
                            context ? context->segmentationId : QString(), context ? context->segmentIndex : 0, 0,
                            now() - started, false, QStringLiteral("缺少 editData 或 scalarData"));
        return false;
    }
    // A lock is checked at every apply, so one set during the stroke stops further writing. Unlike
    // a missing buffer it does not mark the stroke as refused, and the outline keeps its colour.
    if (seg::segmentLocking::isSegmentIndexLocked(context->segmentationId, context->segmentIndex)) {
        logBrushApplyResult(QStringLiteral("applyActiveStrategy 跳过"), event.viewportId, name(),
                            context->segmentationId, context->segmentIndex, 0, now() - started, false,
                            QStringLiteral("segment 已锁定"));
        return false;
    }
    bool result = false;
    // Even numbers write the segment's index, odd ones write 0; 0 and 1 use the disc, 2 and 3 the
    // ball. When erasing, the context still carries the segment index, which goes into the
    // modified notification. An unknown number writes nothing and returns false.
    switch (configuration().brushStrategy) {
    case 0:
        result = applyCircleStrategy(event, *context, points, context->segmentIndex);
        break;
    case 1:
        result = applyCircleStrategy(event, *context, points, 0);
        break;
    case 2:
        result = applySphereStrategy(event, *context, points, context->segmentIndex);
        break;
    case 3:
        result = applySphereStrategy(event, *context, points, 0);
        break;
    default:
        break;
    }
    logBrushApplyResult(QStringLiteral("applyActiveStrategy 完成"), event.viewportId, name(), context->segmentationId,
                        context->segmentIndex, 0, now() - started, result,
                        result ? QString() : QStringLiteral("strategy 未写入体素"));
    // Set but never cleared here, so one successful fill is enough for the completion event even
    // if later ones change nothing.
    if (result)
        strokeModified = true;
    return result;
}

namespace {

// Everything a volume fill needs on a stack viewport. The buffer is borrowed from the segmentation
// state manager and meant for immediate use; centre and previous are unrounded voxel indices, and
// an empty previous means no sweep.
struct VolumeTarget {
    QList<int>* buffer = nullptr;
    std::array<int, 3> dimensions{0, 0, 0};
    Vec3 spacing{1.0, 1.0, 1.0};
    Vec3 centre{};
    std::optional<Vec3> previous;
};

// The stack-viewport case of a segmentation with a volume label map: the reference volume's
// geometry maps the pointer into the label volume.
std::optional<VolumeTarget> stackVolumeTarget(const QString& segmentationId, const ToolEvent& event,
                                              const QList<Vec3>& points)
{
    if (!event.currentPoints.world)
        return std::nullopt;
    auto& manager = seg::SegmentationStateManager::instance();
    const auto* labelmap = manager.volumeLabelmapData(segmentationId);
    if (!labelmap)
        return std::nullopt;
    const std::array<int, 3> dimensions = labelmap->dimensions;
    const auto reference = render::cache::IImageVolumeCache::instance().getVolume(labelmap->referencedVolumeId);
    QList<int>* buffer = manager.mutableVolumeLabelmapScalarData(segmentationId);
    if (!reference)
        return std::nullopt;
    // The image shown on a stack has its own index space, so the world point goes through the
    // reference volume to find the right slice k as well as i and j.
    const auto centre = segmentation::fill::worldToVolumeIndex(*reference, *event.currentPoints.world);
    std::optional<Vec3> previous;
    if (!points.isEmpty())
        previous = segmentation::fill::worldToVolumeIndex(*reference, points.first());
    if (!buffer || !centre)
        return std::nullopt;
    // Dimensions come from the label map, whose buffer they must match, while the spacing comes
    // from the reference volume.
    return VolumeTarget{buffer, dimensions, reference->spacing, *centre, previous};
}

} // namespace

namespace {

// The MPR case: the pointer and the previous point in the viewport's volume, whose geometry
// the label map shares.
struct MprTarget {
    VolumeViewport* viewport = nullptr;
    render::core::IImageData image;
    Vec3 centre{};
    std::optional<Vec3> previous;
};

// Gives nothing unless the viewport is a volume viewport with image data and the pointer maps into
// it. A previous point that cannot be mapped is no failure: the fill then covers the current
// position only.
std::optional<MprTarget> mprTarget(const BrushTool& tool, const ToolEvent& event, const QList<Vec3>& points)
{
    RenderingEngine* engine = RenderingEngine::instance();
    VolumeViewport* viewport = engine ? engine->getVolumeViewport(event.viewportId) : nullptr;
    const auto image = viewport ? viewport->getImageData() : std::nullopt;
    const auto centre = tool.currentPointToVolumeIndex(event);
    std::optional<Vec3> previous;
    if (!points.isEmpty() && image && image->worldToIndex)
        previous = image->worldToIndex(points.first());
    if (!centre || !viewport || !image)
        return std::nullopt;
    return MprTarget{viewport, *image, *centre, previous};
}

// Reports a fill: the data-modified notification when it changed voxels, and on MPR viewports
// the trace line of the shape ("Circle", "Sphere") with the fill function's name.
bool finishFill(const BrushTool& tool, const ToolEvent& event, const LabelmapBaseTool::LabelmapEditData& context,
                const QList<int>& modified, const QString& shape = {}, const QString& fillName = {})
{
    if (!shape.isEmpty()) {
        if (modified.isEmpty())
            logBrushApplyResult(shape + QStringLiteral(" 写入为空"), event.viewportId, tool.name(),
                                context.segmentationId, context.segmentIndex, 0, 0, false,
                                fillName + QStringLiteral(" 未产生修改"));
        else
            logBrushApplyResult(shape + QStringLiteral(" 写入成功"), event.viewportId, tool.name(),
                                context.segmentationId, context.segmentIndex, modified.size(), 0, true, QString());
    }
    // The empty list doubles as the "nothing changed" signal: no notification is sent and the
    // false result keeps strokeModified from being set. Painting over voxels that already hold the
    // value ends here.
    if (modified.isEmpty())
        return false;
    tool.triggerLabelmapModified(context.segmentationId, modified, context.segmentIndex);
    return true;
}

} // namespace

// Picks one of three targets: the plane on screen for an MPR viewport, the axial slice of a volume
// label map on a stack, or the single-image buffer of a stack without one. The order matters,
// since the last case assumes the other two are ruled out.
bool BrushTool::applyCircleStrategy(const ToolEvent& event, const LabelmapEditData& context,
                                    const QList<Vec3>& points, std::int32_t value) const
{
    namespace fill = segmentation::fill;
    if (context.viewportType == 1) {
        const auto target = mprTarget(*this, event, points);
        const auto camera = target ? target->viewport->getCamera() : std::nullopt;
        if (!target || !camera)
            return false;
        // The disc lies in the plane on screen, whatever the volume's own axes are.
        const auto& image = target->image;
        return finishFill(*this, event, context,
                          fill::fillVolumePlaneDisc(*context.scalarData, image.dimensions, image.spacing,
                                                    image.direction, camera->viewPlaneNormal, target->centre,
                                                    target->previous, brushRadius(), value),
                          QStringLiteral("Circle"), QStringLiteral("fillVolumeCircle"));
    }
    // The writable buffer comes from stackVolumeTarget in this branch, not from
    // context.scalarData, so that buffer and dimensions belong to the same label map.
    if (hasVolumeLabelmapData(context.segmentationId)) {
        const auto target = stackVolumeTarget(context.segmentationId, event, points);
        if (!target)
            return false;
        return finishFill(*this, event, context,
                          fill::fillVolumeCircle(*target->buffer, target->dimensions, target->spacing,
                                                 render::cache::VolumeOrientation::Axial, target->centre,
                                                 target->previous, brushRadius(), value));
    }
    RenderingEngine* engine = RenderingEngine::instance();
    Viewport* viewport = engine ? engine->getViewport(event.viewportId) : nullptr;
    const auto image = viewport ? viewport->getImageData() : std::nullopt;
    if (!image || !image->worldToIndex || !event.currentPoints.world)
        return false;
    auto centre = image->worldToIndex(*event.currentPoints.world);
    if (!centre)
        return false;
    // Both ends are flattened to k = 0 because the buffer holds one image, columns by rows by 1.
    // Any other k, even a small offset that rounds to 1, would fall outside it and paint nothing.
    std::optional<Vec3> previous;
    if (!points.isEmpty())
        previous = image->worldToIndex(points.first());
    (*centre)[2] = 0.0;
    if (previous)
        (*previous)[2] = 0.0;
    return finishFill(*this, event, context,
                      fill::fillVolumeCircle(*context.scalarData, {context.columns, context.rows, 1}, image->spacing,
                                             render::cache::VolumeOrientation::Axial, *centre, previous,
                                             brushRadius(), value));
}

// Follows the disc's routing, but needs no camera, since a ball looks the same from every
// direction.
bool BrushTool::applySphereStrategy(const ToolEvent& event, const LabelmapEditData& context,
                                    const QList<Vec3>& points, std::int32_t value) const
{
    namespace fill = segmentation::fill;
    if (context.viewportType == 1) {
        const auto target = mprTarget(*this, event, points);
        if (!target)
            return false;
        return finishFill(*this, event, context,
                          fill::fillVolumeSphere(*context.scalarData, target->image.dimensions,
                                                 target->image.spacing, target->centre, target->previous,
                                                 brushRadius(), value),
                          QStringLiteral("Sphere"), QStringLiteral("fillVolumeSphere"));
    }
    // A ball spans several slices, so on a stack it needs a volume label map; with only
    // single-image buffers nothing is written and false is returned.
    if (context.viewportType != 0 || !hasVolumeLabelmapData(context.segmentationId))
        return false;
    const auto target = stackVolumeTarget(context.segmentationId, event, points);
    if (!target)
        return false;
    return finishFill(*this, event, context,
                      fill::fillVolumeSphere(*target->buffer, target->dimensions, target->spacing, target->centre,
                                             target->previous, brushRadius(), value));
}

// Sends at most one completion event per stroke, and none when no voxel changed. Segmentation and
// segment come from the press, so a different segment chosen meanwhile does not alter the report.
void BrushTool::triggerEditCompletedIfNeeded(const ToolEvent& event)
{
    if (!strokeModified || !editData)
        return;
    if (RenderingEngine* engine = RenderingEngine::instance())
        engine->eventTarget().dispatchEvent(seg::SegmentationEditCompletedEvent{
            editData->segmentationId, event.viewportId, name(), editData->segmentIndex});
}

// Called on hover, press, drag and release. The outline is keyed by the tool's name, so a repeated
// call updates that tool's outline and the removal below takes away the same one.
void BrushTool::updateCursor(const ToolEvent& event) const
{
    Viewport* viewport = viewportOf(event.viewportId);
    if (!viewport)
        return;
    // With no image there is nothing to paint on: the outline is removed and the ordinary arrow is
    // shown.
    if (!viewport->getImageData()) {
        viewport->removeBrushCursorActor(name());
        viewport->setCursor(Qt::ArrowCursor);
        return;
    }
    const double radius = brushRadius();
    // When the view cannot map the radius, the world radius is used directly as a number of
    // pixels, so an outline still appears at the pointer.
    const double pixels = canvasRadius(*viewport, event.currentPoints.canvas, radius).value_or(radius);
    Viewport::BrushCursorActorStyle style;
    // Grey while a new segmentation is made for the viewport, or while a stroke goes on whose
    // segmentation or segment is gone from the cell: a stroke there is refused.
    const bool pending = seg::SegmentationStateManager::instance().isSegmentationPending(event.viewportId);
    const bool refused = pending || strokeRefused;
    style.color = refused ? std::array{0.55, 0.58, 0.62} : std::array{0.1, 0.85, 1.0};
    style.radius = pixels;
    style.lineWidth = 1.5;
    style.opacity = 0.9;
    viewport->upsertBrushCursorActor(name(), event.currentPoints.canvas, style);
}

QList<QString> addBrushToolInstancesToToolGroup(ToolGroup& group)
{
    struct Instance {
        const char* name;
        std::int32_t strategy;
    };
    // Pairs each name with the number that applyActiveStrategy switches on: "Eraser" carries 1,
    // for example, and so runs the circle path with value 0.
    static constexpr Instance instances[] = {{"Brush", 0}, {"SphereBrush", 2}, {"Eraser", 1}, {"SphereEraser", 3}};
    QList<QString> names;
    for (const Instance& instance : instances) {
        ToolConfiguration configuration;
        configuration.brushStrategy = instance.strategy;
        names.append(QString::fromLatin1(instance.name));
        // All four are instances of the one registered brush tool, told apart by name and
        // strategy. The names are returned in table order.
        group.addToolInstance(names.last(), BrushTool::toolName(), configuration);
    }
    return names;
}

// The tool class is registered before any group asks for an instance of it by name. Each group
// then gets its own four instances and its own starting size, so changing the brush size in one
// leaves the other alone.
void addBrushToolInstancesToToolGroups()
{
    registerBrushTool();
    for (const QString& groupId : {QStringLiteral("default"), QStringLiteral("mpr")}) {
        ToolGroup* group = ToolGroupManager::instance().createToolGroup(groupId);
        if (!group)
            continue;
        addBrushToolInstancesToToolGroup(*group);
        utilities::segmentation::setBrushSizeForToolGroup(groupId, utilities::segmentation::kDefaultBrushSize);
    }
}

} // namespace render::tools
