/*
 * Keeps the UIDs of hidden annotations in a set and mirrors it into the isVisible flag of the
 * records. A UID outside the set counts as shown, so new annotations need no entry. Hiding a
 * selected annotation also goes through the selection code, which sends its own event.
 */
#include "render/tools/stateManagement/annotation_visibility.h"

#include "render/tools/stateManagement/annotation_selection.h"
#include "render/tools/stateManagement/annotation_state.h"

#include <QSet>

namespace render::tools::stateManagement {

namespace {

QSet<QString>& hiddenAnnotationUIDs()
{
    static QSet<QString> uids;
    return uids;
}

} // namespace

bool isAnnotationVisible(const QString& annotationUID)
{
    if (!getAnnotation(annotationUID))
        return false;
    return !hiddenAnnotationUIDs().contains(annotationUID);
}

bool checkAndSetAnnotationVisibility(const QString& annotationUID)
{
    // Unlike isAnnotationVisible, this does not ask whether the annotation exists: an unknown UID
    // that was never hidden gives true.
    const bool visible = !hiddenAnnotationUIDs().contains(annotationUID);
    if (auto annotation = getAnnotation(annotationUID))
        annotation->isVisible = visible;
    return visible;
}

void showAllAnnotations()
{
    const QList<QString> uids = hiddenAnnotationUIDs().values();
    for (const QString& uid : uids) {
        if (auto annotation = getAnnotation(uid))
            annotation->isVisible = true;
    }
    hiddenAnnotationUIDs().clear();
}

void setAnnotationVisibility(const QString& annotationUID, bool visible)
{
    if (annotationUID.isEmpty())
        return;
    if (visible) {
        hiddenAnnotationUIDs().remove(annotationUID);
    } else {
        hiddenAnnotationUIDs().insert(annotationUID);
        // Runs after the insert, so selection listeners already find the annotation in the hidden
        // set, though its isVisible flag changes only below.
        if (isAnnotationSelected(annotationUID))
            deselectAnnotation(annotationUID);
    }
    if (auto annotation = getAnnotation(annotationUID))
        annotation->isVisible = visible;
}

} // namespace render::tools::stateManagement
