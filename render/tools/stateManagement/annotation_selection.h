#pragma once

#include <QList>
#include <QString>

// The selection set. Changes are announced with AnnotationSelectionChangedEvent carrying the
// whole selection after the change, at most once per call. GUI thread only.
namespace render::tools::stateManagement {

bool isAnnotationSelected(const QString& annotationUID);
QList<QString> getAnnotationsSelected();
// Selected UIDs whose annotation exists and belongs to the tool.
QList<QString> getAnnotationsSelectedByToolName(const QString& toolName);
int getAnnotationsSelectedCount();
// An empty UID deselects everything.
void deselectAnnotation(const QString& annotationUID);
void setAnnotationSelected(const QString& annotationUID, bool selected, bool preserveSelected);

} // namespace render::tools::stateManagement
