#pragma once

#include <QSet>
#include <QString>

namespace render::tools::stateManagement::segmentation {

// Collects requests to re-render segmentations as a set of viewport ids and serves them in one
// queued pass per event-loop turn: each flagged viewport gets its label-map representations
// brought up to date and one repaint request. The public entry points re-post themselves to
// the application's thread when called from another thread; without an application object
// every request renders at once.
class SegmentationRenderingEngine {
public:
    static SegmentationRenderingEngine& instance();

    // Flags every viewport that shows the segmentation.
    void renderSegmentation(const QString& segmentationId);
    // Flags one viewport, or every viewport with a representation when the id is empty.
    void renderSegmentationsForViewport(const QString& viewportId);
    // Render one viewport at once (and drop it from the queued pass); the first without a
    // repaint request, for a stack viewport about to show a new image.
    void renderSegmentationsForViewportBeforeRender(const QString& viewportId);
    void renderSegmentationsForViewportNow(const QString& viewportId);
    // Asks for the viewports' repaints one per event-loop turn, in this order; repaint requests
    // made meanwhile join them (Viewport::requestRenderWindowInOwnTurn).
    void requestRendersInTurns(const QList<QString>& viewportIds);
    void triggerRender(const QString& viewportId, bool requestRender) const;
    void requestRenderFlaggedViewports();
    void renderFlaggedViewports();

    bool isRenderQueued() const { return renderQueued; }
    QSet<QString> flaggedViewportIds() const { return flaggedViewports; }

    SegmentationRenderingEngine(const SegmentationRenderingEngine&) = delete;
    SegmentationRenderingEngine& operator=(const SegmentationRenderingEngine&) = delete;

private:
    SegmentationRenderingEngine() = default;

    QSet<QString> flaggedViewports;
    bool renderQueued = false;
};

void triggerSegmentationRenderBySegmentationId(const QString& segmentationId);
void triggerSegmentationRender(const QString& viewportId);

} // namespace render::tools::stateManagement::segmentation
