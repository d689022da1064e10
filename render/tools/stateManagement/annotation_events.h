#pragma once

#include "render/tools/stateManagement/annotation.h"

#include <QList>
#include <QString>

#include <memory>

namespace render::tools {

// Published on the rendering engine's event target. The annotation is never null and is
// the live record; the viewport id is empty when no viewport action caused the change.
struct AnnotationAddedEvent {
    std::shared_ptr<stateManagement::Annotation> annotation;
    QString viewportId;
};

struct AnnotationModifiedEvent {
    std::shared_ptr<stateManagement::Annotation> annotation;
    QString viewportId;
};

struct AnnotationCompletedEvent {
    std::shared_ptr<stateManagement::Annotation> annotation;
    QString viewportId;
};

struct AnnotationRemovedEvent {
    std::shared_ptr<stateManagement::Annotation> annotation;
    QString viewportId;
};

// The selection after the change; may be empty.
struct AnnotationSelectionChangedEvent {
    QList<QString> selectedUIDs;
};

namespace stateManagement {

// Synchronous: listeners run before these return. A null annotation dispatches nothing.
void triggerAnnotationAdded(const std::shared_ptr<Annotation>& annotation, const QString& viewportId);
void triggerAnnotationModified(const std::shared_ptr<Annotation>& annotation, const QString& viewportId);
void triggerAnnotationCompleted(const std::shared_ptr<Annotation>& annotation, const QString& viewportId);
void triggerAnnotationRemoved(const std::shared_ptr<Annotation>& annotation, const QString& viewportId);
void triggerAnnotationSelectionChanged(const QList<QString>& selectedUIDs);

} // namespace stateManagement
} // namespace render::tools
