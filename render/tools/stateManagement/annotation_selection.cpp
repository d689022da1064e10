/*
 * Keeps one set of selected UIDs and mirrors it into the isSelected flag of the records.
 * setAnnotationSelected hands deselection to deselectAnnotation and otherwise may empty the set
 * through clearSelectionSet before adding. Listeners are told last, when the set and the flags are
 * already updated.
 */
#include "render/tools/stateManagement/annotation_selection.h"

#include "render/tools/stateManagement/annotation_events.h"
#include "render/tools/stateManagement/annotation_state.h"

#include <QSet>

namespace render::tools::stateManagement {

namespace {

QSet<QString>& selectedAnnotationUIDs()
{
    static QSet<QString> uids;
    return uids;
}

// Empties the selection and clears the flags; true when anything was selected.
bool clearSelectionSet()
{
    // Sends no event itself, so a caller that clears and then selects still announces once.
    auto& selected = selectedAnnotationUIDs();
    if (selected.isEmpty())
        return false;
    const QList<QString> uids = selected.values();
    for (const QString& uid : uids) {
        if (auto annotation = getAnnotation(uid))
            annotation->isSelected = false;
    }
    selected.clear();
    return true;
}

} // namespace

bool isAnnotationSelected(const QString& annotationUID)
{
    return selectedAnnotationUIDs().contains(annotationUID);
}

QList<QString> getAnnotationsSelected()
{
    return selectedAnnotationUIDs().values();
}

QList<QString> getAnnotationsSelectedByToolName(const QString& toolName)
{
    QList<QString> result;
    for (const QString& uid : getAnnotationsSelected()) {
        const auto annotation = getAnnotation(uid);
        if (annotation && annotation->toolName == toolName)
            result.append(uid);
    }
    return result;
}

int getAnnotationsSelectedCount()
{
    return int(selectedAnnotationUIDs().size());
}

void deselectAnnotation(const QString& annotationUID)
{
    if (annotationUID.isEmpty()) {
        if (clearSelectionSet())
            triggerAnnotationSelectionChanged(getAnnotationsSelected());
        return;
    }
    // QSet::remove reports whether the UID was in the set, so deselecting an unselected UID sends
    // nothing, though its flag is still reset.
    const bool wasSelected = selectedAnnotationUIDs().remove(annotationUID);
    if (auto annotation = getAnnotation(annotationUID))
        annotation->isSelected = false;
    if (wasSelected)
        triggerAnnotationSelectionChanged(getAnnotationsSelected());
}

void setAnnotationSelected(const QString& annotationUID, bool selected, bool preserveSelected)
{
    if (!selected) {
        deselectAnnotation(annotationUID);
        return;
    }
    // With preserveSelected an empty UID has nothing to add; without it, the call goes on and just
    // clears the selection.
    if (preserveSelected && annotationUID.isEmpty())
        return;
    // With two annotations selected, selecting one of them without preserveSelected empties the
    // set, adds that one again and sends a single event listing it alone.
    bool changed = preserveSelected ? false : clearSelectionSet();
    if (!annotationUID.isEmpty()) {
        auto& set = selectedAnnotationUIDs();
        const auto annotation = getAnnotation(annotationUID);
        if (set.contains(annotationUID)) {
            // A UID can be in the set while its record's flag is still false, for example when the
            // record was stored afterwards; repairing that counts as a change.
            if (annotation && !annotation->isSelected) {
                annotation->isSelected = true;
                changed = true;
            }
        } else {
            set.insert(annotationUID);
            changed = true;
            if (annotation && !annotation->isSelected)
                annotation->isSelected = true;
        }
    }
    if (changed)
        triggerAnnotationSelectionChanged(getAnnotationsSelected());
}

} // namespace render::tools::stateManagement
