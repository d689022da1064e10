/*
 * Implements what the viewport kinds share: zoom, rotation and reset on top of the virtual
 * getCamera and setCamera, forwarding of annotations to the overlay, event dispatch and the
 * scheduling of renders. Render requests end in refreshRenderWindow, either through a call queued
 * for the one viewport or through a waiting list shared by the viewports, which is served one
 * entry per event-loop turn. The renderPending flag of a viewport covers both routes, so it has at
 * most one request outstanding. The list and its posted flag are unguarded statics, which is why
 * requests from other threads are first passed to the viewport's own thread.
 */
#include "render/core/viewport.h"

#include "render/core/annotation_overlay.h"
#include "render/core/events/render_events.h"
#include "render/core/rendering_engine.h"

#include <QColor>
#include <QCoreApplication>
#include <QMetaObject>
#include <QPointer>
#include <QResizeEvent>
#include <QThread>

#include <algorithm>
#include <cmath>
#include <numbers>

namespace {

// Shared threshold for vector lengths, zoom factors, parallel scales and differences between
// scales.
constexpr double kEpsilon = 1e-6;

// Components outside 0..1 are clamped, so 1.2 becomes 1.0. Alpha stays at 1 because the overlay
// receives opacity as a separate argument.
QColor toQColor(const std::array<double, 3>& rgb)
{
    QColor color;
    color.setRgbF(float(std::clamp(rgb[0], 0.0, 1.0)), float(std::clamp(rgb[1], 0.0, 1.0)),
                  float(std::clamp(rgb[2], 0.0, 1.0)), 1.0f);
    return color;
}

double length(const std::array<double, 3>& v)
{
    return std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
}

std::array<double, 3> scaled(const std::array<double, 3>& v, double factor)
{
    return {v[0] * factor, v[1] * factor, v[2] * factor};
}

std::array<double, 3> cross(const std::array<double, 3>& a, const std::array<double, 3>& b)
{
    return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}

// The vector normalised, or the fallback when it is (nearly) zero.
std::array<double, 3> normalisedOr(const std::array<double, 3>& v, const std::array<double, 3>& fallback)
{
    const double norm = length(v);
    return norm <= kEpsilon ? fallback : scaled(v, 1.0 / norm);
}

} // namespace

Viewport::Viewport(QString id, RenderViewportType type, QWidget* parent)
    : render::core::VtkHostWidget(parent)
    , viewportId(std::move(id))
    , viewportType(type)
{
    setFocusPolicy(Qt::StrongFocus);
    // Moves must arrive without a pressed button, for hover feedback.
    setAttribute(Qt::WA_MouseTracking);
    // Created as a child of the viewport, so Qt deletes it and the pointer needs no release here.
    // It has to be sized by hand, now and in resizeEvent, because no layout manages it.
    annotationOverlay = new AnnotationOverlay(this);
    annotationOverlay->setGeometry(0, 0, width(), height());
    annotationOverlay->raise();
}

Viewport::~Viewport() = default;

QString Viewport::getViewReferenceId() const
{
    return {};
}

bool Viewport::isInvertedDisplay() const
{
    return false;
}

// The base holds no current camera: this returns none and setCamera does nothing. Zoom and
// rotation therefore have no effect until a subclass overrides both.
std::optional<render::core::Camera> Viewport::getCamera() const
{
    return std::nullopt;
}

void Viewport::setCamera(const render::core::Camera&)
{
}

double Viewport::getZoom() const
{
    const auto current = getCamera();
    if (!current || !initialCamera || current->parallelScale <= kEpsilon)
        return 1.0;
    // A smaller parallel scale shows less of the world and so magnifies: an initial scale of 100
    // and a current one of 50 give a zoom of 2.
    return initialCamera->parallelScale / current->parallelScale;
}

// Inverts getZoom: with an initial scale of 100, zoom 2 asks for a scale of 50. Needs a positive
// zoom, an initial camera and a current one, otherwise nothing changes. It does not render; the
// caller has to request that, unlike with rotateCameraViewUp and resetCamera.
void Viewport::setZoom(double zoom, bool storeAsInitialCamera)
{
    if (zoom <= kEpsilon || !initialCamera)
        return;
    auto camera = getCamera();
    if (!camera)
        return;
    const double target = initialCamera->parallelScale / zoom;
    // Keeps a huge zoom factor from driving the scale to zero, which getZoom could not divide by.
    const double applied = std::max(target, kEpsilon);
    bool cameraSet = false;
    if (std::abs(camera->parallelScale - target) > kEpsilon) {
        camera->parallelScale = applied;
        setCamera(*camera);
        cameraSet = true;
    }
    if (storeAsInitialCamera) {
        // When storing, the camera is set even if the scale was already within the threshold, so
        // the viewport and the new reference hold the same scale.
        if (!cameraSet) {
            camera->parallelScale = applied;
            setCamera(*camera);
        }
        // Written after setCamera, so this camera wins over one that an override may have stored.
        // The reference now equals the current scale, so getZoom reads 1 afterwards.
        initialCamera = *camera;
    }
}

