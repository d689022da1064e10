/*
 * Wraps the current annotation manager, so that adding or removing a single record also sends its
 * event and asks for a redraw. Callers pass a group key, which the manager resolves with
 * getGroupKey before it is used; on adding, the resolved key also finds the viewports to redraw.
 * Parent and child links are kept as UIDs on both records and looked up in the manager on demand,
 * so a link to a record that is gone yields nothing.
 */
#include "render/tools/stateManagement/annotation_state.h"

#include "render/core/rendering_engine.h"
#include "render/tools/get_annotation_group_selector_for_viewport.h"
#include "render/tools/stateManagement/annotation_events.h"
#include "render/tools/stateManagement/annotation_rendering_engine.h"

#include <QSet>
#include <QUuid>

#include <utility>

namespace render::tools::stateManagement {

namespace {

const QString kDefaultManagerUid = QStringLiteral("DEFAULT");

std::shared_ptr<FrameOfReferenceSpecificAnnotationManager>& currentManagerSlot()
{
    // Never null: it starts with a default manager and setAnnotationManager rejects null, so
    // callers may dereference the result unchecked.
    static std::shared_ptr<FrameOfReferenceSpecificAnnotationManager> slot =
        std::make_shared<FrameOfReferenceSpecificAnnotationManager>(kDefaultManagerUid);
    return slot;
}

// Ids of the registered viewports whose group key, or own id, is the key.
QList<QString> viewportIdsForAnnotationGroup(const QString& groupKey)
{
    if (groupKey.isEmpty())
        return {};
    RenderingEngine* engine = RenderingEngine::instance();
    QList<QString> result;
    QSet<QString> seen;
    for (const QString& id : engine->viewportIds()) {
        if (!engine->getViewport(id))
            continue;
        // With the key "F1", a viewport whose selector gives "F1" matches, and so does a viewport
        // whose own id is "F1".
        if (id != groupKey && getAnnotationGroupSelectorForViewport(id) != groupKey)
            continue;
        if (seen.contains(id))
            continue;
        seen.insert(id);
        result.append(id);
    }
    return result;
}

} // namespace

std::shared_ptr<FrameOfReferenceSpecificAnnotationManager> getAnnotationManager()
{
    return currentManagerSlot();
}

void setAnnotationManager(std::shared_ptr<FrameOfReferenceSpecificAnnotationManager> manager)
{
    if (!manager)
        return;
    currentManagerSlot() = std::move(manager);
}

void resetAnnotationManager()
{
    // A different object from the initial one in currentManagerSlot; being static, it keeps the
    // annotations it has gathered between resets.
    static const std::shared_ptr<FrameOfReferenceSpecificAnnotationManager> resetManager =
        std::make_shared<FrameOfReferenceSpecificAnnotationManager>(kDefaultManagerUid);
    setAnnotationManager(resetManager);
}

QString addAnnotation(const std::shared_ptr<Annotation>& annotation, const QString& groupKey)
{
    if (!annotation)
        return {};
    if (annotation->annotationUID.isEmpty())
        annotation->annotationUID = QUuid::createUuid().toString(QUuid::WithoutBraces);
    const auto manager = getAnnotationManager();
    const QString key = manager->getGroupKey(groupKey);
    // A refused record is not announced: listeners would look for something that is not there.
    if (!manager->addAnnotation(annotation, key))
        return {};
    // Announced only after storing, because listeners run synchronously and may look the record up
    // by its UID.
    triggerAnnotationAdded(annotation, QString());
    triggerAnnotationRenderForViewportIds(viewportIdsForAnnotationGroup(key));
    return annotation->annotationUID;
}

void removeAnnotation(const QString& annotationUID)
{
    if (annotationUID.isEmpty())
        return;
    // Fetched before the removal: the record is needed afterwards for the event and supplies the
    // key for the redraw.
    const std::shared_ptr<Annotation> annotation = getAnnotation(annotationUID);
    QString key;
    if (annotation) {
        // The frame of reference wins over the image; with only the image id "7" the key is
        // "imageId:7". With neither, the key stays empty and no viewport is redrawn.
        if (!annotation->frameOfReferenceUID.isEmpty())
            key = annotation->frameOfReferenceUID;
        else if (!annotation->referencedImageId.isEmpty())
            key = QStringLiteral("imageId:") + annotation->referencedImageId;
    }
    getAnnotationManager()->removeAnnotation(annotationUID);
    // For an unknown UID the pointer is null, and the trigger then sends nothing.
    triggerAnnotationRemoved(annotation, QString());
    triggerAnnotationRenderForViewportIds(viewportIdsForAnnotationGroup(key));
}

std::shared_ptr<Annotation> getAnnotation(const QString& annotationUID)
{
    return getAnnotationManager()->getAnnotation(annotationUID);
}

QList<std::shared_ptr<Annotation>> getAnnotations(const QString& toolName, const QString& groupKey)
{
    const auto manager = getAnnotationManager();
    return manager->getAnnotations(manager->getGroupKey(groupKey), toolName);
}

int getNumberOfAnnotations(const QString& toolName, const QString& groupKey)
{
    const auto manager = getAnnotationManager();
    return manager->getNumberOfAnnotations(manager->getGroupKey(groupKey), toolName);
}

QList<std::shared_ptr<Annotation>> getAllAnnotations()
{
    return getAnnotationManager()->getAllAnnotations();
}

void removeAnnotations(const QString& toolName, const QString& groupKey)
{
    const auto manager = getAnnotationManager();
    // The manager hands back what it removed, since the records can no longer be looked up there
    // for the events.
    const auto removed = manager->removeAnnotations(manager->getGroupKey(groupKey), toolName);
    for (const auto& annotation : removed)
        triggerAnnotationRemoved(annotation, QString());
}

void removeAllAnnotations()
{
    const auto removed = getAnnotationManager()->removeAllAnnotations();
    for (const auto& annotation : removed)
        triggerAnnotationRemoved(annotation, QString());
}

void invalidateAnnotation(const std::shared_ptr<Annotation>& annotation)
{
    // The visited set ends a parent chain that loops back on itself.
    QSet<const Annotation*> visited;
    std::shared_ptr<Annotation> current = annotation;
    // Two records that name each other as parent are each marked once, then the walk stops; a
    // parent UID without a record ends it as well.
    while (current && !visited.contains(current.get())) {
        visited.insert(current.get());
        current->invalidated = true;
        if (current->parentAnnotationUID.isEmpty())
            break;
        current = getAnnotation(current->parentAnnotationUID);
    }
}

std::shared_ptr<Annotation> getParentAnnotation(const std::shared_ptr<Annotation>& annotation)
{
    if (!annotation || annotation->parentAnnotationUID.isEmpty())
        return {};
    return getAnnotation(annotation->parentAnnotationUID);
}

QList<std::shared_ptr<Annotation>> getChildAnnotations(const std::shared_ptr<Annotation>& annotation)
{
    QList<std::shared_ptr<Annotation>> children;
    if (!annotation)
        return children;
    for (const QString& uid : annotation->childAnnotationUIDs) {
        // UIDs whose record is gone are skipped, so the result can be shorter than
        // childAnnotationUIDs.
        if (auto child = getAnnotation(uid))
            children.append(child);
    }
    return children;
}

void addChildAnnotation(const std::shared_ptr<Annotation>& parent, const std::shared_ptr<Annotation>& child)
{
    if (!parent || !child)
        return;
    // Detached from its old parent first, otherwise that parent would keep listing a child that
    // now points elsewhere. Adding a child again to the same stored parent moves it to the end of
    // the list.
    clearParentAnnotation(child);
    if (!parent->childAnnotationUIDs.contains(child->annotationUID))
        parent->childAnnotationUIDs.append(child->annotationUID);
    child->parentAnnotationUID = parent->annotationUID;
}

void clearParentAnnotation(const std::shared_ptr<Annotation>& annotation)
{
    if (!annotation || annotation->parentAnnotationUID.isEmpty())
        return;
    if (auto parent = getAnnotation(annotation->parentAnnotationUID))
        parent->childAnnotationUIDs.removeAll(annotation->annotationUID);
    annotation->parentAnnotationUID.clear();
}

} // namespace render::tools::stateManagement
