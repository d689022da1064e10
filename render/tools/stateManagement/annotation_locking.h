#pragma once

#include <QList>
#include <QString>

// The locked set: annotations the pointer may not grab. Independent of the annotation
// store; writes mirror into the record's locked flag when the annotation exists. GUI thread.
namespace render::tools::stateManagement {

bool isAnnotationLocked(const QString& annotationUID);
bool checkAndSetAnnotationLocked(const QString& annotationUID);
void setAnnotationLocked(const QString& annotationUID, bool locked);
void unlockAllAnnotations();
QList<QString> getAnnotationsLocked();
int getAnnotationsLockedCount();

} // namespace render::tools::stateManagement
