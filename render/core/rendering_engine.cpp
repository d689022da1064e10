/*
 * Maps each id to a viewport type and, in a separate table per type, to a non-owning pointer. The
 * type table decides whether an id is registered and which pointer table to consult, so adding and
 * removing must change both together. Lifecycle events go out synchronously from inside those
 * calls, and listeners may call back into the registry. Render and resize requests made on another
 * thread are queued to the GUI thread and look their viewports up only when they run there.
 */
#include "render/core/rendering_engine.h"

#include "render/core/events/render_events.h"
#include "render/core/stack_viewport.h"
#include "render/core/volume_viewport.h"
#include "render/core/volume_viewport_3d.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>

namespace {

// Must stay equal to the literal in LoadImageToQImageFeature::buildViewportId; if they differ,
// thumbnail viewports would be announced to listeners like visible ones.
const QString kOffscreenViewportPrefix = QStringLiteral("renderGPUViewport-");

// True when the caller must hand the work to the GUI thread.
bool offGuiThread()
{
    QCoreApplication* app = QCoreApplication::instance();
    // Without an application object there is no thread to hand over to, so the work runs on the
    // caller's.
    return app && QThread::currentThread() != app->thread();
}

} // namespace

RenderingEngine* RenderingEngine::instance()
{
    static RenderingEngine engine;
    return &engine;
}

bool RenderingEngine::isOffscreenViewportId(const QString& id)
{
    return id.startsWith(kOffscreenViewportPrefix, Qt::CaseSensitive);
}

bool RenderingEngine::addViewport(const QString& id, RenderViewportType type)
{
    // Checking the type table keeps an id unique across all three kinds: a volume viewport cannot
    // reuse a stack viewport's id.
    if (id.isEmpty() || viewportTypes.contains(id))
        return false;
    switch (type) {
    case RenderViewportType::Stack:
        stackViewports.insert(id, new StackViewport(id, nullptr));
        break;
    case RenderViewportType::Volume:
        volumeViewports.insert(id, new VolumeViewport(id, nullptr));
        break;
    case RenderViewportType::Volume3D:
        volumeViewports3D.insert(id, new VolumeViewport3D(id, nullptr));
        break;
    default:
        // Leaves before the type is recorded, so an unknown type registers nothing.
        return false;
    }
    // Recorded before the event, so a listener can already find the viewport through getViewport.
    viewportTypes.insert(id, type);
    if (isOffscreenViewportId(id))
        return true;
    engineEventTarget.dispatchEvent(render::events::ViewportEnabledEvent{id});
    return true;
}

bool RenderingEngine::removeViewport(const QString& id)
{
    const auto found = viewportTypes.constFind(id);
    if (found == viewportTypes.constEnd())
        return false;
    // Copied because a listener may change the table, and the removal below invalidates the
    // iterator in any case.
    const RenderViewportType type = found.value();
    // Listeners may still look the viewport up while it is being disabled.
    if (!isOffscreenViewportId(id))
        engineEventTarget.dispatchEvent(render::events::ViewportDisabledEvent{id});
    viewportTypes.remove(id);
    switch (type) {
    case RenderViewportType::Stack:
        stackViewports.remove(id);
        break;
    case RenderViewportType::Volume:
        volumeViewports.remove(id);
        break;
    case RenderViewportType::Volume3D:
        volumeViewports3D.remove(id);
        break;
    }
    return true;
}

StackViewport* RenderingEngine::getStackViewport(const QString& id) const
{
    // An id registered as another type also gives null here.
    return stackViewports.value(id, nullptr);
}

VolumeViewport* RenderingEngine::getVolumeViewport(const QString& id) const
{
    return volumeViewports.value(id, nullptr);
}

VolumeViewport3D* RenderingEngine::getVolumeViewport3D(const QString& id) const
{
    return volumeViewports3D.value(id, nullptr);
}

Viewport* RenderingEngine::getViewport(const QString& id) const
{
    const auto found = viewportTypes.constFind(id);
    if (found == viewportTypes.constEnd())
        return nullptr;
    switch (found.value()) {
    case RenderViewportType::Stack:
        return getStackViewport(id);
    case RenderViewportType::Volume:
        return getVolumeViewport(id);
    case RenderViewportType::Volume3D:
        return getVolumeViewport3D(id);
    }
    return nullptr;
}

std::optional<RenderViewportType> RenderingEngine::getViewportType(const QString& id) const
{
    const auto found = viewportTypes.constFind(id);
    if (found == viewportTypes.constEnd())
        return std::nullopt;
    return found.value();
}

QList<QString> RenderingEngine::viewportIds() const
{
    return viewportTypes.keys();
}

void RenderingEngine::renderViewports(const QList<QString>& ids) const
{
    if (offGuiThread()) {
        // The list is captured by value, since this call returns before the queued one runs; ids
        // removed in between are skipped then.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(), [ids] { RenderingEngine::instance()->renderViewports(ids); },
            Qt::QueuedConnection);
        return;
    }
    for (const QString& id : ids) {
        if (Viewport* viewport = getViewport(id))
            viewport->requestRenderWindow();
    }
}

void RenderingEngine::renderViewport(const QString& id) const
{
    renderViewports({id});
}

void RenderingEngine::resizeAll(bool keepCamera) const
{
    if (offGuiThread()) {
        QMetaObject::invokeMethod(
            QCoreApplication::instance(), [keepCamera] { RenderingEngine::instance()->resizeAll(keepCamera); },
            Qt::QueuedConnection);
        return;
    }
    // By id: a refit may dispatch events whose listeners change the registry.
    for (const QString& id : stackViewports.keys()) {
        // The loop walks a copy of the keys, so a viewport removed during an earlier refit gives
        // null here.
        if (StackViewport* viewport = getStackViewport(id))
            viewport->resizeToFit(keepCamera);
    }
    // The ids are read afresh, so viewports added during the refits are rendered too.
    renderViewports(viewportIds());
}