void Viewport::rotateCameraViewUp(double degrees)
{
    auto camera = getCamera();
    if (!camera)
        return;
    const auto normal = normalisedOr(camera->viewPlaneNormal, {0.0, 0.0, 1.0});
    const auto up = normalisedOr(camera->viewUp, {0.0, -1.0, 0.0});
    // Up cross normal points to the screen's right: (0,1,0) and (0,0,1) give (1,0,0). At 90
    // degrees the new view-up equals this vector.
    const auto right = normalisedOr(cross(up, normal), {1.0, 0.0, 0.0});
    const double angle = degrees * std::numbers::pi / 180.0;
    std::array<double, 3> newUp{};
    for (int i = 0; i < 3; ++i)
        newUp[i] = std::cos(angle) * up[i] + std::sin(angle) * right[i];
    // The sum can leave unit length when right came from its fallback and is not perpendicular to
    // up. A vanishing sum is left undivided.
    const double norm = length(newUp);
    if (norm > kEpsilon)
        newUp = scaled(newUp, 1.0 / norm);
    camera->viewUp = newUp;
    setCamera(*camera);
    refreshRenderWindow();
}

void Viewport::resetCamera()
{
    if (!initialCamera)
        return;
    // A copy: setCamera of a subclass may store a new initial camera.
    const render::core::Camera camera = *initialCamera;
    setCamera(camera);
    refreshRenderWindow();
}

// Removes annotations and brush cursors together; the overlay keeps them as two separate groups.
void Viewport::clearAnnotationActors()
{
    if (!annotationOverlay)
        return;
    annotationOverlay->clearAnnotationItems();
    annotationOverlay->clearBrushCursorItems();
}

void Viewport::beginAnnotationRenderPass()
{
    if (annotationOverlay)
        annotationOverlay->beginRenderPass();
}

void Viewport::endAnnotationRenderPass()
{
    if (annotationOverlay)
        annotationOverlay->endRenderPass();
}

// Like the other upserts below, drops a call with an empty id, since the id is what a later call
// uses to address the same item.
void Viewport::upsertLineAnnotationActor(const QString& id, const QPointF& start, const QPointF& end,
                                         const Viewport::AnnotationLineActorStyle& style)
{
    if (!annotationOverlay || id.isEmpty())
        return;
    annotationOverlay->upsertLine(id, start, end, toQColor(style.color), style.lineWidth, style.opacity,
                                  style.dashed);
}

void Viewport::upsertPolylineAnnotationActor(const QString& id, const QList<QPointF>& points,
                                             const Viewport::AnnotationPolylineActorStyle& style)
{
    if (!annotationOverlay || id.isEmpty())
        return;
    annotationOverlay->upsertPolyline(id, points, toQColor(style.color), style.lineWidth, style.opacity,
                                      style.closed, style.dashed);
}

void Viewport::upsertPointAnnotationActor(const QString& id, const QPointF& center,
                                          const Viewport::AnnotationPointActorStyle& style)
{
    if (!annotationOverlay || id.isEmpty())
        return;
    annotationOverlay->upsertPoint(id, center, toQColor(style.color), style.radius, style.lineWidth,
                                   style.opacity);
}

void Viewport::upsertTextAnnotationActor(const QString& id, const QPointF& position, const QList<QString>& lines,
                                         const Viewport::AnnotationTextActorStyle& style)
{
    if (!annotationOverlay || id.isEmpty())
        return;
    annotationOverlay->upsertText(id, position, lines, toQColor(style.color), toQColor(style.backgroundColor),
                                  style.fontSize, style.lineHeight, style.opacity, style.drawBackground,
                                  style.backgroundOpacity, style.drawBorder);
}

void Viewport::upsertBrushCursorActor(const QString& id, const QPointF& center,
                                      const Viewport::BrushCursorActorStyle& style)
{
    if (!annotationOverlay || id.isEmpty())
        return;
    annotationOverlay->upsertBrushCursor(id, center, toQColor(style.color), style.radius, style.lineWidth,
                                         style.opacity);
}

void Viewport::removeBrushCursorActor(const QString& id)
{
    if (annotationOverlay)
        annotationOverlay->removeBrushCursor(id);
}

namespace {

// Viewports waiting for a render of their own turn, oldest first; a deleted one is skipped.
QList<QPointer<Viewport>>& viewportsWaitingForTheirTurn()
{
    static QList<QPointer<Viewport>> waiting;
    return waiting;
}

// True while a call that serves the waiting list is posted, so that only one chain of such calls
// runs at a time.
bool turnRenderPosted = false;

} // namespace

void Viewport::refreshRenderWindow()
{
}

