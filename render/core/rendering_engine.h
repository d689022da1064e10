#pragma once

#include "render/core/events/render_event_target.h"
#include "render/core/view_records.h"

#include <QHash>
#include <QList>
#include <QString>

#include <optional>

class StackViewport;
class Viewport;
class VolumeViewport;
class VolumeViewport3D;

// Process-wide registry of viewports by id, and the engine-wide event target. It creates
// viewports without a Qt parent and never deletes them: the widget that embeds a viewport
// owns it and removes it here before destroying it. GUI thread only, except renderViewports
// and resizeAll, which move themselves to the GUI thread.
class RenderingEngine {
public:
    static RenderingEngine* instance();

    // False for an empty or already registered id. Announces the viewport with
    // ViewportEnabledEvent, except for offscreen thumbnail ids.
    bool addViewport(const QString& id, RenderViewportType type);
    // False for an unregistered id. ViewportDisabledEvent goes out while the id is still
    // registered (not for thumbnail ids); the viewport object is left alive.
    bool removeViewport(const QString& id);

    StackViewport* getStackViewport(const QString& id) const;
    VolumeViewport* getVolumeViewport(const QString& id) const;
    VolumeViewport3D* getVolumeViewport3D(const QString& id) const;
    Viewport* getViewport(const QString& id) const;
    std::optional<RenderViewportType> getViewportType(const QString& id) const;
    // Every registered id, in no particular order.
    QList<QString> viewportIds() const;

    // Coalesced render requests; unregistered ids are skipped. Any thread.
    void renderViewports(const QList<QString>& ids) const;
    void renderViewport(const QString& id) const;
    // Refits every stack viewport, then requests a render of every viewport. Any thread.
    void resizeAll(bool keepCamera) const;

    render::events::RenderEventTarget& eventTarget() { return engineEventTarget; }
    const render::events::RenderEventTarget& eventTarget() const { return engineEventTarget; }

    // Ids with this prefix name offscreen thumbnail viewports, which are never announced.
    static bool isOffscreenViewportId(const QString& id);

    RenderingEngine(const RenderingEngine&) = delete;
    RenderingEngine& operator=(const RenderingEngine&) = delete;

private:
    RenderingEngine() = default;
    ~RenderingEngine() = default;

    QHash<QString, StackViewport*> stackViewports;
    QHash<QString, VolumeViewport*> volumeViewports;
    QHash<QString, VolumeViewport3D*> volumeViewports3D;
    QHash<QString, RenderViewportType> viewportTypes;
    render::events::RenderEventTarget engineEventTarget;
};
