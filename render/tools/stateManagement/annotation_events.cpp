/*
 * Sends annotation changes to listeners through the rendering engine's event target. The four
 * record events share one template and differ only in the event type; the selection event carries
 * UIDs instead and bypasses it.
 */
#include "render/tools/stateManagement/annotation_events.h"

#include "render/core/rendering_engine.h"

namespace render::tools::stateManagement {

namespace {

// Event must be brace-initialisable from the annotation pointer and the viewport id, in that
// order. The null check here gives listeners their guarantee of a non-null record.
template <typename Event>
void dispatchAnnotationEvent(const std::shared_ptr<Annotation>& annotation, const QString& viewportId)
{
    if (!annotation)
        return;
    RenderingEngine::instance()->eventTarget().dispatchEvent(Event{annotation, viewportId});
}

} // namespace

void triggerAnnotationAdded(const std::shared_ptr<Annotation>& annotation, const QString& viewportId)
{
    dispatchAnnotationEvent<AnnotationAddedEvent>(annotation, viewportId);
}

void triggerAnnotationModified(const std::shared_ptr<Annotation>& annotation, const QString& viewportId)
{
    dispatchAnnotationEvent<AnnotationModifiedEvent>(annotation, viewportId);
}

void triggerAnnotationCompleted(const std::shared_ptr<Annotation>& annotation, const QString& viewportId)
{
    dispatchAnnotationEvent<AnnotationCompletedEvent>(annotation, viewportId);
}

void triggerAnnotationRemoved(const std::shared_ptr<Annotation>& annotation, const QString& viewportId)
{
    dispatchAnnotationEvent<AnnotationRemovedEvent>(annotation, viewportId);
}

void triggerAnnotationSelectionChanged(const QList<QString>& selectedUIDs)
{
    RenderingEngine::instance()->eventTarget().dispatchEvent(AnnotationSelectionChangedEvent{selectedUIDs});
}

} // namespace render::tools::stateManagement
