/*
 * Draws the segmentations of viewports and reports each one with an event. Ordinary requests only
 * flag viewports and post one queued pass, which then draws every flagged viewport once; two other
 * entry points draw a viewport directly. Public calls made on another thread are posted to the
 * application's thread first, so the flagged set and the queued mark are touched by one thread and
 * need no lock.
 */
#include "render/tools/stateManagement/segmentation/segmentation_rendering_engine.h"

#include "render/core/rendering_engine.h"
#include "render/core/viewport.h"
#include "render/tools/displayTools/labelmap/labelmap_display.h"
#include "render/tools/stateManagement/segmentation/segmentation_events.h"
#include "render/tools/stateManagement/segmentation/segmentation_state_manager.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>

namespace render::tools::stateManagement::segmentation {

namespace {

// True when the call must move to the application's thread; then it has been posted there.
template <typename Call>
bool repostToGuiThread(Call call)
{
    QCoreApplication* application = QCoreApplication::instance();
    // Without an application object there is no thread to move to, so the call runs where it is.
    if (!application || QThread::currentThread() == application->thread())
        return false;
    // The call runs later from the event loop, after the caller has gone on. The lambdas passed in
    // therefore capture their arguments by value.
    QMetaObject::invokeMethod(application, std::move(call), Qt::QueuedConnection);
    return true;
}

} // namespace

SegmentationRenderingEngine& SegmentationRenderingEngine::instance()
{
    static SegmentationRenderingEngine engine;
    return engine;
}

void SegmentationRenderingEngine::renderSegmentation(const QString& segmentationId)
{
    if (repostToGuiThread([segmentationId] { instance().renderSegmentation(segmentationId); }))
        return;
    // The set merges repeats: changes to three segmentations in one viewport flag it once.
    for (const QString& viewportId :
         SegmentationStateManager::instance().getViewportIdsWithSegmentation(segmentationId))
        flaggedViewports.insert(viewportId);
    requestRenderFlaggedViewports();
}

void SegmentationRenderingEngine::renderSegmentationsForViewport(const QString& viewportId)
{
    if (repostToGuiThread([viewportId] { instance().renderSegmentationsForViewport(viewportId); }))
        return;
    // An empty viewport id widens the request to the viewports that the manager lists for an empty
    // segmentation id.
    const QList<QString> ids = viewportId.isEmpty()
                                   ? SegmentationStateManager::instance().getViewportIdsWithSegmentation(QString())
                                   : QList<QString>{viewportId};
    for (const QString& id : ids) {
        if (!id.isEmpty())
            flaggedViewports.insert(id);
    }
    requestRenderFlaggedViewports();
}

// Draws without asking for a window render, for a caller that is about to render the viewport
// itself.
void SegmentationRenderingEngine::renderSegmentationsForViewportBeforeRender(const QString& viewportId)
{
    if (viewportId.isEmpty())
        return;
    if (repostToGuiThread([viewportId] { instance().renderSegmentationsForViewportBeforeRender(viewportId); }))
        return;
    // Taking the flag away keeps a pass that is already queued from drawing this viewport a second
    // time.
    flaggedViewports.remove(viewportId);
    triggerRender(viewportId, false);
}

// Draws before returning when called on the application's thread; from another thread the call is
// queued like the rest.
void SegmentationRenderingEngine::renderSegmentationsForViewportNow(const QString& viewportId)
{
    if (viewportId.isEmpty())
        return;
    if (repostToGuiThread([viewportId] { instance().renderSegmentationsForViewportNow(viewportId); }))
        return;
    flaggedViewports.remove(viewportId);
    triggerRender(viewportId, true);
}

// Leaves the flagged set alone and draws no segmentation; each viewport that exists is only asked
// for a window render in its own turn.
void SegmentationRenderingEngine::requestRendersInTurns(const QList<QString>& viewportIds)
{
    if (repostToGuiThread([viewportIds] { instance().requestRendersInTurns(viewportIds); }))
        return;
    RenderingEngine* engine = RenderingEngine::instance();
    for (const QString& viewportId : viewportIds) {
        if (Viewport* viewport = engine && !viewportId.isEmpty() ? engine->getViewport(viewportId) : nullptr)
            viewport->requestRenderWindowInOwnTurn();
    }
}

void SegmentationRenderingEngine::triggerRender(const QString& viewportId, bool requestRender) const
{
    RenderingEngine* engine = RenderingEngine::instance();
    Viewport* viewport = engine ? engine->getViewport(viewportId) : nullptr;
    if (!viewport)
        return;
    // A local copy, so the loop stays valid if an event handler changes the viewport's
    // representations.
    const QList<SegmentationRepresentation> representations =
        SegmentationStateManager::instance().getSegmentationRepresentations(viewportId);
    // Nothing to draw also means no event and no window render.
    if (representations.isEmpty())
        return;
    for (const SegmentationRepresentation& representation : representations) {
        // Label maps are drawn here; for other types only the event is sent.
        if (representation.type == SegmentationRepresentationType::Labelmap)
            displayTools::labelmap::render(*viewport, representation);
        engine->eventTarget().dispatchEvent(
            SegmentationRenderedEvent{viewport->id(), representation.segmentationId, representation.type});
    }
    // Asked for once after the loop, so that a single window render covers all representations.
    if (requestRender)
        viewport->requestRenderWindow();
}

void SegmentationRenderingEngine::requestRenderFlaggedViewports()
{
    // Five requests in one turn of the event loop post one pass, since the later ones only add to
    // the set.
    if (renderQueued || flaggedViewports.isEmpty())
        return;
    renderQueued = true;
    QCoreApplication* application = QCoreApplication::instance();
    // Nothing would run a posted call without an application, so the pass is made at once.
    if (!application) {
        renderQueued = false;
        renderFlaggedViewports();
        return;
    }
    QMetaObject::invokeMethod(
        application,
        [] {
            SegmentationRenderingEngine& engine = instance();
            // Cleared before drawing, so that a request made by an event handler during the pass
            // posts a new pass and is not lost.
            engine.renderQueued = false;
            engine.renderFlaggedViewports();
        },
        Qt::QueuedConnection);
}

void SegmentationRenderingEngine::renderFlaggedViewports()
{
    // Copied and cleared before drawing, because handlers may flag viewports during the loop;
    // those land in the emptied set and wait for the next pass.
    const QList<QString> ids(flaggedViewports.cbegin(), flaggedViewports.cend());
    flaggedViewports.clear();
    for (const QString& id : ids)
        triggerRender(id, true);
}

// Takes a segmentation id, unlike triggerSegmentationRender, which takes a viewport id. Both are
// strings, so the compiler will not catch a mix-up.
void triggerSegmentationRenderBySegmentationId(const QString& segmentationId)
{
    SegmentationRenderingEngine::instance().renderSegmentation(segmentationId);
}

// Only requests a render; the drawing follows in the queued pass if an application exists.
void triggerSegmentationRender(const QString& viewportId)
{
    SegmentationRenderingEngine::instance().renderSegmentationsForViewport(viewportId);
}

} // namespace render::tools::stateManagement::segmentation
