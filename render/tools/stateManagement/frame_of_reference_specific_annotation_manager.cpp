/*
 * Keeps shared annotation records in nested maps, from group key to tool name to list, with a UID
 * index beside them as a shortcut. The nested maps decide what is stored; getAnnotation checks the
 * index against the record and repairs it. Records stay filed under the key and tool name they had
 * when added, even if their fields change later. Removal has to update both structures and leaves
 * no empty list or group behind.
 */
#include "render/tools/stateManagement/frame_of_reference_specific_annotation_manager.h"

#include <utility>

namespace render::tools::stateManagement {

FrameOfReferenceSpecificAnnotationManager::FrameOfReferenceSpecificAnnotationManager(QString uid)
    : managerUid(std::move(uid))
{
}

// Does not look for duplicates: a record added twice is listed and counted twice.
bool FrameOfReferenceSpecificAnnotationManager::addAnnotation(const std::shared_ptr<Annotation>& annotation,
                                                               const QString& groupKey)
{
    if (!annotation || annotation->toolName.isEmpty())
        return false;
    const QString key = groupKey.isEmpty() ? annotation->frameOfReferenceUID : groupKey;
    if (key.isEmpty())
        return false;
    // operator[] creates a missing group or list, so the checks above must come first, or a
    // refused record would leave an empty group behind.
    annotations[key][annotation->toolName].append(annotation);
    if (!annotation->annotationUID.isEmpty() && !uidIndex.contains(annotation->annotationUID))
        uidIndex.insert(annotation->annotationUID, annotation);
    return true;
}

std::shared_ptr<Annotation> FrameOfReferenceSpecificAnnotationManager::getAnnotation(
    const QString& annotationUID) const
{
    if (annotationUID.isEmpty())
        return {};
    const auto indexed = uidIndex.constFind(annotationUID);
    // A record indexed as "a" and later renamed "b" fails this check when "a" is looked up.
    // Looking up "b" then costs one walk, which adds it to the index.
    if (indexed != uidIndex.constEnd() && *indexed && (*indexed)->annotationUID == annotationUID)
        return *indexed;
    // QHash has no defined order, so when several groups or tools hold the same UID, which record
    // is found first is not fixed.
    for (const auto& group : annotations) {
        for (const auto& list : group) {
            for (const auto& entry : list) {
                if (entry && entry->annotationUID == annotationUID) {
                    uidIndex.insert(annotationUID, entry);
                    return entry;
                }
            }
        }
    }
    // No stored record has this UID now. Dropping the stale entry also releases the index's share
    // of the old record.
    uidIndex.remove(annotationUID);
    return {};
}

void FrameOfReferenceSpecificAnnotationManager::removeAnnotation(const QString& annotationUID)
{
    if (annotationUID.isEmpty())
        return;
    // Another record with the same UID may stay; the next lookup walks and finds it.
    uidIndex.remove(annotationUID);
    // The keys are copied because the loops remove groups and tools from the maps they are working
    // through.
    const QList<QString> groupKeys = annotations.keys();
    for (const QString& groupKey : groupKeys) {
        auto& group = annotations[groupKey];
        const QList<QString> toolNames = group.keys();
        for (const QString& toolName : toolNames) {
            auto& list = group[toolName];
            for (qsizetype i = 0; i < list.size(); ++i) {
                if (list.at(i) && list.at(i)->annotationUID == annotationUID) {
                    list.removeAt(i);
                    break;
                }
            }
            // After this removal the list reference dangles, so nothing may use it later in the
            // loop body; the same holds for group below.
            if (list.isEmpty())
                group.remove(toolName);
        }
        if (group.isEmpty())
            annotations.remove(groupKey);
    }
}

FrameOfReferenceSpecificAnnotationManager::AnnotationList
FrameOfReferenceSpecificAnnotationManager::getAnnotations(const QString& groupKey, const QString& toolName) const
{
    const auto group = annotations.constFind(groupKey);
    if (group == annotations.constEnd())
        return {};
    if (!toolName.isEmpty())
        return group->value(toolName);
    AnnotationList result;
    for (const auto& list : *group)
        result.append(list);
    return result;
}

int FrameOfReferenceSpecificAnnotationManager::getNumberOfAnnotations(const QString& groupKey,
                                                                      const QString& toolName) const
{
    // Builds the full list just to count it, so an empty tool name counts the whole group.
    return int(getAnnotations(groupKey, toolName).size());
}

FrameOfReferenceSpecificAnnotationManager::AnnotationList
FrameOfReferenceSpecificAnnotationManager::getAllAnnotations() const
{
    AnnotationList result;
    for (const auto& group : annotations) {
        for (const auto& list : group)
            result.append(list);
    }
    return result;
}

FrameOfReferenceSpecificAnnotationManager::AnnotationList
FrameOfReferenceSpecificAnnotationManager::removeAnnotations(const QString& groupKey, const QString& toolName)
{
    // Taken before anything is removed, because removal drops emptied lists. The shared pointers
    // keep the records alive for the caller.
    const AnnotationList removed = getAnnotations(groupKey, toolName);
    for (const auto& entry : removed) {
        if (entry)
            removeAnnotation(entry->annotationUID);
    }
    return removed;
}

FrameOfReferenceSpecificAnnotationManager::AnnotationList
FrameOfReferenceSpecificAnnotationManager::removeAllAnnotations()
{
    const AnnotationList removed = getAllAnnotations();
    annotations.clear();
    // The index must be emptied too: getAnnotation accepts an index hit after comparing only the
    // UID, so it would go on returning removed records.
    uidIndex.clear();
    return removed;
}

} // namespace render::tools::stateManagement