void Viewport::requestRenderWindow()
{
    if (QThread::currentThread() != thread()) {
        // The viewport as context: the call is dropped if the viewport is gone by then.
        QMetaObject::invokeMethod(this, [this] { requestRenderWindow(); }, Qt::QueuedConnection);
        return;
    }
    // Requests made before the queued render starts merge into it, whichever of the two routes it
    // took.
    if (renderPending)
        return;
    renderPending = true;
    // While viewports wait for turns of their own, a request waits in line behind them rather
    // than render beside one of them in the same turn.
    if (!viewportsWaitingForTheirTurn().isEmpty()) {
        // No call needs posting here: a non-empty list already has a chain of turns working
        // through it.
        viewportsWaitingForTheirTurn().append(this);
        return;
    }
    QMetaObject::invokeMethod(
        this,
        [this] {
            // Cleared first, so a request made during the refresh queues one more.
            renderPending = false;
            refreshRenderWindow();
        },
        Qt::QueuedConnection);
}

void Viewport::requestRenderWindowInOwnTurn()
{
    if (QThread::currentThread() != thread()) {
        QMetaObject::invokeMethod(this, [this] { requestRenderWindowInOwnTurn(); }, Qt::QueuedConnection);
        return;
    }
    // Without an application object there is nothing to post the turns to, so the render happens
    // at once.
    if (!QCoreApplication::instance()) {
        refreshRenderWindow();
        return;
    }
    if (renderPending)
        return;
    renderPending = true;
    viewportsWaitingForTheirTurn().append(this);
    if (turnRenderPosted)
        return;
    // Asking for A, B and C in one step posts a single chain; it renders A, then B, then C, each
    // in a turn of its own.
    turnRenderPosted = true;
    // The first render skips a turn too: the next turn serves what the asking step posted for it
    // (its other results and their repaint, where render requests join the waiting ones).
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [] {
            QMetaObject::invokeMethod(QCoreApplication::instance(), [] { renderNextWaitingForItsTurn(); },
                                      Qt::QueuedConnection);
        },
        Qt::QueuedConnection);
}

// Renders the first waiting viewport that still exists and posts the call for the next one.
// Deleted viewports are passed over without using up a turn.
void Viewport::renderNextWaitingForItsTurn()
{
    turnRenderPosted = false;
    QList<QPointer<Viewport>>& waiting = viewportsWaitingForTheirTurn();
    while (!waiting.isEmpty()) {
        const QPointer<Viewport> next = waiting.takeFirst();
        if (!next)
            continue;
        // Cleared before the refresh, so a request made while rendering is queued again instead of
        // being dropped as a duplicate.
        next->renderPending = false;
        next->refreshRenderWindow();
        break;
    }
    // Posted from inside the posted events' pass, the next render waits for the next turn: the
    // window system's input and the timers are served in between.
    if (!waiting.isEmpty() && !turnRenderPosted) {
        turnRenderPosted = true;
        QMetaObject::invokeMethod(QCoreApplication::instance(), [] { renderNextWaitingForItsTurn(); },
                                  Qt::QueuedConnection);
    }
}

// This and the following label map methods are empty defaults: a viewport kind without label map
// display accepts the calls and reports that it has no overlay.
void Viewport::upsertLabelmapOverlayActor(const QString&, const Viewport::LabelmapOverlayImage&)
{
}

bool Viewport::hasLabelmapOverlayActor(const QString&) const
{
    return false;
}

void Viewport::updateLabelmapOverlayActorData(const QString&, const QList<int>&, const QList<int>&)
{
}

void Viewport::updateLabelmapOverlayActorColorTable(const QString&, const QList<std::array<double, 4>>&)
{
}

void Viewport::removeLabelmapOverlayActor(const QString&)
{
}

// For child widgets added after the overlay, which Qt would otherwise stack above it.
void Viewport::raiseAnnotationOverlay()
{
    if (annotationOverlay)
        annotationOverlay->raise();
}

// Does nothing when no engine exists.
void Viewport::dispatchViewChangingEvent() const
{
    if (RenderingEngine* engine = RenderingEngine::instance())
        engine->eventTarget().dispatchEvent(render::events::ViewChangingEvent{viewportId});
}

void Viewport::dispatchCameraModifiedEvent(const render::core::Camera& previous,
                                           const render::core::Camera& current) const
{
    render::events::CameraModifiedEvent event;
    event.viewportId = viewportId;
    event.previousCamera = previous;
    event.camera = current;
    viewportEventTarget.dispatchEvent(event);
    RenderingEngine::instance()->eventTarget().dispatchEvent(event);
}

void Viewport::hideEvent(QHideEvent* event)
{
    // Sent before the base class handles the hiding, in line with the rule that listeners hear of
    // a change ahead of it.
    dispatchViewChangingEvent();
    render::core::VtkHostWidget::hideEvent(event);
}

void Viewport::resizeEvent(QResizeEvent* event)
{
    render::core::VtkHostWidget::resizeEvent(event);
    // The overlay takes the new size, so annotation drawing covers the whole viewport again.
    if (annotationOverlay) {
        annotationOverlay->setGeometry(0, 0, width(), height());
        annotationOverlay->raise();
    }
}
