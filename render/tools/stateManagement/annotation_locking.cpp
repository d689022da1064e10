/*
 * Treats the set of locked UIDs as the authority and copies its answer into the record's isLocked
 * flag when the current manager knows the UID. Queries read the set, not the flag, so a UID can be
 * locked before its annotation is stored; checkAndSetAnnotationLocked then brings the record in
 * line.
 */
#include "render/tools/stateManagement/annotation_locking.h"

#include "render/tools/stateManagement/annotation_state.h"

#include <QSet>

namespace render::tools::stateManagement {

namespace {

QSet<QString>& lockedAnnotationUIDs()
{
    static QSet<QString> uids;
    return uids;
}

} // namespace

bool isAnnotationLocked(const QString& annotationUID)
{
    return lockedAnnotationUIDs().contains(annotationUID);
}

bool checkAndSetAnnotationLocked(const QString& annotationUID)
{
    const bool locked = isAnnotationLocked(annotationUID);
    if (auto annotation = getAnnotation(annotationUID))
        annotation->isLocked = locked;
    return locked;
}

void setAnnotationLocked(const QString& annotationUID, bool locked)
{
    if (annotationUID.isEmpty())
        return;
    if (locked)
        lockedAnnotationUIDs().insert(annotationUID);
    else
        lockedAnnotationUIDs().remove(annotationUID);
    if (auto annotation = getAnnotation(annotationUID))
        annotation->isLocked = locked;
}

void unlockAllAnnotations()
{
    const QList<QString> uids = lockedAnnotationUIDs().values();
    // Just the records named in the set are visited; UIDs without a record are skipped here and
    // still leave the set below.
    for (const QString& uid : uids) {
        if (auto annotation = getAnnotation(uid))
            annotation->isLocked = false;
    }
    lockedAnnotationUIDs().clear();
}

QList<QString> getAnnotationsLocked()
{
    return lockedAnnotationUIDs().values();
}

int getAnnotationsLockedCount()
{
    return int(lockedAnnotationUIDs().size());
}

} // namespace render::tools::stateManagement
