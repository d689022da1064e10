#pragma once

#include <QList>
#include <QSet>
#include <QString>

namespace render::tools {

// Asks for an annotation render pass of each viewport on a later event-loop turn.
void triggerAnnotationRenderForViewportIds(const QList<QString>& viewportIds);

namespace stateManagement {

// Collects viewport ids and runs one annotation pass per collected viewport per event-loop
// turn, however often each was requested. GUI thread only.
class AnnotationRenderingEngine {
public:
    static AnnotationRenderingEngine& instance();

    void renderViewports(const QList<QString>& viewportIds);
    void renderViewport(const QString& viewportId);
    // Posts at most one queued pass; runs it at once when no application object exists.
    void requestRenderFlaggedViewports();
    void renderFlaggedViewports();
    // One viewport's pass: every non-disabled annotation display tool of its group draws,
    // and the overlay drops what nobody drew.
    void triggerRender(const QString& viewportId) const;

    bool isRenderPending() const { return renderPending; }
    QSet<QString> flaggedViewports() const { return flaggedViewportIds; }

    AnnotationRenderingEngine(const AnnotationRenderingEngine&) = delete;
    AnnotationRenderingEngine& operator=(const AnnotationRenderingEngine&) = delete;

private:
    AnnotationRenderingEngine() = default;

    QSet<QString> flaggedViewportIds;
    bool renderPending = false;
};

} // namespace stateManagement
} // namespace render::tools
